// Kernel signatures and the entry thunks generated for them.
//
// The thunk of a kernel needs to know, for each parameter position, where the
// value comes from (a buffer binding or a thread id); the parameter types are
// taken from the kernel's own function type by the generated code, so the
// scanner never has to understand C++ types.
#include <cstring>
#include <initializer_list>

#include "common/format.h"
#include "rhi/shader_compiler.h"

namespace rhi {

namespace {

// End is both the default kind and the sign that the text has run out. Lexer::next() keeps
// returning it from then on, so a loop that pulls tokens has to test for it or it would never
// finish.
enum class Tok_Kind { Ident, Number, Punct, Literal, End };

// The text is a view into the scanned source, so a token is valid only while that source is alive.
// The scanners copy names into strings before they put them in a signature.
struct Token {
    Tok_Kind kind = Tok_Kind::End;
    std::string_view text;
};

// Plain ASCII ranges keep the result independent of the locale. Any other byte, such as part of a
// UTF-8 sequence, fails both tests and comes out of next() as a one-character Punct token.
bool _ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool _ident_char(char c) { return _ident_start(c) || (c >= '0' && c <= '9'); }

// Splits C++ text into tokens. Comments are skipped; string and character
// literals are single tokens; every punctuation character is its own token
// (so ">>" closes two template lists and "[[" opens two brackets).
struct Lexer {
    std::string_view s;
    // Offset of the next unread character. It may end up beyond s.size() after a broken literal,
    // so compare it with < or >= and not with ==.
    size_t i = 0;

    // Blanks, comments and directives can follow each other in any order, so each skip restarts
    // the loop. Once none applies, the first character decides the kind of token.
    Token next() {
        for (;;) {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' ||
                                    s[i] == '\v'))
                ++i;
            if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '*') {
                size_t end = s.find("*/", i + 2);
                i = end == std::string_view::npos ? s.size() : end + 2;
                continue;
            }
            // Preprocessor line markers and directives left in the text.
            if (i < s.size() && s[i] == '#' && _at_line_start()) {
                while (i < s.size() && s[i] != '\n') {
                    // A backslash before the newline continues the directive. Stepping over that
                    // newline keeps the continued lines of a macro body from being read as
                    // ordinary tokens.
                    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                    ++i;
                }
                continue;
            }
            break;
        }
        if (i >= s.size()) return {Tok_Kind::End, {}};
        size_t start = i;
        char c = s[i];
        if (_ident_start(c)) {
            while (i < s.size() && _ident_char(s[i])) ++i;
            // Raw string literal: R"delim( ... )delim" (with an optional prefix).
            std::string_view word = s.substr(start, i - start);
            // The quote must touch the word: R"(a)" is one literal, while R "a" is an identifier
            // followed by a literal. Raw strings need their own reader because backslashes and
            // quotes inside them have no special meaning.
            if (i < s.size() && s[i] == '"' &&
                (word == "R" || word == "uR" || word == "UR" || word == "LR" || word == "u8R"))
                return _raw_string(start);
            if (i < s.size() && (s[i] == '"' || s[i] == '\'') &&
                (word == "u" || word == "U" || word == "L" || word == "u8"))
                return _quoted(start, s[i]);
            return {Tok_Kind::Ident, s.substr(start, i - start)};
        }
        if (c >= '0' && c <= '9') {
            // A sign belongs to the number only straight after an exponent letter, so 1e+5 is one
            // token while 1+5 is three. Looking at s[i - 1] stays in range because the first
            // character is a digit and passes the first test. The apostrophe covers digit
            // separators such as 1'000.
            while (i < s.size() && (_ident_char(s[i]) || s[i] == '.' || s[i] == '\'' ||
                                    ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E' ||
                                                                      s[i - 1] == 'p' || s[i - 1] == 'P'))))
                ++i;
            return {Tok_Kind::Number, s.substr(start, i - start)};
        }
        if (c == '"' || c == '\'') return _quoted(start, c);
        ++i;
        return {Tok_Kind::Punct, s.substr(start, 1)};
    }

    // Only spaces and tabs may stand between the line start and i. This tells a directive from a #
    // in the middle of a line, which next() returns as punctuation.
    bool _at_line_start() const {
        size_t j = i;
        while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
        return j == 0 || s[j - 1] == '\n';
    }
    // Called with start at the literal's first character, prefix included. Searching for the quote
    // from there steps over a prefix such as u8 and leaves i on the first character of the
    // contents.
    Token _quoted(size_t start, char quote) {
        i = s.find(quote, start) + 1;
        // Stopping at a newline limits the damage of an unclosed quote to its own line, unless a
        // backslash comes before that newline.
        while (i < s.size() && s[i] != quote && s[i] != '\n') {
            // An escape takes two characters, so \" does not close the string. A backslash as the
            // last character of the text moves i one past the size; substr clamps the length and
            // next() then reports End.
            if (s[i] == '\\') ++i;
            ++i;
        }
        if (i < s.size()) ++i;
        return {Tok_Kind::Literal, s.substr(start, i - start)};
    }
    // Expects i on the opening quote, as next() leaves it after reading the prefix word. If the
    // opening parenthesis or the closing sequence is missing, the token runs to the end of the
    // text.
    Token _raw_string(size_t start) {
        size_t open = s.find('(', i);
        if (open == std::string_view::npos) {
            i = s.size();
            return {Tok_Kind::Literal, s.substr(start)};
        }
        // The literal ends only at a parenthesis, the same delimiter and a quote. For R"x(a)x" the
        // delimiter is x, so the search is for )x" and a plain )" inside the contents does not end
        // it.
        std::string close = ")";
        close.append(s.substr(i + 1, open - i - 1));
        close.push_back('"');
        size_t end = s.find(close, open);
        i = end == std::string_view::npos ? s.size() : end + close.size();
        return {Tok_Kind::Literal, s.substr(start, i - start)};
    }
};

