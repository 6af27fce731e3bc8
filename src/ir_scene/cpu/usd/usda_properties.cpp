// Text-layer property statements: attributes (defaults, connections, time
// samples, splines) and relationships (targets), with their qualifiers and
// metadata blocks.
//
// Time samples are stored sorted by time (stable; of equal times the last one
// written wins): readers of the layer find samples by binary search.

#include <algorithm>
#include <new>
#include <vector>

#include "ir_scene/cpu/usd/usda_parser_internal.h"

namespace usd {

using K = Usda_Token_Kind;

// ---------------------------------------------------------------------------
// Targets and connections.

// "[...]", a single path reference or "None" after "="; relative paths
// resolve against `anchor`. Items collect in `items`.
static bool _parse_path_targets(_Usda_Parser* p, Path_Id anchor, std::pmr::vector<Path_Id>* items, bool* is_clear,
                                const char* expected_item, const char* invalid_path, const char* expected_value) {
    // Joins one reference to the anchor and appends it; order and duplicates are kept as written.
    // An empty reference text adds nothing and is no error, so it can leave the list empty with
    // is_clear still false. That keeps it distinct from None, which also leaves the list empty but
    // sets is_clear.
    auto add = [&](std::string_view text) {
        if (text.empty()) return true;
        auto [path, ok] = sdf_path_join(p->layer->path_table, p->layer->token_pool, anchor, text);
        if (!ok) return _usda_error(p, invalid_path);
        items->push_back(path);
        return true;
    };
    *is_clear = false;
    // The first token after the equals sign picks the form, and the two forms differ in what they
    // accept: None counts as a clear only here, since inside brackets every item has to be a path
    // reference.
    Usda_Token t = _usda_next(p);
    if (t.kind == K::Left_Bracket) {
        // Separators are skipped before each item and before the closing bracket, so an empty list
        // and a trailing separator both pass. Input that ends inside the brackets gives a token
        // that is neither a path nor the bracket, which ends the loop with the item error.
        for (;;) {
            _usda_consume_optional_separators(p);
            if (p->has_error) return false;
            Usda_Token e = _usda_next(p);
            if (e.kind == K::Right_Bracket) return true;
            if (e.kind != K::Path_Ref) return _usda_error(p, expected_item);
            if (!add(e.text)) return false;
        }
    }
    if (t.kind == K::Path_Ref) return add(t.text);
    if (t.kind == K::Identifier && t.text == "None") {
        *is_clear = true;
        return true;
    }
    return _usda_error(p, expected_value);
}

// Borrows the vector's storage without copying, so the slice is valid only while the vector lives
// and is not changed. An empty vector gives a null pointer with size zero.
static Slice<Path_Id> _as_slice(std::pmr::vector<Path_Id>& v) { return {v.empty() ? nullptr : v.data(), v.size()}; }

// ---------------------------------------------------------------------------
// Statements.

static bool _list_op_word(std::string_view text, _Usda_List_Op_Mode* mode) {
    // On a word that is no list operation, mode is left untouched. The caller relies on that: its
    // initial Explicit survives the failed test.
    if (text == "prepend") *mode = _Usda_List_Op_Mode::Prepend;
    else if (text == "append") *mode = _Usda_List_Op_Mode::Append;
    else if (text == "delete") *mode = _Usda_List_Op_Mode::Delete;
    else if (text == "add") *mode = _Usda_List_Op_Mode::Add;
    else if (text == "reorder") *mode = _Usda_List_Op_Mode::Reorder;
    else return false;
    return true;
}

// Everything that can be refused cheaply is checked before the property is registered on the
// parent and gets a builder. The same relationship may be stated more than once, for example once
// with prepend and once with append; each statement then works on the same builder.
static bool _parse_relationship(_Usda_Parser* p, Path_Id prim, _Usda_List_Op_Mode mode, bool custom,
                                int variability) {
    // Only uniform (1) is refused. An explicit varying (0) passes, but nothing is stored for it on
    // a relationship.
    if (variability == 1) return _usda_error(p, "'uniform' qualifier is invalid on a relationship");
    Usda_Token name = _usda_next(p);
    if (name.kind != K::Identifier || !sdf_is_valid_property_name(name.text))
        return _usda_error(p, "Invalid relationship property name");
    Token_Id name_id;
    if (!_usda_intern(p, name.text, &name_id)) return false;
    auto [path, ok] = sdf_path_append_property(p->layer->path_table, p->layer->token_pool, prim, name_id);
    if (!ok) return _usda_error(p, "Failed to construct relationship path");
    // A path can hold one kind of property. An existing attribute here is an error, while an
    // existing relationship is simply continued.
    auto it = p->builder_index.find(path);
    if (it != p->builder_index.end() && p->builders[it->second].spec_type == Spec_Type::Attribute)
        return _usda_error(p, "Cannot redefine Attribute as Relationship at the same path");
    if (!_usda_register_property_on_parent(p, prim, path, name_id, false)) return false;
    if (_usda_get_or_create_builder(p, path, Spec_Type::Relationship) == USDA_NO_BUILDER) return false;
    // The field is written only for true. A later statement without the qualifier therefore does
    // not take back a custom set by an earlier one.
    if (custom && !_usda_set_value_field(p, path, token_id(Well_Known_Token::Custom), sdf_value_b(true),
                                         Crate_Value_Type::Bool))
        return false;
    if (_usda_peek(p).kind == K::Left_Bracket) {
        // Clearing has_peeked consumes the token just peeked; the parser uses this idiom
        // throughout, and forgetting it would make the next read return the same token again. The
        // bracketed path is checked for its form only and then dropped.
        p->has_peeked = false;
        if (_usda_next(p).kind != K::Path_Ref) return _usda_error(p, "Malformed relationship target bracket `[</path>]`");
        if (!_usda_expect(p, K::Right_Bracket)) return false;
    }
    // Without an equals sign the statement only declares the relationship, and no target field is
    // written.
    if (_usda_peek(p).kind == K::Equals) {
        p->has_peeked = false;
        // The list is working storage from the scratch allocator, dropped when this block ends.
        std::pmr::vector<Path_Id> items(p->scratch);
        items.reserve(4);
        bool is_clear;
        if (!_parse_path_targets(p, prim, &items, &is_clear, "Expected '<...>' path reference in relationship target list",
                                 "Invalid target path in relationship",
                                 "Expected '<...>', '[...]', or 'None' after '=' in relationship"))
            return false;
        if (!_usda_apply_path_list_op(p, path, token_id(Well_Known_Token::Target_Paths), _as_slice(items), mode, is_clear))
            return false;
    }
    if (_usda_peek(p).kind == K::Left_Paren && !_usda_parse_layer_metadata_block(p, path)) return false;
    // A peek can hit a bad token that matches none of the optional parts above and so goes
    // unreported by them. The flag is tested last so that such a failure is not returned as
    // success.
    return !p->has_error;
}

static bool _parse_attribute(_Usda_Parser* p, Path_Id prim, std::string_view type_name, _Usda_List_Op_Mode mode,
                             bool custom, int variability) {
    // The type row is looked up first because an unknown type makes the rest of the statement
    // unreadable. It is also handed to the spline parser, which picks its data type from it.
    auto [row, known] = sdf_get_value_type_info(type_name);
    if (!known) return _usda_error(p, "Unknown USD attribute type name");
    Usda_Token name = _usda_next(p);
    if (name.kind != K::Identifier || !sdf_is_valid_property_name(name.text))
        return _usda_error(p, "Invalid attribute property name");
    // Stays empty for a plain declaration or default value. From here on the suffix decides
    // whether a list operation is allowed, how the property is registered and which value parser
    // runs.
    std::string_view suffix;
    if (_usda_peek(p).kind == K::Dot) {
        p->has_peeked = false;
        Usda_Token s = _usda_next(p);
        if (s.kind != K::Identifier) return _usda_error(p, "Expected 'connect', 'timeSamples', or 'spline' after '.' on attribute");
        if (s.text != "connect" && s.text != "timeSamples" && s.text != "spline")
            return _usda_error(p, "Unsupported attribute suffix (expected connect, timeSamples, or spline)");
        suffix = s.text;
    }
    // Only connections are edited as lists, so a form such as prepend double a = 1 is refused
    // here, before any builder has been touched.
    if (mode != _Usda_List_Op_Mode::Explicit && suffix != "connect")
        return _usda_error(p, "ListOp prefix on attribute is only allowed with '.connect'");
    Token_Id name_id;
    if (!_usda_intern(p, name.text, &name_id)) return false;
    auto [path, ok] = sdf_path_append_property(p->layer->path_table, p->layer->token_pool, prim, name_id);
    if (!ok) return _usda_error(p, "Failed to construct attribute path");
    auto it = p->builder_index.find(path);
    if (it != p->builder_index.end()) {
        if (p->builders[it->second].spec_type == Spec_Type::Relationship)
            return _usda_error(p, "Cannot redefine Relationship as Attribute at the same path");
        // An attribute may be spread over several statements, such as a default, then
        // a.timeSamples, then a.connect, but each has to repeat the same type. With double a
        // followed by float a.timeSamples, the stored token is double and the statement fails. The
        // comparison runs before the type field is written below, since that write would replace
        // the old name.
        auto [rep, has] = _usda_get_field(p, path, token_id(Well_Known_Token::Type_Name));
        if (has) {
            auto [old, decoded] = sdf_layer_unpack_value_rep(p->layer, rep);
            if (decoded && old.tag == Sdf_Value_Tag::Token && token_to_string(p->layer->token_pool, old.token) != type_name)
                return _usda_error(p, "Attribute redefinition with mismatched typeName");
        }
    }
    // The flag is true for statements with a suffix and false for a plain declaration or default.
    if (!_usda_register_property_on_parent(p, prim, path, name_id, !suffix.empty())) return false;
    if (_usda_get_or_create_builder(p, path, Spec_Type::Attribute) == USDA_NO_BUILDER) return false;
    Token_Id type_id;
    if (!_usda_intern(p, type_name, &type_id) ||
        !_usda_set_value_field(p, path, token_id(Well_Known_Token::Type_Name), sdf_value_token(type_id),
                               Crate_Value_Type::Token))
        return false;
    if (custom && !_usda_set_value_field(p, path, token_id(Well_Known_Token::Custom), sdf_value_b(true),
                                         Crate_Value_Type::Bool))
        return false;
    // A negative value means no qualifier was written. The field is then left alone, so an earlier
    // statement's variability stays in force.
    if (variability >= 0 &&
        !_usda_set_value_field(p, path, token_id(Well_Known_Token::Variability),
                               sdf_value_variability(variability == 1 ? Variability::Uniform : Variability::Varying),
                               Crate_Value_Type::Variability))
        return false;

    if (suffix.empty()) {
        // The value is optional in a plain statement: double a alone declares the attribute and
        // leaves the default field unset. Suffixed statements, by contrast, must have an equals
        // sign.
        if (_usda_peek(p).kind == K::Equals) {
            p->has_peeked = false;
            Sdf_Value value;
            Crate_Value_Type crate;
            bool is_array;
            if (!_usda_parse_typed_value(p, type_name, &value, &crate, &is_array) ||
                !_usda_set_value_field(p, path, token_id(Well_Known_Token::Default), value, crate, is_array))
                return false;
        }
    } else {
        if (!_usda_expect(p, K::Equals)) return false;
        if (suffix == "connect") {
            std::pmr::vector<Path_Id> items(p->scratch);
            items.reserve(4);
            bool is_clear;
            // The owner can be a variant rather than a prim, because variant bodies are parsed
            // with the variant's path. The anchor is therefore reduced to the prim path before
            // relative connections are joined to it.
            Path_Id anchor = sdf_path_get_prim_path(p->layer->path_table, prim);
            if (!_parse_path_targets(p, anchor, &items, &is_clear, "Expected '<...>' path reference in attribute connection list",
                                     "Invalid connection path", "Expected '<...>', '[...]', or 'None' in .connect assignment") ||
                !_usda_apply_path_list_op(p, path, token_id(Well_Known_Token::Connection_Paths), _as_slice(items), mode,
                                          is_clear))
                return false;
        } else if (suffix == "timeSamples") {
            if (!_usda_parse_time_samples(p, path, type_name)) return false;
        } else if (!_usda_parse_spline(p, path, row)) {
            return false;
        }
    }
    if (_usda_peek(p).kind == K::Left_Paren && !_usda_parse_layer_metadata_block(p, path)) return false;
    return !p->has_error;
}

bool _usda_parse_property_statement(_Usda_Parser* p, Path_Id prim) {
    // Explicit means that no list operation word was given; the attribute parser tests for it to
    // refuse the others outside connections.
    _Usda_List_Op_Mode mode = _Usda_List_Op_Mode::Explicit;
    bool custom = false;
    int variability = -1;  // -1 none, 0 varying, 1 uniform
    bool first = true;
    // Reads qualifiers until a word fits none of the open slots; that word stays peeked and
    // becomes the type. A list operation counts only as the first word, and custom and the
    // variability count once each. For custom uniform double a the loop takes custom, then sets
    // variability to 1, then stops at double. In custom custom double a the second custom is taken
    // as the type name and fails there.
    for (;;) {
        Usda_Token t = _usda_peek(p);
        if (t.kind != K::Identifier) break;
        if (first && _list_op_word(t.text, &mode)) {
        } else if (!custom && t.text == "custom") {
            custom = true;
        } else if (variability < 0 && (t.text == "uniform" || t.text == "varying")) {
            variability = t.text == "uniform" ? 1 : 0;
        } else {
            break;
        }
        p->has_peeked = false;
        first = false;
    }
    Usda_Token type = _usda_next(p);
    if (type.kind != K::Identifier) return _usda_error(p, "Expected attribute type or 'rel' in property declaration");
    if (type.text == "rel") return _parse_relationship(p, prim, mode, custom, variability);
    return _parse_attribute(p, prim, type.text, mode, custom, variability);
}

// ---------------------------------------------------------------------------
// Time samples.

bool _usda_parse_time_samples(_Usda_Parser* p, Path_Id attribute, std::string_view type_name) {
    if (!_usda_expect(p, K::Left_Brace)) return false;
    auto [row, known] = sdf_get_value_type_info(type_name);
    // For a non-array type with two or more components, a lone number cannot be a value of that
    // type. Such a sample is stored as a plain double instead of going to the typed parser, which
    // would be given a type the text does not match.
    const bool bare_number_is_double = known && !row.is_array && row.arity >= 2;
    // The time, the stored form and the decoded value travel together, so sorting and removing
    // duplicates cannot pair a value with the wrong time.
    struct Sample {
        double time;
        Value_Rep rep;
        Sdf_Value value;
    };
    std::pmr::vector<Sample> samples(p->scratch);
    for (;;) {
        // Separators are skipped before the closing brace is tested, so an empty block and a
        // trailing separator are both accepted.
        _usda_consume_optional_separators(p);
        if (p->has_error) return false;
        Usda_Token t = _usda_next(p);
        if (t.kind == K::Right_Brace) break;
        if (t.kind != K::Number) return _usda_error(p, "Expected numeric literal");
        auto [time, ok] = _usda_string_to_f64(t.text);
        if (!ok) return _usda_error(p, "Malformed floating-point number");
        if (!_usda_expect(p, K::Colon)) return false;
        Sample s{time, {}, {}};
        // Only peeked, because the typed parser has to read the value from its first token. The
        // bare number branch consumes it itself.
        Usda_Token v = _usda_peek(p);
        if (v.kind == K::Number && bare_number_is_double) {
            p->has_peeked = false;
            auto [d, dok] = _usda_string_to_f64(v.text);
            if (!dok) return _usda_error(p, "Malformed number in timeSamples");
            s.value = sdf_value_f64(d);
            if (!_usda_store_value(p, s.value, Crate_Value_Type::Double, false, &s.rep)) return false;
        } else {
            Crate_Value_Type crate;
            bool is_array;
            if (!_usda_parse_typed_value(p, type_name, &s.value, &crate, &is_array) ||
                !_usda_store_value(p, s.value, crate, is_array, &s.rep))
                return false;
        }
        samples.push_back(s);
    }
    // Ascending times; of equal times the last written wins.
    std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.time < b.time; });
    std::pmr::vector<Sample> unique(p->scratch);
    unique.reserve(samples.size());
    // Sorting has put equal times side by side in written order, so comparing with the last kept
    // sample is enough. Samples 5: a, 1: b, 5: c sort to 1: b, 5: a, 5: c; the second 5 overwrites
    // the first, leaving 1: b, 5: c.
    for (const Sample& s : samples) {
        if (!unique.empty() && unique.back().time == s.time)
            unique.back() = s;
        else
            unique.push_back(s);
    }
    // The working vectors end with this call, while the record is kept in a layer field, so the
    // record and its arrays come from the layer's allocator.
    std::pmr::memory_resource* a = p->layer->allocator;
    size_t n = unique.size();
    auto* record = static_cast<Time_Samples*>(a->allocate(sizeof(Time_Samples), alignof(Time_Samples)));
    *record = Time_Samples{};
    // An empty block allocates no arrays but still stores the record, so the attribute has a time
    // samples field with zero samples, which differs from having no field.
    if (n) {
        // Three parallel arrays of the same length: index i in each belongs to the same sample.
        // Times are strictly ascending after the merge above.
        record->times = {static_cast<double*>(a->allocate(sizeof(double) * n, alignof(double))), n};
        record->value_reps = {static_cast<Value_Rep*>(a->allocate(sizeof(Value_Rep) * n, alignof(Value_Rep))), n};
        record->values = {static_cast<Sdf_Value*>(a->allocate(sizeof(Sdf_Value) * n, alignof(Sdf_Value))), n};
        for (size_t i = 0; i < n; ++i) {
            record->times[i] = unique[i].time;
            record->value_reps[i] = unique[i].rep;
            // The array is raw memory, so each value is constructed in place instead of assigned
            // over an object that does not exist yet.
            new (&record->values[i]) Sdf_Value(unique[i].value);
        }
    }
    return _usda_set_value_field(p, attribute, token_id(Well_Known_Token::Time_Samples), sdf_value_time_samples(record),
                                 Crate_Value_Type::Time_Samples);
}

