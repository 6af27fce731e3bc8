// Frame-driver rules that need no device: frame time, viewport sizing, the
// click-versus-drag distance, start-up settings, output names, and the
// loading roads that end before adoption.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>
#include <fstream>

#include "image/crc32_internal.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "support/corpus.h"
#include "support/log_capture.h"

namespace {

// Checks the frame driver's plain rules and its failing loads, with no window or graphics device.
// The rule tests run tables of inputs with expected results through functions that need no
// application. The loading tests write small scene and image files to a temporary folder, hand
// their paths to the loader or the image check, and compare the returned result, the log and the
// application state with the exact wording expected. Those tests clear their folder before use and
// remove it at the end. The allocator report is checked through a stream read back as text.
TEST(Frame, DeltaTime) {
    struct Case {
        int64_t last, now;
        float dt;
    };
    // Times are in nanoseconds and steps in seconds. A gap of up to 0.1 s is passed on as it is; a
    // longer, zero or negative one becomes 0.016 s, so a stall or a clock set back never reaches
    // the frame as a huge or negative step.
    const Case cases[] = {
        {0, 5'000'000'000, 0.016f},                    // first frame
        {1'000'000'000, 3'000'000'000, 0.016f},        // a 2 s stall
        {1'000'000'000, 1'050'000'000, 0.05f},         // a 50 ms frame
        {1'000'000'000, 1'100'000'000, 0.1f},          // exactly the limit
        {1'000'000'000, 1'000'000'000, 0.016f},        // no time passed
        {2'000'000'000, 1'000'000'000, 0.016f},        // clock went back
    };
    for (const Case& c : cases) EXPECT_NEAR(test::frame_dt(c.last, c.now), c.dt, 1e-6f) << c.now - c.last;
}

// The plate shown over the viewport while a long step runs.
TEST(Frame, BusyStepText) {
    struct Case {
        const char* step;
        double seconds;
        uint64_t done, total;
        const char* text;
    };
    // A total of 0 leaves out the count. Seconds are cut to whole numbers and appear only from 1
    // on: 3.7 reads "3 s", while 0.2 and 0.4 show none. The escaped bytes are the UTF-8 ellipsis.
    const Case cases[] = {
        {"Compiling kernels", 0.2, 0, 0, "Compiling kernels\xE2\x80\xA6"},
        {"Compiling kernels", 3.7, 0, 0, "Compiling kernels\xE2\x80\xA6 3 s"},
        {"Uploading textures", 0.4, 12, 40, "Uploading textures 12/40\xE2\x80\xA6"},
        {"Uploading textures", 2.0, 40, 40, "Uploading textures 40/40\xE2\x80\xA6 2 s"},
        {"Compiling materials", 1.0, 7, 5, "Compiling materials 5/5\xE2\x80\xA6 1 s"},  // never past the total
    };
    for (const Case& c : cases) {
        common::Busy_Status s;
        s.step = c.step;
        s.seconds = c.seconds;
        s.done = c.done;
        s.total = c.total;
        EXPECT_EQ(test::busy_step_text(s), c.text);
    }
}

TEST(Frame, ViewportSizing) {
    struct Case {
        const char* name;
        float w, h;
        test::Viewport_Mode mode;
        uint32_t option_w, option_h;
        float shown_w, shown_h;
        uint32_t target_w, target_h;
    };
    // "shown" is the area drawn in the panel, "target" the pixels rendered. Fitting 16:9 into 1000
    // x 900 gives a height of 1000 * 9 / 16 = 562.5, which the target cuts to 562; each target
    // side is at least 16. An option of 0 leaves its side alone, so 0 x 40 over 720p renders 1280
    // x 40 while the shown area keeps its shape.
    const Case cases[] = {
        {"fixed 720p in a 1000x900 panel", 1000, 900, test::Viewport_Mode::Fixed_720p, 0, 0, 1000, 562.5f, 1280, 720},
        {"fit 16:9 in a 1000x900 panel", 1000, 900, test::Viewport_Mode::Fit_16_9, 0, 0, 1000, 562.5f, 1000, 562},
        {"fit 16:9 in a wide panel", 2000, 500, test::Viewport_Mode::Fit_16_9, 0, 0, 888.8889f, 500, 888, 500},
        {"fill", 1000, 900, test::Viewport_Mode::Fill_Panel, 0, 0, 1000, 900, 1000, 900},
        {"tiny panel", 10, 64, test::Viewport_Mode::Fill_Panel, 0, 0, 10, 64, 16, 64},
        {"tiny fitted panel", 10, 64, test::Viewport_Mode::Fit_16_9, 0, 0, 10, 5.625f, 16, 16},
        {"environment override", 1000, 900, test::Viewport_Mode::Fill_Panel, 64, 36, 1000, 900, 64, 36},
        {"override wins over 720p", 1000, 900, test::Viewport_Mode::Fixed_720p, 0, 40, 1000, 562.5f, 1280, 40},
    };
    const uint32_t current[2] = {1280, 720};
    for (const Case& c : cases) {
        // The mode goes in as a plain integer, which is what lets the check after the loop pass 7,
        // a value outside the modes in the table.
        test::Viewport_Size_Request r =
            test::viewport_size_request(c.w, c.h, int32_t(c.mode), c.option_w, c.option_h, current);
        EXPECT_NEAR(r.shown[0], c.shown_w, 0.01f) << c.name;
        EXPECT_NEAR(r.shown[1], c.shown_h, 0.01f) << c.name;
        EXPECT_EQ(r.target[0], c.target_w) << c.name;
        EXPECT_EQ(r.target[1], c.target_h) << c.name;
    }
    // An unknown mode keeps the current target.
    test::Viewport_Size_Request r = test::viewport_size_request(500, 500, 7, 0, 0, current);
    EXPECT_EQ(r.target[0], 1280u);
    EXPECT_EQ(r.target[1], 720u);
}

TEST(Frame, ClickVersusDrag) {
    const float press[2] = {100, 100};
    struct Case {
        float x, y;
        bool drag;
    };
    // The four distances are 3, 3, 4 and about 3.54, so the limit lies between 3 and 3.54. The
    // last case rules out testing each axis by itself: 2.5 is less than the 3 that still counts as
    // a click.
    const Case cases[] = {{103, 100, false}, {100, 97, false}, {104, 100, true}, {102.5f, 102.5f, true}};
    for (const Case& c : cases) {
        const float now[2] = {c.x, c.y};
        EXPECT_EQ(test::click_exceeds_drag_distance(press, now), c.drag) << c.x << "," << c.y;
    }
}

TEST(Frame, StartupSettingsReachTheSampleTarget) {
    test::App_Options o;
    EXPECT_EQ(test::default_render_settings(o).integrator.samples_per_pixel, 5000u);
    // Differs from the default of 5000 checked just before, so the value read back can only have
    // come from the option. The bounces and gamma below are defaults that no option set here
    // touches.
    o.target_spp = 6000;
    o.debug_render = Debug_View_Mode::Base_Color;
    renderer::Render_Settings s = test::default_render_settings(o);
    EXPECT_EQ(s.integrator.samples_per_pixel, 6000u);
    EXPECT_EQ(s.overlays.debug_mode, Debug_View_Mode::Base_Color);
    EXPECT_EQ(s.integrator.max_bounces, 12u);
    EXPECT_FLOAT_EQ(s.film.gamma, 2.2f);
}

TEST(Frame, OutputNames) {
    // 2026-12-14 13:05:09 UTC.
    const int64_t t = 1797253509;
    // An index of 0 adds no suffix; 2 adds "_2", which keeps names made within one second apart.
    // The time in the name is UTC, so the result does not depend on the machine's time zone.
    EXPECT_EQ(test::default_output_name("lumarek", ".png", t, 0), "lumarek_20261214_130509.png");
    EXPECT_EQ(test::default_output_name("lumarek", ".exr", t, 2), "lumarek_20261214_130509_2.exr");
}

// Returns what the exit report writes, by way of a temporary file that vanishes when closed. The
// rewind is needed: the stream stands at its end after the writing, and C requires a reposition
// between writing and reading.
std::string report_of(const common::Tracking_Allocator* t) {
    FILE* f = std::tmpfile();
    test::exit_report(t, f);
    std::rewind(f);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

TEST(ExitReport, CleanAndTruncated) {
    common::Tracking_Allocator t;
    common::tracking_allocator_init(&t, std::pmr::new_delete_resource());
    EXPECT_EQ(report_of(&t), "\n=== [Tracking Allocator] 0 memory leaks detected, clean exit ===\n");

    std::vector<void*> blocks;
    // Six blocks are one more than the five entries the report lists, so the line about the
    // remaining allocations must appear with a count of 1.
    for (int i = 0; i < 6; ++i) {
        char* p = static_cast<char*>(t.allocate(100, 8));
        std::memset(p, 'a' + i, 100);
        // A quote as the first byte shows whether the content is escaped in the report.
        p[0] = '"';
        blocks.push_back(p);
    }
    const std::string text = report_of(&t);
    // rfind from position 0 can only match at the start, so this asks whether the text begins with
    // the header.
    EXPECT_EQ(text.rfind("\n=== [Tracking Allocator] 6 allocations not freed ===\n", 0), 0u) << text;
    size_t entries = 0;
    for (size_t at = text.find("\n- "); at != std::string::npos; at = text.find("\n- ", at + 1)) ++entries;
    EXPECT_EQ(entries, 5u) << text;
    EXPECT_NE(text.find("... (truncated 1 remaining allocations)\n"), std::string::npos) << text;
    // An entry shows at most 64 bytes, quotes escaped.
    const size_t open = text.find(": \"\\\"");
    ASSERT_NE(open, std::string::npos) << text;
    const size_t close = text.find("\"\n", open + 3);
    EXPECT_EQ(close - (open + 3), 2u + 63u) << text;
    // Blocks go back with the size and alignment they were asked for, as a memory resource
    // requires, and before the allocator itself is destroyed.
    for (void* p : blocks) t.deallocate(p, 100, 8);
    common::tracking_allocator_destroy(&t);
}

TEST(SceneLoading, KindsByExtension) {
    struct Case {
        const char* path;
        test::Scene_Path_Kind kind;
    };
    // Letter case does not matter (A.USDZ, m.MtlX). A .txt name counts as Lmk, but ".lm", a
    // shortened .lmk, does not.
    const Case cases[] = {
        {"a.usd", test::Scene_Path_Kind::USD},         {"A.USDZ", test::Scene_Path_Kind::USD},
        {"b.usda", test::Scene_Path_Kind::USD},        {"m.MtlX", test::Scene_Path_Kind::MaterialX},
        {"s.lmk", test::Scene_Path_Kind::Lmk},         {"notes.txt", test::Scene_Path_Kind::Lmk},
        {"t.JPEG", test::Scene_Path_Kind::Image},      {"t.tif", test::Scene_Path_Kind::Image},
        {"x.obj", test::Scene_Path_Kind::Unsupported}, {".lm", test::Scene_Path_Kind::Unsupported},
    };
    for (const Case& c : cases) EXPECT_EQ(test::scene_path_kind(c.path), c.kind) << c.path;
}

// The roads that fail before a scene reaches adoption leave the application
// without a scene and touch no device.
TEST(SceneLoading, FailuresBeforeAdoption) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "lumarek_scene_loading_test";
    // A run that stopped midway may have left the folder behind, with files that would change the
    // outcome.
    fs::remove_all(dir);
    fs::create_directories(dir / "empty_folder");
    std::ofstream(dir / "mesh.obj") << "v 0 0 0\n";
    std::ofstream(dir / "broken.mtlx") << "<materialx";
    // Only the header line: a readable stage that holds nothing to show.
    std::ofstream(dir / "stage.usda") << "#usda 1.0\n";

    auto app = std::make_unique<test::App_State>();
    std::pmr::memory_resource* alloc = std::pmr::get_default_resource();
    const std::string paths[] = {
        "",
        "   ",
        (dir / "missing.lmk").string(),
        (dir / "empty_folder").string(),
        (dir / "mesh.obj").string(),
        (dir / "broken.mtlx").string(),
        (dir / "stage.usda").string(),
        "  " + (dir / "mesh.obj").string() + "\t",
    };
    // One application takes all the paths in turn, so anything a failed load left behind would
    // show in the checks of the next.
    for (const std::string& p : paths) {
        EXPECT_FALSE(test::app_load_scene_from_path(app.get(), p, alloc)) << p;
        EXPECT_FALSE(app->scene_loaded) << p;
        EXPECT_FALSE(app->live_link_active) << p;
    }
    // Unloading an application that never had a scene, twice, is harmless.
    test::app_unload_scene(app.get(), alloc);
    test::app_unload_scene(app.get(), alloc);
    EXPECT_TRUE(app->free_camera);
    EXPECT_EQ(app->selected_instance, -1);
    fs::remove_all(dir);
}

// A scene path that is there but cannot be reached is not called missing.
TEST(SceneLoading, PathsThatCannotBeReachedSayWhy) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("lumarek_scene_paths_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Relative link targets resolve from the link's own folder, so a leads to b and b back to a.
    fs::create_symlink("b.usda", dir / "a.usda");
    fs::create_symlink("a.usda", dir / "b.usda");
    fs::create_symlink("moved-away.usda", dir / "dangling.usda");
    auto app = std::make_unique<test::App_State>();
    const struct {
        std::string path, line;
    } cases[] = {
        {(dir / "a.usda").string(),
         "[ERROR] [SCENE   ] Scene path " + (dir / "a.usda").string() + " cannot be opened: its symbolic links form a "
                                                                         "loop\n"},
        {(dir / "gone.usda").string(),
         "[ERROR] [SCENE   ] Scene path " + (dir / "gone.usda").string() + " cannot be opened: it does not exist\n"},
        {(dir / "dangling.usda").string(),
         "[ERROR] [SCENE   ] Scene path " + (dir / "dangling.usda").string() +
             " cannot be opened: it is a symbolic link to something that does not exist\n"},
    };
    // Each case captures its own log, so a line found there was written by that load.
    for (const auto& c : cases) {
        lmk_test::Log_Capture log;
        EXPECT_FALSE(test::app_load_scene_from_path(app.get(), c.path, std::pmr::get_default_resource()));
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
    fs::remove_all(dir);
}

// Why an image cannot become a texture, in the words the window shows.
TEST(SceneLoading, ImageProblemsAreNamed) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "lumarek_image_problem_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Returns the full path so that a table entry can create its file and name it in one
    // expression. The stream is a temporary, closed at the end of its statement, so the bytes are
    // written before the path is used.
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream((dir / name).string(), std::ios::binary) << bytes;
        return (dir / name).string();
    };
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);  // refused, never waited on
    // Strings with zero bytes are built with an explicit length; without it the TIFF header would
    // end at its first zero. All the written files but the TIFF have a .png name, so the differing
    // reasons show that the content decides.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {(dir / "missing.png").string(), "it does not exist"},
        {dir.string(), "it is a folder"},
        {(dir / "pipe.png").string(), "it is not a regular file (a device, pipe or socket)"},
        {write("empty.png", ""), "the file is empty"},
        {write("notes.png", "just some words, no picture"),
         "its content is not an image format this program decodes (PNG, OpenEXR, JPEG, Radiance HDR, BMP, TGA)"},
        {write("scan.tif", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0')),
         "TIFF images are not decoded by this program (PNG, OpenEXR, JPEG, Radiance HDR, BMP and TGA are)"},
        {write("signature_only.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage after the signature"),
         "its PNG header is damaged"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::image_file_problem(c.path), c.reason) << c.path;

    // Whole images, and images damaged past their header, made from corpus
    // files.
    LMK_NEED_CORPUS();
    const std::string png = lmk_test::corpus_path("png/basn2c08.png");
    std::string png_bytes;
    if (std::ifstream in{png, std::ios::binary}) png_bytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(png_bytes.empty()) << png;
    // The header is whole: the pixels are found damaged by the one decode
    // (the upload's, or the check's own when there is no device).
    const std::string cut_short = write("cut_short.png", png_bytes.substr(0, png_bytes.size() / 2));
    const std::string carrots = lmk_test::corpus_path("exr/ScanLines/Carrots.exr");
    for (const std::string& path : {cut_short, png, carrots}) EXPECT_EQ(test::image_file_problem(path), "") << path;
    // With true as the second argument the check decodes the pixels itself. The same cut file
    // passed just above, where only its header was looked at.
    EXPECT_EQ(test::image_file_problem(cut_short, true), "its PNG pixel data is damaged");
    EXPECT_EQ(test::image_file_problem(png, true), "");

    // Refused from the header alone, never decoded: an image larger than one
    // texture may be (whatever its file's size), and OpenEXR kinds not read.
    std::string huge = png_bytes;
    // Writes a number with its highest byte first, as PNG stores them: 24000 becomes 00 00 5D C0.
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; k++) huge[at + k] = char(v >> (24 - 8 * k));
    };
    // The width is at byte 16 and the height at 20, after the 8-byte signature and the chunk's
    // length and type. The checksum at 29 covers the 17 bytes of type and data from byte 12 and
    // must be made anew, or the file would be refused for a damaged header instead of its size. At
    // 4 bytes a pixel, 24000 x 24000 is 2,304,000,000 bytes, or 2.1 GiB.
    put32(16, 24000);
    put32(20, 24000);
    put32(29, image::_fast_crc32_simd(huge.data() + 12, 17, 0));
    EXPECT_EQ(test::image_file_problem(write("huge.png", huge), true),
              "24000 x 24000 decodes to 2.1 GiB, above the 512 MiB allowed for one texture");
    std::string exr;
    if (std::ifstream in{carrots, std::ios::binary}) exr.assign(std::istreambuf_iterator<char>(in), {});
    // The attribute's name and type, 12 bytes each with their terminating zeros. A 4-byte size
    // follows, so the compression value is the byte at + 28, where 5 means PXR24.
    const std::string attr("compression\0compression\0", 24);
    const size_t at = exr.find(attr);
    ASSERT_NE(at, std::string::npos) << carrots;
    std::string pxr24 = exr, deep = exr;
    pxr24[at + 24 + 4] = 5;
    // Bytes 4 to 7 hold the version and flags, lowest byte first; 0x08 in byte 5 is bit 11, the
    // flag for deep data.
    deep[5] |= 0x08;
    EXPECT_EQ(test::image_file_problem(write("pxr24.exr", pxr24), true), "OpenEXR with compression PXR24 is not read");
    EXPECT_EQ(test::image_file_problem(write("deep.exr", deep), true), "OpenEXR with deep data is not read");
    fs::remove_all(dir);
}

