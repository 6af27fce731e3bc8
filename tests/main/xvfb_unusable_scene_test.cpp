// What the window says when the scene it was given cannot be used, in a real
// X11 window on a private Xvfb server with the program running in this
// process: a scene whose own materials cannot be compiled while the empty
// scene's default material can (the compiler finds no temporary folder; the
// default material was compiled into the shader cache by an earlier run), a
// scene the device has no memory for, and a viewport whose render target the
// memory cannot hold. Each is said over the viewport (the window is grabbed
// while it says so), and the same run without a window says it in the log
// and ends with its code. Memory that runs out is made so through the
// device's fault seam, or, for a scene's read, by lowering the run's
// address-space limit (`ulimit -v`) to what it holds and a little more.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/workers.h"
#include "image/png_writer.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "main/materials.h"
#include "nodes/graph.h"
#include "platform/xvfb_server.h"
#include "renderer/scene.h"
#include "lmk_pack/pack_writer.h"
#include "rhi/fault_injection.h"
#include "support/address_space.h"
#include "support/test_sandbox.h"
#include "xvfb_grab.h"

namespace {

namespace fs = std::filesystem;

const std::string CLEAN_REPORT = "=== [Tracking Allocator] 0 memory leaks detected, clean exit ===";

// The fault a run's first scene is opened under: armed just before the scene
// is opened (`during_load`) or just after it was adopted.
struct Fault {
    rhi::Fault_Kind kind = rhi::Fault_Kind::Gpu_Heap;
    bool during_load = true;
    // After the load: every creation of the kind from the first on fails, or
    // the first alone.
    bool keep_failing = true;
    // Armed (to fail once) once the scene's load has failed: the empty
    // scene the run falls back to meets it.
    std::optional<rhi::Fault_Kind> then = std::nullopt;
};

// A scene opened with little address space to spare: the run's limit is
// lowered to what it holds and `spare_kib` more while it loads. Without a
// window it is the run's first scene; in the window it is opened at frame 2,
// over the scene the run opened, and `then` is opened at frame 4 with the
// limit gone.
struct Memory_Limit {
    std::string scene;
    rlim_t spare_kib = 0;
    std::string then;
    // `then` is opened under the same limit, which stays until the run ends.
    bool same_limit = false;
};

struct Run_Out {
    int code = -1;
    std::string output;
    std::vector<std::string> notices;  // each placed notice's lines joined
    std::vector<test::Placed_Notice> placed;
    Grab grab;
    bool fired = false;
    // With a Memory_Limit in the window: the scene shown before it stayed on
    // the device, and `then` opened.
    bool kept_scene = false;
    bool then_opened = false;
    // The address space the run held before the refused scene and after it
    // (KiB), and the scene's instances when the run ended.
    rlim_t space_before_kib = 0;
    rlim_t space_after_kib = 0;
    size_t instances_at_end = 0;
};

// What else a run meets: the first worker thread its first scene's load
// starts runs out of memory as it begins; the run is looked at at the first
// frame `look_when` answers true for, instead of frame 4, and ended at the
// first one `quit_when` answers true for from there (at once without it).
struct Run_Extras {
    bool worker_start_fault = false;
    std::function<bool(test::App_State*, int32_t)> look_when;
    std::function<bool(test::App_State*, int32_t)> quit_when;
};

struct Run_Context {
    Display* d = nullptr;
    Window w = 0;
    std::string scene;
    std::optional<Fault> fault;
    Run_Out* out = nullptr;
    const Memory_Limit* limit = nullptr;
    rlimit old_limit{};  // the run's own, while a kept limit holds
    const Run_Extras* extras = nullptr;
    bool looked = false;
};

// Opens `scene` under the memory limit; true when it opened.
bool open_with_little_memory(test::App_State* app, const std::string& scene, rlim_t spare_kib) {
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    const rlimit low{(lmk_test::address_space_kib() + spare_kib) * 1024, old.rlim_max};
    setrlimit(RLIMIT_AS, &low);
    const bool ok = test::app_load_scene_from_path(app, scene, app->allocator, test::Scene_Road::Open_Dialog);
    setrlimit(RLIMIT_AS, &old);
    return ok;
}

bool open_first_scene(test::App_State* app, void* user) {
    auto* c = static_cast<Run_Context*>(user);
    if (c->limit && !c->d) return open_with_little_memory(app, c->limit->scene, c->limit->spare_kib);
    if (c->fault && c->fault->during_load) rhi::fault_injection_arm(c->fault->kind, 1);
    if (c->extras->worker_start_fault) common::worker_start_fault_arm(1);
    const bool ok = !c->scene.empty() &&
                    test::app_load_scene_from_path(app, c->scene, app->allocator, test::Scene_Road::Command_Line);
    if (c->extras->worker_start_fault) {
        c->out->fired = common::worker_start_fault_fired();
        common::worker_start_fault_arm(0);
    }
    if (c->fault && c->fault->during_load) {
        c->out->fired = rhi::fault_injection_fired();
        rhi::fault_injection_disarm();
        if (c->fault->then) rhi::fault_injection_arm(*c->fault->then, 1);
    }
    // Every later one from here on: the viewport's target is made next.
    if (c->fault && !c->fault->during_load) rhi::fault_injection_arm(c->fault->kind, 1, {}, c->fault->keep_failing);
    return ok;
}

// Frame 4 notes the notices the last frame placed, grabs the window (when
// there is one) and ends the run.
void look_and_quit(test::App_State* app, int32_t frame, void* user) {
    auto* c = static_cast<Run_Context*>(user);
    if (c->limit && c->d && frame == 2) {
        const size_t instances = app->scene.instances.size();
        c->out->space_before_kib = lmk_test::address_space_kib();
        bool opened = false;
        if (c->limit->same_limit) {
            getrlimit(RLIMIT_AS, &c->old_limit);
            const rlimit low{(c->out->space_before_kib + c->limit->spare_kib) * 1024, c->old_limit.rlim_max};
            setrlimit(RLIMIT_AS, &low);
            opened = test::app_load_scene_from_path(app, c->limit->scene, app->allocator, test::Scene_Road::Open_Dialog);
        } else {
            opened = open_with_little_memory(app, c->limit->scene, c->limit->spare_kib);
        }
        c->out->space_after_kib = lmk_test::address_space_kib();
        c->out->kept_scene = !opened && app->scene_gpu_loaded && app->scene.instances.size() == instances;
    }
    if (c->looked) {
        if (!c->extras->quit_when || c->extras->quit_when(app, frame)) test::app_request_quit(app);
        return;
    }
    if (c->extras->look_when ? !c->extras->look_when(app, frame) : frame < 4) return;
    c->out->instances_at_end = app->scene.instances.size();
    for (const test::Placed_Notice& n : app->placed_notices) {
        std::string text;
        for (const std::string& l : n.lines) text += (text.empty() ? "" : " ") + l;
        c->out->notices.push_back(text);
    }
    c->out->placed = app->placed_notices;
    if (c->d) {
        XSync(c->d, False);
        if (!c->w) c->w = find_window(c->d, DefaultRootWindow(c->d), "Lumarek");
        if (c->w) grab(c->d, c->w, &c->out->grab);
    }
    if (c->limit && c->d) {
        c->out->then_opened =
            test::app_load_scene_from_path(app, c->limit->then, app->allocator, test::Scene_Road::Open_Dialog);
        if (c->limit->same_limit) setrlimit(RLIMIT_AS, &c->old_limit);
    }
    c->looked = true;
    if (!c->extras->quit_when) test::app_request_quit(app);
}

// One run of the program in this process: in the window of display `d` (a
// real window) or, with `d` null, under SDL's dummy driver (no window anyone
// sees). `env` holds NAME=value pairs set for the run.
Run_Out run_program(Display* d, const std::string& scene, std::optional<Fault> fault,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const Memory_Limit* limit = nullptr, const Run_Extras& extras = {}) {
    Run_Out out;
    Run_Context c{d, 0, scene, fault, &out, limit, {}, &extras};
    setenv("SDL_VIDEODRIVER", d ? "x11" : "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", "400", 1);  // a bound for a run that goes wrong
    setenv("LUMAREK_WINDOW_WIDTH", "960", 1);
    setenv("LUMAREK_WINDOW_HEIGHT", "540", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "160", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "90", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    test::Run_Hooks hooks;
    hooks.first_scene = open_first_scene;
    hooks.before_frame = look_and_quit;
    hooks.user_data = &c;
    // The scene is named on the command line (and opened by the hook).
    std::string a0 = "lumarek", a1 = scene;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    out.code = test::run(scene.empty() ? 1 : 2, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy},
                         &hooks);
    out.output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (fault && !fault->during_load) {
        out.fired = rhi::fault_injection_fired();
        rhi::fault_injection_disarm();
    }
    for (const char* v : {"SDL_VIDEODRIVER", "LUMAREK_FRAME_LIMIT", "LUMAREK_WINDOW_WIDTH", "LUMAREK_WINDOW_HEIGHT",
                          "LUMAREK_VIEWPORT_WIDTH", "LUMAREK_VIEWPORT_HEIGHT"})
        unsetenv(v);
    for (const auto& [k, v] : env) unsetenv(k.c_str());
    return out;
}

// The notice that starts with `start`, or null.
const test::Placed_Notice* notice_starting(const Run_Out& r, const std::string& start) {
    for (size_t i = 0; i < r.notices.size(); ++i)
        if (r.notices[i].starts_with(start)) return &r.placed[i];
    return nullptr;
}

std::string joined(const test::Placed_Notice& n) {
    std::string text;
    for (const std::string& l : n.lines) text += (text.empty() ? "" : " ") + l;
    return text;
}

// The log scopes a run began and never ended, by name.
std::vector<std::string> unended_scopes(const std::string& output) {
    std::vector<std::string> open;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (const size_t b = line.find("---> ["); b != std::string::npos && line.ends_with("] Started")) {
            open.push_back(line.substr(b + 6, line.size() - 9 - (b + 6)));
            continue;
        }
        const size_t e = line.find("<--- [");
        if (e == std::string::npos) continue;
        size_t to = line.rfind("] SUCCEEDED in ");
        if (to == std::string::npos) to = line.rfind("] FAILED after ");
        if (to == std::string::npos || to < e) continue;
        const std::string name = line.substr(e + 6, to - (e + 6));
        for (size_t i = open.size(); i-- > 0;)
            if (open[i] == name) {
                open.erase(open.begin() + std::ptrdiff_t(i));
                break;
            }
    }
    return open;
}

