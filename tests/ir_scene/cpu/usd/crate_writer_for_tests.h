/*
 * Builds crate files in memory in two stages. `Crate_Writer` is a set of open tables that a caller
 * fills; its `build` turns them into section bytes behind the value area and does not check that
 * indexes agree. `Layer_Packer` fills those tables from a decoded layer: each field goes through
 * `stored` and `value`, which either pack the value into its 64-bit rep or append bytes with
 * `add_value` and put their offset in the rep. Tokens, strings and paths get an index at first
 * use, so the path tree is built after the specs are packed, and `build` comes last.
 */
#pragma once
// A small crate writer for test fixtures. It writes exactly what the reader
// expects (header, value bytes, the six sections, table of contents) and lets a
// test choose the version, the compression of each section and the raw bytes of
// values, so that both well-formed and deliberately broken files are easy to
// make. `write_layer` (at the end) packs whole layers with it.

#include <lz4.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ir_scene/cpu/usd/sdf_layer.h"

namespace crate_test {

using Bytes = std::vector<uint8_t>;

// Appends the object's own bytes, so T must be trivially copyable and the byte order is the
// host's. Callers name T explicitly because it fixes the width in the file, whatever type the
// argument has.
template <typename T>
inline void put(Bytes& out, T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}
inline void put_bytes(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// One LZ4 frame: chunk count 0 followed by a single block (or, with
// `chunked`, one chunk with its size word).
inline Bytes lz4_frame(const Bytes& raw, bool chunked = false) {
    // A destination of at least LZ4_compressBound bytes cannot be too small for the result, so the
    // block is allocated at that size and cut to the `n` bytes really written. Sizes pass through
    // int, which bounds the input to what LZ4 accepts in one block.
    Bytes block(size_t(LZ4_compressBound(int(raw.size()))) + 1);
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(block.data()),
                                 int(raw.size()), int(block.size()));
    block.resize(size_t(n));
    Bytes out;
    if (chunked) {
        // The chunked form is the count byte 1, the compressed size as a 32-bit integer, then the
        // block. The plain form has no size word, so its block length has to follow from the frame
        // size stored outside.
        out.push_back(1);
        put<int32_t>(out, n);
    } else {
        out.push_back(0);
    }
    put_bytes(out, block);
    return out;
}

// Integer coding: the delta stream (common value, 2-bit codes, packed deltas)
// before compression. The common value is the most frequent delta.
template <typename Int>
inline Bytes int_stream(const std::vector<Int>& values) {
    using U = std::make_unsigned_t<Int>;
    std::vector<Int> deltas;
    // Subtraction runs in the unsigned type, where overflow wraps: from INT32_MAX to INT32_MIN the
    // delta is 1, and adding it back with the same wrap restores the value. `prev` starts at 0, so
    // the first delta is the first value itself.
    U prev = 0;
    for (Int v : values) {
        deltas.push_back(Int(U(U(v) - prev)));
        prev = U(v);
    }
    // The most frequent delta (the first of them on a tie) is coded in 2 bits.
    std::unordered_map<Int, size_t> counts;
    for (Int d : deltas) ++counts[d];
    Int common = 0;
    size_t best = 0;
    for (Int d : deltas) {
        if (counts[d] > best) best = counts[d], common = d;
    }
    // Example with int32_t values {5, 6, 7, 9}: the deltas are 5, 1, 1, 2 and the common one is 1.
    // The stream is 1 in four bytes, one code byte, then the single bytes 5 and 2. The codes are
    // 1, 0, 0, 1 from the low bits up, so the code byte is 0x41. Empty input gives a common value
    // of 0 and nothing after it.
    Bytes out;
    put<Int>(out, common);
    // Kept as an offset, not a pointer, because the deltas appended below can reallocate `out`
    // while code bytes are still being filled in. The code area is rounded up to whole bytes: 5
    // values take 2 bytes.
    size_t codes_at = out.size();
    out.resize(out.size() + (values.size() + 3) / 4, 0);
    for (size_t i = 0; i < deltas.size(); ++i) {
        Int d = deltas[i];
        unsigned code;
        // A common delta costs its 2-bit code and no further bytes. The other codes choose a width
        // by the size of Int: 1, 2 or 4 bytes for 32-bit integers, 2, 4 or 8 bytes for 64-bit
        // ones. The narrowest width that holds the signed delta wins.
        if (d == common) {
            code = 0;
        } else if (sizeof(Int) == 4 ? (d >= -128 && d <= 127) : (d >= -32768 && d <= 32767)) {
            code = 1;
            if (sizeof(Int) == 4) put<int8_t>(out, int8_t(d));
            else put<int16_t>(out, int16_t(d));
        } else if (sizeof(Int) == 4 ? (d >= -32768 && d <= 32767) : (int64_t(d) >= INT32_MIN && int64_t(d) <= INT32_MAX)) {
            code = 2;
            if (sizeof(Int) == 4) put<int16_t>(out, int16_t(d));
            else put<int32_t>(out, int32_t(d));
        } else {
            code = 3;
            put<Int>(out, d);
        }
        // Four codes share a byte, the first in the lowest two bits. The OR relies on the code
        // area having been zero-filled.
        out[codes_at + i / 4] |= uint8_t(code << (2 * (i % 4)));
    }
    return out;
}

// Size word plus compressed integer stream.
template <typename Int>
inline Bytes compressed_ints(const std::vector<Int>& values) {
    // The size word counts the whole frame, including the leading chunk count byte, not just the
    // LZ4 block.
    Bytes frame = lz4_frame(int_stream(values));
    Bytes out;
    put<uint64_t>(out, frame.size());
    put_bytes(out, frame);
    return out;
}

// One element of the path tree, listed depth first: a node, then its whole subtree, then its next
// sibling. `paths_section` splits the nodes into three integer columns.
struct Path_Node {
    int32_t path_index;
    int32_t token;  // negative: property element
    // Above 0: the node has a child right after it and its next sibling lies this many nodes
    // ahead. 0: a sibling follows directly and there is no child. -1: a child but no sibling. -2:
    // neither.
    int32_t jump;
};
struct Legacy_Path_Record {
    uint32_t path_index;
    uint32_t token;
    uint8_t bits;  // 1 child, 2 sibling, 4 property
};
struct Field {
    uint32_t token;
    uint64_t rep;
};
// `fieldset` is the position in the flat `fieldsets` table where the spec's run of field indexes
// begins, not the number of the run.
struct Spec {
    uint32_t path_index;
    uint32_t fieldset;
    uint32_t spec_type;
};

// Packs a value rep: payload in bits 0 to 47, type from bit 48, then the compressed, inlined and
// array flags in bits 61, 62 and 63. Payload bits above 47 are cut off so they cannot spill into
// the type. For example rep(1, 1, true) is 0x4001000000000001. The payload is the value itself
// when inlined, otherwise a file offset.
inline uint64_t rep(uint8_t type, uint64_t payload, bool inlined = false, bool array = false,
                    bool compressed = false) {
    return (payload & ((uint64_t(1) << 48) - 1)) | (uint64_t(type) << 48) | (uint64_t(compressed) << 61) |
           (uint64_t(inlined) << 62) | (uint64_t(array) << 63);
}

// The tables are public and written as they stand, so a test can make counts and indexes disagree
// on purpose. `build` and the section methods are const, which lets the same writer be changed and
// built again.
struct Crate_Writer {
    uint8_t minor = 8;
    uint8_t patch = 0;
    std::vector<std::string> tokens;
    std::vector<uint32_t> strings;  // token indexes
    // Written as its own number, independent of the nodes: a path may own an index without having
    // a node, as the empty path does in `Layer_Packer::build_paths`.
    uint64_t path_count = 0;
    std::vector<Path_Node> path_nodes;             // version 0.4 on
    std::vector<Legacy_Path_Record> legacy_paths;  // before 0.4
    std::vector<Field> fields;
    // Runs of indexes into `fields`, laid end to end. The caller adds the end marker of each run;
    // nothing here inserts it.
    std::vector<uint32_t> fieldsets;
    std::vector<Spec> specs;
    Bytes values;  // value bytes, written from offset 24
    // Raw replacement bytes of a section, by name ("TOKENS", ...).
    std::vector<std::pair<std::string, Bytes>> overrides;
    std::vector<std::string> omit;  // sections left out of the file

