#pragma once
// Binary crate container pieces that do not depend on the layer record: the
// bootstrap header and table of contents, the chunked LZ4 frame, the 32- and
// 64-bit integer coding, the floating-point array coding and the two path-tree
// encodings. The layer reader (crate_reader) strings them together; keeping
// them apart lets tests and the fuzz target drive each one on raw bytes.
//
// Every procedure here treats its input as untrusted: each read is checked
// against the data length, counts are checked before anything is sized from
// them, and every failure is a plain `false`.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <span>
#include <utility>

#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace usd {

// ---------------------------------------------------------------------------
// Limits.
inline constexpr uint64_t CRATE_MAX_SECTIONS = 64;
inline constexpr uint64_t CRATE_MAX_TABLE_COUNT = 100'000'000;      // tokens, strings, paths, fields, specs
inline constexpr uint64_t CRATE_MAX_FIELDSET_COUNT = 200'000'000;
inline constexpr uint64_t CRATE_MAX_FLOAT_TABLE = 100'000'000;
inline constexpr int64_t CRATE_MAX_LZ4_CHUNK = 0x7E000000;
inline constexpr size_t CRATE_HEADER_SIZE = 24;

// Little-endian loads (the crate format is little-endian throughout).
template <typename T>
inline T crate_load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// True when [offset, offset + size) lies inside a buffer of `length` bytes,
// without overflowing.
inline bool crate_range_ok(uint64_t offset, uint64_t size, uint64_t length) {
    return offset <= length && size <= length - offset;
}

// ---------------------------------------------------------------------------
// Header and table of contents.

struct Crate_Section {
    int64_t start = 0;
    int64_t size = 0;
    bool present = false;
};

// The six structural sections, one descriptor per recognised name.
struct Crate_Toc {
    Crate_Section tokens;
    Crate_Section strings;
    Crate_Section fields;
    Crate_Section fieldsets;
    Crate_Section paths;
    Crate_Section specs;
};

struct Crate_Header {
    uint8_t version[3] = {};  // major, minor, patch
    uint64_t toc_offset = 0;
};

// Checks the magic, the version (major 0, minor at most 15) and the
// table-of-contents offset (at least 24, with its 8-byte count inside the data).
bool crate_parse_header(const uint8_t* data, size_t length, Crate_Header* out);

// True when the minor version is at least `minor` (the major is always 0).
inline bool crate_version_at_least(const uint8_t version[3], uint8_t minor) { return version[1] >= minor; }

// ---------------------------------------------------------------------------
// Compression.

// Largest output a run of `compressed` LZ4 bytes can decode to. LZ4 cannot
// expand by more than 255 to 1, so scratch buffers are never sized beyond what
// the bytes could actually produce, whatever size the file claims.
inline uint64_t crate_lz4_max_output(uint64_t compressed) {
    if (compressed > (UINT64_MAX - 64) / 256) return UINT64_MAX;
    return compressed * 256 + 64;
}

// Upper bound on the number of values a compressed integer array starting at
// `cursor` can hold, given the bytes left in the data: a table is never sized
// from a count that the file cannot possibly encode.
bool crate_int_count_plausible(size_t length, size_t cursor, uint64_t count);

// Element kinds of the floating-point array coding.
enum class Crate_Float_Kind : uint8_t { F16 = 0, F32 = 1, F64 = 2 };

inline size_t crate_float_size(Crate_Float_Kind kind) {
    return kind == Crate_Float_Kind::F16 ? 2 : kind == Crate_Float_Kind::F32 ? 4 : 8;
}

// Floating-point array coding: reads `count` elements at `*cursor`. The result
// points into `data` when the raw elements are used in place (aligned raw
// form), otherwise into a new array from `allocator`. f16 elements are their
// IEEE binary16 bit patterns.
std::pair<const void*, bool> crate_read_compressed_float_elements(const uint8_t* data, size_t length,
                                                                  size_t* cursor, size_t count,
                                                                  Crate_Float_Kind kind,
                                                                  std::pmr::memory_resource* allocator);

// Half-precision conversions (round to nearest even; NaN stays NaN).
uint16_t crate_f32_to_f16(float value);
float crate_f16_to_f32(uint16_t bits);

// ---------------------------------------------------------------------------
// Path trees.

// What the path builders need: the pools, the crate token table (already
// interned) and the crate path table they fill.
struct Crate_Path_Context {
    Sdf_Path_Table* path_table = nullptr;
    Token_Pool* token_pool = nullptr;
    const Token_Id* tokens = nullptr;
    size_t token_count = 0;
    Path_Id* paths = nullptr;
    size_t path_count = 0;
};

// Compressed tree (version 0.4 on): three parallel arrays of `node_count`
// entries. Each node is visited at most once; a jump that leads back to a
// visited node fails at once, so crafted jump tables cannot make the walk
// revisit subtrees.
bool crate_build_compressed_paths(const Crate_Path_Context& ctx, const int32_t* path_indexes,
                                  const int32_t* element_tokens, const int32_t* jumps, size_t node_count);

// Nested 9-byte records (before version 0.4), read from `*cursor` with an
// explicit stack: children before siblings, no recursion.
bool crate_read_legacy_paths(const Crate_Path_Context& ctx, const uint8_t* data, size_t length, size_t* cursor);

}  // namespace usd
