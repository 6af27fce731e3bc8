// Text-layer metadata blocks: the parenthesised statements after the header,
// a prim or variant name, or a property declaration, read into fields of the
// spec; dictionaries, sublayers, relocations, layer offsets, variant
// selections and plain values. List-op statements go to usda_list_ops.cpp.

#include <new>
#include <vector>

#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "common/memory.h"

namespace usd {

using K = Usda_Token_Kind;

// ---------------------------------------------------------------------------
// Storing values.

bool _usda_intern(_Usda_Parser* p, std::string_view text, Token_Id* out) {
    *out = token_intern(p->layer->token_pool, text);
    // A zero id counts as failure only for non-empty text. Empty text may come back as 0 and still
    // passes, so an empty quoted value is not reported as lack of memory.
    if (*out == 0 && !text.empty()) return _usda_error(p, USDA_OUT_OF_MEMORY);
    return true;
}

bool _usda_store_value(_Usda_Parser* p, const Sdf_Value& value, Crate_Value_Type crate_type, bool is_array,
                       Value_Rep* rep) {
    // Readers report failure by returning false, so the exception thrown when the store cannot
    // grow is turned into a recorded parse error here instead of unwinding through them.
    try {
        *rep = sdf_layer_store_unpacked_value(p->layer, value, crate_type);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return _usda_error(p, USDA_OUT_OF_MEMORY);
    }
    // The store call is not told whether the value is an array, so the flag is put on the rep
    // afterwards. It has to be set before the rep is copied into a field or a dictionary entry.
    rep->is_array = is_array ? 1 : 0;
    return true;
}

bool _usda_set_value_field(_Usda_Parser* p, Path_Id path, Token_Id field, const Sdf_Value& value,
                           Crate_Value_Type crate_type, bool is_array) {
    Value_Rep rep;
    // `rep` starts uninitialised. The short circuit keeps it from being read, and the field from
    // being touched, when storing failed.
    return _usda_store_value(p, value, crate_type, is_array, &rep) && _usda_set_field(p, path, field, rep);
}

static bool _set_token_field(_Usda_Parser* p, Path_Id spec, Token_Id field, std::string_view text,
                             Crate_Value_Type crate_type) {
    Token_Id id;
    // Text is held as an interned token whatever its declared type. Only `crate_type` records
    // whether the field is a String or a Token, so callers must pass the right one.
    return _usda_intern(p, text, &id) && _usda_set_value_field(p, spec, field, sdf_value_token(id), crate_type);
}

// Turns the spelling used in the text into the id of the field that holds it; a key without a
// special case is interned as written. There is no parser here to record an error with, so a
// failed intern shows only as a 0 result.
Token_Id _usda_map_metadata_key(Token_Pool* pool, Path_Id spec, std::string_view key) {
    if (key == "doc") return token_id(Well_Known_Token::Documentation);
    if (key == "inherits") return token_id(Well_Known_Token::Inherit_Paths);
    if (key == "variants") return token_id(Well_Known_Token::Variant_Selection);
    if (key == "variantSets") return token_id(Well_Known_Token::Variant_Set_Names);
    // The one key whose field depends on where it stands: on the absolute root it becomes
    // Layer_Relocates, on another spec Relocates.
    if (key == "relocates")
        return token_id(spec == PATH_ABSOLUTE_ROOT ? Well_Known_Token::Layer_Relocates : Well_Known_Token::Relocates);
    return token_intern(pool, key);
}

// ---------------------------------------------------------------------------
// Dictionaries.

bool _usda_parse_dictionary(_Usda_Parser* p, Dictionary* out) {
    *out = Dictionary{};
    if (!_usda_expect(p, K::Left_Brace)) return false;
    // Declared before the level is taken so that its destructor gives the level back on every
    // return below, errors included.
    _Usda_Nesting_Guard nesting;
    // Sub-dictionaries recurse into this function, so each level counts against USDA_MAX_NESTING,
    // the bound shared with prim and variant bodies.
    if (!_usda_enter_nesting(p, &nesting)) return false;
    // The number of entries is unknown until the closing brace, so they gather in scratch memory
    // and are cloned to the layer once at the end.
    std::pmr::vector<Dictionary_Entry> entries(p->scratch);
    // Key -> position, so that long dictionaries stay linear.
    std::pmr::unordered_map<Token_Id, size_t> index(p->scratch);
    std::pmr::memory_resource* a = p->layer->allocator;
    for (;;) {
        _usda_consume_optional_separators(p);
        // The separator reader returns nothing, so an error it met shows only in `has_error`. It
        // is tested before another token is taken.
        if (p->has_error) return false;
        Usda_Token t = _usda_next(p);
        if (t.kind == K::Right_Brace) break;
        // Without this case the end of the source would fall through to the message about a
        // missing value type, which hides the real cause.
        if (t.kind == K::End_Of_Input) return _usda_error(p, "Unterminated '{' dictionary block");
        bool prefixed = false;
        // A list-op word before the type is read and then dropped: the entry is stored just like
        // an unprefixed one. The flag serves only to reject a prefix on a sub-dictionary.
        if (t.kind == K::Identifier && (t.text == "prepend" || t.text == "append" || t.text == "add" ||
                                        t.text == "delete" || t.text == "reorder")) {
            prefixed = true;
            t = _usda_next(p);
        }
        if (t.kind != K::Identifier) return _usda_error(p, "Expected value type in dictionary item");
        std::string_view type = t.text;
        Usda_Token key_token = _usda_next(p);
        // Keys may be quoted, which admits names that are not plain identifiers. Both forms intern
        // the same text, so `a` and `"a"` are the same key.
        if (key_token.kind != K::Identifier && key_token.kind != K::String)
            return _usda_error(p, "Expected key name in dictionary item");
        if (!_usda_expect(p, K::Equals)) return false;
        Token_Id key;
        if (!_usda_intern(p, key_token.text, &key)) return false;
        // Looked up before the value is read. The iterator stays valid because a nested dictionary
        // fills an index of its own and this one changes only after the last use of `found`.
        auto found = index.find(key);
        Sdf_Value value;
        // This initial type is the one a sub-dictionary is stored with; the typed reader
        // overwrites it for other values.
        Crate_Value_Type crate = Crate_Value_Type::Dictionary;
        bool is_array = false;
        if (type == "dictionary") {
            if (prefixed) return _usda_error(p, "ListOp prefix not allowed on sub-dictionary");
            Dictionary nested;
            if (!_usda_parse_dictionary(p, &nested)) return false;
            // A repeated sub-dictionary is combined with the earlier one instead of replacing it.
            // After `dictionary a = {int x = 1}`, a second `dictionary a = {int y = 2}` leads to
            // one entry `a` built from both. If the earlier value has another type, the new
            // dictionary simply takes its place.
            if (found != index.end()) {
                Dictionary_Entry& e = entries[found->second];
                if (e.value && e.value->tag == Sdf_Value_Tag::Dictionary)
                    nested = dictionary_combine(nested, e.value->dictionary, a);
            }
            value = sdf_value_dictionary(nested);
        } else if (!_usda_parse_typed_value(p, type, &value, &crate, &is_array)) {
            return false;
        }
        // The entry keeps a pointer to the value, so the copy must come from the layer's
        // allocator: scratch memory serves only the read.
        auto* stored = static_cast<Sdf_Value*>(a->allocate(sizeof(Sdf_Value), alignof(Sdf_Value)));
        *stored = value;
        Value_Rep rep;
        if (!_usda_store_value(p, value, crate, is_array, &rep)) return false;
        // A repeated key keeps its first position and takes the last value. `{int a = 1; int b =
        // 2; int a = 3}` yields a = 3, then b = 2. Rep and pointer describe the same value and
        // must be replaced together.
        if (found != index.end()) {
            entries[found->second].value_rep = rep;
            entries[found->second].value = stored;
        } else {
            // The position is taken before the push, when the size still equals the index the new
            // entry will get.
            index.emplace(key, entries.size());
            entries.push_back(Dictionary_Entry{key, rep, stored});
        }
    }
    out->entries = slice_clone(entries.data(), entries.size(), a);
    return true;
}

// Dictionary statement: combined with the field's earlier dictionary.
static bool _parse_dictionary_statement(_Usda_Parser* p, Path_Id spec, Token_Id field) {
    Dictionary d;
    if (!_usda_parse_dictionary(p, &d)) return false;
    // Two statements for one field, such as two `customData` blocks on a prim, therefore add up.
    // The new dictionary goes first into the combine, as for repeated sub-dictionaries above. An
    // earlier value that is not a dictionary is replaced.
    auto [rep, has] = _usda_get_field(p, spec, field);
    if (has) {
        auto [earlier, ok] = sdf_layer_unpack_value_rep(p->layer, rep);
        if (ok && earlier.tag == Sdf_Value_Tag::Dictionary) d = dictionary_combine(d, earlier.dictionary, p->layer->allocator);
    }
    return _usda_set_value_field(p, spec, field, sdf_value_dictionary(d), Crate_Value_Type::Dictionary);
}

// ---------------------------------------------------------------------------
// Layer offsets, sublayers, relocations, variant selections.

bool _usda_parse_layer_offset_parens(_Usda_Parser* p, bool allow_custom_data, Layer_Offset* out) {
    *out = Layer_Offset{};
    if (!_usda_expect(p, K::Left_Paren)) return false;
    // Parameters may come in any order, and a repeated one overwrites the first. `(offset = 10;
    // scale = 2)` sets both, while `()` leaves the defaults assigned above.
    while (!p->has_error) {
        _usda_consume_optional_separators(p);
        Usda_Token t = _usda_next(p);
        if (t.kind == K::Right_Paren) return !p->has_error;
        if (t.kind != K::Identifier) return _usda_error(p, "Expected 'offset' or 'scale' inside arc metadata parentheses");
        if (!_usda_expect(p, K::Equals)) return false;
        if (t.text == "offset" || t.text == "scale") {
            auto [v, ok] = _usda_parse_f64(p);
            if (!ok) return false;
            (t.text == "offset" ? out->offset : out->scale) = v;
        } else if (t.text == "customData") {
            // Where it is allowed, customData is parsed only to move past it and to catch syntax
            // errors; its content is discarded. Sublayers pass false and reject it.
            if (!allow_custom_data) return _usda_error(p, "customData not permitted in subLayer offset");
            Dictionary dropped;
            if (!_usda_parse_dictionary(p, &dropped)) return false;
        } else {
            return _usda_error(p, "Unknown parameter in arc offset block");
        }
    }
    // Reached only when the loop condition finds an error already recorded, so no message is
    // added.
    return false;
}

bool _usda_parse_sublayers_metadata(_Usda_Parser* p, Path_Id spec) {
    if (!_usda_expect(p, K::Left_Bracket)) return false;
    // Two parallel lists: the offset at index i belongs to the path at index i, both here and in
    // the two fields stored at the end.
    std::pmr::vector<Token_Id> paths(p->scratch);
    std::pmr::vector<Layer_Offset> offsets(p->scratch);
    while (!p->has_error) {
        _usda_consume_optional_separators(p);
        Usda_Token t = _usda_next(p);
        if (t.kind == K::Right_Bracket) break;
        if (t.kind != K::Asset_Ref) return _usda_error(p, "Expected '@...@' asset path in subLayers list");
        Token_Id id;
        if (!_usda_intern(p, t.text, &id)) return false;
        // A default offset is pushed even for a path without parentheses, which keeps the lists
        // equally long. `[@a@, @b@ (offset = 10)]` gives two paths and two offsets, and only the
        // second offset is 10.
        Layer_Offset offset;
        // The parentheses are optional, so the next token is only peeked at; otherwise it belongs
        // to the next item or closes the list.
        if (_usda_peek(p).kind == K::Left_Paren && !_usda_parse_layer_offset_parens(p, false, &offset)) return false;
        paths.push_back(id);
        offsets.push_back(offset);
    }
    // The loop can also end because of an error, and a partial list must not be stored.
    if (p->has_error) return false;
    std::pmr::memory_resource* a = p->layer->allocator;
    // Both fields are set even for an empty list, and a later `subLayers` statement replaces them
    // whole instead of appending.
    return _usda_set_value_field(p, spec, token_id(Well_Known_Token::Sub_Layers),
                                 sdf_value_token_array(slice_clone(paths.data(), paths.size(), a)),
                                 Crate_Value_Type::String_Vector) &&
           _usda_set_value_field(p, spec, token_id(Well_Known_Token::Sub_Layer_Offsets),
                                 sdf_value_layer_offset_array(slice_clone(offsets.data(), offsets.size(), a)),
                                 Crate_Value_Type::Layer_Offset_Vector);
}

bool _usda_parse_relocates_metadata(_Usda_Parser* p, Path_Id spec, Token_Id field) {
    if (!_usda_expect(p, K::Left_Brace)) return false;
    // Source and target paths are joined to the prim path of the spec that carries the statement,
    // so relative paths are read from that prim.
    Path_Id anchor = sdf_path_get_prim_path(p->layer->path_table, spec);
    std::pmr::vector<Relocate> pairs(p->scratch);
    while (!p->has_error) {
        _usda_consume_optional_separators(p);
        Usda_Token t = _usda_next(p);
        if (t.kind == K::Right_Brace) break;
        // Only the source has to be non-empty. An empty target, as in `<B>: <>`, is accepted and
        // leaves `target_path` at its default.
        if (t.kind != K::Path_Ref || t.text.empty())
            return _usda_error(p, "Expected non-empty source path reference in relocates");
        if (!_usda_expect(p, K::Colon)) return false;
        Usda_Token target = _usda_next(p);
        if (target.kind != K::Path_Ref) return _usda_error(p, "Expected target path reference in relocates");
        Relocate r;
        auto [source, ok] = sdf_path_join(p->layer->path_table, p->layer->token_pool, anchor, t.text);
        if (!ok) return _usda_error(p, "Invalid source path in relocates");
        r.source_path = source;
        if (!target.text.empty()) {
            auto [dest, ok2] = sdf_path_join(p->layer->path_table, p->layer->token_pool, anchor, target.text);
            if (!ok2) return _usda_error(p, "Invalid target path in relocates");
            r.target_path = dest;
        }
        // Pairs keep their source order, and there is no test for a repeated source.
        pairs.push_back(r);
    }
    if (p->has_error) return false;
    return _usda_set_value_field(p, spec, field,
                                 sdf_value_relocate_array(slice_clone(pairs.data(), pairs.size(), p->layer->allocator)),
                                 Crate_Value_Type::Relocates);
}

bool _usda_parse_variants_selection_metadata(_Usda_Parser* p, Path_Id spec) {
    if (!_usda_expect(p, K::Left_Brace)) return false;
    std::pmr::vector<Variant_Selection_Entry> entries(p->scratch);
    while (!p->has_error) {
        _usda_consume_optional_separators(p);
        Usda_Token t = _usda_next(p);
        if (t.kind == K::Right_Brace) break;
        // Each entry must be written as `string set = "name"`; no other value type is accepted.
        if (t.kind != K::Identifier || t.text != "string")
            return _usda_error(p, "Expected 'string' type in variants selection dictionary");
        Usda_Token set = _usda_next(p);
        // The set name must be a valid identifier even when quoted. The selection is not checked
        // that way, so it may be an empty string or hold other characters.
        if ((set.kind != K::Identifier && set.kind != K::String) || !sdf_is_valid_identifier(set.text))
            return _usda_error(p, "Invalid variantSet identifier in variants selection dictionary");
        if (!_usda_expect(p, K::Equals)) return false;
        Usda_Token selection = _usda_next(p);
        if (selection.kind != K::String) return _usda_error(p, "Expected string variant selection name");
        Variant_Selection_Entry e;
        if (!_usda_intern(p, set.text, &e.variant_set) || !_usda_intern(p, selection.text, &e.variant_selection))
            return false;
        // Entries are appended as written, so naming one set twice stores two entries.
        entries.push_back(e);
    }
    if (p->has_error) return false;
    return _usda_set_value_field(
        p, spec, token_id(Well_Known_Token::Variant_Selection),
        sdf_value_variant_selection_array(slice_clone(entries.data(), entries.size(), p->layer->allocator)),
        Crate_Value_Type::Variant_Selection_Map);
}

// ---------------------------------------------------------------------------
// Plain values.

static bool _is_one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys)
        if (key == k) return true;
    return false;
}