    // One switch for the tokens, fields, fieldsets, specs and paths sections, and for which of the
    // two path tables is used. The strings section is plain in both cases.
    bool compressed() const { return minor >= 4; }

    std::unordered_map<std::string, uint32_t> token_index;  // text -> index in `tokens`

    uint32_t token(const std::string& text) {
        // Comparing sizes is enough to notice tokens added or removed directly. If `tokens` holds
        // the same text twice, the map stays smaller than the list and is rebuilt on each call;
        // emplace then keeps the lowest index of the duplicates.
        if (token_index.size() != tokens.size()) {  // a test edited `tokens` directly
            token_index.clear();
            for (size_t i = 0; i < tokens.size(); ++i) token_index.emplace(tokens[i], uint32_t(i));
        }
        // The index offered is the current end of `tokens`, so it is right only because the text
        // is pushed immediately when the entry is new.
        auto [it, fresh] = token_index.emplace(text, uint32_t(tokens.size()));
        if (fresh) tokens.push_back(text);
        return it->second;
    }
    // Adds a new entry in `strings` on each call, even for a repeated text; only the token below
    // it is shared. The result indexes `strings`, not `tokens`.
    uint32_t string(const std::string& text) {
        strings.push_back(token(text));
        return uint32_t(strings.size() - 1);
    }
    // Appends value bytes aligned to `align` in the final file; the offset.
    uint64_t add_value(const Bytes& b, size_t align = 8) {
        while ((24 + values.size()) % align != 0) values.push_back(0);
        // Offsets count from the start of the file, hence the 24 bytes of header in front of the
        // value area. With 5 bytes already in `values` and align 8, position 29 is padded with
        // three zeros and the result is 32. `build` must therefore put `values` directly behind
        // the header.
        uint64_t at = 24 + values.size();
        put_bytes(values, b);
        return at;
    }
    // Offset a value will get if added next (no padding).
    uint64_t next_value_offset() const { return 24 + values.size(); }

    Bytes tokens_section() const {
        Bytes text;
        for (const auto& t : tokens) {
            // Each token ends with a zero byte and has no length of its own, so a zero inside a
            // token would split it for a reader. The tokens "" and "a" give the three bytes 0,
            // 'a', 0.
            text.insert(text.end(), t.begin(), t.end());
            text.push_back(0);
        }
        Bytes out;
        put<uint64_t>(out, tokens.size());
        if (compressed()) {
            Bytes frame = lz4_frame(text);
            // The compressed form needs two sizes, unpacked and packed, because the frame does not
            // record how large its content was. The plain form needs one.
            put<uint64_t>(out, text.size());
            put<uint64_t>(out, frame.size());
            put_bytes(out, frame);
        } else {
            put<uint64_t>(out, text.size());
            put_bytes(out, text);
        }
        return out;
    }
    Bytes strings_section() const {
        Bytes out;
        put<uint64_t>(out, strings.size());
        for (uint32_t s : strings) put<uint32_t>(out, s);
        return out;
    }
    Bytes paths_section() const {
        Bytes out;
        put<uint64_t>(out, path_count);
        if (compressed()) {
            if (path_count == 0) return out;
            // The compressed form has a second count, of the nodes actually listed, which can be
            // lower than `path_count`. The older form has records right after the first count.
            put<uint64_t>(out, path_nodes.size());
            if (path_nodes.empty()) return out;
            // Three columns of equal length instead of records: neighbouring values within a
            // column are similar, so their deltas stay small.
            std::vector<int32_t> a, b, c;
            for (const auto& n : path_nodes) a.push_back(n.path_index), b.push_back(n.token), c.push_back(n.jump);
            put_bytes(out, compressed_ints(a));
            put_bytes(out, compressed_ints(b));
            put_bytes(out, compressed_ints(c));
        } else {
            for (const auto& r : legacy_paths) {
                put<uint32_t>(out, r.path_index);
                put<uint32_t>(out, r.token);
                out.push_back(r.bits);
            }
        }
        return out;
    }
    Bytes fields_section() const {
        Bytes out;
        put<uint64_t>(out, fields.size());
        if (fields.empty()) return out;
        if (compressed()) {
            // Names go through the integer coding, while the reps, being 64-bit patterns, are
            // compressed as raw bytes with a size word in front.
            std::vector<int32_t> names;
            Bytes reps;
            for (const auto& f : fields) names.push_back(int32_t(f.token)), put<uint64_t>(reps, f.rep);
            put_bytes(out, compressed_ints(names));
            Bytes frame = lz4_frame(reps);
            put<uint64_t>(out, frame.size());
            put_bytes(out, frame);
        } else {
            for (const auto& f : fields) put<uint32_t>(out, f.token), put<uint64_t>(out, f.rep);
        }
        return out;
    }
    Bytes fieldsets_section() const {
        Bytes out;
        put<uint64_t>(out, fieldsets.size());
        if (fieldsets.empty()) return out;
        if (compressed()) {
            // The conversion to signed keeps the 32 bits, so the end marker comes back unchanged
            // when read as unsigned again.
            std::vector<int32_t> v(fieldsets.begin(), fieldsets.end());
            put_bytes(out, compressed_ints(v));
        } else {
            for (uint32_t f : fieldsets) put<uint32_t>(out, f);
        }
        return out;
    }
    Bytes specs_section() const {
        Bytes out;
        put<uint64_t>(out, specs.size());
        if (specs.empty()) return out;
        if (compressed()) {
            std::vector<int32_t> a, b, c;
            for (const auto& s : specs)
                a.push_back(int32_t(s.path_index)), b.push_back(int32_t(s.fieldset)), c.push_back(int32_t(s.spec_type));
            put_bytes(out, compressed_ints(a));
            put_bytes(out, compressed_ints(b));
            put_bytes(out, compressed_ints(c));
        } else {
            for (const auto& s : specs) put<uint32_t>(out, s.path_index), put<uint32_t>(out, s.fieldset), put<uint32_t>(out, s.spec_type);
        }
        return out;
    }

