// MaterialX reader: an XML element tree, then the mapping of elements onto
// document records (nodes, graphs, definitions), includes and value parsing.

#include "ir_scene/cpu/materialx/parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/file_problem.h"
#include "common/format.h"
#include "ir_scene/cpu/materialx/resolver.h"
#include "logging/logger.h"
#include "common/memory.h"

namespace materialx {

// ===========================================================================
// XML reader

namespace {

// Cursor state shared by the reading functions below. They all advance pos, and on an error it
// stays near the offending byte, which xml_parse reports. The stack holds indices and not
// pointers, since the element array can move as it grows.
struct Xml_Reader {
    std::string_view text;
    size_t pos = 0;
    Xml_Tree* tree = nullptr;
    std::pmr::vector<uint32_t> open;  // stack of open element indices

    Xml_Reader(std::string_view t, Xml_Tree* x) : text(t), tree(x), open(x->allocator) {}
};

bool _xml_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up are accepted as they come, so UTF-8 names pass without being decoded. The
// cast is needed because plain char may be signed, which would make those bytes negative.
bool _xml_is_name_start(char c) {
    unsigned char u = (unsigned char)c;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}

// Digits, '-' and '.' may follow but not begin a name.
bool _xml_is_name_char(char c) {
    return _xml_is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The position must not lie past the end of the text: the subtraction is unsigned and would wrap
// to a huge length. The parser calls it at 0 or at a '<' it has found.
bool _starts_with(std::string_view s, size_t pos, std::string_view prefix) {
    return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

void _xml_skip_space(Xml_Reader& r) {
    while (r.pos < r.text.size() && _xml_is_space(r.text[r.pos])) r.pos++;
}

// On success the cursor stands on the first byte after the name, and the name is a view into the
// source text. On failure the cursor does not move, so the reported position is where the name
// should have begun.
Xml_Error _xml_read_name(Xml_Reader& r, std::string_view* name) {
    if (r.pos >= r.text.size()) return Xml_Error::Unexpected_End;
    if (!_xml_is_name_start(r.text[r.pos])) return Xml_Error::Invalid_Name;
    size_t start = r.pos;
    while (r.pos < r.text.size() && _xml_is_name_char(r.text[r.pos])) r.pos++;
    *name = r.text.substr(start, r.pos - start);
    return Xml_Error::None;
}

// Writes one to four bytes by the size of the code point. U+00E9 takes the second branch: 0xE9 >>
// 6 is 3, giving C3, and the low six bits are 0x29, giving A9. The caller has already ruled out
// surrogates and values above 0x10FFFF.
void _append_utf8(std::pmr::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back((char)cp);
    } else if (cp < 0x800) {
        out.push_back((char)(0xC0 | (cp >> 6)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back((char)(0xE0 | (cp >> 12)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (cp >> 18)));
        out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// Decodes the entity and character references of `raw`. Without any '&' the
// raw text itself is returned (no copy).
Xml_Error _xml_decode(Xml_Reader& r, std::string_view raw, std::string_view* out) {
    if (raw.find('&') == std::string_view::npos) {
        *out = raw;
        return Xml_Error::None;
    }
    // Built in a growing string first, because the decoded length is known only at the end; the
    // exact-size copy is made below.
    std::pmr::string decoded(r.tree->allocator);
    decoded.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c != '&') {
            decoded.push_back(c);
            i++;
            continue;
        }
        size_t semi = raw.find(';', i + 1);
        // The distance limit keeps a stray '&' from being paired with a semicolon far away in the
        // text. It still leaves room for the longest code point in hexadecimal and a few leading
        // zeros.
        if (semi == std::string_view::npos || semi - i > 16) return Xml_Error::Invalid_Reference;
        std::string_view ref = raw.substr(i + 1, semi - i - 1);
        if (ref == "lt") decoded.push_back('<');
        else if (ref == "gt") decoded.push_back('>');
        else if (ref == "amp") decoded.push_back('&');
        else if (ref == "quot") decoded.push_back('"');
        else if (ref == "apos") decoded.push_back('\'');
        else if (ref.size() >= 2 && ref[0] == '#') {
            int base = 10;
            std::string_view digits = ref.substr(1);
            // The size test above guarantees at least one character after '#'. Only a small 'x'
            // selects hexadecimal; a capital one fails the decimal parse below.
            if (digits[0] == 'x') {
                base = 16;
                digits = digits.substr(1);
            }
            if (digits.empty()) return Xml_Error::Invalid_Reference;
            uint32_t cp = 0;
            auto res = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
            // All digits must be consumed, so "&#12z;" is refused, as is a number too large for 32
            // bits. "&#x41;" parses to 65 and yields 'A'.
            if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return Xml_Error::Invalid_Reference;
            // Zero, the surrogate range and anything past the last Unicode code point are not
            // characters that a document may name.
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Xml_Error::Invalid_Reference;
            _append_utf8(decoded, cp);
        } else {
            return Xml_Error::Invalid_Reference;
        }
        i = semi + 1;
    }
    // The tree's allocator keeps the decoded copy alive with the tree.
    char* copy = (char*)r.tree->allocator->allocate(decoded.size() + 1, 1);
    std::memcpy(copy, decoded.data(), decoded.size());
    // The extra byte ends the copy with a zero; the returned view does not count it.
    copy[decoded.size()] = 0;
    *out = std::string_view(copy, decoded.size());
    return Xml_Error::None;
}

// The children of all elements share one array and are chained through next. Keeping the last
// index makes appending constant time. If a parent holds child 4 and child 7 is added, 4 points on
// to 7 and 7 becomes the last; document order is kept.
void _xml_add_child(Xml_Tree* tree, uint32_t parent, Xml_Child child) {
    uint32_t index = (uint32_t)tree->children.size();
    tree->children.push_back(child);
    Xml_Element& p = tree->elements[parent];
    if (p.child_last == XML_NONE) {
        p.child_first = index;
    } else {
        tree->children[p.child_last].next = index;
    }
    p.child_last = index;
}

// Adds a run of character data to the innermost open element. CDATA passes decode as false, since
// an '&' in it is literal.
Xml_Error _xml_text(Xml_Reader& r, std::string_view raw, bool decode) {
    // Outside the root only white space is allowed, and it is dropped. The test is made on the raw
    // bytes, so even a reference to a space counts as text here.
    if (r.open.empty()) {
        for (char c : raw)
            if (!_xml_is_space(c)) return Xml_Error::Text_Outside_Root;
        return Xml_Error::None;
    }
    // An empty CDATA section leaves no child behind.
    if (raw.empty()) return Xml_Error::None;
    std::string_view text = raw;
    if (decode) {
        Xml_Error e = _xml_decode(r, raw, &text);
        if (e != Xml_Error::None) return e;
    }
    Xml_Child child;
    child.is_text = true;
    child.text = text;
    _xml_add_child(r.tree, r.open.back(), child);
    return Xml_Error::None;
}

// Skips "<!DOCTYPE ...>" including an internal subset in brackets.
Xml_Error _xml_skip_doctype(Xml_Reader& r) {
    // Depth counts open brackets, and quote holds the quote character that is currently open. In
    // <!DOCTYPE a [ <!ENTITY b "]>"> ]> the quoted "]>" is ignored, the next '>' is still at depth
    // 1, and only the last one ends the declaration.
    int depth = 0;
    char quote = 0;
    while (r.pos < r.text.size()) {
        char c = r.text[r.pos++];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            depth++;
        } else if (c == ']') {
            if (depth == 0) return Xml_Error::Invalid_Markup;
            depth--;
        } else if (c == '>' && depth == 0) {
            return Xml_Error::None;
        }
    }
    return Xml_Error::Unexpected_End;
}

// Pairwise for the usual handful of attributes; sorted names for long lists,
// so that a tag with a huge number of attributes stays cheap.
bool _xml_has_duplicate_attribute(const Xml_Tree* tree, const Xml_Element& element) {
    // An element's attributes lie side by side in the shared array, because a tag is read
    // completely before the next one begins. That makes this pointer and the count enough.
    const Xml_Attribute* attrs = tree->attributes.data() + element.attribute_first;
    uint32_t n = element.attribute_count;
    if (n <= 16) {
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t j = i + 1; j < n; j++)
                if (attrs[i].name == attrs[j].name) return true;
        return false;
    }
    std::vector<std::string_view> names;
    names.reserve(n);
    for (uint32_t i = 0; i < n; i++) names.push_back(attrs[i].name);
    // Sorting brings equal names together, so comparing neighbours finds each repeat. The names
    // are views, so no text is copied.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Reads the name and attributes up to the closing '>' and adds the element to the tree only once
// the whole tag has proved valid. The new element is then hooked to its parent and, unless it
// closes itself, becomes the innermost open one.
Xml_Error _xml_start_tag(Xml_Reader& r) {
    // r.pos is just after '<'.
    std::string_view tag;
    Xml_Error e = _xml_read_name(r, &tag);
    if (e != Xml_Error::None) return e;
    Xml_Tree* tree = r.tree;
    // With nothing open but elements already stored, the root has been closed, so this tag would
    // be a second root.
    if (r.open.empty() && !tree->elements.empty()) return Xml_Error::Multiple_Roots;

    Xml_Element element;
    element.tag = tag;
    // Marks where this tag's run of attributes begins; the count is the growth of the array by the
    // end of the loop.
    element.attribute_first = (uint32_t)tree->attributes.size();
    for (;;) {
        // Remembered to tell whether white space was skipped. In a="1"b="2" the cursor has not
        // moved when b is reached, so the tag is refused.
        size_t before = r.pos;
        _xml_skip_space(r);
        if (r.pos >= r.text.size()) return Xml_Error::Unexpected_End;
        char c = r.text[r.pos];
        if (c == '>' || c == '/') break;
        if (r.pos == before) return Xml_Error::Invalid_Tag;  // attributes need white space before them
        Xml_Attribute attr;
        e = _xml_read_name(r, &attr.name);
        if (e != Xml_Error::None) return e;
        _xml_skip_space(r);
        if (r.pos >= r.text.size()) return Xml_Error::Unexpected_End;
        if (r.text[r.pos] != '=') return Xml_Error::Expected_Equals;
        r.pos++;
        _xml_skip_space(r);
        if (r.pos >= r.text.size()) return Xml_Error::Unexpected_End;
        char quote = r.text[r.pos];
        if (quote != '"' && quote != '\'') return Xml_Error::Expected_Quote;
        // The value ends at the same kind of quote that opened it, so the other kind and '>' may
        // stand inside it.
        size_t end = r.text.find(quote, r.pos + 1);
        if (end == std::string_view::npos) return Xml_Error::Unexpected_End;
        e = _xml_decode(r, r.text.substr(r.pos + 1, end - r.pos - 1), &attr.value);
        if (e != Xml_Error::None) return e;
        r.pos = end + 1;
        tree->attributes.push_back(attr);
    }
    element.attribute_count = (uint32_t)(tree->attributes.size() - element.attribute_first);
    if (_xml_has_duplicate_attribute(tree, element)) return Xml_Error::Duplicate_Attribute;

    bool self_closing = false;
    if (r.text[r.pos] == '/') {
        // After '/' the '>' must follow at once; "/ >" is refused.
        r.pos++;
        if (r.pos >= r.text.size()) return Xml_Error::Unexpected_End;
        if (r.text[r.pos] != '>') return Xml_Error::Invalid_Tag;
        self_closing = true;
    }
    r.pos++;  // '>'

    uint32_t index = (uint32_t)tree->elements.size();
    tree->elements.push_back(element);
    // The root is the one element without a parent; it sits at index 0, where parse_materialx_xml
    // looks for it.
    if (!r.open.empty()) {
        Xml_Child child;
        child.element = index;
        _xml_add_child(tree, r.open.back(), child);
    }
    // A self-closing element stays off the stack, since no end tag will come to remove it.
    if (!self_closing) r.open.push_back(index);
    return Xml_Error::None;
}

// Closes the innermost open element. White space is allowed after the name but not before it.
Xml_Error _xml_end_tag(Xml_Reader& r) {
    // r.pos is just after "</".
    std::string_view tag;
    Xml_Error e = _xml_read_name(r, &tag);
    if (e != Xml_Error::None) return e;
    _xml_skip_space(r);
    if (r.pos >= r.text.size()) return Xml_Error::Unexpected_End;
    if (r.text[r.pos] != '>') return Xml_Error::Invalid_Tag;
    r.pos++;
    if (r.open.empty()) return Xml_Error::Unmatched_End_Tag;
    // Names are compared exactly, including case, and only with the top of the stack. For
    // <a><b></a> the top is b, so the end tag of a is a mismatch.
    if (r.tree->elements[r.open.back()].tag != tag) return Xml_Error::Mismatched_End_Tag;
    r.open.pop_back();
    return Xml_Error::None;
}

}  // namespace

static Xml_Error _xml_parse(Xml_Reader& r);

// Fills the tree from the text. Names and undecoded values in it are views into the text, so the
// text must outlive the tree. The offset is written only on failure and is held within the text;
// parse_materialx_xml turns it into a line and column.
Xml_Error xml_parse(std::string_view text, Xml_Tree* tree, size_t* error_offset) {
    Xml_Reader r(text, tree);
    Xml_Error e = _xml_parse(r);
    if (e != Xml_Error::None && error_offset != nullptr) *error_offset = std::min(r.pos, text.size());
    return e;
}

// Alternates between character data up to the next '<' and one piece of markup, chosen by its
// opening characters. The longer openings are tested before the shorter ones they begin with, so
// plain "<!" is reached only when no known form matches.
static Xml_Error _xml_parse(Xml_Reader& r) {
    const std::string_view text = r.text;
    Xml_Tree* tree = r.tree;
    // A byte-order mark may precede the prolog.
    if (_starts_with(text, 0, "\xEF\xBB\xBF")) r.pos = 3;

    while (r.pos < text.size()) {
        size_t lt = text.find('<', r.pos);
        // Without another '<' the rest is character data, which still goes through _xml_text:
        // blank lines after the root pass, other text is refused.
        if (lt == std::string_view::npos) lt = text.size();
        if (lt > r.pos) {
            Xml_Error e = _xml_text(r, text.substr(r.pos, lt - r.pos), true);
            if (e != Xml_Error::None) return e;
            r.pos = lt;
            if (r.pos >= text.size()) break;
        }
        // At '<'.
        if (_starts_with(text, r.pos, "<!--")) {
            // The search starts behind the opening four characters, so the dashes of "<!--" cannot
            // also serve as the end of the comment.
            size_t end = text.find("-->", r.pos + 4);
            if (end == std::string_view::npos) return Xml_Error::Unexpected_End;
            r.pos = end + 3;
        } else if (_starts_with(text, r.pos, "<![CDATA[")) {
            // Refused outside the root whatever it holds, even white space, unlike plain text.
            if (r.open.empty()) return Xml_Error::Text_Outside_Root;
            size_t start = r.pos + 9;
            size_t end = text.find("]]>", start);
            if (end == std::string_view::npos) return Xml_Error::Unexpected_End;
            Xml_Error e = _xml_text(r, text.substr(start, end - start), false);
            if (e != Xml_Error::None) return e;
            r.pos = end + 3;
        } else if (_starts_with(text, r.pos, "<!DOCTYPE")) {
            // The document type may stand only before the first element.
            if (!tree->elements.empty()) return Xml_Error::Invalid_Markup;
            r.pos += 9;
            Xml_Error e = _xml_skip_doctype(r);
            if (e != Xml_Error::None) return e;
        } else if (_starts_with(text, r.pos, "<!")) {
            return Xml_Error::Invalid_Markup;
        } else if (_starts_with(text, r.pos, "<?")) {
            size_t end = text.find("?>", r.pos + 2);
            if (end == std::string_view::npos) return Xml_Error::Unexpected_End;
            // Processing instructions, including the XML declaration, are skipped unread, so a
            // declared encoding has no effect.
            r.pos = end + 2;
        } else if (_starts_with(text, r.pos, "</")) {
            r.pos += 2;
            Xml_Error e = _xml_end_tag(r);
            if (e != Xml_Error::None) return e;
        } else {
            r.pos += 1;
            Xml_Error e = _xml_start_tag(r);
            if (e != Xml_Error::None) return e;
        }
    }
    // Input that runs out with elements still open is incomplete. Empty input passes with an empty
    // tree, which parse_materialx_xml then refuses.
    if (!r.open.empty()) return Xml_Error::Unexpected_End;
    return Xml_Error::None;
}

// ===========================================================================
// Values

static bool _is_trim_space(char c) {
    // Wider than the XML reader's own set: vertical tab and form feed are trimmed from values too.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the same text, empty when there is nothing but space.
static std::string_view _trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && _is_trim_space(s[b])) b++;
    while (e > b && _is_trim_space(s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Parses the whole of `s` as a 32-bit float (an optional leading '+' is accepted).
static bool _parse_f32(std::string_view s, float* out) {
    if (s.empty()) return false;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // std::from_chars does not accept a leading '+', so it is stripped here. A second sign after
    // it is refused; otherwise "+-1" would parse as -1.
    if (*first == '+') {
        first++;
        if (first == last || *first == '-' || *first == '+') return false;
    }
    float v = 0;
    auto res = std::from_chars(first, last, v, std::chars_format::general);
    // Trailing characters and numbers out of range both fail, so "1.5px" and "1e99" are refused
    // and the output keeps its old value.
    if (res.ec != std::errc() || res.ptr != last) return false;
    *out = v;
    return true;
}

static int _digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than any base in use, so the caller's single comparison rejects characters that are
    // not digits.
    return 99;
}

// A signed 64-bit integer: optional sign, then decimal digits or one of the
// prefixes 0b, 0o, 0d, 0x, 0z (base 12) and digits of that base.
static bool _parse_i64(std::string_view s, int64_t* out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        i++;
    }
    int base = 10;
    // "0x1F" selects base 16 and skips two characters, giving 31. "017" has no known letter after
    // the zero, so it falls to the default case and is read as decimal 17, not as octal.
    if (s.size() - i >= 2 && s[i] == '0') {
        switch (s[i + 1]) {
            case 'b': base = 2; break;
            case 'o': base = 8; break;
            case 'd': base = 10; break;
            case 'x': base = 16; break;
            case 'z': base = 12; break;
            default: base = 0; break;
        }
        if (base != 0) i += 2;
        else base = 10;
    }
    // Catches a lone sign and a prefix without digits, such as "-" or "0x".
    if (i >= s.size()) return false;
    uint64_t value = 0;
    // The magnitude is built unsigned. A negative number may reach one more than a positive one,
    // since the smallest 64-bit integer has no positive counterpart.
    const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    for (; i < s.size(); i++) {
        int d = _digit_value(s[i]);
        if (d >= base) return false;
        // Tested before multiplying, so the product cannot wrap. In base 10 with last digit 7 the
        // value so far may be at most (9223372036854775807 - 7) / 10 = 922337203685477580.
        if (value > (limit - (uint64_t)d) / (uint64_t)base) return false;
        value = value * (uint64_t)base + (uint64_t)d;
    }
    *out = negative ? (int64_t)(0 - value) : (int64_t)value;
    return true;
}

static bool _is_float_separator(char c) { return c == '\t' || c == ' ' || c == ',' || c == ';'; }

// Stores up to count numbers and returns how many it stored; the rest of the output is left alone.
// Pieces that are not numbers are skipped without leaving a gap: "1, x, 3" stores 1 and 3 and
// returns 2. Callers that need a full set must compare the result with count.
int parse_floats_from_string(std::string_view text, float* out, int count) {
    std::string_view s = _trim(text);
    if (s.empty() || count <= 0) return 0;
    int stored = 0;
    size_t i = 0;
    while (i < s.size() && stored < count) {
        while (i < s.size() && _is_float_separator(s[i])) i++;
        if (i >= s.size()) break;
        size_t start = i;
        while (i < s.size() && !_is_float_separator(s[i])) i++;
        float v = 0;
        if (_parse_f32(s.substr(start, i - start), &v)) out[stored++] = v;
    }
    return stored;
}

// Keeps a pointer into the given text and no copy, so that text must live as long as the value.
// _set_value passes text already stored in the document.
static Mtlx_Parsed_Value _string_value(std::string_view trimmed, Mtlx_Value_Kind kind) {
    Mtlx_Parsed_Value r;
    r.kind = kind;
    r.payload.str.data = trimmed.data();
    r.payload.str.size = trimmed.size();
    r.ok = true;
    return r;
}

// Parses the text by its type name. Text that does not fit the type is still returned as a String
// with ok set, so callers that need a number must check kind as well. Only blank text comes back
// without ok.
Mtlx_Parsed_Value mtlx_parse_value(std::string_view type_name, std::string_view text) {
    std::string_view s = _trim(text);
    Mtlx_Parsed_Value r;
    if (s.empty()) return r;

    struct Vector_Type {
        std::string_view name;
        int count;
        Mtlx_Value_Kind kind;
    };
    static constexpr Vector_Type VECTOR_TYPES[] = {
        {"color3", 3, Mtlx_Value_Kind::Color3},     {"color4", 4, Mtlx_Value_Kind::Color4},
        {"vector2", 2, Mtlx_Value_Kind::Vector2},   {"vector3", 3, Mtlx_Value_Kind::Vector3},
        {"vector4", 4, Mtlx_Value_Kind::Vector4},   {"matrix33", 9, Mtlx_Value_Kind::Matrix33},
        {"matrix44", 16, Mtlx_Value_Kind::Matrix44},
    };

    if (type_name == "float") {
        float v = 0;
        if (_parse_f32(s, &v)) {
            r.kind = Mtlx_Value_Kind::Float;
            r.payload.f[0] = v;
            r.ok = true;
            return r;
        }
    } else if (type_name == "integer") {
        int64_t v = 0;
        if (_parse_i64(s, &v)) {
            r.kind = Mtlx_Value_Kind::Integer;
            // Keeps the low 32 bits of the parsed number, so 4294967295, which fills all of them,
            // becomes -1.
            r.payload.i[0] = (int32_t)(uint32_t)(uint64_t)v;
            r.ok = true;
            return r;
        }
    } else if (type_name == "boolean") {
        // Works on a lower-case copy, so "True" and "TRUE" are accepted here. Other words fall
        // through to the String result.
        std::string lower(s);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (lower == "1" || lower == "true" || lower == "0" || lower == "false") {
            r.kind = Mtlx_Value_Kind::Boolean;
            r.payload.i[0] = (lower == "1" || lower == "true") ? 1 : 0;
            r.ok = true;
            return r;
        }
    } else if (type_name == "filename") {
        return _string_value(s, Mtlx_Value_Kind::Filename);
    } else if (type_name == "surfaceshader" || type_name == "BSDF" || type_name == "EDF" || type_name == "VDF" ||
               type_name == "material" || type_name == "displacementshader") {
        // Shader and closure types have no number form; their text is kept under a kind of its
        // own.
        return _string_value(s, Mtlx_Value_Kind::Closure);
    } else {
        for (const Vector_Type& vt : VECTOR_TYPES) {
            if (type_name != vt.name) continue;
            // Sixteen floats hold the largest entry in the table, the 4x4 matrix.
            float values[16] = {};
            // Too few numbers make the value a String: a color3 of "1, 2" is kept as text. Extra
            // numbers are ignored, because parsing stops at count.
            if (parse_floats_from_string(s, values, vt.count) == vt.count) {
                r.kind = vt.kind;
                std::memcpy(r.payload.f, values, sizeof(float) * (size_t)vt.count);
                r.ok = true;
                return r;
            }
            break;
        }
    }
    return _string_value(s, Mtlx_Value_Kind::String);
}

// ===========================================================================
// Paths and files

std::string mtlx_path_directory(std::string_view path) {
    if (path.empty()) return ".";
    size_t slash = path.rfind('/');
    // A bare file name is in the working directory.
    if (slash == std::string_view::npos) return ".";
    // For "/a.mtlx" the part before the slash is empty, so the root must be named explicitly.
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Joins and tidies by text alone, without asking the file system, so symbolic links are not
// followed. "a/b" with "../c/./d.mtlx" gives "a/c/d.mtlx". The reference is appended even if it
// begins with '/', so _include handles absolute paths before calling this.
std::string mtlx_path_join_clean(std::string_view base, std::string_view reference) {
    std::string joined;
    if (base.empty()) {
        joined = std::string(reference);
    } else if (reference.empty()) {
        joined = std::string(base);
    } else {
        joined = std::string(base);
        joined += '/';
        joined += reference;
    }
    if (joined.empty()) return ".";
    bool rooted = joined[0] == '/';
    std::vector<std::string_view> parts;
    size_t kept_dotdot = 0;  // leading ".." of a relative path that cannot be resolved
    std::string_view rest(joined);
    size_t i = 0;
    // The bound includes the end position so that the last part is handled like the others; i then
    // steps past the end and stops the loop.
    while (i <= rest.size()) {
        size_t slash = rest.find('/', i);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(i, slash - i);
        i = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Only real names can be removed, not ".." parts that were kept. "a/../../b" drops a,
            // then keeps the second "..", giving "../b". In a rooted path there is nothing above
            // '/', so "/../x" becomes "/x".
            if (parts.size() > kept_dotdot) {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
                kept_dotdot++;
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    if (rooted) out += '/';
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += '/';
        out += parts[k];
    }
    // Everything cancelled out, as in "a/..", which names the current directory.
    if (out.empty()) out = ".";
    return out;
}

// The text is a view into the allocator given to _read_regular_file and lives as long as that
// memory. The identity lets _include recognise one file under two paths.
struct _File_Text {
    std::string_view text;
    std::string identity;  // device and inode
    bool ok = false;
};

// Reads a whole regular file into `allocator`. Devices, pipes and directories
// are refused so that an untrusted reference cannot block or read forever.
static _File_Text _read_regular_file(const std::string& path, std::pmr::memory_resource* allocator) {
    _File_Text result;
    int fd = common::open_regular_file(path, nullptr);
    if (fd < 0) return result;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        return result;
    }
    size_t size = (size_t)st.st_size;
    char* data = nullptr;
    try {
        // One byte more than the file size leaves room for the closing zero, and keeps the request
        // above zero for an empty file.
        data = (char*)allocator->allocate(size + 1, 1);
    } catch (const std::bad_alloc&) {
        // Counted so that mtlx_parse_document_from_file can tell a lack of memory from an
        // unreadable file, since both come back with ok false.
        common::note_allocation_failure();
        // A file too large for memory is unreadable, not fatal.
        ::close(fd);
        return result;
    }
    size_t got = 0;
    // A single read may deliver less than asked for, so the loop goes on until the expected size
    // or the end of the file.
    while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            // A signal interrupted the call before any data arrived; it is simply repeated.
            if (errno == EINTR) continue;
            ::close(fd);
            return result;
        }
        if (n == 0) break;  // the file shrank while reading
        got += (size_t)n;
    }
    ::close(fd);
    // Placed after the bytes actually read, which may be fewer than the size reported at the
    // start.
    data[got] = 0;
    result.text = std::string_view(data, got);
    result.identity = common::format("%d:%d", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    result.ok = true;
    return result;
}

// ===========================================================================
// Elements

Mtlx_Attribute_Lookup get_attribute_val(const Xml_Tree& xml, uint32_t element, std::string_view name) {
    // Returns the first attribute of that name. The value is a view into the tree or, after a
    // repair, into temporary memory; _attr copies it where it must outlast the parse.
    Mtlx_Attribute_Lookup result;
    const Xml_Element& e = xml.elements[element];
    for (uint32_t i = 0; i < e.attribute_count; i++) {
        const Xml_Attribute& a = xml.attributes[e.attribute_first + i];
        if (a.name != name) continue;
        result.found = true;
        result.value = a.value;
        break;
    }
    if (!result.found) return result;

    // A file-name token whose opening "<" was lost on the way ("tex.UDIM>.png")
    // gets it back; only when no complete token is present.
    struct Repair {
        std::string_view broken, whole;
    };
    static constexpr Repair REPAIRS[] = {{"UDIM>", "<UDIM>"}, {"uvtile>", "<uvtile>"}};
    for (const Repair& repair : REPAIRS) {
        std::string_view v = result.value;
        // The complete token contains the broken one, so without the second test "<UDIM>" would
        // become "<<UDIM>". "tex.UDIM>.png" passes both tests and becomes "tex.<UDIM>.png".
        if (v.find(repair.broken) == std::string_view::npos || v.find(repair.whole) != std::string_view::npos)
            continue;
        std::pmr::string fixed(common::temp_allocator());
        size_t i = 0;
        // Replaces each occurrence, resuming behind the broken token in the source so that
        // inserted text is not searched again.
        for (;;) {
            size_t hit = v.find(repair.broken, i);
            if (hit == std::string_view::npos) {
                fixed.append(v.substr(i));
                break;
            }
            fixed.append(v.substr(i, hit - i));
            fixed.append(repair.whole);
            i = hit + repair.broken.size();
        }
        // The working string ends with this pass of the loop, so the result is copied out before
        // the value points at it. The second repair then works on the repaired value.
        char* copy = (char*)common::temp_allocator()->allocate(fixed.size() + 1, 1);
        std::memcpy(copy, fixed.data(), fixed.size());
        copy[fixed.size()] = 0;
        result.value = std::string_view(copy, fixed.size());
    }
    return result;
}

// Copies the value into the document, because the tree is scratch memory that parse_materialx_xml
// gives up on return. A missing attribute and an empty one both read as empty; where the
// difference matters, get_attribute_val is called directly.
static std::string_view _attr(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element, std::string_view name) {
    Mtlx_Attribute_Lookup a = get_attribute_val(xml, element, name);
    return a.found ? mtlx_alloc_string(doc, a.value) : std::string_view();
}

static bool _flag(const Xml_Tree& xml, uint32_t element, std::string_view name) {
    Mtlx_Attribute_Lookup a = get_attribute_val(xml, element, name);
    // The match is exact, so "True" does not set a flag, unlike a boolean value in
    // mtlx_parse_value.
    return a.found && (a.value == "1" || a.value == "true");
}

// Iterates the element children of `element` in order.
template <class F>
static void _for_each_child_element(const Xml_Tree& xml, uint32_t element, F&& f) {
    for (uint32_t c = xml.elements[element].child_first; c != XML_NONE; c = xml.children[c].next) {
        const Xml_Child& child = xml.children[c];
        // Text between elements, mostly indentation, sits in the same child chain and is passed
        // over.
        if (child.is_text) continue;
        f(child.element, xml.elements[child.element].tag);
    }
}

// The raw text is kept beside the parsed form, so parse_node_element can parse it again once the
// input's type is known. The text must already belong to the document.
static void _set_value(Mtlx_Value* value, std::string_view type, std::string_view text) {
    value->text = text;
    Mtlx_Parsed_Value parsed = mtlx_parse_value(type, text);
    value->kind = parsed.kind;
    value->payload = parsed.payload;
    value->has_value = parsed.ok;
}

Mtlx_Input parse_input_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element) {
    Mtlx_Input in;
    in.name = _attr(doc, xml, element, "name");
    in.type = _attr(doc, xml, element, "type");
    in.nodename = _attr(doc, xml, element, "nodename");
    in.output = _attr(doc, xml, element, "output");
    in.nodegraph = _attr(doc, xml, element, "nodegraph");
    in.interfacename = _attr(doc, xml, element, "interfacename");
    in.colorspace = _attr(doc, xml, element, "colorspace");
    in.unit = _attr(doc, xml, element, "unit");
    in.unittype = _attr(doc, xml, element, "unittype");
    in.defaultgeomprop = _attr(doc, xml, element, "defaultgeomprop");
    in.uniform = _flag(xml, element, "uniform");
    Mtlx_Attribute_Lookup value = get_attribute_val(xml, element, "value");
    // Needs the type read above. With no type attribute the value is stored as a String for now.
    if (value.found) _set_value(&in.value, in.type, mtlx_alloc_string(doc, value.value));
    return in;
}

Mtlx_Output parse_output_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element) {
    Mtlx_Output out;
    out.name = _attr(doc, xml, element, "name");
    out.type = _attr(doc, xml, element, "type");
    out.nodename = _attr(doc, xml, element, "nodename");
    out.output = _attr(doc, xml, element, "output");
    out.uniform = _flag(xml, element, "uniform");
    return out;
}

Mtlx_Token parse_token_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element) {
    Mtlx_Token token;
    token.name = _attr(doc, xml, element, "name");
    token.type = _attr(doc, xml, element, "type");
    // Token values stay plain text and are not parsed by type.
    token.value = _attr(doc, xml, element, "value");
    return token;
}