static bool _set_name_list(_Usda_Parser* p, Path_Id spec, Token_Id field) {
    Slice<Token_Id> names;
    // The slice goes into the stored value without a clone, unlike the scratch vectors of the
    // readers above, so the list reader has to return memory that lives as long as the layer.
    return _usda_parse_token_or_identifier_list(p, false, &names) &&
           _usda_set_value_field(p, spec, field, sdf_value_token_array(names), Crate_Value_Type::Token_Vector);
}

// `key`, the spelling in the text, selects how the value is read, and `field` is where it goes.
// Known keys come first and force a type; for other keys the type is inferred from the first token
// of the value.
bool _usda_parse_generic_metadata_value(_Usda_Parser* p, Path_Id spec, std::string_view key, Token_Id field) {
    using C = Crate_Value_Type;
    if (_is_one_of(key, {"active", "hidden", "instanceable", "hasOwnedSubLayers"})) {
        auto [b, ok] = _usda_parse_bool(p);
        return ok && _usda_set_value_field(p, spec, field, sdf_value_b(b), C::Bool);
    }
    // These keys are Double however the number is written. `startTimeCode = 1` would become an Int
    // if it reached the inference below.
    if (_is_one_of(key, {"framesPerSecond", "timeCodesPerSecond", "metersPerUnit", "startTimeCode", "endTimeCode",
                         "startFrame", "endFrame"})) {
        auto [v, ok] = _usda_parse_f64(p);
        return ok && _usda_set_value_field(p, spec, field, sdf_value_f64(v), C::Double);
    }
    if (key == "framePrecision") {
        auto [v, ok] = _usda_parse_scalar_number<int32_t>(p);
        return ok && _usda_set_value_field(p, spec, field, sdf_value_i32(v), C::Int);
    }
    const bool token_key = _is_one_of(key, {"defaultPrim", "upAxis", "kind", "symmetryFunction", "colorSpace"});
    const bool string_key = _is_one_of(key, {"displayName", "displayGroup", "owner", "sessionOwner"});
    // The three groups share one token read and accept both bare and quoted text, so `kind =
    // component` and `kind = "component"` store the same. They differ in the error message and the
    // stored type.
    if (token_key || string_key || key == "permission") {
        Usda_Token t = _usda_next(p);
        if (t.kind != K::Identifier && t.kind != K::String) {
            if (token_key) return _usda_error(p, "Expected string or token for metadata field");
            if (string_key) return _usda_error(p, "Expected string for metadata field");
            return _usda_error(p, "Expected permission identifier");
        }
        // Only the exact text `private` gives Private; other text gives Public.
        if (key == "permission")
            return _usda_set_value_field(
                p, spec, field, sdf_value_permission(t.text == "private" ? Permission::Private : Permission::Public),
                C::Permission);
        return _set_token_field(p, spec, field, t.text, token_key ? C::Token : C::String);
    }
    if (key == "allowedTokens" || key == "displayGroupOrder") return _set_name_list(p, spec, field);

    // The token is only peeked at because the cases differ. Single-token values take it by
    // clearing `has_peeked`, while the brace and bracket cases leave it in the slot, since the
    // readers they call consume the opening token themselves.
    Usda_Token t = _usda_peek(p);
    switch (t.kind) {
        case K::Identifier:
            p->has_peeked = false;
            // Only the bare word is a value block. A quoted `"None"` arrives as a String token and
            // is stored as text.
            if (t.text == "None") return _usda_set_value_field(p, spec, field, sdf_value_value_block({}), C::Value_Block);
            if (t.text == "true" || t.text == "false")
                return _usda_set_value_field(p, spec, field, sdf_value_b(t.text == "true"), C::Bool);
            return _set_token_field(p, spec, field, t.text, C::Token);
        case K::String: p->has_peeked = false; return _set_token_field(p, spec, field, t.text, C::String);
        case K::Asset_Ref: {
            p->has_peeked = false;
            Token_Id id;
            return _usda_intern(p, t.text, &id) &&
                   _usda_set_value_field(p, spec, field, sdf_value_asset_path(Asset_Path{id}), C::Asset_Path);
        }
        case K::Number: {
            p->has_peeked = false;
            // The spelling decides the type, not the value: `24` is an integer, while `24.0` and
            // `1e3` are Double. The words for infinity and not-a-number have to be listed because
            // they contain none of the three characters.
            if (t.text.find_first_of(".eE") != std::string_view::npos || t.text == "inf" || t.text == "-inf" ||
                t.text == "nan") {
                auto [v, ok] = _usda_string_to_f64(t.text);
                if (!ok) return _usda_error(p, "Malformed float in metadata");
                return _usda_set_value_field(p, spec, field, sdf_value_f64(v), C::Double);
            }
            // Put the token back and read it as a signed 64-bit integer.
            p->has_peeked = true;
            // Raising the flag is enough, because clearing it left the token in `p->peeked` and
            // nothing has been scanned since.
            auto [v, ok] = _usda_parse_scalar_number<int64_t>(p);
            if (!ok) {
                // `_usda_error` ignores a message when one is already recorded, so without this
                // reset the number reader's own text would stand.
                p->has_error = false;  // replaced by this reader's own message
                return _usda_error(p, "Malformed integer in metadata");
            }
            // The narrowest fitting type is chosen: 2147483647 is stored as Int, 2147483648 as
            // Int64.
            if (v >= INT32_MIN && v <= INT32_MAX)
                return _usda_set_value_field(p, spec, field, sdf_value_i32(int32_t(v)), C::Int);
            return _usda_set_value_field(p, spec, field, sdf_value_i64(v), C::Int64);
        }
        // Here a second statement for the same key replaces the first. Only the fields that go
        // through `_parse_dictionary_statement` are combined.
        case K::Left_Brace: {
            Dictionary d;
            return _usda_parse_dictionary(p, &d) &&
                   _usda_set_value_field(p, spec, field, sdf_value_dictionary(d), C::Dictionary);
        }
        case K::Left_Bracket: return _set_name_list(p, spec, field);
        default: return _usda_error(p, "Unsupported value in metadata assignment");
    }
}