// Compares text without regard to kind. A literal keeps its quotes in the text, so the string "("
// is three characters long and is not mistaken for the bracket.
bool _is(const Token& t, const char* text) { return t.kind != Tok_Kind::End && t.text == text; }

// Angle brackets count as nesting here and in _closes, so the comma in Pair<int, float> does not
// split a parameter or a declarator.
bool _opens(const Token& t) {
    return t.kind == Tok_Kind::Punct && (t.text == "(" || t.text == "[" || t.text == "{" || t.text == "<");
}
bool _closes(const Token& t) {
    return t.kind == Tok_Kind::Punct && (t.text == ")" || t.text == "]" || t.text == "}" || t.text == ">");
}

// Maps an attribute name to the value source it stands for. Each table built from it lists the
// attributes accepted for one kind of function, besides buffer(n), which _classify_param handles
// itself.
struct Thread_Attribute {
    const char* name;
    Kernel_Param_Source source;
};
// Also the default table of _classify_param, which compares its pointer with this array to choose
// the wording of an error.
const Thread_Attribute THREAD_ATTRIBUTES[] = {
    {"thread_position_in_grid", Kernel_Param_Source::Thread_Position_In_Grid},
    {"threadgroup_position_in_grid", Kernel_Param_Source::Threadgroup_Position_In_Grid},
    {"thread_position_in_threadgroup", Kernel_Param_Source::Thread_Position_In_Threadgroup},
    {"thread_index_in_threadgroup", Kernel_Param_Source::Thread_Index_In_Threadgroup},
    {"threads_per_grid", Kernel_Param_Source::Threads_Per_Grid},
    {"threads_per_threadgroup", Kernel_Param_Source::Threads_Per_Threadgroup},
    {"threadgroups_per_grid", Kernel_Param_Source::Threadgroups_Per_Grid},
};

// Attributes that only qualify a parameter and say nothing about its value.
bool _is_ignored_attribute(std::string_view word) { return word == "maybe_unused" || word == "gnu"; }

// Vertex and fragment functions have separate tables, so [[vertex_id]] on a fragment parameter or
// [[stage_in]] on a vertex parameter is refused as unsupported.
const Thread_Attribute VERTEX_ATTRIBUTES[] = {
    {"vertex_id", Kernel_Param_Source::Vertex_Id},
    {"instance_id", Kernel_Param_Source::Instance_Id},
};
const Thread_Attribute FRAGMENT_ATTRIBUTES[] = {
    {"stage_in", Kernel_Param_Source::Stage_In},
};

// Turns the tokens in [begin, end) back into C++ text. The original spacing is lost, so "A + 1"
// becomes "A+1" and "ns :: V" becomes "ns::V".
std::string _join(const std::vector<Token>& tokens, size_t begin, size_t end) {
    std::string out;
    for (size_t k = begin; k < end; ++k) {
        // A space is needed only between two words, or "unsigned int" would fuse into one
        // identifier. The test for a non-empty result comes first and keeps tokens[k - 1] from
        // being read when k is 0.
        if (!out.empty() && (tokens[k].kind == Tok_Kind::Ident || tokens[k].kind == Tok_Kind::Number) &&
            (tokens[k - 1].kind == Tok_Kind::Ident || tokens[k - 1].kind == Tok_Kind::Number))
            out.push_back(' ');
        out.append(tokens[k].text);
    }
    return out;
}