// Port defaults are kept as text here, unlike node inputs, which are parsed at once. Child
// elements other than inputs and outputs are ignored.
Mtlx_Nodedef parse_nodedef_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element) {
    Mtlx_Nodedef def(doc->allocator);
    def.name = _attr(doc, xml, element, "name");
    def.node = _attr(doc, xml, element, "node");
    def.type = _attr(doc, xml, element, "type");
    def.nodegroup = _attr(doc, xml, element, "nodegroup");
    def.version = _attr(doc, xml, element, "version");
    def.isdefaultversion = _flag(xml, element, "isdefaultversion");
    _for_each_child_element(xml, element, [&](uint32_t child, std::string_view tag) {
        if (tag == "output") {
            Mtlx_Port_Def port;
            port.name = _attr(doc, xml, child, "name");
            port.type = _attr(doc, xml, child, "type");
            port.value = _attr(doc, xml, child, "value");
            def.outputs.push_back(port);
        } else if (tag == "input") {
            Mtlx_Port_Def port;
            port.name = _attr(doc, xml, child, "name");
            port.type = _attr(doc, xml, child, "type");
            port.value = _attr(doc, xml, child, "value");
            port.defaultgeomprop = _attr(doc, xml, child, "defaultgeomprop");
            port.uniform = _flag(xml, child, "uniform");
            def.inputs.push_back(port);
        }
    });
    return def;
}

