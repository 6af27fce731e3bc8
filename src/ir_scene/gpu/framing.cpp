#include "ir_scene/gpu/framing.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/format.h"
#include "renderer/shaders/light_area.msl.h"

namespace gpu_scene {

using maths::Vec3;

static bool _within(float v) { return std::fabs(v) <= FRAMING_LIMIT; }  // false for NaN

void framing_box_add(Framing_Box* box, Vec3 p) {
    if (!_within(p.x) || !_within(p.y) || !_within(p.z)) {
        box->left_out++;
        for (float v : {p.x, p.y, p.z})
            if (!_within(v)) box->farthest = std::isnan(v) ? INFINITY : std::max(box->farthest, std::fabs(v));
        return;
    }
    box->lo = {std::min(box->lo.x, p.x), std::min(box->lo.y, p.y), std::min(box->lo.z, p.z)};
    box->hi = {std::max(box->hi.x, p.x), std::max(box->hi.y, p.y), std::max(box->hi.z, p.z)};
    box->taken++;
}

std::string framing_box_problem(const Framing_Box& box) {
    if (box.left_out == 0) return {};
    const std::string farthest =
        std::isinf(box.farthest) ? std::string("one not finite") : common::format("the farthest at %.3g", double(box.farthest));
    return common::format("%d of %d points of the scene's bounds lie beyond %.0g or are not finite (%s) and are left "
                          "out of the framing%s",
                          box.left_out, box.left_out + box.taken, double(FRAMING_LIMIT), farthest,
                          box.taken == 0 ? ": nothing is left to frame, the default view is used" : "");
}

void framing_box_add_box(Framing_Box* box, const std::array<float, 3>& lo, const std::array<float, 3>& hi,
                         const maths::Mat4* transform) {
    if (!(lo[0] <= hi[0] && lo[1] <= hi[1] && lo[2] <= hi[2])) return;
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3 p = {(corner & 1) ? hi[0] : lo[0], (corner & 2) ? hi[1] : lo[1], (corner & 4) ? hi[2] : lo[2]};
        if (!transform) {
            framing_box_add(box, p);
            continue;
        }
        const auto& t = transform->m;  // t[column][row]
        framing_box_add(box, maths::load3(t[3]) + maths::load3(t[0]) * p.x + maths::load3(t[1]) * p.y +
                                 maths::load3(t[2]) * p.z);
    }
}

Framing_Box scene_framing_box(const Scene& scene) {
    Framing_Box box;
    for (const Instance& inst : scene.instances) {
        if (inst.mesh_index >= scene.meshes.size()) continue;
        const Mesh& mesh = scene.meshes[inst.mesh_index];
        framing_box_add_box(&box, mesh.bounds_min, mesh.bounds_max, &inst.transform);
    }
    for (const Curves& c : scene.curves) framing_box_add_box(&box, c.bounds_min, c.bounds_max, nullptr);
    return box;
}

float framing_box_size(const Framing_Box& box) {
    if (box.taken == 0) return 0.0f;
    const Vec3 size = box.hi - box.lo;
    return std::max({size.x, size.y, size.z});
}

int32_t ground_grid_power(float size) {
    if (!(size > 0.0f) || !std::isfinite(size)) return 0;
    return std::clamp(int32_t(std::lround(std::log10(double(size)))) - 1, -6, 8);
}

Camera framing_camera(const Framing_Box& box, Vec3 from, Vec3 up, std::string_view name,
                      std::pmr::memory_resource* allocator) {
    Vec3 centre = {0, 0, 0};
    float extent = 10.0f;
    if (box.taken > 0) {
        centre = (box.lo + box.hi) * 0.5f;
        const Vec3 size = box.hi - box.lo;
        extent = std::max({size.x, size.y, size.z});
    }
    if (!(extent >= 1e-4f)) extent = 10.0f;
    const float distance = 1.6f * extent;
    const Vec3 position = centre + from * distance;
    const Vec3 forward = maths::normalize(centre - position);
    const Vec3 right = maths::normalize(maths::cross(forward, up));
    const Vec3 true_up = maths::cross(right, forward);
    Camera c;
    c.name = std::pmr::string(name, allocator);
    const Vec3 columns[4] = {right, true_up, -forward, position};
    for (int k = 0; k < 4; ++k) {
        c.transform.m[k][0] = columns[k].x;
        c.transform.m[k][1] = columns[k].y;
        c.transform.m[k][2] = columns[k].z;
        c.transform.m[k][3] = k == 3 ? 1.0f : 0.0f;
    }
    c.focus_distance = distance;
    c.near_clip = 0.01f * extent;
    c.far_clip = 100.0f * extent;
    c.focal_length = 50.0f;
    c.horizontal_aperture = 36.0f;
    c.vertical_aperture = 24.0f;
    c.program_made = true;
    return c;
}

