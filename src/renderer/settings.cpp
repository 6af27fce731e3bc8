// Settings diff, read-back conversions and CPU picking.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "ir_scene/gpu/scene_rays.h"
#include "maths/maths.h"
#include "common/memory.h"
#include "renderer/renderer.h"
#include "renderer/renderer_internal.h"

namespace renderer {

// ---------------------------------------------------------------------------
// Settings diff.

static Settings_Change _render_actions(const common::Field_Info& field) {
    // The tag is a comma-separated list; spaces around each item are trimmed and unknown words are
    // ignored. "resolve_only, specialize" yields both bits, and an empty tag yields none.
    std::string_view list = common::field_tag(field, "render");
    Settings_Change bits = 0;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // After the last item there is no comma left, so the list becomes empty and the loop ends.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == "resolve_only") bits |= SETTINGS_RESOLVE_ONLY;
        else if (item == "reset_accum") bits |= SETTINGS_RESET_ACCUM;
        else if (item == "specialize") bits |= SETTINGS_SPECIALIZE;
    }
    return bits;
}

// Whether two values read as the same setting: within `tolerance`, or equal
// (two infinities), or both not a number. A value that is not finite must not
// read as changed every time it is compared, or each frame would start the
// image again.
template <class T>
static bool _same(T x, T y, T tolerance) {
    return x == y || std::fabs(x - y) <= tolerance || (std::isnan(x) && std::isnan(y));
}

// Walks the field table and ORs together the change bits of every field that differs. Both
// pointers must address objects laid out as the table describes, because fields are reached by
// byte offset alone.
Settings_Change _diff_reflected_struct_fields(const void* current, const void* previous,
                                              const common::Record_Table& table) {
    const uint8_t* a = static_cast<const uint8_t*>(current);
    const uint8_t* b = static_cast<const uint8_t*>(previous);
    Settings_Change bits = 0;
    for (uint32_t i = 0; i < table.count; ++i) {
        const common::Field_Info& f = table.fields[i];
        bool differs = false;
        if (f.kind == common::Field_Kind::Record && f.record) {
            // Offsets in the nested table count from the start of the nested record, so both base
            // pointers move there first. The bits come from the inner fields' tags; a tag on the
            // record field itself is not read.
            bits |= _diff_reflected_struct_fields(a + f.offset, b + f.offset, *f.record);
            continue;
        }
        if (f.kind == common::Field_Kind::Float) {
            if (f.size == 4) {
                // Copied out with memcpy because a byte pointer plus offset may not be
                // dereferenced as a float under the aliasing rules.
                float x, y;
                std::memcpy(&x, a + f.offset, 4);
                std::memcpy(&y, b + f.offset, 4);
                // The tolerance is absolute: 1.0 and 1.000005 count as the same setting. Around
                // 1000 neighbouring floats lie further apart than this, so there even the smallest
                // step counts as a change.
                differs = !_same(x, y, 1e-5f);
            } else if (f.size == 8) {
                double x, y;
                std::memcpy(&x, a + f.offset, 8);
                std::memcpy(&y, b + f.offset, 8);
                differs = !_same(x, y, 1e-7);
            }
        } else {
            // Other kinds are compared byte for byte, without tolerance. A record field that has
            // no table of its own also ends up here.
            differs = std::memcmp(a + f.offset, b + f.offset, f.size) != 0;
        }
        // SETTINGS_CHANGED is set even for a field without a render tag; the tag only adds what
        // the change requires.
        if (differs) bits |= SETTINGS_CHANGED | _render_actions(f);
    }
    return bits;
}