// Works in a fixed order: attributes, then the output type, then the children, then types for
// inputs that lack one. The definition lookup near the end receives the node itself, so the node
// must be filled in by then.
Mtlx_Node parse_node_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element) {
    Mtlx_Node node(doc->allocator);
    node.category = mtlx_alloc_string(doc, xml.elements[element].tag);
    node.name = _attr(doc, xml, element, "name");
    node.type = _attr(doc, xml, element, "type");
    node.nodedef = _attr(doc, xml, element, "nodedef");
    node.colorspace = _attr(doc, xml, element, "colorspace");
    node.fileprefix = _attr(doc, xml, element, "fileprefix");

    // Output type from the built-in table only: the named definition, else the
    // first definition of the category.
    if (node.type.empty()) {
        Mtlx_Static_Lookup by_name;
        if (!node.nodedef.empty()) by_name = mtlx_defs_find_bundled_by_name(node.nodedef);
        if (by_name.found && !by_name.def->type.empty()) {
            node.type = by_name.def->type;
        } else {
            // Reached when no definition is named, or when the named one is not built in or has no
            // type. If this finds nothing either, the type stays empty.
            Mtlx_Static_Lookup by_category = mtlx_defs_find_bundled(node.category, "");
            if (by_category.found && !by_category.def->type.empty()) node.type = by_category.def->type;
        }
    }

    _for_each_child_element(xml, element, [&](uint32_t child, std::string_view tag) {
        if (tag == "input") node.inputs.push_back(parse_input_element(doc, xml, child));
        else if (tag == "output") node.outputs.push_back(parse_output_element(doc, xml, child));
        else if (tag == "token") node.tokens.push_back(parse_token_element(doc, xml, child));
    });

    // Inputs without a type take the type of the definition's port of that name.
    Mtlx_Definition def = mtlx_resolve_node_definition(doc, &node);
    if (def.found) {
        for (Mtlx_Input& in : node.inputs) {
            // A type written in the document wins, and an input without a name cannot be matched
            // to a port.
            if (!in.type.empty() || in.name.empty()) continue;
            std::string_view type;
            // A definition from the document is asked first; the built-in one fills in only if
            // that gave no type.
            if (def.document_def) {
                for (const Mtlx_Port_Def& port : def.document_def->inputs)
                    if (port.name == in.name && !port.type.empty()) {
                        type = port.type;
                        break;
                    }
            }
            if (type.empty() && def.bundled_def) {
                for (const Mtlx_Port_Def& port : def.bundled_def->inputs)
                    if (port.name == in.name && !port.type.empty()) {
                        type = port.type;
                        break;
                    }
            }
            if (type.empty()) continue;
            in.type = mtlx_alloc_string(doc, type);
            // The value was first parsed without a type and so stored as a String. An untyped
            // "0.5" on a float port is parsed again here and becomes the Float 0.5.
            if (!in.value.text.empty()) {
                Mtlx_Parsed_Value parsed = mtlx_parse_value(in.type, in.value.text);
                if (parsed.ok) {
                    in.value.kind = parsed.kind;
                    in.value.payload = parsed.payload;
                    in.value.has_value = true;
                }
            }
        }
    }
    return node;
}