// The vertical aperture the renderer uses in a width x height image.
static float _vertical_aperture(const Camera& camera, uint32_t width, uint32_t height) {
    if (camera.vertical_aperture > 0.1f) return camera.vertical_aperture;
    if (camera.horizontal_aperture > 0.1f && width > 0) return camera.horizontal_aperture * float(height) / float(width);
    return 24.0f;
}

float camera_fov_scale(const Camera& camera, uint32_t width, uint32_t height) {
    if (!(camera.focal_length > 0.0f)) return 1.0f;
    return camera.focal_length / (0.5f * _vertical_aperture(camera, width, height));
}

// ", " between the parts of a change list.
static const char* _sep(const std::string& changed) { return changed.empty() ? "" : ", "; }

// The length of `v` in double, where no float length overflows.
static double _length(Vec3 v) { return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z); }

// `v` over its length, computed in double: a direction for any finite `v`
// that is not zero.
static Vec3 _direction(Vec3 v) {
    const double l = _length(v);
    return {float(v.x / l), float(v.y / l), float(v.z / l)};
}

// The camera's axes as the renderer takes them: the up and backward columns
// each over its length in float (zero where the squared length leaves the
// float range), the right axis from their cross product. When either comes
// out zero, the columns are rewritten as the orthonormal basis they point
// along, found in double; `*changed` names the scale given. False when they
// point nowhere usable.
static bool _camera_axes_make_sane(Camera* camera, std::string* changed) {
    auto& m = camera->transform.m;
    const Vec3 up = {m[1][0], m[1][1], m[1][2]}, back = {m[2][0], m[2][1], m[2][2]};
    const Vec3 n_up = maths::normalize_by_division(up), n_back = maths::normalize_by_division(back);
    const bool normalised = maths::dot(n_up, n_up) > 0.0f && maths::dot(n_back, n_back) > 0.0f;
    if (normalised) {
        const Vec3 right = maths::normalize(maths::cross(n_back, n_up));
        return maths::dot(right, right) > 0.0f;  // else the up axis lies along the view
    }
    const double l_up = _length(up), l_back = _length(back);
    if (!(l_up > 0.0) || !(l_back > 0.0)) return false;
    const Vec3 forward = _direction(back) * -1.0f;
    const Vec3 right = maths::normalize(maths::cross(forward, _direction(up)));
    if (!(maths::dot(right, right) > 0.0f)) return false;
    const Vec3 true_up = maths::cross(right, forward);
    const Vec3 columns[3] = {right, true_up, forward * -1.0f};
    for (int k = 0; k < 3; ++k) {
        m[k][0] = columns[k].x;
        m[k][1] = columns[k].y;
        m[k][2] = columns[k].z;
    }
    // The axis farthest from length one names the scale.
    const double scale = std::fabs(std::log(l_up)) > std::fabs(std::log(l_back)) ? l_up : l_back;
    *changed += common::format("%stransform scale %.3g brought to 1", _sep(*changed), scale);
    return true;
}

std::string camera_clip_range_make_sane(Camera* camera) {
    std::string changed;
    // The far clip as the renderer keeps it. A near clip at or beyond the far one (as the far one is kept) leaves
    // nothing to draw: the far end is trusted and the near end brought in
    // front of it. The range is named once, as given and as used.
    const float far_given = camera->far_clip;
    const float far_kept = std::fabs(far_given) <= FAR_CLIP_LIMIT ? far_given : std::copysign(FAR_CLIP_LIMIT, far_given);
    if (far_kept > 0.0f && camera->near_clip >= far_kept) {
        // (The renderer draws nothing nearer than 1e-4.)
        const float near_used =
            std::min(REVERSED_RANGE_NEAR_CLIP, std::max(1e-3f * far_kept, std::min(1e-4f, 0.5f * far_kept)));
        changed = common::format("clipping range (%g, %g) is reversed%s: used (%g, %g)", double(camera->near_clip), double(far_given),
                                  far_kept == far_given
                                      ? std::string()
                                      : common::format(" once its far end is brought to %g", double(far_kept)),
                                  double(near_used), double(far_kept));
        camera->near_clip = near_used;
        camera->far_clip = far_kept;
    }
    return changed;
}

