/*
 * Turns raw crate bytes into checked values: header fields, section positions, integers,
 * floating-point elements and path ids. The header yields the offset at which the
 * table-of-contents parser starts, and the array readers then work from a cursor the caller passes
 * in. Coded float arrays go through the integer reader, which unpacks an LZ4 frame into scratch
 * memory and sums the deltas found there. The two path builders share a context and fill its
 * `paths` array, creating a parent before its children because each child path is appended to its
 * parent's id. Failure is a `false` result, and output written before the failure is not rolled
 * back.
 */
#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string_view>
#include <vector>

#include "common/memory.h"

namespace usd {

// Turns std::bad_alloc into a null result and records the failure, so decoders can report running
// out of memory as an ordinary `false`. A request for zero bytes is raised to one.
static void* _crate_alloc(std::pmr::memory_resource* allocator, size_t bytes, size_t alignment) {
    if (bytes == 0) bytes = 1;
    try {
        return allocator->allocate(bytes, alignment);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Header and table of contents.

bool crate_parse_header(const uint8_t* data, size_t length, Crate_Header* out) {
    *out = {};
    // The length test comes first because the reads below reach byte 23, the end of the toc
    // offset.
    if (data == nullptr || length < CRATE_HEADER_SIZE) return false;
    if (std::memcmp(data, "PXR-USDC", 8) != 0) return false;
    out->version[0] = data[8];
    out->version[1] = data[9];
    out->version[2] = data[10];
    // The version is already stored in `*out` here, so a caller can still see which version was
    // refused.
    if (out->version[0] != 0 || out->version[1] > 15) return false;
    uint64_t toc = crate_load<uint64_t>(data + 16);
    out->toc_offset = toc;
    if (toc < CRATE_HEADER_SIZE || !crate_range_ok(toc, 8, length)) return false;
    return true;
}

// The table is a 64-bit count followed by 32-byte entries: 16 bytes of name, a signed start and a
// signed size.
bool _crate_parse_toc(const uint8_t* data, size_t length, uint64_t toc_offset, Crate_Toc* out) {
    *out = {};
    if (!crate_range_ok(toc_offset, 8, length)) return false;
    uint64_t count = crate_load<uint64_t>(data + toc_offset);
    if (count > CRATE_MAX_SECTIONS) return false;
    // With at most 64 entries the product is at most 2048, so it cannot overflow, and the check
    // above already proved that `toc_offset + 8` lies inside the data.
    if (!crate_range_ok(toc_offset + 8, count * 32, length)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + toc_offset + 8 + 32 * i;
        // A name that fills all 16 bytes has no terminating zero, so the scan stops at 16 by
        // itself.
        size_t name_len = 0;
        while (name_len < 16 && entry[name_len] != 0) ++name_len;
        std::string_view name(reinterpret_cast<const char*>(entry), name_len);
        int64_t start = crate_load<int64_t>(entry + 16);
        int64_t size = crate_load<int64_t>(entry + 24);
        // The signs are tested before the casts, which would turn a negative number into a huge
        // offset. Entries with unrecognised names are checked as well, so one bad range fails the
        // whole table.
        if (start < 0 || size < 0 || !crate_range_ok(uint64_t(start), uint64_t(size), length)) return false;
        Crate_Section* target = nullptr;
        if (name == "TOKENS") target = &out->tokens;
        else if (name == "STRINGS") target = &out->strings;
        else if (name == "FIELDS") target = &out->fields;
        else if (name == "FIELDSETS") target = &out->fieldsets;
        else if (name == "PATHS") target = &out->paths;
        else if (name == "SPECS") target = &out->specs;
        // Unrecognised names are skipped, and when a name appears twice the later entry replaces
        // the earlier one.
        if (target != nullptr) *target = Crate_Section{start, size, true};
    }
    // Success does not mean that all six sections were found; `present` tells which ones were.
    return true;
}

// ---------------------------------------------------------------------------
// LZ4 frame.

std::pair<std::span<uint8_t>, bool> _crate_decompress_lz4(const uint8_t* src, int64_t length, int64_t expected,
                                                          std::pmr::memory_resource* allocator) {
    // The first byte of a frame is its chunk count. Zero means the remaining bytes are one LZ4
    // block; otherwise each chunk is preceded by its 32-bit compressed size.
    if (length <= 0 || expected < 0 || src == nullptr) return {{}, false};
    if (expected == 0) return {{}, true};
    // The claimed size is capped by what the input could expand to: 10 compressed bytes claiming
    // 1,000,000 get a buffer of 10 * 256 + 64 = 2624 bytes.
    uint64_t capacity = std::min<uint64_t>(uint64_t(expected), crate_lz4_max_output(uint64_t(length)));
    uint8_t chunk_count = src[0];
    if (chunk_count == 0 && length == 1) return {{}, true};
    auto* out = static_cast<uint8_t*>(_crate_alloc(allocator, capacity, 16));
    if (out == nullptr) return {{}, false};
    if (chunk_count == 0) {
        // LZ4 takes its sizes as int, so a longer block has to be refused before the narrowing
        // cast.
        if (length - 1 > INT_MAX) return {{}, false};
        int room = int(std::min<uint64_t>(capacity, CRATE_MAX_LZ4_CHUNK));
        int got = LZ4_decompress_safe(reinterpret_cast<const char*>(src + 1), reinterpret_cast<char*>(out),
                                      int(length - 1), room);
        if (got < 0) return {{}, false};
        return {{out, size_t(got)}, true};
    }
    int64_t pos = 1;
    uint64_t produced = 0;
    for (unsigned k = 0; k < chunk_count; ++k) {
        // `pos` never passes `length`, which keeps `length - pos` below from going negative.
        if (pos + 4 > length) return {{}, false};
        int32_t size = crate_load<int32_t>(src + pos);
        pos += 4;
        if (size <= 0 || size > length - pos) return {{}, false};
        // LZ4 writes at most `room` bytes, so `produced` cannot exceed `capacity` and the
        // subtraction cannot wrap.
        int room = int(std::min<uint64_t>(capacity - produced, CRATE_MAX_LZ4_CHUNK));
        int got = LZ4_decompress_safe(reinterpret_cast<const char*>(src + pos),
                                      reinterpret_cast<char*>(out + produced), size, room);
        if (got < 0) return {{}, false};
        produced += uint64_t(got);
        pos += size;
    }
    // The result may be shorter than `expected`; the span carries the real size, and the caller
    // has to check that it is enough.
    return {{out, size_t(produced)}, true};
}

// ---------------------------------------------------------------------------
// Integer coding.

bool crate_int_count_plausible(size_t length, size_t cursor, uint64_t count) {
    // Up to 15 values may be stored raw, so the bound for compressed data does not apply to them.
    if (count <= 15) return true;
    if (cursor > length) return false;
    // The decoded stream holds at least one code byte per four values.
    uint64_t max_decoded = crate_lz4_max_output(length - cursor);
    // With 100 bytes left, the decoded stream has at most 25,664 bytes, which allows 102,656
    // values at four per code byte.
    return (count + 3) / 4 <= max_decoded;
}

// The decoded stream holds one common delta, then a 2-bit code per value (four to a byte, lowest
// bits first), then the deltas that differ from the common one. For 32-bit values with common
// delta 1, code byte 0x04 and one payload byte 5, three values have codes 0, 1, 0 and deltas 1, 5,
// 1, giving 1, 6, 7.
template <typename Int, typename Small, typename Mid>
static bool _crate_decode_deltas(const uint8_t* buf, size_t size, size_t count, Int* out) {
    using U = std::make_unsigned_t<Int>;
    size_t code_bytes = (count + 3) / 4;
    if (size < sizeof(Int) + code_bytes) return false;
    Int common = crate_load<Int>(buf);
    const uint8_t* codes = buf + sizeof(Int);
    size_t pos = sizeof(Int) + code_bytes;
    // The sum is kept in the unsigned type because signed overflow would be undefined, while file
    // data may make it wrap.
    U value = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned code = (codes[i / 4] >> (2 * (i % 4))) & 3u;
        Int delta;
        switch (code) {
            case 0: delta = common; break;
            case 1:
                // `pos` starts no higher than `size` and advances only after a check like this
                // one, so `size - pos` cannot wrap. `Small` and `Mid` are signed, so negative
                // deltas keep their sign when widened.
                if (size - pos < sizeof(Small)) return false;
                delta = Int(crate_load<Small>(buf + pos));
                pos += sizeof(Small);
                break;
            case 2:
                if (size - pos < sizeof(Mid)) return false;
                delta = Int(crate_load<Mid>(buf + pos));
                pos += sizeof(Mid);
                break;
            default:
                if (size - pos < sizeof(Int)) return false;
                delta = crate_load<Int>(buf + pos);
                pos += sizeof(Int);
                break;
        }
        value = U(value + U(delta));  // wrapping running sum
        out[i] = Int(value);
    }
    return true;
}

// Expects a 64-bit compressed size followed by the LZ4 frame. If that size is zero or runs past
// the data, the bytes can only be a raw array, which is accepted for at most 15 values. The cursor
// moves only on success.
template <typename Int, typename Small, typename Mid>
static bool _crate_read_compressed_ints(const uint8_t* data, size_t length, size_t* cursor, size_t count,
                                        Int* out) {
    // An empty array reads nothing, not even a size word, and leaves the cursor where it was.
    if (count == 0) return true;
    size_t at = *cursor;
    if (at <= length && length - at >= 8) {
        uint64_t compressed = crate_load<uint64_t>(data + at);
        if (compressed > 0 && compressed <= length - at - 8) {
            common::Temp_Scope scope;
            size_t code_bytes = (count + 3) / 4;
            // The worst case is every delta stored at full width: ten 32-bit values need 4 + 3 +
            // 40 = 47 bytes.
            uint64_t expected = sizeof(Int) + code_bytes + uint64_t(sizeof(Int)) * count;
            auto [buf, ok] = _crate_decompress_lz4(data + at + 8, int64_t(compressed), int64_t(expected),
                                                   scope.allocator());
            // A block that is there but does not decode is damage, not a raw
            // array: reading its bytes as values would report garbage as data.
            if (!ok || buf.size() < sizeof(Int) + code_bytes ||
                !_crate_decode_deltas<Int, Small, Mid>(buf.data(), buf.size(), count, out))
                return false;
            *cursor = at + 8 + size_t(compressed);
            return true;
        }
    }
    // Very short arrays may be stored raw, without a size word.
    if (count > 15 || at > length || length - at < count * sizeof(Int)) return false;
    // Loading through memcpy lets the raw values start at any address.
    for (size_t i = 0; i < count; ++i) out[i] = crate_load<Int>(data + at + i * sizeof(Int));
    *cursor = at + count * sizeof(Int);
    return true;
}

// Deltas of 32-bit values come in widths of 1, 2 or 4 bytes.
bool _crate_read_compressed_ints_32(const uint8_t* data, size_t length, size_t* cursor, size_t count,
                                    int32_t* out) {
    return _crate_read_compressed_ints<int32_t, int8_t, int16_t>(data, length, cursor, count, out);
}

// Deltas of 64-bit values come in widths of 2, 4 or 8 bytes, so the narrow types differ from the
// 32-bit form.
bool _crate_read_compressed_ints_64(const uint8_t* data, size_t length, size_t* cursor, size_t count,
                                    int64_t* out) {
    return _crate_read_compressed_ints<int64_t, int16_t, int32_t>(data, length, cursor, count, out);
}

// ---------------------------------------------------------------------------
// Half precision.

uint16_t crate_f32_to_f16(float value) {
    uint32_t x;
    std::memcpy(&x, &value, 4);
    uint16_t sign = uint16_t((x >> 16) & 0x8000u);
    // Without the sign bit, float bit patterns order like their magnitudes, so plain integer
    // comparisons separate NaN, infinity and finite values.
    uint32_t ax = x & 0x7FFFFFFFu;
    if (ax > 0x7F800000u) return uint16_t(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));  // NaN, kept quiet
    if (ax == 0x7F800000u) return uint16_t(sign | 0x7C00u);
    // Changes the exponent bias from 127 to 15: 1.0 has stored exponent 127, which becomes 15 and
    // gives 0x3C00.
    int32_t exp = int32_t(ax >> 23) - 127 + 15;
    uint32_t mant = ax & 0x7FFFFFu;
    // Magnitudes of 65536 and above have no finite half value and become infinity.
    if (exp >= 31) return uint16_t(sign | 0x7C00u);
    if (exp <= 0) {
        if (exp < -10) return sign;  // below half the smallest subnormal
        // A subnormal half has no implied leading one, so that bit is made explicit before
        // shifting. For 2^-24, `exp` is -9 and the shift is 23, leaving 1, the smallest subnormal.
        uint32_t full = mant | 0x800000u;
        uint32_t shift = uint32_t(14 - exp);
        uint32_t h = full >> shift;
        uint32_t rem = full & ((1u << shift) - 1u);
        uint32_t half = 1u << (shift - 1);
        // Ties go to the even result. A carry out of 0x3FF gives 0x400, which is already the
        // encoding of the smallest normal half.
        if (rem > half || (rem == half && (h & 1u))) ++h;
        return uint16_t(sign | h);
    }
    uint32_t h = (uint32_t(exp) << 10) | (mant >> 13);
    // These are the 13 bits that do not fit, and 0x1000 is exactly half a step. For 65520, `h` is
    // 0x7BFF with a remainder of 0x1000; it is odd, so it rounds up to 0x7C00, infinity.
    uint32_t rem = mant & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // a carry may reach infinity, as it should
    return uint16_t(sign | h);
}

// Every half value fits a float exactly, so no rounding is needed here.
float crate_f16_to_f32(uint16_t bits) {
    uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    uint32_t exp = (bits >> 10) & 0x1Fu;
    uint32_t mant = bits & 0x3FFu;
    uint32_t x;
    if (exp == 0) {
        if (mant == 0) {
            x = sign;
        } else {
            // Shifts the subnormal until its leading one reaches bit 10, counting the steps to
            // lower the exponent. Bits 0x0001 take ten shifts, `e` ends at 9, and the exponent 127
            // - 15 - 9 = 103 stands for 2^-24.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            x = sign | (uint32_t(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
        }
    } else if (exp == 31) {
        // A zero mantissa gives infinity; any other keeps its bits and stays NaN.
        x = sign | 0x7F800000u | (mant << 13);
    } else {
        x = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// ---------------------------------------------------------------------------
// Floating-point array coding.

static void _crate_store_float(uint8_t* dst, Crate_Float_Kind kind, double value) {
    // A double holds every 32-bit integer exactly, so precision is lost only in the narrowing to
    // `kind`. As F16, 100000 becomes infinity.
    switch (kind) {
        case Crate_Float_Kind::F64: std::memcpy(dst, &value, 8); break;
        case Crate_Float_Kind::F32: {
            float f = float(value);
            std::memcpy(dst, &f, 4);
            break;
        }
        case Crate_Float_Kind::F16: {
            uint16_t h = crate_f32_to_f16(float(value));
            std::memcpy(dst, &h, 2);
            break;
        }
    }
}

// A leading 'i' means the elements are stored as compressed integers, a leading 't' means a table
// of values followed by compressed indexes into it, and other bytes belong to a raw array. Since
// the result may point into `data`, that buffer must outlive its use.
std::pair<const void*, bool> crate_read_compressed_float_elements(const uint8_t* data, size_t length,
                                                                  size_t* cursor, size_t count,
                                                                  Crate_Float_Kind kind,
                                                                  std::pmr::memory_resource* allocator) {
    size_t elem = crate_float_size(kind);
    size_t at = *cursor;
    if (count == 0) return {nullptr, true};
    if (at >= length) return {nullptr, false};
    uint8_t code = data[at];
    if (code == 'i' || code == 't') {
        size_t cur = at + 1;
        const uint8_t* table = nullptr;
        uint32_t table_size = 0;
        if (code == 't') {
            if (!crate_range_ok(cur, 4, length)) return {nullptr, false};
            table_size = crate_load<uint32_t>(data + cur);
            cur += 4;
            if (table_size < 1 || table_size > CRATE_MAX_FLOAT_TABLE) return {nullptr, false};
            if (!crate_range_ok(cur, uint64_t(table_size) * elem, length)) return {nullptr, false};
            // The table stays in the input and may be unaligned, which is why its elements are
            // copied by memcpy and not read through a typed pointer.
            table = data + cur;
            cur += size_t(table_size) * elem;
        }
        // Tested before the allocations below, whose sizes come from `count`.
        if (!crate_int_count_plausible(length, cur, count)) return {nullptr, false};
        // Elements are at most 8 bytes, so this keeps `count * elem` and `count * 4` from
        // overflowing.
        if (count > SIZE_MAX / 8) return {nullptr, false};
        auto* out = static_cast<uint8_t*>(_crate_alloc(allocator, count * elem, 16));
        if (out == nullptr) return {nullptr, false};
        common::Temp_Scope scope;
        auto* ints = static_cast<int32_t*>(_crate_alloc(scope.allocator(), count * 4, 4));
        if (ints == nullptr) return {nullptr, false};
        if (!_crate_read_compressed_ints_32(data, length, &cur, count, ints)) return {nullptr, false};
        if (code == 'i') {
            for (size_t i = 0; i < count; ++i) _crate_store_float(out + i * elem, kind, double(ints[i]));
        } else {
            for (size_t i = 0; i < count; ++i) {
                // The cast turns a negative index into a large one, -1 into 4294967295, so a
                // single comparison rejects both kinds of bad index.
                uint32_t index = uint32_t(ints[i]);
                if (index >= table_size) return {nullptr, false};
                std::memcpy(out + i * elem, table + size_t(index) * elem, elem);
            }
        }
        *cursor = cur;
        return {out, true};
    }
    // Short arrays may be stored raw; the examined byte is their first byte.
    if (count > 15 || !crate_range_ok(at, count * elem, length)) return {nullptr, false};
    const uint8_t* src = data + at;
    // Only an address that is a multiple of the element size can be handed out as typed elements;
    // otherwise they are copied to an aligned array.
    if (reinterpret_cast<uintptr_t>(src) % elem == 0) return {src, true};
    auto* out = static_cast<uint8_t*>(_crate_alloc(allocator, count * elem, 16));
    if (out == nullptr) return {nullptr, false};
    std::memcpy(out, src, count * elem);
    return {out, true};
}

// ---------------------------------------------------------------------------
// Path trees.

static std::pair<Path_Id, bool> _crate_root_path(const Crate_Path_Context& ctx, std::string_view text) {
    // Used only for a node without a parent, whose token names a whole path and not an element to
    // append.
    if (text.empty() || text == "/") return {PATH_ABSOLUTE_ROOT, true};
    if (text == ".") return {PATH_RELATIVE_ROOT, true};
    return sdf_path_parse(ctx.path_table, ctx.token_pool, text);
}

// Nodes lie in depth-first order and `jumps` gives the shape: positive means a child follows and a
// sibling sits that many entries ahead, -1 only a child, 0 only a sibling, and below -1 neither.
// With jumps -1, 2, -2, -2, node 1 saves node 3 with the root as parent, node 2 becomes a child of
// node 1, and node 3 is then taken from the stack as a child of the root.
bool crate_build_compressed_paths(const Crate_Path_Context& ctx, const int32_t* path_indexes,
                                  const int32_t* element_tokens, const int32_t* jumps, size_t node_count) {
    if (node_count == 0) return true;
    common::Temp_Scope scope;
    std::pmr::vector<uint8_t> visited(node_count, 0, scope.allocator());
    struct Pending {
        int64_t node;
        Path_Id parent;
    };
    std::pmr::vector<Pending> stack(scope.allocator());
    stack.push_back({0, PATH_EMPTY});
    const int64_t count = int64_t(node_count);
    while (!stack.empty()) {
        Pending top = stack.back();
        stack.pop_back();
        if (top.node < 0 || top.node >= count) continue;
        int64_t i = top.node;
        Path_Id parent = top.parent;
        for (;;) {
            // Each node is reached once in a well-formed tree; a second visit
            // can only come from a crafted jump.
            if (visited[size_t(i)]) return false;
            visited[size_t(i)] = 1;
            int32_t path_index = path_indexes[i];
            if (path_index < 0 || uint64_t(path_index) >= ctx.path_count) return false;
            int32_t element = element_tokens[i];
            // INT32_MIN has no positive counterpart, so negating it below would overflow.
            if (element == INT32_MIN) return false;
            // The magnitude is the token index and the sign is a flag passed on to the path
            // append. Index 0 therefore cannot carry the flag.
            uint32_t magnitude = uint32_t(element < 0 ? -element : element);
            if (magnitude >= ctx.token_count) return false;
            std::string_view text = token_to_string(ctx.token_pool, ctx.tokens[magnitude]);
            std::pair<Path_Id, bool> made;
            if (parent == PATH_EMPTY) {
                made = _crate_root_path(ctx, text);
            } else {
                made = sdf_path_append_crate_element(ctx.path_table, ctx.token_pool, parent, text, element < 0);
            }
            if (!made.second) return false;
            ctx.paths[path_index] = made.first;
            int32_t jump = jumps[i];
            if (jump > 0) {
                int64_t sibling = i + int64_t(jump);
                // A positive jump must land inside the arrays; one past the end fails the whole
                // tree.
                if (sibling >= count) return false;
                stack.push_back({sibling, parent});
                // The sibling was saved with the old parent first; only then does the new path
                // become the parent for the next entry.
                parent = made.first;
            } else if (jump == -1) {
                parent = made.first;
            } else if (jump < -1) {
                break;
            }
            // Reached for jumps of -1 and above, whose child or next sibling is the following
            // entry. With jump 0, `parent` is unchanged.
            if (++i >= count) break;
        }
    }
    // Entries that no jump reaches are not reported, and their slots in `paths` are left as the
    // caller set them.
    return true;
}

// Each record has a 32-bit path index, a 32-bit token index and a byte of flags: 1 for a child, 2
// for a sibling, 4 for the flag that the compressed form keeps in the sign.
bool crate_read_legacy_paths(const Crate_Path_Context& ctx, const uint8_t* data, size_t length, size_t* cursor) {
    common::Temp_Scope scope;
    // Parents of the siblings still to come, innermost last. Recursion in the
    // record order becomes this stack, so deep files cannot exhaust the call
    // stack.
    std::pmr::vector<Path_Id> pending(scope.allocator());
    Path_Id parent = PATH_EMPTY;
    size_t at = *cursor;
    for (;;) {
        // Each pass consumes at least nine bytes, so this check also bounds the loop when the
        // flags never end the tree.
        if (!crate_range_ok(at, 9, length)) return false;
        uint32_t path_index = crate_load<uint32_t>(data + at);
        uint32_t token_index = crate_load<uint32_t>(data + at + 4);
        uint8_t bits = data[at + 8];
        at += 9;
        if (path_index >= ctx.path_count || token_index >= ctx.token_count) return false;
        // The first record has no parent and becomes the absolute root; its token is range-checked
        // but its text is not used.
        Path_Id path = PATH_ABSOLUTE_ROOT;
        if (parent != PATH_EMPTY) {
            std::string_view text = token_to_string(ctx.token_pool, ctx.tokens[token_index]);
            auto [made, ok] = sdf_path_append_crate_element(ctx.path_table, ctx.token_pool, parent, text,
                                                             (bits & 4) != 0);
            if (!ok) return false;
            path = made;
        }
        ctx.paths[path_index] = path;
        bool has_child = (bits & 1) != 0;
        bool has_sibling = (bits & 2) != 0;
        if (has_child) {
            if (has_sibling) pending.push_back(parent);
            parent = path;
        } else if (!has_sibling) {
            // A record with neither flag closes its level. The walk resumes under the parent saved
            // last, and ends when none is left.
            if (pending.empty()) break;
            parent = pending.back();
            pending.pop_back();
        }
    }
    *cursor = at;
    return true;
}

}  // namespace usd
