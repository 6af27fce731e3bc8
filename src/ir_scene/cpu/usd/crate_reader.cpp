// Binary crate layers. Reading a layer loads the six structural sections
// (tokens, strings, paths, fields, field sets, specs) into the layer's tables;
// field values stay encoded in the file bytes and are decoded one rep at a
// time by `crate_unpack_value_rep`.
//
// Files are untrusted: every read is bounds-checked, tables are never sized
// from counts the file could not hold, and nested values (dictionaries, time
// samples, indirect values) are decoded under a depth limit and a work budget,
// so crafted self-references or shared sub-records fail instead of recursing
// forever or multiplying the work.

#include "ir_scene/cpu/usd/crate_reader.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/assert.h"
#include "common/format.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/sdf_format.h"

namespace usd {

namespace {

// Limits of value records.
constexpr uint64_t MAX_VECTOR_COUNT = 100'000'000;
// Checked in _unpack_array before any size is computed from the count. At this cap the largest
// element, a matrix of sixteen doubles, gives 500,000,000 * 128 = 64,000,000,000 bytes, so the
// later 64-bit products cannot wrap.
constexpr uint64_t MAX_ARRAY_COUNT = 500'000'000;
// An upper bound only; _read_dictionary also demands twelve bytes of remaining file per entry
// before it allocates.
constexpr uint64_t MAX_DICTIONARY_COUNT = 10'000'000;
constexpr uint64_t MAX_KNOT_COUNT = 10'000'000;
// In bytes, for the encoded spline record; the knot count inside it is held against the bytes that
// are left as well.
constexpr uint64_t MAX_SPLINE_BLOB = 100'000'000;
// Nesting of values inside values (dictionaries, time samples, indirect
// values). Real files nest a handful of levels.
constexpr uint32_t MAX_VALUE_DEPTH = 64;
// Nested decodes one top-level decode may make, at least; larger files get one
// per byte. Shared sub-records could otherwise multiply the work per level.
constexpr uint64_t MIN_VALUE_BUDGET = 1u << 16;

// Turns the throwing interface of the memory resource into a null return, which is what the
// callers here test for. Only std::bad_alloc is caught; another exception type would pass through.
// A request for zero bytes is raised to one, so an empty table still gets a real pointer and null
// keeps the single meaning of failure.
void* _alloc(std::pmr::memory_resource* allocator, size_t bytes, size_t alignment) {
    if (bytes == 0) bytes = 1;
    try {
        return allocator->allocate(bytes, alignment);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return nullptr;
    }
}

// Gives raw storage: no constructor runs, so the caller must write each element before it is read,
// or use placement new.
template <typename T>
T* _alloc_array(std::pmr::memory_resource* allocator, uint64_t count) {
    // Dividing the limit instead of multiplying the count catches sizes that would wrap size_t and
    // yield a block smaller than the caller expects.
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    void* p = _alloc(allocator, size_t(count) * sizeof(T), alignof(T));
    if (p == nullptr) return nullptr;
    return static_cast<T*>(p);
}

// Like _alloc_array, but value-initialises each element. It suits tables that may be filled in
// part or read back before every slot is written, such as the path table or dictionary entries.
template <typename T>
T* _alloc_zeroed(std::pmr::memory_resource* allocator, uint64_t count) {
    T* p = _alloc_array<T>(allocator, count);
    if (p != nullptr) {
        for (uint64_t i = 0; i < count; ++i) new (p + i) T{};
    }
    return p;
}

// ---------------------------------------------------------------------------
// Sections.

struct Section_View {
    const uint8_t* data;
    size_t length;  // the whole file
    uint64_t start;
    uint64_t end;   // start + size, inside the file (checked with the table)
};

// Only carries the bounds over as unsigned numbers; it checks nothing, so it must be given an
// entry that the table-of-contents parser accepted.
Section_View _section(const uint8_t* data, size_t length, const Crate_Section& s) {
    return {data, length, uint64_t(s.start), uint64_t(s.start) + uint64_t(s.size)};
}

// u64 at `at`, which must lie inside the section.
bool _section_u64(const Section_View& s, uint64_t at, uint64_t* out) {
    // Both ends are tested because some callers pass a moving cursor instead of a fixed offset
    // from the start. Success also tells the caller that at + 8 <= s.end, and several subtractions
    // from s.end below rely on that.
    if (at < s.start || !crate_range_ok(at, 8, s.end)) return false;
    *out = crate_load<uint64_t>(s.data + at);
    return true;
}

}  // namespace

// Records why the read fails (the first reason met is kept) and fails.
template <class... Args>
static bool _refuse(Sdf_Layer* layer, const char* fmt, const Args&... args) {
    if (layer->read_failure.empty()) layer->read_failure = common::format(fmt, args...);
    return false;
}

// The entry count at the start of a section, within `limit`.
static bool _section_count(Sdf_Layer* layer, const Section_View& s, const char* name, uint64_t limit,
                           uint64_t* count) {
    // Success here proves the section holds at least eight bytes, so the callers may form s.start
    // + 8 and subtract it from s.end without wrapping.
    if (!_section_u64(s, s.start, count))
        return _refuse(layer, "the %s section (bytes %d to %d) has no room for its entry count", name, s.start, s.end);
    // The limit is applied before the caller allocates or multiplies with the count.
    if (*count > limit)
        return _refuse(layer, "the %s section counts %d entries at byte %d, more than the %d a layer may hold", name,
                       *count, s.start, limit);
    return true;
}

// Shares the reporting path of _refuse, so an earlier reason still wins over the lack of memory.
static bool _out_of_memory(Sdf_Layer* layer, const char* name, uint64_t count) {
    return _refuse(layer, "no memory for the %d entries of the %s section", count, name);
}

// Fills the token table, which must come first because strings, paths and fields refer to tokens
// by index. From version 0.4 the section holds count, uncompressed size, compressed size and then
// LZ4 text at byte 24; before that it holds count, text size and plain text at byte 16. Both forms
// end up as one block of zero-separated names that the loop below splits.
static bool _crate_read_tokens_section(Sdf_Layer* layer, const uint8_t* data, size_t length, const Crate_Section& sec,
                                       std::pmr::memory_resource* allocator) {
    Section_View s = _section(data, length, sec);
    uint64_t count;
    if (!_section_count(layer, s, "TOKENS", CRATE_MAX_TABLE_COUNT, &count)) return false;
    // The decompressed text is allocated from this scope and read by the interning loop, so the
    // scope has to stay open until the loop is done.
    common::Temp_Scope scope;
    const uint8_t* text;
    uint64_t text_size;
    if (crate_version_at_least(layer->crate_version, 4)) {
        uint64_t uncompressed, compressed;
        if (!_section_u64(s, s.start + 8, &uncompressed) || !_section_u64(s, s.start + 16, &compressed))
            return _refuse(layer, "the TOKENS section (bytes %d to %d) has no room for its text sizes", s.start, s.end);
        // The sizes are cast to signed numbers for the decompressor, hence the sign test. The
        // subtraction cannot wrap: the read at s.start + 16 succeeded, so the section has at least
        // 24 bytes.
        if (int64_t(uncompressed) < 0 || compressed > s.end - s.start - 24)
            return _refuse(layer, "the TOKENS section's compressed text of %d bytes at byte %d runs past the section "
                           "end at byte %d", compressed, s.start + 24, s.end);
        auto [buf, ok] = _crate_decompress_lz4(data + s.start + 24, int64_t(compressed), int64_t(uncompressed),
                                               scope.allocator());
        if (!ok)
            return _refuse(layer, "the TOKENS section's compressed text at byte %d cannot be decompressed",
                           s.start + 24);
        text = buf.data();
        text_size = buf.size();
    } else {
        if (!_section_u64(s, s.start + 8, &text_size))
            return _refuse(layer, "the TOKENS section (bytes %d to %d) has no room for its text size", s.start, s.end);
        // The size word at s.start + 8 was read, so the section has at least 16 bytes and the
        // subtraction stays at zero or above.
        if (text_size > s.end - s.start - 16)
            return _refuse(layer, "the TOKENS section's text of %d bytes at byte %d runs past the section end at "
                           "byte %d", text_size, s.start + 16, s.end);
        text = data + s.start + 16;
    }
    // Every token takes at least one byte of text.
    if (count > text_size)
        return _refuse(layer, "the TOKENS section counts %d tokens (at byte %d) in %d bytes of text", count, s.start,
                       text_size);
    Token_Id* tokens = _alloc_array<Token_Id>(allocator, count);
    if (tokens == nullptr) return _out_of_memory(layer, "TOKENS", count);
    // The table is published empty and its count grows with each interned token. If the text ends
    // early, the layer shows just the entries that were written and none of the raw storage behind
    // them.
    layer->crate_tokens = {tokens, 0};
    uint64_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The count test above is only a lower bound on the text, so this can still fail. For the
        // four bytes a, 0, b, 0 and a count of 3, the first two tokens move pos to 2 and then 4,
        // and the third finds no text left.
        if (pos >= text_size)
            return _refuse(layer, "the TOKENS section's text (section at byte %d) ends after %d of its %d tokens",
                           s.start, i, count);
        // The last token may lack its terminator; it then runs to the end of the text. Two zeros
        // in a row give an empty token, which counts like any other.
        const void* zero = std::memchr(text + pos, 0, size_t(text_size - pos));
        uint64_t end = zero ? uint64_t(static_cast<const uint8_t*>(zero) - text) : text_size;
        tokens[i] = token_intern(layer->token_pool,
                                 std::string_view(reinterpret_cast<const char*>(text + pos), size_t(end - pos)));
        layer->crate_tokens.count = i + 1;
        // Steps over the terminator. After an unterminated last token this is text_size + 1, which
        // the >= test at the top of the loop still catches.
        pos = end + 1;
    }
    return true;
}

// Strings are stored as 32-bit token indexes, and the table keeps the token ids they resolve to.
// The token table must therefore be complete before this runs.
static bool _crate_read_strings_section(Sdf_Layer* layer, const uint8_t* data, size_t length, const Crate_Section& sec,
                                        std::pmr::memory_resource* allocator) {
    Section_View s = _section(data, length, sec);
    uint64_t count;
    if (!_section_count(layer, s, "STRINGS", CRATE_MAX_TABLE_COUNT, &count)) return false;
    // Compares the eight count bytes plus four bytes per string with the section size, so the loop
    // can load without further tests. Three strings need 8 + 12 = 20 bytes.
    if (8 + 4 * count > s.end - s.start)
        return _refuse(layer, "the STRINGS section counts %d strings (at byte %d), more than its %d bytes hold", count,
                       s.start, s.end - s.start);
    Token_Id* strings = _alloc_array<Token_Id>(allocator, count);
    if (strings == nullptr) return _out_of_memory(layer, "STRINGS", count);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t index = crate_load<uint32_t>(data + s.start + 8 + 4 * i);
        if (index >= layer->crate_tokens.count)
            return _refuse(layer, "string %d at byte %d names token %d of %d", i, s.start + 8 + 4 * i, index,
                           layer->crate_tokens.count);
        strings[i] = layer->crate_tokens[index];
    }
    // Published only after every index has been resolved; a failure above leaves the layer's
    // string table as it was.
    layer->crate_strings = {strings, count};
    return true;
}

// Takes the table pointers and counts as they stand at the call. Tokens must be loaded and the
// path table allocated and assigned to the layer beforehand, because the path builders reach both
// through this context.
static Crate_Path_Context _path_context(Sdf_Layer* layer) {
    return {layer->path_table, layer->token_pool,  layer->crate_tokens.data,
            layer->crate_tokens.count, layer->crate_paths.data, layer->crate_paths.count};
}

static bool _crate_build_compressed_paths(Sdf_Layer* layer, const int32_t* path_indexes, const int32_t* element_tokens,
                                          const int32_t* jumps, size_t node_count) {
    return crate_build_compressed_paths(_path_context(layer), path_indexes, element_tokens, jumps, node_count);
}

