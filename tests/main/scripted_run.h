#pragma once
// Runs the program in this process under SDL's dummy video driver, with a
// callback before every frame.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "main/app.h"
#include "renderer/scene.h"

namespace scripted_run {

using test::App_State;

struct Run_Result {
    int code = -1;
    std::string output;
};

// Runs the program in this process. `step` is called before every frame's
// event pump with the frame number; it ends the run with
// `test::app_request_quit`. `env` holds NAME=value pairs set for the run.
// `first_scene`, when given, adopts the first scene in place of `scene`.
// `upload`, when given, stands in for the renderer's scene upload.
inline Run_Result run_scripted(const std::vector<std::pair<std::string, std::string>>& env, const std::string& scene,
                        std::function<void(App_State*, int)> step,
                        bool (*first_scene)(App_State*, void*) = nullptr,
                        const test::Scene_Upload_Procs* upload_procs = nullptr) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::string arg0 = "lumarek", arg1 = scene;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    test::Run_Hooks hooks;
    hooks.before_frame = [](App_State* app, int32_t frame, void* user) {
        (*static_cast<std::function<void(App_State*, int)>*>(user))(app, frame);
    };
    hooks.user_data = &step;
    hooks.first_scene = first_scene;
    test::Scene_Upload_Procs upload{renderer::scene_gpu_upload, renderer::scene_gpu_destroy};
    if (upload_procs) upload = *upload_procs;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run_Result r;
    r.code = test::run(scene.empty() ? 1 : 2, argv, upload, &hooks);
    r.output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Failures inside `step` were reported into the captured output.
    if (testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", r.output.c_str());
    for (const auto& [k, v] : env) unsetenv(k.c_str());
    return r;
}

}  // namespace scripted_run