// Combines the reflected settings diff with a hand-written camera comparison. The camera part runs
// only when both cameras are given; otherwise the result covers the settings alone.
Settings_Change renderer_diff_settings(const Render_Settings& current, const Render_Settings& previous,
                                       const gpu_scene::Camera* cc, const gpu_scene::Camera* pc) {
    Settings_Change bits = _diff_reflected_struct_fields(&current, &previous, Render_Settings_table());
    if (!cc || !pc) return bits;
    auto near = [](float x, float y) { return _same(x, y, 1e-5f); };
    // Projection is compared exactly, while the matrix and lens values below go through the
    // tolerance so that rounding noise does not restart accumulation.
    bool moved = cc->projection != pc->projection;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) moved |= !near(cc->transform.m[c][r], pc->transform.m[c][r]);
    moved |= !near(cc->focal_length, pc->focal_length) || !near(cc->horizontal_aperture, pc->horizontal_aperture) ||
             !near(cc->vertical_aperture, pc->vertical_aperture) || !near(cc->focus_distance, pc->focus_distance) ||
             !near(cc->f_stop, pc->f_stop) || !near(cc->near_clip, pc->near_clip) || !near(cc->far_clip, pc->far_clip);
    // Anything that alters the rays makes the accumulated samples stale, hence the reset. Exposure
    // need not be checked after this, as it would only ask for a new resolve.
    if (moved) return bits | SETTINGS_CHANGED | SETTINGS_RESET_ACCUM;
    // An exposure change by itself asks for a resolve without resetting accumulation.
    if (!near(cc->exposure, pc->exposure)) bits |= SETTINGS_CHANGED | SETTINGS_RESOLVE_ONLY;
    return bits;
}

// ---------------------------------------------------------------------------
// Read-back conversions.

float half_to_float(uint16_t h) {
    // Moves the half's sign from bit 15 to bit 31, where a 32-bit float keeps it; each branch
    // below then supplies the exponent and mantissa.
    const uint32_t sign = uint32_t(h >> 15) << 31;
    const uint32_t exponent = (h >> 10) & 0x1f;
    const uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: m x 2^-24
            // A half subnormal has no implicit leading one, but its value fits a normal float
            // exactly: 0x0001 becomes 2^-24. The sign is added afterwards because the mantissa
            // alone is positive.
            float v = std::ldexp(float(mantissa), -24);
            std::memcpy(&bits, &v, 4);
            bits |= sign;
        }
    } else if (exponent == 31) {
        // A zero mantissa stays infinity, and a nonzero one stays nonzero after the shift, so NaN
        // remains NaN.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        // Rebiases the exponent from 15 to 127, a difference of 112, and widens the mantissa from
        // 10 to 23 bits. 0x3c00 has exponent 15, which becomes 127 and gives 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
}

// Bytes per pixel of the read-back of a target format the conversions know:
// the two float formats and the four-channel 8-bit ones. 0 for any other
// (its bytes are no RGBA image).
static uint64_t _readback_pixel_bytes(rhi::Texture_Format f) {
    switch (f) {
        case rhi::Texture_Format::RGBA16_Float: return 8;
        case rhi::Texture_Format::RGBA32_Float: return 16;
        case rhi::Texture_Format::RGBA8_Unorm:
        case rhi::Texture_Format::RGBA8_Srgb:
        case rhi::Texture_Format::BGRA8_Unorm:
        case rhi::Texture_Format::BGRA8_Srgb: return 4;
        default: return 0;
    }
}

// Checks that the buffer covers the whole target with tightly packed rows; the channel readers
// rely on this and do no bounds checks. Extra bytes at the end are accepted. A 1920 x 1080
// RGBA16_Float target needs 2073600 * 8 = 16588800 bytes.
static bool _readback_size(const Render_Target& t, std::span<const uint8_t> bytes, uint64_t* pixels) {
    *pixels = uint64_t(t.width) * t.height;
    const uint64_t per_pixel = _readback_pixel_bytes(t.format);
    if (*pixels == 0 || bytes.empty() || per_pixel == 0) return false;
    return bytes.size() >= per_pixel * *pixels;
}

// Channel i of the read-back as a float, for the float formats.
static float _float_channel(const Render_Target& t, std::span<const uint8_t> bytes, uint64_t i) {
    // Here i counts channels, not pixels: channel 5 is the green of the second pixel, at byte 20
    // for 32-bit floats and byte 10 for halves.
    if (t.format == rhi::Texture_Format::RGBA32_Float) {
        float v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        return v;
    }
    uint16_t h;
    std::memcpy(&h, bytes.data() + 2 * i, 2);
    return half_to_float(h);
}