// Allocates the path table and lets one of two builders fill it: the legacy tree walker for
// versions before 0.4, or the compressed form, where three parallel integer arrays describe the
// tree nodes. The count at the section start sizes the table; the compressed form has a separate
// node count at byte 8 and its arrays from byte 16.
static bool _crate_read_paths_section(Sdf_Layer* layer, const uint8_t* data, size_t length, const Crate_Section& sec,
                                      std::pmr::memory_resource* allocator) {
    Section_View s = _section(data, length, sec);
    uint64_t count;
    if (!_section_count(layer, s, "PATHS", CRATE_MAX_TABLE_COUNT, &count)) return false;
    // Zeroed because the nodes may be fewer than the paths; a slot that no node fills keeps the
    // default id instead of stray memory.
    Path_Id* paths = _alloc_zeroed<Path_Id>(allocator, count);
    if (paths == nullptr) return _out_of_memory(layer, "PATHS", count);
    // Assigned before the tree is read, unlike the other tables, since _path_context hands this
    // storage to the builders.
    layer->crate_paths = {paths, count};
    if (count == 0) return true;
    if (!crate_version_at_least(layer->crate_version, 4)) {
        // The walker is bounded by the file length and moves this cursor as it goes, so on failure
        // the cursor tells roughly where the damage lies.
        size_t cursor = size_t(s.start + 8);
        if (!crate_read_legacy_paths(_path_context(layer), data, length, &cursor))
            return _refuse(layer, "the PATHS section's path tree (from byte %d) is damaged near byte %d", s.start + 8,
                           uint64_t(cursor));
        return true;
    }
    uint64_t nodes;
    if (!_section_u64(s, s.start + 8, &nodes))
        return _refuse(layer, "the PATHS section (bytes %d to %d) has no room for its node count", s.start, s.end);
    // Each node names a slot of the path table, so more nodes than paths is refused before memory
    // is taken for them.
    if (nodes > count)
        return _refuse(layer, "the PATHS section counts %d tree nodes (at byte %d) for %d paths", nodes, s.start + 8,
                       count);
    // Leaves a table of default path ids, which counts as success.
    if (nodes == 0) return true;
    size_t cursor = size_t(s.start + 16);
    // Must come before the allocation below: the node count is still just a claim, and twelve
    // bytes of scratch memory are about to be taken per node.
    if (!crate_int_count_plausible(length, cursor, nodes))
        return _refuse(layer, "the PATHS section counts %d tree nodes, more than the rest of the file from byte %d "
                       "can code", nodes, uint64_t(cursor));
    common::Temp_Scope scope;
    // One scratch block holds the three arrays back to back. With 5 nodes the path indexes start
    // at 0, the element tokens at 5 and the jumps at 10.
    int32_t* arrays = _alloc_array<int32_t>(scope.allocator(), 3 * nodes);
    if (arrays == nullptr) return _out_of_memory(layer, "PATHS", nodes);
    // The three arrays follow each other in the file, each decode leaving the cursor where the
    // next begins, so their order here is the file's order.
    for (int k = 0; k < 3; ++k) {
        // Remembered for the message, because the decoder may have moved the cursor by the time it
        // fails.
        const size_t at = cursor;
        if (!_crate_read_compressed_ints_32(data, length, &cursor, size_t(nodes), arrays + k * nodes))
            return _refuse(layer, "the PATHS section's compressed integers at byte %d cannot be decoded", uint64_t(at));
    }
    if (!_crate_build_compressed_paths(layer, arrays, arrays + nodes, arrays + 2 * nodes, size_t(nodes)))
        return _refuse(layer, "the PATHS section's path tree (section at byte %d) names paths, tokens or jumps it "
                       "does not have", s.start);
    return true;
}

// Reads the name and value rep of each field. Before version 0.4 these are twelve-byte records;
// later the names are one compressed integer array, followed by a size word and an LZ4 block of
// 64-bit reps. Reps are stored undecoded, and names are resolved through the token table, which
// must already be loaded.
static bool _crate_read_fields_section(Sdf_Layer* layer, const uint8_t* data, size_t length, const Crate_Section& sec,
                                       std::pmr::memory_resource* allocator) {
    Section_View s = _section(data, length, sec);
    uint64_t count;
    if (!_section_count(layer, s, "FIELDS", CRATE_MAX_TABLE_COUNT, &count)) return false;
    if (count == 0) return true;
    // From here the code tracks its place with a file offset, not an offset into the section.
    size_t cursor = size_t(s.start + 8);
    auto bad_name = [&](uint64_t i, uint64_t index) {
        return _refuse(layer, "field %d (section at byte %d) is named by token %d of %d", i, s.start, index,
                       layer->crate_tokens.count);
    };
    if (!crate_version_at_least(layer->crate_version, 4)) {
        // Legacy records are a 32-bit token index and a 64-bit rep with no padding, hence 12 and
        // not 16 bytes each.
        if (12 * count > s.end - cursor)
            return _refuse(layer, "the FIELDS section counts %d fields (at byte %d), more than its %d bytes hold",
                           count, s.start, s.end - s.start);
        Sdf_Field* fields = _alloc_zeroed<Sdf_Field>(allocator, count);
        if (fields == nullptr) return _out_of_memory(layer, "FIELDS", count);
        for (uint64_t i = 0; i < count; ++i) {
            // The rep starts four bytes into a twelve-byte record, so it is loaded by offset and
            // not through a struct, whose padding would shift it.
            const uint8_t* r = data + cursor + 12 * i;
            uint32_t index = crate_load<uint32_t>(r);
            if (index >= layer->crate_tokens.count) return bad_name(i, index);
            fields[i].name = layer->crate_tokens[index];
            fields[i].rep = value_rep_from_bits(crate_load<uint64_t>(r + 4));
        }
        layer->fields = {fields, count};
        return true;
    }
    if (!crate_int_count_plausible(length, cursor, count))
        return _refuse(layer, "the FIELDS section counts %d fields, more than the rest of the file from byte %d can "
                       "code", count, uint64_t(cursor));
    Sdf_Field* fields = _alloc_zeroed<Sdf_Field>(allocator, count);
    if (fields == nullptr) return _out_of_memory(layer, "FIELDS", count);
    common::Temp_Scope scope;
    int32_t* names = _alloc_array<int32_t>(scope.allocator(), count);
    if (names == nullptr) return _out_of_memory(layer, "FIELDS", count);
    const size_t names_at = cursor;
    if (!_crate_read_compressed_ints_32(data, length, &cursor, size_t(count), names))
        return _refuse(layer, "the FIELDS section's compressed names at byte %d cannot be decoded", uint64_t(names_at));
    uint64_t compressed;
    // The order of the two tests matters: only once the size word is known to lie inside the
    // section can s.end - cursor - 8 not wrap.
    if (!_section_u64(s, cursor, &compressed) || compressed > s.end - cursor - 8)
        return _refuse(layer, "the FIELDS section's compressed values at byte %d run past the section end at byte %d",
                       uint64_t(cursor), s.end);
    // The expected output is exactly eight bytes per field; a shorter result is refused below, so
    // the loop can load rep i at 8 * i without a test.
    auto [reps, ok] = _crate_decompress_lz4(data + cursor + 8, int64_t(compressed), int64_t(8 * count),
                                            scope.allocator());
    if (!ok || reps.size() < 8 * count)
        return _refuse(layer, "the FIELDS section's compressed values at byte %d do not decompress to %d values",
                       uint64_t(cursor + 8), count);
    for (uint64_t i = 0; i < count; ++i) {
        // Names decode as signed integers, so the sign is tested before the cast. Otherwise a
        // negative index would only show as a huge unsigned one, which is also how the message
        // prints it.
        if (names[i] < 0 || uint64_t(names[i]) >= layer->crate_tokens.count) return bad_name(i, uint64_t(names[i]));
        fields[i].name = layer->crate_tokens[uint32_t(names[i])];
        fields[i].rep = value_rep_from_bits(crate_load<uint64_t>(reps.data() + 8 * i));
    }
    // Assigned last, so a failure at any field leaves the layer's field table untouched.
    layer->fields = {fields, count};
    return true;
}

// Loads one flat list in which each field set is a run of field indexes closed by
// SDF_FIELDSET_END. A spec later refers to the entry where its run begins. The entries are stored
// as read; the run lengths are worked out in the specs section.
static bool _crate_read_fieldsets_section(Sdf_Layer* layer, const uint8_t* data, size_t length,
                                          const Crate_Section& sec, std::pmr::memory_resource* allocator) {
    Section_View s = _section(data, length, sec);
    uint64_t count;
    if (!_section_count(layer, s, "FIELDSETS", CRATE_MAX_FIELDSET_COUNT, &count)) return false;
    if (count == 0) return true;
    size_t cursor = size_t(s.start + 8);
    bool compressed = crate_version_at_least(layer->crate_version, 4);
    // Plain entries are held against the file length and compressed ones against what the
    // remaining bytes could code. Either test precedes the allocation.
    if (compressed ? !crate_int_count_plausible(length, cursor, count) : !crate_range_ok(cursor, 4 * count, length))
        return _refuse(layer, "the FIELDSETS section counts %d entries, more than the rest of the file from byte %d "
                       "holds", count, uint64_t(cursor));
    uint32_t* sets = _alloc_array<uint32_t>(allocator, count);
    if (sets == nullptr) return _out_of_memory(layer, "FIELDSETS", count);
    if (compressed) {
        // Same width; the entries are taken as unsigned.
        if (!_crate_read_compressed_ints_32(data, length, &cursor, size_t(count), reinterpret_cast<int32_t*>(sets)))
            return _refuse(layer, "the FIELDSETS section's compressed integers at byte %d cannot be decoded",
                           s.start + 8);
    } else {
        for (uint64_t i = 0; i < count; ++i) sets[i] = crate_load<uint32_t>(data + cursor + 4 * i);
    }
    layer->fieldsets = {sets, count};
    return true;
}