std::string camera_make_sane(Camera* camera, bool* usable) {
    *usable = true;
    const auto& m = camera->transform.m;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) *usable = false;
    if (*usable && !(_within(m[3][0]) && _within(m[3][1]) && _within(m[3][2]))) *usable = false;
    if (!*usable) return common::format("its transform is not finite or places it beyond %.0g", double(FRAMING_LIMIT));

    std::string changed;
    if (!_camera_axes_make_sane(camera, &changed)) {
        *usable = false;
        return "its transform gives it no direction to look along (an axis is zero or the up axis lies along the view)";
    }
    for (auto [value, what] : {std::pair{&camera->focal_length, "focal length"},
                               {&camera->horizontal_aperture, "horizontal aperture"},
                               {&camera->vertical_aperture, "vertical aperture"},
                               {&camera->focus_distance, "focus distance"},
                               {&camera->f_stop, "f-stop"},
                               {&camera->exposure, "exposure"},
                               {&camera->near_clip, "near clip"},
                               {&camera->far_clip, "far clip"}}) {
        if (std::isfinite(*value)) continue;
        changed += common::format("%s%s %g cleared", _sep(changed), what, double(*value));
        *value = 0.0f;
    }
    const std::string range = camera_clip_range_make_sane(camera);
    changed += (changed.empty() || range.empty() ? "" : ", ") + range;
    // The renderer looks at the point the focus distance away, and scales
    // the image by 2 to the exposure.
    for (auto [value, what, limit] : {std::tuple{&camera->far_clip, "far clip", FAR_CLIP_LIMIT},
                                      {&camera->focus_distance, "focus distance", FAR_CLIP_LIMIT},
                                      {&camera->exposure, "exposure", EXPOSURE_LIMIT}}) {
        if (std::fabs(*value) <= limit) continue;
        const float kept = std::copysign(limit, *value);
        changed += common::format("%s%s %g brought to %g", _sep(changed), what, double(*value), double(kept));
        *value = kept;
    }
    // The field of view, as the renderer makes it. Without a vertical
    // aperture the scale follows the image's aspect: the horizontal one is
    // held to the same bounds (a square image).
    // The value brought is the one given farther from the ordinary (a 50 mm
    // lens, a 24 mm aperture): a focal length of 35 mm is not at fault for an
    // aperture of 1e38.
    const float scale = camera_fov_scale(*camera, 1, 1);
    if (camera->focal_length > 0.0f && !(scale >= FOV_SCALE_MIN && scale <= FOV_SCALE_MAX)) {
        const float kept = scale > FOV_SCALE_MAX ? FOV_SCALE_MAX : FOV_SCALE_MIN;
        const float aperture = _vertical_aperture(*camera, 1, 1);
        float* aperture_given = camera->vertical_aperture > 0.1f     ? &camera->vertical_aperture
                                : camera->horizontal_aperture > 0.1f ? &camera->horizontal_aperture
                                                                     : nullptr;
        const bool aperture_at_fault =
            aperture_given != nullptr && std::fabs(std::log(double(aperture) / 24.0)) >
                                             std::fabs(std::log(double(camera->focal_length) / 50.0));
        float* value = aperture_at_fault ? aperture_given : &camera->focal_length;
        const float used = aperture_at_fault ? camera->focal_length / (0.5f * kept) : kept * 0.5f * aperture;
        const double degrees = 2.0 * std::atan(1.0 / double(kept)) * 180.0 / 3.14159265358979323846;
        changed += common::format("%s%s %g brought to %g (a field of view of %.4g degrees, the %s kept)",
                                  _sep(changed),
                                  !aperture_at_fault                                  ? "focal length"
                                  : aperture_given == &camera->vertical_aperture ? "vertical aperture"
                                                                                      : "horizontal aperture",
                                  double(*value), double(used), degrees, kept == FOV_SCALE_MAX ? "narrowest" : "widest");
        *value = used;
    }
    return changed;
}

// The cofactor matrix of the 4 x 4 transform `t` and its determinant (row 0
// against its cofactors), in float.
static void _cofactors(const float (&t)[4][4], float (&cof)[4][4], float* det) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float minor[3][3];
            for (int cc = 0, mc = 0; cc < 4; ++cc) {
                if (cc == c) continue;
                for (int rr = 0, mr = 0; rr < 4; ++rr) {
                    if (rr == r) continue;
                    minor[mc][mr++] = t[cc][rr];
                }
                ++mc;
            }
            const float d = minor[0][0] * (minor[1][1] * minor[2][2] - minor[1][2] * minor[2][1]) -
                            minor[1][0] * (minor[0][1] * minor[2][2] - minor[0][2] * minor[2][1]) +
                            minor[2][0] * (minor[0][1] * minor[1][2] - minor[0][2] * minor[1][1]);
            cof[c][r] = ((c + r) % 2 ? -d : d);
        }
    *det = 0;
    for (int c = 0; c < 4; ++c) *det += t[c][0] * cof[c][0];
}