// Text is drawn in the notice's box: bright pixels on its dark fill.
void expect_drawn(const Grab& g, const test::Placed_Notice& n) {
    const int lit = bright_pixels(g, uint32_t(n.rect[0]), uint32_t(n.rect[0] + n.rect[2]), uint32_t(n.rect[1]),
                                  uint32_t(n.rect[1] + n.rect[3]));
    EXPECT_GT(lit, 40 * int(n.lines.size())) << joined(n);
}

// A MaterialX document and a USD stage, each with one material of its own
// (not the default material's text), in a fresh folder.
fs::path write_scenes() {
    const fs::path dir = lmk_test::fresh_dir("unusable_scene");
    std::ofstream(dir / "look.mtlx") << R"(<?xml version="1.0"?>
<materialx version="1.39">
  <open_pbr_surface name="S" type="surfaceshader"><input name="base_color" type="color3" value="0.9, 0.15, 0.1"/></open_pbr_surface>
  <surfacematerial name="M" type="material"><input name="surfaceshader" type="surfaceshader" nodename="S"/></surfacematerial>
</materialx>
)";
    std::ofstream(dir / "stage.usda") << R"(#usda 1.0
def Xform "World" {
    def Mesh "Quad" {
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
        point3f[] points = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
        rel material:binding = </World/Mat>
    }
    def Material "Mat" {
        token outputs:surface.connect = </World/Mat/Surface.outputs:surface>
        def Shader "Surface" {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor = (0.1, 0.7, 0.2)
            token outputs:surface
        }
    }
}
)";
    return dir;
}