// Reads three integers per spec (path index, first field-set entry, spec type), resolves them and
// builds the lookup from path to spec. It needs the path table and the field sets already in the
// layer. The integers are arranged as three columns in both file forms, so the resolving loop has
// one shape.
static bool _crate_read_specs_section(Sdf_Layer* layer, const uint8_t* data, size_t length, const Crate_Section& sec,
                                      std::pmr::memory_resource* allocator) {
    Section_View s = _section(data, length, sec);
    uint64_t count;
    if (!_section_count(layer, s, "SPECS", CRATE_MAX_TABLE_COUNT, &count)) return false;
    if (count == 0) return true;
    size_t cursor = size_t(s.start + 8);
    bool compressed = crate_version_at_least(layer->crate_version, 4);
    if (compressed ? !crate_int_count_plausible(length, cursor, count) : !crate_range_ok(cursor, 12 * count, length))
        return _refuse(layer, "the SPECS section counts %d specs, more than the rest of the file from byte %d holds",
                       count, uint64_t(cursor));
    Sdf_Spec* specs = _alloc_zeroed<Sdf_Spec>(allocator, count);
    if (specs == nullptr) return _out_of_memory(layer, "SPECS", count);
    common::Temp_Scope scope;
    int32_t* arrays = _alloc_array<int32_t>(scope.allocator(), 3 * count);
    if (arrays == nullptr) return _out_of_memory(layer, "SPECS", count);
    if (compressed) {
        // Newer files store the data by column, so each compressed array lands directly in its
        // third of the block.
        for (int k = 0; k < 3; ++k) {
            const size_t at = cursor;
            if (!_crate_read_compressed_ints_32(data, length, &cursor, size_t(count), arrays + k * count))
                return _refuse(layer, "the SPECS section's compressed integers at byte %d cannot be decoded",
                               uint64_t(at));
        }
    } else {
        // Older files store it by row, so this turns rows into columns. With two specs, the type
        // of spec 1 lies at cursor + 12 + 8 and goes to arrays[2 * 2 + 1], which is slot 5.
        for (uint64_t i = 0; i < count; ++i)
            for (int k = 0; k < 3; ++k) arrays[k * count + i] = crate_load<int32_t>(data + cursor + 12 * i + 4 * k);
    }
    // Length of the run starting at each field-set entry, so that many specs
    // sharing one long run cost one pass, not one pass each.
    const uint64_t set_count = layer->fieldsets.count;
    // The extra slot stands for the position just past the last entry. A spec may start there, and
    // it then has no fields.
    uint32_t* run = _alloc_array<uint32_t>(scope.allocator(), set_count + 1);
    if (run == nullptr) return _out_of_memory(layer, "FIELDSETS", set_count);
    run[set_count] = 0;
    // Walks backwards so that each length comes from its successor. For entries 7, 8, END, 9 the
    // lengths, with the extra slot, are 2, 1, 0, 1, 0. The decrement inside the condition lets an
    // unsigned index stop after reaching zero.
    for (uint64_t i = set_count; i-- > 0;)
        run[i] = layer->fieldsets[i] == SDF_FIELDSET_END ? 0 : uint32_t(std::min<uint64_t>(run[i + 1] + 1u, UINT32_MAX));
    const int32_t* path_indexes = arrays;
    const int32_t* set_indexes = arrays + count;
    const int32_t* types = arrays + 2 * count;
    for (uint64_t j = 0; j < count; ++j) {
        // Both indexes are signed in the file, so negatives are refused before any unsigned
        // comparison.
        int32_t p = path_indexes[j], f = set_indexes[j];
        if (p < 0 || uint64_t(p) >= layer->crate_paths.count)
            return _refuse(layer, "spec %d (SPECS section at byte %d) names path %d of %d", j, s.start, int64_t(p),
                           layer->crate_paths.count);
        // Equality with set_count is allowed, unlike for paths, because run has a zero in that
        // slot.
        if (f < 0 || uint64_t(f) > set_count)
            return _refuse(layer, "spec %d (SPECS section at byte %d) names field set entry %d of %d", j, s.start,
                           int64_t(f), set_count);
        Sdf_Spec& spec = specs[j];
        spec.path = layer->crate_paths[uint32_t(p)];
        spec.fieldset_start = uint32_t(f);
        // The length is copied into the spec, so later readers need not search for the terminator.
        spec.field_count = run[f];
        uint32_t type = uint32_t(types[j]);
        // An unknown type does not refuse the layer; the spec is kept and marked Invalid. A
        // negative type becomes a large unsigned number and ends up there too, for example -1 as
        // 4294967295.
        spec.spec_type = type < 12 ? Spec_Type(type) : Spec_Type::Invalid;
    }
    // Assigned before the index is built, so a failure to grow the index returns false with the
    // specs already visible in the layer.
    layer->specs = {specs, count};
    try {
        // The index must already exist on the layer. When two specs share a path the later one
        // overwrites the earlier, so a lookup gives the highest spec number.
        for (uint64_t j = 0; j < count; ++j) (*layer->spec_index)[specs[j].path] = uint32_t(j);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return _out_of_memory(layer, "SPECS", count);
    }
    return true;
}

// Why the header or the table of contents was refused.
static bool _refuse_header(Sdf_Layer* layer, const uint8_t* data, size_t length) {
    // Repeats the version tests to find out which part of the header to blame. It reads up to byte
    // 23, so the caller must already have checked the header size.
    if (data[8] != 0 || data[9] > 15)
        return _refuse(layer, "the header names version %d.%d.%d, which this reader does not know", data[8], data[9],
                       data[10]);
    // Reached when the version is acceptable; the refusal is then put down to the offset.
    return _refuse(layer, "the header's table of contents offset %d (at byte 16) lies outside the file of %d bytes",
                   crate_load<uint64_t>(data + 16), length);
}

// Runs only after parsing has failed, and walks the table again to name the first thing wrong with
// it. It loads the section count at toc_offset directly, so that offset must leave room for eight
// bytes.
static bool _refuse_toc(Sdf_Layer* layer, const uint8_t* data, size_t length, uint64_t toc_offset) {
    const uint64_t count = crate_load<uint64_t>(data + toc_offset);
    if (count > CRATE_MAX_SECTIONS)
        return _refuse(layer, "the table of contents at byte %d counts %d sections, more than the %d a file may have",
                       toc_offset, count, CRATE_MAX_SECTIONS);
    // The count was capped just above, so count * 32 cannot wrap.
    if (!crate_range_ok(toc_offset + 8, count * 32, length))
        return _refuse(layer, "the table of contents at byte %d lists %d sections, which run past the end of the file "
                       "(%d bytes)", toc_offset, count, length);
    for (uint64_t i = 0; i < count; ++i) {
        // An entry is 32 bytes: a name padded to 16, a signed 64-bit start and a signed 64-bit
        // size.
        const uint8_t* entry = data + toc_offset + 8 + 32 * i;
        // The name may use all 16 bytes without a terminator, so its length is counted by hand and
        // bounded.
        size_t name_len = 0;
        while (name_len < 16 && entry[name_len] != 0) ++name_len;
        const int64_t start = crate_load<int64_t>(entry + 16);
        const int64_t size = crate_load<int64_t>(entry + 24);
        // The signs are tested first, because the casts would turn a negative start or size into a
        // huge offset.
        if (start < 0 || size < 0 || !crate_range_ok(uint64_t(start), uint64_t(size), length))
            return _refuse(layer, "section %q (table entry at byte %d) holds %d bytes from byte %d, not all inside "
                           "the file of %d bytes", std::string_view(reinterpret_cast<const char*>(entry), name_len),
                           toc_offset + 8 + 32 * i, size, start, length);
    }
    // The fallback when each test here passes and yet the parser refused the table.
    return _refuse(layer, "the table of contents at byte %d cannot be read", toc_offset);
}

// Accepts either a zip package, whose root layer is then read into the same layer, or a crate
// file. For a crate it records the bytes, identifier and version, parses the header and table of
// contents, and loads the sections in dependency order. On false, read_failure holds the reason,
// and tables loaded before the failure stay in the layer.
bool crate_read_layer_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    LMK_ASSERT(layer->token_pool != nullptr, "Sdf_Layer token_pool is nil (call sdf_layer_init first)");
    LMK_ASSERT(layer->path_table != nullptr, "Sdf_Layer path_table is nil (call sdf_layer_init first)");
    const uint8_t* data = bytes.data();
    const size_t length = bytes.size();
    // The signature that begins a zip archive. The length test comes first so that shorter input
    // is not read past its end.
    if (length >= 4 && data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4) {
        // A package inside the package being read is not opened: the nesting
        // would otherwise be as deep as the file allows.
        if (layer->has_archive) return _refuse(layer, "a package inside a package is not opened");
        if (!usdz_open_from_bytes(&layer->archive, bytes, layer->allocator, &layer->read_failure)) return false;
        // Set before the member is read: if that member turns out to be a package too and comes
        // back to this function, the test above sees the flag and stops.
        layer->has_archive = true;
        auto [root, found] = usdz_get_root_layer_entry(&layer->archive);
        if (!found) return _refuse(layer, "the package holds no USD layer as its first member");
        return sdf_layer_read_package_member(layer, root, identifier);
    }
    Crate_Header header;
    // The length test guards both the comparison and the fixed header offsets read below.
    if (length < CRATE_HEADER_SIZE || std::memcmp(data, "PXR-USDC", 8) != 0)
        return _refuse(layer, "the file of %d bytes does not begin with a crate header of %d bytes", length,
                       CRATE_HEADER_SIZE);
    // Field values are decoded from these bytes on demand, long after this call, and arrays may be
    // returned as slices into them. The memory behind them must therefore stay in place as long as
    // the layer or such a value is in use.
    layer->bytes = bytes;
    if (!identifier.empty()) {
        // The name is copied because the caller's view may not last. Running out of memory here is
        // tolerated: the layer keeps its former identifier and reading goes on.
        auto* copy = static_cast<char*>(_alloc(layer->allocator, identifier.size(), 1));
        if (copy != nullptr) {
            std::memcpy(copy, identifier.data(), identifier.size());
            layer->identifier = std::string_view(copy, identifier.size());
        }
    }
    // Stored before the header is parsed, since the section readers choose their layout by it. The
    // three numbers are in the layer even when the header is then refused.
    layer->crate_version[0] = data[8];
    layer->crate_version[1] = data[9];
    layer->crate_version[2] = data[10];
    if (!crate_parse_header(data, length, &header)) return _refuse_header(layer, data, length);
    Crate_Toc toc;
    if (!_crate_parse_toc(data, length, header.toc_offset, &toc))
        return _refuse_toc(layer, data, length, header.toc_offset);
    // Sections with no entries are fine, but each of the six must be listed; the readers below are
    // called without another test.
    if (!toc.tokens.present || !toc.strings.present || !toc.paths.present || !toc.fields.present ||
        !toc.fieldsets.present || !toc.specs.present)
        return _refuse(layer, "the table of contents at byte %d lacks one of the sections TOKENS, STRINGS, PATHS, "
                       "FIELDS, FIELDSETS and SPECS", header.toc_offset);
    std::pmr::memory_resource* a = layer->allocator;
    // The order is a dependency order. Strings, paths and fields look up tokens, and specs look up
    // paths and field-set runs. The chain stops at the first failure, which keeps a later reader
    // from working on a missing table.
    return _crate_read_tokens_section(layer, data, length, toc.tokens, a) &&
           _crate_read_strings_section(layer, data, length, toc.strings, a) &&
           _crate_read_paths_section(layer, data, length, toc.paths, a) &&
           _crate_read_fields_section(layer, data, length, toc.fields, a) &&
           _crate_read_fieldsets_section(layer, data, length, toc.fieldsets, a) &&
           _crate_read_specs_section(layer, data, length, toc.specs, a);
}

// ===========================================================================
// Value decoding.

namespace {

using T = Crate_Value_Type;
using Tag = Sdf_Value_Tag;

// One top-level decode: the layer, its bytes and the nesting state.
struct Decoder {
    Sdf_Layer* layer;
    const uint8_t* data;
    size_t length;
    // Backs whatever the decoded value points to, so it must not be a scratch allocator.
    std::pmr::memory_resource* allocator;
    // Goes up on entry to _unpack and down on exit, so it measures nesting and not the total work.
    uint32_t depth = 0;
    // Drops by one for each _unpack and is not given back, which bounds the total work even when
    // nesting is shallow.
    uint64_t budget = 0;
    bool exhausted = false;  // depth or budget ran out: the whole decode fails
    std::string* why = nullptr;  // when given: the first check that failed, in words

    // Notes why the decode fails (the innermost reason is kept) and fails.
    template <class... Args>
    std::pair<Sdf_Value, bool> fail(const char* fmt, const Args&... args) {
        if (why != nullptr && why->empty()) *why = common::format(fmt, args...);
        return {Sdf_Value{}, false};
    }

