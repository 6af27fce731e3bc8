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
// The near clip a reversed clipping range gets (or a thousandth of its far
// clip, where that is nearer): the near clip of a USD camera without a range.
inline constexpr float REVERSED_RANGE_NEAR_CLIP = 0.01f;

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

// Grows the box by the eight corners of the box (lo, hi), turned by
// `transform` (object to world) when not null; an empty box (lo above hi on
// an axis) adds nothing.
void framing_box_add_box(Framing_Box* box, const std::array<float, 3>& lo, const std::array<float, 3>& hi,
                         const maths::Mat4* transform);

// The world box of the scene's instances (their meshes' bounds, turned by
// their transforms) and curves, of the points a camera can frame.
Framing_Box scene_framing_box(const Scene& scene);

// The box's largest side; 0 when it took no point.
float framing_box_size(const Framing_Box& box);

// The power of ten of the ground grid's fine lines for a view of `size`: the
// distance the camera looks at, or a scene's size (framing_box_size) where
// no camera says. A tenth of it, rounded to a power of ten, so a tabletop
// piece of 0.6 units gets lines 0.1 apart, a 10-unit scene 1 and a 3,000-unit
// stage 100. Without a size the lines are 1 unit apart.
int32_t ground_grid_power(float size);

// A perspective camera named `name` that looks at the box's centre from along
// `from` (any length), with `up` as the up direction, 1.6 times the box's size
// away, clipping at 1/100 and 100 times its size. A box that took no point, or
// one without size, is framed as a 10-unit scene around its centre (the
// origin when it took none). It is marked as made by the program.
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
// it, a near clip at or beyond the far clip (as judged) is brought to
// REVERSED_RANGE_NEAR_CLIP or a thousandth of the far clip, whichever is
// nearer (but not nearer than the renderer draws, 1e-4, where the far clip
// leaves room), and a focal length whose field of view lies outside the
// scales above is brought to the nearest one kept. The directions are judged
// as the renderer makes them, each axis over its length: axes so long or so
// short that their squared length leaves the float range are rescaled to
// length one (the orthonormal basis they point along). Returns what was
// changed, "" for nothing. A transform with a value that is not finite, a
// position beyond FRAMING_LIMIT, or axes that give no direction to look along
// (zero, or the up axis along the view) cannot be mended: `*usable` is then
// false and the text says so.
std::string camera_make_sane(Camera* camera, bool* usable);

// The clipping range alone, as above: a near clip at or beyond the far clip
// (as judged) is brought in front of it. Returns what was changed, "" for
// nothing ("clipping range (400, 100) is reversed: used (0.01, 100)"). For a
// range the user sets in the window as for one read from a file.
std::string camera_clip_range_make_sane(Camera* camera);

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

// A sphere light of this radius or less is a point to the renderer.
inline constexpr float SPHERE_POINT_RADIUS = 1e-4f;

// The brightest a light is kept, 2^64: intensity x 2^exposure, and that over
// the light's area (or a sun's disk) where the renderer divides by less than
// one, stays within it. A camera's exposure reaches 64 stops either way, in a
// file and in the window's camera panel, so a light this bright can still be
// brought into view; far past it the radiance times a BSDF over a sampling
// density overflows a float, and the image comes out black.
inline constexpr float LIGHT_BRIGHTNESS_LIMIT = 18446744073709551616.0f;

// The smallest area, and the smallest sun disk (as a solid angle), the
// renderer divides a light's power by: a light with less takes these.
inline constexpr float LIGHT_AREA_FLOOR = 1e-4f;
inline constexpr float SUN_SOLID_ANGLE_FLOOR = 1e-5f;
// The widest sun disk the renderer draws, in radians (a half angle just short
// of a right angle); a sun no wider than SUN_DIAMETER_POINT is a point.
inline constexpr float SUN_DIAMETER_WIDEST = 3.1395927f;
inline constexpr float SUN_DIAMETER_POINT = 1e-4f;

// A light's size as the renderer can use it: one that is not finite, or (with
// a `limit`) negative, is replaced by `fallback`; one beyond `limit` (when
// not 0) is brought to it. Each change is appended to `*changed` (", "
// between parts) naming the size as `what`, e.g. "radius -1 replaced by 0.5".
float light_size_make_sane(float value, float fallback, float limit, const char* what, std::string* changed);

