// Value clips: time mapping, active clip choice and template clip sets.

#include "ir_scene/cpu/usd/value_clips.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/memory.h"

namespace usd {

namespace {

constexpr double JUMP_EPS = 1e-12;
constexpr double MATCH_EPS = 5e-10;

// Text of a token, an asset path, or the first item of a token array.
std::pair<std::string_view, bool> _path_text(const Sdf_Value* v, Token_Pool* pool) {
    if (!v) return {{}, false};
    switch (v->tag) {
        case Sdf_Value_Tag::Token: return {token_to_string(pool, v->token), true};
        case Sdf_Value_Tag::Asset_Path: return {token_to_string(pool, v->asset_path.token), true};
        case Sdf_Value_Tag::Token_Array:
            if (v->token_array.count == 0) return {{}, false};
            return {token_to_string(pool, v->token_array[0]), true};
        default: return {{}, false};
    }
}

}  // namespace

bool _usd_clip_pair_less(const Vec2d& a, const Vec2d& b) {
    if (std::isnan(a.v[0])) return false;
    return std::isnan(b.v[0]) || a.v[0] < b.v[0];
}

bool _usd_clip_number(const Sdf_Value* value, double* out) {
    if (!value) return false;
    switch (value->tag) {
        case Sdf_Value_Tag::Int: *out = value->i32; return true;
        case Sdf_Value_Tag::UInt: *out = value->u32; return true;
        case Sdf_Value_Tag::Int64: *out = double(value->i64); return true;
        case Sdf_Value_Tag::UInt64: *out = double(value->u64); return true;
        case Sdf_Value_Tag::Half: *out = half_to_float(value->f16); return true;
        case Sdf_Value_Tag::Float: *out = value->f32; return true;
        case Sdf_Value_Tag::Double: *out = value->f64; return true;
        case Sdf_Value_Tag::Time_Code: *out = value->time_code; return true;
        default: return false;
    }
}

double usd_clip_map_stage_time_to_clip_time(const Vec2d* pairs, uint64_t count, double t) {
    if (count == 0) return t;
    common::Temp_Scope scope;
    std::pmr::vector<Vec2d> work(scope.allocator());
    work.reserve(count);
    for (uint64_t i = 0; i < count;) {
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
    if (t < first.v[0] - MATCH_EPS) return first.v[1];
    if (t > last.v[0] + MATCH_EPS) return last.v[1];
    for (const Vec2d& p : work)
        if (std::fabs(t - p.v[0]) < MATCH_EPS) return p.v[1];
    for (size_t i = 0; i + 1 < work.size(); ++i) {
        const Vec2d& p0 = work[i];
        const Vec2d& p1 = work[i + 1];
        if (p0.v[0] <= t && t <= p1.v[0]) {
            double span = p1.v[0] - p0.v[0];
            if (std::fabs(span) < 1e-9) return p0.v[1];
            return p0.v[1] + (t - p0.v[0]) / span * (p1.v[1] - p0.v[1]);
        }
    }
    return t;
}

std::pair<uint64_t, bool> _usd_clip_select_active(const Vec2d* active, uint64_t count, double lt,
                                                  uint64_t asset_count) {
    double index = 0.0;
    if (count > 0) {
        const Vec2d* chosen = &active[0];
        if (!(lt < active[0].v[0] - JUMP_EPS))
            for (uint64_t i = 0; i < count; ++i)
                if (active[i].v[0] - JUMP_EPS <= lt) chosen = &active[i];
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
    auto number = [&](const char* key, double* x) {
        auto [v, found] = dictionary_get_by_name(d, pool, key);
        return found && _usd_clip_number(v, x) && std::isfinite(*x);
    };
    if (!is_text || !number("templateStartTime", &start) || !number("templateEndTime", &end) ||
        !number("templateStride", &stride))
        return false;
    // An offset that is absent, of another kind or not finite shifts nothing.
    if (!number("templateActiveOffset", &offset)) offset = 0.0;
    if (stride <= 0.0 || start > end || text.empty()) return false;
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) return false;
    size_t digits = 0;
    while (hash + digits < text.size() && text[hash + digits] == '#') ++digits;
    // The clip count, bounded before anything is generated.
    const double span = (end + 1e-9 - start) / stride;
    if (!(span < double(USD_CLIP_TEMPLATE_MAX_CLIPS))) return false;
    const uint64_t count = uint64_t(span) + 1;

    const std::string_view prefix = text.substr(0, hash);
    const std::string_view suffix = text.substr(hash + digits);
    const double shift = std::fabs(offset);
    out->asset_paths.clear();
    out->active.clear();
    out->times.clear();
    if (shift > 1e-9) out->times.push_back(Vec2d{{start - shift, start - shift}});
    std::string name;
    for (uint64_t n = 0; n < count; ++n) {
        const double t = start + double(n) * stride;
        if (!(t <= end + 1e-9)) break;
        // The frame number stays a float: it may lie beyond every integer type.
        char frame[400];
        std::snprintf(frame, sizeof frame, "%.0f", std::trunc(t) + 0.0);
        std::string_view number_text(frame);
        const bool negative = number_text.front() == '-';
        if (negative) number_text.remove_prefix(1);
        name.assign(prefix);
        if (negative) name += '-';
        for (size_t k = number_text.size() + negative; k < digits; ++k) name += '0';
        name += number_text;
        name += suffix;
        out->asset_paths.push_back(token_intern(pool, name));
        out->active.push_back(Vec2d{{t + offset, double(n)}});
        out->times.push_back(Vec2d{{t, t}});
    }
    if (shift > 1e-9) out->times.push_back(Vec2d{{end + shift, end + shift}});
    return true;
}

}  // namespace usd