// ---------------------------------------------------------------------------
// Splines.

bool _usda_parse_knot_tangent_tuple(_Usda_Parser* p, double* slope, double* width) {
    // The token after the first number decides the form: a closing parenthesis ends the one-number
    // form, a comma requires a second number. The outputs are written only after the closing
    // parenthesis has been read, so a failure leaves them unchanged.
    if (!_usda_expect(p, K::Left_Paren)) return false;
    auto [first, ok] = _usda_parse_f64(p);
    if (!ok) return false;
    Usda_Token t = _usda_next(p);
    if (t.kind == K::Right_Paren) {
        *slope = *width = first;
        return true;
    }
    if (t.kind != K::Comma) return _usda_error(p, "Unexpected token in .usda syntax");
    auto [second, ok2] = _usda_parse_f64(p);
    if (!ok2 || !_usda_expect(p, K::Right_Paren)) return false;
    *slope = first;
    *width = second;
    return true;
}

// "pre" or "post" already consumed: ":" and an extrapolation mode.
static bool _parse_extrapolation(_Usda_Parser* p, Spline* s, bool pre) {
    if (!_usda_expect(p, K::Colon)) return false;
    Usda_Token m = _usda_next(p);
    if (m.kind != K::Identifier) return _usda_error(p, "Expected extrapolation mode identifier");
    Spline_Extrap_Mode mode;
    // Only sloped changes this, yet it is written for every mode. A later setting for the same
    // side thus replaces the earlier one fully: pre: sloped(2) followed by pre: held leaves a
    // slope of 0.
    double slope = 0.0;
    if (m.text == "none") mode = Spline_Extrap_Mode::Block;
    else if (m.text == "held") mode = Spline_Extrap_Mode::Held;
    else if (m.text == "linear") mode = Spline_Extrap_Mode::Linear;
    else if (m.text == "sloped") {
        mode = Spline_Extrap_Mode::Sloped;
        if (!_usda_expect(p, K::Left_Paren)) return false;
        auto [v, ok] = _usda_parse_f64(p);
        if (!ok || !_usda_expect(p, K::Right_Paren)) return false;
        slope = v;
    } else if (m.text == "loop") {
        // Loop needs a second word for its kind, so post: loop repeat ends as Loop_Repeat with
        // slope 0. The spline is changed only after the whole setting has been read.
        Usda_Token l = _usda_next(p);
        if (l.kind != K::Identifier) return _usda_error(p, "Expected 'repeat', 'reset', or 'oscillate' after 'loop'");
        if (l.text == "repeat") mode = Spline_Extrap_Mode::Loop_Repeat;
        else if (l.text == "reset") mode = Spline_Extrap_Mode::Loop_Reset;
        else if (l.text == "oscillate") mode = Spline_Extrap_Mode::Loop_Oscillate;
        else return _usda_error(p, "Unknown spline extrapolation mode");
    } else {
        return _usda_error(p, "Unknown spline extrapolation mode");
    }
    (pre ? s->has_pre_extrap : s->has_post_extrap) = true;
    (pre ? s->pre_extrap_mode : s->post_extrap_mode) = mode;
    (pre ? s->pre_extrap_slope : s->post_extrap_slope) = slope;
    return true;
}

