// Text-layer list-op metadata: references, payloads, path, name and number
// lists written with an optional list-op prefix, merged with an earlier opinion
// of the same spec and field; and the bracketed name lists of reorder
// statements.

#include <new>
#include <vector>

#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "common/memory.h"

namespace usd {

using K = Usda_Token_Kind;

// ---------------------------------------------------------------------------
// Statement opinion and merge.

template <typename T>
static bool _apply_list_op(_Usda_Parser* p, Path_Id spec, Token_Id field, Slice<T> items, _Usda_List_Op_Mode mode,
                           bool is_clear, Crate_Value_Type crate_type, Sdf_Value_Tag tag,
                           List_Op<T>* Sdf_Value::*member) {
    // The parsed items sit in scratch memory, but the stored opinion belongs to the layer, so both
    // the items and the record come from the layer's allocator.
    std::pmr::memory_resource* a = p->layer->allocator;
    List_Op<T> op;
    Slice<T> unique = unique_slice_clone(items, a);
    // For a clear, the mode is ignored and op stays as default-constructed, which differs from an
    // explicit list with zero items.
    if (!is_clear) {
        switch (mode) {
            case _Usda_List_Op_Mode::Explicit:
                op.is_explicit = true;
                op.explicit_items = unique;
                break;
            case _Usda_List_Op_Mode::Prepend: op.prepended_items = unique; break;
            case _Usda_List_Op_Mode::Append:
            // Add is stored as an append; the two modes cannot be told apart afterwards.
            case _Usda_List_Op_Mode::Add: op.appended_items = unique; break;
            case _Usda_List_Op_Mode::Delete: op.deleted_items = unique; break;
            case _Usda_List_Op_Mode::Reorder: op.ordered_items = unique; break;
        }
    }
    auto [earlier_rep, has_earlier] = _usda_get_field(p, spec, field);
    if (has_earlier) {
        auto [earlier, decoded] = sdf_layer_unpack_value_rep(p->layer, earlier_rep);
        // The tag is tested before the member is read, as it tells which list type the value
        // holds. An earlier value that does not decode or has another type is simply replaced by
        // op.
        if (decoded && earlier.tag == tag && earlier.*member != nullptr) {
            const List_Op<T>& old = *(earlier.*member);
            List_Op<T> merged;
            if (is_clear) {
                // the empty opinion
            } else if (mode == _Usda_List_Op_Mode::Explicit) {
                // An explicit list takes nothing from the earlier opinion.
                merged.is_explicit = true;
                merged.explicit_items = op.explicit_items;
            } else if (op.prepended_items.empty() && op.appended_items.empty() && op.deleted_items.empty()) {
                // a reorder or an empty edit leaves the empty opinion
            } else {
                // Each list is replaced when the new statement fills it and kept otherwise.
                // Prepend [A], then append [B], then prepend [C] ends as prepended [C] and
                // appended [B]. Explicit items are not carried over: explicit [A] followed by
                // append [B] leaves only appended [B].
                merged.prepended_items = op.prepended_items.empty() ? old.prepended_items : op.prepended_items;
                merged.appended_items = op.appended_items.empty() ? old.appended_items : op.appended_items;
                merged.deleted_items = op.deleted_items.empty() ? old.deleted_items : op.deleted_items;
            }
            op = merged;
        }
    }
    // Sdf_Value holds only a pointer to the list op, so the record needs storage that outlasts
    // this call.
    auto* record = static_cast<List_Op<T>*>(a->allocate(sizeof(List_Op<T>), alignof(List_Op<T>)));
    *record = op;
    Sdf_Value v;
    v.*member = record;
    v.tag = tag;
    // The tag names the in-memory list type and crate_type the declared one. They are passed
    // separately because string and token lists share one tag. Setting the field replaces the
    // earlier opinion merged above.
    return _usda_set_value_field(p, spec, field, v, crate_type);
}

// Entry point for callers that already hold resolved paths. An allocation failure during the merge
// is turned into a parser error here.
bool _usda_apply_path_list_op(_Usda_Parser* p, Path_Id spec, Token_Id field, Slice<Path_Id> items,
                              _Usda_List_Op_Mode mode, bool is_clear) {
    try {
        return _apply_list_op(p, spec, field, items, mode, is_clear, Crate_Value_Type::Path_List_Op,
                              Sdf_Value_Tag::Path_List_Op, &Sdf_Value::path_list_op);
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return _usda_error(p, USDA_OUT_OF_MEMORY);
    }
}

template <typename T>
static Slice<T> _as_slice(std::pmr::vector<T>& v) {
    // A view, not a copy: it is valid only while the vector lives and is not changed. An empty
    // vector gives a null pointer with size 0.
    return Slice<T>{v.empty() ? nullptr : v.data(), v.size()};
}

// ---------------------------------------------------------------------------
// References and payloads.

// One reference or payload item; `skip` for an empty internal reference.
template <typename Item>
static bool _parse_single_reference(_Usda_Parser* p, Path_Id anchor, Item* out, bool* skip) {
    *out = Item{};
    *skip = false;
    Usda_Token t = _usda_peek(p);
    if (t.kind == K::Path_Ref) {
        // Clearing has_peeked consumes the token that _usda_peek buffered. The parsers below all
        // use this after deciding on a peeked token.
        p->has_peeked = false;
        if (t.text.empty()) {
            *skip = true;
            return true;
        }
        auto [path, ok] = sdf_path_join(p->layer->path_table, p->layer->token_pool, anchor, t.text);
        // The join resolves relative text against the anchor prim. A path that joins well but
        // names a property, for example, is still refused, since an arc must target a prim.
        if (!ok || !sdf_path_is_prim_path(p->layer->path_table, path))
            return _usda_error(p, "Internal reference path must be a valid prim path");
        out->prim_path = path;
    } else if (t.kind == K::Asset_Ref) {
        p->has_peeked = false;
        if (!_usda_intern(p, t.text, &out->asset_path)) return false;
        // The target after an asset is optional. Without it, prim_path keeps the default set by
        // Item{}.
        Usda_Token target = _usda_peek(p);
        if (target.kind == K::Path_Ref) {
            p->has_peeked = false;
            // An empty '<>' is skipped when it stands alone, but after an asset path it is an
            // error.
            if (target.text.empty()) return _usda_error(p, "Empty '<>' path reference in reference arc");
            auto [path, ok] = sdf_path_join(p->layer->path_table, p->layer->token_pool, anchor, target.text);
            if (!ok || !sdf_path_is_prim_path(p->layer->path_table, path))
                return _usda_error(p, "Reference target path must be a valid prim path");
            out->prim_path = path;
        }
    } else {
        return _usda_error(p, "Expected '@...@' or '<...>' in reference");
    }
    if (_usda_peek(p).kind == K::Left_Paren && !_usda_parse_layer_offset_parens(p, true, &out->layer_offset))
        return false;
    // The peek for the parenthesis can itself record an error, so the item counts as read only if
    // none is set.
    return !p->has_error;
}

template <typename Item>
static bool _parse_reference_list(_Usda_Parser* p, Path_Id spec, _Usda_List_Op_Mode mode, Token_Id field,
                                  Crate_Value_Type crate_type, Sdf_Value_Tag tag, List_Op<Item>* Sdf_Value::*member) {
    // The spec may be a property, so relative paths are resolved from the prim path derived from
    // it.
    Path_Id anchor = sdf_path_get_prim_path(p->layer->path_table, spec);
    std::pmr::vector<Item> items(p->scratch);
    bool is_clear = false;
    Usda_Token t = _usda_peek(p);
    Item item;
    bool skip;
    if (t.kind == K::Left_Bracket) {
        p->has_peeked = false;
        for (;;) {
            _usda_consume_optional_separators(p);
            if (p->has_error) return false;
            // The bracket is tested after the separators, so an empty list and a separator before
            // the closing bracket are both accepted.
            if (_usda_peek(p).kind == K::Right_Bracket) {
                p->has_peeked = false;
                break;
            }
            if (!_parse_single_reference(p, anchor, &item, &skip)) return false;
            // An empty '<>' adds no item but is not a failure. With Explicit mode, a list of only
            // such items becomes an explicit list of size zero.
            if (!skip) items.push_back(item);
        }
    } else if (t.kind == K::Identifier && t.text == "None") {
        p->has_peeked = false;
        // None differs from []: it clears the opinion whatever the mode, while [] is still applied
        // with the given mode.
        is_clear = true;
    } else {
        // A single item without brackets gives the same result as a list of one.
        if (!_parse_single_reference(p, anchor, &item, &skip)) return false;
        if (!skip) items.push_back(item);
    }
    return _apply_list_op(p, spec, field, _as_slice(items), mode, is_clear, crate_type, tag, member);
}

// References and payloads share one grammar; only the item type, field name and value types differ
// between the two callers.
bool _usda_parse_references_metadata(_Usda_Parser* p, Path_Id spec, _Usda_List_Op_Mode mode) {
    return _parse_reference_list<Reference>(p, spec, mode, token_id(Well_Known_Token::References),
                                            Crate_Value_Type::Reference_List_Op, Sdf_Value_Tag::Reference_List_Op,
                                            &Sdf_Value::reference_list_op);
}

bool _usda_parse_payload_metadata(_Usda_Parser* p, Path_Id spec, _Usda_List_Op_Mode mode) {
    return _parse_reference_list<Payload>(p, spec, mode, token_id(Well_Known_Token::Payload),
                                          Crate_Value_Type::Payload_List_Op, Sdf_Value_Tag::Payload_List_Op,
                                          &Sdf_Value::payload_list_op);
}

// ---------------------------------------------------------------------------
// Path lists.

bool _usda_parse_path_listop_metadata(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode) {
    Path_Id anchor = sdf_path_get_prim_path(p->layer->path_table, spec);
    std::pmr::vector<Path_Id> items(p->scratch);
    bool is_clear = false;
    // Empty paths are dropped without error. Only the join is checked, so unlike reference targets
    // these paths are not required to be prim paths.
    auto add = [&](std::string_view text) {
        if (text.empty()) return true;
        auto [path, ok] = sdf_path_join(p->layer->path_table, p->layer->token_pool, anchor, text);
        if (!ok) return _usda_error(p, "Invalid path in path list-op");
        items.push_back(path);
        return true;
    };
    Usda_Token t = _usda_peek(p);
    if (t.kind == K::Left_Bracket) {
        p->has_peeked = false;
        while (!p->has_error) {
            _usda_consume_optional_separators(p);
            Usda_Token e = _usda_next(p);
            if (e.kind == K::Right_Bracket) break;
            // Any token other than a path or the closing bracket stops here, including the end of
            // input, so an unclosed list cannot loop forever.
            if (e.kind != K::Path_Ref) return _usda_error(p, "Expected '<...>' path reference in path list-op");
            if (!add(e.text)) return false;
        }
        // The loop also ends when an error was recorded, and a partly read list must not be
        // stored.
        if (p->has_error) return false;
    } else if (t.kind == K::Path_Ref) {
        p->has_peeked = false;
        if (!add(t.text)) return false;
    } else if (t.kind == K::Identifier && t.text == "None") {
        p->has_peeked = false;
        is_clear = true;
    } else {
        return _usda_error(p, "Expected '<...>', '[...]', or 'None' for path list-op");
    }
    return _apply_list_op(p, spec, field, _as_slice(items), mode, is_clear, Crate_Value_Type::Path_List_Op,
                          Sdf_Value_Tag::Path_List_Op, &Sdf_Value::path_list_op);
}

// ---------------------------------------------------------------------------
// Name lists.

bool _usda_parse_token_or_string_listop(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode,
                                        Crate_Value_Type crate_type) {
    std::pmr::vector<Token_Id> items(p->scratch);
    bool is_clear = false;
    Usda_Token t = _usda_peek(p);
    Token_Id id;
    // None must be tested before the general identifier case, which would take it as a name.
    // Quoted "None" is a String token and stays an ordinary item, as does None inside brackets.
    if (t.kind == K::Identifier && t.text == "None") {
        p->has_peeked = false;
        is_clear = true;
    } else if (t.kind == K::String || t.kind == K::Identifier) {
        p->has_peeked = false;
        if (!_usda_intern(p, t.text, &id)) return false;
        items.push_back(id);
    } else if (t.kind == K::Left_Bracket) {
        p->has_peeked = false;
        while (!p->has_error) {
            _usda_consume_optional_separators(p);
            Usda_Token e = _usda_next(p);
            if (e.kind == K::Right_Bracket) break;
            if (e.kind != K::Identifier && e.kind != K::String) return _usda_error(p, "Expected string or token in list-op");
            if (!_usda_intern(p, e.text, &id)) return false;
            items.push_back(id);
        }
        if (p->has_error) return false;
    } else {
        return _usda_error(p, "Expected string, '[...]', or 'None' in list-op");
    }
    // String and token lists both hold interned ids, so they share the tag and the member;
    // crate_type alone keeps the declared type.
    return _apply_list_op(p, spec, field, _as_slice(items), mode, is_clear, crate_type, Sdf_Value_Tag::Token_List_Op,
                          &Sdf_Value::token_list_op);
}

// ---------------------------------------------------------------------------
// Number lists.

template <typename T>
static bool _read_number_item(_Usda_Parser* p, T* out) {
    // Doubles are converted straight from the text of a Number token, so integer spellings are
    // accepted too. Other types go through the shared scalar parser, which reads its own token.
    if constexpr (std::is_same_v<T, double>) {
        Usda_Token t = _usda_next(p);
        if (t.kind != K::Number) return _usda_error(p, "Expected integer or numeric literal");
        auto [v, ok] = _usda_string_to_f64(t.text);
        if (!ok) return _usda_error(p, "Malformed floating-point number");
        *out = v;
        return true;
    } else {
        auto [v, ok] = _usda_parse_scalar_number<T>(p);
        *out = v;
        // The output is written even when parsing failed; the callers return on false before using
        // it.
        return ok;
    }
}

template <typename T>
static bool _parse_numeric_listop(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode,
                                  Crate_Value_Type crate_type, Sdf_Value_Tag tag, List_Op<T>* Sdf_Value::*member) {
    std::pmr::vector<T> items(p->scratch);
    bool is_clear = false;
    Usda_Token t = _usda_peek(p);
    T item{};
    if (t.kind == K::Left_Bracket) {
        p->has_peeked = false;
        while (!p->has_error) {
            _usda_consume_optional_separators(p);
            // The bracket is peeked, not taken, because _read_number_item must still find the
            // number as the next token.
            if (_usda_peek(p).kind == K::Right_Bracket) {
                p->has_peeked = false;
                break;
            }
            if (!_read_number_item(p, &item)) return false;
            items.push_back(item);
        }
        if (p->has_error) return false;
    } else if (t.kind == K::Identifier && t.text == "None") {
        p->has_peeked = false;
        is_clear = true;
    } else {
        if (!_read_number_item(p, &item)) return false;
        items.push_back(item);
    }
    return _apply_list_op(p, spec, field, _as_slice(items), mode, is_clear, crate_type, tag, member);
}

// Float-like lists are held as doubles in memory, with Unregistered_Value_List_Op as their crate
// type.
static bool _parse_f64_listop(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode) {
    return _parse_numeric_listop<double>(p, spec, field, mode, Crate_Value_Type::Unregistered_Value_List_Op,
                                         Sdf_Value_Tag::Double_List_Op, &Sdf_Value::double_list_op);
}

bool _usda_parse_typed_listop_metadata(_Usda_Parser* p, Path_Id spec, std::string_view t, Token_Id field,
                                       _Usda_List_Op_Mode mode) {
    using C = Crate_Value_Type;
    using Tag = Sdf_Value_Tag;
    // Accepts three spellings of a base type: int, int[] and listop<int>. The last is 8 characters
    // longer than its base (7 for the prefix, 1 for the bracket). Because lengths must match
    // exactly, listop<int64> with 13 characters does not match int, which needs 11.
    auto is = [t](std::string_view base) {
        return t == base || (t.size() == base.size() + 2 && t.substr(0, base.size()) == base && t.substr(base.size()) == "[]") ||
               (t.size() == base.size() + 8 && t.substr(0, 7) == "listop<" && t.substr(7, base.size()) == base &&
                t.back() == '>');
    };
    if (is("string")) return _usda_parse_token_or_string_listop(p, spec, field, mode, C::String_List_Op);
    if (is("token")) return _usda_parse_token_or_string_listop(p, spec, field, mode, C::Token_List_Op);
    if (is("int")) return _parse_numeric_listop<int32_t>(p, spec, field, mode, C::Int_List_Op, Tag::Int_List_Op, &Sdf_Value::int_list_op);
    if (is("uint")) return _parse_numeric_listop<uint32_t>(p, spec, field, mode, C::UInt_List_Op, Tag::UInt_List_Op, &Sdf_Value::uint_list_op);
    if (is("int64")) return _parse_numeric_listop<int64_t>(p, spec, field, mode, C::Int64_List_Op, Tag::Int64_List_Op, &Sdf_Value::int64_list_op);
    if (is("uint64"))
        return _parse_numeric_listop<uint64_t>(p, spec, field, mode, C::UInt64_List_Op, Tag::UInt64_List_Op, &Sdf_Value::uint64_list_op);
    // These types are accepted only in the plain and [] spellings. Float and half values are read
    // and stored at double precision, like double.
    if (t == "double" || t == "double[]" || t == "float" || t == "float[]" || t == "half" || t == "half[]")
        return _parse_f64_listop(p, spec, field, mode);
    return _usda_error(p, "Unsupported type in ListOp metadata");
}

// "inactiveIds" and other i64 lists without a type.
bool _usda_parse_int64_listop(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode) {
    return _parse_numeric_listop<int64_t>(p, spec, field, mode, Crate_Value_Type::Int64_List_Op,
                                          Sdf_Value_Tag::Int64_List_Op, &Sdf_Value::int64_list_op);
}

// With no declared type, the first token of the value decides: a number selects a list of doubles,
// everything else goes to the name list parser.
bool _usda_parse_untyped_listop_metadata(_Usda_Parser* p, Path_Id spec, Token_Id field, _Usda_List_Op_Mode mode) {
    Usda_Token t = _usda_peek(p);
    if (t.kind == K::Number) return _parse_f64_listop(p, spec, field, mode);
    if (t.kind == K::Left_Bracket) {
        // Look at the first element, then put everything back.
        int64_t pos = p->pos, line = p->line;
        // The opening bracket is already buffered in peeked. Restoring the position, line and
        // buffered token lets the chosen parser start at the bracket as if nothing had been read.
        Usda_Token saved = p->peeked;
        p->has_peeked = false;
        _usda_consume_optional_separators(p);
        Usda_Token first = _usda_peek(p);
        // Read before the rewind, which does not undo errors: a failure met while looking ahead
        // remains recorded and ends the parse.
        bool had_error = p->has_error;
        p->pos = pos;
        p->line = line;
        p->peeked = saved;
        p->has_peeked = true;
        if (had_error) return false;
        // Only the first element is examined. [1, 2] becomes doubles and [1, "a"] fails later in
        // the number parser, while an empty list falls through to the token list.
        if (first.kind == K::Number) return _parse_f64_listop(p, spec, field, mode);
    }
    return _usda_parse_token_or_string_listop(p, spec, field, mode, Crate_Value_Type::Token_List_Op);
}

// ---------------------------------------------------------------------------
// Bracketed name lists.

bool _usda_parse_token_or_identifier_list(_Usda_Parser* p, bool validate, Slice<Token_Id>* out) {
    *out = {};
    if (!_usda_expect(p, K::Left_Bracket)) return false;
    // Names collect in scratch and are cloned into the layer's allocator only at the closing
    // bracket, so after a failure the output stays empty. Order and duplicates are kept.
    std::pmr::vector<Token_Id> items(p->scratch);
    while (!p->has_error) {
        _usda_consume_optional_separators(p);
        Usda_Token t = _usda_next(p);
        if (t.kind == K::Right_Bracket) {
            *out = slice_clone(items.data(), items.size(), p->layer->allocator);
            return true;
        }
        if (t.kind != K::Identifier && t.kind != K::String) return _usda_error(p, "Expected identifier or string in list");
        // With validate set, the check covers quoted names as well as bare identifiers, since a
        // string can hold text that is no valid property name.
        if (validate && !sdf_is_valid_property_name(t.text)) return _usda_error(p, "Invalid identifier in reorder statement");
        Token_Id id;
        if (!_usda_intern(p, t.text, &id)) return false;
        items.push_back(id);
    }
    return false;
}

}  // namespace usd