    // Loads a fixed-size item at any file offset, aligned or not. On failure the output is left
    // unwritten, so callers must test the result.
    template <typename V>
    bool read(uint64_t at, V* out) const {
        if (!crate_range_ok(at, sizeof(V), length)) return false;
        *out = crate_load<V>(data + at);
        return true;
    }
    // Turns an index stored in the file into the layer's token id.
    bool token(uint64_t index, Token_Id* out) const {
        if (index >= layer->crate_tokens.count) return false;
        *out = layer->crate_tokens[index];
        return true;
    }
    // The string table already holds token ids, so one lookup is enough. Its indexes are not
    // interchangeable with token indexes: the same number generally names different texts in the
    // two tables.
    bool string(uint64_t index, Token_Id* out) const {
        if (index >= layer->crate_strings.count) return false;
        *out = layer->crate_strings[index];
        return true;
    }
    bool path(uint64_t index, Path_Id* out) const {
        if (index >= layer->crate_paths.count) return false;
        *out = layer->crate_paths[index];
        return true;
    }
};

// Declared ahead because the record readers below call back into it for nested values.
std::pair<Sdf_Value, bool> _unpack(Decoder& d, Value_Rep rep);

// A failure without words. _unpack_array or the top-level entry point supplies a general reason if
// none was noted.
const std::pair<Sdf_Value, bool> FAIL = {Sdf_Value{}, false};

// Builds a value by copying the raw bytes of v to its start and then setting the tag. This relies
// on the payload storage lying at the start of Sdf_Value, and on the tag matching V, since nothing
// else records the type.
template <typename V>
Sdf_Value _make(Tag tag, const V& v) {
    Sdf_Value out;
    // Keeps the copy inside the payload storage; a type that is too large must be stored through a
    // pointer, as matrices and list ops are.
    static_assert(sizeof(V) <= sizeof(out._none));
    std::memcpy(static_cast<void*>(&out), &v, sizeof(V));
    out.tag = tag;
    return out;
}

// Stores pointer and count, not elements, so the data must live in the layer's allocator or in the
// file bytes.
template <typename E>
Sdf_Value _array(Tag tag, E* data, uint64_t count) {
    return _make(tag, Slice<E>{data, count});
}

// Array variant of a crate type, or None for types without one.
Tag _array_tag(T type) {
    switch (type) {
        case T::Bool: return Tag::Bool_Array;
        case T::UChar: return Tag::UChar_Array;
        case T::Int: return Tag::Int_Array;
        case T::UInt: return Tag::UInt_Array;
        case T::Int64: return Tag::Int64_Array;
        case T::UInt64: return Tag::UInt64_Array;
        case T::Half: return Tag::Half_Array;
        case T::Float: return Tag::Float_Array;
        case T::Double: return Tag::Double_Array;
        case T::Time_Code: return Tag::Time_Code_Array;
        case T::String:
        case T::Token:
        case T::Asset_Path:
        // All four kinds end up as token ids, so the array form no longer shows which one the file
        // declared.
        case T::Path_Expression: return Tag::Token_Array;
        case T::Vec2f: return Tag::Vec2f_Array;
        case T::Vec3f: return Tag::Vec3f_Array;
        case T::Vec4f: return Tag::Vec4f_Array;
        case T::Vec2d: return Tag::Vec2d_Array;
        case T::Vec3d: return Tag::Vec3d_Array;
        case T::Vec4d: return Tag::Vec4d_Array;
        case T::Vec2i: return Tag::Vec2i_Array;
        case T::Vec3i: return Tag::Vec3i_Array;
        case T::Vec4i: return Tag::Vec4i_Array;
        case T::Vec2h: return Tag::Vec2h_Array;
        case T::Vec3h: return Tag::Vec3h_Array;
        case T::Vec4h: return Tag::Vec4h_Array;
        case T::Quath: return Tag::Quath_Array;
        case T::Quatf: return Tag::Quatf_Array;
        case T::Quatd: return Tag::Quatd_Array;
        case T::Matrix2d: return Tag::Matrix2d_Array;
        case T::Matrix3d: return Tag::Matrix3d_Array;
        case T::Matrix4d: return Tag::Matrix4d_Array;
        default: return Tag::None;
    }
}

}  // namespace

// Gives an array of the right kind with a null pointer and a count of zero. A type without an
// array form gives a default value instead, which _unpack_array still returns as a success.
static Sdf_Value _crate_empty_array_for_type(Crate_Value_Type type) {
    Tag tag = _array_tag(type);
    Sdf_Value out;
    // The element type does not matter for a null slice, because the tag decides how it is read;
    // this counts on all slices sharing one layout.
    if (tag != Tag::None) out = _make(tag, Slice<uint8_t>{nullptr, 0});
    return out;
}

namespace {

// Slice into the file when the elements are aligned in memory, else a copy.
template <typename E>
std::pair<Slice<E>, bool> _slice_or_copy(Decoder& d, uint64_t at, uint64_t count, size_t alignment) {
    // The division comes first so that the product passed to the range check cannot wrap to a
    // small number and slip through.
    if (count > SIZE_MAX / sizeof(E) || !crate_range_ok(at, count * sizeof(E), d.length)) return {{}, false};
    const uint8_t* src = d.data + at;
    // The address is tested and not the file offset, because the buffer itself may start anywhere.
    // An address that leaves 4 when divided by 8 will do for floats, while doubles are copied.
    if (reinterpret_cast<uintptr_t>(src) % alignment == 0)
        return {{reinterpret_cast<E*>(const_cast<uint8_t*>(src)), count}, true};
    // On the copy path the elements belong to the layer's allocator. On the path above they are
    // the file's own bytes despite the const_cast, so holders of the slice must not write through
    // it.
    E* copy = _alloc_array<E>(d.allocator, count);
    if (copy == nullptr) return {{}, false};
    std::memcpy(static_cast<void*>(copy), src, size_t(count) * sizeof(E));
    return {{copy, count}, true};
}

template <typename E>
std::pair<Sdf_Value, bool> _slice_value(Decoder& d, Tag tag, uint64_t at, uint64_t count, size_t alignment) {
    auto [s, ok] = _slice_or_copy<E>(d, at, count, alignment);
    if (!ok) return FAIL;
    return {_make(tag, s), true};
}

// Table-index arrays (strings and tokens) as token ids.
std::pair<Sdf_Value, bool> _index_array(Decoder& d, uint64_t at, uint64_t count, bool strings) {
    // The count was capped by _unpack_array, so 4 * count is at most 2,000,000,000 here.
    if (!crate_range_ok(at, 4 * count, d.length)) return FAIL;
    // These arrays are always copied, as the stored numbers are table indexes and have to be
    // replaced by ids.
    Token_Id* out = _alloc_array<Token_Id>(d.allocator, count);
    if (out == nullptr) return FAIL;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t index = crate_load<uint32_t>(d.data + at + 4 * i);
        // One bad index fails the whole array; the elements already resolved are not returned.
        if (!(strings ? d.string(index, &out[i]) : d.token(index, &out[i]))) return FAIL;
    }
    return {_array(Tag::Token_Array, out, count), true};
}

template <typename Int>
std::pair<Sdf_Value, bool> _compressed_int_array(Decoder& d, Tag tag, uint64_t at, uint64_t count) {
    // The count is only a claim of the file, so it is weighed against the remaining bytes before
    // memory is taken for it.
    if (!crate_int_count_plausible(d.length, size_t(at), count)) return FAIL;
    Int* out = _alloc_array<Int>(d.allocator, count);
    if (out == nullptr) return FAIL;
    size_t cursor = size_t(at);
    bool ok;
    // The decoders exist for signed integers; unsigned arrays use the one of the same width and
    // keep the bit patterns.
    if constexpr (sizeof(Int) == 4)
        ok = _crate_read_compressed_ints_32(d.data, d.length, &cursor, size_t(count), reinterpret_cast<int32_t*>(out));
    else
        ok = _crate_read_compressed_ints_64(d.data, d.length, &cursor, size_t(count), reinterpret_cast<int64_t*>(out));
    if (!ok) return FAIL;
    return {_array(tag, out, count), true};
}

std::pair<Sdf_Value, bool> _compressed_float_array(Decoder& d, Tag tag, Crate_Float_Kind kind, uint64_t at,
                                                   uint64_t count) {
    size_t cursor = size_t(at);
    // The helper allocates the elements itself, in the layer's allocator, so the result can be
    // wrapped without a copy.
    auto [p, ok] = crate_read_compressed_float_elements(d.data, d.length, &cursor, size_t(count), kind, d.allocator);
    if (!ok) return FAIL;
    // The slice is typed as bytes but its count is in elements, not bytes; the tag tells readers
    // the real element type.
    return {_make(tag, Slice<uint8_t>{static_cast<uint8_t*>(const_cast<void*>(p)), count}), true};
}

// u64 size then an LZ4 frame holding at least `count` bytes.
std::pair<std::span<uint8_t>, bool> _compressed_bytes(Decoder& d, uint64_t at, uint64_t count,
                                                      std::pmr::memory_resource* allocator) {
    uint64_t size;
    // Reading the size first makes at + 8 a valid position for the range check. An empty block is
    // refused, since callers come here with at least one element to fill.
    if (!d.read(at, &size) || !crate_range_ok(at + 8, size, d.length) || size == 0) return {{}, false};
    // No LZ4 block of this size could expand to more, so an inflated count fails before any output
    // is allocated.
    if (count > crate_lz4_max_output(size)) return {{}, false};
    auto [buf, ok] = _crate_decompress_lz4(d.data + at + 8, int64_t(size), int64_t(count), allocator);
    // The callers index the buffer up to count, so a short result is a failure.
    if (!ok || buf.size() < count) return {{}, false};
    return {buf, true};
}

// Bytes per element of an array stored uncompressed; 0 for other types.
uint64_t _array_element_size(T type) {
    switch (type) {
        case T::Bool:
        case T::UChar: return 1;
        case T::Half: return sizeof(Half);
        case T::Int:
        case T::UInt:
        case T::Float:
        // These take four bytes in the file because they are stored as 32-bit table indexes.
        case T::Asset_Path:
        case T::Token:
        case T::String:
        case T::Path_Expression: return 4;
        case T::Int64:
        case T::UInt64:
        case T::Double:
        case T::Time_Code: return 8;
        case T::Vec2f: return sizeof(Vec2f);
        case T::Vec3f: return sizeof(Vec3f);
        case T::Vec4f: return sizeof(Vec4f);
        case T::Vec2d: return sizeof(Vec2d);
        case T::Vec3d: return sizeof(Vec3d);
        case T::Vec4d: return sizeof(Vec4d);
        case T::Vec2i: return sizeof(Vec2i);
        case T::Vec3i: return sizeof(Vec3i);
        case T::Vec4i: return sizeof(Vec4i);
        case T::Vec2h: return sizeof(Vec2h);
        case T::Vec3h: return sizeof(Vec3h);
        case T::Vec4h: return sizeof(Vec4h);
        case T::Quath: return sizeof(Quath);
        case T::Quatf: return sizeof(Quatf);
        case T::Quatd: return sizeof(Quatd);
        case T::Matrix2d: return sizeof(Matrix2d);
        case T::Matrix3d: return sizeof(Matrix3d);
        case T::Matrix4d: return sizeof(Matrix4d);
        default: return 0;
    }
}

std::pair<Sdf_Value, bool> _unpack_array_elements(Decoder& d, T type, bool compressed, uint64_t at, uint64_t count);

// Finds the element count and the first element, whose places depend on the file version, then
// hands over to _unpack_array_elements. If that fails without a reason, it works one out
// afterwards, so the element readers can simply return FAIL.
std::pair<Sdf_Value, bool> _unpack_array(Decoder& d, Value_Rep rep) {
    T type = value_rep_type(rep);
    // A payload of zero means an empty array; offset zero is the file header and cannot hold
    // elements.
    if (rep.is_inlined || rep.payload == 0) return {_crate_empty_array_for_type(type), true};
    const uint64_t offset = rep.payload;
    const uint8_t minor = d.layer->crate_version[1];
    uint64_t count, at;
    // For a payload of 100: before minor version 5 the 32-bit count is at 104 and the elements at
    // 108; in 5 and 6 the count is at 100 and the elements at 104; from 7 on a 64-bit count is at
    // 100 and the elements at 108.
    if (minor < 5) {
        uint32_t c;
        if (!d.read(offset + 4, &c)) return FAIL;
        count = c, at = offset + 8;
    } else if (minor < 7) {
        uint32_t c;
        if (!d.read(offset, &c)) return FAIL;
        count = c, at = offset + 4;
    } else {
        if (!d.read(offset, &count)) return FAIL;
        at = offset + 8;
    }
    // Comes before any multiplication with the count and keeps the products in the readers below
    // within 64 bits.
    if (count > MAX_ARRAY_COUNT)
        return d.fail("the %v array declares %d elements, more than the %d a value may hold (count at byte %d)", type,
                      count, MAX_ARRAY_COUNT, offset);
    if (count == 0) return {_crate_empty_array_for_type(type), true};
    std::pair<Sdf_Value, bool> result = _unpack_array_elements(d, type, rep.is_compressed, at, count);
    // A reason is worked out only if decoding failed, the caller asked for one, and no inner check
    // has left a more exact one.
    if (result.second || d.why == nullptr || !d.why->empty()) return result;
    const uint64_t size = _array_element_size(type);
    // The position is compared first so that d.length - at cannot wrap, and the division avoids
    // multiplying the count. With 100 bytes left and 12-byte elements, a count of 9 is reported
    // here, since 100 / 12 is 8.
    if (!rep.is_compressed && size != 0 && (at > d.length || count > (d.length - at) / size))
        return d.fail("the %v array declares %d elements of %d bytes from byte %d, which do not fit the file of "
                      "%d bytes", type, count, size, at, d.length);
    return d.fail("the %s%v array of %d elements from byte %d cannot be decoded",
                  rep.is_compressed ? "compressed " : "", type, count, at);
}