// Any child that is not an output, input or token is taken as a node. Its tag becomes the node's
// category.
Mtlx_Nodegraph parse_nodegraph_element(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element) {
    Mtlx_Nodegraph graph(doc->allocator);
    graph.name = _attr(doc, xml, element, "name");
    graph.nodedef = _attr(doc, xml, element, "nodedef");
    graph.fileprefix = _attr(doc, xml, element, "fileprefix");
    _for_each_child_element(xml, element, [&](uint32_t child, std::string_view tag) {
        if (tag == "output") graph.outputs.push_back(parse_output_element(doc, xml, child));
        else if (tag == "input") graph.inputs.push_back(parse_input_element(doc, xml, child));
        else if (tag == "token") graph.tokens.push_back(parse_token_element(doc, xml, child));
        else graph.nodes.push_back(parse_node_element(doc, xml, child));
    });
    return graph;
}

// ===========================================================================
// Documents

static constexpr int MAX_INCLUDE_DEPTH = 16;

// parse_materialx_xml takes unknown top-level tags for nodes, so this list keeps the other known
// elements from becoming nodes.
static bool _is_skipped_top_level(std::string_view tag) {
    static constexpr std::string_view SKIPPED[] = {
        "implementation", "look",      "lookgroup", "propertyassign", "materialassign", "visibility",
        "collection",     "geominfo",  "typedef",   "attributelist",  "cms",            "cmsconfig",
        "comment",        "output",    "input",     "token",
    };
    for (std::string_view s : SKIPPED)
        if (tag == s) return true;
    return false;
}

