#pragma once
// Procedural daylight skies.
//
// A `Procedural_Sky` infinite light describes a clear sky by a few physical
// parameters kept in spare lanes of its transform. Before upload (and after a
// live edit of the light) the host bakes it into a 512 x 256 linear-sRGB
// latitude-longitude image with one of four models and hands the image on as
// an uncompressed OpenEXR file in memory; from then on the kernels treat the
// light as an environment map. The same parameters give the radiance of the sun
// disk, which belongs to the matching distant-sun light and is not in the image.
//
//     renderer::Procedural_Sky_Params p = renderer::procedural_sky_params_from_infinite_light(light);
//     renderer::Procedural_Sky_Exr exr = renderer::synthesize_procedural_sky_exr_bytes(p, alloc);
//     packed_float3 sun_radiance;
//     packed_float3 sun_irradiance = renderer::eval_procedural_sky_sun_radiance(p, &sun_radiance);
//
// Models (the first flag that is set wins, in this order):
//   0x8  multiple scattering (Hillaire's approximation, four wavelength channels)
//   0x10 Preetham, Shirley and Smits' analytic daylight
//   0x4  Nishita single scattering (21 wavelengths)
//   none Hosek-Wilkie
// Flag 0x1 puts the image's pole on the light's z axis (else y); 0x20 takes
// every parameter lane as written instead of treating non-positive lanes as
// "use the default".
//
// Parameter lanes of `Infinite_Light::transform` (columns c0..c3):
//   c0.w ozone density      c1.w observer altitude (m)    c2.xyz towards the sun
//   c2.w sun intensity      c3.x turbidity                c3.y air density
//   c3.z ground albedo (Hosek-Wilkie, Preetham) or dust density (atmosphere models)
//   c3.w ground albedo of the atmosphere models (explicit mode only)
//
// Pixel (column c, row r) is the direction of u = (c + 0.5) / 512,
// v = (r + 0.5) / 256 in the light's frame, the mapping the kernels use for
// every latitude-longitude light: phi = (0.5 - u) 2 pi, theta = v pi from the
// pole, (sin t sin p, cos t, sin t cos p) with the y pole and
// (sin t cos p, sin t sin p, cos t) with the z pole.
//
// The two atmosphere models fill working tables first so that every pixel is a
// look-up; a table that cannot be allocated makes its pixels computed directly
// instead (slower, same sky). Rows are shared out over worker threads that are
// joined before a bake returns.

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "image/deflate.h"
#include "renderer/shaders/gpu_types.h"

namespace renderer {

inline constexpr int PROCEDURAL_SKY_WIDTH = 512;
inline constexpr int PROCEDURAL_SKY_HEIGHT = 256;

// `Procedural_Sky_Params::model`.
enum : uint8_t {
    PROCEDURAL_SKY_HOSEK_WILKIE = 0,
    PROCEDURAL_SKY_NISHITA = 1,
    PROCEDURAL_SKY_MULTIPLE_SCATTERING = 2,
    PROCEDURAL_SKY_PREETHAM = 3,
};

// Flag bits of a sky light (`Infinite_Light::flags`).
inline constexpr uint32_t PROCEDURAL_SKY_FLAG_POLE_Z = 0x1;
inline constexpr uint32_t PROCEDURAL_SKY_FLAG_NISHITA = 0x4;
inline constexpr uint32_t PROCEDURAL_SKY_FLAG_MULTIPLE_SCATTERING = 0x8;
inline constexpr uint32_t PROCEDURAL_SKY_FLAG_PREETHAM = 0x10;
inline constexpr uint32_t PROCEDURAL_SKY_FLAG_EXPLICIT = 0x20;

struct Procedural_Sky_Params {
    uint8_t model = PROCEDURAL_SKY_HOSEK_WILKIE;
    float sun_direction[3] = {0, 1, 0};  // towards the sun, light frame
    float sun_angular_diameter = 0;      // full diameter, radians
    float sun_intensity = 0;
    float turbidity = 0;
    float ground_albedo[3] = {0, 0, 0};  // three equal values
    float altitude = 0;                  // observer, metres
    float air_density = 0;
    float dust_density = 0;
    float ozone_density = 0;
    uint8_t z_pole = 0;
    uint8_t _pad[3] = {0, 0, 0};
};

// Reads the sky parameters of a `Procedural_Sky` light. Lanes that are not
// finite count as absent (the default, or the lower bound in explicit mode);
// a missing or non-finite sun direction takes (0.4, 0.8660254, 0.3) with the
// y pole or (0.4, 0.3, 0.8660254) with the z pole.
Procedural_Sky_Params procedural_sky_params_from_infinite_light(const Infinite_Light& light);

struct Procedural_Sky_Pixels {
    std::pmr::vector<float> pixels;  // 512 x 256 x RGBA, rows from the top
    bool ok = false;
};

// Bakes the sky image. The pixels and the working tables come from `allocator`
// (the default resource when null); false, with no pixels, when the image
// cannot be allocated. `thread_count` 0 uses the machine's cores (at most 8).
Procedural_Sky_Pixels synthesize_procedural_sky_rgba_f32(const Procedural_Sky_Params& params,
                                                         std::pmr::memory_resource* allocator,
                                                         int thread_count = 0);

struct Procedural_Sky_Exr {
    image::Byte_Buffer bytes;  // release with image::byte_buffer_free
    bool ok = false;
};

// Bakes in the calling thread's temporary memory and encodes the image as an
// uncompressed OpenEXR file whose bytes come from `allocator`.
Procedural_Sky_Exr synthesize_procedural_sky_exr_bytes(const Procedural_Sky_Params& params,
                                                       std::pmr::memory_resource* allocator, int thread_count = 0);

// Writes the linear-sRGB radiance of the sun disk to `out_radiance` (when not
// null) and returns the irradiance, the radiance times the disk's solid angle.
// Both are 0 once the whole disk is below the horizon as seen from the
// observer's altitude (for the Nishita model: below the geometric horizon).
packed_float3 eval_procedural_sky_sun_radiance(const Procedural_Sky_Params& params, packed_float3* out_radiance);

}  // namespace renderer
