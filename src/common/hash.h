#pragma once
// FNV-1a, the one quick hash of the tree: 32-bit (node type keys, attribute
// names) and 64-bit (interface ids, material texts, scene dumps, instancing
// keys). Values are stored in files and caches, so the constants never
// change: offset bases and primes as published by Fowler, Noll and Vo.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

inline constexpr uint32_t FNV1A32_OFFSET = 0x811c9dc5u;
inline constexpr uint32_t FNV1A32_PRIME = 0x01000193u;
inline constexpr uint64_t FNV1A64_OFFSET = 0xcbf29ce484222325ull;
inline constexpr uint64_t FNV1A64_PRIME = 0x100000001b3ull;

// The bytes of `text` hashed onto `h` (the offset basis for a fresh hash; a
// previous result to continue one).
constexpr uint32_t fnv1a32(std::string_view text, uint32_t h = FNV1A32_OFFSET) {
    for (char c : text) h = (h ^ uint8_t(c)) * FNV1A32_PRIME;
    return h;
}
constexpr uint64_t fnv1a64(std::string_view text, uint64_t h = FNV1A64_OFFSET) {
    for (char c : text) h = (h ^ uint8_t(c)) * FNV1A64_PRIME;
    return h;
}
inline uint64_t fnv1a64_bytes(const void* data, size_t size, uint64_t h = FNV1A64_OFFSET) {
    return fnv1a64(std::string_view(static_cast<const char*>(data), size), h);
}
// One step over a whole 64-bit value instead of a byte (keys made of
// numbers: hashes, indices, addresses).
constexpr uint64_t fnv1a64_step(uint64_t h, uint64_t value) { return (h ^ value) * FNV1A64_PRIME; }

}  // namespace common