// A fresh shader cache holding the kernels the build lays beside the program
// (as the program's own road finds them), so that no run compiles them.
class Window_Server : public testing::Test {
protected:
    void SetUp() override {
        const std::string xvfb = find_xvfb();
        if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
        const fs::path layer = fs::path(LMK_BINARY_DIR) / "src" / "main" / "shaders";
        ASSERT_TRUE(fs::is_directory(layer)) << "the program is built with its shader layer beside it";
        fs::create_directories(cache_.shaders());
        for (const fs::directory_entry& e : fs::directory_iterator(layer))
            if (e.path().extension() == ".so") fs::copy_file(e.path(), cache_.shaders() / e.path().filename());
        ASSERT_TRUE(server_.start(xvfb, "1280x800x24"));
        setenv("DISPLAY", server_.display.c_str(), 1);
        d_ = XOpenDisplay(server_.display.c_str());
        ASSERT_NE(d_, nullptr);
    }
    void TearDown() override {
        if (d_) XCloseDisplay(d_);
        unsetenv("DISPLAY");
    }
    lmk_test::Shader_Cache cache_;
    Xvfb_Server server_;
    Display* d_ = nullptr;
};

// The three scene roads of a file whose materials the compiler must build
// (their texts are not in the cache): the window says the scene was not
// opened and why, over the empty scene it shows instead; without a window
// the load's line says the same and the run ends with the no-scene code.
// Nowhere does a line claim an earlier version of a material is shown.
TEST_F(Window_Server, ASceneWhoseMaterialsCannotBeCompiledIsSaidNotToOpen) {
    // The default material from a first run that compiles it.
    const Run_Out first = run_program(nullptr, "", std::nullopt);
    ASSERT_EQ(first.code, test::EXIT_OK) << first.output;

    const fs::path dir = write_scenes();
    const std::string why = "it could not be compiled: cannot make a temporary directory: No such file or directory";
    const std::vector<std::pair<std::string, std::string>> no_tmp = {{"TMPDIR", (dir / "missing").string()}};
    const char* previous_tmp = getenv("TMPDIR");
    const std::string restore = previous_tmp ? previous_tmp : "";
    for (const std::string& scene : {std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk",
                                     (dir / "look.mtlx").string(), (dir / "stage.usda").string()}) {
        SCOPED_TRACE(scene);
        const std::string said = "Could not open " + fs::path(scene).filename().string() + ": " + why;
        const Run_Out shown = run_program(d_, scene, std::nullopt, no_tmp);
        const Run_Out headless = run_program(nullptr, scene, std::nullopt, no_tmp);
        setenv("TMPDIR", restore.c_str(), 1);

        EXPECT_EQ(shown.code, test::EXIT_OK) << shown.output;
        ASSERT_GT(shown.grab.width, 0u) << shown.output;
        save_grab(shown.grab, lmk_test::output_file("xvfb_unusable_" + fs::path(scene).extension().string().substr(1) +
                                                    ".png"));
        const test::Placed_Notice* n = notice_starting(shown, said);
        ASSERT_NE(n, nullptr) << testing::PrintToString(shown.notices) << "\n" << shown.output;
        expect_drawn(shown.grab, *n);

        EXPECT_EQ(headless.code, test::EXIT_NO_SCENE) << headless.output;
        EXPECT_NE(headless.output.find("FAILED after"), std::string::npos);
        EXPECT_NE(headless.output.find(" \xE2\x80\x94 " + why + "\n"), std::string::npos) << headless.output;
        EXPECT_NE(headless.output.find("Falling back to Empty Scene"), std::string::npos) << headless.output;
        for (const Run_Out* r : {&shown, &headless}) {
            EXPECT_EQ(r->output.find("the previous version is shown"), std::string::npos) << r->output;
            EXPECT_NE(r->output.find(CLEAN_REPORT), std::string::npos) << r->output;
        }
    }
}

// A scene the device has no memory for is said not to open, for want of
// memory; a viewport whose render target the memory cannot hold says so over
// the viewport, with the target's size, for as long as it lasts, and the run
// ends with the no-progress code, whether or not an image was asked for
// (which is not written, saying why).
TEST_F(Window_Server, WhatTheMemoryCannotHoldIsSaidAsOutOfMemory) {
    const std::string scene = (write_scenes() / "stage.usda").string();
    const std::string out = lmk_test::process_file("out_of_memory.png");
    {
        SCOPED_TRACE("scene");
        const Run_Out shown = run_program(d_, scene, Fault{rhi::Fault_Kind::Gpu_Heap, true});
        EXPECT_TRUE(shown.fired);
        ASSERT_GT(shown.grab.width, 0u) << shown.output;
        save_grab(shown.grab, lmk_test::output_file("xvfb_out_of_memory_scene.png"));
        const test::Placed_Notice* n = notice_starting(shown, "Could not open stage.usda: out of memory: ");
        ASSERT_NE(n, nullptr) << testing::PrintToString(shown.notices) << "\n" << shown.output;
        expect_drawn(shown.grab, *n);
        EXPECT_EQ(shown.code, test::EXIT_OK) << shown.output;
        EXPECT_NE(shown.output.find(" \xE2\x80\x94 out of memory: "), std::string::npos) << shown.output;
        EXPECT_NE(shown.output.find(CLEAN_REPORT), std::string::npos) << shown.output;
    }
    {
        SCOPED_TRACE("render target");
        const Run_Out shown = run_program(d_, scene, Fault{rhi::Fault_Kind::Texture_Heap, false});
        EXPECT_TRUE(shown.fired);
        ASSERT_GT(shown.grab.width, 0u) << shown.output;
        save_grab(shown.grab, lmk_test::output_file("xvfb_out_of_memory_target.png"));
        const std::string said =
            "Out of memory: the viewport's 160x90 render target could not be made, so nothing can be rendered";
        const test::Placed_Notice* n = notice_starting(shown, said);
        ASSERT_NE(n, nullptr) << testing::PrintToString(shown.notices) << "\n" << shown.output;
        expect_drawn(shown.grab, *n);
        EXPECT_EQ(shown.code, test::EXIT_NO_PROGRESS) << shown.output;
        EXPECT_NE(shown.output.find("Failed to create Render Target (160x90): out of memory; nothing can be rendered"),
                  std::string::npos)
            << shown.output;
        EXPECT_NE(shown.output.find(CLEAN_REPORT), std::string::npos) << shown.output;
        for (const bool image : {false, true}) {
            SCOPED_TRACE(image ? "with an output image" : "without an output image");
            fs::remove(out);
            std::vector<std::pair<std::string, std::string>> env;
            if (image) env.push_back({"LUMAREK_OUTPUT_PATH", out});
            const Run_Out headless = run_program(nullptr, scene, Fault{rhi::Fault_Kind::Texture_Heap, false}, env);
            EXPECT_EQ(headless.code, test::EXIT_NO_PROGRESS) << headless.output;
            EXPECT_NE(headless.output.find("Failed to create Render Target (160x90): out of memory"), std::string::npos)
                << headless.output;
            if (image)
                EXPECT_NE(headless.output.find("No image written to: " + out + " (out of memory for the render target)"),
                          std::string::npos)
                    << headless.output;
            EXPECT_FALSE(fs::exists(out));
            EXPECT_NE(headless.output.find(CLEAN_REPORT), std::string::npos) << headless.output;
        }
    }
}