// Reads the referenced file into the same document, at the point where the include stands. A
// reference that cannot be read is reported and skipped, and the including document carries on.
static void _include(Mtlx_Document* doc, const Xml_Tree& xml, uint32_t element, std::string_view base_dir,
                     Mtlx_Include_Set* visited, int depth) {
    Mtlx_Attribute_Lookup href = get_attribute_val(xml, element, "href");
    if (!href.found || href.value.empty()) return;
    // Text without a directory of its own (a package member, a nameless
    // string) has nothing to anchor a relative include to: reading it from the
    // working directory would pick up an unrelated file. It is recorded for the
    // caller, which may find it elsewhere, and not read here.
    if (base_dir.empty() && href.value[0] != '/') {
        logging::warn(logging::Category::Material,
                      "MaterialX include '%s' has no directory to resolve against; skipped", href.value);
        doc->includes.push_back(mtlx_alloc_string(doc, href.value));
        return;
    }
    std::string path = href.value[0] == '/' ? std::string(href.value) : mtlx_path_join_clean(base_dir, href.value);
    // The path is marked before the file is read, so files that include each other do not loop and
    // one that fails is not tried again.
    if (visited->paths.count(path)) return;
    visited->paths.insert(path);

    // Holds the file text until the nested parse below returns, since the tree built there points
    // into it.
    common::Temp_Scope scratch;
    _File_Text file = _read_regular_file(path, common::temp_allocator());
    if (!file.ok) {
        logging::warn(logging::Category::Material, "Failed to include MaterialX file '%s': %s", path,
                      common::file_problem(path));
        return;
    }
    // The same file reached under another spelling is read once.
    if (visited->identities.count(file.identity)) return;
    visited->identities.insert(file.identity);
    doc->includes.push_back(mtlx_alloc_string(doc, path));
    // Relative includes inside the file are resolved against its own directory. The visited set is
    // shared through all levels, and the depth grows by one.
    parse_materialx_xml(doc, file.text, mtlx_path_directory(path), visited, depth + 1);
}