// Reads the attribute items of one parameter (the tokens between its `[[` and
// `]]` pairs) and decides where its value comes from.
bool _classify_param(const std::vector<Token>& p, std::string_view kernel, size_t index, Kernel_Param* out,
                     std::string* error, const Thread_Attribute* attributes = THREAD_ATTRIBUTES,
                     size_t attribute_count = sizeof(THREAD_ATTRIBUTES) / sizeof(THREAD_ATTRIBUTES[0]),
                     const char* what = "kernel") {
    bool found = false;
    // Keeps the first attribute that was not recognised. It is reported only if the parameter
    // turns out to have no value attribute at all.
    std::string unsupported;
    // A specifier starts at two adjacent brackets. For "p [[buffer(0)]]" the tokens are p [ [
    // buffer ( 0 ) ] ], so the match is at k = 1 and the items start at 3. A single bracket, as in
    // an array bound, is passed over.
    for (size_t k = 0; k + 1 < p.size(); ++k) {
        if (!(_is(p[k], "[") && _is(p[k + 1], "["))) continue;
        // One attribute specifier: items separated by commas at depth 0.
        size_t j = k + 2;
        while (j < p.size()) {
            if (_is(p[j], "]")) break;
            size_t item = j;
            int depth = 0;
            // Finds the end of one item. Counting parentheses keeps buffer(f(1, 2)) whole, because
            // its comma is at depth 2 and does not end the item.
            while (j < p.size()) {
                if (_is(p[j], "(")) ++depth;
                if (_is(p[j], ")")) --depth;
                if (depth == 0 && (_is(p[j], ",") || _is(p[j], "]"))) break;
                ++j;
            }
            // Item tokens [item, j): name, optional namespace, optional (args).
            size_t name = item;
            while (name + 2 < j && _is(p[name + 1], ":") && _is(p[name + 2], ":")) name += 3;
            // Each "::" is two Punct tokens, so the loop above moves by three to pass one
            // namespace. In ns::buffer(1) it goes from ns to buffer, and only that last word is
            // compared.
            if (name < j && p[name].kind == Tok_Kind::Ident) {
                std::string_view word = p[name].text;
                bool matched = false;
                // The buffer attribute counts only with an argument list that closes the item. A
                // bare [[buffer]] falls through to the table search and ends up as unsupported.
                if (word == "buffer" && name + 1 < j && _is(p[name + 1], "(") && _is(p[j - 1], ")")) {
                    if (found) {
                        *error = common::format("%s '%s': parameter %d has two value attributes", what, kernel,
                                                index + 1);
                        return false;
                    }
                    out->source = Kernel_Param_Source::Buffer;
                    // The index is kept as source text and not evaluated, so it may be a constant
                    // or an expression. The generated code leaves its value to the compiler.
                    out->buffer_index = _join(p, name + 2, j - 1);
                    found = matched = true;
                } else {
                    for (size_t ai = 0; ai < attribute_count; ++ai) {
                        const Thread_Attribute& a = attributes[ai];
                        // Attributes from the table take no arguments: the name must be the item's
                        // last token, so [[vertex_id(0)]] does not match.
                        if (word != a.name || name + 1 != j) continue;
                        if (found) {
                            *error = common::format("%s '%s': parameter %d has two value attributes", what, kernel,
                                                    index + 1);
                            return false;
                        }
                        out->source = a.source;
                        found = matched = true;
                    }
                }
                if (!matched && unsupported.empty() && !_is_ignored_attribute(word)) unsupported.assign(word);
            }
            if (j < p.size() && _is(p[j], ",")) ++j;
        }
        // j is on the first closing bracket or at the end, and the loop's ++k moves past it.
        // Scanning goes on because a parameter can carry several specifiers, for example
        // [[maybe_unused]] in front and the value attribute after the name.
        k = j;
    }
    if (found) return true;
    // Without a value source no argument can be generated, so this is an error and not a default.
    // Positions in messages count from 1, while index counts from 0.
    if (!unsupported.empty())
        *error = common::format("%s '%s': parameter %d: attribute [[%s]] is not supported", what, kernel, index + 1,
                                unsupported);
    else
        *error = common::format("%s '%s': parameter %d has no %s attribute", what, kernel, index + 1,
                                attributes == THREAD_ATTRIBUTES ? "[[buffer(n)]] or thread" : "[[buffer(n)]] or stage");
    return false;
}

}  // namespace

// Whether one of `words` appears as an identifier outside comments and
// literals, or in a preprocessor directive (a macro could spell it).
static bool _source_mentions(std::string_view source, std::initializer_list<std::string_view> words) {
    // First pass: real identifiers. The lexer has already dropped comments, literals and
    // directives, so a match here is a word in the code itself.
    Lexer lex{source};
    for (Token t = lex.next(); t.kind != Tok_Kind::End; t = lex.next())
        if (t.kind == Tok_Kind::Ident)
            for (std::string_view w : words)
                if (t.text == w) return true;
    // Second pass: the lexer skips directives, so the raw text is searched for them. A raw hit may
    // also lie in a comment or a string, which is why it counts only if its line begins with #.
    for (std::string_view w : words) {
        size_t at = 0;
        while ((at = source.find(w, at)) != std::string_view::npos) {
            // Whole words only: "kernel" must not match inside "my_kernel" or "kernel_size".
            bool left = at == 0 || !_ident_char(source[at - 1]);
            bool right = at + w.size() >= source.size() || !_ident_char(source[at + w.size()]);
            if (left && right) {
                size_t line = source.rfind('\n', at);
                line = line == std::string_view::npos ? 0 : line + 1;
                while (line < at && (source[line] == ' ' || source[line] == '\t')) ++line;
                if (source[line] == '#') return true;
            }
            at += w.size();
        }
    }
    return false;
}

// True does not prove that a kernel is declared, since a variable called kernel counts too. False
// means that the word is neither an identifier in the code nor on a line that starts a directive.
bool source_mentions_kernel(std::string_view source) { return _source_mentions(source, {"kernel"}); }

bool source_mentions_stage_function(std::string_view source) {
    return _source_mentions(source, {"vertex", "fragment"});
}

// Reads a parameter list whose "(" was just taken, up to the matching ")",
// split at commas at depth 0; "()" and "(void)" give no parameters. False
// when the text ends first.
static bool _read_parameter_list(Lexer& lex, std::vector<std::vector<Token>>* params) {
    // Starts with one empty parameter, so tokens can be appended before a comma has been seen. An
    // empty list therefore looks like a single empty parameter, which the check at the end
    // removes.
    params->assign(1, {});
    int depth = 0;
    for (Token t = lex.next();; t = lex.next()) {
        if (t.kind == Tok_Kind::End) return false;
        // This test has to come before the depth is changed: the closing parenthesis of the list
        // has no counterpart here and would take the depth to -1. Parentheses inside a parameter,
        // as in buffer(0), are met at a greater depth.
        if (depth == 0 && _is(t, ")")) break;
        if (_opens(t)) ++depth;
        if (_closes(t)) --depth;
        if (depth == 0 && _is(t, ",")) {
            params->emplace_back();
            continue;
        }
        params->back().push_back(t);
    }
    const std::vector<Token>& first = (*params)[0];
    if (params->size() == 1 && (first.empty() || (first.size() == 1 && _is(first[0], "void")))) params->clear();
    return true;
}

