// Text-layer reader: the "#usda 1.0" header line, layer metadata, prims and
// their bodies, variant sets, reorder statements, and the flattening of the
// per-spec builders into the layer's spec, field and fieldset tables.
//
// The read never logs: its first error (message and line) is kept and handed
// back by `usda_read_layer_from_bytes_with_error`; the plain entry point of the
// format registry only answers false.

#include <cstring>
#include <new>

#include "common/assert.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "ir_scene/cpu/usd/usda_reader.h"

namespace usd {

using K = Usda_Token_Kind;

// ---------------------------------------------------------------------------
// Header line.

static bool _parse_header(_Usda_Parser* p) {
    // Works on the raw bytes instead of tokens, so it has to run before the first peek; the
    // tokenizer starts from the position stored at the end. Offsets are signed, which keeps the
    // remaining length correct even for input shorter than the magic word.
    const uint8_t* d = p->data.data();
    const int64_t n = int64_t(p->data.size());
    int64_t i = 0;
    // Skips a UTF-8 byte order mark, which would otherwise hide the magic word.
    if (n >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) i = 3;
    if (n - i < 5 || std::memcmp(d + i, "#usda", 5) != 0) return _usda_error(p, "Missing '#usda' magic header on line 1");
    i += 5;
    if (i >= n || (d[i] != ' ' && d[i] != '\t')) return _usda_error(p, "Expected whitespace after '#usda'");
    while (i < n && (d[i] == ' ' || d[i] == '\t')) ++i;
    // The version is whatever stands between the blanks and the next blank or line end, so
    // trailing text glued to it is caught by the version checks below.
    int64_t v = i;
    while (i < n && d[i] != ' ' && d[i] != '\t' && d[i] != '\n' && d[i] != '\r') ++i;
    std::string_view version(reinterpret_cast<const char*>(d + v), size_t(i - v));
    if (version.size() < 3 || version.substr(0, 3) != "1.0")
        return _usda_error(p, "Unsupported #usda version (expected 1.0 or 1.0.N)");
    // The patch number starts at 0 and stays there when it is absent or does not fit a byte.
    p->layer->crate_version[0] = 1;
    p->layer->crate_version[1] = 0;
    p->layer->crate_version[2] = 0;
    if (version.size() > 3) {
        // Both 1.0a, with no dot after the 1.0, and 1.0., with nothing after the dot, end here.
        if (version[3] != '.' || version.size() == 4) return _usda_error(p, "Malformed #usda version string");
        std::string_view patch = version.substr(4);
        // A single 0 is fine, so 1.0.0 passes while 1.0.05 is refused.
        if (patch.size() >= 2 && patch[0] == '0') return _usda_error(p, "Leading zero in #usda patch version is invalid");
        uint64_t value = 0;
        bool fits = true;
        // For 1.0.32 the value goes 3, then 32, and is stored as the patch number. 1.0.300 is also
        // accepted, but 300 does not fit a byte and the stored number stays 0. Once fits is false
        // it stays false, so a very long number that wraps around to a small value is not stored
        // either.
        for (char c : patch) {
            if (c < '0' || c > '9') return _usda_error(p, "Non-digit in #usda patch version");
            if (value > 1000) fits = false;  // far beyond a byte; keep the digit check going
            value = value * 10 + uint64_t(c - '0');
        }
        if (fits && value < 256) p->layer->crate_version[2] = uint8_t(value);
    }
    while (i < n && (d[i] == ' ' || d[i] == '\t')) ++i;
    // After the version only blanks may follow on this line, not even a comment. Input that ends
    // right here is accepted and leaves the line count alone.
    if (i < n) {
        if (d[i] == '\n') {
            i += 1;
        } else if (d[i] == '\r') {
            // A carriage return with a line feed counts as one line end, a lone carriage return as
            // one too. Otherwise line numbers in later errors would be off.
            i += (i + 1 < n && d[i + 1] == '\n') ? 2 : 1;
        } else {
            return _usda_error(p, "Unexpected trailing characters on #usda header line");
        }
        // The tokenizer never sees the first line end, so the count is moved on by hand.
        p->line = 2;
    }
    p->pos = i;
    return true;
}

// ---------------------------------------------------------------------------
// Prims, bodies, variant sets.

static bool _is_specifier(const Usda_Token& t) {
    return t.kind == K::Identifier && (t.text == "def" || t.text == "over" || t.text == "class");
}

// Shared by the child name lists and the order fields, which are stored with the same crate type.
static bool _set_token_vector(_Usda_Parser* p, Path_Id path, Token_Id field, Slice<Token_Id> names) {
    return _usda_set_value_field(p, path, field, sdf_value_token_array(names), Crate_Value_Type::Token_Vector);
}

// Parses a prim and, through its body, all prims below it. The caller leaves the specifier peeked,
// so it is read here. Path, builder and fields are set up before the body, because the children
// append to this path and add themselves to this builder.
bool _usda_parse_prim_spec(_Usda_Parser* p, Path_Id parent) {
    Usda_Token keyword = _usda_next(p);
    Specifier specifier;
    if (keyword.kind == K::Identifier && keyword.text == "def") specifier = Specifier::Def;
    else if (keyword.kind == K::Identifier && keyword.text == "over") specifier = Specifier::Over;
    else if (keyword.kind == K::Identifier && keyword.text == "class") specifier = Specifier::Class;
    else return _usda_error(p, "Expected 'def', 'over', or 'class' for PrimSpec");

    std::string_view type_name;
    Usda_Token name = _usda_next(p);
    // An identifier before the quoted name is the type, as in def Xform "A"; def "A" has none, and
    // then no type field is written.
    if (name.kind == K::Identifier) {
        if (!sdf_is_valid_identifier(name.text)) return _usda_error(p, "Invalid Prim typeName identifier");
        type_name = name.text;
        name = _usda_next(p);
    }
    if (name.kind != K::String || !sdf_is_valid_identifier(name.text))
        return _usda_error(p, "Prim name must be a quoted valid USD identifier");
    Token_Id name_id;
    if (!_usda_intern(p, name.text, &name_id)) return false;
    auto [path, ok] = sdf_path_append_child(p->layer->path_table, p->layer->token_pool, parent, name_id);
    if (!ok) return _usda_error(p, "Failed to construct prim path");
    // Unlike properties, a prim cannot be continued by a second statement at the same path. The
    // test has to come before the builder is created below, which would make it fail for each
    // prim.
    if (p->builder_index.count(path)) return _usda_error(p, "Duplicate PrimSpec at the same path");
    // Held as an index because creating the child's builder can move the vector; a reference kept
    // across that call could dangle.
    uint32_t parent_index = _usda_get_or_create_builder(p, parent, Spec_Type::Unknown);
    if (parent_index == USDA_NO_BUILDER) return false;
    // Records the child's name on its parent. Finalizing turns these lists into the children
    // fields, so a prim missing here would have a spec but not be listed under its parent.
    if (!_usda_add_unique_token(&p->builders[parent_index].prim_children, name_id)) return _usda_error(p, USDA_OUT_OF_MEMORY);
    if (_usda_get_or_create_builder(p, path, Spec_Type::Prim) == USDA_NO_BUILDER) return false;
    if (!_usda_set_value_field(p, path, token_id(Well_Known_Token::Specifier), sdf_value_specifier(specifier),
                               Crate_Value_Type::Specifier))
        return false;
    if (!type_name.empty()) {
        Token_Id type_id;
        if (!_usda_intern(p, type_name, &type_id) ||
            !_usda_set_value_field(p, path, token_id(Well_Known_Token::Type_Name), sdf_value_token(type_id),
                                   Crate_Value_Type::Token))
            return false;
    }
    // Metadata is optional, the braces after it are not: a prim without a body fails at the
    // opening brace.
    if (_usda_peek(p).kind == K::Left_Paren && !_usda_parse_layer_metadata_block(p, path)) return false;
    return _usda_parse_prim_or_variant_body(p, path);
}

static bool _parse_reorder_in_body(_Usda_Parser* p, Path_Id owner) {
    p->has_peeked = false;  // "reorder"
    Usda_Token target = _usda_next(p);
    if (target.kind != K::Identifier) return _usda_error(p, "Expected 'nameChildren' or 'properties' after 'reorder'");
    if (!_usda_expect(p, K::Equals)) return false;
    Slice<Token_Id> names;
    // The list is read before the target word is checked, so an unknown target is reported only
    // after a well-formed list.
    if (!_usda_parse_token_or_identifier_list(p, true, &names)) return false;
    // The order is stored as a field of its own. The child lists built from the statements keep
    // their written order.
    if (target.text == "nameChildren") return _set_token_vector(p, owner, token_id(Well_Known_Token::Prim_Order), names);
    if (target.text == "properties" || target.text == "propertyChildren")
        return _set_token_vector(p, owner, token_id(Well_Known_Token::Property_Order), names);
    return _usda_error(p, "Unknown reorder target inside prim body");
}

// Handles variantSet "look" = { "red" { ... } "blue" { ... } }. The set and each variant get a
// builder of their own: the owner lists the set's name, the set lists its variants' names, and the
// contents go under the variant's path.
static bool _parse_variant_set(_Usda_Parser* p, Path_Id owner) {
    p->has_peeked = false;  // "variantSet"
    Usda_Token name = _usda_next(p);
    if (name.kind != K::String || !sdf_is_valid_identifier(name.text))
        return _usda_error(p, "VariantSet name must be a quoted valid USD identifier");
    if (!_usda_expect(p, K::Equals) || !_usda_expect(p, K::Left_Brace)) return false;
    Token_Id set_id;
    if (!_usda_intern(p, name.text, &set_id)) return false;
    // A zero variant id gives the path that stands for the set as a whole. The variants below are
    // appended to the owner with the same set id, not to this path.
    auto [set_path, ok] = sdf_path_append_variant_selection(p->layer->path_table, p->layer->token_pool, owner, set_id, 0);
    if (!ok) return _usda_error(p, "Failed to construct VariantSet path");
    // All variants of a set have to be in one block; a second block with the same set name on this
    // owner is an error.
    if (p->builder_index.count(set_path)) return _usda_error(p, "Duplicate VariantSet definition on prim");
    uint32_t owner_index = _usda_get_or_create_builder(p, owner, Spec_Type::Unknown);
    if (owner_index == USDA_NO_BUILDER) return false;
    if (!_usda_add_unique_token(&p->builders[owner_index].variant_set_children, set_id))
        return _usda_error(p, USDA_OUT_OF_MEMORY);
    // This index is used again in each round, after variant bodies may have added many builders.
    // It stays right because new builders do not shift existing ones, whereas a reference might
    // not survive the growth.
    uint32_t set_index = _usda_get_or_create_builder(p, set_path, Spec_Type::Variant_Set);
    if (set_index == USDA_NO_BUILDER) return false;
    for (;;) {
        if (p->has_error) return false;
        _usda_consume_optional_separators(p);
        Usda_Token t = _usda_peek(p);
        if (t.kind == K::Right_Brace) {
            p->has_peeked = false;
            return !p->has_error;
        }
        // Also stops at the end of input, which is not a string, so an unclosed set cannot loop
        // forever.
        if (t.kind != K::String || !sdf_is_valid_variant_name(t.text))
            return _usda_error(p, "Variant name must be a valid variant string literal");
        p->has_peeked = false;
        Token_Id variant_id;
        if (!_usda_intern(p, t.text, &variant_id)) return false;
        auto [variant_path, vok] =
            sdf_path_append_variant_selection(p->layer->path_table, p->layer->token_pool, owner, set_id, variant_id);
        if (!vok) return _usda_error(p, "Failed to construct Variant path");
        if (p->builder_index.count(variant_path)) return _usda_error(p, "Duplicate Variant in VariantSet");
        if (!_usda_add_unique_token(&p->builders[set_index].variant_children, variant_id))
            return _usda_error(p, USDA_OUT_OF_MEMORY);
        if (_usda_get_or_create_builder(p, variant_path, Spec_Type::Variant) == USDA_NO_BUILDER) return false;
        if (_usda_peek(p).kind == K::Left_Paren && !_usda_parse_layer_metadata_block(p, variant_path)) return false;
        // A variant's body is read by the same function as a prim's, so it can hold prims,
        // properties and further variant sets.
        if (!_usda_parse_prim_or_variant_body(p, variant_path)) return false;
    }
}

// Reads statements until the closing brace and sends each to its parser by its first word.
// Whatever is no known keyword is taken for a property, so a misspelled keyword is reported by the
// property parser.
bool _usda_parse_prim_or_variant_body(_Usda_Parser* p, Path_Id owner) {
    if (!_usda_expect(p, K::Left_Brace)) return false;
    // Bodies recurse through prims and variant sets, and each level passes through here, so this
    // is the one place that has to count the depth. The guard is a local of the body so that it
    // lasts exactly as long as the level does.
    _Usda_Nesting_Guard nesting;
    if (!_usda_enter_nesting(p, &nesting)) return false;
    for (;;) {
        _usda_consume_optional_separators(p);
        if (p->has_error) return false;
        Usda_Token t = _usda_peek(p);
        bool ok;
        if (t.kind == K::Right_Brace) {
            p->has_peeked = false;
            return !p->has_error;
        } else if (t.kind == K::End_Of_Input) {
            return _usda_error(p, "Unterminated '{' prim/variant body");
        } else if (t.kind != K::Identifier) {
            return _usda_error(p, "Unexpected token inside prim/variant body");
        } else if (_is_specifier(t)) {
            // The word was only peeked, and each parser called here deals with it in its own way:
            // the prim and property parsers read it again because its value matters, while the
            // variant set and reorder parsers just drop it.
            ok = _usda_parse_prim_spec(p, owner);
        } else if (t.text == "variantSet") {
            ok = _parse_variant_set(p, owner);
        } else if (t.text == "reorder") {
            ok = _parse_reorder_in_body(p, owner);
        } else {
            ok = _usda_parse_property_statement(p, owner);
        }
        if (!ok || p->has_error) return false;
    }
}

// ---------------------------------------------------------------------------
// Flattening.

static Slice<Token_Id> _live_names(_Usda_Parser* p, const Usda_Name_List& list) {
    // Removed names stay in the list as markers, so the live ones are counted first and then
    // copied in order. With no live name nothing is allocated, and the caller writes no field. The
    // copy comes from the layer's allocator because it becomes a field value.
    size_t n = 0;
    for (Token_Id t : list.items) n += t != USDA_REMOVED_NAME;
    if (n == 0) return {};
    auto* out = static_cast<Token_Id*>(p->layer->allocator->allocate(sizeof(Token_Id) * n, alignof(Token_Id)));
    size_t k = 0;
    for (Token_Id t : list.items)
        if (t != USDA_REMOVED_NAME) out[k++] = t;
    return {out, n};
}

bool _usda_finalize_layer(_Usda_Parser* p) {
    using W = Well_Known_Token;
    // This pass has to finish before the fields are counted, since each children list that is not
    // empty adds a field to its builder.
    for (size_t j = 0; j < p->builders.size(); ++j) {
        Usda_Spec_Builder& b = p->builders[j];
        // Late names go behind the ones already in the property list. A marker for a removed name
        // is left out, so it cannot come back as a property.
        for (Token_Id t : b.late_properties.items)
            if (t != USDA_REMOVED_NAME && !_usda_add_unique_token(&b.property_children, t))
                return _usda_error(p, USDA_OUT_OF_MEMORY);
        const Path_Id path = b.path;
        struct List {
            const Usda_Name_List* names;
            W field;
        } lists[] = {{&b.prim_children, W::Prim_Children},
                     {&b.property_children, W::Property_Children},
                     {&b.variant_set_children, W::Variant_Set_Children},
                     {&b.variant_children, W::Variant_Children}};
        for (const List& l : lists) {
            Slice<Token_Id> names = _live_names(p, *l.names);
            // `b` may move when a field is set on another builder; here the
            // builder is the same, and its vector never reallocates the list.
            if (!names.empty() && !_set_token_vector(p, path, token_id(l.field), names)) return false;
        }
    }
    // A spec with fields takes one fieldset slot per field plus one for the end marker; a spec
    // without fields takes none.
    size_t field_count = 0, fieldset_count = 0;
    for (const Usda_Spec_Builder& b : p->builders) {
        field_count += b.fields.size();
        if (!b.fields.empty()) fieldset_count += b.fields.size() + 1;
    }
    // Positions in both tables are kept as 32-bit numbers, so a layer that would exceed them is
    // refused before the tables are allocated.
    if (field_count > UINT32_MAX - 1 || fieldset_count > UINT32_MAX - 1) return _usda_error(p, USDA_OUT_OF_MEMORY);
    std::pmr::memory_resource* a = p->layer->allocator;
    Slice<Sdf_Spec> specs{static_cast<Sdf_Spec*>(a->allocate(sizeof(Sdf_Spec) * p->builders.size(), alignof(Sdf_Spec))),
                          p->builders.size()};
    Slice<Sdf_Field> fields{field_count ? static_cast<Sdf_Field*>(a->allocate(sizeof(Sdf_Field) * field_count,
                                                                              alignof(Sdf_Field)))
                                        : nullptr,
                            field_count};
    Slice<uint32_t> fieldsets{
        fieldset_count ? static_cast<uint32_t*>(a->allocate(sizeof(uint32_t) * fieldset_count, alignof(uint32_t)))
                       : nullptr,
        fieldset_count};
    // f is the next free field and s the next free fieldset slot. Three builders with 2, 0 and 1
    // fields give the fieldsets 0, 1, end, 2, end. Their specs start at 0, 3 and 3; the middle one
    // has count 0, so sharing a start with the third does no harm.
    uint32_t f = 0, s = 0;
    p->layer->spec_index->reserve(p->builders.size());
    for (size_t j = 0; j < p->builders.size(); ++j) {
        const Usda_Spec_Builder& b = p->builders[j];
        uint32_t n = uint32_t(b.fields.size());
        // Specs keep the order of the builders, so the number j is good for both and can be put in
        // the path index below.
        specs[j] = Sdf_Spec{b.path, s, n, b.spec_type};
        if (n) {
            for (uint32_t i = 0; i < n; ++i) {
                fields[f + i] = b.fields[i];
                fieldsets[s + i] = f + i;
            }
            // Closes the run, so that it can be walked to its end without knowing the count.
            fieldsets[s + n] = SDF_FIELDSET_END;
            f += n;
            s += n + 1;
        }
        (*p->layer->spec_index)[b.path] = uint32_t(j);
    }
    // The tables are attached only once they are completely filled, so no early return above
    // leaves the layer with a half-built one.
    p->layer->specs = specs;
    p->layer->fields = fields;
    p->layer->fieldsets = fieldsets;
    return true;
}

// ---------------------------------------------------------------------------
// Entry points.

static bool _read_statements(_Usda_Parser* p) {
    // The header comes first because it sets the position and line from which the first peek below
    // reads. The layer's own metadata, if present, must follow directly and is stored on the
    // absolute root.
    if (!_usda_parser_start(p) || !_parse_header(p)) return false;
    if (_usda_peek(p).kind == K::Left_Paren && !_usda_parse_layer_metadata_block(p, PATH_ABSOLUTE_ROOT)) return false;
    for (;;) {
        Usda_Token t = _usda_peek(p);
        // The normal end of the loop. The error flag is still tested, so a failure recorded on the
        // way is not lost.
        if (t.kind == K::End_Of_Input) return !p->has_error;
        bool ok;
        if (_is_specifier(t)) {
            ok = _usda_parse_prim_spec(p, PATH_ABSOLUTE_ROOT);
        } else if (t.kind == K::Identifier && t.text == "reorder") {
            p->has_peeked = false;
            Usda_Token target = _usda_next(p);
            if (target.kind != K::Identifier || target.text != "rootPrims")
                return _usda_error(p, "Expected 'rootPrims' after top-level 'reorder'");
            Slice<Token_Id> names;
            // The steps depend on each other and stop at the first failure; the order is stored on
            // the absolute root, in the same field that reorder nameChildren uses on a prim.
            ok = _usda_expect(p, K::Equals) && _usda_parse_token_or_identifier_list(p, true, &names) &&
                 _set_token_vector(p, PATH_ABSOLUTE_ROOT, token_id(Well_Known_Token::Prim_Order), names);
        } else if (t.kind == K::Error) {
            // Returns without a message of its own; if none has been recorded by then, the entry
            // point supplies a general one.
            return false;
        } else {
            return _usda_error(p, "Unexpected token at top level of .usda layer");
        }
        if (!ok || p->has_error) return false;
    }
}

bool usda_read_layer_from_bytes_with_error(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier,
                                           Usda_Read_Error* error) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    LMK_ASSERT(layer->token_pool != nullptr, "Sdf_Layer token_pool is nil (call sdf_layer_init first)");
    LMK_ASSERT(layer->path_table != nullptr, "Sdf_Layer path_table is nil (call sdf_layer_init first)");
    // Cleared at the start, so a caller that reuses the struct does not see an error from an
    // earlier read.
    if (error) *error = Usda_Read_Error{};
    layer->bytes = bytes;
    if (!identifier.empty()) {
        // The identifier is copied so that it does not depend on the caller's string. Running out
        // of memory here is not fatal: the identifier is left empty and the read goes on.
        try {
            char* copy = static_cast<char*>(layer->allocator->allocate(identifier.size(), 1));
            std::memcpy(copy, identifier.data(), identifier.size());
            layer->identifier = std::string_view(copy, identifier.size());
        } catch (const std::bad_alloc&) {
            common::note_allocation_failure();
            layer->identifier = {};
        }
    }
    // Declared before the parser, whose containers take memory from it. Locals are destroyed in
    // reverse order, so the parser is gone before its scratch memory is released.
    common::Temp_Scope scope;
    bool ok = false;
    _Usda_Parser p(layer, bytes, scope.allocator());
    // The parse and flatten steps allocate without checks of their own. This one handler turns a
    // failed allocation from either into an ordinary parse error, so the exception does not reach
    // the caller. Finalizing runs only if all statements were read.
    try {
        ok = _read_statements(&p) && _usda_finalize_layer(&p);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        _usda_error(&p, USDA_OUT_OF_MEMORY);
        ok = false;
    }
    // Some paths return false without recording a reason. This makes sure that a failed read has a
    // message and a line.
    if (!ok && !p.has_error) _usda_error(&p, "Unexpected token in .usda syntax");
    if (!ok && error) {
        error->message = p.error_message;
        error->line = p.error_line;
    }
    return ok;
}

bool usda_read_layer_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier) {
    // Same read, but the message and line are dropped because no place is given for them.
    return usda_read_layer_from_bytes_with_error(layer, bytes, identifier, nullptr);
}

}  // namespace usd