// What an XML error means, in words.
static const char* _xml_error_words(Xml_Error e) {
    switch (e) {
        case Xml_Error::Unexpected_End: return "the text ends inside a tag, comment, reference or element";
        case Xml_Error::Invalid_Name: return "a tag or attribute name does not start like a name";
        case Xml_Error::Expected_Equals: return "an attribute name is not followed by '='";
        case Xml_Error::Expected_Quote: return "an attribute value is not in quotes";
        case Xml_Error::Duplicate_Attribute: return "an attribute is given twice in one tag";
        case Xml_Error::Invalid_Tag: return "a tag holds something that does not belong (a missing '>'?)";
        case Xml_Error::Invalid_Reference: return "an unknown entity or a bad character reference";
        case Xml_Error::Mismatched_End_Tag: return "an end tag closes another element than the one open";
        case Xml_Error::Unmatched_End_Tag: return "an end tag closes no open element";
        case Xml_Error::Text_Outside_Root: return "text stands outside the root element";
        case Xml_Error::Multiple_Roots: return "a second top-level element";
        case Xml_Error::Invalid_Markup: return "a malformed comment, CDATA section or declaration";
        // Also stands in for codes without words of their own.
        default: return "the XML cannot be read";
    }
}

// Reads one file's text into the document; _include calls it again for nested files. Each failure
// return comes before anything is written to the document, so a refused text adds nothing. Success
// does not mean that its includes loaded.
bool parse_materialx_xml(Mtlx_Document* doc, std::string_view text, std::string_view base_dir,
                         Mtlx_Include_Set* visited, int depth, std::string* error_out) {
    auto fail = [&](std::string why) {
        if (error_out != nullptr) *error_out = std::move(why);
        return false;
    };
    // The outermost document is depth 0, so includes at depth 16 are still read and one at depth
    // 17 is refused.
    if (depth > MAX_INCLUDE_DEPTH) {
        logging::error(logging::Category::Material, "MaterialX includes nest deeper than %d files", MAX_INCLUDE_DEPTH);
        return fail(common::format("includes nest deeper than %d files", MAX_INCLUDE_DEPTH));
    }
    // The XML tree is needed only during this call; what the document keeps is copied into its own
    // memory on the way.
    common::Temp_Scope scratch;
    Xml_Tree xml(common::temp_allocator());
    size_t offset = 0;
    Xml_Error error = xml_parse(text, &xml, &offset);
    if (error != Xml_Error::None) {
        // Where: line and column (in bytes, from 1) of the offset.
        const std::string_view before = text.substr(0, offset);
        const size_t line = 1 + (size_t)std::count(before.begin(), before.end(), '\n');
        const size_t line_start = before.rfind('\n');
        // For the text "<a>", a line break and "<b", reading fails at offset 6. One line break
        // comes before it, at offset 3, so the line is 2 and the column is 6 - 4 + 1 = 3.
        const size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        std::string why = common::format("line %d, column %d: %s", line, column, _xml_error_words(error));
        logging::error(logging::Category::Material, "MaterialX XML parse error at %s", why);
        return fail(std::move(why));
    }
    if (xml.elements.empty()) return fail("the document holds no element");
    std::string_view root_tag = xml.elements[0].tag;
    if (root_tag != "materialx") {
        logging::error(logging::Category::Material, "Expected root element <materialx>, got <%s>", root_tag);
        return fail(common::format("the root element is <%s>, not <materialx>", root_tag));
    }
    // Only the outermost root sets the document's properties; an included file must not overwrite
    // them.
    if (depth == 0) {
        Mtlx_Attribute_Lookup a;
        if ((a = get_attribute_val(xml, 0, "version")).found) doc->version = mtlx_alloc_string(doc, a.value);
        if ((a = get_attribute_val(xml, 0, "colorspace")).found) doc->colorspace = mtlx_alloc_string(doc, a.value);
        if ((a = get_attribute_val(xml, 0, "namespace")).found) doc->namespace_ = mtlx_alloc_string(doc, a.value);
        if ((a = get_attribute_val(xml, 0, "fileprefix")).found) doc->fileprefix = mtlx_alloc_string(doc, a.value);
    }
    // An included file's own root prefix applies to the paths of what it
    // defines (the document's prefix belongs to the document's own elements).
    Mtlx_Attribute_Lookup own_prefix;
    if (depth > 0) own_prefix = get_attribute_val(xml, 0, "fileprefix");
    const std::string_view include_prefix = own_prefix.found ? mtlx_alloc_string(doc, own_prefix.value) : "";
    // Records whether a prefix was given as well as its text, so an included file with an empty
    // prefix differs from one with none. Nodes inside a graph are not marked themselves; their
    // graph is.
    auto mark = [&](auto& element) {
        element.has_include_fileprefix = own_prefix.found;
        element.include_fileprefix = include_prefix;
    };
    _for_each_child_element(xml, 0, [&](uint32_t child, std::string_view tag) {
        if (tag == "nodegraph") {
            doc->nodegraphs.push_back(parse_nodegraph_element(doc, xml, child));
            mark(doc->nodegraphs.back());
        } else if (tag == "nodedef") {
            doc->nodedefs.push_back(parse_nodedef_element(doc, xml, child));
        } else if (tag == "include" || tag == "xi:include") {
            // Handled at its place among the siblings, so definitions from the included file are
            // in the document before the elements that follow are parsed.
            _include(doc, xml, child, base_dir, visited, depth);
        } else if (_is_skipped_top_level(tag)) {
            // Leaves only the callback; the loop goes on with the next child.
            return;
        } else {
            doc->nodes.push_back(parse_node_element(doc, xml, child));
            mark(doc->nodes.back());
        }
    });
    return true;
}