// Writes `text` and makes the file `size` bytes long with a hole of zeros
// after it (nothing more is written): a file far larger than the memory a
// test leaves, which is refused before any of it is read.
void write_large(const fs::path& path, const std::string& text, uintmax_t size) {
    std::ofstream(path, std::ios::binary) << text;
    fs::resize_file(path, size);
}

// One scene of each road that reads outside files whole, each with a file
// far larger than the memory a test run leaves it (4 GiB, 1 GiB left): a USD stage with a big
// sublayer beside a small reference and a MaterialX document (and the same
// stage again under a name that holds ": "), a MaterialX document, and a
// scene package with a big geometry file. Each, with what could not be made.
struct Large_Scene {
    std::string path;
    std::string unmade;  // the first thing the load could not make
};

std::vector<Large_Scene> write_large_scenes(const fs::path& dir) {
    constexpr uintmax_t SIZE = uintmax_t(4) << 30;
    const fs::path small = write_scenes();
    fs::create_directories(dir / "usd");
    fs::copy_file(small / "look.mtlx", dir / "usd" / "look.mtlx");
    std::ofstream(dir / "usd" / "piece.usda") << R"(#usda 1.0
(
    defaultPrim = "Piece"
)
def Mesh "Piece" {
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
}
)";
    write_large(dir / "usd" / "board.usda", R"(#usda 1.0
over "World" {
    def Mesh "Board" {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (4, 0, 0), (0, 0, 4)]
    }
}
)", SIZE);
    std::ofstream(dir / "usd" / "chess.usda") << R"(#usda 1.0
(
    subLayers = [@./board.usda@]
)
def Xform "World" {
    def "Piece" (prepend references = @./piece.usda@) {}
    def Scope "Looks" (prepend references = @./look.mtlx@</MaterialX/Materials>) {}
}
)";
    // A file name that holds ": ", as the refusal's words do after it.
    fs::copy_file(dir / "usd" / "chess.usda", dir / "usd" / "my: scene.usda");
    std::ifstream look(small / "look.mtlx");
    write_large(dir / "large.mtlx", std::string(std::istreambuf_iterator<char>(look), {}), SIZE);
    const std::string folder = (dir / "large.lmk").string();
    EXPECT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(lmk_pack::minimal_package()), folder));
    fs::resize_file(folder + "/geometry/mesh_0.geom", SIZE);
    return {
        {(dir / "usd" / "chess.usda").string(), "the layer " + (dir / "usd" / "board.usda").string() + " could not be read"},
        {(dir / "usd" / "my: scene.usda").string(),
         "the layer " + (dir / "usd" / "board.usda").string() + " could not be read"},
        {(dir / "large.mtlx").string(), "the file " + (dir / "large.mtlx").string() + " could not be read"},
        {folder, "the file " + folder + "/geometry/mesh_0.geom could not be read"},
    };
}