bool instance_normal_matrix(const float (&t)[4][4], float (&out)[4][4]) {
    float cof[4][4], det;
    _cofactors(t, cof, &det);
    bool finite = true;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            out[c][r] = cof[c][r] / det;
            finite = finite && std::isfinite(out[c][r]);
        }
    return finite;
}

std::string instance_transform_overflow(const maths::Mat4& m) {
    double scale = 0;
    bool finite = true;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) finite = finite && std::isfinite(m.m[c][r]);
        if (c < 3) scale = std::max(scale, _length({m.m[c][0], m.m[c][1], m.m[c][2]}));
    }
    if (!finite) return "its transform is not finite";
    // Cofactors and determinant that stay finite leave a determinant of zero,
    // a flattening, to the caller.
    float cof[4][4], det;
    _cofactors(m.m, cof, &det);
    bool overflows = !std::isfinite(det);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) overflows = overflows || !std::isfinite(cof[c][r]);
    if (!overflows) return {};
    return common::format("its transform overflows a float: it scales by %.3g, and the inverse rays need cannot be made",
                          scale);
}

// The word for a light's first and second size, and their defaults, by kind.
struct _Light_Sizes {
    const char* a;
    const char* b;  // nullptr: not used
    float default_a;
    float default_b;
};
static _Light_Sizes _light_sizes(LightType type) {
    switch (type) {
        case LightType::Rect_Area: return {"width", "height", 1.0f, 1.0f};
        case LightType::Ellipse_Area: return {"width", "height", 1.0f, 1.0f};
        case LightType::Cylinder_Area: return {"radius", "length", 0.5f, 1.0f};
        case LightType::Spot: return {"radius", "beam angle", 0.5f, 0.0f};
        case LightType::Sphere_Point:
        default: return {"radius", nullptr, 0.5f, 0.0f};
    }
}

float light_size_make_sane(float value, float fallback, float limit, const char* what, std::string* changed) {
    if (!std::isfinite(value) || (limit > 0.0f && value < 0.0f)) {
        *changed += common::format("%s%s %g replaced by %g", _sep(*changed), what, double(value), double(fallback));
        return fallback;
    }
    if (limit > 0.0f && value > limit) {
        *changed += common::format("%s%s %g brought to %g", _sep(*changed), what, double(value), double(limit));
        return limit;
    }
    return value;
}

// The light's transform column `c` as a vector, and back.
static Vec3 _light_axis(const Light& light, int c) {
    float t[16];
    std::memcpy(t, (const void*)&light.transform, sizeof t);
    return {t[4 * c], t[4 * c + 1], t[4 * c + 2]};
}
static void _set_light_axis(Light* light, int c, Vec3 v) {
    float t[16];
    std::memcpy(t, (const void*)&light->transform, sizeof t);
    t[4 * c] = v.x;
    t[4 * c + 1] = v.y;
    t[4 * c + 2] = v.z;
    std::memcpy((void*)&light->transform, t, sizeof t);
}

// True where the renderer's float length of `v` is a length: its square
// neither overflows nor falls below the normal floats.
static bool _float_length_holds(Vec3 v) {
    const float l2 = maths::dot(v, v);
    return l2 >= FLT_MIN && l2 <= FLT_MAX;
}

// The mean length of a sphere's axes: the scale they give its radius.
static double _sphere_scale(const Light& light) {
    return (_length(_light_axis(light, 0)) + _length(_light_axis(light, 1)) + _length(_light_axis(light, 2))) / 3.0;
}

// Brings a sphere's axes to length one (the scale they gave is then in its
// radius).
static void _sphere_axes_unit(Light* light) {
    for (int c = 0; c < 3; ++c) {
        const Vec3 axis = _light_axis(*light, c);
        const Vec3 unit = {c == 0 ? 1.0f : 0.0f, c == 1 ? 1.0f : 0.0f, c == 2 ? 1.0f : 0.0f};
        _set_light_axis(light, c, _length(axis) > 0.0 ? _direction(axis) : unit);
    }
}

