#pragma once
// Reading MaterialX documents: a small XML reader (elements, attributes with
// entity references decoded, children in order) and the reader that turns its
// element tree into a `Mtlx_Document`, following "include" references.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/enum_table.h"
#include "ir_scene/cpu/materialx/types.h"

namespace materialx {

// ---------------------------------------------------------------------------
// XML reader.

#define LMK_XML_ERROR_MEMBERS(X)                                                         \
    X(None, 0)                                                                           \
    X(Unexpected_End, 1) /* the text ends inside a tag, comment, reference or element */ \
    X(Invalid_Name, 2) /* a tag or attribute name that does not start like a name */     \
    X(Expected_Equals, 3) /* attribute name not followed by '=' */                       \
    X(Expected_Quote, 4) /* attribute value not in quotes */                             \
    X(Duplicate_Attribute, 5) /* one attribute name twice in a tag */                    \
    X(Invalid_Tag, 6) /* junk inside a tag (for example a missing '>') */                \
    X(Invalid_Reference, 7) /* an unknown entity or a bad character reference */         \
    X(Mismatched_End_Tag, 8) /* </b> closing <a> */                                      \
    X(Unmatched_End_Tag, 9) /* an end tag with no open element */                        \
    X(Text_Outside_Root, 10) /* character data before or after the root element */       \
    X(Multiple_Roots, 11) /* a second top-level element */                               \
    X(Invalid_Markup, 12) /* a malformed comment, CDATA section or declaration */
LMK_ENUM(Xml_Error, uint8_t, LMK_XML_ERROR_MEMBERS, "Unknown")

struct Xml_Attribute {
    std::string_view name;
    std::string_view value;  // entity references decoded
};

constexpr uint32_t XML_NONE = 0xFFFFFFFFu;

// A child of an element: character data or another element. Children form a
// singly linked list in document order.
struct Xml_Child {
    bool is_text = false;
    uint32_t element = XML_NONE;  // index into `Xml_Tree::elements` when not text
    std::string_view text;        // decoded character data when text
    uint32_t next = XML_NONE;
};

struct Xml_Element {
    std::string_view tag;
    uint32_t attribute_first = 0;
    uint32_t attribute_count = 0;
    uint32_t child_first = XML_NONE;  // index into `Xml_Tree::children`
    uint32_t child_last = XML_NONE;
};

// Element 0 is the root when there is one. Strings point into the source text
// or into memory from the tree's allocator.
struct Xml_Tree {
    std::pmr::vector<Xml_Element> elements;
    std::pmr::vector<Xml_Attribute> attributes;
    std::pmr::vector<Xml_Child> children;
    std::pmr::memory_resource* allocator = nullptr;

    explicit Xml_Tree(std::pmr::memory_resource* a) : elements(a), attributes(a), children(a), allocator(a) {}
};

// Parses `text` into `tree` (which must be empty). The prolog, processing
// instructions, comments and a document type declaration are skipped; CDATA
// sections become text. A '<' inside a quoted attribute value is kept as a
// character, as many hand-written files put file-name tokens there.
// On an error, `error_offset` (when given) is the byte offset it was met at.
Xml_Error xml_parse(std::string_view text, Xml_Tree* tree, size_t* error_offset = nullptr);

// ---------------------------------------------------------------------------
// Document reader.

struct Mtlx_Parse_Result {
    Mtlx_Document* document = nullptr;
    bool ok = false;
    std::string error;  // when not ok: why, with the line and column of a parse error
};

// Reads a whole file and parses it; includes resolve against the file's directory.
Mtlx_Parse_Result mtlx_parse_document_from_file(std::string_view path, std::pmr::memory_resource* allocator);
// Parses text the caller holds; includes resolve against `base_dir`.
Mtlx_Parse_Result mtlx_parse_document_from_string(std::string_view text, std::string_view base_dir,
                                                  std::pmr::memory_resource* allocator);

// Include paths already read during one parse (shared by every depth). Paths
// are the exact joined strings; file identities catch one file reached under
// several spellings (links), so a tree of aliases cannot multiply the work.
struct Mtlx_Include_Set {
    std::unordered_set<std::string> paths;
    std::unordered_set<std::string> identities;
};

// Parses one XML text (the root or an included file) into `doc`.
// On false, `error` (when given) says why.
bool parse_materialx_xml(Mtlx_Document* doc, std::string_view text, std::string_view base_dir,
                         Mtlx_Include_Set* visited, int depth, std::string* error = nullptr);

Mtlx_Nodedef parse_nodedef_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element);
Mtlx_Nodegraph parse_nodegraph_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element);
Mtlx_Node parse_node_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element);
Mtlx_Input parse_input_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element);
Mtlx_Output parse_output_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element);
Mtlx_Token parse_token_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element);

struct Mtlx_Attribute_Lookup {
    std::string_view value;  // may live in scratch memory: intern before keeping
    bool found = false;
};
// The first attribute of that name, with lost "<" of UDIM / uvtile tokens restored.
Mtlx_Attribute_Lookup get_attribute_val(const Xml_Tree& xml, uint32_t element, std::string_view name);

struct Mtlx_Parsed_Value {
    Mtlx_Payload payload = {};
    Mtlx_Value_Kind kind = Mtlx_Value_Kind::None;
    bool ok = false;
};
// Parses `text` as a value of type `type_name`. Strings in the payload point
// into `text`. Fails only on text that is empty after trimming.
Mtlx_Parsed_Value mtlx_parse_value(std::string_view type_name, std::string_view text);

// Parses up to `count` floats separated by tabs, spaces, commas or semicolons;
// runs that are not numbers are skipped. Returns the number stored.
int parse_floats_from_string(std::string_view text, float* out, int count);

// Directory part of a path: "/" for a path whose only slash is the first byte,
// "" for a path without a slash, "." for the empty path.
std::string mtlx_path_directory(std::string_view path);
// Joins a relative reference to a base directory and resolves ".", ".." and
// doubled separators.
std::string mtlx_path_join_clean(std::string_view base, std::string_view reference);

}  // namespace materialx
