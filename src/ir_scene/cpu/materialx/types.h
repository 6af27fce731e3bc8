#pragma once
// Records of a parsed MaterialX document.
//
// A document owns one growing arena and one string pool. Every record, array
// and string reachable from it lives in those two and is released in one go by
// `mtlx_document_destroy`. Strings are string_views into the pool (never
// zero-terminated); arrays are std::pmr vectors on the arena, in document order.

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_table.h"
#include "common/memory.h"

namespace materialx {

#define LMK_MTLX_VALUE_KIND_MEMBERS(X) \
    X(None, 0)                         \
    X(Float, 1)                        \
    X(Integer, 2)                      \
    X(Boolean, 3)                      \
    X(Color3, 4)                       \
    X(Color4, 5)                       \
    X(Vector2, 6)                      \
    X(Vector3, 7)                      \
    X(Vector4, 8)                      \
    X(Matrix33, 9)                     \
    X(Matrix44, 10)                    \
    X(String, 11)                      \
    X(Filename, 12)                    \
    X(Closure, 13)
LMK_ENUM(Mtlx_Value_Kind, uint8_t, LMK_MTLX_VALUE_KIND_MEMBERS, "Unknown")

// 64 bytes of value: up to sixteen floats (matrices row after row as written),
// a signed integer or 0/1 in the first word, or, for String, Filename and
// Closure, a view (pointer and length) of the trimmed text in the first 16 bytes.
// Unused bytes are zero.
union Mtlx_Payload {
    float f[16];
    int32_t i[16];
    struct {
        const char* data;
        uint64_t size;
    } str;
    uint8_t bytes[64];
};
static_assert(sizeof(Mtlx_Payload) == 64, "a value payload is 64 bytes");

// The payload's text for String, Filename and Closure kinds; empty otherwise.
std::string_view mtlx_payload_string(const Mtlx_Payload& payload, Mtlx_Value_Kind kind);

struct Mtlx_Value {
    Mtlx_Value_Kind kind = Mtlx_Value_Kind::None;
    std::string_view text;  // the attribute text as written, kept even when parsing failed
    Mtlx_Payload payload = {};
    bool has_value = false;
};

struct Mtlx_Input {
    std::string_view name;
    std::string_view type;
    Mtlx_Value value;
    std::string_view nodename;
    std::string_view output;
    std::string_view nodegraph;
    std::string_view interfacename;
    std::string_view colorspace;
    std::string_view unit;
    std::string_view unittype;
    std::string_view defaultgeomprop;
    bool uniform = false;
};

struct Mtlx_Output {
    std::string_view name;
    std::string_view type;
    std::string_view nodename;
    std::string_view output;
    bool uniform = false;
};

struct Mtlx_Token {
    std::string_view name;
    std::string_view type;
    std::string_view value;  // held as text, never parsed
};

struct Mtlx_Node {
    std::string_view name;
    std::string_view category;  // the element's tag
    std::string_view type;      // attribute or inferred output type
    std::string_view nodedef;
    std::string_view colorspace;
    std::string_view fileprefix;
    std::pmr::vector<Mtlx_Input> inputs;
    std::pmr::vector<Mtlx_Output> outputs;
    std::pmr::vector<Mtlx_Token> tokens;
    // Set on a top-level element read from an included file whose root has a
    // `fileprefix`: that prefix stands in for the document's for its paths.
    std::string_view include_fileprefix;
    bool has_include_fileprefix = false;

    explicit Mtlx_Node(std::pmr::memory_resource* a) : inputs(a), outputs(a), tokens(a) {}
};

// One port of a definition (document or built-in). `value` is the default as
// written; it is parsed with `mtlx_parse_value` when used.
struct Mtlx_Port_Def {
    std::string_view name;
    std::string_view type;
    std::string_view value;
    std::string_view defaultgeomprop;
    bool uniform = false;
};

struct Mtlx_Nodedef {
    std::string_view name;
    std::string_view node;
    std::string_view type;
    std::string_view nodegroup;
    std::string_view version;
    bool isdefaultversion = false;
    std::pmr::vector<Mtlx_Port_Def> inputs;
    std::pmr::vector<Mtlx_Port_Def> outputs;

    explicit Mtlx_Nodedef(std::pmr::memory_resource* a) : inputs(a), outputs(a) {}
};

struct Mtlx_Nodegraph {
    std::string_view name;
    std::string_view nodedef;
    std::string_view fileprefix;
    std::pmr::vector<Mtlx_Input> inputs;  // interface inputs
    std::pmr::vector<Mtlx_Output> outputs;
    std::pmr::vector<Mtlx_Token> tokens;
    std::pmr::vector<Mtlx_Node> nodes;
    // Set on a top-level element read from an included file whose root has a
    // `fileprefix`: that prefix stands in for the document's for its paths.
    std::string_view include_fileprefix;
    bool has_include_fileprefix = false;

    explicit Mtlx_Nodegraph(std::pmr::memory_resource* a) : inputs(a), outputs(a), tokens(a), nodes(a) {}
};

struct Mtlx_Document {
    common::Pass_Arena arena;
    common::String_Pool string_pool;
    std::string_view version;
    std::string_view colorspace;
    std::string_view namespace_;  // root attribute `namespace`
    std::string_view fileprefix;
    std::pmr::vector<Mtlx_Node> nodes;
    std::pmr::vector<Mtlx_Nodegraph> nodegraphs;
    std::pmr::vector<Mtlx_Nodedef> nodedefs;
    std::pmr::vector<std::string_view> includes;
    std::pmr::memory_resource* allocator = nullptr;  // the arena, used by every array
    std::pmr::memory_resource* owner = nullptr;      // the allocator the record itself came from

    Mtlx_Document(std::pmr::memory_resource* a) : nodes(a), nodegraphs(a), nodedefs(a), includes(a), allocator(a) {}
};

// Creates an empty document: the record on `allocator`, its arena backed by
// `allocator`, the pool on the arena; version "1.39", colorspace
// "lin_rec709_scene". Returns nullptr when the arena cannot be created.
Mtlx_Document* mtlx_document_create(std::pmr::memory_resource* allocator);
// Releases the pool, the arena and the record. Null is ignored.
void mtlx_document_destroy(Mtlx_Document* doc);
// The document's interned copy of `s`; the empty string is returned as is.
std::string_view mtlx_alloc_string(Mtlx_Document* doc, std::string_view s);

// Directory holding the MaterialX standard library folders ("bxdf", "pbrlib",
// "stdlib") searched for node-graph implementations. Empty by default; taken
// from MATERIALX_SEARCH_PATH when that is set, the variable MaterialX
// installations use to point at their libraries (an entry may be the library
// folder itself or an installation holding "libraries").
std::string mtlx_library_root();
void mtlx_set_library_root(std::string_view root);

}  // namespace materialx