// A sphere's axes scale its radius by their mean length, where the renderer
// reads the radius alone: a radius so scaled beyond LIGHT_SIZE_LIMIT leaves
// the light out; one that stays a sphere takes the scale, its axes brought to
// length one. One scaled to a point is left to what it gives (its area
// decides its power where its intensity is a radiance). False when the light
// cannot be made: `*why` then says why.
static bool _sphere_axes_make_sane(Light* light, std::string* why) {
    const double scale = _sphere_scale(*light);
    const double given = light->size_a;
    if (!(given > double(SPHERE_POINT_RADIUS)) || std::fabs(scale - 1.0) <= 1e-6) return true;
    const double used = given * scale;
    if (!(used <= 1.001 * double(LIGHT_SIZE_LIMIT))) {
        *why = common::format("its transform scales its radius %g to %.3g, beyond %g", given, used,
                              double(LIGHT_SIZE_LIMIT));
        return false;
    }
    if (!(float(used) > SPHERE_POINT_RADIUS)) return true;
    light->size_a = float(used);
    _sphere_axes_unit(light);
    return true;
}

// Judges the axes the renderer reads for the light's kind: a rectangle's and
// an ellipse's x and y (their lengths scale the sizes, their cross product is
// the normal), a cylinder's x (its direction and length) and the lengths of
// y and z (the radius), a spot's z (its direction), a sphere's lengths (its
// radius).
// Axes the float renderer cannot take are brought to length one, their
// lengths moving into the sizes, and named in `*changed`. False when the
// light cannot be made: `*why` then says why.
static bool _light_axes_make_sane(Light* light, const _Light_Sizes& sizes, std::string* changed, std::string* why) {
    const LightType type = light->type;
    const bool planar = type == LightType::Rect_Area || type == LightType::Ellipse_Area;
    const Vec3 x = _light_axis(*light, 0), y = _light_axis(*light, 1), z = _light_axis(*light, 2);
    const double lx = _length(x), ly = _length(y), lz = _length(z);
    if (type == LightType::Sphere_Point) return _sphere_axes_make_sane(light, why);
    if (!planar && type != LightType::Cylinder_Area && type != LightType::Spot) return true;
    if (type == LightType::Spot) {
        if (_float_length_holds(z)) return true;
        if (!(lz > 0.0)) {
            *why = "its transform gives it no direction to shine along";
            return false;
        }
        _set_light_axis(light, 2, _direction(z));
        *changed += common::format("%stransform scale %.3g brought to 1", _sep(*changed), lz);
        return true;
    }
    // The scale the axes give each size, as the renderer applies it. An
    // ellipse without a height of its own takes its width as its height.
    const double scale_a = planar ? lx : 0.5 * (ly + lz);
    const double scale_b = planar ? ly : lx;
    const float size_b =
        type == LightType::Ellipse_Area && light->size_b <= 0.0f ? light->size_a : light->size_b;
    bool holds = _float_length_holds(x);
    if (planar) holds = holds && _float_length_holds(y) && _float_length_holds(maths::cross(x, y));
    if (!planar) holds = holds && std::isfinite(maths::length(y)) && std::isfinite(maths::length(z));
    for (auto [size, scale, what] : {std::tuple{light->size_a, scale_a, sizes.a}, {size_b, scale_b, sizes.b}}) {
        // (A rotation's rounding is not a scale.)
        const double used = double(size) * scale;
        if (used <= 1.001 * double(LIGHT_SIZE_LIMIT)) continue;
        *why = common::format("its transform scales its %s %g to %.3g, beyond %g", what, double(size), used,
                              double(LIGHT_SIZE_LIMIT));
        return false;
    }
    if (holds) return true;
    // Directions found in double: a plane from x and y, or a cylinder's axis
    // with any two directions across it (it is round).
    if (!(lx > 0.0) || (planar && !(ly > 0.0))) {
        *why = "its transform gives it no direction (an axis is zero)";
        return false;
    }
    const Vec3 dx = _direction(x);
    Vec3 dy, dz;
    if (planar) {
        dy = _direction(y);
        dz = maths::normalize_by_division(maths::cross(dx, dy));
        if (!(maths::dot(dz, dz) > 0.0f)) {
            *why = "its transform flattens it (its x and y axes lie along one line)";
            return false;
        }
    } else {
        const Vec3 other = std::fabs(dx.x) < 0.9f ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
        dy = maths::normalize(maths::cross(dx, other));
        dz = maths::cross(dx, dy);
    }
    const float given_a = light->size_a, given_b = size_b;
    light->size_a = float(double(given_a) * scale_a);
    light->size_b = float(double(given_b) * scale_b);
    _set_light_axis(light, 0, dx);
    _set_light_axis(light, 1, dy);
    _set_light_axis(light, 2, dz);
    // The axis farthest from length one names the scale.
    const double scale = std::fabs(std::log(scale_a)) > std::fabs(std::log(scale_b)) ? scale_a : scale_b;
    *changed += common::format("%stransform scale %.3g brought to 1 (%s %g used as %g, %s %g as %g)", _sep(*changed),
                               scale, sizes.a, double(given_a), double(light->size_a), sizes.b, double(given_b),
                               double(light->size_b));
    return true;
}

