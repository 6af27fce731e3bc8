// Token pool: interning of names into dense 32-bit ids.

#include "ir_scene/cpu/usd/token_pool.h"

#include <mutex>
#include <new>

#include "common/assert.h"
#include "common/memory.h"

namespace usd {

// Maps each distinct text to a small integer id and back. `ids` turns an id into text by index,
// and a hash table turns text into an id; both refer to copies kept in the string pool. Lookups
// take no lock, while `token_intern` adds entries under the exclusive lock and publishes a slot by
// storing its id last. Growing the table swaps in a new one and keeps the old in a chain until the
// pool is destroyed, so a reader still inside it can finish. A text's position in this list
// becomes its id, so the order matters.
const std::string_view _WELL_KNOWN_TOKEN_STRINGS[WELL_KNOWN_TOKEN_COUNT] = {
    "",
    "default",
    "timeSamples",
    "spline",
    "clips",
    "specifier",
    "typeName",
    "variability",
    "permission",
    "custom",
    "active",
    "hidden",
    "instanceable",
    "kind",
    "documentation",
    "comment",
    "defaultPrim",
    "upAxis",
    "metersPerUnit",
    "timeCodesPerSecond",
    "framesPerSecond",
    "startTimeCode",
    "endTimeCode",
    "subLayers",
    "subLayerOffsets",
    "relocates",
    "layerRelocates",
    "primChildren",
    "propertyChildren",
    "properties",
    "variantSetChildren",
    "variantChildren",
    "variantSetNames",
    "variantSelection",
    "references",
    "payload",
    "inheritPaths",
    "specializes",
    "apiSchemas",
    "targetPaths",
    "targetChildren",
    "connectionPaths",
    "connectionChildren",
    "customData",
    "customLayerData",
    "assetInfo",
    "colorSpace",
    "displayName",
    "displayGroup",
    "displayGroupOrder",
    "allowedTokens",
    "symmetryFunction",
    "prefixSubstitutions",
    "suffixSubstitutions",
    "primOrder",
    "propertyOrder",
    "owner",
    "sessionOwner",
    "framePrecision",
    "startFrame",
    "endFrame",
    "hasOwnedSubLayers",
    "points",
    "normals",
    "velocities",
    "accelerations",
    "faceVertexCounts",
    "faceVertexIndices",
    "extent",
    "orientation",
    "doubleSided",
    "subdivisionScheme",
    "visibility",
    "purpose",
    "xformOpOrder",
    "!resetXformStack!",
    "interpolation",
    "elementSize",
    "indices",
    "material:binding",
};

// ---------------------------------------------------------------------------
// Text -> id map. Written only under the pool's exclusive lock; read without.

static size_t _hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// `capacity` must be a power of two, because probing masks with capacity - 1. The memory is raw,
// so each slot's atomic id is constructed in place. If the slot array cannot be allocated, the
// header is given back and the exception goes on to the caller.
static Token_Lookup* _lookup_new_table(std::pmr::memory_resource* allocator, size_t capacity) {
    auto* t = static_cast<Token_Lookup*>(allocator->allocate(sizeof(Token_Lookup), alignof(Token_Lookup)));
    new (t) Token_Lookup();
    try {
        t->slots = static_cast<Token_Lookup_Slot*>(
            allocator->allocate(capacity * sizeof(Token_Lookup_Slot), alignof(Token_Lookup_Slot)));
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        allocator->deallocate(t, sizeof(Token_Lookup), alignof(Token_Lookup));
        throw;
    }
    for (size_t i = 0; i < capacity; ++i) {
        Token_Lookup_Slot& s = t->slots[i];
        s.data = nullptr;
        s.size = 0;
        s.hash = 0;
        new (&s.id) std::atomic<Token_Id>(TOKEN_LOOKUP_EMPTY_SLOT);
    }
    t->capacity = capacity;
    return t;
}

// Fills a free slot, publishing the id last.
static void _lookup_place(Token_Lookup* t, const char* data, size_t size, uint32_t hash, size_t full_hash,
                          Token_Id id) {
    // The table needs a free slot or the probe below never ends; `_lookup_reserve` sees to that.
    // The position comes from the full hash, while the slot keeps only 32 bits of it for quick
    // comparison.
    size_t mask = t->capacity - 1;
    size_t at = full_hash & mask;
    while (t->slots[at].id.load(std::memory_order_relaxed) != TOKEN_LOOKUP_EMPTY_SLOT) at = (at + 1) & mask;
    Token_Lookup_Slot& s = t->slots[at];
    s.data = data;
    s.size = size;
    s.hash = hash;
    // Pairs with the acquire load in `_lookup_find`: a reader that sees the id also sees the data,
    // size and hash written before it.
    s.id.store(id, std::memory_order_release);
    ++t->count;
}

// Makes room for `keys` keys: a larger table is built, published, and the old
// one kept readable for lookups already under way.
static void _lookup_reserve(Token_Pool* pool, size_t keys) {
    Token_Lookup* old = pool->lookup.load(std::memory_order_relaxed);
    size_t old_capacity = old != nullptr ? old->capacity : 0;
    // At most half the slots are filled, so a probe meets an empty one and stops. Eight keys fit
    // in 16 slots; a ninth needs 18 and doubles the table to 32.
    if (keys * 2 <= old_capacity) return;
    size_t capacity = 16;
    while (capacity < keys * 2) capacity *= 2;
    if (capacity <= old_capacity) return;
    Token_Lookup* t = _lookup_new_table(pool->allocator, capacity);
    for (size_t i = 0; i < old_capacity; ++i) {
        const Token_Lookup_Slot& s = old->slots[i];
        Token_Id id = s.id.load(std::memory_order_relaxed);
        if (id == TOKEN_LOOKUP_EMPTY_SLOT) continue;
        // The position is computed from the text again, since the stored hash is cut to 32 bits.
        _lookup_place(t, s.data, s.size, s.hash, _hash_text(std::string_view(s.data, s.size)), id);
    }
    t->retired = old;
    // Published only once filled, so readers see either the old table or the complete new one. If
    // the allocation above throws, the old table stays in use.
    pool->lookup.store(t, std::memory_order_release);
}

// Frees the current table and those it replaced by following `retired`. No lookup may still be
// running. The texts belong to the string pool and are not touched.
static void _lookup_free(Token_Pool* pool) {
    Token_Lookup* t = pool->lookup.load(std::memory_order_relaxed);
    while (t != nullptr) {
        Token_Lookup* next = t->retired;
        pool->allocator->deallocate(t->slots, t->capacity * sizeof(Token_Lookup_Slot), alignof(Token_Lookup_Slot));
        pool->allocator->deallocate(t, sizeof(Token_Lookup), alignof(Token_Lookup));
        t = next;
    }
    pool->lookup.store(nullptr, std::memory_order_relaxed);
}

// Id of `text`, or TOKEN_LOOKUP_EMPTY_SLOT when absent (or being inserted by
// another thread at this moment).
static Token_Id _lookup_find(const Token_Pool* pool, std::string_view text, size_t hash) {
    const Token_Lookup* t = pool->lookup.load(std::memory_order_acquire);
    if (t == nullptr) return TOKEN_LOOKUP_EMPTY_SLOT;
    size_t mask = t->capacity - 1;
    uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const Token_Lookup_Slot& s = t->slots[at];
        Token_Id id = s.id.load(std::memory_order_acquire);
        // Entries are never removed, so an empty slot proves the text is not further along this
        // probe.
        if (id == TOKEN_LOOKUP_EMPTY_SLOT) return TOKEN_LOOKUP_EMPTY_SLOT;
        if (s.hash == tag && s.size == text.size() && std::string_view(s.data, s.size) == text) return id;
    }
}