// Walks the text once, with t as the current token. Each marker must be followed by optional
// attributes, void, a name and a parameter list; anything else sets *error and returns false, with
// the kernels read so far still in the vector. Parameters of a forward declaration need value
// attributes as well, because they are classified before the declaration is told from a
// definition.
bool scan_kernel_signatures(std::string_view text, std::vector<Kernel_Signature>* kernels, std::string* error) {
    kernels->clear();
    // Runs parallel to *kernels: entry k tells whether the body of kernel k has been seen. Whoever
    // adds to one must add to the other.
    std::vector<bool> defined;
    Lexer lex{text};
    Token t = lex.next();
    while (t.kind != Tok_Kind::End) {
        if (!(t.kind == Tok_Kind::Ident && t.text == KERNEL_SCAN_MARKER)) {
            t = lex.next();
            continue;
        }
        t = lex.next();
        // Attribute specifiers before the return type.
        while (_is(t, "[")) {
            // For [[x]] the depth runs 1, 2, 1, 0 and the loop stops with t on the token after the
            // specifier. The outer loop then handles a further specifier directly behind it.
            int depth = 0;
            do {
                if (_is(t, "[")) ++depth;
                if (_is(t, "]")) --depth;
                t = lex.next();
            } while (depth > 0 && t.kind != Tok_Kind::End);
        }
        if (!_is(t, "void")) {
            *error = common::format("a kernel must return void (found %q)", std::string(t.text));
            return false;
        }
        Token name = lex.next();
        if (name.kind != Tok_Kind::Ident) {
            *error = "a kernel declaration has no name";
            return false;
        }
        // This call also consumes the parenthesis, which _read_parameter_list relies on.
        if (!_is(lex.next(), "(")) {
            *error = common::format("kernel '%s': expected a parameter list", std::string(name.text));
            return false;
        }
        std::vector<std::vector<Token>> params;
        if (!_read_parameter_list(lex, &params)) {
            *error = common::format("kernel '%s': unterminated parameter list", std::string(name.text));
            return false;
        }
        Kernel_Signature sig;
        sig.name.assign(name.text);
        for (size_t k = 0; k < params.size(); ++k) {
            Kernel_Param param;
            if (!_classify_param(params[k], sig.name, k, &param, error)) return false;
            sig.params.push_back(std::move(param));
        }
        t = lex.next();
        // Skip trailing attributes / qualifiers up to the body or the end of the declaration.
        while (t.kind != Tok_Kind::End && !_is(t, "{") && !_is(t, ";")) t = lex.next();
        // The body is not skipped. The main loop goes on from the brace and passes over its tokens
        // one by one until the next marker.
        bool is_definition = _is(t, "{");
        size_t existing = kernels->size();
        for (size_t k = 0; k < kernels->size(); ++k)
            if ((*kernels)[k].name == sig.name) existing = k;
        // One entry is kept per name, at the place where the name first appeared. The first
        // definition replaces an earlier declaration, so its signature is the one used; later
        // declarations and definitions of that name are ignored.
        if (existing == kernels->size()) {
            kernels->push_back(std::move(sig));
            defined.push_back(is_definition);
        } else if (is_definition && !defined[existing]) {
            (*kernels)[existing] = std::move(sig);
            defined[existing] = true;
        }
    }
    return true;
}

// Returns C++ text that refers to the kernels by name, so it has to be compiled after their
// declarations. For k with [[buffer(0)]] and [[thread_position_in_grid]] the call has two
// arguments: buffer_argument<lmk_entry_param<0, F>>(args, (0)) and
// thread_argument<lmk_entry_param<1, F>>(ids.thread_position_in_grid).
std::string generate_entry_thunks(const std::vector<Kernel_Signature>& kernels) {
    // Indexed by the numeric value of Kernel_Param_Source, so the entries must stay in the order
    // of that enum. Buffer parameters take the other branch below and do not read this table.
    static const char* const FIELD[] = {
        "",
        "ids.thread_position_in_grid",
        "ids.threadgroup_position_in_grid",
        "ids.thread_position_in_threadgroup",
        "ids.thread_index_in_threadgroup",
        "ids.threads_per_grid",
        "ids.threads_per_threadgroup",
        "ids.threadgroups_per_grid",
    };
    if (kernels.empty()) return {};
    std::string out;
    // Emitted once, ahead of the thunks that use it. The template peels one parameter type off the
    // function type per step: index 2 of (A, B, C) becomes index 1 of (B, C), then index 0 of (C),
    // which gives C.
    out.append(
        "\n// Entry thunks: the device's calling convention mapped onto each kernel's parameters.\n"
        "template <unsigned I, class F> struct lmk_entry_param_of;\n"
        "template <unsigned I, class R, class A0, class... A> struct lmk_entry_param_of<I, R (*)(A0, A...)> {\n"
        "    using type = typename lmk_entry_param_of<I - 1, R (*)(A...)>::type;\n"
        "};\n"
        "template <class R, class A0, class... A> struct lmk_entry_param_of<0, R (*)(A0, A...)> {\n"
        "    using type = A0;\n"
        "};\n"
        "template <unsigned I, class F> using lmk_entry_param = typename lmk_entry_param_of<I, F>::type;\n");
    for (const Kernel_Signature& k : kernels) {
        // The name is used three times: in the exported symbol after the prefix, in decltype to
        // obtain the parameter types, and in the call. The call is left open here and closed after
        // the arguments.
        common::format_append(out,
                              "extern \"C\" [[gnu::visibility(\"default\")]] void %s%s(const Lmk_Dispatch_Args* args, "
                              "Lmk_Uint3 begin, Lmk_Uint3 end) {\n"
                              "    using F = decltype(&%s);\n"
                              "    lmk_prelude::for_each_thread(args, begin, end, [&](const lmk_prelude::Thread_Ids& "
                              "ids) {\n"
                              "        (void)ids;\n"
                              "        %s(",
                              std::string(ENTRY_THUNK_PREFIX), k.name, k.name, k.name);
        for (size_t i = 0; i < k.params.size(); ++i) {
            const Kernel_Param& p = k.params[i];
            if (i) out.append(",\n            ");
            // The index text is wrapped in parentheses, so an expression reaches buffer_argument
            // as a single argument even if it contains a comma.
            if (p.source == Kernel_Param_Source::Buffer)
                common::format_append(out, "lmk_prelude::buffer_argument<lmk_entry_param<%d, F>>(args, (%s))", i,
                                      p.buffer_index);
            else
                common::format_append(out, "lmk_prelude::thread_argument<lmk_entry_param<%d, F>>(%s)", i,
                                      FIELD[u32(p.source)]);
        }
        out.append(");\n    });\n}\n");
    }
    return out;
}

}  // namespace rhi

