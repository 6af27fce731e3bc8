// Value clips: time mapping, active clip choice and template clip sets.

#include "ir_scene/cpu/usd/value_clips_internal.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/memory.h"
#include "ir_scene/cpu/usd/layer_registry.h"
#include "ir_scene/cpu/usd/value_resolve.h"

namespace usd {

namespace {

// Finds the value an attribute takes from value clips at a given layer time. The search starts at
// the node and climbs through its ancestors in one layer, trying the clip sets of each "clips"
// dictionary in name order until one answers. Evaluating a set turns its dictionary into a working
// `Usd_Clip_Set`, from explicit lists or a file-name template, then picks the active clip, maps
// the layer time to a clip time and reads the samples in that clip's layer. A manifest can veto
// the attribute early or supply a default at the end.
constexpr double JUMP_EPS = 1e-12;
// This is half of the 1e-9 by which the earlier pair of a jump is moved back, so the match windows
// around the two pairs meet but do not overlap.
constexpr double MATCH_EPS = 5e-10;

// Text of a token, an asset path, or the first item of a token array.
std::pair<std::string_view, bool> _path_text(const Sdf_Value* v, Token_Pool* pool) {
    if (!v) return {{}, false};
    switch (v->tag) {
        case Sdf_Value_Tag::Token: return {token_to_string(pool, v->token), true};
        case Sdf_Value_Tag::Asset_Path: return {token_to_string(pool, v->asset_path.token), true};
        case Sdf_Value_Tag::Token_Array:
            // An empty array has no first item to read, so it counts as having no text.
            if (v->token_array.count == 0) return {{}, false};
            return {token_to_string(pool, v->token_array[0]), true};
        default: return {{}, false};
    }
}

}  // namespace

bool _usd_clip_pair_less(const Vec2d& a, const Vec2d& b) {
    // Testing `a` first makes two NaN times equivalent and puts numbers before them. A plain
    // less-than would make NaN equivalent to every number, which breaks the ordering that the sort
    // requires.
    if (std::isnan(a.v[0])) return false;
    return std::isnan(b.v[0]) || a.v[0] < b.v[0];
}

double usd_clip_map_stage_time_to_clip_time(const Vec2d* pairs, uint64_t count, double t) {
    // The code below takes the front and back of the list, so it needs at least one pair.
    if (count == 0) return t;
    common::Temp_Scope scope;
    std::pmr::vector<Vec2d> work(scope.allocator());
    // A jump takes two pairs and adds two, so the list ends with exactly `count` items.
    work.reserve(count);
    for (uint64_t i = 0; i < count;) {
        // Jumps are looked for between neighbours in authored order, before sorting. The pairs
        // (0,0), (10,10), (10,0), (20,10) become (0,0), (10 - 1e-9,10), (10,0), (20,10): time
        // 9.999 gives about 9.999, time 10 gives 0 and time 15 gives 5.
        if (i + 1 < count && std::fabs(pairs[i + 1].v[0] - pairs[i].v[0]) <= JUMP_EPS) {
            // A jump: the earlier pair answers just before the time.
            work.push_back(Vec2d{{pairs[i].v[0] - 1e-9, pairs[i].v[1]}});
            work.push_back(pairs[i + 1]);
            i += 2;
        } else {
            work.push_back(pairs[i]);
            i += 1;
        }
    }
    std::stable_sort(work.begin(), work.end(), _usd_clip_pair_less);
    const Vec2d& first = work.front();
    const Vec2d& last = work.back();
    // Outside the range the clip time is held at the nearest end, not extrapolated.
    if (t < first.v[0] - MATCH_EPS) return first.v[1];
    if (t > last.v[0] + MATCH_EPS) return last.v[1];
    // A time that meets a pair returns its clip time unchanged, without interpolation rounding. At
    // a jump this selects the later pair, since the moved one is 1e-9 away.
    for (const Vec2d& p : work)
        if (std::fabs(t - p.v[0]) < MATCH_EPS) return p.v[1];
    for (size_t i = 0; i + 1 < work.size(); ++i) {
        const Vec2d& p0 = work[i];
        const Vec2d& p1 = work[i + 1];
        if (p0.v[0] <= t && t <= p1.v[0]) {
            double span = p1.v[0] - p0.v[0];
            // Two pairs this close are not interpolated, which keeps the division below away from
            // a span near zero.
            if (std::fabs(span) < 1e-9) return p0.v[1];
            // With pairs (0,100) and (10,120), time 2.5 gives 100 + 0.25 * 20 = 105.
            return p0.v[1] + (t - p0.v[0]) / span * (p1.v[1] - p0.v[1]);
        }
    }
    // Reached when no comparison above holds, as with a NaN time, which is passed back as it came.
    return t;
}

std::pair<uint64_t, bool> _usd_clip_select_active(const Vec2d* active, uint64_t count, double lt,
                                                  uint64_t asset_count) {
    // Without active pairs the first clip is used for all times.
    double index = 0.0;
    if (count > 0) {
        // The first pair also answers for times before it, so the schedule has no gap at its
        // start.
        const Vec2d* chosen = &active[0];
        // The scan does not stop at the first hit: the last pair at or before the time wins, which
        // needs the list sorted by time. With (0,0), (10,1), (20,0), time 12 chooses (10,1) and so
        // clip 1. Among equal times the pair authored later wins.
        if (!(lt < active[0].v[0] - JUMP_EPS))
            for (uint64_t i = 0; i < count; ++i)
                if (active[i].v[0] - JUMP_EPS <= lt) chosen = &active[i];
        // Fractions are dropped toward zero, so 1.9 means clip 1.
        index = std::trunc(chosen->v[1]);
    }
    // Compared as a float first: a file-given index may be far outside any
    // integer range (or NaN).
    if (!(index >= 0.0 && index < double(asset_count))) return {0, false};
    return {uint64_t(index), true};
}

bool _usd_derive_template_clip_metadata(Dictionary d, Token_Pool* pool, Usd_Clip_Set* out) {
    auto [path_value, has_path] = dictionary_get_by_name(d, pool, "templateAssetPath");
    auto [text, is_text] = _path_text(has_path ? path_value : nullptr, pool);
    double start, end, stride, offset = 0.0;
    // A key counts only when it is present, converts to a number and is finite, so missing and
    // unusable values are handled alike.
    auto number = [&](const char* key, double* x) {
        auto [v, found] = dictionary_get_by_name(d, pool, key);
        return found && v && _sdf_value_to_f64(v, x) && std::isfinite(*x);
    };
    // The three numbers have no initial value; they may be read only after every one of these
    // calls has succeeded.
    if (!is_text || !number("templateStartTime", &start) || !number("templateEndTime", &end) ||
        !number("templateStride", &stride))
        return false;
    // An offset that is absent, of another kind or not finite shifts nothing.
    if (!number("templateActiveOffset", &offset)) offset = 0.0;
    if (stride <= 0.0 || start > end || text.empty()) return false;
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) return false;
    // Only the first run of "#" is replaced. "clip.###.usd" has `hash` 5 and `digits` 3, giving
    // the prefix "clip." and the suffix ".usd"; any later "#" stays in the suffix.
    size_t digits = 0;
    while (hash + digits < text.size() && text[hash + digits] == '#') ++digits;
    // The clip count, bounded before anything is generated.
    const double span = (end + 1e-9 - start) / stride;
    // Written as a negated less-than so that a NaN or infinite span is refused too, before it is
    // converted to an integer.
    if (!(span < double(USD_CLIP_TEMPLATE_MAX_CLIPS))) return false;
    // Start 1, end 10 and stride 3 give a span just above 3 and so 4 clips, at 1, 4, 7 and 10. The
    // added 1e-9 keeps rounding from losing the last one.
    const uint64_t count = uint64_t(span) + 1;

