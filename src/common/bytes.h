#pragma once
// Bytes: loads of fixed-width integers from unaligned memory in a stated byte
// order, and rounding up to a multiple. Every file format the program reads
// goes through these (PNG and its chunks are big-endian; zlib streams, OpenEXR,
// ZIP archives and scene packages little-endian).
//
// Loads read exactly the bytes named (no alignment needed) and compile to one
// load on a little-endian host. Header-only; no state, safe on any thread.

#include <bit>
#include <cstdint>
#include <cstring>

namespace common {

template <class T>
inline T _load_native(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

inline uint16_t load_le16(const void* p) {
    uint16_t v = _load_native<uint16_t>(p);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    return v;
}
inline uint32_t load_le32(const void* p) {
    uint32_t v = _load_native<uint32_t>(p);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline uint64_t load_le64(const void* p) {
    uint64_t v = _load_native<uint64_t>(p);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline uint16_t load_be16(const void* p) {
    uint16_t v = _load_native<uint16_t>(p);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
    return v;
}
inline uint32_t load_be32(const void* p) {
    uint32_t v = _load_native<uint32_t>(p);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}
// The IEEE single whose bits are stored little-endian at `p`.
inline float load_le_f32(const void* p) { return std::bit_cast<float>(load_le32(p)); }

// `value` rounded up to a multiple of `multiple` (any multiple above zero, not
// only powers of two). The sum wraps like any unsigned sum when `value` is
// within `multiple` of the largest value; callers that can get there check
// first.
constexpr uint64_t align_up(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace common