// Inserts a text known to be absent; `text` must stay valid (the pool's copy).
static void _lookup_insert(Token_Pool* pool, std::string_view text, size_t hash, Token_Id id) {
    // May replace the table, which is why the pointer is loaded again below. A table must already
    // exist, as `count` is read through the pointer.
    _lookup_reserve(pool, pool->lookup.load(std::memory_order_relaxed)->count + 1);
    _lookup_place(pool->lookup.load(std::memory_order_relaxed), text.data(), text.size(),
                  static_cast<uint32_t>(hash), hash, id);
}

// ---------------------------------------------------------------------------
// Pool.

static void _release_string_pool(Token_Pool* pool) {
    common::string_pool_destroy(&pool->strings);
    pool->strings = common::String_Pool{};
}

// Takes no lock, so the pool must not be shared yet. `ids` and `lookup` must start out null,
// because the cleanup and the first reserve test them. When an allocation in either try block
// fails, what was built is undone and the result is false.
bool token_pool_init(Token_Pool* pool, std::pmr::memory_resource* allocator, uint32_t capacity) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    LMK_ASSERT(allocator != nullptr, "Allocator is nil");

    pool->strings.backing = allocator;
    pool->strings.block_size = 65536;
    pool->allocator = allocator;

    std::pmr::polymorphic_allocator<std::byte> alloc(allocator);
    try {
        pool->ids = alloc.new_object<Token_Ids>(allocator);
        pool->ids->reserve(capacity);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        if (pool->ids) alloc.delete_object(pool->ids);
        pool->ids = nullptr;
        _release_string_pool(pool);
        pool->allocator = nullptr;
        return false;
    }
    try {
        // Asks for at least one key, since reserving zero creates no table and the first insert
        // would read through null. One key gives 16 slots.
        _lookup_reserve(pool, capacity > 0 ? capacity : 1);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        _lookup_free(pool);
        alloc.delete_object(pool->ids);
        pool->ids = nullptr;
        _release_string_pool(pool);
        pool->allocator = nullptr;
        return false;
    }

    pool->ids->push_back(std::string_view());
    _lookup_insert(pool, std::string_view(), _hash_text(std::string_view()), 0);
    for (uint32_t i = 1; i < WELL_KNOWN_TOKEN_COUNT; ++i) {
        std::string_view copy = common::string_pool_intern(&pool->strings, _WELL_KNOWN_TOKEN_STRINGS[i]);
        LMK_ASSERT(pool->ids->size() == i, "Well_Known_Token index mismatch during token_pool_init");
        pool->ids->push_back(copy);
        _lookup_insert(pool, copy, _hash_text(copy), i);
    }
    return true;
}