static bool _parse_loop_params(_Usda_Parser* p, Spline* s) {
    if (!_usda_expect(p, K::Colon) || !_usda_expect(p, K::Left_Paren)) return false;
    // Filled locally and copied to the spline at the end, so a malformed tuple leaves the spline's
    // loop parameters as they were.
    Spline_Loop_Params lp;
    // Reads one number and the separator after it. Taking the separator here lets the last entry
    // be followed by one before the closing parenthesis.
    auto f64 = [&](double* out) {
        auto [v, ok] = _usda_parse_f64(p);
        *out = v;
        _usda_consume_optional_separators(p);
        return ok && !p->has_error;
    };
    auto i32 = [&](int32_t* out) {
        auto [v, ok] = _usda_parse_scalar_number<int32_t>(p);
        *out = v;
        _usda_consume_optional_separators(p);
        return ok && !p->has_error;
    };
    // The short-circuit chain fixes the order of the five entries. In loop: (0, 10, 1, 2, 0.5) the
    // prototype runs from 0 to 10, with 1 loop before, 2 loops after and a value offset of 0.5.
    if (!f64(&lp.proto_start) || !f64(&lp.proto_end) || !i32(&lp.num_pre_loops) || !i32(&lp.num_post_loops) ||
        !f64(&lp.value_offset) || !_usda_expect(p, K::Right_Paren))
        return false;
    lp.looping = true;
    s->loop_params = lp;
    return true;
}

