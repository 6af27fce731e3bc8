// Writes the environment map the program ships with: the clear daylight sky
// the Procedural Sky mode starts with (Hosek-Wilkie, sun 40 degrees up at
// azimuth 45, turbidity 2.5), baked once at build time into a
// latitude-longitude OpenEXR file whose top row is the zenith. The sky is
// worked out in the frame with Z up in which the Environment Map mode lays a
// map before standing it on the scene's up axis, so the map's bright side
// lies where that mode's sun stands, on a Z-up and a Y-up scene alike. The sun
// disk belongs to the sky's distant light and is not in the image, so the map
// lights softly from everywhere. Everything in it is made here, so it can go
// wherever the program goes.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "image/exr_writer.h"
#include "renderer/sky.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <map.exr>\n", argv[0]);
        return 2;
    }
    constexpr float DEG = 0.017453292f;
    const float elevation = 40.0f * DEG, azimuth = 45.0f * DEG;
    Infinite_Light light{};
    light.type = InfiniteLightType::Procedural_Sky;
    light.flags = renderer::PROCEDURAL_SKY_FLAG_POLE_Z;
    light.transform[2] = float4(std::cos(azimuth) * std::cos(elevation), std::sin(azimuth) * std::cos(elevation),
                                std::sin(elevation), 0.0f);
    const renderer::Procedural_Sky_Params params = renderer::procedural_sky_params_from_infinite_light(light);
    const renderer::Procedural_Sky_Pixels sky = renderer::synthesize_procedural_sky_rgba_f32(params, nullptr);
    if (!sky.ok) {
        std::fprintf(stderr, "default environment map: the sky could not be baked\n");
        return 1;
    }
    const std::filesystem::path path = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    int error = 0;
    if (!image::write_exr_rgba_f32(path.string(), renderer::PROCEDURAL_SKY_WIDTH, renderer::PROCEDURAL_SKY_HEIGHT,
                                   std::span<const float>(sky.pixels.data(), sky.pixels.size()), &error)) {
        std::fprintf(stderr, "default environment map: %s could not be written: %s\n", path.c_str(),
                     std::strerror(error));
        return 1;
    }
    return 0;
}