// ---------------------------------------------------------------------------
// Vertex and fragment functions.

namespace rhi {

namespace {

// Skips one attribute specifier `[[ ... ]]` starting at tokens[k] (the first
// `[`), collecting its item names; returns the index after it.
size_t _skip_attributes(const std::vector<Token>& t, size_t k, std::vector<std::string_view>* names) {
    int depth = 0;
    size_t j = k;
    // Set when an item begins and cleared by its first identifier. Without it, words in an item's
    // arguments, such as locn0 above, would be collected as names too.
    bool item_start = false;
    for (; j < t.size(); ++j) {
        if (_is(t[j], "[")) {
            ++depth;
            if (depth == 2) item_start = true;
            continue;
        }
        if (_is(t[j], "]")) {
            if (--depth == 0) return j + 1;
            continue;
        }
        if (depth == 2 && _is(t[j], ",")) {
            item_start = true;
            continue;
        }
        if (depth == 2 && item_start && t[j].kind == Tok_Kind::Ident) {
            if (names) names->push_back(t[j].text);
            item_start = false;
        }
    }
    return j;
}

// The members of `struct name { ... };` in the text. False when no
// definition of that name is found.
bool _struct_members(std::string_view text, std::string_view name, std::vector<Stage_Member>* members,
                     std::string* error) {
    // Uses a lexer of its own from the start of the text, because the record is usually defined
    // before the function that uses it. The first definition with a matching name is taken.
    Lexer lex{text};
    std::vector<Token> window;
    Token t = lex.next();
    while (t.kind != Tok_Kind::End) {
        if (!(t.kind == Tok_Kind::Ident && (t.text == "struct" || t.text == "class"))) {
            t = lex.next();
            continue;
        }
        t = lex.next();
        // struct alignas(16) Name / struct [[attr]] Name
        while (_is(t, "alignas") || _is(t, "[")) {
            if (_is(t, "alignas")) {
                t = lex.next();
                int depth = 0;
                do {
                    if (_is(t, "(")) ++depth;
                    if (_is(t, ")")) --depth;
                    t = lex.next();
                } while (depth > 0 && t.kind != Tok_Kind::End);
            } else {
                int depth = 0;
                do {
                    if (_is(t, "[")) ++depth;
                    if (_is(t, "]")) --depth;
                    t = lex.next();
                } while (depth > 0 && t.kind != Tok_Kind::End);
            }
        }
        // The loop continues without reading on, since the current token may itself be struct or
        // class and has to be examined again.
        if (!(t.kind == Tok_Kind::Ident && t.text == name)) continue;
        t = lex.next();
        if (!_is(t, "{")) continue;  // a declaration or a use
        // Body tokens up to the matching brace, split into member declarations.
        std::vector<std::vector<Token>> decls(1);
        // Counts braces and parentheses, so a semicolon inside a nested struct or an initialiser
        // does not end the member declaration.
        int depth = 0;
        for (t = lex.next(); t.kind != Tok_Kind::End; t = lex.next()) {
            if (depth == 0 && _is(t, "}")) break;
            if (_is(t, "{") || _is(t, "(")) ++depth;
            if (_is(t, "}") || _is(t, ")")) --depth;
            if (depth == 0 && (_is(t, ";"))) {
                decls.emplace_back();
                continue;
            }
            decls.back().push_back(t);
        }
        members->clear();
        for (const std::vector<Token>& d : decls) {
            if (d.empty()) continue;
            std::string_view first = d[0].text;
            if (first == "static" || first == "using" || first == "typedef" || first == "friend" ||
                first == "template" || first == "enum" || first == "static_assert" || first == "public" ||
                first == "private" || first == "protected")
                continue;
            // Attributes out, remembering their names; the rest is type and declarators.
            std::vector<Token> rest;
            std::vector<std::string_view> attrs;
            bool function = false;
            // Attributes have to go before the name is looked for. In "[[position]] float4 pos"
            // the search below would stop at the first bracket and find no name.
            for (size_t k = 0; k < d.size();) {
                if (_is(d[k], "[") && k + 1 < d.size() && _is(d[k + 1], "[")) {
                    k = _skip_attributes(d, k, &attrs);
                    continue;
                }
                // A parenthesis alone is not an error. "float x = (1);" passes, while "float
                // x(1);" has an identifier right before the parenthesis and is refused by the
                // check below.
                if (_is(d[k], "(")) function = true;
                rest.push_back(d[k]);
                ++k;
            }
            if (function) {
                // A method, or a member with a parenthesised initialiser.
                bool method = false;
                for (size_t k = 0; k + 1 < rest.size(); ++k)
                    if (rest[k].kind == Tok_Kind::Ident && _is(rest[k + 1], "(")) method = true;
                if (method) {
                    *error = common::format("stage record '%s': methods and initialisers in parentheses are not "
                                            "supported",
                                            std::string(name));
                    return false;
                }
            }
            // Declarators: split at commas outside brackets.
            std::vector<std::vector<Token>> declarators(1);
            int nest = 0;
            for (const Token& k : rest) {
                if (_opens(k)) ++nest;
                if (_closes(k)) --nest;
                if (nest == 0 && _is(k, ",")) {
                    declarators.emplace_back();
                    continue;
                }
                declarators.back().push_back(k);
            }
            for (const std::vector<Token>& dec : declarators) {
                // The name: the last identifier before an array bound, an
                // initialiser or a bit-field width.
                std::string_view member;
                // Keeps the last identifier seen, so "float4 pos" gives pos and "uint x : 4" gives
                // x. A colon ends the search only when it stands alone; in ns::float2 uv the
                // colons are a pair and the search goes on to uv.
                for (size_t k = 0; k < dec.size(); ++k) {
                    if (_is(dec[k], "[") || _is(dec[k], "=") || _is(dec[k], "{")) break;
                    if (_is(dec[k], ":") && !(k + 1 < dec.size() && _is(dec[k + 1], ":")) &&
                        !(k > 0 && _is(dec[k - 1], ":")))
                        break;
                    if (dec[k].kind == Tok_Kind::Ident) member = dec[k].text;
                }
                if (member.empty()) continue;
                Stage_Member m;
                m.name.assign(member);
                // attrs belongs to the whole declaration, so "[[flat]] int a, b;" marks both
                // members.
                for (std::string_view a : attrs) {
                    if (a == "flat") m.flat = true;
                    if (a == "position") m.position = true;
                }
                members->push_back(std::move(m));
            }
        }
        return true;
    }
    *error = common::format("stage record '%s' is not defined as a struct in the source", std::string(name));
    return false;
}

}  // namespace

// Follows the same path as scan_kernel_signatures, but the return type is free and the members of
// the record that passes between the stages are collected as well. The whole text is needed for
// that, since _struct_members searches it again for each record. On failure *error is set and
// *stages holds what was read before.
bool scan_stage_signatures(std::string_view text, std::vector<Stage_Signature>* stages, std::string* error) {
    stages->clear();
    Lexer lex{text};
    Token t = lex.next();
    while (t.kind != Tok_Kind::End) {
        bool is_vertex = t.kind == Tok_Kind::Ident && t.text == VERTEX_SCAN_MARKER;
        bool is_fragment = t.kind == Tok_Kind::Ident && t.text == FRAGMENT_SCAN_MARKER;
        if (!is_vertex && !is_fragment) {
            t = lex.next();
            continue;
        }
        const char* what = is_vertex ? "vertex function" : "fragment function";
        // Return type tokens up to the name (the identifier before `(`).
        std::vector<Token> head;
        // Collects the return type and the name together, because the name can only be recognised
        // as the last token before the parenthesis. Attributes are left out of the list.
        for (t = lex.next(); t.kind != Tok_Kind::End && !_is(t, "("); t = lex.next()) {
            if (_is(t, "[")) {
                int depth = 0;
                do {
                    if (_is(t, "[")) ++depth;
                    if (_is(t, "]")) --depth;
                    t = lex.next();
                } while (depth > 0 && t.kind != Tok_Kind::End);
                // The skip leaves t on the token after the attribute. That may already be the
                // parenthesis, which must end the head and not be pushed as part of it.
                if (_is(t, "(") || t.kind == Tok_Kind::End) break;
            }
            head.push_back(t);
        }
        // At least two tokens are needed: one for the return type and one for the name.
        if (t.kind == Tok_Kind::End || head.size() < 2 || head.back().kind != Tok_Kind::Ident) {
            *error = common::format("a %s declaration has no name", what);
            return false;
        }
        Stage_Signature sig;
        sig.kind = is_vertex ? Stage_Kind::Vertex : Stage_Kind::Fragment;
        sig.name.assign(head.back().text);
        std::string result = _join(head, 0, head.size() - 1);
        std::vector<std::vector<Token>> params;
        if (!_read_parameter_list(lex, &params)) {
            *error = common::format("%s '%s': unterminated parameter list", what, sig.name);
            return false;
        }
        const Thread_Attribute* attributes = is_vertex ? VERTEX_ATTRIBUTES : FRAGMENT_ATTRIBUTES;
        size_t attribute_count = is_vertex ? sizeof(VERTEX_ATTRIBUTES) / sizeof(VERTEX_ATTRIBUTES[0])
                                           : sizeof(FRAGMENT_ATTRIBUTES) / sizeof(FRAGMENT_ATTRIBUTES[0]);
        for (size_t k = 0; k < params.size(); ++k) {
            Kernel_Param param;
            if (!_classify_param(params[k], sig.name, k, &param, error, attributes, attribute_count, what))
                return false;
            // Only the fragment table yields Stage_In, so for a fragment function the record is
            // the type it receives, while for a vertex function it is the type it returns.
            if (param.source == Kernel_Param_Source::Stage_In) {
                if (!sig.record.empty()) {
                    *error = common::format("%s '%s': more than one [[stage_in]] parameter", what, sig.name);
                    return false;
                }
                // The record type: the parameter's tokens before its name.
                size_t end = 0;
                while (end < params[k].size() && !_is(params[k][end], "[")) ++end;
                std::vector<Token> type_tokens;
                // The last token before the first bracket is the parameter's name and is left out.
                // For "const VOut& in [[stage_in]]" end is 4, and dropping const and & leaves
                // VOut.
                for (size_t j = 0; j + 1 < end; ++j)
                    if (!_is(params[k][j], "const") && !_is(params[k][j], "&")) type_tokens.push_back(params[k][j]);
                sig.record = _join(type_tokens, 0, type_tokens.size());
            }
            sig.params.push_back(std::move(param));
        }
        if (is_vertex) {
            // Drop leading specifiers that are not part of the type.
            std::vector<Token> type_tokens;
            // The last element of head is the function name, hence j + 1. Literals are dropped
            // together with extern, so extern "C" VOut leaves VOut.
            for (size_t j = 0; j + 1 < head.size(); ++j)
                if (!_is(head[j], "static") && !_is(head[j], "inline") && !_is(head[j], "extern") &&
                    head[j].kind != Tok_Kind::Literal)
                    type_tokens.push_back(head[j]);
            sig.record = _join(type_tokens, 0, type_tokens.size());
            (void)result;
        }
        // Skip to the body or the end of the declaration.
        for (t = lex.next(); t.kind != Tok_Kind::End && !_is(t, "{") && !_is(t, ";"); t = lex.next()) {
        }
        bool is_definition = _is(t, "{");
        // A vertex function may return a bare float4, which is then the position itself, and a
        // fragment function may have no record. Neither has a struct to look up.
        if (!sig.record.empty() && !(is_vertex && sig.record == "float4")) {
            std::string_view record = sig.record;
            // Structs are found by their unqualified name, so ns::VOut is searched for as VOut.
            // sig.record keeps the full spelling, which the generated code needs.
            size_t colon = record.rfind(':');
            if (colon != std::string_view::npos) record = record.substr(colon + 1);
            if (!_struct_members(text, record, &sig.members, error)) {
                *error = common::format("%s '%s': %s", what, sig.name, *error);
                return false;
            }
            if (is_vertex) {
                bool has_position = false;
                for (const Stage_Member& m : sig.members) has_position |= m.position;
                // Without a position the rasteriser could not place the vertex, so such a result
                // is refused here. Fragment records are not checked, because a fragment function
                // need not read the position.
                if (!has_position) {
                    *error = common::format("%s '%s': its result '%s' has no [[position]] member", what, sig.name,
                                            sig.record);
                    return false;
                }
            }
        }
        // Names are compared across both kinds, so a vertex and a fragment function share one set
        // of names. A definition replaces the entry that is there, and a later declaration leaves
        // it alone.
        size_t existing = stages->size();
        for (size_t k = 0; k < stages->size(); ++k)
            if ((*stages)[k].name == sig.name) existing = k;
        if (existing == stages->size())
            stages->push_back(std::move(sig));
        else if (is_definition)
            (*stages)[existing] = std::move(sig);
    }
    return true;
}

// Emits two exported symbols for each function: the entry, and a layout constant that describes
// its record. The scanner knows only member names, so sizes and offsets are written as sizeof and
// __builtin_offsetof for the compiler to work out.
std::string generate_stage_entries(const std::vector<Stage_Signature>& stages) {
    if (stages.empty()) return {};
    std::string out;
    out.append(
        "\n// Vertex and fragment entries: the rasteriser's calling convention mapped onto each function.\n"
        "template <unsigned I, class F> struct lmk_stage_param_of;\n"
        "template <unsigned I, class R, class A0, class... A> struct lmk_stage_param_of<I, R (*)(A0, A...)> {\n"
        "    using type = typename lmk_stage_param_of<I - 1, R (*)(A...)>::type;\n"
        "};\n"
        "template <class R, class A0, class... A> struct lmk_stage_param_of<0, R (*)(A0, A...)> {\n"
        "    using type = A0;\n"
        "};\n"
        "template <unsigned I, class F> using lmk_stage_param = typename lmk_stage_param_of<I, F>::type;\n"
        "template <class F> struct lmk_stage_result_of;\n"
        "template <class R, class... A> struct lmk_stage_result_of<R (*)(A...)> { using type = R; };\n");
    for (const Stage_Signature& s : stages) {
        std::string args;
        for (size_t i = 0; i < s.params.size(); ++i) {
            const Kernel_Param& p = s.params[i];
            if (i) args.append(",\n            ");
            // Builds the argument text first, as the two kinds place it in different entries. It
            // uses names that the entry text below must declare: args, vertex_id, in and F.
            switch (p.source) {
                case Kernel_Param_Source::Vertex_Id:
                    common::format_append(args, "lmk_prelude::thread_argument<lmk_stage_param<%d, F>>(vertex_id)", i);
                    break;
                case Kernel_Param_Source::Instance_Id:
                    // The vertex entry receives no instance number, so the function always sees
                    // instance 0.
                    common::format_append(args, "lmk_prelude::thread_argument<lmk_stage_param<%d, F>>(0u)", i);
                    break;
                case Kernel_Param_Source::Stage_In: args.append("in"); break;
                // Of the sources that the stage tables and buffer(n) can produce, only Buffer gets
                // here. A new source needs its own case, or it would be emitted as a buffer with
                // whatever index text it has.
                default:
                    common::format_append(args, "lmk_prelude::buffer_argument<lmk_stage_param<%d, F>>(args, (%s))",
                                          i, p.buffer_index);
                    break;
            }
        }
        // Offset of the position as C++ text. For a bare float4 result it stays 0, and
        // has_position tells this real offset 0 from a record without a position.
        std::string position = "0";
        bool has_position = s.kind == Stage_Kind::Vertex && s.record == "float4";
        for (const Stage_Member& m : s.members)
            if (m.position) {
                position = common::format("__builtin_offsetof(lmk_stage_record__%s, %s)", s.name, m.name);
                has_position = true;
            }
        if (s.kind == Stage_Kind::Vertex) {
            // The record is written member by member over zeroes, so its
            // padding is always zero: records of equal values are equal bytes.
            std::string copy;
            for (const Stage_Member& m : s.members)
                common::format_append(copy, "    lmk_prelude::stage_flat(o->%s, r.%s);\n", m.name, m.name);
            // A scanned vertex function has no members only when it returns a bare float4, which
            // is copied as a whole.
            if (s.members.empty()) copy = "    __builtin_memcpy(out, &r, sizeof(r));\n";
            common::format_append(out,
                                  "extern \"C\" [[gnu::visibility(\"default\")]] void %s%s(const Lmk_Dispatch_Args* "
                                  "args, uint32_t vertex_id, void* out) {\n"
                                  "    using F = decltype(&%s);\n"
                                  "    using R = typename lmk_stage_result_of<F>::type;\n"
                                  "    (void)args; (void)vertex_id;\n"
                                  "    R r = %s(%s);\n"
                                  "    __builtin_memset(out, 0, sizeof(R));\n"
                                  "    R* o = static_cast<R*>(out);\n"
                                  "    (void)o;\n"
                                  "%s"
                                  "}\n",
                                  std::string(VERTEX_ENTRY_PREFIX), s.name, s.name, s.name, args, copy);
            // The alias must come before the constant, whose initialiser uses it. The extern "C"
            // also matters for linkage: a const at namespace scope would otherwise be internal and
            // could not be found by name from outside.
            common::format_append(out,
                                  "using lmk_stage_record__%s = lmk_stage_result_of<decltype(&%s)>::type;\n"
                                  "extern \"C\" [[gnu::visibility(\"default\")]] const Lmk_Stage_Layout %s%s = "
                                  "{uint32_t(sizeof(lmk_stage_record__%s)), uint32_t(%s), %du, 0u};\n",
                                  s.name, s.name, std::string(VERTEX_LAYOUT_PREFIX), s.name, s.name, position,
                                  has_position ? 1 : 0);
            continue;
        }
        // run_fragment_quad needs a record type even when the function has no [[stage_in]]
        // parameter; stage_none fills that place.
        std::string record = s.record.empty() ? std::string("lmk_prelude::stage_none") : s.record;
        std::string interp;
        // Writes one statement per member. The position comes from the pixel position, a flat
        // member is copied from the first vertex a without blending, and the rest are blended from
        // a, b and c with the weights w. Position is tested first, so it wins if a member is also
        // marked flat.
        for (const Stage_Member& m : s.members) {
            if (m.position)
                common::format_append(interp, "        lmk_prelude::stage_position(o.%s, pos);\n", m.name);
            else if (m.flat)
                common::format_append(interp, "        lmk_prelude::stage_flat(o.%s, a.%s);\n", m.name, m.name);
            else
                common::format_append(interp, "        lmk_prelude::stage_interpolate(o.%s, a.%s, b.%s, c.%s, w);\n",
                                      m.name, m.name, m.name, m.name);
        }
        // The first lambda fills the record and the second calls the function with it. The buffer
        // arguments refer to the local args taken from the quad, and a [[stage_in]] argument
        // refers to the second lambda's parameter in.
        common::format_append(
            out,
            "extern \"C\" [[gnu::visibility(\"default\")]] void %s%s(Lmk_Raster_Quad* quad) {\n"
            "    using F = decltype(&%s);\n"
            "    using In = lmk_prelude::stage_remove_cvref<%s>::type;\n"
            "    const Lmk_Dispatch_Args* args = quad->args;\n"
            "    (void)args;\n"
            "    lmk_prelude::run_fragment_quad<In>(quad,\n"
            "        [](In& o, const In& a, const In& b, const In& c, const float* w, const float* pos) {\n"
            "        (void)o; (void)a; (void)b; (void)c; (void)w; (void)pos;\n"
            "%s"
            "        },\n"
            "        [&](const In& in) { (void)in; return lmk_prelude::fragment_color(%s(%s)); });\n"
            "}\n",
            std::string(FRAGMENT_ENTRY_PREFIX), s.name, s.name, record, interp, s.name, args);
        // With no record there is no type to take a size from, so size, offset and position flag
        // are all 0. The layout symbol is still emitted, so each fragment function has one.
        if (s.record.empty())
            common::format_append(out,
                                  "extern \"C\" [[gnu::visibility(\"default\")]] const Lmk_Stage_Layout %s%s = "
                                  "{0u, 0u, 0u, 0u};\n",
                                  std::string(FRAGMENT_LAYOUT_PREFIX), s.name);
        else
            common::format_append(out,
                                  "using lmk_stage_record__%s = lmk_prelude::stage_remove_cvref<%s>::type;\n"
                                  "extern \"C\" [[gnu::visibility(\"default\")]] const Lmk_Stage_Layout %s%s = "
                                  "{uint32_t(sizeof(lmk_stage_record__%s)), uint32_t(%s), %du, 0u};\n",
                                  s.name, record, std::string(FRAGMENT_LAYOUT_PREFIX), s.name, s.name, position,
                                  has_position ? 1 : 0);
    }
    return out;
}

}  // namespace rhi
