// Kernel signatures and the entry thunks generated for them.
//
// The thunk of a kernel needs to know, for each parameter position, where the
// value comes from (a buffer binding or a thread id); the parameter types are
// taken from the kernel's own function type by the generated code, so the
// scanner never has to understand C++ types.
#include <cstring>

#include "common/format.h"
#include "rhi/shader_compiler.h"

namespace rhi {

namespace {

enum class Tok_Kind { Ident, Number, Punct, Literal, End };

struct Token {
    Tok_Kind kind = Tok_Kind::End;
    std::string_view text;
};

bool _ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool _ident_char(char c) { return _ident_start(c) || (c >= '0' && c <= '9'); }

// Splits C++ text into tokens. Comments are skipped; string and character
// literals are single tokens; every punctuation character is its own token
// (so ">>" closes two template lists and "[[" opens two brackets).
struct Lexer {
    std::string_view s;
    size_t i = 0;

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
            if (i < s.size() && s[i] == '"' &&
                (word == "R" || word == "uR" || word == "UR" || word == "LR" || word == "u8R"))
                return _raw_string(start);
            if (i < s.size() && (s[i] == '"' || s[i] == '\'') &&
                (word == "u" || word == "U" || word == "L" || word == "u8"))
                return _quoted(start, s[i]);
            return {Tok_Kind::Ident, s.substr(start, i - start)};
        }
        if (c >= '0' && c <= '9') {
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

    bool _at_line_start() const {
        size_t j = i;
        while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t')) --j;
        return j == 0 || s[j - 1] == '\n';
    }
    Token _quoted(size_t start, char quote) {
        i = s.find(quote, start) + 1;
        while (i < s.size() && s[i] != quote && s[i] != '\n') {
            if (s[i] == '\\') ++i;
            ++i;
        }
        if (i < s.size()) ++i;
        return {Tok_Kind::Literal, s.substr(start, i - start)};
    }
    Token _raw_string(size_t start) {
        size_t open = s.find('(', i);
        if (open == std::string_view::npos) {
            i = s.size();
            return {Tok_Kind::Literal, s.substr(start)};
        }
        std::string close = ")";
        close.append(s.substr(i + 1, open - i - 1));
        close.push_back('"');
        size_t end = s.find(close, open);
        i = end == std::string_view::npos ? s.size() : end + close.size();
        return {Tok_Kind::Literal, s.substr(start, i - start)};
    }
};

bool _is(const Token& t, const char* text) { return t.kind != Tok_Kind::End && t.text == text; }

bool _opens(const Token& t) {
    return t.kind == Tok_Kind::Punct && (t.text == "(" || t.text == "[" || t.text == "{" || t.text == "<");
}
bool _closes(const Token& t) {
    return t.kind == Tok_Kind::Punct && (t.text == ")" || t.text == "]" || t.text == "}" || t.text == ">");
}

struct Thread_Attribute {
    const char* name;
    Kernel_Param_Source source;
};
const Thread_Attribute THREAD_ATTRIBUTES[] = {
    {"thread_position_in_grid", Kernel_Param_Source::Thread_Position_In_Grid},
    {"threadgroup_position_in_grid", Kernel_Param_Source::Threadgroup_Position_In_Grid},
    {"thread_position_in_threadgroup", Kernel_Param_Source::Thread_Position_In_Threadgroup},
    {"thread_index_in_threadgroup", Kernel_Param_Source::Thread_Index_In_Threadgroup},
    {"threads_per_grid", Kernel_Param_Source::Threads_Per_Grid},
    {"threads_per_threadgroup", Kernel_Param_Source::Threads_Per_Threadgroup},
    {"threadgroups_per_grid", Kernel_Param_Source::Threadgroups_Per_Grid},
};

std::string _join(const std::vector<Token>& tokens, size_t begin, size_t end) {
    std::string out;
    for (size_t k = begin; k < end; ++k) {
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
                     std::string* error) {
    bool found = false;
    std::string unsupported;
    for (size_t k = 0; k + 1 < p.size(); ++k) {
        if (!(_is(p[k], "[") && _is(p[k + 1], "["))) continue;
        // One attribute specifier: items separated by commas at depth 0.
        size_t j = k + 2;
        while (j < p.size()) {
            if (_is(p[j], "]")) break;
            size_t item = j;
            int depth = 0;
            while (j < p.size()) {
                if (_is(p[j], "(")) ++depth;
                if (_is(p[j], ")")) --depth;
                if (depth == 0 && (_is(p[j], ",") || _is(p[j], "]"))) break;
                ++j;
            }
            // Item tokens [item, j): name, optional namespace, optional (args).
            size_t name = item;
            while (name + 2 < j && _is(p[name + 1], ":") && _is(p[name + 2], ":")) name += 3;
            if (name < j && p[name].kind == Tok_Kind::Ident) {
                std::string_view word = p[name].text;
                bool matched = false;
                if (word == "buffer" && name + 1 < j && _is(p[name + 1], "(") && _is(p[j - 1], ")")) {
                    if (found) {
                        *error = common::format("kernel '%s': parameter %d has two value attributes", kernel,
                                                index + 1);
                        return false;
                    }
                    out->source = Kernel_Param_Source::Buffer;
                    out->buffer_index = _join(p, name + 2, j - 1);
                    found = matched = true;
                } else {
                    for (const Thread_Attribute& a : THREAD_ATTRIBUTES) {
                        if (word != a.name || name + 1 != j) continue;
                        if (found) {
                            *error = common::format("kernel '%s': parameter %d has two value attributes", kernel,
                                                    index + 1);
                            return false;
                        }
                        out->source = a.source;
                        found = matched = true;
                    }
                }
                if (!matched && unsupported.empty()) unsupported.assign(word);
            }
            if (j < p.size() && _is(p[j], ",")) ++j;
        }
        k = j;
    }
    if (found) return true;
    if (!unsupported.empty())
        *error = common::format("kernel '%s': parameter %d: attribute [[%s]] is not supported", kernel, index + 1,
                                unsupported);
    else
        *error = common::format("kernel '%s': parameter %d has no [[buffer(n)]] or thread attribute", kernel,
                                index + 1);
    return false;
}

}  // namespace

bool source_mentions_kernel(std::string_view source) {
    Lexer lex{source};
    for (Token t = lex.next(); t.kind != Tok_Kind::End; t = lex.next())
        if (t.kind == Tok_Kind::Ident && t.text == "kernel") return true;
    // Directives are skipped by the lexer: a macro could still spell the word.
    size_t at = 0;
    while ((at = source.find("kernel", at)) != std::string_view::npos) {
        bool left = at == 0 || !_ident_char(source[at - 1]);
        bool right = at + 6 >= source.size() || !_ident_char(source[at + 6]);
        if (left && right) {
            size_t line = source.rfind('\n', at);
            line = line == std::string_view::npos ? 0 : line + 1;
            while (line < at && (source[line] == ' ' || source[line] == '\t')) ++line;
            if (source[line] == '#') return true;
        }
        at += 6;
    }
    return false;
}

bool scan_kernel_signatures(std::string_view text, std::vector<Kernel_Signature>* kernels, std::string* error) {
    kernels->clear();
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
        if (!_is(lex.next(), "(")) {
            *error = common::format("kernel '%s': expected a parameter list", std::string(name.text));
            return false;
        }
        // Parameters: split at commas at depth 0.
        std::vector<std::vector<Token>> params(1);
        int depth = 0;
        for (t = lex.next();; t = lex.next()) {
            if (t.kind == Tok_Kind::End) {
                *error = common::format("kernel '%s': unterminated parameter list", std::string(name.text));
                return false;
            }
            if (depth == 0 && _is(t, ")")) break;
            if (_opens(t)) ++depth;
            if (_closes(t)) --depth;
            if (depth == 0 && _is(t, ",")) {
                params.emplace_back();
                continue;
            }
            params.back().push_back(t);
        }
        if (params.size() == 1 && (params[0].empty() || (params[0].size() == 1 && _is(params[0][0], "void"))))
            params.clear();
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
        bool is_definition = _is(t, "{");
        size_t existing = kernels->size();
        for (size_t k = 0; k < kernels->size(); ++k)
            if ((*kernels)[k].name == sig.name) existing = k;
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

std::string generate_entry_thunks(const std::vector<Kernel_Signature>& kernels) {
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