// Chooses how to produce the elements by type: Bool and table indexes are converted into new
// memory, integers and floats are decompressed or sliced, and vectors and matrices are sliced. The
// compressed flag affects only Bool, UChar and the scalar number types; the remaining cases do not
// consult it.
std::pair<Sdf_Value, bool> _unpack_array_elements(Decoder& d, T type, bool compressed, uint64_t at, uint64_t count) {
    switch (type) {
        case T::Bool: {
            // Copied and not sliced, because a file byte may be any number while a C++ bool may
            // hold only 0 or 1.
            bool* out = _alloc_array<bool>(d.allocator, count);
            if (out == nullptr) return FAIL;
            if (compressed) {
                // The bytes are needed only while they are turned into bools, so scratch memory is
                // enough.
                common::Temp_Scope scope;
                auto [buf, ok] = _compressed_bytes(d, at, count, scope.allocator());
                if (!ok) return FAIL;
                for (uint64_t i = 0; i < count; ++i) out[i] = buf[i] != 0;
            } else {
                if (!crate_range_ok(at, count, d.length)) return FAIL;
                for (uint64_t i = 0; i < count; ++i) out[i] = d.data[at + i] != 0;
            }
            return {_array(Tag::Bool_Array, out, count), true};
        }
        case T::UChar: {
            if (compressed) {
                // Unlike for Bool, the buffer itself becomes the value, so it has to come from the
                // layer's allocator and not from a scratch scope.
                auto [buf, ok] = _compressed_bytes(d, at, count, d.allocator);
                if (!ok) return FAIL;
                return {_array(Tag::UChar_Array, buf.data(), count), true};
            }
            return _slice_value<uint8_t>(d, Tag::UChar_Array, at, count, 1);
        }
        case T::Int:
            return compressed ? _compressed_int_array<int32_t>(d, Tag::Int_Array, at, count)
                              : _slice_value<int32_t>(d, Tag::Int_Array, at, count, 4);
        case T::UInt:
            return compressed ? _compressed_int_array<uint32_t>(d, Tag::UInt_Array, at, count)
                              : _slice_value<uint32_t>(d, Tag::UInt_Array, at, count, 4);
        case T::Int64:
            return compressed ? _compressed_int_array<int64_t>(d, Tag::Int64_Array, at, count)
                              : _slice_value<int64_t>(d, Tag::Int64_Array, at, count, 8);
        case T::UInt64:
            return compressed ? _compressed_int_array<uint64_t>(d, Tag::UInt64_Array, at, count)
                              : _slice_value<uint64_t>(d, Tag::UInt64_Array, at, count, 8);
        case T::Half:
            return compressed ? _compressed_float_array(d, Tag::Half_Array, Crate_Float_Kind::F16, at, count)
                              : _slice_value<Half>(d, Tag::Half_Array, at, count, 2);
        case T::Float:
            return compressed ? _compressed_float_array(d, Tag::Float_Array, Crate_Float_Kind::F32, at, count)
                              : _slice_value<float>(d, Tag::Float_Array, at, count, 4);
        case T::Double:
            return compressed ? _compressed_float_array(d, Tag::Double_Array, Crate_Float_Kind::F64, at, count)
                              : _slice_value<double>(d, Tag::Double_Array, at, count, 8);
        case T::Time_Code:
            return compressed ? _compressed_float_array(d, Tag::Time_Code_Array, Crate_Float_Kind::F64, at, count)
                              : _slice_value<Time_Code>(d, Tag::Time_Code_Array, at, count, 8);
        // Asset paths are written as token indexes, like scalar asset paths
        // (string indexes would name the wrong texts).
        case T::Asset_Path:
        case T::Token: return _index_array(d, at, count, false);
        case T::String:
        case T::Path_Expression: return _index_array(d, at, count, true);
        // Vectors need just the alignment of one component, 4 for floats and not 12 or 16, which
        // lets more arrays be used in place.
        case T::Vec2f: return _slice_value<Vec2f>(d, Tag::Vec2f_Array, at, count, 4);
        case T::Vec3f: return _slice_value<Vec3f>(d, Tag::Vec3f_Array, at, count, 4);
        case T::Vec4f: return _slice_value<Vec4f>(d, Tag::Vec4f_Array, at, count, 4);
        case T::Vec2d: return _slice_value<Vec2d>(d, Tag::Vec2d_Array, at, count, 8);
        case T::Vec3d: return _slice_value<Vec3d>(d, Tag::Vec3d_Array, at, count, 8);
        case T::Vec4d: return _slice_value<Vec4d>(d, Tag::Vec4d_Array, at, count, 8);
        case T::Vec2i: return _slice_value<Vec2i>(d, Tag::Vec2i_Array, at, count, 4);
        case T::Vec3i: return _slice_value<Vec3i>(d, Tag::Vec3i_Array, at, count, 4);
        case T::Vec4i: return _slice_value<Vec4i>(d, Tag::Vec4i_Array, at, count, 4);
        case T::Vec2h: return _slice_value<Vec2h>(d, Tag::Vec2h_Array, at, count, 2);
        case T::Vec3h: return _slice_value<Vec3h>(d, Tag::Vec3h_Array, at, count, 2);
        case T::Vec4h: return _slice_value<Vec4h>(d, Tag::Vec4h_Array, at, count, 2);
        case T::Quath: return _slice_value<Quath>(d, Tag::Quath_Array, at, count, 2);
        case T::Quatf: return _slice_value<Quatf>(d, Tag::Quatf_Array, at, count, 4);
        case T::Quatd: return _slice_value<Quatd>(d, Tag::Quatd_Array, at, count, 8);
        // The 2x2 and 4x4 matrices are held to 16 bytes and the 3x3 ones to 8. An array whose
        // address is a multiple of 8 but not of 16 is copied for the former and used in place for
        // the latter.
        case T::Matrix2d: return _slice_value<Matrix2d>(d, Tag::Matrix2d_Array, at, count, 16);
        case T::Matrix3d: return _slice_value<Matrix3d>(d, Tag::Matrix3d_Array, at, count, 8);
        case T::Matrix4d: return _slice_value<Matrix4d>(d, Tag::Matrix4d_Array, at, count, 16);
        default: return FAIL;
    }
}

// ---------------------------------------------------------------------------
// Records.

double _signed_byte(uint64_t payload, int i) { return double(int8_t(uint8_t(payload >> (8 * i)))); }

// Small vectors of whole numbers are packed into the payload, one signed byte per component with
// the lowest byte first. The payload 0x0001FF as a three-component vector gives -1, 1, 0.
template <typename V, typename E, int N>
V _inline_vector(uint64_t payload) {
    V v{};
    for (int i = 0; i < N; ++i) {
        // A Half stores a bit pattern, so the number has to go through the float conversion; a
        // plain cast would take the number itself as the bits.
        if constexpr (std::is_same_v<E, Half>) v.v[i] = Half{crate_f32_to_f16(float(_signed_byte(payload, i)))};
        else v.v[i] = E(_signed_byte(payload, i));
    }
    return v;
}

// The caller passes the inlined reading in any case, and it is used only if the rep says so;
// otherwise the payload is a file offset. The record is loaded as raw bytes, so V must have
// exactly the file's layout.
template <typename V>
std::pair<Sdf_Value, bool> _vector_value(Decoder& d, Tag tag, Value_Rep rep, V inlined) {
    if (rep.is_inlined) return {_make(tag, inlined), true};
    V v;
    if (!d.read(rep.payload, &v)) return FAIL;
    return {_make(tag, v), true};
}

// Matrices are too large to sit inside a value, so the value holds a pointer to a matrix in the
// layer's allocator. Copies of the value share that one matrix.
template <typename M, int N>
std::pair<Sdf_Value, bool> _matrix_value(Decoder& d, Tag tag, Value_Rep rep) {
    M* m = _alloc_array<M>(d.allocator, 1);
    if (m == nullptr) return FAIL;
    // Gives the inlined form its zeros off the diagonal; the stored form overwrites all of it.
    std::memset(static_cast<void*>(m), 0, sizeof(M));
    if (rep.is_inlined) {
        // An inlined matrix is diagonal, one signed byte per diagonal element. The payload
        // 0x01010101 is thus the 4x4 identity.
        for (int i = 0; i < N; ++i) m->m[i][i] = _signed_byte(rep.payload, i);
    } else {
        if (!crate_range_ok(rep.payload, sizeof(M), d.length)) return FAIL;
        std::memcpy(static_cast<void*>(m), d.data + rep.payload, sizeof(M));
    }
    return {_make(tag, m), true};
}

}  // namespace

namespace {

// Reads a count and then, per entry, a 32-bit key index, a signed 64-bit offset and, where that
// offset leads, the value rep. The cursor is moved past the record only on success, which is how a
// reference in a list op skips its custom data. Each value is decoded at once through _unpack, so
// nested dictionaries consume depth and budget.
std::pair<Dictionary, bool> _read_dictionary(Decoder& d, uint64_t* cursor) {
    uint64_t count;
    if (!d.read(*cursor, &count) || count > MAX_DICTIONARY_COUNT) return {{}, false};
    uint64_t at = *cursor + 8;
    if (count == 0) {
        *cursor = at;
        return {{}, true};
    }
    // Each entry takes at least a key and an offset word.
    if (count > (d.length - std::min<uint64_t>(at, d.length)) / 12) return {{}, false};
    // Zeroed so that an entry whose value cannot be decoded keeps a null value pointer.
    Dictionary_Entry* entries = _alloc_zeroed<Dictionary_Entry>(d.allocator, count);
    if (entries == nullptr) return {{}, false};
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t key_index;
        int64_t relative;
        if (!d.read(at, &key_index) || !d.read(at + 4, &relative)) return {{}, false};
        if (!d.string(key_index, &entries[i].key)) return {{}, false};
        uint64_t p = at + 4;
        // The offset counts from its own position. For an entry at 200 the offset word is at 204;
        // an offset of 8 puts the rep at 212 and the next entry at 220. Negative offsets work
        // through unsigned wrap-around, and the read below rejects a position outside the file.
        uint64_t rep_at = p + uint64_t(relative);
        uint64_t bits;
        if (!d.read(rep_at, &bits)) return {{}, false};
        // Entries follow each other; one that leads back would let a small
        // record claim any number of entries.
        if (rep_at + 8 <= at) return {{}, false};
        // Kept even if decoding fails, so the entry still shows what the file holds.
        entries[i].value_rep = value_rep_from_bits(bits);
        auto [value, ok] = _unpack(d, entries[i].value_rep);
        // An ordinary failure costs just this entry its value. Running out of depth or budget must
        // end the whole dictionary, or the loop would go on through the remaining entries.
        if (d.exhausted) return {{}, false};
        if (ok) {
            // Held by pointer and placed in the layer's allocator, because the local result ends
            // with this pass of the loop.
            Sdf_Value* copy = _alloc_array<Sdf_Value>(d.allocator, 1);
            if (copy == nullptr) return {{}, false};
            *new (copy) Sdf_Value() = value;
            entries[i].value = copy;
        }
        // The next entry starts after the rep, so whatever lies between the offset word and the
        // rep is skipped.
        at = rep_at + 8;
    }
    *cursor = at;
    return {Dictionary{{entries, count}}, true};
}

// Reads a string index and a path index, eight bytes in all. From version 0.8 two doubles follow
// for the layer offset, making 24. The cursor may already have moved when this returns false, so
// callers give up on the list then.
bool _read_payload_item(Decoder& d, uint64_t* cursor, Payload* out) {
    uint32_t asset, prim;
    if (!d.read(*cursor, &asset) || !d.read(*cursor + 4, &prim)) return false;
    *out = Payload{};
    if (!d.string(asset, &out->asset_path) || !d.path(prim, &out->prim_path)) return false;
    *cursor += 8;
    if (crate_version_at_least(d.layer->crate_version, 8)) {
        if (!d.read(*cursor, &out->layer_offset.offset) || !d.read(*cursor + 8, &out->layer_offset.scale))
            return false;
        *cursor += 16;
    } else {
        // Older files carry no offset; no shift and a scale of 1 leave times unchanged.
        out->layer_offset = Layer_Offset{0.0, 1.0};
    }
    return true;
}