// Reads one knot: time, colon, value, then optional parts each led by a semicolon. It also takes
// the spline, because a knot's tail can carry settings that belong to the whole spline.
static bool _parse_knot(_Usda_Parser* p, Spline* s, Spline_Knot* k) {
    *k = Spline_Knot{};
    // A knot that has no post part keeps held, so 1: 5 alone is a held knot.
    k->next_interp = Spline_Interp_Mode::Held;
    auto [time, ok] = _usda_parse_f64(p);
    if (!ok || !_usda_expect(p, K::Colon)) return false;
    auto [value, ok2] = _usda_parse_f64(p);
    if (!ok2) return false;
    k->time = time;
    k->value = value;
    // Two values joined by an ampersand are the value before and the value at the knot. For 1: 5 &
    // 7 the pre_value becomes 5, value becomes 7 and dual_valued is set.
    if (_usda_peek(p).kind == K::Ampersand) {
        p->has_peeked = false;
        auto [after, ok3] = _usda_parse_f64(p);
        if (!ok3) return false;
        k->pre_value = value;
        k->value = after;
        k->dual_valued = true;
    }
    while (_usda_peek(p).kind == K::Semicolon) {
        p->has_peeked = false;
        Usda_Token t = _usda_peek(p);
        if (t.kind == K::Left_Brace) {
            if (!_usda_parse_dictionary(p, &k->custom_data)) return false;
            // Lets the spline tell whether a knot has custom data without walking them; an empty
            // dictionary does not count.
            if (k->custom_data.entries.count) s->has_custom_data = true;
            continue;
        }
        // The semicolon is already consumed here, so one that is followed by something else, such
        // as the next knot's time or the closing brace, just ends this knot. The token stays
        // peeked for the spline loop.
        if (t.kind != K::Identifier || (t.text != "pre" && t.text != "post")) break;
        const bool pre = t.text == "pre";
        p->has_peeked = false;
        // The token after pre or post tells two meanings apart: a colon starts an extrapolation
        // setting for the whole spline, anything else belongs to this knot. In 1: 5; post: linear
        // the knot keeps its held interpolation and the spline gets the linear extrapolation.
        if (_usda_peek(p).kind == K::Colon) return _parse_extrapolation(p, s, pre);  // ends the knot
        if (pre) {
            if (!_usda_parse_knot_tangent_tuple(p, &k->pre_tan_slope, &k->pre_tan_width)) return false;
            continue;
        }
        Usda_Token m = _usda_next(p);
        if (m.kind != K::Identifier) return _usda_error(p, "Expected interpolation mode after 'post' in spline knot");
        if (m.text == "none") k->next_interp = Spline_Interp_Mode::Block;
        else if (m.text == "held") k->next_interp = Spline_Interp_Mode::Held;
        else if (m.text == "linear") k->next_interp = Spline_Interp_Mode::Linear;
        else if (m.text == "curve") k->next_interp = Spline_Interp_Mode::Curve;
        else return _usda_error(p, "Invalid knot interpolation mode");
        // The tangent is optional after each mode, not just after curve, and is stored whichever
        // mode was named.
        if (_usda_peek(p).kind == K::Left_Paren &&
            !_usda_parse_knot_tangent_tuple(p, &k->post_tan_slope, &k->post_tan_width))
            return false;
    }
    return !p->has_error;
}