// Reading, composing and converting a scene is work refused as a whole when
// memory runs out in it. Without a window the run ends with the
// out-of-memory code and one line naming the scene and what could not be
// made; in the window the scene shown stays, the refusal is said over the
// viewport in the same words, and another scene opens after it. No layer or
// file is blamed for its content, and what the load made is released.
TEST_F(Window_Server, ASceneWhoseReadRunsOutOfMemoryIsRefusedAsAWhole) {
    const fs::path dir = lmk_test::fresh_dir("large_scenes");
    const std::string shown_first = (write_scenes() / "stage.usda").string();
    for (const Large_Scene& large : write_large_scenes(dir)) {
        SCOPED_TRACE(large.path);
        const std::string file = fs::path(large.path).filename().string();
        const std::string reason = "out of memory while loading " + file + ": " + large.unmade;
        Memory_Limit limit{large.path, 1024 * 1024, (dir / "usd" / "piece.usda").string()};

        const Run_Out headless = run_program(nullptr, large.path, std::nullopt, {}, &limit);
        EXPECT_EQ(headless.code, test::EXIT_OUT_OF_MEMORY) << headless.output;
        const std::string line = "\nOut of memory: the scene " + file + " was refused (" + large.unmade +
                                 "), and the run ends (while loading the scene; ";
        const size_t at = headless.output.find(line);
        EXPECT_NE(at, std::string::npos) << headless.output;
        EXPECT_EQ(headless.output.find("\nOut of memory", at + 1), std::string::npos) << headless.output;
        EXPECT_EQ(headless.output.find("Falling back to Empty Scene"), std::string::npos) << headless.output;

        const Run_Out shown = run_program(d_, shown_first, std::nullopt, {}, &limit);
        EXPECT_EQ(shown.code, test::EXIT_OK) << shown.output;
        EXPECT_TRUE(shown.kept_scene) << shown.output;
        EXPECT_TRUE(shown.then_opened) << shown.output;
        ASSERT_GT(shown.grab.width, 0u) << shown.output;
        const std::string tag =
            fs::path(file).extension().string().substr(1) + (file.find(": ") != std::string::npos ? "_colon" : "");
        save_grab(shown.grab, lmk_test::output_file("xvfb_out_of_memory_read_" + tag + ".png"));
        // (A long path is broken where the notice wraps.)
        auto squeezed = [](std::string t) { return std::erase(t, ' '), t; };
        const test::Placed_Notice* n = nullptr;
        for (size_t i = 0; i < shown.notices.size() && !n; ++i)
            if (squeezed(shown.notices[i]) == squeezed("O" + reason.substr(1))) n = &shown.placed[i];
        ASSERT_NE(n, nullptr) << testing::PrintToString(shown.notices) << "\n" << shown.output;
        expect_drawn(shown.grab, *n);

        for (const Run_Out* r : {&headless, &shown}) {
            // Said once in the log, as the load ends.
            const size_t first = r->output.find(" \xE2\x80\x94 " + reason + "\n");
            EXPECT_NE(first, std::string::npos) << r->output;
            EXPECT_EQ(r->output.find(" \xE2\x80\x94 " + reason + "\n", first + 1), std::string::npos) << r->output;
            for (const char* blame : {"cannot be read", "could not be read:", "could not be opened", "Failed to read"})
                EXPECT_EQ(r->output.find(blame), std::string::npos) << blame << "\n" << r->output;
            // Every log scope the refusal passed through ended.
            EXPECT_EQ(unended_scopes(r->output), std::vector<std::string>()) << r->output;
            EXPECT_NE(r->output.find(CLEAN_REPORT), std::string::npos) << r->output;
        }
    }
}

// A scene that takes a few hundred MiB to read, compose and put on the
// device: a stage of 28 sublayers, each a dense grid bound to one of 7
// MaterialX materials, which sample 40 textures of 1024 x 1024 between them.
std::string write_heavy_stage(const fs::path& dir) {
    constexpr int LAYERS = 28, LOOKS = 7, TEXTURES = 40, GRID = 160, SIDE = 1024;
    fs::create_directories(dir / "tex");
    std::vector<uint8_t> pixels(size_t(SIDE) * SIDE * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7) ^ (i >> 12));
    EXPECT_TRUE(image::write_png_rgba((dir / "tex" / "t0.png").string(), SIDE, SIDE, pixels));
    for (int t = 1; t < TEXTURES; ++t)
        fs::copy_file(dir / "tex" / "t0.png", dir / "tex" / ("t" + std::to_string(t) + ".png"));
    for (int m = 0; m < LOOKS; ++m) {
        std::ostringstream doc;
        doc << "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n";
        std::string sum;
        for (int t = m, k = 0; t < TEXTURES; t += LOOKS, ++k) {
            const std::string img = "img" + std::to_string(k);
            doc << "  <image name=\"" << img << "\" type=\"color3\"><input name=\"file\" type=\"filename\" value=\"tex/t"
                << t << ".png\"/></image>\n";
            if (sum.empty()) {
                sum = img;
                continue;
            }
            const std::string next = "sum" + std::to_string(k);
            doc << "  <add name=\"" << next << "\" type=\"color3\"><input name=\"in1\" type=\"color3\" nodename=\"" << sum
                << "\"/><input name=\"in2\" type=\"color3\" nodename=\"" << img << "\"/></add>\n";
            sum = next;
        }
        doc << "  <open_pbr_surface name=\"S\" type=\"surfaceshader\"><input name=\"base_color\" type=\"color3\" nodename=\""
            << sum << "\"/></open_pbr_surface>\n"
            << "  <surfacematerial name=\"M\" type=\"material\"><input name=\"surfaceshader\" type=\"surfaceshader\" "
               "nodename=\"S\"/></surfacematerial>\n</materialx>\n";
        std::ofstream(dir / ("look" + std::to_string(m) + ".mtlx")) << doc.str();
    }
    std::string sublayers;
    for (int l = 0; l < LAYERS; ++l) {
        std::ostringstream layer;
        layer << "#usda 1.0\nover \"World\" {\n    def Mesh \"Grid" << l << "\" {\n        int[] faceVertexCounts = [";
        for (int q = 0; q < GRID * GRID; ++q) layer << (q ? ", 4" : "4");
        layer << "]\n        int[] faceVertexIndices = [";
        for (int j = 0; j < GRID; ++j)
            for (int i = 0; i < GRID; ++i) {
                const int a = j * (GRID + 1) + i;
                layer << (i || j ? ", " : "") << a << ", " << a + 1 << ", " << a + GRID + 2 << ", " << a + GRID + 1;
            }
        layer << "]\n        point3f[] points = [";
        for (int j = 0; j <= GRID; ++j)
            for (int i = 0; i <= GRID; ++i)
                layer << (i || j ? ", " : "") << "(" << (l % 7) * 2.2f + 2.0f * i / GRID << ", " << ((i * 13 + j * 7) % 17) * 0.01f
                      << ", " << (l / 7) * 2.2f + 2.0f * j / GRID << ")";
        layer << "]\n        texCoord2f[] primvars:st = [";
        for (int j = 0; j <= GRID; ++j)
            for (int i = 0; i <= GRID; ++i) layer << (i || j ? ", " : "") << "(" << float(i) / GRID << ", " << float(j) / GRID << ")";
        layer << "] (interpolation = \"vertex\")\n        rel material:binding = </World/Looks" << l % LOOKS
              << "/M>\n    }\n}\n";
        std::ofstream(dir / ("layer" + std::to_string(l) + ".usda")) << layer.str();
        sublayers += (l ? ", @./layer" : "@./layer") + std::to_string(l) + ".usda@";
    }
    std::ostringstream root;
    root << "#usda 1.0\n(\n    subLayers = [" << sublayers << "]\n)\ndef Xform \"World\" {\n";
    for (int m = 0; m < LOOKS; ++m)
        root << "    def Scope \"Looks" << m << "\" (prepend references = @./look" << m << ".mtlx@</MaterialX/Materials>) {}\n";
    root << "}\n";
    std::ofstream(dir / "heavy.usda") << root.str();
    return (dir / "heavy.usda").string();
}