// One item of a list op; `Item` selects the layout.
enum class Item_Kind { Token, String, Path, Reference, Payload, I32, U32, I64, U64, Rep };

// Reads one element and moves the cursor past it. References, payloads and reps have branches of
// their own; the rest are single words, either kept as they are or used as an index into the table
// that kind selects.
template <typename Item>
bool _read_item(Decoder& d, uint64_t* cursor, Item_Kind kind, Item* out) {
    if constexpr (std::is_same_v<Item, Reference>) {
        uint32_t asset, prim;
        if (!d.read(*cursor, &asset) || !d.read(*cursor + 4, &prim)) return false;
        if (!d.string(asset, &out->asset_path) || !d.path(prim, &out->prim_path)) return false;
        // Two index words and two doubles make 24 bytes; the dictionary that follows has no fixed
        // size and moves the cursor itself.
        if (!d.read(*cursor + 8, &out->layer_offset.offset) || !d.read(*cursor + 16, &out->layer_offset.scale))
            return false;
        *cursor += 24;
        // Custom data of the reference: read to move past it, not kept.
        return _read_dictionary(d, cursor).second;
    } else if constexpr (std::is_same_v<Item, Payload>) {
        return _read_payload_item(d, cursor, out);
    } else if constexpr (std::is_same_v<Item, Value_Rep>) {
        uint64_t bits;
        if (!d.read(*cursor, &bits)) return false;
        *out = value_rep_from_bits(bits);
        *cursor += 8;
        return true;
    } else {
        // The word is read as an Item and, for ids, replaced by the table entry it names. This
        // works only while the id types are as wide as the 32-bit index in the file.
        Item raw;
        if (!d.read(*cursor, &raw)) return false;
        *cursor += sizeof(Item);
        switch (kind) {
            case Item_Kind::Token: return d.token(uint32_t(raw), reinterpret_cast<Token_Id*>(out));
            case Item_Kind::String: return d.string(uint32_t(raw), reinterpret_cast<Token_Id*>(out));
            case Item_Kind::Path: return d.path(uint32_t(raw), reinterpret_cast<Path_Id*>(out));
            default: *out = raw; return true;
        }
    }
}

// The smallest number of bytes an item can take, used to hold a count against the file before
// allocating. A reference is 8 bytes of indexes, 16 of offset and at least the 8-byte count of its
// dictionary, which makes 32. A payload counts as 8, its size in older files.
size_t _min_item_size(Item_Kind kind) {
    switch (kind) {
        case Item_Kind::Reference: return 32;
        case Item_Kind::Payload: return 8;
        case Item_Kind::I64:
        case Item_Kind::U64:
        case Item_Kind::Rep: return 8;
        default: return 4;
    }
}

// Reads one count-prefixed list at the cursor and leaves the cursor behind its last item, where
// the next list starts.
template <typename Item>
bool _read_list_op_vec(Decoder& d, uint64_t* cursor, Item_Kind kind, Slice<Item>* out) {
    uint64_t count;
    if (!d.read(*cursor, &count) || count > MAX_VECTOR_COUNT) return false;
    *cursor += 8;
    if (count == 0) {
        *out = {};
        return true;
    }
    // This is a necessary condition only, and each item is checked again as it is read. A claim of
    // 1,000 references needs at least 32,000 bytes ahead of the cursor.
    if (!crate_range_ok(*cursor, count * _min_item_size(kind), d.length)) return false;
    Item* items = _alloc_zeroed<Item>(d.allocator, count);
    if (items == nullptr) return false;
    for (uint64_t i = 0; i < count; ++i) {
        if (!_read_item(d, cursor, kind, &items[i])) return false;
        if (d.exhausted) return false;
    }
    *out = {items, count};
    return true;
}

// Reads a header byte whose bits say which lists follow, then those lists one after another. The
// op lives in the layer's allocator and the value points to it.
template <typename Item>
std::pair<Sdf_Value, bool> _unpack_list_op(Decoder& d, Value_Rep rep, Tag tag, Item_Kind kind) {
    uint64_t at = rep.payload;
    if (at == 0 || at >= d.length) return FAIL;
    List_Op<Item>* op = _alloc_array<List_Op<Item>>(d.allocator, 1);
    if (op == nullptr) return FAIL;
    new (op) List_Op<Item>();
    // The range test above covers this single byte; everything after it is checked by the list
    // reader.
    uint8_t bits = d.data[at];
    uint64_t cursor = at + 1;
    // Either of the two lowest bits makes the op explicit, so the presence of an explicit list
    // implies it even without the flag itself.
    op->is_explicit = (bits & 3) != 0;
    struct List {
        uint8_t bit;
        Slice<Item>* items;
    };
    // The rows stand in file order and must not be rearranged, because each list begins where the
    // previous one ended. The bits 96 = 32 + 64 mean prepended items followed directly by appended
    // ones.
    const List lists[] = {{2, &op->explicit_items}, {4, &op->added_items},   {32, &op->prepended_items},
                          {64, &op->appended_items}, {8, &op->deleted_items}, {16, &op->ordered_items}};
    for (const List& l : lists)
        if ((bits & l.bit) && !_read_list_op_vec(d, &cursor, kind, l.items)) return FAIL;
    // If added items are the only edits apart from ordering, they are also exposed as appended
    // items. Both slices then point to the same storage, so changing an item through one changes
    // it in the other.
    if (!op->is_explicit && op->added_items.count && !op->prepended_items.count && !op->appended_items.count &&
        !op->deleted_items.count)
        op->appended_items = op->added_items;
    return {_make(tag, op), true};
}

// Decodes the sample times now but keeps the values as reps, to be decoded when a sample is
// needed. With at = 1000 and a first offset of 8, the times rep is at 1008 and the second offset
// at 1016; if that is also 8, the value count is at 1024 and the reps start at 1032.
std::pair<Sdf_Value, bool> _unpack_time_samples(Decoder& d, uint64_t at) {
    if (at == 0 || !crate_range_ok(at, 16, d.length)) return FAIL;
    int64_t r1;
    // The result can be ignored, as the range check above covers these eight bytes.
    d.read(at, &r1);
    uint64_t times_at = at + uint64_t(r1);
    uint64_t times_bits;
    if (!d.read(times_at, &times_bits)) return FAIL;
    auto [times, ok] = _unpack(d, value_rep_from_bits(times_bits));
    // Both tags describe doubles, so f64_array reads either. An array of any other type would be
    // misread through that member.
    if (!ok || (times.tag != Tag::Double_Array && times.tag != Tag::Time_Code_Array)) return FAIL;
    int64_t r2;
    if (!d.read(times_at + 8, &r2)) return FAIL;
    // The second offset also counts from its own position, which is eight bytes after the times
    // rep.
    uint64_t values_at = times_at + 8 + uint64_t(r2);
    uint64_t count;
    // Each time needs exactly one value. After this test the count is no longer an independent
    // claim but equals the length of the decoded times.
    if (!d.read(values_at, &count) || count != times.f64_array.count) return FAIL;
    if (!crate_range_ok(values_at + 8, count * 8, d.length)) return FAIL;
    Value_Rep* reps = _alloc_array<Value_Rep>(d.allocator, count);
    Time_Samples* samples = _alloc_array<Time_Samples>(d.allocator, 1);
    if ((count && reps == nullptr) || samples == nullptr) return FAIL;
    for (uint64_t i = 0; i < count; ++i) reps[i] = value_rep_from_bits(crate_load<uint64_t>(d.data + values_at + 8 + 8 * i));
    new (samples) Time_Samples();
    // Shares the slice made for the times, which may point straight into the file bytes.
    samples->times = times.f64_array;
    samples->value_reps = {count ? reps : nullptr, count};
    return {_make(Tag::Time_Samples, samples), true};
}

}  // namespace

// Reads one value or slope in the spline's data type and widens it to double. The cursor moves by
// 4, 2 or 8 bytes, and only on success. Types other than Float and Half are read as doubles.
static std::pair<double, bool> _crate_read_spline_scalar(const uint8_t* blob, size_t length, size_t* cursor,
                                                 Spline_Data_Type type) {
    size_t at = *cursor;
    switch (type) {
        case Spline_Data_Type::Float: {
            if (!crate_range_ok(at, 4, length)) return {0.0, false};
            *cursor = at + 4;
            return {double(crate_load<float>(blob + at)), true};
        }
        case Spline_Data_Type::Half: {
            if (!crate_range_ok(at, 2, length)) return {0.0, false};
            *cursor = at + 2;
            return {double(crate_f16_to_f32(crate_load<uint16_t>(blob + at))), true};
        }
        default: {
            if (!crate_range_ok(at, 8, length)) return {0.0, false};
            *cursor = at + 8;
            return {crate_load<double>(blob + at), true};
        }
    }
}