// ---------------------------------------------------------------------------
// Blocks.

static bool _is_list_op_word(const Usda_Token& t, _Usda_List_Op_Mode* mode) {
    // `mode` is written only on a match, so the caller's Explicit stays in force for a statement
    // without a prefix.
    if (t.kind != K::Identifier) return false;
    if (t.text == "prepend") *mode = _Usda_List_Op_Mode::Prepend;
    else if (t.text == "append") *mode = _Usda_List_Op_Mode::Append;
    else if (t.text == "add") *mode = _Usda_List_Op_Mode::Add;
    else if (t.text == "delete") *mode = _Usda_List_Op_Mode::Delete;
    else if (t.text == "reorder") *mode = _Usda_List_Op_Mode::Reorder;
    else return false;
    return true;
}

// Handles `key = value` once the equals sign has been taken. Keys with a grammar of their own are
// matched first, and the rest go to the untyped list-op reader when prefixed or to the generic
// reader when not. A new special key must be added above that fallback to have any effect.
static bool _parse_untyped_statement(_Usda_Parser* p, Path_Id spec, std::string_view key, _Usda_List_Op_Mode mode) {
    using W = Well_Known_Token;
    const bool prefixed = mode != _Usda_List_Op_Mode::Explicit;
    if (key == "subLayers" || key == "sublayers") {
        if (prefixed) return _usda_error(p, "ListOp prefix not allowed on 'subLayers'");
        return _usda_parse_sublayers_metadata(p, spec);
    }
    if (key == "relocates") {
        if (prefixed) return _usda_error(p, "ListOp prefix not allowed on 'relocates'");
        return _usda_parse_relocates_metadata(p, spec, _usda_map_metadata_key(p->layer->token_pool, spec, key));
    }
    if (key == "comment" || key == "doc" || key == "documentation") {
        const bool comment = key == "comment";
        if (prefixed) return _usda_error(p, comment ? "ListOp prefix not allowed on 'comment'" : "ListOp prefix not allowed on 'doc'");
        Usda_Token t = _usda_next(p);
        if (t.kind != K::String) return _usda_error(p, comment ? "Expected string value for 'comment'" : "Expected string value for 'doc'");
        return _set_token_field(p, spec, token_id(comment ? W::Comment : W::Documentation), t.text,
                                Crate_Value_Type::String);
    }
    if (key == "references") return _usda_parse_references_metadata(p, spec, mode);
    if (key == "payload") return _usda_parse_payload_metadata(p, spec, mode);
    if (key == "inherits" || key == "inheritPaths")
        return _usda_parse_path_listop_metadata(p, spec, token_id(W::Inherit_Paths), mode);
    if (key == "specializes") return _usda_parse_path_listop_metadata(p, spec, token_id(W::Specializes), mode);
    // Variant set names are stored as a String list op, whereas the API schemas below use a Token
    // list op, although both go through the same reader.
    if (key == "variantSets" || key == "variantSetNames")
        return _usda_parse_token_or_string_listop(p, spec, token_id(W::Variant_Set_Names), mode,
                                                  Crate_Value_Type::String_List_Op);
    if (key == "apiSchemas")
        return _usda_parse_token_or_string_listop(p, spec, token_id(W::Api_Schemas), mode,
                                                  Crate_Value_Type::Token_List_Op);
    if (key == "inactiveIds") {
        Token_Id field;
        return _usda_intern(p, key, &field) && _usda_parse_int64_listop(p, spec, field, mode);
    }
    if (key == "variants" || key == "variantSelection") {
        if (prefixed) return _usda_error(p, "ListOp prefix not allowed on 'variants'");
        return _usda_parse_variants_selection_metadata(p, spec);
    }
    // These keys share the combining reader, so repeating one in a block adds to the earlier
    // dictionary.
    if (_is_one_of(key, {"customData", "customLayerData", "assetInfo", "clips", "prefixSubstitutions",
                         "suffixSubstitutions"})) {
        if (prefixed) return _usda_error(p, "ListOp prefix not allowed on dictionary metadata");
        return _parse_dictionary_statement(p, spec, _usda_map_metadata_key(p->layer->token_pool, spec, key));
    }
    Token_Id field = _usda_map_metadata_key(p->layer->token_pool, spec, key);
    // The mapping cannot record an error itself, so it is recorded here; returning false alone
    // would leave the failure without a message.
    if (field == 0) return _usda_error(p, USDA_OUT_OF_MEMORY);
    if (prefixed) return _usda_parse_untyped_listop_metadata(p, spec, field, mode);
    return _usda_parse_generic_metadata_value(p, spec, key, field);
}

