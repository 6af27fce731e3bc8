#pragma once
// A small crate writer for test fixtures. It writes exactly what the reader
// expects (header, value bytes, the six sections, table of contents) and lets a
// test choose the version, the compression of each section and the raw bytes of
// values, so that both well-formed and deliberately broken files are easy to
// make. Not a general writer: no deduplication, no value packing of its own.

#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace crate_test {

using Bytes = std::vector<uint8_t>;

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
    Bytes block(size_t(LZ4_compressBound(int(raw.size()))) + 1);
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(block.data()),
                                 int(raw.size()), int(block.size()));
    block.resize(size_t(n));
    Bytes out;
    if (chunked) {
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
    U prev = 0;
    for (Int v : values) {
        deltas.push_back(Int(U(U(v) - prev)));
        prev = U(v);
    }
    Int common = 0;
    size_t best = 0;
    for (Int d : deltas) {
        size_t n = 0;
        for (Int e : deltas) n += (e == d);
        if (n > best) best = n, common = d;
    }
    Bytes out;
    put<Int>(out, common);
    size_t codes_at = out.size();
    out.resize(out.size() + (values.size() + 3) / 4, 0);
    for (size_t i = 0; i < deltas.size(); ++i) {
        Int d = deltas[i];
        unsigned code;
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
        out[codes_at + i / 4] |= uint8_t(code << (2 * (i % 4)));
    }
    return out;
}

// Size word plus compressed integer stream.
template <typename Int>
inline Bytes compressed_ints(const std::vector<Int>& values) {
    Bytes frame = lz4_frame(int_stream(values));
    Bytes out;
    put<uint64_t>(out, frame.size());
    put_bytes(out, frame);
    return out;
}

struct Path_Node {
    int32_t path_index;
    int32_t token;  // negative: property element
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
struct Spec {
    uint32_t path_index;
    uint32_t fieldset;
    uint32_t spec_type;
};

inline uint64_t rep(uint8_t type, uint64_t payload, bool inlined = false, bool array = false,
                    bool compressed = false) {
    return (payload & ((uint64_t(1) << 48) - 1)) | (uint64_t(type) << 48) | (uint64_t(compressed) << 61) |
           (uint64_t(inlined) << 62) | (uint64_t(array) << 63);
}

struct Crate_Writer {
    uint8_t minor = 8;
    uint8_t patch = 0;
    std::vector<std::string> tokens;
    std::vector<uint32_t> strings;  // token indexes
    uint64_t path_count = 0;
    std::vector<Path_Node> path_nodes;             // version 0.4 on
    std::vector<Legacy_Path_Record> legacy_paths;  // before 0.4
    std::vector<Field> fields;
    std::vector<uint32_t> fieldsets;
    std::vector<Spec> specs;
    Bytes values;  // value bytes, written from offset 24
    // Raw replacement bytes of a section, by name ("TOKENS", ...).
    std::vector<std::pair<std::string, Bytes>> overrides;
    std::vector<std::string> omit;  // sections left out of the file

    bool compressed() const { return minor >= 4; }

    uint32_t token(const std::string& text) {
        for (size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i] == text) return uint32_t(i);
        tokens.push_back(text);
        return uint32_t(tokens.size() - 1);
    }
    uint32_t string(const std::string& text) {
        strings.push_back(token(text));
        return uint32_t(strings.size() - 1);
    }
    // Appends value bytes aligned to `align` in the final file; the offset.
    uint64_t add_value(const Bytes& b, size_t align = 8) {
        while ((24 + values.size()) % align != 0) values.push_back(0);
        uint64_t at = 24 + values.size();
        put_bytes(values, b);
        return at;
    }
    // Offset a value will get if added next (no padding).
    uint64_t next_value_offset() const { return 24 + values.size(); }

    Bytes tokens_section() const {
        Bytes text;
        for (const auto& t : tokens) {
            text.insert(text.end(), t.begin(), t.end());
            text.push_back(0);
        }
        Bytes out;
        put<uint64_t>(out, tokens.size());
        if (compressed()) {
            Bytes frame = lz4_frame(text);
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
            put<uint64_t>(out, path_nodes.size());
            if (path_nodes.empty()) return out;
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
        put<uint64_t>(out, 0);  // table offset, patched below
        put_bytes(out, values);
        std::vector<Toc_Entry> toc;
        auto section = [&](const char* name, const Bytes& written) {
            for (const auto& o : omit)
                if (o == name) return;
            const Bytes* b = &written;
            for (const auto& o : overrides)
                if (o.first == name) b = &o.second;
            while (out.size() % 8) out.push_back(0);
            toc.push_back({name, int64_t(out.size()), int64_t(b->size())});
            put_bytes(out, *b);
        };
        section("TOKENS", tokens_section());
        section("STRINGS", strings_section());
        section("FIELDS", fields_section());
        section("FIELDSETS", fieldsets_section());
        section("PATHS", paths_section());
        section("SPECS", specs_section());
        for (const auto& e : extra_sections) toc.push_back(e);
        while (out.size() % 8) out.push_back(0);
        uint64_t toc_at = out.size();
        std::memcpy(out.data() + 16, &toc_at, 8);
        put<uint64_t>(out, toc.size());
        for (const auto& e : toc) {
            char name[16] = {};
            std::memcpy(name, e.name.data(), std::min<size_t>(16, e.name.size()));
            out.insert(out.end(), name, name + 16);
            put<int64_t>(out, e.start);
            put<int64_t>(out, e.size);
        }
        return out;
    }
};

}  // namespace crate_test
