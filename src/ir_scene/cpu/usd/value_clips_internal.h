#pragma once
// Value clips: a prim takes the time samples of its attributes from other
// layer files ("clips"), chosen over time by an active-clip schedule and
// re-timed by a time mapping. The "clips" dictionary of a prim (or of an
// ancestor) holds named clip sets; each lists its clip files or derives them
// from a numbered file-name template.
//
// Everything here reads file-given values: counts, times and indexes are
// checked before they size anything or become integers.

#include <cstdint>
#include <memory_resource>
#include <utility>
#include <vector>

#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_values.h"

namespace usd {

// A template producing more clips than this is refused.
inline constexpr uint64_t USD_CLIP_TEMPLATE_MAX_CLIPS = 100'000;

// Working form of one clip set while it is evaluated.
struct Usd_Clip_Set {
    Path_Id clip_prim_path = 0;
    Path_Id clip_attribute_path = 0;
    std::pmr::vector<Token_Id> asset_paths;
    std::pmr::vector<Vec2d> active;  // (stage time, clip index), sorted by stage time
    std::pmr::vector<Vec2d> times;   // (stage time, clip time)
    Sdf_Layer* manifest = nullptr;

    explicit Usd_Clip_Set(std::pmr::memory_resource* allocator)
        : asset_paths(allocator), active(allocator), times(allocator) {}
};

// Stable-sort order of active lists and time mappings: by stage time, pairs
// with equal times in authored order. A NaN time sorts after every number
// (file values must not break the sort).
bool _usd_clip_pair_less(const Vec2d& a, const Vec2d& b);

// Clip time of `stage_time` through the (stage time, clip time) pairs:
// linear between pairs, held beyond the ends; two pairs at the same stage time
// form a jump, the later pair answering at the jump. No pairs: the time itself.
double usd_clip_map_stage_time_to_clip_time(const Vec2d* pairs, uint64_t count, double stage_time);

// Index of the clip active at `layer_time` under the (sorted) active pairs:
// 0 without pairs; false when the chosen index is not a clip of the set.
std::pair<uint64_t, bool> _usd_clip_select_active(const Vec2d* active, uint64_t count, double layer_time,
                                                  uint64_t asset_count);

// Asset paths, active pairs and time mapping of a template clip set (keys
// "templateAssetPath", "templateStartTime", "templateEndTime",
// "templateStride", optional "templateActiveOffset"). Generated asset paths
// are interned in `pool`. False, with `out` untouched, when the set has no
// usable template: a key missing, a non-finite number, stride <= 0, start >
// end, no "#" in the path, or more than USD_CLIP_TEMPLATE_MAX_CLIPS clips.
bool _usd_derive_template_clip_metadata(Dictionary clip_set, Token_Pool* pool, Usd_Clip_Set* out);

// One clip set `clip_set` found at `anchor` (the node's path without variant
// selections, or an ancestor of it) in the node's `layer`: the value its clips
// give for attribute `name` at `layer_time`, false when none. Lists live in
// `scratch`, the answer's own memory in `allocator`.
std::pair<Sdf_Value, bool> _usd_evaluate_single_clip_set(Dictionary clip_set, struct Usd_Stage* stage,
                                                         Sdf_Layer* layer, Path_Id node_path, Path_Id anchor,
                                                         Token_Id name, double layer_time, bool interpolate,
                                                         std::pmr::memory_resource* allocator,
                                                         std::pmr::memory_resource* scratch);

}  // namespace usd