bool _usda_parse_layer_metadata_block(_Usda_Parser* p, Path_Id spec) {
    if (!_usda_expect(p, K::Left_Paren)) return false;
    for (;;) {
        _usda_consume_optional_separators(p);
        if (p->has_error) return false;
        Usda_Token t = _usda_next(p);
        // A bare string is the comment of the spec. It is tested before the key check, which also
        // accepts strings, and a later bare string replaces an earlier one.
        if (t.kind == K::String) {
            if (!_set_token_field(p, spec, token_id(Well_Known_Token::Comment), t.text, Crate_Value_Type::String))
                return false;
            continue;
        }
        if (t.kind == K::Right_Paren) return !p->has_error;
        if (t.kind == K::End_Of_Input) return _usda_error(p, "Unterminated '(' metadata block");
        _Usda_List_Op_Mode mode = _Usda_List_Op_Mode::Explicit;
        if (_is_list_op_word(t, &mode)) t = _usda_next(p);
        if (t.kind != K::Identifier && t.kind != K::String)
            return _usda_error(p, "Expected metadata key or type name in metadata block");
        // The second token tells the two statement forms apart. In `double foo = 1` it is `foo`,
        // so the first token was a type; in `foo = 1` it is the equals sign, so the first token
        // was the key.
        Usda_Token second = _usda_next(p);
        bool ok;
        if (second.kind == K::Identifier || second.kind == K::String) {
            if (!_usda_expect(p, K::Equals)) return false;
            std::string_view type = t.text;
            // Typed statements use the same key mapping, so `string doc = "x"` reaches the
            // Documentation field, but the value is read by the declared type and not by the rules
            // for that key.
            Token_Id field = _usda_map_metadata_key(p->layer->token_pool, spec, second.text);
            if (field == 0) return _usda_error(p, USDA_OUT_OF_MEMORY);
            if (mode != _Usda_List_Op_Mode::Explicit) {
                ok = _usda_parse_typed_listop_metadata(p, spec, type, field, mode);
            } else if (type == "dictionary") {
                ok = _parse_dictionary_statement(p, spec, field);
            } else {
                Sdf_Value value;
                Crate_Value_Type crate;
                bool is_array;
                // The three locals have no initial values; they are read only after the typed
                // reader has succeeded and filled them.
                ok = _usda_parse_typed_value(p, type, &value, &crate, &is_array) &&
                     _usda_set_value_field(p, spec, field, value, crate, is_array);
            }
        } else {
            if (second.kind != K::Equals) return _usda_error(p, "Unexpected token in .usda syntax");
            ok = _parse_untyped_statement(p, spec, t.text, mode);
        }
        // `has_error` is tested as well, so an error recorded by a reader that still returned true
        // also ends the block.
        if (!ok || p->has_error) return false;
    }
}

}  // namespace usd
