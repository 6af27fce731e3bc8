// Starts where the kernels or the interface's raster shaders cannot be
// compiled (a compiler that never runs, made so through the device's fault
// seam): a run without a window ends with the kernels' exit code and the
// reason, never with an abort. So does a start whose kernels and interface
// shaders come from the shader layer the build lays beside the program while
// no material compiles: neither the scene's nor, in their place, the empty
// scene's default material.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/app.h"
#include "rhi/fault_injection.h"
#include "scripted_run.h"
#include "support/test_sandbox.h"
#include "ui/render.h"

namespace {

namespace fs = std::filesystem;
using scripted_run::Run_Result;
using scripted_run::run_scripted;
using test::App_State;

const std::string CLEAN_REPORT = "=== [Tracking Allocator] 0 memory leaks detected, clean exit ===";

TEST(CompileFailure, AStartWhoseCompilesAllFailEndsWithTheKernelsCodeAndTheReason) {
    const std::string out = lmk_test::process_file("compile_failure.png");
    struct Case {
        const char* what;
        std::string subject;  // text of the sources whose compile fails
        std::string scene;
        const char* said;
        bool layer = false;  // the cache starts with what the layer beside the program holds
    };
    const Case cases[] = {
        // Every kernel family text (generic or specialised) defines it.
        {"kernels", "#define CUSTOM_EVALUATE_MATERIAL_0 1", "",
         "The kernels could not be compiled: the compile was made to fail (injected fault)"},
        {"kernels of a scene", "#define CUSTOM_EVALUATE_MATERIAL_0 1",
         std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk",
         "The kernels could not be compiled: the compile was made to fail (injected fault)"},
        {"interface", std::string(ui::ui_raster_source().substr(0, 64)), "",
         "The interface could not be compiled: the compile was made to fail (injected fault)"},
        // Every material library opens with it, no kernel text has it.
        {"materials, with the kernels from the layer", "#define LUMAREK_MATERIAL_LIB_ONLY 1",
         std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk",
         "The materials could not be compiled: the compile was made to fail (injected fault)", true},
    };
    const fs::path layer = fs::path(LMK_BINARY_DIR) / "src" / "main" / "shaders";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lmk_test::Shader_Cache cache;
        if (c.layer) {
            ASSERT_TRUE(fs::is_directory(layer)) << "the program is built with its shader layer beside it";
            fs::create_directories(cache.shaders());
            for (const fs::directory_entry& e : fs::directory_iterator(layer))
                if (e.path().extension() == ".so") fs::copy_file(e.path(), cache.shaders() / e.path().filename());
        }
        rhi::fault_injection_arm(rhi::Fault_Kind::Shader_Library, 1, c.subject, true);
        // Whatever the cache holds, the seam fails the compile before it is
        // looked at.
        int frames = 0;
        const Run_Result r = run_scripted({{"LUMAREK_SPP", "2"}, {"LUMAREK_OUTPUT_PATH", out}}, c.scene,
                                          [&](App_State*, int) { ++frames; });
        const bool fired = rhi::fault_injection_fired();
        rhi::fault_injection_disarm();
        EXPECT_TRUE(fired);
        EXPECT_EQ(r.code, test::EXIT_NO_KERNELS) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        EXPECT_EQ(frames, 0) << "a run without a window and without kernels draws nothing";
        EXPECT_FALSE(fs::exists(out));
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
}

}  // namespace