bool gives_no_light(float intensity, float exposure, const packed_float3& color, std::string* said) {
    float colour[3];
    std::memcpy(colour, (const void*)&color, sizeof colour);
    said->clear();
    if (intensity < 0.0f) {
        *said = common::format("intensity %g: the light gives no light", double(intensity));
        return true;
    }
    if (!(intensity > 0.0f)) return true;
    if (!(colour[0] > 0.0f || colour[1] > 0.0f || colour[2] > 0.0f)) {
        if (colour[0] < 0.0f || colour[1] < 0.0f || colour[2] < 0.0f)
            *said = common::format("colour (%g, %g, %g): the light gives no light", double(colour[0]),
                                   double(colour[1]), double(colour[2]));
        return true;
    }
    // As the renderer works it out, in float.
    if (!(intensity * (exposure == 0.0f ? 1.0f : std::exp2(exposure)) > 0.0f)) {
        *said = common::format("intensity %g at exposure %g comes to 0: the light gives no light",
                               double(intensity), double(exposure));
        return true;
    }
    return false;
}

std::string light_shape_make_sane(Light* light, bool* usable) {
    *usable = true;
    float t[16];
    std::memcpy(t, (const void*)&light->transform, sizeof t);
    float colour[3];
    std::memcpy(colour, (const void*)&light->color, sizeof colour);
    for (float v : t) *usable = *usable && std::isfinite(v);
    for (int k = 12; k < 15; ++k) *usable = *usable && std::fabs(t[k]) <= FAR_CLIP_LIMIT;
    if (!*usable) return common::format("its placement is not finite or lies beyond %g", double(FAR_CLIP_LIMIT));
    for (auto [value, what] : {std::pair{light->intensity, "intensity"}, {light->exposure, "exposure"},
                               {colour[0], "colour"}, {colour[1], "colour"}, {colour[2], "colour"}})
        if (!std::isfinite(value)) {
            *usable = false;
            return common::format("its %s %g is not finite", what, double(value));
        }
    const _Light_Sizes sizes = _light_sizes(light->type);
    std::string changed;
    light->size_a = light_size_make_sane(light->size_a, sizes.default_a, LIGHT_SIZE_LIMIT, sizes.a, &changed);
    // An ellipse's height at 0 is its width, to the renderer (a disk); one
    // below 0 is too, and is named.
    const bool b_is_a = light->type == LightType::Ellipse_Area && light->size_b <= 0.0f;
    if (b_is_a && light->size_b < 0.0f) {
        changed += common::format("%s%s %g replaced by its %s %g", _sep(changed), sizes.b, double(light->size_b),
                                  sizes.a, double(light->size_a));
        light->size_b = light->size_a;
    }
    if (sizes.b != nullptr && !b_is_a)
        light->size_b = light_size_make_sane(light->size_b, sizes.default_b,
                                             light->type == LightType::Spot ? 0.0f : LIGHT_SIZE_LIMIT, sizes.b,
                                             &changed);
    std::string why;
    if (!_light_axes_make_sane(light, sizes, &changed, &why)) {
        *usable = false;
        return why;
    }
    return changed;
}

// What the renderer divides a light's intensity x 2^exposure by to give the
// radiance it emits, by kind: pi times the area it spreads its power over for
// an area light (the renderer's own formula, floors and all); a point's and a
// spot's fall off from 4 pi over the squared distance.
static double _light_radiance_divisor(const Light& light) {
    constexpr double pi = 3.14159265358979323846;
    const float lx = maths::length(_light_axis(light, 0)), ly = maths::length(_light_axis(light, 1)),
                lz = maths::length(_light_axis(light, 2));
    const float a = light.size_a, b = light.size_b;
    switch (light.type) {
        case LightType::Rect_Area: return pi * double(rect_light_area_of(a, b, lx, ly));
        case LightType::Ellipse_Area:
            return pi * double(ellipse_light_area_of(ellipse_light_radius_of(a, lx),
                                                     ellipse_light_radius_of(ellipse_light_height_of(a, b), ly)));
        case LightType::Cylinder_Area:
            return pi * double(cylinder_light_area_of(cylinder_light_radius_of(a, ly, lz), cylinder_light_length_of(b, lx)));
        case LightType::Sphere_Point:
            if (a > 1e-4f) return pi * double(sphere_light_area_of(a));
            return 4.0 * pi;
        case LightType::Spot:
        default: return 4.0 * pi;
    }
}