// Each load scope closes with the load's outcome and the reason it failed:
// the reading (a damaged document or package), or the adoption, which fails
// here since this application has no device. The viewport says the same.
TEST(SceneLoading, ScopesCloseWithTheLoadsOutcomeAndReason) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "lumarek_scene_scopes_test";
    fs::remove_all(dir);
    fs::create_directories(dir / "damaged.lmk");
    fs::create_directories(dir / "unmade.lmk");  // a package folder the exporter has not written yet
    // The text is 10 characters long, so the error is expected at column 11, just past its end.
    std::ofstream(dir / "broken.mtlx") << "<materialx";
    std::ofstream(dir / "plain.mtlx") << "<?xml version=\"1.0\"?><materialx version=\"1.39\">"
                                         "<open_pbr_surface name=\"S\" type=\"surfaceshader\"/></materialx>";
    std::ofstream(dir / "damaged.lmk" / "scene.lmk") << std::string(96, 'x');
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(lmk_pack::minimal_package()),
                                              (dir / "good.lmk").string()));
    // A well-formed package with its geometries taken out: it can be read, yet the load must end
    // before the adoption.
    lmk_pack::Package_Desc meshless = lmk_pack::minimal_package();
    meshless.geometries.clear();
    ASSERT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(meshless), (dir / "meshless.lmk").string()));

    const std::string NO_DEVICE = "no device can render it";
    const struct Case {
        std::string path;
        std::string scope;   // the scope of the load
        std::string reason;  // its closing reason
        bool prepared;       // the adoption was tried (and failed for want of a device)
    } cases[] = {
        {(dir / "broken.mtlx").string(), "Load MaterialX Scene",
         "the document could not be read: line 1, column 11: the text ends inside a tag, comment, reference or "
         "element",
         false},
        {(dir / "plain.mtlx").string(), "Load MaterialX Scene", NO_DEVICE, true},
        {(dir / "damaged.lmk").string(), "Load LMK Scene", "its manifest scene.lmk is too short (96 bytes of 128)",
         false},
        {(dir / "unmade.lmk").string(), "Load LMK Scene", "its manifest scene.lmk cannot be read (it does not exist)",
         false},
        {(dir / "meshless.lmk").string(), "Load LMK Scene", "LMK Scene contains no meshes", false},
        {(dir / "good.lmk").string(), "Load LMK Scene", NO_DEVICE, true},
        {(dir / "good.lmk" / "instances.lmk").string(), "Load LMK Scene", NO_DEVICE, true},
    };
    auto app = std::make_unique<test::App_State>();
    std::pmr::memory_resource* alloc = std::pmr::get_default_resource();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        lmk_test::Log_Capture log;
        EXPECT_FALSE(test::app_load_scene_from_path(app.get(), c.path, alloc));
        const std::string& text = log.text();
        // The path is part of the scope's name, so this finds the closing line of this very load.
        const std::string closing = "<--- [" + c.scope + " (" + c.path + ")] FAILED after ";
        const size_t at = text.find(closing);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find(" ms \xE2\x80\x94 " + c.reason + "\n", at), std::string::npos) << text;
        EXPECT_EQ(text.find("[" + c.scope + " (" + c.path + ")] SUCCEEDED"), std::string::npos) << text;
        EXPECT_EQ(text.find("[Prepare Scene for Rendering] SUCCEEDED"), std::string::npos) << text;
        if (c.prepared)
            EXPECT_NE(text.find("<--- [Prepare Scene for Rendering] FAILED after "), std::string::npos) << text;
        // The reason is said once, by the load's own line.
        const std::string said = " \xE2\x80\x94 " + c.reason + "\n";
        // First and last match being the same means the reason occurs once, since its presence was
        // checked above. A load that failed while reading must not have begun the adoption at all.
        if (c.prepared)
            EXPECT_EQ(text.find(said), text.rfind(said)) << text;
        else
            EXPECT_EQ(text.find("Prepare Scene for Rendering"), std::string::npos) << text;
        // A scene that does not open says why over the viewport, in the same
        // words, whether it did not read or could not be adopted.
        EXPECT_EQ(std::string(app->scene_error),
                  "Could not open " + fs::path(c.path).filename().string() + ": " + c.reason);
        EXPECT_FALSE(app->scene_loaded);
    }
    fs::remove_all(dir);
}

}  // namespace
