#pragma once
// Framing: the camera a scene gets when it brings none, made from its bounds,
// and the values any camera may hold.
//
// A float holds coordinates up to 3.4e38, but only a small part of that range
// can be looked at. The framing camera stands 1.6 times the scene's size away
// and sees 100 times as far; the renderer squares distances (finite only below
// 1.8e19) and the ray-tracing library leaves out triangles with a coordinate
// above 1.8e18. Framing therefore looks only at points within FRAMING_LIMIT of
// the origin on every axis: there a float still places a point to 64 units,
// the farthest clip plane a framed scene gets (2e11) and its squares stay
// finite, and real scenes stay well inside it (1e9 is a thousand kilometres
// in millimetres). A point beyond it, or one that is not finite, is almost
// always a damaged file; it is left out of the framing (the rest of the scene
// is framed) and counted so the log can name it.

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "ir_scene/gpu/types.h"
#include "maths/maths.h"

namespace gpu_scene {

inline constexpr float FRAMING_LIMIT = 1e9f;
// The farthest clip plane a camera keeps: 100 times the largest framed size.
inline constexpr float FAR_CLIP_LIMIT = 100.0f * 2.0f * FRAMING_LIMIT;

// The box a framing looks at.
struct Framing_Box {
    maths::Vec3 lo = {INFINITY, INFINITY, INFINITY};
    maths::Vec3 hi = {-INFINITY, -INFINITY, -INFINITY};
    uint32_t taken = 0;
    uint32_t left_out = 0;
    float farthest = 0;  // the largest magnitude left out (infinity for a value that is not finite)
};

// Grows the box by `p`, or counts it as left out.
void framing_box_add(Framing_Box* box, maths::Vec3 p);

// "" when every point was taken; else one sentence naming what was left out.
std::string framing_box_problem(const Framing_Box& box);

// A perspective camera named `name` that looks at the box's centre from along
// `from` (any length), with `up` as the up direction, 1.6 times the box's size
// away, clipping at 1/100 and 100 times its size. A box that took no point, or
// one without size, is framed as a 10-unit scene around its centre (the
// origin when it took none).
Camera framing_camera(const Framing_Box& box, maths::Vec3 from, maths::Vec3 up, std::string_view name,
                      std::pmr::memory_resource* allocator);

// Makes a camera read from a file one the renderer can hold: a lens value,
// focus distance, exposure or clip plane that is not finite is cleared (the
// renderer then uses its default) and a far clip plane beyond FAR_CLIP_LIMIT
// is brought to it. Returns what was changed, "" for nothing. A transform with
// a value that is not finite, or a position beyond FRAMING_LIMIT, cannot be
// mended: `*usable` is then false and the text says so.
std::string camera_make_sane(Camera* camera, bool* usable);

}  // namespace gpu_scene