static bool _is_float_format(rhi::Texture_Format f) {
    return f == rhi::Texture_Format::RGBA16_Float || f == rhi::Texture_Format::RGBA32_Float;
}

// Byte i of an 8-bit read-back in RGBA order (BGRA targets swap red and blue).
static uint8_t _rgba8_channel(const Render_Target& t, std::span<const uint8_t> bytes, uint64_t i) {
    const bool bgra = t.format == rhi::Texture_Format::BGRA8_Unorm || t.format == rhi::Texture_Format::BGRA8_Srgb;
    const uint64_t c = i % 4;
    // Only channels 0 and 2 move; green and alpha keep their place. In a BGRA read-back, i = 4
    // reads byte 6 and i = 6 reads byte 4.
    return bytes[bgra && c != 1 && c != 3 ? i - c + (2 - c) : i];
}

// Sizes `pixels` to `count` values; false, counted as an allocation failure,
// when the memory cannot hold them (the conversion is refused, not the run).
template <typename T>
static bool _make_room(std::pmr::vector<T>* pixels, uint64_t count) {
    try {
        pixels->resize(size_t(count));
        return true;
    } catch (const std::bad_alloc&) {
        common::note_allocation_failure();
        return false;
    }
}

// Float channels are scaled straight to 0..255 with no transfer curve, and 8-bit channels are
// copied in RGBA order. On refusal, ok stays false. A null allocator selects the default memory
// resource.
Readback_Rgba8 convert_readback_to_rgba8(const Render_Target& t, std::span<const uint8_t> bytes,
                                         std::pmr::memory_resource* allocator) {
    Readback_Rgba8 out{std::pmr::vector<uint8_t>(allocator ? allocator : std::pmr::get_default_resource()), false};
    uint64_t n = 0;
    if (!_readback_size(t, bytes, &n) || !_make_room(&out.pixels, 4 * n)) return out;
    if (_is_float_format(t.format)) {
        for (uint64_t i = 0; i < 4 * n; ++i) {
            float v = _float_channel(t, bytes, i);
            // NaN would pass through the clamp unchanged, and converting it to an integer is
            // undefined.
            if (std::isnan(v)) v = 0.0f;
            // Adding 0.5 makes the truncating cast round to nearest: 0.5 gives 128, while 1.0
            // reaches 255.5 and is clamped to 255. Infinities land on 0 or 255.
            float scaled = std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f);
            out.pixels[i] = uint8_t(scaled);
        }
    } else {
        for (uint64_t i = 0; i < 4 * n; ++i) out.pixels[i] = _rgba8_channel(t, bytes, i);
    }
    out.ok = true;
    return out;
}

// Produces linear floats: float targets keep their values apart from NaN and infinities, while
// 8-bit colour is decoded from the sRGB curve, for Unorm formats as well as Srgb ones.
Readback_Rgba_F32 convert_readback_to_rgba_f32(const Render_Target& t, std::span<const uint8_t> bytes,
                                               std::pmr::memory_resource* allocator) {
    Readback_Rgba_F32 out{std::pmr::vector<float>(allocator ? allocator : std::pmr::get_default_resource()), false};
    uint64_t n = 0;
    if (!_readback_size(t, bytes, &n) || !_make_room(&out.pixels, 4 * n)) return out;
    if (_is_float_format(t.format)) {
        for (uint64_t i = 0; i < 4 * n; ++i) {
            float v = _float_channel(t, bytes, i);
            // A highlight beyond the format's range stays as bright as the
            // range allows instead of turning black; NaN carries no value.
            const float top = t.format == rhi::Texture_Format::RGBA32_Float ? FLT_MAX : 65504.0f;
            if (std::isnan(v)) v = 0.0f;
            else if (std::isinf(v)) v = v > 0 ? top : -top;
            out.pixels[i] = v;
        }
    } else {
        for (uint64_t i = 0; i < 4 * n; ++i) {
            float v = float(_rgba8_channel(t, bytes, i)) / 255.0f;
            // Alpha, every fourth channel, is only scaled to 0..1. Colour takes the linear segment
            // near black and the power curve above it: byte 128 is about 0.502 and decodes to
            // about 0.216.
            if (i % 4 != 3) v = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
            out.pixels[i] = v;
        }
    }
    out.ok = true;
    return out;
}

