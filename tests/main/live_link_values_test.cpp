// Light values an exporter writes while the live link runs are judged as the
// package's are when it is opened: a light too bright for the renderer (a
// lamp, and a sun at infinity) is kept at the brightest exposure kept and
// named once, and the running scene takes the exposure used. A slice that
// leaves the package with no light brings the fallback lights.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "renderer/scene.h"
#include "scripted_run.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(Live_Link_Values, ALightSliceTooBrightIsKeptAtTheBrightestExposureAndNamedOnce) {
    const std::string dir = lmk_pack::make_temp_dir("lmk_live_link_values");
    std::filesystem::copy(std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", dir,
                          std::filesystem::copy_options::recursive);
    lmk_pack::Package_Desc desc = lmk_pack::simple_scene();
    float exposure_taken = 0, sun_exposure_taken = 0;
    int written_frame = -1, synced_frame = -1;
    const scripted_run::Run_Result r = scripted_run::run_scripted(
        {{"LUMAREK_SPP", "2"}, {"LUMAREK_VIEWPORT_WIDTH", "32"}, {"LUMAREK_VIEWPORT_HEIGHT", "18"}}, dir,
        [&](test::App_State* app, int frame) {
            // Written once the package is followed.
            if (written_frame < 0 && app->live_link_active && app->scene_gpu_loaded) {
                written_frame = frame;
                desc.lights[0].exposure = 130;
                lmk_pack::Light_Desc sun;
                sun.id = 99;
                sun.name = "Sun";
                sun.file_type = 0;
                sun.position = {0.3f, 0.4f, 0.866f};
                sun.intensity = 1e38f;
                desc.lights.push_back(sun);
                ASSERT_TRUE(lmk_pack::write_file(dir + "/lights.lmk", lmk_pack::write_lights_slice(desc)));
            }
            // The slice is taken in between two samples, a few frames on.
            if (written_frame >= 0 && synced_frame < 0 && !app->scene.lights.empty() &&
                app->scene.lights[0].exposure != 0) {
                synced_frame = frame;
                exposure_taken = app->scene.lights[0].exposure;
                for (const Infinite_Light& l : app->scene.infinite_lights)
                    if (l.type == InfiniteLightType::Distant_Sun) sun_exposure_taken = l.exposure;
            }
            if (synced_frame >= 0 || frame == written_frame + 3000) test::app_request_quit(app);
        });
    EXPECT_EQ(r.code, test::EXIT_OK) << r.output;
    ASSERT_GE(synced_frame, 0) << "the light slice was not taken in\n" << r.output;
    EXPECT_GT(exposure_taken, 50.0f);
    EXPECT_LE(exposure_taken, 64.0f);
    const std::string line = "[WARN ] [LMK     ] Light \"Key_Light\": exposure 130 brought to ";
    EXPECT_EQ(count_of(r.output, line), 1u) << r.output;
    EXPECT_LT(r.output.find(line), r.output.find("[Live Link] Lights synchronized")) << r.output;
    // The sun: 1e38 x 2^-62.24 is within 2^64.
    EXPECT_EQ(sun_exposure_taken, -62.24f);
    const std::string sun_line = "[WARN ] [LMK     ] Light \"Sun\": exposure 0 brought to -62.24 (intensity x "
                                 "2^exposure comes to 1e+38, beyond 1.8e+19, the brightest kept)";
    EXPECT_EQ(count_of(r.output, sun_line), 1u) << r.output;
    lmk_pack::remove_tree(dir);
}

// A package that the exporter leaves with no light (its light slice emptied,
// no world light) is shown with the fallback lights, placed for the camera
// the viewport looks through and said once; lights written again replace
// them. (The emptied slice used to leave the scene black.)
TEST(Live_Link_Values, ALightSliceLeftEmptyBringsTheFallbackLightsUntilLightsReturn) {
    const std::string dir = lmk_pack::make_temp_dir("lmk_live_link_unlit");
    lmk_pack::Package_Desc desc = lmk_pack::simple_scene();
    desc.world_strength = 0;
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(desc), dir));
    const lmk_pack::Package_Desc lit = desc;
    int step = 0;
    bool fallback_seen = false, facing = false, relit = false;
    const scripted_run::Run_Result r = scripted_run::run_scripted(
        {{"LUMAREK_SPP", "2"}, {"LUMAREK_VIEWPORT_WIDTH", "32"}, {"LUMAREK_VIEWPORT_HEIGHT", "18"}}, dir,
        [&](test::App_State* app, int frame) {
            if (step == 0 && app->live_link_active && app->scene_gpu_loaded) {
                desc.lights.clear();
                ASSERT_TRUE(lmk_pack::write_file(dir + "/lights.lmk", lmk_pack::write_lights_slice(desc)));
                step = 1;
            } else if (step == 1 && app->scene.fallback_lights) {
                // Seen from outside: a key and a fill at infinity, and the surround.
                fallback_seen = app->scene.lights.empty() && app->scene.infinite_lights.size() == 3;
                // The key shines from the side of the camera the viewport looks through.
                const auto& m = app_active_camera(app)->transform.m;
                float t[16] = {};
                if (fallback_seen) std::memcpy(t, (const void*)&app->scene.infinite_lights[0].transform, sizeof t);
                float from_behind = 0;
                for (int k = 0; k < 3; ++k) from_behind += t[8 + k] * m[2][k];
                facing = fallback_seen && from_behind > 0.5f;
                ASSERT_TRUE(lmk_pack::write_file(dir + "/lights.lmk", lmk_pack::write_lights_slice(lit)));
                step = 2;
            } else if (step == 2 && !app->scene.fallback_lights) {
                relit = app->scene.lights.size() == 1;
                step = 3;
            }
            if (step == 3 || frame == 6000) test::app_request_quit(app);
        });
    EXPECT_EQ(r.code, test::EXIT_OK) << r.output;
    EXPECT_TRUE(fallback_seen) << r.output;
    EXPECT_TRUE(facing);
    EXPECT_TRUE(relit) << r.output;
    EXPECT_EQ(count_of(r.output, "[Live Link] The scene has no light: fallback lights stand in, placed for camera"),
              1u)
        << r.output;
    lmk_pack::remove_tree(dir);
}

}  // namespace
