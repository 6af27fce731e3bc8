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
// The largest exposure, in stops, either way a camera keeps.
inline constexpr float EXPOSURE_LIMIT = 64.0f;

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

// The field-of-view scale the renderer gives `camera` in a width x height
// image: the focal length over half the vertical aperture (the horizontal
// aperture at the image's aspect when the vertical one is not set, 24 mm when
// neither is); 1 when the camera has no focal length.
float camera_fov_scale(const Camera& camera, uint32_t width, uint32_t height);

// The narrowest and the widest field of view a camera keeps, as field-of-view
// scales (1 / tan of half the angle): about 0.0115 and 179.9 degrees. Past the
// narrow end neighbouring pixels get the same ray in float, and the ray
// directions overflow once the scale's square does; past the wide end every
// ray runs along the image plane.
inline constexpr float FOV_SCALE_MAX = 1e4f;
inline constexpr float FOV_SCALE_MIN = 1e-3f;
// The widest field of view, in radians, a file may give as an angle (179.9
// degrees): its scale stays just above FOV_SCALE_MIN.
inline constexpr float FOV_WIDEST = 3.1395f;

// Makes a camera read from a file one the renderer can hold: a lens value,
// focus distance, exposure or clip plane that is not finite is cleared (the
// renderer then uses its default), a far clip plane or focus distance beyond
// FAR_CLIP_LIMIT and an exposure beyond EXPOSURE_LIMIT stops are brought to
// it, and a focal length whose field of view lies outside the
// scales above is brought to the nearest one kept. The directions are judged
// as the renderer makes them, each axis over its length: axes so long or so
// short that their squared length leaves the float range are rescaled to
// length one (the orthonormal basis they point along). Returns what was
// changed, "" for nothing. A transform with a value that is not finite, a
// position beyond FRAMING_LIMIT, or axes that give no direction to look along
// (zero, or the up axis along the view) cannot be mended: `*usable` is then
// false and the text says so.
std::string camera_make_sane(Camera* camera, bool* usable);

// The inverse transpose of an instance's transform (column-major, m[column]
// [row]) as the renderer makes it in float, from the cofactors of the 4 x 4
// matrix over its determinant. False when a value of it is not finite: the
// transform scales by so much (or so little) that its determinant leaves the
// float range, and rays cannot be taken into the instance.
bool instance_normal_matrix(const float (&m)[4][4], float (&out)[4][4]);

// "" when `m` can place an instance: its values are finite and so is the
// inverse the renderer makes of it (above). Else why not, naming the largest
// scale it applies, e.g. "its transform overflows a float: it scales by
// 1e+20, and the inverse rays need cannot be made". A transform whose
// determinant underflows to zero is left to the caller (it flattens).
std::string instance_transform_overflow(const maths::Mat4& m);

// The largest a light's size may be: twice the largest framed distance.
inline constexpr float LIGHT_SIZE_LIMIT = 2.0f * FRAMING_LIMIT;

// Makes a finite light read from a file one the renderer can use: a size that
// is not finite is replaced by the size its kind has by default (radius 0.5,
// width, height and length 1, a spot's default beam), one beyond
// LIGHT_SIZE_LIMIT is brought to it. Returns what was changed, "" for nothing,
// naming each value as given and as used ("radius nan replaced by 0.5"). A
// placement that is not finite or lies beyond FAR_CLIP_LIMIT (where the
// renderer's squared distances overflow long before), and a colour,
// intensity or exposure that is not finite, cannot be mended: `*usable` is
// then false and the text says so.
std::string light_make_sane(Light* light, bool* usable);

}  // namespace gpu_scene