// ---------------------------------------------------------------------------
// Picking.

Pick_Result pick_scene_object(const gpu_scene::Scene& scene, const gpu_scene::Camera* camera, uint32_t width,
                              uint32_t height, float x, float y, const gpu_scene::Scene_Rays* rays) {
    Pick_Result result;
    // A zero height would also divide by zero in the aspect ratio below.
    if (scene.instances.empty() || width == 0 || height == 0) return result;
    const float4x4 block = compute_camera_push_constants(camera, width, height);
    // Values that are not usable in the camera block fall back to fixed defaults, and far must lie
    // beyond near so that the ray interval is never empty.
    float scale = block[2][3] > 0.0f ? block[2][3] : 1.5f;
    float near_d = block[3][1] > 0.0f ? block[3][1] : 0.001f;
    float far_d = block[3][2] > near_d ? block[3][2] : 100000.0f;
    using maths::Vec3;
    const float pos[3] = {block[0][0], block[0][1], block[0][2]};
    auto column = [&](int c) { return Vec3{block[c][0], block[c][1], block[c][2]}; };
    const Vec3 up = column(2);
    // Column 0 is the eye and column 1 a point it looks at, so their difference is the view
    // direction.
    const Vec3 fwd = maths::normalize_by_division(column(1) - column(0));
    const Vec3 right = maths::normalize_by_division(maths::cross(fwd, up));
    // Recomputed from the other two axes because the camera's up vector need not be perpendicular
    // to the view direction.
    const Vec3 true_up = maths::cross(right, fwd);
    // Maps x and y from 0..1, with y growing downwards, to the image plane. The centre (0.5, 0.5)
    // gives (0, 0), a ray straight ahead; at 1920 x 1080, x = 1 gives sx = 1.78.
    const float sx = (2.0f * x - 1.0f) * float(width) / float(height), sy = 1.0f - 2.0f * y;
    float dir[3];
    // The direction has unit length, so stepping along it by the hit distance gives the position
    // at the end.
    maths::store3(dir, maths::normalize_by_division(fwd * scale + right * sx + true_up * sy));

    const gpu_scene::Scene_Ray_Hit hit = gpu_scene::scene_rays_nearest(
        scene, rays, {pos[0], pos[1], pos[2]}, {dir[0], dir[1], dir[2]}, near_d, far_d);
    if (hit.hit) {
        result.hit = true;
        result.instance_index = int64_t(hit.instance);
        result.mesh_index = int64_t(hit.mesh);
        result.submesh_index = hit.submesh;
        result.distance = hit.distance;
    }
    if (!result.hit) return result;
    const gpu_scene::Instance& inst = scene.instances[size_t(result.instance_index)];
    const gpu_scene::Mesh& mesh = scene.meshes[inst.mesh_index];
    const size_t k = size_t(result.submesh_index);
    uint32_t material = 0;
    // The instance's own bindings take precedence over the mesh. With bindings {7, 9}, submesh 1
    // gets 9 and submesh 3, beyond the list, gets the first, 7. Only an instance without bindings
    // uses the material stored in the mesh's submesh.
    if (inst.material_bindings.size() > k)
        material = inst.material_bindings[k];
    else if (inst.material_bindings.empty())
        material = mesh.submeshes.empty() ? 0 : mesh.submeshes[k < mesh.submeshes.size() ? k : 0].material_index;
    else
        material = inst.material_bindings[0];
    // An index beyond the material list is reported as 0, which is also the result when the scene
    // has no materials.
    if (material >= scene.materials.size()) material = 0;
    result.material_index = material;
    for (int i = 0; i < 3; ++i) result.position[i] = pos[i] + dir[i] * result.distance;
    return result;
}

}  // namespace renderer