    // The whole file. `extra_sections` are appended to the table of contents
    // as (name, start, size) after the six real ones.
    struct Toc_Entry {
        std::string name;
        int64_t start;
        int64_t size;
    };
    Bytes build(const std::vector<Toc_Entry>& extra_sections = {}) const {
        Bytes out = {'P', 'X', 'R', '-', 'U', 'S', 'D', 'C', 0, minor, patch, 0, 0, 0, 0, 0};
        // These 8 bytes complete the 24-byte header that `add_value` counts on. The value cannot
        // be known yet because the table comes after the sections.
        put<uint64_t>(out, 0);  // table offset, patched below
        put_bytes(out, values);
        std::vector<Toc_Entry> toc;
        // Writes one section and its table entry together. An omitted section leaves neither bytes
        // nor entry, even if it also has an override.
        auto section = [&](const char* name, const Bytes& written) {
            for (const auto& o : omit)
                if (o == name) return;
            // `written` refers to a temporary of the calling expression, which lives until this
            // call returns, so pointing at it is valid. The search does not stop at the first
            // match: with two overrides of the same name the later one is used.
            const Bytes* b = &written;
            for (const auto& o : overrides)
                if (o.first == name) b = &o.second;
            while (out.size() % 8) out.push_back(0);
            // The start is taken after padding to 8 bytes, and the size is that of the bytes
            // really written, so a replaced section still has a matching entry.
            toc.push_back({name, int64_t(out.size()), int64_t(b->size())});
            put_bytes(out, *b);
        };
        section("TOKENS", tokens_section());
        section("STRINGS", strings_section());
        section("FIELDS", fields_section());
        section("FIELDSETS", fieldsets_section());
        section("PATHS", paths_section());
        section("SPECS", specs_section());
        // Just the table entries are added, no bytes, so a test can let start and size overlap
        // another section or lie outside the file.
        for (const auto& e : extra_sections) toc.push_back(e);
        while (out.size() % 8) out.push_back(0);
        uint64_t toc_at = out.size();
        // Fills in the table offset reserved above. It sits at byte 16, behind the 8 bytes of the
        // magic and the 8 of the version.
        std::memcpy(out.data() + 16, &toc_at, 8);
        put<uint64_t>(out, toc.size());
        for (const auto& e : toc) {
            // Names take a fixed 16 bytes, zero-filled. A longer name is cut, and one of 16
            // characters or more has no terminating zero.
            char name[16] = {};
            std::memcpy(name, e.name.data(), std::min<size_t>(16, e.name.size()));
            out.insert(out.end(), name, name + 16);
            put<int64_t>(out, e.start);
            put<int64_t>(out, e.size);
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Whole layers. `write_layer` turns a layer read from any format into crate
// bytes (version 0.8): every spec with its fields, each value packed the way
// the crate format stores its kind: small scalars and vectors inlined in the
// rep, integer and float arrays of 16 or more items compressed, records
// (dictionaries, list ops, time samples, splines, vectors of paths and tokens)
// at offsets, the path table as a compressed tree. It only reads the source
// layer's tables and decoded values; all packing is its own.
//
// Asset-path arrays are written as token indexes and a half pair inlined as
// its two bit patterns, as real files have them. Deliberate differences from
// the source, because the crate format has no place for the source form:
// - a half value too large for f16 (kept by text layers as f32) is written as
//   a float;
// - a list op of f64 items (text layers only) is written as a list op of
//   undecoded value reps, one inlined or stored double each;
// - spline knot values and slopes are stored at the spline's data width (f32
//   or f16), tangent widths of Hermite splines not at all.
// Kinds it cannot write are listed in `problems` and written as no value.
struct Layer_Packer {
    // Borrowed from the caller and set by `write`. The helpers that look up tokens, paths or
    // stored values read through it, so they cannot run before that.
    usd::Sdf_Layer* src = nullptr;
    Crate_Writer w;
    std::vector<std::string> problems;
    // The inverse of `paths`: paths[path_index[p]] is p. Both are extended in `path` alone, which
    // keeps them in step.
    std::unordered_map<usd::Path_Id, uint32_t> path_index;  // crate path index per path
    std::vector<usd::Path_Id> paths;                        // by crate path index
    std::unordered_map<uint32_t, uint32_t> string_index;    // token index -> string index

    using T = usd::Crate_Value_Type;

    std::string text(usd::Token_Id t) const { return std::string(usd::token_to_string(src->token_pool, t)); }
    uint32_t tok(usd::Token_Id t) { return w.token(text(t)); }
    // Two steps: the text becomes a token index, and that index an entry in `strings`. Unlike
    // `Crate_Writer::string` it reuses the entry of a text seen before, so it pushes to
    // `w.strings` directly.
    uint32_t str(usd::Token_Id t) {
        uint32_t k = tok(t);
        auto [it, fresh] = string_index.emplace(k, uint32_t(w.strings.size()));
        if (fresh) w.strings.push_back(k);
        return it->second;
    }
    // Registers the path at first use. It is called while values are packed as well as for specs,
    // so `paths` is complete only when `build_paths` has run through it.
    uint32_t path(usd::Path_Id p) {
        auto [it, fresh] = path_index.emplace(p, uint32_t(paths.size()));
        if (fresh) paths.push_back(p);
        return it->second;
    }
    // Returns a rep of 0 so that callers can use the result like any other rep. Packing goes on
    // afterwards, and one run collects the problems of the whole layer.
    uint64_t fail(const std::string& what) {
        problems.push_back(what);
        return 0;
    }

    // -- scalars ------------------------------------------------------------
    template <typename V>
    uint64_t at(T type, const V& v, size_t align = 8) {
        // Takes the memory image of the value as its file form, so V must have no padding and its
        // members must lie in file order.
        Bytes b(sizeof(V));
        std::memcpy(b.data(), &v, sizeof(V));
        return rep(uint8_t(type), w.add_value(b, align));
    }
    // The signed byte that converts back to exactly `d` (not -0).
    static bool as_i8(double d, int8_t* out) {
        // Written so that NaN fails as well, and done before the cast, because converting an
        // out-of-range double to an integer is undefined. -0 is refused below since a signed byte
        // would bring it back as +0. `out` is left untouched on failure.
        if (!(d >= -128.0 && d <= 127.0)) return false;
        int8_t b = int8_t(d);
        if (double(b) != d || (d == 0.0 && std::signbit(d))) return false;
        *out = b;
        return true;
    }
    // The overloads let the templates test any component type as a double. Each conversion is
    // exact, so a test on the result holds for the original value.
    static double widen(float x) { return x; }
    static double widen(double x) { return x; }
    static double widen(int32_t x) { return x; }
    static double widen(usd::Half h) {
        // Exponent field 0 means subnormal, a multiple of 2^-24; 31 means infinity or NaN.
        // Otherwise the hidden bit adds 1024 to the mantissa: bits 0x3C00 have e = 15 and m = 0,
        // giving 1024 * 2^-10 = 1.
        int e = (h.bits >> 10) & 31, m = h.bits & 1023;
        double a = e == 0 ? std::ldexp(double(m), -24)
                   : e == 31 ? (m ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity())
                             : std::ldexp(double(1024 + m), e - 25);
        return (h.bits & 0x8000) ? -a : a;
    }
    // Nearest half, ties to even; beyond the range infinity.
    static uint16_t narrow_to_half(double d) {
        uint16_t sign = std::signbit(d) ? 0x8000 : 0;
        if (std::isnan(d)) return uint16_t(sign | 0x7E00);
        double a = std::fabs(d);
        // 65520 lies midway between the largest half, 65504, and 65536. Ties go to even, which
        // here means up, so from this value on the result is infinity.
        if (a >= 65520.0) return uint16_t(sign | 0x7C00);
        // Below the smallest normal half the bits count steps of 2^-24. Rounding up to 1024 steps
        // gives 0x0400, which is exactly the smallest normal value, so no carry needs handling
        // here.
        if (a < std::ldexp(1.0, -14)) return uint16_t(sign | uint16_t(std::nearbyint(std::ldexp(a, 24))));
        int x;
        std::frexp(a, &x);
        // frexp returns a fraction from 0.5 up to 1, so one less is the exponent for a mantissa
        // from 1 up to 2.
        int e = x - 1;
        double m = std::nearbyint(std::ldexp(a, 10 - e));
        // Rounding can reach the next power of two: 1.9999 gives 2047.8976, rounded to 2048, so
        // the mantissa restarts at 1024 with the exponent one higher and the result is 0x4000,
        // that is 2. The check against 65520 above keeps this from passing the largest exponent.
        if (m == 2048.0) m = 1024.0, ++e;
        return uint16_t(sign | uint16_t((e + 15) << 10) | uint16_t(m - 1024.0));
    }
    // Vectors, quaternions: inlined as signed bytes when every component is one.
    // A half pair fits the payload as it is: its two bit patterns (as real
    // files store it, also when y is 0).
    template <typename E, int N>
    uint64_t vec(T type, const usd::Vec<E, N>& v) {
        if constexpr (std::is_same_v<E, usd::Half> && N == 2)
            return rep(uint8_t(type), uint64_t(v.v[0].bits) | uint64_t(v.v[1].bits) << 16, true);
        // One signed byte per component, the first in the lowest byte: (1, -1, 0) becomes the
        // payload 0x00FF01. Otherwise the components are stored whole, aligned to one component.
        uint64_t payload = 0;
        bool small = true;
        for (int i = 0; i < N && small; ++i) {
            int8_t b;
            small = as_i8(widen(v.v[i]), &b);
            payload |= uint64_t(uint8_t(b)) << (8 * i);
        }
        if (small) return rep(uint8_t(type), payload, true);
        return at(type, v, alignof(E));
    }
    template <int N>
    uint64_t matrix(T type, const double (&m)[N][N]) {
        // Inlines a diagonal matrix whose diagonal entries are small whole numbers, one byte per
        // row: the 4x4 identity is 0x01010101. Elements off the diagonal must be +0, because the
        // inlined form has no place for the sign of a -0.
        uint64_t payload = 0;
        bool diagonal = true;
        for (int r = 0; r < N && diagonal; ++r)
            for (int c = 0; c < N && diagonal; ++c) {
                if (r != c) {
                    diagonal = m[r][c] == 0.0 && !std::signbit(m[r][c]);
                } else {
                    int8_t b;
                    diagonal = as_i8(m[r][c], &b);
                    payload |= uint64_t(uint8_t(b)) << (8 * r);
                }
            }
        if (diagonal) return rep(uint8_t(type), payload, true);
        return at(type, m);
    }
    uint64_t f64(T type, double d) {
        // Inlined as a float if that loses nothing: 0.5 becomes 0x3F000000, while 0.1 changes on
        // the way through float and is stored as 8 bytes. Comparing bits rather than values also
        // keeps the sign of zero. NaN goes to the value area with its bits intact.
        float f = float(d);
        if (!std::isnan(d) && std::bit_cast<uint64_t>(double(f)) == std::bit_cast<uint64_t>(d))
            return rep(uint8_t(type), std::bit_cast<uint32_t>(f), true);
        return at(type, d);
    }

    // -- arrays -------------------------------------------------------------
    // u64 count, then the element bytes; the rep points at the count.
    template <typename E>
    uint64_t array(T type, usd::Slice<E> items) {
        // An empty array is the array flag with offset 0 and adds no bytes. Offset 0 cannot be a
        // real value, since the value area starts at 24.
        if (items.empty()) return rep(uint8_t(type), 0, false, true);
        Bytes b;
        put<uint64_t>(b, items.count);
        size_t at_items = b.size();
        b.resize(b.size() + sizeof(E) * items.count);
        std::memcpy(b.data() + at_items, items.data, sizeof(E) * items.count);
        // The 16-byte alignment applies to the count, so the items start 8 bytes past such a
        // boundary.
        return rep(uint8_t(type), w.add_value(b, 16), false, true);
    }
    template <typename E>
    uint64_t int_array(T type, usd::Slice<E> items) {
        // Below 16 items the array is written plain and without the compressed flag. The length
        // alone decides this, so the flag and the layout cannot disagree.
        if (items.count < 16) return array(type, items);
        using S = std::conditional_t<sizeof(E) == 4, int32_t, int64_t>;
        // The coder is used with signed integers; unsigned items keep their bits in the conversion
        // and come back by the reverse one.
        std::vector<S> v(items.count);
        for (uint64_t i = 0; i < items.count; ++i) v[i] = S(items[i]);
        Bytes b;
        put<uint64_t>(b, items.count);
        put_bytes(b, compressed_ints(v));
        return rep(uint8_t(type), w.add_value(b), false, true, true);
    }
    // Float arrays: integral values as integers ('i'), few distinct values as a
    // table and indexes ('t'), otherwise plain.
    template <typename E>
    uint64_t float_array(T type, usd::Slice<E> items) {
        if (items.count < 16) return array(type, items);
        // The key for finding equal items. Comparing values would merge 0 with -0 and would never
        // find a NaN again; bit patterns avoid both.
        auto bits = [](E x) {
            if constexpr (std::is_same_v<E, usd::Half>) return uint64_t(x.bits);
            else return uint64_t(std::bit_cast<std::conditional_t<sizeof(E) == 4, uint32_t, uint64_t>>(x));
        };
        std::vector<int32_t> ints;
        for (uint64_t i = 0; i < items.count; ++i) {
            double d = widen(items[i]);
            // The range test comes first, so NaN, infinities and large values never reach the
            // integer cast. -0 also stops the loop, as an integer could not bring back its sign. A
            // single such item rules out the integer form for the whole array.
            if (!(d >= -2147483648.0 && d <= 2147483647.0) || double(int32_t(d)) != d || (d == 0.0 && std::signbit(d)))
                break;
            ints.push_back(int32_t(d));
        }
        Bytes b;
        put<uint64_t>(b, items.count);
        // Equal sizes mean the loop above ran to its end without meeting an item it could not
        // convert.
        if (ints.size() == items.count) {
            b.push_back('i');
            put_bytes(b, compressed_ints(ints));
            return rep(uint8_t(type), w.add_value(b), false, true, true);
        }
        std::vector<E> table;
        std::unordered_map<uint64_t, int32_t> slot;
        std::vector<int32_t> indexes;
        // The table may hold about a quarter as many entries as there are items. With 16 items a
        // fifth distinct value ends the loop early, unless it is the very last item, in which case
        // the table of five is still used.
        for (uint64_t i = 0; i < items.count && table.size() * 4 <= items.count; ++i) {
            auto [it, fresh] = slot.emplace(bits(items[i]), int32_t(table.size()));
            if (fresh) table.push_back(items[i]);
            indexes.push_back(it->second);
        }
        // Fewer indexes than items means the table grew too large. `b` has not been added to the
        // value area yet, so dropping it leaves nothing behind.
        if (indexes.size() < items.count) return array(type, items);
        b.push_back('t');
        put<uint32_t>(b, uint32_t(table.size()));
        for (const E& e : table) put<E>(b, e);
        put_bytes(b, compressed_ints(indexes));
        return rep(uint8_t(type), w.add_value(b), false, true, true);
    }
    template <typename F>
    uint64_t index_array(T type, usd::Slice<usd::Token_Id> items, F&& index) {
        // Like `array`, but with 32-bit crate indexes obtained from `index` in place of the source
        // layer's own token ids, which mean nothing in the new file.
        if (items.empty()) return rep(uint8_t(type), 0, false, true);
        Bytes b;
        put<uint64_t>(b, items.count);
        for (usd::Token_Id t : items) put<uint32_t>(b, index(t));
        return rep(uint8_t(type), w.add_value(b), false, true);
    }
    // Scalar vector records: u64 count and the items; inlined when empty.
    template <typename E, typename F>
    uint64_t vector_record(T type, usd::Slice<E> items, F&& each) {
        // These records carry no array flag, and their empty form sets the inlined flag instead,
        // unlike an empty array.
        if (items.empty()) return rep(uint8_t(type), 0, true);
        Bytes b;
        put<uint64_t>(b, items.count);
        for (const E& e : items) each(b, e);
        return rep(uint8_t(type), w.add_value(b));
    }

    // -- records ------------------------------------------------------------
    uint64_t dictionary(const usd::Dictionary& d) {
        if (d.entries.empty()) return rep(uint8_t(T::Dictionary), 0, true);
        // The entry values are packed first, and may themselves add bytes or whole dictionaries to
        // the value area. Only then is the record built and added, with the finished reps.
        std::vector<std::pair<uint32_t, uint64_t>> entries;
        for (const usd::Dictionary_Entry& e : d.entries)
            entries.push_back({str(e.key), e.value ? value(*e.value, usd::value_rep_type(e.value_rep), e.value_rep.is_array)
                                                   : fail("undecoded dictionary entry")});
        Bytes b;
        put<uint64_t>(b, entries.size());
        // Each entry is the key's string index, an offset word and the rep. The offset counts from
        // its own word, and 8 steps just over it to the rep that follows.
        for (auto [key, r] : entries) put<uint32_t>(b, key), put<int64_t>(b, 8), put<uint64_t>(b, r);
        return rep(uint8_t(T::Dictionary), w.add_value(b));
    }
    void layer_offset(Bytes& b, const usd::Layer_Offset& o) { put<double>(b, o.offset), put<double>(b, o.scale); }
    // Token, string, path and u32 items share their C++ type; the op's type
    // tells them apart.
    void item(Bytes& b, uint32_t x, T type) {
        put<uint32_t>(b, type == T::Token_List_Op    ? tok(x)
                         : type == T::String_List_Op ? str(x)
                         : type == T::Path_List_Op   ? path(x)
                                                     : x);
    }
    void item(Bytes& b, int32_t x, T) { put<int32_t>(b, x); }
    void item(Bytes& b, int64_t x, T) { put<int64_t>(b, x); }
    void item(Bytes& b, uint64_t x, T) { put<uint64_t>(b, x); }
    // Goes through `f64`, which may append to the value area while the list op's record is still
    // being built. That works because the record is collected in its own buffer and added last.
    void item(Bytes& b, double x, T) { put<uint64_t>(b, f64(T::Double, x)); }
    void item(Bytes& b, const usd::Reference& r, T) {
        put<uint32_t>(b, str(r.asset_path)), put<uint32_t>(b, path(r.prim_path)), layer_offset(b, r.layer_offset);
        put<uint64_t>(b, 0);  // custom data: an empty dictionary record
    }
    void item(Bytes& b, const usd::Payload& p, T) {
        put<uint32_t>(b, str(p.asset_path)), put<uint32_t>(b, path(p.prim_path)), layer_offset(b, p.layer_offset);
    }
    template <typename E>
    uint64_t list_op(T type, const usd::List_Op<E>* op) {
        if (!op) return fail("null list op");
        // Items that pack into the value area (doubles) go there before the record.
        Bytes b(1, 0);
        auto list = [&](uint8_t bit, usd::Slice<E> items, bool always) {
            if (!always && items.empty()) return;
            b[0] |= bit;
            put<uint64_t>(b, items.count);
            for (const E& e : items) item(b, e, type);
        };
        // An explicit op writes its explicit list even when empty, giving header 3 and a count of
        // 0: "explicitly nothing" must not turn into "no opinion". The other lists appear only
        // when they have items. Their order in the file is the order of these calls, not that of
        // the bits.
        if (op->is_explicit) b[0] |= 1;
        list(2, op->explicit_items, op->is_explicit);
        list(4, op->added_items, false);
        list(32, op->prepended_items, false);
        list(64, op->appended_items, false);
        list(8, op->deleted_items, false);
        list(16, op->ordered_items, false);
        return rep(uint8_t(type), w.add_value(b));
    }
    uint64_t time_samples(const usd::Time_Samples* ts) {
        if (!ts) return fail("null time samples");
        // The samples are packed anew, because offsets in the source reps belong to the source's
        // own storage. They go to the value area before the record that lists their reps.
        std::vector<uint64_t> reps;
        for (uint64_t i = 0; i < ts->times.count; ++i) reps.push_back(stored(ts->value_reps[i]));
        uint64_t times = array(T::Double, ts->times);
        Bytes b;
        // As in dictionaries, each 8 leads over its own word to what follows: first the rep of the
        // times, then the count and the sample reps.
        put<int64_t>(b, 8);
        put<uint64_t>(b, times);
        put<int64_t>(b, 8);
        put<uint64_t>(b, reps.size());
        for (uint64_t r : reps) put<uint64_t>(b, r);
        return rep(uint8_t(T::Time_Samples), w.add_value(b));
    }
    void scalar(Bytes& b, double x, usd::Spline_Data_Type t) {
        if (t == usd::Spline_Data_Type::Float) put<float>(b, float(x));
        else if (t == usd::Spline_Data_Type::Half) put<uint16_t>(b, narrow_to_half(x));
        else put<double>(b, x);
    }
    uint64_t spline(const usd::Spline* s) {
        if (!s) return fail("null spline");
        // The spline is built as one block in its own buffer because its size is written in front
        // of it.
        Bytes blob;
        blob.push_back(uint8_t(3 | uint8_t(s->data_type) << 4 | uint8_t(s->curve_type) << 7));
        // Extrapolation that was not written holds.
        auto pre = s->has_pre_extrap ? s->pre_extrap_mode : usd::Spline_Extrap_Mode::Held;
        auto post = s->has_post_extrap ? s->post_extrap_mode : usd::Spline_Extrap_Mode::Held;
        blob.push_back(uint8_t(uint8_t(pre) | uint8_t(post) << 3 | uint8_t(s->loop_params.looping) << 6));
        blob.push_back(uint8_t(s->has_pre_loop_boundary | s->has_post_loop_boundary << 1));
        if (s->has_pre_loop_boundary) put<double>(blob, s->pre_loop_boundary_time);
        if (s->has_post_loop_boundary) put<double>(blob, s->post_loop_boundary_time);
        if (s->pre_extrap_mode == usd::Spline_Extrap_Mode::Sloped) put<double>(blob, s->pre_extrap_slope);
        if (s->post_extrap_mode == usd::Spline_Extrap_Mode::Sloped) put<double>(blob, s->post_extrap_slope);
        // The loop parameters are present only when the looping bit in the second byte is set; a
        // reader depends on that bit to find the knots.
        if (s->loop_params.looping) {
            const usd::Spline_Loop_Params& l = s->loop_params;
            put<double>(blob, l.proto_start), put<double>(blob, l.proto_end);
            put<int32_t>(blob, l.num_pre_loops), put<int32_t>(blob, l.num_post_loops), put<double>(blob, l.value_offset);
        }
        put<uint32_t>(blob, uint32_t(s->knots.count));
        for (const usd::Spline_Knot& k : s->knots) {
            // The flags come first since bit 0 tells whether a second value, the one before the
            // knot, follows the main one.
            blob.push_back(uint8_t(k.dual_valued | uint8_t(k.next_interp) << 1 | uint8_t(k.curve_type) << 3 |
                                   k.pre_tan_maya_form << 4 | k.post_tan_maya_form << 5));
            // Times stay doubles whatever the data type; values and slopes go through `scalar` and
            // take the spline's width.
            put<double>(blob, k.time);
            scalar(blob, k.value, s->data_type);
            if (k.dual_valued) scalar(blob, k.pre_value, s->data_type);
            if (s->curve_type == usd::Spline_Curve_Type::Bezier) put<double>(blob, k.pre_tan_width), put<double>(blob, k.post_tan_width);
            scalar(blob, k.pre_tan_slope, s->data_type);
            scalar(blob, k.post_tan_slope, s->data_type);
            blob.push_back(uint8_t(uint8_t(k.pre_tan_algorithm) | uint8_t(k.post_tan_algorithm) << 4));
        }
        Bytes b;
        put<uint64_t>(b, blob.size());
        put_bytes(b, blob);
        put<uint64_t>(b, 0);  // no custom data
        return rep(uint8_t(T::Spline), w.add_value(b));
    }

    // -- any value ----------------------------------------------------------
    // The crate rep of a decoded value whose source rep said `type`.
    uint64_t value(const usd::Sdf_Value& v, T type, bool is_array) {
        using Tag = usd::Sdf_Value_Tag;
        auto inl = [&](uint64_t payload) { return rep(uint8_t(type), payload, true); };
        // The tag tells which member of `v` holds the value. `type` is still needed because
        // several crate types share a tag: a Token value can be a token or a string, a
        // Double_Array an array or a vector record.
        switch (v.tag) {
            case Tag::Value_Block: return rep(uint8_t(T::Value_Block), 0, true);
            case Tag::Animation_Block: return rep(uint8_t(T::Animation_Block), 0, true);
            case Tag::Bool: return inl(v.b);
            case Tag::UChar: return inl(v.u8);
            // The cast to unsigned stops a negative value from being sign-extended into the
            // payload bits above 32.
            case Tag::Int: return inl(uint32_t(v.i32));
            case Tag::UInt: return inl(v.u32);
            // Inlined when the value survives a trip through 32 bits: -1 becomes the payload
            // 0xFFFFFFFF, while 5000000000 is stored as 8 bytes.
            case Tag::Int64: return v.i64 == int32_t(v.i64) ? inl(uint32_t(int32_t(v.i64))) : at(type, v.i64);
            case Tag::UInt64: return v.u64 <= UINT32_MAX ? inl(v.u64) : at(type, v.u64);
            case Tag::Half: return inl(v.f16.bits);
            // Uses the Float type instead of `type`, since the source rep may name half for a
            // value that had to be kept as a float.
            case Tag::Float: return rep(uint8_t(T::Float), std::bit_cast<uint32_t>(v.f32), true);
            case Tag::Double: return f64(type, v.f64);
            case Tag::Time_Code: return f64(T::Time_Code, v.time_code);
            case Tag::Token: return inl(type == T::Token ? tok(v.token) : str(v.token));
            case Tag::Asset_Path: return inl(tok(v.asset_path.token));
            case Tag::Path_Expression: return inl(tok(v.path_expression.token));
            case Tag::Specifier: return inl(uint8_t(v.specifier));
            case Tag::Permission: return inl(uint8_t(v.permission));
            case Tag::Variability: return inl(uint8_t(v.variability));
            case Tag::Vec2f: return vec(type, v.vec2f);
            case Tag::Vec3f: return vec(type, v.vec3f);
            case Tag::Vec4f: return vec(type, v.vec4f);
            case Tag::Vec2d: return vec(type, v.vec2d);
            case Tag::Vec3d: return vec(type, v.vec3d);
            case Tag::Vec4d: return vec(type, v.vec4d);
            case Tag::Vec2i: return vec(type, v.vec2i);
            case Tag::Vec3i: return vec(type, v.vec3i);
            case Tag::Vec4i: return vec(type, v.vec4i);
            case Tag::Vec2h: return vec(type, v.vec2h);
            case Tag::Vec3h: return vec(type, v.vec3h);
            case Tag::Vec4h: return vec(type, v.vec4h);
            case Tag::Quath: return vec(type, v.quath);
            case Tag::Quatf: return vec(type, v.quatf);
            case Tag::Quatd: return vec(type, v.quatd);
            case Tag::Matrix2d: return matrix(type, v.matrix2d->m);
            case Tag::Matrix3d: return matrix(type, v.matrix3d->m);
            case Tag::Matrix4d: return matrix(type, v.matrix4d->m);
            case Tag::Payload: {
                Bytes b;
                item(b, v.payload, type);
                return rep(uint8_t(T::Payload), w.add_value(b));
            }
            case Tag::Dictionary: return dictionary(v.dictionary);
            case Tag::Bool_Array: {
                if (v.bool_array.empty()) return rep(uint8_t(type), 0, false, true);
                Bytes b;
                put<uint64_t>(b, v.bool_array.count);
                // Written item by item as 0 or 1, one byte each, so the file does not depend on
                // how the compiler represents bool.
                for (bool x : v.bool_array) b.push_back(x ? 1 : 0);
                return rep(uint8_t(type), w.add_value(b), false, true);
            }
            case Tag::UChar_Array: return array(type, v.u8_array);
            case Tag::Int_Array: return int_array(type, v.i32_array);
            case Tag::UInt_Array: return int_array(type, v.u32_array);
            case Tag::Int64_Array: return int_array(type, v.i64_array);
            case Tag::UInt64_Array: return int_array(type, v.u64_array);
            case Tag::Half_Array: return float_array(type, v.f16_array);
            case Tag::Float_Array: return float_array(type, v.f32_array);
            case Tag::Double_Array:
                // A vector record has no array flag and is not compressed, so this case must be
                // taken before `float_array`.
                if (type == T::Double_Vector)
                    return vector_record(type, v.f64_array, [](Bytes& b, double x) { put<double>(b, x); });
                return float_array(type, v.f64_array);
            case Tag::Time_Code_Array: return float_array(T::Time_Code, v.time_code_array);
            case Tag::Token_Array:
                if (type == T::Token_Vector || type == T::String_Vector)
                    return vector_record(type, v.token_array, [&](Bytes& b, usd::Token_Id t) {
                        put<uint32_t>(b, type == T::Token_Vector ? tok(t) : str(t));
                    });
                // Asset paths are token indexes in real files, as in their
                // inlined scalars.
                return index_array(type, v.token_array, [&](usd::Token_Id t) {
                    return type == T::Token || type == T::Asset_Path ? tok(t) : str(t);
                });
            case Tag::Path_Array:
                return vector_record(T::Path_Vector, v.path_array, [&](Bytes& b, usd::Path_Id p) { put<uint32_t>(b, path(p)); });
            case Tag::Vec2f_Array: return array(type, v.vec2f_array);
            case Tag::Vec3f_Array: return array(type, v.vec3f_array);
            case Tag::Vec4f_Array: return array(type, v.vec4f_array);
            case Tag::Vec2d_Array: return array(type, v.vec2d_array);
            case Tag::Vec3d_Array: return array(type, v.vec3d_array);
            case Tag::Vec4d_Array: return array(type, v.vec4d_array);
            case Tag::Vec2i_Array: return array(type, v.vec2i_array);
            case Tag::Vec3i_Array: return array(type, v.vec3i_array);
            case Tag::Vec4i_Array: return array(type, v.vec4i_array);
            case Tag::Vec2h_Array: return array(type, v.vec2h_array);
            case Tag::Vec3h_Array: return array(type, v.vec3h_array);
            case Tag::Vec4h_Array: return array(type, v.vec4h_array);
            case Tag::Quath_Array: return array(type, v.quath_array);
            case Tag::Quatf_Array: return array(type, v.quatf_array);
            case Tag::Quatd_Array: return array(type, v.quatd_array);
            case Tag::Matrix2d_Array: return array(type, v.matrix2d_array);
            case Tag::Matrix3d_Array: return array(type, v.matrix3d_array);
            case Tag::Matrix4d_Array: return array(type, v.matrix4d_array);
            case Tag::Layer_Offset_Array:
                return vector_record(T::Layer_Offset_Vector, v.layer_offset_array,
                                     [&](Bytes& b, const usd::Layer_Offset& o) { layer_offset(b, o); });
            case Tag::Relocate_Array:
                // Handled before `vector_record`, whose empty form would set the inlined flag;
                // here an empty list is the bare type with offset 0.
                if (v.relocate_array.empty()) return rep(uint8_t(T::Relocates), 0);
                return vector_record(T::Relocates, v.relocate_array, [&](Bytes& b, const usd::Relocate& r) {
                    put<uint32_t>(b, path(r.source_path)), put<uint32_t>(b, path(r.target_path));
                });
            case Tag::Variant_Selection_Array:
                if (v.variant_selection_array.empty()) return rep(uint8_t(T::Variant_Selection_Map), 0);
                return vector_record(T::Variant_Selection_Map, v.variant_selection_array,
                                     [&](Bytes& b, const usd::Variant_Selection_Entry& e) {
                                         put<uint32_t>(b, str(e.variant_set)), put<uint32_t>(b, str(e.variant_selection));
                                     });
            case Tag::Token_List_Op: return list_op(type, v.token_list_op);
            case Tag::Path_List_Op: return list_op(T::Path_List_Op, v.path_list_op);
            case Tag::Reference_List_Op: return list_op(T::Reference_List_Op, v.reference_list_op);
            case Tag::Payload_List_Op: return list_op(T::Payload_List_Op, v.payload_list_op);
            case Tag::Int_List_Op: return list_op(T::Int_List_Op, v.int_list_op);
            case Tag::UInt_List_Op: return list_op(T::UInt_List_Op, v.uint_list_op);
            case Tag::Int64_List_Op: return list_op(T::Int64_List_Op, v.int64_list_op);
            case Tag::UInt64_List_Op: return list_op(T::UInt64_List_Op, v.uint64_list_op);
            case Tag::Double_List_Op: return list_op(T::Unregistered_Value_List_Op, v.double_list_op);
            case Tag::Time_Samples: return time_samples(v.time_samples);
            case Tag::Spline: return spline(v.spline);
            default: break;
        }
        (void)is_array;
        return fail(std::string("value of tag ") + usd::enum_name(v.tag) + " as " + usd::enum_name(type));
    }
    // The crate rep of a field or sample rep of the source layer.
    uint64_t stored(usd::Value_Rep r) {
        // Decodes with the source layer and packs the result again, so no offset or index of the
        // source reaches the new file.
        auto [v, ok] = usd::sdf_layer_unpack_value_rep(src, r);
        if (!ok) return fail("undecodable rep");
        return value(v, usd::value_rep_type(r), r.is_array);
    }

    // -- path tree ----------------------------------------------------------
    // Crate element text of a path below its parent, and whether it is a
    // property element.
    std::pair<std::string, bool> element(usd::Path_Id p) {
        usd::Sdf_Path_Node n = usd::sdf_path_get_node(src->path_table, p);
        using K = usd::Sdf_Path_Node_Kind;
        switch (n.kind) {
            case K::Prim: return {text(n.name), false};
            case K::Prim_Variant_Selection: return {"{" + text(n.name) + "=" + text(n.second_name) + "}", false};
            case K::Target:
                return {"[" + std::string(usd::sdf_path_to_string(src->path_table, src->token_pool, n.target_path)) + "]", false};
            case K::Mapper:
                return {".mapper[" + std::string(usd::sdf_path_to_string(src->path_table, src->token_pool, n.target_path)) + "]",
                        false};
            // The remaining kinds count as properties and are written by name alone; the leading
            // dot is not part of the element.
            default: return {text(n.name), true};
        }
    }
    void build_paths() {
        // Every ancestor of an absolute path joins the tree under "/"; any
        // other path becomes a tree of its own named by its full text.
        std::unordered_map<usd::Path_Id, std::vector<usd::Path_Id>> children;
        std::vector<usd::Path_Id> roots = {usd::PATH_ABSOLUTE_ROOT};
        // Makes sure the root has an index even if no spec or value mentioned it. The index is the
        // next free one, not necessarily 0.
        path(usd::PATH_ABSOLUTE_ROOT);
        // A work list that grows while it is read, hence the index loop and the copy of `p`. If
        // /A/B is the only path used, the list starts as /A/B and /, then visiting /A/B adds /A,
        // whose parent / is already there.
        for (size_t i = 0; i < paths.size(); ++i) {
            usd::Path_Id p = paths[i];
            if (p == usd::PATH_ABSOLUTE_ROOT || p == usd::PATH_EMPTY) continue;
            usd::Sdf_Path_Node n = usd::sdf_path_get_node(src->path_table, p);
            if (!(n.flags & usd::SDF_PATH_FLAG_ABSOLUTE)) {
                roots.push_back(p);
                continue;
            }
            path(n.parent);  // may append: the loop reaches it later
            children[n.parent].push_back(p);
        }
        // The empty path keeps the crate index nobody sets.
        w.path_count = paths.size();
        std::function<void(const std::vector<usd::Path_Id>&, bool)> emit = [&](const std::vector<usd::Path_Id>& list,
                                                                                bool top) {
            for (size_t i = 0; i < list.size(); ++i) {
                usd::Path_Id p = list[i];
                // An index and not a reference, because the recursive call below grows
                // `path_nodes` and may move its storage.
                size_t at_node = w.path_nodes.size();
                int32_t token;
                if (top) {
                    // A top-level token stays positive, even for a property path, because it names
                    // a complete path and not an element below a parent.
                    token = int32_t(w.token(p == usd::PATH_ABSOLUTE_ROOT ? std::string()
                                                                           : std::string(usd::sdf_path_to_string(
                                                                                 src->path_table, src->token_pool, p))));
                } else {
                    auto [e, is_property] = element(p);
                    // The sign marks a property, which works only for indexes above 0. `write`
                    // therefore claims token 0 for the empty text before any other token is made.
                    token = int32_t(w.token(e)) * (is_property ? -1 : 1);
                }
                w.path_nodes.push_back({int32_t(path_index.at(p)), token, 0});
                auto it = children.find(p);
                bool has_child = it != children.end() && !it->second.empty();
                bool has_sibling = i + 1 < list.size();
                if (has_child) emit(it->second, false);
                // Set after the subtree has been written, when its size is known. For siblings A
                // and C, where A has the child B, the nodes are A, B, C: two nodes exist when A is
                // finished, so its jump is 2, and B and C both get -2.
                w.path_nodes[at_node].jump = has_child && has_sibling ? int32_t(w.path_nodes.size() - at_node)
                                             : has_child              ? -1
                                             : has_sibling            ? 0
                                                                      : -2;
            }
        };
        emit(roots, true);
    }

    // Good for one layer per packer, since no table is cleared. The order matters: packing specs
    // registers the paths and tokens, `build_paths` needs all of those paths, and `build` needs
    // the finished tree.
    Bytes write(usd::Sdf_Layer* layer) {
        src = layer;
        w.minor = 8;
        w.token("");  // token 0: the root element, never a property name
        for (const usd::Sdf_Spec& spec : layer->specs) {
            uint32_t set_start = uint32_t(w.fieldsets.size());
            // Added in 64 bits so that start plus count cannot wrap. The run also stops at the end
            // of the table, at an end marker or at a field index out of range, and the fields
            // before that point are kept.
            uint64_t end = uint64_t(spec.fieldset_start) + spec.field_count;
            for (uint64_t i = spec.fieldset_start; i < end && i < layer->fieldsets.count; ++i) {
                uint32_t index = layer->fieldsets[i];
                if (index == usd::SDF_FIELDSET_END || index >= layer->fields.count) break;
                const usd::Sdf_Field& f = layer->fields[index];
                uint32_t name = tok(f.name);
                uint64_t r = stored(f.rep);
                // Each use of a field gets an entry of its own, so fields and runs that specs
                // share in the source are written once per spec.
                w.fieldsets.push_back(uint32_t(w.fields.size()));
                w.fields.push_back({name, r});
            }
            // Written even when the spec has no fields, so that `set_start` points at a valid,
            // empty run.
            w.fieldsets.push_back(usd::SDF_FIELDSET_END);
            w.specs.push_back({path(spec.path), set_start, uint32_t(spec.spec_type)});
        }
        build_paths();
        return w.build();
    }
};

// Crate bytes of a whole layer; kinds that could not be written go to `problems`.
inline Bytes write_layer(usd::Sdf_Layer* layer, std::vector<std::string>* problems = nullptr) {
    Layer_Packer packer;
    Bytes out = packer.write(layer);
    // Replaces what the caller's list held before, so an empty list afterwards means that nothing
    // was left out by `fail`.
    if (problems) *problems = std::move(packer.problems);
    return out;
}

}  // namespace crate_test
