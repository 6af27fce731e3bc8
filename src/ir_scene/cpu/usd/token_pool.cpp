// Token pool: interning of names into dense 32-bit ids.

#include "ir_scene/cpu/usd/token_pool.h"

#include <mutex>
#include <new>

#include "common/assert.h"

namespace usd {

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
// Text -> id map.

static size_t _hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

static Token_Lookup_Slot* _lookup_allocate_slots(std::pmr::memory_resource* allocator, size_t capacity) {
    auto* slots = static_cast<Token_Lookup_Slot*>(
        allocator->allocate(capacity * sizeof(Token_Lookup_Slot), alignof(Token_Lookup_Slot)));
    for (size_t i = 0; i < capacity; ++i) slots[i] = Token_Lookup_Slot{nullptr, 0, 0, TOKEN_LOOKUP_EMPTY_SLOT};
    return slots;
}

static void _lookup_reserve(Token_Lookup* lookup, std::pmr::memory_resource* allocator, size_t keys) {
    if (keys * 2 <= lookup->capacity) return;
    size_t capacity = 16;
    while (capacity < keys * 2) capacity *= 2;
    if (capacity <= lookup->capacity) return;
    Token_Lookup_Slot* slots = _lookup_allocate_slots(allocator, capacity);
    size_t mask = capacity - 1;
    for (size_t i = 0; i < lookup->capacity; ++i) {
        const Token_Lookup_Slot& s = lookup->slots[i];
        if (s.id == TOKEN_LOOKUP_EMPTY_SLOT) continue;
        size_t at = _hash_text(std::string_view(s.data, s.size)) & mask;
        while (slots[at].id != TOKEN_LOOKUP_EMPTY_SLOT) at = (at + 1) & mask;
        slots[at] = s;
    }
    if (lookup->slots)
        allocator->deallocate(lookup->slots, lookup->capacity * sizeof(Token_Lookup_Slot), alignof(Token_Lookup_Slot));
    lookup->slots = slots;
    lookup->capacity = capacity;
}

static void _lookup_free(Token_Lookup* lookup, std::pmr::memory_resource* allocator) {
    if (lookup->slots)
        allocator->deallocate(lookup->slots, lookup->capacity * sizeof(Token_Lookup_Slot), alignof(Token_Lookup_Slot));
    lookup->slots = nullptr;
    lookup->capacity = 0;
    lookup->count = 0;
}

// Id of `text`, or TOKEN_LOOKUP_EMPTY_SLOT when absent.
static Token_Id _lookup_find(const Token_Lookup* lookup, std::string_view text, size_t hash) {
    size_t mask = lookup->capacity - 1;
    uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const Token_Lookup_Slot& s = lookup->slots[at];
        if (s.id == TOKEN_LOOKUP_EMPTY_SLOT) return TOKEN_LOOKUP_EMPTY_SLOT;
        if (s.hash == tag && s.size == text.size() && std::string_view(s.data, s.size) == text) return s.id;
    }
}

// Inserts a text known to be absent; `text` must stay valid (the pool's copy).
static void _lookup_insert(Token_Lookup* lookup, std::pmr::memory_resource* allocator, std::string_view text,
                           size_t hash, Token_Id id) {
    if ((lookup->count + 1) * 2 > lookup->capacity) _lookup_reserve(lookup, allocator, lookup->count + 1);
    size_t mask = lookup->capacity - 1;
    size_t at = hash & mask;
    while (lookup->slots[at].id != TOKEN_LOOKUP_EMPTY_SLOT) at = (at + 1) & mask;
    lookup->slots[at] = Token_Lookup_Slot{text.data(), text.size(), static_cast<uint32_t>(hash), id};
    ++lookup->count;
}

// ---------------------------------------------------------------------------
// Pool.

static void _release_string_pool(Token_Pool* pool) {
    common::string_pool_destroy(&pool->strings);
    pool->strings = common::String_Pool{};
}

