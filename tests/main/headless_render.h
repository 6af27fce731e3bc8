#pragma once
// Renders a scene file through the whole program headless (SDL's dummy
// driver) into a linear OpenEXR image and reads it back, with what the run
// said.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/image_load.h"
#include "scripted_run.h"

namespace headless_render {

struct Linear_Image {
    int width = 0;
    int height = 0;
    std::vector<float> rgba;
    const float* at(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// What a run left besides its image: its log and the texture notice the
// window showed over the viewport (empty when none).
struct Run_Words {
    std::string log;
    std::string texture_notice;
};

// Reads the `width` x `height` linear OpenEXR image a run wrote to `exr`;
// false (with a failure naming `output`, what the run printed) when it is
// missing or of another size.
inline bool read_exr(const std::string& exr, int width, int height, Linear_Image* out, const std::string& output) {
    image::Image img;
    if (!image::load_image_hdr_from_file_into(exr, &img, std::pmr::get_default_resource())) {
        ADD_FAILURE() << "no OpenEXR image at " << exr << "\n" << output;
        return false;
    }
    const bool ok = img.width == width && img.height == height && img.pixel_type == image::Image_Pixel_Type::F32;
    EXPECT_TRUE(ok) << img.width << " x " << img.height;
    if (ok) {
        out->width = width;
        out->height = height;
        const float* px = reinterpret_cast<const float*>(img.pixels);
        out->rgba.assign(px, px + size_t(width) * size_t(height) * 4);
    }
    image::image_free(&img);
    return ok;
}

// Renders `scene` at `width` x `height` with `spp` samples into "<scene>.exr"
// and reads it back; `step` acts before every frame, as the user would.
// `output` receives what the run printed. False (with a failure added) when
// the run or the image failed.
inline bool render_stepped(const std::string& scene, int width, int height, int spp, Linear_Image* out,
                           std::function<void(test::App_State*, int)> step, std::string* output = nullptr) {
    const std::string exr = scene + ".exr";
    const scripted_run::Run_Result r =
        scripted_run::run_scripted({{"LUMAREK_SPP", std::to_string(spp)},
                                    {"LUMAREK_VIEWPORT_WIDTH", std::to_string(width)},
                                    {"LUMAREK_VIEWPORT_HEIGHT", std::to_string(height)},
                                    {"LUMAREK_OUTPUT_PATH", exr}},
                                   scene, std::move(step));
    if (output) *output = r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    if (r.code != 0) return false;
    return read_exr(exr, width, height, out, r.output);
}

// As render_stepped, keeping the texture notice the window showed over the
// viewport with the log in `words`.
inline bool render(const std::string& scene, int width, int height, int spp, Linear_Image* out,
                   Run_Words* words = nullptr) {
    std::string notice, output;
    const bool ok = render_stepped(
        scene, width, height, spp, out,
        [&](test::App_State* app, int) {
            if (!app->texture_notice.empty()) notice = std::string(app->texture_notice);
        },
        &output);
    if (words) *words = Run_Words{output, notice};
    return ok;
}

// The mean red, green and blue of the w x h pixels about (cx, cy).
struct Rgb {
    double r = 0, g = 0, b = 0;
};
inline Rgb mean_rgb(const Linear_Image& img, int cx, int cy, int w, int h) {
    Rgb m;
    for (int y = cy - h / 2; y < cy - h / 2 + h; ++y)
        for (int x = cx - w / 2; x < cx - w / 2 + w; ++x) {
            const float* p = img.at(x, y);
            m.r += p[0], m.g += p[1], m.b += p[2];
        }
    const double n = double(w) * double(h);
    return {m.r / n, m.g / n, m.b / n};
}

}  // namespace headless_render