double light_area(const Light& light) {
    constexpr double pi = 3.14159265358979323846;
    const double lx = _length(_light_axis(light, 0)), ly = _length(_light_axis(light, 1)),
                 lz = _length(_light_axis(light, 2));
    const double a = light.size_a, b = light.size_b;
    switch (light.type) {
        case LightType::Rect_Area: return a * b * lx * ly;
        case LightType::Ellipse_Area: return pi * (0.5 * a * lx) * (0.5 * (b <= 0.0 ? a : b) * ly);
        case LightType::Cylinder_Area: return 2.0 * pi * (a * 0.5 * (ly + lz)) * (b * lx);
        case LightType::Sphere_Point: {
            if (!(a > 1e-4)) return 0.0;
            const double r = a * (lx + ly + lz) / 3.0;
            return 4.0 * pi * r * r;
        }
        case LightType::Spot:
        default: return 0.0;
    }
}

// The brightness a light's intensity x 2^exposure comes to, in stops, as the
// renderer divides it (`divisor`, counted only below one), and the exposure
// that keeps it within LIGHT_BRIGHTNESS_LIMIT. Appends the change to
// `*changed` and returns the exposure to use.
static float _exposure_within_limit(float intensity, float exposure, double divisor, const char* over,
                                    std::string* changed) {
    // (A light without a positive intensity gives no light; it is left out
    // before this.)
    if (!(intensity > 0.0f)) return exposure;
    const bool divided = divisor < 1.0;
    const double base = std::log2(double(intensity)) + (divided ? -std::log2(divisor) : 0.0);
    const double stops = base + double(exposure);
    const double limit = std::log2(double(LIGHT_BRIGHTNESS_LIMIT));
    if (stops <= limit) return exposure;
    // Rounded down to a hundredth of a stop, so the value named is the value
    // used and stays within.
    const float used = float(std::floor((limit - base) * 100.0) / 100.0);
    *changed += common::format(
        "%sexposure %g brought to %g (intensity x 2^exposure%s comes to %.2g, beyond %.2g, the brightest kept)",
        _sep(*changed), double(exposure), double(used), divided ? over : "", std::exp2(stops),
        double(LIGHT_BRIGHTNESS_LIMIT));
    return used;
}