bool token_pool_init(Token_Pool* pool, std::pmr::memory_resource* allocator, uint32_t capacity) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    LMK_ASSERT(allocator != nullptr, "Allocator is nil");

    pool->strings.backing = allocator;
    pool->strings.block_size = 65536;
    pool->allocator = allocator;

    std::pmr::polymorphic_allocator<std::byte> alloc(allocator);
    try {
        pool->ids = alloc.new_object<Token_Ids>();
        pool->ids->reserve(capacity);
    } catch (const std::bad_alloc&) {
        if (pool->ids) alloc.delete_object(pool->ids);
        pool->ids = nullptr;
        _release_string_pool(pool);
        pool->allocator = nullptr;
        return false;
    }
    try {
        pool->lookup = alloc.new_object<Token_Lookup>();
        _lookup_reserve(pool->lookup, allocator, capacity);
    } catch (const std::bad_alloc&) {
        if (pool->lookup) alloc.delete_object(pool->lookup);
        pool->lookup = nullptr;
        alloc.delete_object(pool->ids);
        pool->ids = nullptr;
        _release_string_pool(pool);
        pool->allocator = nullptr;
        return false;
    }

    pool->ids->push_back(std::string_view());
    _lookup_insert(pool->lookup, allocator, std::string_view(), _hash_text(std::string_view()), 0);
    for (uint32_t i = 1; i < WELL_KNOWN_TOKEN_COUNT; ++i) {
        std::string_view copy = common::string_pool_intern(&pool->strings, _WELL_KNOWN_TOKEN_STRINGS[i]);
        LMK_ASSERT(pool->ids->size() == i, "Well_Known_Token index mismatch during token_pool_init");
        pool->ids->push_back(copy);
        _lookup_insert(pool->lookup, allocator, copy, _hash_text(copy), i);
    }
    return true;
}

void token_pool_destroy(Token_Pool* pool) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (pool->allocator) {
        std::pmr::polymorphic_allocator<std::byte> alloc(pool->allocator);
        if (pool->lookup) {
            _lookup_free(pool->lookup, pool->allocator);
            alloc.delete_object(pool->lookup);
        }
        if (pool->ids) alloc.delete_object(pool->ids);
    }
    pool->lookup = nullptr;
    pool->ids = nullptr;
    _release_string_pool(pool);
    pool->allocator = nullptr;
}

Token_Id token_intern(Token_Pool* pool, std::string_view text) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (text.empty()) return 0;
    size_t hash = _hash_text(text);
    {
        std::shared_lock shared(pool->lock);
        Token_Id found = _lookup_find(pool->lookup, text, hash);
        if (found != TOKEN_LOOKUP_EMPTY_SLOT) return found;
    }
    std::unique_lock exclusive(pool->lock);
    // Another thread may have inserted the text between the two locks.
    Token_Id found = _lookup_find(pool->lookup, text, hash);
    if (found != TOKEN_LOOKUP_EMPTY_SLOT) return found;
    std::string_view copy = common::string_pool_intern(&pool->strings, text);
    // The string pool answers an empty copy only when memory ran out; the text
    // is then not interned rather than mapped to a wrong entry.
    if (copy.empty()) return 0;
    // Room in the map first, so that `ids` and `lookup` never disagree when an
    // allocation fails.
    _lookup_reserve(pool->lookup, pool->allocator, pool->lookup->count + 1);
    Token_Id id = static_cast<Token_Id>(pool->ids->size());
    pool->ids->push_back(copy);
    _lookup_insert(pool->lookup, pool->allocator, copy, hash, id);
    return id;
}

std::pair<Token_Id, bool> token_find(Token_Pool* pool, std::string_view text) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (text.empty()) return {0, true};
    size_t hash = _hash_text(text);
    std::shared_lock shared(pool->lock);
    Token_Id found = _lookup_find(pool->lookup, text, hash);
    if (found == TOKEN_LOOKUP_EMPTY_SLOT) return {0, false};
    return {found, true};
}

std::string_view token_to_string(Token_Pool* pool, Token_Id id) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (id == 0) return std::string_view();
    std::shared_lock shared(pool->lock);
    if (id >= pool->ids->size()) return std::string_view();
    return (*pool->ids)[id];
}

}  // namespace usd