    const std::string_view prefix = text.substr(0, hash);
    const std::string_view suffix = text.substr(hash + digits);
    const double shift = std::fabs(offset);
    // The output is changed only from here on, after the last check that can fail.
    out->asset_paths.clear();
    out->active.clear();
    out->times.clear();
    // The active times are moved by the offset, so the mapping gets an extra pair at each end to
    // keep times there from being held at `start` or `end`. With start 1, end 10 and offset 0.5 it
    // covers 0.5 to 10.5, each time mapping to itself.
    if (shift > 1e-9) out->times.push_back(Vec2d{{start - shift, start - shift}});
    std::string name;
    for (uint64_t n = 0; n < count; ++n) {
        // Multiplying from `start` avoids the error that repeated adding of the stride would build
        // up.
        const double t = start + double(n) * stride;
        if (!(t <= end + 1e-9)) break;
        // The frame number stays a float: it may lie beyond every integer type.
        char frame[400];
        // Adding 0.0 turns a negative zero, as from truncating -0.5, into plain zero, so the name
        // gets "0" and not "-0". The largest double prints as 309 digits, which fits the buffer.
        std::snprintf(frame, sizeof frame, "%.0f", std::trunc(t) + 0.0);
        std::string_view number_text(frame);
        const bool negative = number_text.front() == '-';
        if (negative) number_text.remove_prefix(1);
        name.assign(prefix);
        if (negative) name += '-';
        // The sign counts toward the width: -5 in four places becomes "-005". A number longer than
        // the run of "#" is written in full.
        for (size_t k = number_text.size() + negative; k < digits; ++k) name += '0';
        name += number_text;
        name += suffix;
        out->asset_paths.push_back(token_intern(pool, name));
        // The offset moves when a clip becomes active, not the time that is read from it.
        out->active.push_back(Vec2d{{t + offset, double(n)}});
        out->times.push_back(Vec2d{{t, t}});
    }
    if (shift > 1e-9) out->times.push_back(Vec2d{{end + shift, end + shift}});
    return true;
}

}  // namespace usd