std::string light_emission_make_sane(Light* light, bool intensity_is_radiance, const char* sizes_given,
                                     bool* usable) {
    *usable = true;
    std::string none;
    if (gives_no_light(light->intensity, light->exposure, light->color, &none)) {
        *usable = false;
        return none;
    }
    const _Light_Sizes sizes = _light_sizes(light->type);
    const bool has_area = light->type == LightType::Rect_Area || light->type == LightType::Ellipse_Area ||
                          light->type == LightType::Cylinder_Area ||
                          (light->type == LightType::Sphere_Point && light->size_a > 1e-4f);
    const double area = light_area(*light);
    // Where its sizes are what it lacks (a scale is not named here: one that
    // leaves no area flattens the light).
    const std::string which =
        sizes_given != nullptr ? std::string(sizes_given)
        : sizes.b == nullptr ? common::format("%s %g", sizes.a, double(light->size_a))
                           : common::format("%s %g, %s %g", sizes.a, double(light->size_a), sizes.b,
                                            double(light->type == LightType::Ellipse_Area && light->size_b <= 0.0f
                                                       ? light->size_a
                                                       : light->size_b));
    std::string changed;
    if (intensity_is_radiance) {
        // Power from radiance: pi times the area it shines from (the
        // renderer's smallest for a rectangle, an ellipse and a cylinder; 4
        // pi for a point or a spot).
        constexpr double pi = 3.14159265358979323846;
        const double given = light->intensity;
        if (has_area && !(area > 0.0)) {
            *usable = false;
            return common::format("its area is 0 (%s): it gives no light", which);
        }
        const double shines_from = !has_area                                   ? 4.0
                                   : light->type == LightType::Sphere_Point ? area
                                                                              : std::max(area, double(LIGHT_AREA_FLOOR));
        const double power = given * pi * shines_from;
        if (!std::isfinite(float(power))) {
            *usable = false;
            return common::format("its intensity %g over its size overflows a float", given);
        }
        // The radiance the renderer then gives it, at its exposure: below
        // the dimmest kept, no exposure a camera keeps shows it.
        Light worked_out = *light;
        worked_out.intensity = float(power);
        const double radiance =
            power / std::max(_light_radiance_divisor(worked_out), 1.0) * std::exp2(double(light->exposure));
        if (given > 0.0 && radiance < 1.0 / double(LIGHT_BRIGHTNESS_LIMIT)) {
            *usable = false;
            return common::format("its intensity %g over its area %.3g comes to %.3g, below %.2g, the dimmest kept: "
                                  "it gives no light",
                                  given, area, radiance, 1.0 / double(LIGHT_BRIGHTNESS_LIMIT));
        }
        light->intensity = float(power);
    } else if (has_area && !(area > 0.0)) {
        changed = common::format("its area is 0 (%s): it shines from the smallest area kept, %g", which,
                                 double(LIGHT_AREA_FLOOR));
    }
    // A sphere its axes scale to a point shines as one, of the power it has.
    if (light->type == LightType::Sphere_Point && has_area) {
        const double scale = _sphere_scale(*light);
        const double radius = double(light->size_a) * scale;
        if (!(float(radius) > SPHERE_POINT_RADIUS)) {
            changed += common::format("%stransform scale %.3g makes its radius %g %.3g: it shines as a point",
                                      _sep(changed), scale, double(light->size_a), radius);
            light->size_a = 0.0f;
            _sphere_axes_unit(light);
        }
    }
    light->exposure =
        _exposure_within_limit(light->intensity, light->exposure, _light_radiance_divisor(*light), " over its area",
                               &changed);
    return changed;
}

std::string light_make_sane(Light* light, bool* usable) {
    std::string changed = light_shape_make_sane(light, usable);
    if (!*usable) return changed;
    const std::string gives = light_emission_make_sane(light, false, nullptr, usable);
    if (!*usable) return gives;
    return changed + (changed.empty() || gives.empty() ? "" : ", ") + gives;
}

// The solid angle of a sun's disk, without the renderer's floor.
static double _sun_disk(float diameter) {
    if (!(diameter > SUN_DIAMETER_POINT)) return 0.0;
    const double half = 0.5 * std::min(double(diameter), double(SUN_DIAMETER_WIDEST));
    const double s = std::sin(0.5 * half);
    return 2.0 * 3.14159265358979323846 * 2.0 * s * s;
}

double sun_solid_angle(float diameter) {
    const double disk = _sun_disk(diameter);
    return disk > 0.0 ? std::max(disk, double(SUN_SOLID_ANGLE_FLOOR)) : 0.0;
}

std::string infinite_light_make_sane(Infinite_Light* light, bool intensity_is_radiance, bool* usable) {
    *usable = true;
    float colour[3];
    std::memcpy(colour, (const void*)&light->color, sizeof colour);
    for (auto [value, what] : {std::pair{light->intensity, "intensity"}, {light->exposure, "exposure"},
                               {colour[0], "colour"}, {colour[1], "colour"}, {colour[2], "colour"}})
        if (!std::isfinite(value)) {
            *usable = false;
            return common::format("its %s %g is not finite", what, double(value));
        }
    std::string none;
    if (gives_no_light(light->intensity, light->exposure, light->color, &none)) {
        *usable = false;
        return none;
    }
    const bool sun = light->type == InfiniteLightType::Distant_Sun;
    const double disk = sun ? sun_solid_angle(light->angular_diameter) : 0.0;
    if (sun && intensity_is_radiance && disk > 0.0) {
        // (Over the disk itself: a disk smaller than the renderer's floor
        // still sends its own power.)
        const double power = double(light->intensity) * _sun_disk(light->angular_diameter);
        if (light->intensity > 0.0f && !(power >= double(FLT_MIN))) {
            *usable = false;
            return common::format("its intensity %g over its disk %.3g comes to %.3g: it gives no light",
                                  double(light->intensity), disk, power);
        }
        light->intensity = float(power);
    }
    std::string changed;
    light->exposure = _exposure_within_limit(light->intensity, light->exposure, disk > 0.0 ? disk : 1.0,
                                             " over its disk", &changed);
    return changed;
}

}  // namespace gpu_scene