// Settings and knots may come in any order inside the braces. Settings go straight into the
// spline, whereas knots gather in scratch storage until their number is known.
bool _usda_parse_spline(_Usda_Parser* p, Path_Id attribute, const Sdf_Value_Type_Info& row) {
    if (!_usda_expect(p, K::Left_Brace)) return false;
    std::pmr::memory_resource* a = p->layer->allocator;
    auto* s = static_cast<Spline*>(a->allocate(sizeof(Spline), alignof(Spline)));
    new (s) Spline();
    // The attribute's type, not the text of the knots, fixes the data type. Time codes also set
    // time_valued, which marks the values themselves as times.
    switch (row.crate_type) {
        case Crate_Value_Type::Double: s->data_type = Spline_Data_Type::Double; break;
        case Crate_Value_Type::Float: s->data_type = Spline_Data_Type::Float; break;
        case Crate_Value_Type::Half: s->data_type = Spline_Data_Type::Half; break;
        case Crate_Value_Type::Time_Code:
            s->data_type = Spline_Data_Type::Time_Code;
            s->time_valued = true;
            break;
        default: return _usda_error(p, "Splines are only supported on double, float, half, or timecode attributes");
    }
    std::pmr::vector<Spline_Knot> knots(p->scratch);
    for (;;) {
        _usda_consume_optional_separators(p);
        if (p->has_error) return false;
        Usda_Token t = _usda_peek(p);
        if (t.kind == K::Right_Brace) {
            p->has_peeked = false;
            break;
        }
        // Applies to the whole spline; if the word appears more than once, the last one wins.
        if (t.kind == K::Identifier && (t.text == "bezier" || t.text == "hermite")) {
            p->has_peeked = false;
            s->curve_type = t.text == "bezier" ? Spline_Curve_Type::Bezier : Spline_Curve_Type::Hermite;
        } else if (t.kind == K::Identifier && (t.text == "pre" || t.text == "post")) {
            p->has_peeked = false;
            if (!_parse_extrapolation(p, s, t.text == "pre")) return false;
        } else if (t.kind == K::Identifier && t.text == "loop") {
            p->has_peeked = false;
            if (!_parse_loop_params(p, s)) return false;
        } else {
            // Whatever is no known setting is tried as a knot. An unknown word or the end of input
            // is thus refused by the number reader for the knot's time, not by this loop.
            Spline_Knot k;
            if (!_parse_knot(p, s, &k)) return false;
            knots.push_back(k);
        }
    }
    // Done after the loop because bezier or hermite may be written after some knots, which would
    // otherwise keep a different curve type.
    for (Spline_Knot& k : knots) k.curve_type = s->curve_type;
    // Moves the knots from scratch storage to the layer's allocator, since the spline outlives the
    // parse. They keep their written order; no sort is done here.
    s->knots = slice_clone(knots.data(), knots.size(), a);
    return _usda_set_value_field(p, attribute, token_id(Well_Known_Token::Spline), sdf_value_spline(s),
                                 Crate_Value_Type::Spline);
}

}  // namespace usd