// With an empty base_dir, relative includes are recorded but not read. On success the caller
// receives the document; on failure it is destroyed here and the error text says why.
Mtlx_Parse_Result mtlx_parse_document_from_string(std::string_view text, std::string_view base_dir,
                                                  std::pmr::memory_resource* allocator) {
    Mtlx_Parse_Result result;
    Mtlx_Document* doc = mtlx_document_create(allocator);
    if (doc == nullptr) return result;
    // Fresh for each load, so a file included by one document can still be read for another.
    Mtlx_Include_Set visited;
    visited.paths.reserve(16);
    if (!parse_materialx_xml(doc, text, base_dir, &visited, 0, &result.error)) {
        mtlx_document_destroy(doc);
        return result;
    }
    result.document = doc;
    result.ok = true;
    return result;
}

Mtlx_Parse_Result mtlx_parse_document_from_file(std::string_view path, std::pmr::memory_resource* allocator) {
    Mtlx_Parse_Result result;
    std::string p(path);
    // The document is created before the scratch scope opens: a caller may
    // pass the temporary allocator itself.
    Mtlx_Document* doc = mtlx_document_create(allocator);
    if (doc == nullptr) return result;
    bool ok = false;
    {
        common::Temp_Scope scratch;
        // The count before the read is compared with the count after it, which shows whether a
        // failure came from memory.
        const uint64_t failures = common::allocation_failures();
        _File_Text file = _read_regular_file(p, common::temp_allocator());
        if (!file.ok && common::allocation_failures() != failures) {
            // Not the file's fault: the load it belongs to is refused, and
            // said, for want of memory.
            result.error = "out of memory while it was read";
            common::note_unmade(common::format("the file %s could not be read", p));
        } else if (!file.ok) {
            std::string why = common::file_problem(p);
            // The cause is looked up after the failure and may come back empty, for example if the
            // problem has gone by then; a general phrase then keeps the error from being blank.
            result.error = why.empty() ? std::string("it cannot be read") : why;
            logging::error(logging::Category::Material, "Failed to read MaterialX file '%s': %s", p, result.error);
        } else {
            Mtlx_Include_Set visited;
            visited.paths.reserve(16);
            // Must run inside the scratch scope, because the file text lives in temporary memory.
            // Includes are resolved against the directory of this file.
            ok = parse_materialx_xml(doc, file.text, mtlx_path_directory(path), &visited, 0, &result.error);
        }
    }
    // Common exit for a failed read and a failed parse: the document made at the start is
    // released, and the result carries only the error.
    if (!ok) {
        mtlx_document_destroy(doc);
        return result;
    }
    result.document = doc;
    result.ok = true;
    return result;
}

}  // namespace materialx