namespace {

// Parses a length-prefixed record of packed bits and optional parts, so the place of each item
// depends on the flags read before it. The reading order is the file's order and must be kept.
// Positions inside the record are bounded by its own length n, not by the file, so a damaged
// record cannot take in the bytes that follow it.
std::pair<Sdf_Value, bool> _unpack_spline(Decoder& d, Value_Rep rep) {
    Spline* spline = _alloc_array<Spline>(d.allocator, 1);
    if (spline == nullptr) return FAIL;
    new (spline) Spline();
    // Made early because it only holds the pointer; what is written to the spline afterwards is
    // visible through it, and each successful exit can return it.
    const Sdf_Value result = _make(Tag::Spline, spline);
    if (rep.is_inlined || rep.payload == 0) return {result, true};
    uint64_t at = rep.payload, blob_length;
    if (!d.read(at, &blob_length) || blob_length > MAX_SPLINE_BLOB) return FAIL;
    if (!crate_range_ok(at + 8, blob_length, d.length)) return FAIL;
    uint64_t custom;
    // The word after the record tells whether custom data follows; only that fact is kept. If the
    // file ends before the word, the flag stays as it is and decoding goes on.
    if (d.read(at + 8 + blob_length, &custom) && custom != 0) spline->has_custom_data = true;
    if (blob_length == 0) return {result, true};
    // An empty record is an empty spline, but one byte is not enough for the two header bytes read
    // below.
    if (blob_length == 1) return FAIL;
    const uint8_t* blob = d.data + at + 8;
    const size_t n = size_t(blob_length);
    uint8_t b0 = blob[0], b1 = blob[1];
    uint8_t version = b0 & 15;
    if (version < 1 || version > 3) return FAIL;
    // Version 3 widened the type to three bits and took over bit 6, which earlier versions use as
    // the time flag. The first byte 0x51 is version 1, type 1, with the time flag set; 0x23 is
    // version 3, type 2.
    uint8_t type = version == 3 ? (b0 >> 4) & 7 : (b0 >> 4) & 3;
    // Refuses type numbers that have no data type before the cast below.
    if (type > 4) return FAIL;
    spline->version = version;
    spline->data_type = Spline_Data_Type(type);
    spline->curve_type = Spline_Curve_Type((b0 >> 7) & 1);
    // In version 3 being time-valued is a data type of its own, so it follows from the type and
    // not from a bit.
    spline->time_valued = version == 3 ? type == 4 : ((b0 >> 6) & 1) != 0;
    // The blob always carries both modes, so both count as written (without
    // the flags evaluation would ignore them and hold).
    spline->has_pre_extrap = true;
    spline->has_post_extrap = true;
    // The second byte packs three things: bits 0 to 2 are the mode before the first knot, bits 3
    // to 5 the mode after the last, and bit 6 tells whether loop parameters follow.
    spline->pre_extrap_mode = Spline_Extrap_Mode(b1 & 7);
    spline->post_extrap_mode = Spline_Extrap_Mode((b1 >> 3) & 7);
    spline->loop_params.looping = ((b1 >> 6) & 1) != 0;
    size_t cursor = 2;
    // Reads the next double of the record and steps over it. It is used inside || chains, where
    // the first failure stops the later reads and so keeps the order of the fields.
    auto f64 = [&](double* out) {
        if (!crate_range_ok(cursor, 8, n)) return false;
        *out = crate_load<double>(blob + cursor);
        cursor += 8;
        return true;
    };
    // Version 3 adds a flags byte, and the two low bits each announce one more double.
    if (version == 3) {
        if (n < 3) return FAIL;
        uint8_t flags = blob[2];
        cursor = 3;
        if (flags & 1) {
            spline->has_pre_loop_boundary = true;
            if (!f64(&spline->pre_loop_boundary_time)) return FAIL;
        }
        if (flags & 2) {
            spline->has_post_loop_boundary = true;
            if (!f64(&spline->post_loop_boundary_time)) return FAIL;
        }
    }
    // A slope is present only in the Sloped mode. Reading it in another mode would shift
    // everything after it by eight bytes.
    if (spline->pre_extrap_mode == Spline_Extrap_Mode::Sloped && !f64(&spline->pre_extrap_slope)) return FAIL;
    if (spline->post_extrap_mode == Spline_Extrap_Mode::Sloped && !f64(&spline->post_extrap_slope)) return FAIL;
    if (spline->loop_params.looping) {
        Spline_Loop_Params& lp = spline->loop_params;
        // The loop parameters take 32 bytes: two doubles, two 32-bit counts and one more double.
        // The range check here covers both counts.
        if (!f64(&lp.proto_start) || !f64(&lp.proto_end) || !crate_range_ok(cursor, 8, n)) return FAIL;
        lp.num_pre_loops = crate_load<int32_t>(blob + cursor);
        lp.num_post_loops = crate_load<int32_t>(blob + cursor + 4);
        cursor += 8;
        if (!f64(&lp.value_offset)) return FAIL;
    }
    // A spline without a data type may stop here without even a knot count; it is valid and has no
    // knots.
    if (spline->data_type == Spline_Data_Type::Unspecified && cursor == n) return {result, true};
    if (!crate_range_ok(cursor, 4, n)) return FAIL;
    uint32_t knot_count = crate_load<uint32_t>(blob + cursor);
    cursor += 4;
    // A knot takes at least its bits, its time and its value.
    if (knot_count > MAX_KNOT_COUNT || knot_count > (n - cursor) / 11) return FAIL;
    Spline_Knot* knots = _alloc_zeroed<Spline_Knot>(d.allocator, knot_count);
    if (knot_count && knots == nullptr) return FAIL;
    const Spline_Data_Type dt = spline->data_type;
    for (uint32_t k = 0; k < knot_count; ++k) {
        Spline_Knot& knot = knots[k];
        if (cursor >= n) return FAIL;
        uint8_t kb = blob[cursor++];
        if (!f64(&knot.time)) return FAIL;
        bool ok;
        std::tie(knot.value, ok) = _crate_read_spline_scalar(blob, n, &cursor, dt);
        if (!ok) return FAIL;
        // Bit 0 marks a knot with separate values on its two sides, and only then is the second
        // value stored.
        if (kb & 1) {
            std::tie(knot.pre_value, ok) = _crate_read_spline_scalar(blob, n, &cursor, dt);
            if (!ok) return FAIL;
        }
        // Only Bezier splines store tangent widths. The test uses the curve type of the whole
        // spline, not the one in the knot's bits, and the widths are doubles whatever the data
        // type.
        if (spline->curve_type == Spline_Curve_Type::Bezier) {
            if (!f64(&knot.pre_tan_width) || !f64(&knot.post_tan_width)) return FAIL;
        }
        std::tie(knot.pre_tan_slope, ok) = _crate_read_spline_scalar(blob, n, &cursor, dt);
        if (!ok) return FAIL;
        std::tie(knot.post_tan_slope, ok) = _crate_read_spline_scalar(blob, n, &cursor, dt);
        if (!ok) return FAIL;
        // From version 2 one more byte holds the tangent algorithms, the low four bits for the
        // incoming side and the high four for the outgoing one.
        if (version >= 2) {
            if (cursor >= n) return FAIL;
            uint8_t alg = blob[cursor++];
            knot.pre_tan_algorithm = Spline_Tangent_Algorithm(alg & 15);
            knot.post_tan_algorithm = Spline_Tangent_Algorithm(alg >> 4);
        }
        knot.dual_valued = (kb & 1) != 0;
        // Two bits above the dual-value flag hold the interpolation towards the next knot. Knot
        // bits of 6 thus mean a single value and mode 3.
        knot.next_interp = Spline_Interp_Mode((kb >> 1) & 3);
        knot.curve_type = Spline_Curve_Type((kb >> 3) & 1);
        knot.pre_tan_maya_form = ((kb >> 4) & 1) != 0;
        knot.post_tan_maya_form = ((kb >> 5) & 1) != 0;
    }
    spline->knots = {knot_count ? knots : nullptr, knot_count};
    return {result, true};
}

// Follows a value stored elsewhere. The word at offset may itself be a rep or may be a distance to
// one. Unless relative_only is set, it is tried as a rep first and as a distance if that fails.
std::pair<Sdf_Value, bool> _unpack_indirect(Decoder& d, uint64_t offset, bool relative_only) {
    int64_t w;
    if (offset == 0 || !d.read(offset, &w)) return FAIL;
    if (!relative_only) {
        Value_Rep direct = value_rep_from_bits(uint64_t(w));
        // Only a word that looks like a rep, with a type id from 1 to 60 and clear reserved bits,
        // is tried directly; others go straight to the distance reading.
        if (direct.type_id >= 1 && direct.type_id <= 60 && direct._reserved == 0) {
            auto result = _unpack(d, direct);
            // Exhaustion is returned at once: a second attempt would fail in the same way.
            if (result.second || d.exhausted) return result;
        }
    }
    if (w < 0) return FAIL;
    uint64_t bits;
    // The distance counts from the word itself, so a word of 8 at offset 500 leads to a rep at
    // 508.
    if (!d.read(offset + uint64_t(w), &bits)) return FAIL;
    // Goes through _unpack and not directly to a reader, so each hop is charged to depth and
    // budget and a chain of references comes to an end.
    return _unpack(d, value_rep_from_bits(bits));
}

// Finds the reps of an edit's values and indexes but does not decode them; that is left to whoever
// uses the edit.
std::pair<Sdf_Value, bool> _unpack_array_edit(Decoder& d, Value_Rep rep) {
    Array_Edit edit{};
    uint64_t at = rep.payload;
    // A missing record, or one without room for both offset words, gives an edit with default reps
    // and counts as success.
    if (at == 0 || !crate_range_ok(at, 16, d.length)) return {_make(Tag::Array_Edit, edit), true};
    int64_t r1, r2;
    d.read(at, &r1);
    d.read(at + 8, &r2);
    uint64_t values, indexes;
    // Each offset counts from its own word. With the record at 300 and both offsets 16, the values
    // rep is at 316 and the indexes rep at 324.
    if (!d.read(at + uint64_t(r1), &values) || !d.read(at + 8 + uint64_t(r2), &indexes)) return FAIL;
    edit.values_rep = value_rep_from_bits(values);
    edit.indexes_rep = value_rep_from_bits(indexes);
    return {_make(Tag::Array_Edit, edit), true};
}

// Count-prefixed vectors of fixed-size records.
template <typename E, typename Fill>
std::pair<Sdf_Value, bool> _record_vector(Decoder& d, Value_Rep rep, Tag tag, size_t record_size, Fill&& fill) {
    // Checks the whole vector once, then lets the callback turn each record into an element. The
    // callback may therefore load up to record_size bytes without tests, and returns false if an
    // index in the record names nothing.
    uint64_t at = rep.payload, count;
    if (!d.read(at, &count) || count > MAX_VECTOR_COUNT) return FAIL;
    // The count was capped just above and the records are at most 16 bytes, so the product cannot
    // wrap.
    if (!crate_range_ok(at + 8, count * record_size, d.length)) return FAIL;
    E* items = _alloc_zeroed<E>(d.allocator, count);
    if (count && items == nullptr) return FAIL;
    for (uint64_t i = 0; i < count; ++i)
        if (!fill(d.data + at + 8 + i * record_size, &items[i])) return FAIL;
    return {_array(tag, count ? items : nullptr, count), true};
}

// Decodes a value that is not an array. An inlined value sits in the payload itself, mostly in its
// low 32 bits; otherwise the payload is the file offset of the value. Most simple cases set up the
// inlined reading first and overwrite it from the file if the rep is not inlined.
std::pair<Sdf_Value, bool> _unpack_scalar(Decoder& d, Value_Rep rep) {
    const T type = value_rep_type(rep);
    const bool inl = rep.is_inlined;
    const uint64_t payload = rep.payload;
    const uint32_t low = uint32_t(payload);
    // Reads as many bytes as the variable passed in is wide, so the types declared in the cases
    // decide the stored size.
    auto at = [&](auto* out) { return d.read(payload, out); };
    switch (type) {
        case T::Bool: {
            // Both forms treat any nonzero number as true.
            uint8_t b = uint8_t(low != 0);
            if (!inl && !at(&b)) return FAIL;
            return {sdf_value_b(b != 0), true};
        }
        case T::UChar: {
            uint8_t b = uint8_t(low);
            if (!inl && !at(&b)) return FAIL;
            return {sdf_value_u8(b), true};
        }
        case T::Int: {
            int32_t v = int32_t(low);
            if (!inl && !at(&v)) return FAIL;
            return {sdf_value_i32(v), true};
        }
        case T::UInt: {
            uint32_t v = low;
            if (!inl && !at(&v)) return FAIL;
            return {sdf_value_u32(v), true};
        }
        case T::Int64: {
            // Inlined 64-bit integers keep just 32 bits, so the sign has to be extended:
            // 0xFFFFFFFF gives -1 here but 4294967295 in the unsigned case below.
            int64_t v = int64_t(int32_t(low));
            if (!inl && !at(&v)) return FAIL;
            return {sdf_value_i64(v), true};
        }
        case T::UInt64: {
            uint64_t v = low;
            if (!inl && !at(&v)) return FAIL;
            return {sdf_value_u64(v), true};
        }
        case T::Half: {
            uint16_t v = uint16_t(low);
            if (!inl && !at(&v)) return FAIL;
            return {sdf_value_f16(Half{v}), true};
        }
        case T::Float: {
            float v;
            std::memcpy(&v, &low, 4);
            if (!inl && !at(&v)) return FAIL;
            return {sdf_value_f32(v), true};
        }
        case T::Double:
        case T::Time_Code: {
            // An inlined double is stored as a 32-bit float and widened. Reading the low bits as
            // part of a double would give a wrong number.
            float f;
            std::memcpy(&f, &low, 4);
            double v = f;
            if (!inl && !at(&v)) return FAIL;
            return {type == T::Double ? sdf_value_f64(v) : sdf_value_time_code(v), true};
        }
        case T::String:
        case T::Token:
        case T::Asset_Path:
        case T::Path_Expression: {
            uint32_t index = low;
            if (!inl && !at(&index)) return FAIL;
            // Inlined asset paths and path expressions carry token indexes;
            // read from the file they are string indexes.
            bool use_strings = type == T::String || (!inl && type != T::Token);
            Token_Id id;
            // The two tables use separate numberings, so picking the wrong one may succeed and
            // give the wrong text instead of failing.
            if (!(use_strings ? d.string(index, &id) : d.token(index, &id))) return FAIL;
            if (type == T::Asset_Path) return {sdf_value_asset_path(Asset_Path{id}), true};
            if (type == T::Path_Expression) return {sdf_value_path_expression(Path_Expression{id}), true};
            return {sdf_value_token(id), true};
        }
        case T::Matrix2d: return _matrix_value<Matrix2d, 2>(d, Tag::Matrix2d, rep);
        case T::Matrix3d: return _matrix_value<Matrix3d, 3>(d, Tag::Matrix3d, rep);
        case T::Matrix4d: return _matrix_value<Matrix4d, 4>(d, Tag::Matrix4d, rep);
        case T::Quatd: return _vector_value(d, Tag::Quatd, rep, _inline_vector<Quatd, double, 4>(payload));
        case T::Quatf: return _vector_value(d, Tag::Quatf, rep, _inline_vector<Quatf, float, 4>(payload));
        case T::Quath: return _vector_value(d, Tag::Quath, rep, _inline_vector<Quath, Half, 4>(payload));
        case T::Vec2d: return _vector_value(d, Tag::Vec2d, rep, _inline_vector<Vec2d, double, 2>(payload));
        case T::Vec3d: return _vector_value(d, Tag::Vec3d, rep, _inline_vector<Vec3d, double, 3>(payload));
        case T::Vec4d: return _vector_value(d, Tag::Vec4d, rep, _inline_vector<Vec4d, double, 4>(payload));
        case T::Vec2f: return _vector_value(d, Tag::Vec2f, rep, _inline_vector<Vec2f, float, 2>(payload));
        case T::Vec3f: return _vector_value(d, Tag::Vec3f, rep, _inline_vector<Vec3f, float, 3>(payload));
        case T::Vec4f: return _vector_value(d, Tag::Vec4f, rep, _inline_vector<Vec4f, float, 4>(payload));
        case T::Vec2i: return _vector_value(d, Tag::Vec2i, rep, _inline_vector<Vec2i, int32_t, 2>(payload));
        case T::Vec3i: return _vector_value(d, Tag::Vec3i, rep, _inline_vector<Vec3i, int32_t, 3>(payload));
        case T::Vec4i: return _vector_value(d, Tag::Vec4i, rep, _inline_vector<Vec4i, int32_t, 4>(payload));
        case T::Vec2h: {
            // A 4-byte value is stored in the payload as it is: the two halves'
            // bit patterns, whatever their values.
            Vec2h inlined{{Half{uint16_t(low)}, Half{uint16_t(low >> 16)}}};
            return _vector_value(d, Tag::Vec2h, rep, inlined);
        }
        case T::Vec3h: return _vector_value(d, Tag::Vec3h, rep, _inline_vector<Vec3h, Half, 3>(payload));
        case T::Vec4h: return _vector_value(d, Tag::Vec4h, rep, _inline_vector<Vec4h, Half, 4>(payload));
        case T::Dictionary: {
            // An inlined rep with a zero payload is the empty dictionary; otherwise the payload is
            // where the record starts.
            if (inl && payload == 0) return {sdf_value_dictionary(Dictionary{}), true};
            uint64_t cursor = payload;
            auto [dict, ok] = _read_dictionary(d, &cursor);
            if (!ok) return FAIL;
            return {sdf_value_dictionary(dict), true};
        }
        case T::Token_List_Op: return _unpack_list_op<Token_Id>(d, rep, Tag::Token_List_Op, Item_Kind::Token);
        // String list ops share the tag and item type of token list ops. They differ only in the
        // table the indexes are looked up in.
        case T::String_List_Op: return _unpack_list_op<Token_Id>(d, rep, Tag::Token_List_Op, Item_Kind::String);
        case T::Path_List_Op: return _unpack_list_op<Path_Id>(d, rep, Tag::Path_List_Op, Item_Kind::Path);
        case T::Reference_List_Op:
            return _unpack_list_op<Reference>(d, rep, Tag::Reference_List_Op, Item_Kind::Reference);
        case T::Int_List_Op: return _unpack_list_op<int32_t>(d, rep, Tag::Int_List_Op, Item_Kind::I32);
        case T::UInt_List_Op: return _unpack_list_op<uint32_t>(d, rep, Tag::UInt_List_Op, Item_Kind::U32);
        case T::Int64_List_Op: return _unpack_list_op<int64_t>(d, rep, Tag::Int64_List_Op, Item_Kind::I64);
        case T::UInt64_List_Op: return _unpack_list_op<uint64_t>(d, rep, Tag::UInt64_List_Op, Item_Kind::U64);
        case T::Unregistered_Value_List_Op:
            return _unpack_list_op<Value_Rep>(d, rep, Tag::Value_Rep_List_Op, Item_Kind::Rep);
        case T::Payload_List_Op: return _unpack_list_op<Payload>(d, rep, Tag::Payload_List_Op, Item_Kind::Payload);
        case T::Path_Vector:
            if (inl || payload == 0) return {_array<Path_Id>(Tag::Path_Array, nullptr, 0), true};
            // The file stores 32-bit path indexes, hence the record size of 4, whatever the width
            // of the element built from them.
            return _record_vector<Path_Id>(d, rep, Tag::Path_Array, 4,
                                           [&](const uint8_t* p, Path_Id* o) { return d.path(crate_load<uint32_t>(p), o); });
        case T::Token_Vector:
        case T::String_Vector: {
            if (inl || payload == 0) return {_array<Token_Id>(Tag::Token_Array, nullptr, 0), true};
            bool strings = type == T::String_Vector;
            return _record_vector<Token_Id>(d, rep, Tag::Token_Array, 4, [&](const uint8_t* p, Token_Id* o) {
                uint32_t i = crate_load<uint32_t>(p);
                // One callback serves both vectors, as the records are the same and just the
                // lookup table differs.
                return strings ? d.string(i, o) : d.token(i, o);
            });
        }
        case T::Double_Vector:
            if (inl || payload == 0) return {_array<double>(Tag::Double_Array, nullptr, 0), true};
            return _record_vector<double>(d, rep, Tag::Double_Array, 8, [](const uint8_t* p, double* o) {
                *o = crate_load<double>(p);
                return true;
            });
        case T::Layer_Offset_Vector:
            if (inl || payload == 0) return {_array<Layer_Offset>(Tag::Layer_Offset_Array, nullptr, 0), true};
            return _record_vector<Layer_Offset>(d, rep, Tag::Layer_Offset_Array, 16, [](const uint8_t* p, Layer_Offset* o) {
                o->offset = crate_load<double>(p);
                o->scale = crate_load<double>(p + 8);
                return true;
            });
        case T::Specifier:
        case T::Permission:
        case T::Variability: {
            uint32_t v = low;
            if (!inl && !at(&v)) return FAIL;
            if (type == T::Specifier) {
                // Numbers outside the enum are refused before the cast, so later switches over the
                // enum meet no unknown values.
                if (v >= 3) return FAIL;
                return {sdf_value_specifier(Specifier(v)), true};
            }
            // Permission and variability have two values each and share this test.
            if (v >= 2) return FAIL;
            if (type == T::Permission) return {sdf_value_permission(Permission(v)), true};
            return {sdf_value_variability(Variability(v)), true};
        }
        case T::Variant_Selection_Map:
            if (payload == 0) return {_array<Variant_Selection_Entry>(Tag::Variant_Selection_Array, nullptr, 0), true};
            return _record_vector<Variant_Selection_Entry>(
                d, rep, Tag::Variant_Selection_Array, 8, [&](const uint8_t* p, Variant_Selection_Entry* o) {
                    // A record is a pair of string indexes, set name first and then the chosen
                    // variant. If either names nothing the whole map fails.
                    return d.string(crate_load<uint32_t>(p), &o->variant_set) &&
                           d.string(crate_load<uint32_t>(p + 4), &o->variant_selection);
                });
        case T::Relocates:
            if (payload == 0) return {_array<Relocate>(Tag::Relocate_Array, nullptr, 0), true};
            return _record_vector<Relocate>(d, rep, Tag::Relocate_Array, 8, [&](const uint8_t* p, Relocate* o) {
                // A record is a pair of path indexes, source before target.
                return d.path(crate_load<uint32_t>(p), &o->source_path) &&
                       d.path(crate_load<uint32_t>(p + 4), &o->target_path);
            });
        case T::Time_Samples: return _unpack_time_samples(d, payload);
        case T::Payload: {
            Payload p{};
            if (payload == 0) {
                // A rep without a record gives a payload with a scale of 0, unlike a record from
                // an older file, which gets a scale of 1.
                p.layer_offset = Layer_Offset{0.0, 0.0};
                return {sdf_value_payload(p), true};
            }
            uint64_t cursor = payload;
            if (!_read_payload_item(d, &cursor, &p)) return FAIL;
            return {sdf_value_payload(p), true};
        }
        case T::Value: return _unpack_indirect(d, payload, false);
        case T::Unregistered_Value: {
            if (inl) {
                Token_Id id;
                // The inlined form carries a string index and becomes a token value, so it looks
                // the same to readers as a plain token.
                if (!d.string(low, &id)) return FAIL;
                return {sdf_value_token(id), true};
            }
            // Here the word at the payload is taken as a distance only, without the attempt to
            // read it as a rep.
            return _unpack_indirect(d, payload, true);
        }
        case T::Spline: return _unpack_spline(d, rep);
        default: return FAIL;
    }
}

// The single gate for each value, nested or not. It charges depth and budget, then chooses the
// reader by the rep's flags and type. Any code that decodes a nested rep must come through here,
// or the limits would not count it.
std::pair<Sdf_Value, bool> _unpack(Decoder& d, Value_Rep rep) {
    if (d.exhausted) return FAIL;
    // Depth starts at 0, so 64 values may be open at once and the next one inside them trips the
    // limit.
    if (d.depth >= MAX_VALUE_DEPTH || d.budget == 0) {
        // Once set the flag stays set for this decode, so each enclosing reader fails as well
        // instead of trying its other entries.
        d.exhausted = true;
        return FAIL;
    }
    --d.budget;
    ++d.depth;
    std::pair<Sdf_Value, bool> result;
    const T type = value_rep_type(rep);
    // Tested first because for these reps the payload is an index into the layer's table of ready
    // values and not a file offset, so no other branch may interpret it.
    if (rep.is_unpacked) {
        Sdf_Unpacked_Values* store = d.layer->unpacked_values;
        if (store == nullptr || rep.payload >= store->size()) result = FAIL;
        else result = {(*store)[size_t(rep.payload)], true};
    } else if (type == T::Animation_Block) {
        result = {sdf_value_animation_block(Animation_Block{}), true};
    } else if (type == T::Value_Block) {
        result = {sdf_value_value_block(Value_Block{}), true};
    } else if (type == T::Invalid) {
        result = FAIL;
    } else if (rep.is_array_edit) {
        result = _unpack_array_edit(d, rep);
    } else if (rep.is_array) {
        result = _unpack_array(d, rep);
    } else if (rep.type_id > 59) {
        // Type ids above 59 have no scalar reader. The array and block cases have been handled
        // before this point.
        result = FAIL;
    } else {
        result = _unpack_scalar(d, rep);
    }
    // Each path after the increment reaches this line, since the branches above assign a result
    // instead of returning.
    --d.depth;
    // A reader may tolerate the failure of a part and still report success. This discards such a
    // result if the part failed because a limit was reached.
    if (d.exhausted) return FAIL;
    return result;
}

}  // namespace