// A scene refused for want of memory gives back what its load took: the
// window's address space is back near where it was before the load (the
// threads that read it leave no allocator arenas or stacks behind), and the
// bundled Simple.lmk opens after it under the same limit.
TEST_F(Window_Server, AfterARefusedSceneASmallOneOpensUnderTheSameLimit) {
    const std::string heavy = write_heavy_stage(lmk_test::fresh_dir("heavy_stage"));
    const std::string simple = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
    Memory_Limit limit{heavy, 200 * 1024, simple, true};
    const Run_Out shown = run_program(d_, (write_scenes() / "stage.usda").string(), std::nullopt, {}, &limit);
    EXPECT_EQ(shown.code, test::EXIT_OK) << shown.output;
    EXPECT_TRUE(shown.kept_scene) << shown.output;
    ASSERT_GT(shown.grab.width, 0u) << shown.output;
    save_grab(shown.grab, lmk_test::output_file("xvfb_refused_then_simple.png"));
    const test::Placed_Notice* n = notice_starting(shown, "Out of memory while loading heavy.usda: ");
    if (!n) n = notice_starting(shown, "Could not open heavy.usda: out of memory: ");
    ASSERT_NE(n, nullptr) << testing::PrintToString(shown.notices) << "\n" << shown.output;
    expect_drawn(shown.grab, *n);
    EXPECT_LT(shown.space_after_kib, shown.space_before_kib + 64 * 1024)
        << shown.space_before_kib / 1024 << " MiB before, " << shown.space_after_kib / 1024 << " MiB after";
    EXPECT_TRUE(shown.then_opened) << shown.output;
    EXPECT_NE(shown.output.find("Load LMK Scene (" + simple + ")] SUCCEEDED"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find(CLEAN_REPORT), std::string::npos) << shown.output;
}

// The base colour of the scene's first material, as the node editor edits it.
float* base_color(test::App_State* app) {
    if (app->scene.materials.empty()) return nullptr;
    nodes::Node_Graph* g = &app->scene.materials[0].graph;
    for (const nodes::Node& n : g->nodes) {
        if (n.type_id != nodes::node_type_id("lumarek", "open_pbr_surface")) continue;
        const nodes::Socket_Handle s = nodes::socket_find_by_identifier(g, n.handle, false, "base_color");
        if (s != nodes::INVALID_SOCKET) return g->sockets[s].value.f32;
    }
    return nullptr;
}

// The render work is refused as a texture or an upload is when memory runs
// out in it (a task of the sample's dispatch cannot allocate), and the user's
// work stays: in the window the scene and a value just edited in the node
// editor (not saved anywhere) are kept, sampling stops and the viewport says
// why and what helps, for as long as it holds, and the next edit starts
// sampling again. A run without a window, which nobody can act in, says it
// once and ends as one that can make no progress, writing no image.
// Nowhere is the run ended for it, or the scene closed.
TEST_F(Window_Server, ASampleThatRunsOutOfMemoryKeepsTheSceneAndItsEdits) {
    const std::string scene = (write_scenes() / "stage.usda").string();
    const std::string said = "Out of memory while rendering: a sample of the viewport's 160x90 image could not be made, "
                             "so sampling has stopped; the scene and its edits are kept. A smaller viewport";
    const Fault fault{rhi::Fault_Kind::Dispatch_Task, false, false};

    struct Seen {
        size_t instances = 0;
        int32_t held_at = -1;
        bool edit_kept = false;
        bool edited = false;
        bool sampled_while_held = false;
        uint32_t samples_after = 0;
    } seen;
    Run_Extras extras;
    extras.look_when = [&](test::App_State* app, int32_t frame) {
        if (frame == 0) {
            // An edit in the node editor before the first sample.
            float* color = base_color(app);
            if (!color) return ADD_FAILURE() << "no base colour", true;
            color[0] = 0.25f;
            test::app_material_values_changed(app, 0);
            seen.instances = app->scene.instances.size();
            return false;
        }
        if (seen.held_at < 0 && app->samples_held_for_memory) seen.held_at = frame;
        if (seen.held_at >= 0 && app->viewport_target.sample_count != 0) seen.sampled_while_held = true;
        // Looked at once the viewport has drawn what it says.
        if (seen.held_at < 0 || frame < seen.held_at + 3) return false;
        const float* color = base_color(app);
        seen.edit_kept = app->materials_edited && color && color[0] == 0.25f;
        return true;
    };
    // Then the user edits again: sampling starts again.
    extras.quit_when = [&](test::App_State* app, int32_t) {
        if (!seen.edited) {
            base_color(app)[0] = 0.5f;
            test::app_material_values_changed(app, 0);
            seen.edited = true;
            return false;
        }
        seen.samples_after = app->viewport_target.sample_count;
        return seen.samples_after > 0 && !app->samples_held_for_memory;
    };
    const Run_Out shown = run_program(d_, scene, fault, {}, nullptr, extras);
    EXPECT_TRUE(shown.fired);
    EXPECT_EQ(shown.code, test::EXIT_OK) << shown.output;
    ASSERT_GE(seen.held_at, 0) << shown.output;
    EXPECT_FALSE(seen.sampled_while_held);
    EXPECT_TRUE(seen.edit_kept);
    EXPECT_EQ(shown.instances_at_end, seen.instances) << shown.output;
    EXPECT_GT(seen.instances, 0u);
    EXPECT_GT(seen.samples_after, 0u) << "sampling did not start again after the edit\n" << shown.output;
    ASSERT_GT(shown.grab.width, 0u) << shown.output;
    save_grab(shown.grab, lmk_test::output_file("xvfb_out_of_memory_render.png"));
    const test::Placed_Notice* n = notice_starting(shown, said);
    ASSERT_NE(n, nullptr) << testing::PrintToString(shown.notices) << "\n" << shown.output;
    expect_drawn(shown.grab, *n);
    EXPECT_NE(joined(*n).find("sampling starts again when"), std::string::npos) << joined(*n);

    const std::string out = lmk_test::process_file("render_out_of_memory.png");
    fs::remove(out);
    const Run_Out headless = run_program(nullptr, scene, fault, {{"LUMAREK_SPP", "2"}, {"LUMAREK_OUTPUT_PATH", out}});
    EXPECT_TRUE(headless.fired);
    EXPECT_EQ(headless.code, test::EXIT_NO_PROGRESS) << headless.output;
    EXPECT_FALSE(fs::exists(out)) << headless.output;
    EXPECT_NE(headless.output.find("No image written to: " + out + " (no sample was rendered)"), std::string::npos)
        << headless.output;
    for (const Run_Out* r : {&shown, &headless}) {
        const size_t first = r->output.find(said);
        EXPECT_NE(first, std::string::npos) << r->output;
        EXPECT_EQ(r->output.find(said, first + 1), std::string::npos) << r->output;
        EXPECT_EQ(r->output.find("and the run ends"), std::string::npos) << r->output;
        EXPECT_EQ(r->output.find("Falling back to Empty Scene"), std::string::npos) << r->output;
        EXPECT_EQ(r->output.find("Loading Empty Scene"), std::string::npos) << r->output;
        EXPECT_NE(r->output.find(CLEAN_REPORT), std::string::npos) << r->output;
    }
}

// The renderer's error names, which no line a user reads holds.
const char* const RENDER_ERROR_NAMES[] = {"Device_Not_Supported", "Shader_Compilation_Failed", "Pipeline_Creation_Failed",
                                          "Buffer_Allocation_Failed", "Texture_Allocation_Failed", "AS_Build_Failed",
                                          "Residency_Set_Failed", "Command_Buffer_Failed", "Invalid_Parameter",
                                          "Readback_Failed"};

// A scene that reads but cannot be handed to the renderer for want of
// memory: a run without a window says so once, in plain words, with what
// could not be made, renders the empty scene and ends with the no-scene
// code; when the empty scene cannot be put on the device either, the image
// is not written and the line that says so says why (the image's code wins).
TEST_F(Window_Server, AHandOffThatRunsOutOfMemoryIsSaidOnceInPlainWords) {
    const std::string scene = (write_scenes() / "stage.usda").string();
    const std::string out = lmk_test::process_file("hand_off.png");
    const struct Case {
        Fault fault;
        int code;
        std::string said;  // how the image's line ends, when it is not written
    } cases[] = {
        {Fault{rhi::Fault_Kind::Gpu_Heap, true}, test::EXIT_NO_SCENE, ""},
        {Fault{rhi::Fault_Kind::Residency_Set, true}, test::EXIT_NO_SCENE, ""},
        {Fault{rhi::Fault_Kind::Gpu_Heap, true, true, rhi::Fault_Kind::Residency_Set}, test::EXIT_OUTPUT_FAILED,
         " (no scene could be put on the device: out of memory: the scene could not be made resident on the "
         "device)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.fault.kind));
        fs::remove(out);
        const Run_Out r = run_program(nullptr, scene, c.fault, {{"LUMAREK_SPP", "1"}, {"LUMAREK_OUTPUT_PATH", out}});
        EXPECT_TRUE(r.fired);
        EXPECT_EQ(r.code, c.code) << r.output;
        const std::string closing = "<--- [Load USD Scene (" + scene + ")] FAILED after ";
        const size_t at = r.output.find(closing);
        ASSERT_NE(at, std::string::npos) << r.output;
        const std::string dash = " \xE2\x80\x94 ";
        const size_t from = r.output.find(dash + "out of memory: ", at);
        ASSERT_NE(from, std::string::npos) << r.output;
        const size_t start = from + dash.size();
        const std::string reason = r.output.substr(start, r.output.find('\n', start) - start);
        EXPECT_TRUE(reason.ends_with("could not be put on the device") ||
                    reason.ends_with("could not be made resident on the device"))
            << reason;
        // Said once: no line before or after repeats it.
        EXPECT_EQ(r.output.find(reason), start) << r.output;
        EXPECT_EQ(r.output.find(reason, start + 1), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Falling back to Empty Scene"), std::string::npos) << r.output;
        if (c.said.empty()) {
            EXPECT_TRUE(fs::exists(out)) << r.output;
        } else {
            EXPECT_NE(r.output.find("No image written to: " + out + c.said), std::string::npos) << r.output;
        }
        for (const char* name : RENDER_ERROR_NAMES) EXPECT_EQ(r.output.find(name), std::string::npos) << name << "\n" << r.output;
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
}

// Two stages whose loads start worker threads: one whose two sublayers are
// read ahead by a pool, one whose six meshes are extracted by a pool.
std::vector<std::string> write_pooled_stages(const fs::path& dir) {
    auto mesh = [](int i) {
        const std::string x = std::to_string(i * 2);
        return "    def Mesh \"M" + std::to_string(i) +
               "\" {\n        int[] faceVertexCounts = [3]\n        int[] faceVertexIndices = [0, 1, 2]\n"
               "        point3f[] points = [(" + x + ", 0, 0), (" + x + ".5, 0, 0), (" + x + ", 1, 0)]\n    }\n";
    };
    for (const char* part : {"a", "b"})
        std::ofstream(dir / (std::string(part) + ".usda")) << "#usda 1.0\nover \"World\" {\n" << mesh(part[0] - 'a') << "}\n";
    std::ofstream(dir / "layers.usda") << "#usda 1.0\n(\n    subLayers = [@./a.usda@, @./b.usda@]\n)\ndef Xform \"World\" {}\n";
    std::ofstream meshes(dir / "meshes.usda");
    meshes << "#usda 1.0\ndef Xform \"World\" {\n";
    for (int i = 0; i < 6; ++i) meshes << mesh(i);
    meshes << "}\n";
    return {(dir / "layers.usda").string(), (dir / "meshes.usda").string()};
}

// A worker thread a load starts is refused like the rest of the load when
// memory runs out as it starts (its state cannot be allocated): the run
// without a window ends with the out-of-memory code and its one line, the
// window stays and says it; nothing aborts, every log scope ends.
TEST_F(Window_Server, AWorkerThreadWhoseStartRunsOutOfMemoryRefusesTheLoad) {
    const fs::path dir = lmk_test::fresh_dir("pooled_stages");
    Run_Extras extras;
    extras.worker_start_fault = true;
    for (const std::string& scene : write_pooled_stages(dir)) {
        SCOPED_TRACE(scene);
        const std::string file = fs::path(scene).filename().string();
        const std::string reason = "out of memory while loading " + file + ": a worker thread could not be started";
        const Run_Out headless = run_program(nullptr, scene, std::nullopt, {}, nullptr, extras);
        EXPECT_TRUE(headless.fired);
        EXPECT_EQ(headless.code, test::EXIT_OUT_OF_MEMORY) << headless.output;
        EXPECT_NE(headless.output.find("\nOut of memory: the scene " + file +
                                       " was refused (a worker thread could not be started), and the run ends"),
                  std::string::npos)
            << headless.output;

        const Run_Out shown = run_program(d_, scene, std::nullopt, {}, nullptr, extras);
        EXPECT_TRUE(shown.fired);
        EXPECT_EQ(shown.code, test::EXIT_OK) << shown.output;
        ASSERT_GT(shown.grab.width, 0u) << shown.output;
        const test::Placed_Notice* n = notice_starting(shown, "O" + reason.substr(1));
        ASSERT_NE(n, nullptr) << testing::PrintToString(shown.notices) << "\n" << shown.output;
        expect_drawn(shown.grab, *n);
        for (const Run_Out* r : {&headless, &shown}) {
            const size_t first = r->output.find(" \xE2\x80\x94 " + reason + "\n");
            EXPECT_NE(first, std::string::npos) << r->output;
            EXPECT_EQ(r->output.find(" \xE2\x80\x94 " + reason + "\n", first + 1), std::string::npos) << r->output;
            EXPECT_EQ(unended_scopes(r->output), std::vector<std::string>()) << r->output;
            EXPECT_NE(r->output.find(CLEAN_REPORT), std::string::npos) << r->output;
        }
    }
}

// A layer whose path is too long for the room the load keeps its name in
// (203 characters) is named by its start and its end, cut in the middle: the
// file's name and the words after it stay, in the log and over the viewport.
TEST_F(Window_Server, ALongLayerNameKeepsItsEndWhenTheLoadIsRefused) {
    const fs::path dir = lmk_test::fresh_dir("long_layer_name");
    const size_t room = 203 - (dir.string().size() + std::string("/").size() + std::string("/board.usda").size());
    ASSERT_GT(room, 8u) << dir;
    const fs::path folder = dir / std::string(room, 'c');
    fs::create_directories(folder);
    const std::string board = (folder / "board.usda").string();
    ASSERT_EQ(board.size(), 203u);
    write_large(board, "#usda 1.0\n", uintmax_t(4) << 30);
    std::ofstream(dir / "long.usda") << "#usda 1.0\n(\n    subLayers = [@./" << std::string(room, 'c')
                                     << "/board.usda@]\n)\ndef Xform \"World\" {}\n";
    const std::string scene = (dir / "long.usda").string();
    Memory_Limit limit{scene, 1024 * 1024, (write_scenes() / "stage.usda").string()};

    const Run_Out headless = run_program(nullptr, scene, std::nullopt, {}, &limit);
    EXPECT_EQ(headless.code, test::EXIT_OUT_OF_MEMORY) << headless.output;
    const std::string opening = "\nOut of memory: the scene long.usda was refused (";
    const size_t at = headless.output.find(opening);
    ASSERT_NE(at, std::string::npos) << headless.output;
    const size_t from = at + opening.size();
    const std::string unmade = headless.output.substr(from, headless.output.find("), and the run ends", from) - from);
    EXPECT_LE(unmade.size(), 200u) << unmade;
    EXPECT_TRUE(unmade.starts_with("the layer " + board.substr(0, 24))) << unmade;
    EXPECT_NE(unmade.find("..."), std::string::npos) << unmade;
    // The end of the folder's name, the file's and the words after them.
    EXPECT_TRUE(unmade.ends_with(std::string(40, 'c') + "/board.usda could not be read")) << unmade;

    const Run_Out shown = run_program(d_, (write_scenes() / "stage.usda").string(), std::nullopt, {}, &limit);
    EXPECT_TRUE(shown.kept_scene) << shown.output;
    ASSERT_GT(shown.grab.width, 0u) << shown.output;
    auto squeezed = [](std::string t) { return std::erase(t, ' '), t; };
    const std::string said = squeezed("Out of memory while loading long.usda: " + unmade);
    bool found = false;
    for (const std::string& notice : shown.notices) found |= squeezed(notice) == said;
    EXPECT_TRUE(found) << testing::PrintToString(shown.notices) << "\n" << shown.output;
    for (const Run_Out* r : {&headless, &shown})
        EXPECT_NE(r->output.find(" \xE2\x80\x94 out of memory while loading long.usda: " + unmade + "\n"),
                  std::string::npos)
            << r->output;
}

}  // namespace