// No other thread may be using the pool. The tables and `ids` go before the strings they point
// into; a null allocator, as after a failed init, skips them.
void token_pool_destroy(Token_Pool* pool) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (pool->allocator) {
        std::pmr::polymorphic_allocator<std::byte> alloc(pool->allocator);
        _lookup_free(pool);
        if (pool->ids) alloc.delete_object(pool->ids);
    }
    pool->ids = nullptr;
    _release_string_pool(pool);
    pool->allocator = nullptr;
}

Token_Id token_intern(Token_Pool* pool, std::string_view text) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (text.empty()) return 0;
    size_t hash = _hash_text(text);
    if (Token_Id found = _lookup_find(pool, text, hash); found != TOKEN_LOOKUP_EMPTY_SLOT) return found;
    std::unique_lock exclusive(pool->lock);
    // Another thread may have inserted the text since the first look.
    Token_Id found = _lookup_find(pool, text, hash);
    if (found != TOKEN_LOOKUP_EMPTY_SLOT) return found;
    std::string_view copy = common::string_pool_intern(&pool->strings, text);
    // The string pool answers an empty copy only when memory ran out; the text
    // is then not interned rather than mapped to a wrong entry.
    if (copy.empty()) return 0;
    // Room in the map first, so that `ids` and `lookup` never disagree when an
    // allocation fails.
    _lookup_reserve(pool, pool->lookup.load(std::memory_order_relaxed)->count + 1);
    // The text enters `ids` before the map publishes the id, so a thread that finds the id can
    // already turn it into text. With room reserved above, the insert below allocates nothing.
    Token_Id id = pool->ids->push_back(copy);
    _lookup_insert(pool, copy, hash, id);
    return id;
}

std::pair<Token_Id, bool> token_find(Token_Pool* pool, std::string_view text) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (text.empty()) return {0, true};
    Token_Id found = _lookup_find(pool, text, _hash_text(text));
    // Zero is also the id of the empty text, so the flag, not the id, tells a miss. A text being
    // added by another thread may be reported as missing.
    if (found == TOKEN_LOOKUP_EMPTY_SLOT) return {0, false};
    return {found, true};
}

std::string_view token_to_string(Token_Pool* pool, Token_Id id) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (id == 0 || pool->ids == nullptr) return std::string_view();
    // An id beyond the stored range reads as empty text instead of indexing past the end.
    if (id >= pool->ids->size()) return std::string_view();
    return (*pool->ids)[id];
}

}  // namespace usd