// Makes the shape of a finite light read from a file one the renderer can
// use. A size that is not finite or is negative is replaced by the size its
// kind has by default (radius 0.5, width, height and length 1, a spot's
// default beam), one beyond LIGHT_SIZE_LIMIT is brought to it. The axes that
// scale and turn the light are judged as the renderer takes them: axes whose
// squared length (or, for a rectangle or an ellipse, whose plane's normal)
// leaves the float range are brought to length one, their lengths moving into
// the sizes. Returns what was changed, "" for nothing, naming each value as
// given and as used ("radius nan replaced by 0.5"). A placement that is not
// finite or lies beyond FAR_CLIP_LIMIT (where the renderer's squared
// distances overflow long before), a colour, intensity or exposure that is
// not finite, axes that give the light no direction or plane, and axes that
// scale a size beyond LIGHT_SIZE_LIMIT cannot be mended: `*usable` is then
// false and the text says so. A sphere's axes scale its radius: the scale
// moves into it ("transform scale 1e-20 makes its radius 0.3 3e-21: it
// shines as a point").
std::string light_shape_make_sane(Light* light, bool* usable);

// Whether a light of `intensity`, `exposure` and `color` gives no light: its
// intensity, or every channel of its colour, is 0 or below, or intensity x
// 2^exposure comes to 0 in float. `*said` then names a negative value or one
// that comes to 0 ("intensity -30: the light gives no light"), and is empty
// for a light at 0 (how exporters write a light that is off). Such a light is
// left out of the scene; a scene left with no light is unlit.
bool gives_no_light(float intensity, float exposure, const packed_float3& color, std::string* said);

// The area a finite light shines from, as the renderer takes its sizes and
// axes, in double and without the renderer's floor: width x height for a
// rectangle, pi x the radii for an ellipse, 2 pi x radius x length for a
// cylinder, 4 pi x radius^2 for a sphere (its axes scale it), 0 for a point
// and a spot.
double light_area(const Light& light);

// Makes what a light whose shape is sane (above) gives one the renderer can
// use. Where `intensity_is_radiance` (USD's lights without normalize), its
// intensity is worked out into a power from its area; a light whose area is
// 0, or whose radiance so comes to less than 1 / LIGHT_BRIGHTNESS_LIMIT (no
// exposure a camera keeps brings it into view), gives no light:
// `*usable` is then false and the text says so ("its area is 0 (width 0,
// height 1): it gives no light"). Where the intensity is its power, an area
// of 0 takes the smallest the renderer keeps, and is named. Then, where
// intensity x 2^exposure, or that over the area the renderer divides it by, is
// beyond LIGHT_BRIGHTNESS_LIMIT, the exposure is brought to the largest that
// keeps it within ("exposure 130 brought to 64 (...)"). Returns what was
// changed, "" for nothing.
// `sizes_given`, when not null, names the sizes as the file gave them (a
// disk's "radius 0").
// A light that gives no light (gives_no_light) is not usable; the text is
// then what gives_no_light says, "" for a light at 0.
std::string light_emission_make_sane(Light* light, bool intensity_is_radiance, const char* sizes_given, bool* usable);

// Both of the above, in order, as one text, for a light whose intensity is
// its power.
std::string light_make_sane(Light* light, bool* usable);

// The solid angle of a sun's disk of `diameter` radians as the renderer takes
// it: no wider than SUN_DIAMETER_WIDEST, no smaller than
// SUN_SOLID_ANGLE_FLOOR; 0 for a point sun.
double sun_solid_angle(float diameter);

// Makes a light at infinity (a distant sun, a dome or environment, a constant
// colour, a sky) one the renderer can use; its sun's size is judged by the
// caller, in the unit its file gives it (light_size_make_sane with
// SUN_DIAMETER_WIDEST). Where `intensity_is_radiance` (USD's distant light
// without normalize), a sun's intensity is worked out over its disk. A
// colour, intensity or exposure that is not finite cannot be used: `*usable`
// is then false and the text says so. Where intensity x 2^exposure, or that
// over a sun's disk where the renderer divides by less than one, is beyond
// LIGHT_BRIGHTNESS_LIMIT, the exposure is brought to the largest that keeps it
// within, as for finite lights. Returns what was changed, "" for nothing. A
// light that gives no light (gives_no_light) is not usable, as for finite
// lights.
std::string infinite_light_make_sane(Infinite_Light* light, bool intensity_is_radiance, bool* usable);

}  // namespace gpu_scene