// ---------------------------------------------------------------------------
// Clip sets on a composed node.

namespace usd {

namespace {

const Sdf_Value* _entry(Dictionary d, Token_Pool* pool, std::string_view key) {
    auto [v, found] = dictionary_get_by_name(d, pool, key);
    return found ? v : nullptr;
}

void _copy_pairs(const Sdf_Value* v, std::pmr::vector<Vec2d>* out) {
    // An absent or differently typed list leaves `out` as it was. For a new set that means empty:
    // no active pairs select clip 0, and no times keep the layer time.
    if (!v || v->tag != Sdf_Value_Tag::Vec2d_Array) return;
    out->assign(v->vec2d_array.begin(), v->vec2d_array.end());
}

}  // namespace

std::pair<Sdf_Value, bool> _usd_evaluate_single_clip_set(Dictionary d, Usd_Stage* stage, Sdf_Layer* layer,
                                                         Path_Id node_path, Path_Id anchor, Token_Id name,
                                                         double layer_time, bool interpolate,
                                                         std::pmr::memory_resource* allocator,
                                                         std::pmr::memory_resource* scratch) {
    const std::pair<Sdf_Value, bool> NONE{Sdf_Value{}, false};
    Token_Pool* pool = stage->token_pool;
    Sdf_Path_Table* table = stage->path_table;
    Usd_Clip_Set set(scratch);

    // 1. The clip prim, re-rooted when the clips were found on an ancestor.
    const Sdf_Value* prim_value = _entry(d, pool, "primPath");
    std::string_view prim_text;
    if (prim_value && prim_value->tag == Sdf_Value_Tag::Path) prim_text = sdf_path_to_string(table, pool, prim_value->path);
    else if (prim_value && prim_value->tag == Sdf_Value_Tag::Token) prim_text = token_to_string(pool, prim_value->token);
    if (prim_text.empty()) return NONE;
    auto [clip_prim, parsed] = sdf_path_parse(table, pool, prim_text);
    if (!parsed || clip_prim == PATH_EMPTY) return NONE;
    // For clips found on /A that name the prim /Clip, the node /A/B reads its values from /Clip/B.
    if (node_path != anchor) {
        auto [moved, ok] = sdf_path_replace_prefix(table, pool, node_path, anchor, clip_prim);
        if (ok) clip_prim = moved;
    }
    set.clip_prim_path = clip_prim;
    auto [attribute, appended] = sdf_path_append_property(table, pool, clip_prim, name);
    if (!appended) return NONE;
    set.clip_attribute_path = attribute;

    // 2. Explicit asset paths, or a template.
    const Sdf_Value* assets = _entry(d, pool, "assetPaths");
    // Explicit paths take precedence over a template. In the template case the "active" and
    // "times" entries are not read, as the template generates both lists.
    if (assets && assets->tag == Sdf_Value_Tag::Token_Array && assets->token_array.count > 0) {
        set.asset_paths.assign(assets->token_array.begin(), assets->token_array.end());
        _copy_pairs(_entry(d, pool, "active"), &set.active);
        _copy_pairs(_entry(d, pool, "times"), &set.times);
    } else if (!_usd_derive_template_clip_metadata(d, pool, &set)) {
        return NONE;
    }

    // 3. The manifest must declare the attribute when it opens.
    auto [manifest_text, has_manifest] = _path_text(_entry(d, pool, "manifestAssetPath"), pool);
    if (has_manifest && !manifest_text.empty()) {
        auto [manifest, opened] = layer_registry_get_or_open(&stage->registry, layer, manifest_text);
        if (opened && manifest) {
            // An opened manifest that lacks the attribute ends this set before any clip layer is
            // opened. A manifest that does not open is ignored, and then there is no default to
            // fall back on.
            if (sdf_layer_get_spec_type(manifest, set.clip_attribute_path) != Spec_Type::Attribute) return NONE;
            set.manifest = manifest;
        }
    }

    // 4-6. Active clip, clip time, clip layer.
    std::stable_sort(set.active.begin(), set.active.end(), _usd_clip_pair_less);
    auto [index, active_ok] =
        _usd_clip_select_active(set.active.data(), set.active.size(), layer_time, set.asset_paths.size());
    // This check must come before `index` is used on `asset_paths` below.
    if (!active_ok) return NONE;
    // The layer time chose the clip; the mapped time is used only to read samples inside it.
    const double clip_time = set.times.empty()
                                 ? layer_time
                                 : usd_clip_map_stage_time_to_clip_time(set.times.data(), set.times.size(), layer_time);
    auto [clip, clip_opened] =
        layer_registry_get_or_open(&stage->registry, layer, token_to_string(pool, set.asset_paths[index]));
    if (!clip_opened || !clip) return NONE;

    // 7. The clip's samples; 8. the manifest's default.
    auto [samples, has_samples] =
        sdf_layer_get_field_value(clip, set.clip_attribute_path, token_id(Well_Known_Token::Time_Samples));
    if (has_samples && samples.tag == Sdf_Value_Tag::Time_Samples && samples.time_samples &&
        samples.time_samples->times.count > 0) {
        Time_Sample_Result r = usd_evaluate_time_samples(clip, samples.time_samples, interpolate, allocator, clip_time);
        // A blocked or failed sample is not returned as an answer; control falls through to the
        // manifest's default.
        if (r.ok && !r.blocked && r.value.tag != Sdf_Value_Tag::Value_Block) return {r.value, true};
    }
    if (set.manifest) {
        auto [value, ok] =
            sdf_layer_get_field_value(set.manifest, set.clip_attribute_path, token_id(Well_Known_Token::Default));
        // An empty or blocking default gives no answer either, so the caller goes on to the next
        // clip set.
        if (ok && value.tag != Sdf_Value_Tag::None && value.tag != Sdf_Value_Tag::Value_Block) return {value, true};
    }
    return NONE;
}

std::pair<Sdf_Value, bool> _usd_try_resolve_value_clips_at_node(Usd_Stage* stage, Sdf_Layer* layer,
                                                                Path_Id node_path, Token_Id name, double layer_time,
                                                                bool interpolate,
                                                                std::pmr::memory_resource* allocator) {
    const std::pair<Sdf_Value, bool> NONE{Sdf_Value{}, false};
    if (!stage || !layer || node_path == PATH_EMPTY || name == 0) return NONE;
    auto [clips_field, known] = token_find(stage->token_pool, "clips");
    if (!known) return NONE;  // no layer mentions clips
    Token_Pool* pool = stage->token_pool;
    Sdf_Path_Table* table = stage->path_table;
    const Path_Id stripped = sdf_path_strip_all_variant_selections(table, pool, node_path);
    // Scratch goes to the temporary arena, in a scope unless the answer lives
    // there too.
    std::optional<common::Temp_Scope> scope;
    if (allocator != common::temp_allocator()) scope.emplace();
    std::pmr::memory_resource* scratch = common::temp_allocator();
    // The nearest prim is asked first and the absolute root is not asked. If no set at one level
    // answers, the walk still goes on to the parent.
    for (Path_Id anchor = stripped; anchor != PATH_EMPTY && anchor != PATH_ABSOLUTE_ROOT;
         anchor = sdf_path_get_parent(table, anchor)) {
        auto [clips, ok] = sdf_layer_get_field_value(layer, anchor, clips_field);
        if (!ok || clips.tag != Sdf_Value_Tag::Dictionary || clips.dictionary.entries.count == 0) continue;
        // Clip sets in byte-wise order of their names.
        std::pmr::vector<const Dictionary_Entry*> sets(scratch);
        // Pointers are sorted in place of the entries, so the layer's own dictionary keeps its
        // order.
        for (const Dictionary_Entry& e : clips.dictionary.entries) sets.push_back(&e);
        // The comparison is by text, not by number: "clip10" comes before "clip2".
        std::stable_sort(sets.begin(), sets.end(), [pool](const Dictionary_Entry* a, const Dictionary_Entry* b) {
            return token_to_string(pool, a->key) < token_to_string(pool, b->key);
        });
        for (const Dictionary_Entry* e : sets) {
            if (!e->value || e->value->tag != Sdf_Value_Tag::Dictionary) continue;
            // The stripped path is passed as the node, so on the first pass it equals `anchor` and
            // the clip prim is used without re-rooting.
            auto answer = _usd_evaluate_single_clip_set(e->value->dictionary, stage, layer, stripped, anchor, name,
                                                        layer_time, interpolate, allocator, scratch);
            if (answer.second) return answer;
        }
    }
    return NONE;
}

}  // namespace usd