// The form for callers that need no reason; without a place for it, the decoder skips the work of
// wording one.
std::pair<Sdf_Value, bool> crate_unpack_value_rep(Sdf_Layer* layer, Value_Rep rep, common::Src_Loc) {
    return crate_unpack_value_rep_explained(layer, rep, nullptr);
}

// Decodes one rep against the layer's bytes. The result may point into those bytes or into the
// layer's allocator, so it must not outlive either. If why is given, it should be empty, because a
// text already in it is kept.
std::pair<Sdf_Value, bool> crate_unpack_value_rep_explained(Sdf_Layer* layer, Value_Rep rep, std::string* why) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    // A new decoder for each call, so the depth, budget and exhausted flag of one value do not
    // affect the next.
    Decoder d{layer, layer->bytes.data(), layer->bytes.size(), layer->allocator};
    // A file of 10,000 bytes gets 65,536 nested decodes and one of 1,000,000 bytes gets 1,000,000,
    // so larger files may hold larger values.
    d.budget = std::max<uint64_t>(MIN_VALUE_BUDGET, d.length);
    d.why = why;
    std::pair<Sdf_Value, bool> result = _unpack(d, rep);
    // Most readers fail without a word, so this adds a general reason, but only if no check has
    // left a more exact one.
    if (!result.second && why != nullptr && why->empty()) {
        if (d.exhausted)
            *why = "the value nests deeper, or repeats its parts more often, than a value may";
        else if (rep.is_inlined)
            *why = common::format("the inlined %v value cannot be decoded", value_rep_type(rep));
        else
            *why = common::format("the %v value at byte %d cannot be decoded (file of %d bytes)", value_rep_type(rep),
                                  uint64_t(rep.payload), d.length);
    }
    return result;
}

}  // namespace usd
