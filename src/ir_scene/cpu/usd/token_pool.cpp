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
        pool->lookup->reserve(capacity);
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
    pool->lookup->emplace(std::string_view(), 0);
    for (uint32_t i = 1; i < WELL_KNOWN_TOKEN_COUNT; ++i) {
        std::string_view copy = common::string_pool_intern(&pool->strings, _WELL_KNOWN_TOKEN_STRINGS[i]);
        LMK_ASSERT(pool->ids->size() == i, "Well_Known_Token index mismatch during token_pool_init");
        pool->ids->push_back(copy);
        pool->lookup->emplace(copy, i);
    }
    return true;
}

void token_pool_destroy(Token_Pool* pool) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (pool->allocator) {
        std::pmr::polymorphic_allocator<std::byte> alloc(pool->allocator);
        if (pool->lookup) alloc.delete_object(pool->lookup);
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
    {
        std::shared_lock shared(pool->lock);
        auto it = pool->lookup->find(text);
        if (it != pool->lookup->end()) return it->second;
    }
    std::unique_lock exclusive(pool->lock);
    // Another thread may have inserted the text between the two locks.
    auto it = pool->lookup->find(text);
    if (it != pool->lookup->end()) return it->second;
    std::string_view copy = common::string_pool_intern(&pool->strings, text);
    // The string pool answers an empty copy only when memory ran out; the text
    // is then not interned rather than mapped to a wrong entry.
    if (copy.empty()) return 0;
    Token_Id id = static_cast<Token_Id>(pool->ids->size());
    pool->ids->push_back(copy);
    pool->lookup->emplace(copy, id);
    return id;
}

std::pair<Token_Id, bool> token_find(Token_Pool* pool, std::string_view text) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (text.empty()) return {0, true};
    std::shared_lock shared(pool->lock);
    auto it = pool->lookup->find(text);
    if (it == pool->lookup->end()) return {0, false};
    return {it->second, true};
}

std::string_view token_to_string(Token_Pool* pool, Token_Id id) {
    LMK_ASSERT(pool != nullptr, "Token_Pool pointer is nil");
    if (id == 0) return std::string_view();
    std::shared_lock shared(pool->lock);
    if (id >= pool->ids->size()) return std::string_view();
    return (*pool->ids)[id];
}

}  // namespace usd
