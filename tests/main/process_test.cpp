// The program as a process under SDL's dummy video driver: exit codes, the
// start-up log, the saved image and the exit report.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "image/image_load.h"
#include "lmk_pack/pack_writer.h"
#include "main/app.h"
#include "renderer/scene.h"
#include "texture_documents.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <functional>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/damaged_png.h"
#include "support/test_sandbox.h"

namespace {

struct Program_Run {
    int code = -1;
    std::string output;
};

// Runs the program with `env` (VAR=value words) and returns its exit code and
// its standard output and error together.
// `env` may start with `-u NAME` words that remove variables. A run that
// does not end within five minutes (a run that hangs; a busy machine with the
// sanitizers takes a fraction of it) is killed and reports code -1.
const std::string PROGRAM = std::string(LMK_BINARY_DIR) + "/src/main/lumarek";

Program_Run run_program_in(const std::string& env, const std::string& args, const std::string& exe = PROGRAM) {
    const std::string cmd = "cd " + lmk_test::process_dir().string() + " && timeout -s KILL 300 env " + env + " " +
                            exe + " " + args + " 2>&1";
    Program_Run r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int status = pclose(p);
    r.code = WIFEXITED(status) && WEXITSTATUS(status) != 137 ? WEXITSTATUS(status) : -1;
    return r;
}

Program_Run run_program(const std::string& env, const std::string& args, const std::string& exe = PROGRAM) {
    return run_program_in("SDL_VIDEODRIVER=dummy " + env, args, exe);
}

size_t find_after(const std::string& text, const std::string& what, size_t from) {
    size_t at = text.find(what, from);
    return at == std::string::npos ? std::string::npos : at + what.size();
}

// Runs that need a scene on the device are skipped while the build has no
// scene upload (adoption then reports it and every scene fails).
#define SKIP_WITHOUT_SCENE_UPLOAD(run)                                                            \
    if ((run).output.find("this build cannot put a scene on the device") != std::string::npos) \
    GTEST_SKIP() << "this build has no scene upload"

const std::string CLEAN_REPORT = "=== [Tracking Allocator] 0 memory leaks detected, clean exit ===";

TEST(Program, OneFrameWithoutSceneLogsTheStartInOrder) {
    Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1", "");
    size_t at = 0;
    // The window and its interface come before the scene: it is drawn while
    // the scene loads.
    for (const char* line : {"CPU device initialized successfully (", "Swapchain initialized",
                             "Falling back to Empty Scene...", "Loading Empty Scene...",
                             "Created Viewport Render Target ("}) {
        at = find_after(r.output, line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << r.output;
    }
    // No scene is the ordinary start: nothing in it is a warning.
    EXPECT_NE(r.output.find("[INFO ] [SCENE   ] Falling back to Empty Scene..."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("[WARN ] [SCENE"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(Program, MissingSceneExitsNonZero) {
    Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1", "no/such/scene.lmk");
    EXPECT_EQ(r.code, 3) << r.output;
    EXPECT_NE(r.output.find("Scene path no/such/scene.lmk cannot be opened: it does not exist"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
}

TEST(Program, UnwritableOutputExitsNonZero) {
    Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1 LUMAREK_OUTPUT_PATH=/nonexistent_dir/out.png", "");
    EXPECT_EQ(r.code, 2) << r.output;
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    // The failure says why.
    EXPECT_NE(r.output.find("Failed to write PNG to: /nonexistent_dir/out.png: its folder does not exist"),
              std::string::npos)
        << r.output;
}

// A named pipe given as a texture (a USD texture, a dome light's map, a
// MaterialX image, an image on the command line) is refused at once with the
// pipe named: the run takes no longer than the same run with the file
// missing, where a reader that opened the pipe would wait for a writer for
// ever (the run would be killed).
TEST(Program, ANamedPipeGivenAsATextureIsRefusedAtOnce) {
    const std::filesystem::path dir = lmk_test::fresh_dir("program_pipes");
    const std::string mtlx = texture_documents::materialx_with_image("colour.png");
    struct Case {
        const char* name;
        std::string args;
        std::vector<std::string> pipes;  // named in the log
    };
    const std::string d = dir.string();
    std::ofstream(dir / "scene.usda") << texture_documents::usda_with_textures({"./colour.png"}, {d + "/sky.hdr"});
    std::ofstream(dir / "look.mtlx") << mtlx;
    const Case cases[] = {
        {"USD texture and dome light", d + "/scene.usda", {d + "/colour.png", d + "/sky.hdr"}},
        {"MaterialX image", d + "/look.mtlx", {d + "/colour.png"}},
        {"image on the command line", d + "/colour.png", {d + "/colour.png"}},
    };
    const std::string why = "it is not a regular file (a device, pipe or socket)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "colour.png");
        std::filesystem::remove(dir / "sky.hdr");
        const auto timed = [&] {
            const auto start = std::chrono::steady_clock::now();
            Program_Run r = run_program("LUMAREK_FRAME_LIMIT=2", c.args);
            return std::make_pair(r, std::chrono::steady_clock::now() - start);
        };
        const auto [missing, missing_time] = timed();
        ASSERT_EQ(::mkfifo((dir / "colour.png").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((dir / "sky.hdr").c_str(), 0600), 0);
        const auto [piped, piped_time] = timed();
        SKIP_WITHOUT_SCENE_UPLOAD(piped);
        ASSERT_NE(piped.code, -1) << "killed: a reader waited on the pipe\n" << piped.output;
        EXPECT_EQ(piped.code, missing.code) << piped.output;
        // A reader that waited on a pipe would wait until the run is killed;
        // the margin only absorbs a busy machine's spread between two runs.
        EXPECT_LT(piped_time, 2 * missing_time + std::chrono::seconds(5)) << piped.output;
        for (const std::string& pipe : c.pipes) {
            bool named = false;  // on a line that says why
            for (size_t at = piped.output.find(pipe); at != std::string::npos && !named;
                 at = piped.output.find(pipe, at + 1))
                named = piped.output.substr(at, piped.output.find('\n', at) - at).find(why) != std::string::npos;
            EXPECT_TRUE(named) << pipe << "\n" << piped.output;
        }
        EXPECT_NE(piped.output.find(CLEAN_REPORT), std::string::npos) << piped.output;
    }
}

// One PNG file and the verdict every road that reads it must give: `said`
// follows "could not be loaded from <path>: " when it is refused, "loaded ...
// damaged: " when it loads.
struct Png_Verdict {
    std::string name;  // the file is written as <name>.png and <name>_sky.png
    lmk_test::Png_Bytes png;
    std::string said;
    bool loads;
};

// Writes each file into `dir` and runs the program over it on the roads that
// read a PNG: the 8-bit roads (a USD texture, an image on the command line)
// and the float road (a dome light). Each says the same thing of the same
// file; none decodes it without a word through another decoder that checks
// less.
void expect_one_verdict_on_every_road(const std::filesystem::path& dir, const std::vector<Png_Verdict>& cases) {
    const std::string d = dir.string();
    std::vector<std::string> colours, skies;
    for (const auto& c : cases) {
        for (const std::string& file : {c.name + ".png", c.name + "_sky.png"})
            std::ofstream(dir / file, std::ios::binary).write((const char*)c.png.data(), (std::streamsize)c.png.size());
        colours.push_back("./" + c.name + ".png");
        skies.push_back("./" + c.name + "_sky.png");
    }
    std::ofstream(dir / "scene.usda") << texture_documents::usda_with_textures(colours, skies);
    // The warning or error of the log that names `file` ("" when none does).
    const auto line_naming = [](const std::string& output, const std::string& file) {
        for (size_t at = output.find("\"" + file + "\""); at != std::string::npos;
             at = output.find("\"" + file + "\"", at + 1)) {
            const size_t start = output.rfind('\n', at) + 1;
            const std::string line = output.substr(start, output.find('\n', at) - start);
            if (line.find("[WARN ]") != std::string::npos || line.find("[ERROR]") != std::string::npos) return line;
        }
        return std::string();
    };
    const std::string one_small_frame = "LUMAREK_FRAME_LIMIT=1 LUMAREK_VIEWPORT_WIDTH=32 LUMAREK_VIEWPORT_HEIGHT=18";
    const Program_Run usd = run_program(one_small_frame, d + "/scene.usda");
    SKIP_WITHOUT_SCENE_UPLOAD(usd);
    EXPECT_EQ(usd.code, 0) << usd.output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& file : {c.name + ".png", c.name + "_sky.png"}) {  // a USD texture, a dome light's map
            const std::string line = line_naming(usd.output, file);
            // Said with what stands in: the texture's USD fallback, the light's colour.
            const std::string stand_in = file == c.name + ".png" ? "its fallback (0, 0, 0, 1) stands in"
                                                                 : "the light shines its plain colour";
            EXPECT_NE(line.find(c.loads ? "] \"" + file + "\" loaded from " + d + "/" + file + " damaged: " + c.said
                                        : "] \"" + file + "\" could not be loaded from " + d + "/" + file + ": " +
                                              c.said + "; " + stand_in),
                      std::string::npos)
                << file << "\n" << usd.output;
        }
        const std::string image = d + "/" + c.name + ".png";
        const Program_Run cli = run_program(one_small_frame, image);
        const std::string line = line_naming(cli.output, image);
        EXPECT_NE(line.find(c.loads ? "[WARN ] [RHI     ] Texture [0] \"" + image + "\" loaded damaged: " + c.said
                                    : "[ERROR] [SCENE   ] Image \"" + image + "\" not used as a texture: " + c.said),
                  std::string::npos)
            << cli.output;
        EXPECT_NE(cli.output.find(CLEAN_REPORT), std::string::npos) << cli.output;
    }
    EXPECT_NE(usd.output.find(CLEAN_REPORT), std::string::npos) << usd.output;
}

// A damaged PNG gets one verdict on every road that reads it: refused with
// the same reason, or loaded with the same word on what may be wrong.
TEST(Program, ADamagedPngGetsTheSameVerdictOnEveryRoad) {
    using lmk_test::Png_Fault;
    const std::string refused = "its PNG pixel data is damaged";
    const struct {
        Png_Fault fault;
        std::string said;
        bool loads;
    } faults[] = {
        {Png_Fault::Match_Past_The_End, refused, false},
        {Png_Fault::Literals_Past_The_End, refused, false},
        {Png_Fault::Adler_Wrong, "its image data fails its Adler-32 check: some pixels may not be the ones stored", true},
        {Png_Fault::Window_Too_Large, refused, false},
        {Png_Fault::Height_Changed, refused, false},
        {Png_Fault::Palette_Byte_Changed, "its palette (PLTE chunk) fails its CRC check: some colours may be wrong", true},
    };
    std::vector<Png_Verdict> cases;
    for (const auto& f : faults)
        cases.push_back({lmk_test::png_fault_name(f.fault), lmk_test::damaged_png(f.fault), f.said, f.loads});
    expect_one_verdict_on_every_road(lmk_test::fresh_dir("program_damaged_png"), cases);
}

// Compressed image data whose chunk fails its CRC is decoded (its zlib stream
// has checks of its own, and the damage may be in the CRC alone) and said to
// be damaged on every road, as a palette that fails its CRC is: real files,
// the PNG suite's file with a wrong IDAT CRC and a sound one with a byte of
// its IDAT CRC flipped.
TEST(Program, ImageDataThatFailsItsCrcIsSaidOnEveryRoad) {
    LMK_NEED_CORPUS();
    const auto read = [](const std::string& rel) {
        std::ifstream in(lmk_test::corpus_path(rel), std::ios::binary);
        return lmk_test::Png_Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The offset of the first IDAT chunk's CRC.
    const auto idat_crc_at = [](const lmk_test::Png_Bytes& png) {
        size_t pos = 8;
        while (pos + 8 <= png.size()) {
            const size_t len = size_t(png[pos]) << 24 | size_t(png[pos + 1]) << 16 | size_t(png[pos + 2]) << 8 |
                               size_t(png[pos + 3]);
            if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) return pos + 8 + len;
            pos += 12 + len;
        }
        return size_t(0);
    };
    lmk_test::Png_Bytes flipped = read("png/basn2c08.png");
    const size_t crc = idat_crc_at(flipped);
    ASSERT_GT(crc, 0u);
    flipped[crc + 3] ^= 0x01;
    const std::string said = "its image data (IDAT chunk) fails its CRC check: some pixels may be wrong";
    expect_one_verdict_on_every_road(lmk_test::fresh_dir("program_idat_crc"),
                                     {{"xcsn0g01", read("png/xcsn0g01.png"), said, true},
                                      {"basn2c08_idat_crc", flipped, said, true}});
}

// Nothing can be seen or closed without a window anyone can see: a run that
// names neither a frame limit nor a sample target refuses to start instead of
// rendering for ever, and says why no window shows: the video driver asked
// for (a display there or not), no display, or a window system that could not
// start. SDL picks its offscreen driver by itself when no display is
// reachable.
TEST(Program, UnboundedRunWithoutAWindowExitsAtOnceSayingWhy) {
    const struct {
        const char* name;
        const char* env;  // `-u NAME` words first
        const char* why;
    } cases[] = {
        {"dummy driver, a display set", "DISPLAY=:0 SDL_VIDEODRIVER=dummy",
         "SDL_VIDEODRIVER=dummy, a video driver that shows nothing"},
        {"offscreen driver, a display set", "DISPLAY=:0 SDL_VIDEODRIVER=offscreen",
         "SDL_VIDEODRIVER=offscreen, a video driver that shows nothing"},
        {"dummy driver, no display", "-u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=dummy",
         "SDL_VIDEODRIVER=dummy, a video driver that shows nothing"},
        {"no display, no driver named", "-u SDL_VIDEODRIVER -u DISPLAY -u WAYLAND_DISPLAY",
         "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"a display that is not there", "-u SDL_VIDEODRIVER -u WAYLAND_DISPLAY DISPLAY=:9999",
         "no display: DISPLAY=:9999 could not be reached"},
        {"a list of drivers, no display", "-u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11,offscreen",
         "SDL_VIDEODRIVER=x11,offscreen chose offscreen, a video driver that shows nothing"},
        {"a driver that cannot start", "-u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11",
         "the window system could not start with SDL_VIDEODRIVER=x11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program_Run r = run_program_in(std::string(c.env) + " LUMAREK_VIEWPORT_WIDTH=32 LUMAREK_VIEWPORT_HEIGHT=18",
                                       std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk");
        EXPECT_EQ(r.code, test::EXIT_NO_PROGRESS) << r.output;
        EXPECT_NE(r.output.find(std::string("[ERROR] [PLATFORM] No window can be shown (") + c.why +
                                "): set LUMAREK_SPP or LUMAREK_FRAME_LIMIT to render without one, and "
                                "LUMAREK_OUTPUT_PATH to keep the image\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
}

// A run without a window that nothing would end stops before its first
// sample, and asks only for what it was not given: an output path that was
// given is not asked for, and no image is written there (it would hold no
// sample).
TEST(Program, ARunThatCannotStartAsksOnlyForWhatItLacksAndWritesNoImage) {
    const std::string out = lmk_test::process_file("program_never_started.png");
    for (const char* counts : {"", "LUMAREK_SPP=0"}) {
        for (const bool output : {false, true}) {
            SCOPED_TRACE(std::string(counts) + (output ? " with an output path" : " without an output path"));
            std::filesystem::remove(out);
            const Program_Run r =
                run_program(std::string(counts) + " LUMAREK_VIEWPORT_WIDTH=32 LUMAREK_VIEWPORT_HEIGHT=18" +
                                (output ? " LUMAREK_OUTPUT_PATH=" + out : ""),
                            std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk");
            EXPECT_EQ(r.code, test::EXIT_NO_PROGRESS) << r.output;
            const size_t end = r.output.find("[ERROR] [PLATFORM] No window can be shown (");
            ASSERT_NE(end, std::string::npos) << r.output;
            const std::string line = r.output.substr(end, r.output.find('\n', end) - end);
            EXPECT_NE(line.find("to render without one"), std::string::npos) << line;
            EXPECT_EQ(line.find("LUMAREK_OUTPUT_PATH") != std::string::npos, !output) << line;
            EXPECT_FALSE(std::filesystem::exists(out));
            EXPECT_EQ(r.output.find("Saved viewport render"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("No image written to: " + out + " (no sample was rendered)") != std::string::npos,
                      output)
                << r.output;
            EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
        }
    }
}

// A frame limit or a sample target of 0 or below ends nothing: each is named
// in a warning with the default kept instead. A run that nothing else ends
// then stops at once, and its message names the values it was given instead
// of asking for variables that were set; with a usable limit beside it, the
// run goes by that.
TEST(Program, ACountOfZeroOrBelowIsNamedAndTheRunSaysWhatWasSet) {
    const std::string refused = R"(" is not a count from 1 up: kept the default ()";
    const struct {
        std::string env;
        std::vector<std::string> named;  // NAME="value" as the warnings and the end name them
        int code;
    } cases[] = {
        {"LUMAREK_SPP=0", {R"(LUMAREK_SPP="0)"}, test::EXIT_NO_PROGRESS},
        {"LUMAREK_SPP=-4", {R"(LUMAREK_SPP="-4)"}, test::EXIT_NO_PROGRESS},
        {"LUMAREK_FRAME_LIMIT=0", {R"(LUMAREK_FRAME_LIMIT="0)"}, test::EXIT_NO_PROGRESS},
        {"LUMAREK_FRAME_LIMIT=-1 LUMAREK_SPP=0", {R"(LUMAREK_FRAME_LIMIT="-1)", R"(LUMAREK_SPP="0)"},
         test::EXIT_NO_PROGRESS},
        {"LUMAREK_FRAME_LIMIT=1 LUMAREK_SPP=-2", {R"(LUMAREK_SPP="-2)"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        const Program_Run r = run_program(c.env + " LUMAREK_VIEWPORT_WIDTH=32 LUMAREK_VIEWPORT_HEIGHT=18", "");
        EXPECT_EQ(r.code, c.code) << r.output;
        std::string named;
        for (const std::string& n : c.named) {
            const std::string kept = n.rfind("LUMAREK_SPP", 0) == 0 ? "no sample target)" : "no frame limit)";
            EXPECT_NE(r.output.find("[WARN ] [GENERAL ] " + n + refused + kept), std::string::npos) << r.output;
            named += (named.empty() ? "" : " and ") + n + "\"";
        }
        const size_t end = r.output.find("[ERROR] [PLATFORM] No window can be shown (");
        if (c.code == 0) {
            EXPECT_EQ(end, std::string::npos) << r.output;
        } else {
            const std::string line = r.output.substr(end, r.output.find('\n', end) - end);
            EXPECT_NE(line.find("nothing would end the run: " + named + " could not be used; give LUMAREK_SPP or "
                                "LUMAREK_FRAME_LIMIT a whole number from 1 up"),
                      std::string::npos)
                << line;
            EXPECT_EQ(line.find("set LUMAREK_SPP"), std::string::npos) << line;
        }
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
}

TEST(Program, OneFrameTakesOneSample) {
    // The sample target turns the benchmark behaviour on, so each frame waits
    // for its sample: the saved image tells how many frames ran.
    const std::string out = lmk_test::process_file("program_one_frame.png");
    Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1 LUMAREK_SPP=50 LUMAREK_VIEWPORT_WIDTH=32 "
                                "LUMAREK_VIEWPORT_HEIGHT=18 LUMAREK_OUTPUT_PATH=" + out,
                                "");
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("Saved viewport render to: " + out + " (32x18, 1 samples)"), std::string::npos)
        << r.output;
    std::filesystem::remove(out);
}

// The interface is laid out before the first sample: the viewport target is
// made at the panel's size (a part of the window) and the first sample is
// not rendered at another size and thrown away.
TEST(Program, FirstSampleHasThePanelsSize) {
    const std::string out = lmk_test::process_file("program_panel_size.png");
    std::filesystem::remove(out);
    Program_Run r = run_program("LUMAREK_WINDOW_WIDTH=320 LUMAREK_WINDOW_HEIGHT=200 LUMAREK_SPP=2 "
                                "LUMAREK_OUTPUT_PATH=" + out,
                                std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk");
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    ASSERT_EQ(r.code, 0) << r.output;
    int w = 0, h = 0;
    const size_t made = find_after(r.output, "Created Viewport Render Target (", 0);
    ASSERT_NE(made, std::string::npos) << r.output;
    ASSERT_EQ(std::sscanf(r.output.c_str() + made, "%dx%d", &w, &h), 2) << r.output;
    EXPECT_LT(w, 320);
    EXPECT_LT(h, 200 - 48);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string started = "Wavefront path tracing started (";
    EXPECT_NE(r.output.find(started + size + ","), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(started, find_after(r.output, started, 0)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Saved viewport render to: " + out + " (" + size + ", 2 samples)"), std::string::npos)
        << r.output;
    std::filesystem::remove(out);
}

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// Mean colour of the pixels x0..x1-1, y0..y1-1 (rows top to bottom).
Rgb mean(const image::Image& img, int x0, int y0, int x1, int y1) {
    Rgb m;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = img.pixels + (size_t(y) * size_t(img.width) + size_t(x)) * 4;
            m.r += p[0];
            m.g += p[1];
            m.b += p[2];
            ++n;
        }
    m.r /= n;
    m.g /= n;
    m.b /= n;
    return m;
}

TEST(Program, RendersTheSampleSceneUpright) {
    const std::string out = lmk_test::process_file("program_simple.png");
    std::filesystem::remove(out);
    Program_Run r = run_program("LUMAREK_SPP=4 LUMAREK_VIEWPORT_WIDTH=64 LUMAREK_VIEWPORT_HEIGHT=36 "
                                "LUMAREK_OUTPUT_PATH=" + out,
                                std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk");
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("Saved viewport render to: " + out + " (64x36, 4 samples)"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    // Progress is told against the run's own target, up to its last sample.
    EXPECT_NE(r.output.find("Render progress: sample 4 / 4 (100.0%"), std::string::npos) << r.output;

    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(out, &img, std::pmr::get_default_resource()));
    ASSERT_EQ(img.width, 64);
    ASSERT_EQ(img.height, 36);
    // The scene camera looks at the set: the red box in the middle, the teal
    // torus lower right, resting on the floor; upside down the torus would be
    // in the upper half.
    const Rgb box = mean(img, 28, 15, 34, 20);
    EXPECT_GT(box.r, 1.5 * box.g);
    EXPECT_GT(box.r, 1.5 * box.b);
    const Rgb torus = mean(img, 42, 21, 50, 25);
    EXPECT_GT(torus.g, 1.3 * torus.r);
    EXPECT_GT(torus.b, 1.3 * torus.r);
    const Rgb above_torus = mean(img, 42, 10, 50, 14);
    EXPECT_LT(above_torus.g, 1.1 * above_torus.r);
    // The floor along the bottom is a neutral grey, not the background alone.
    const Rgb floor = mean(img, 0, 32, 20, 36);
    EXPECT_NEAR(floor.r, floor.b, 20.0);
    EXPECT_GT(floor.r, 40.0);
    image::image_free(&img);
    std::filesystem::remove(out);
}

TEST(Program, EmptySceneFallbackRunsCleanly) {
    const std::string out = lmk_test::process_file("program_empty.png");
    Program_Run r = run_program("LUMAREK_SPP=2 LUMAREK_VIEWPORT_WIDTH=32 LUMAREK_VIEWPORT_HEIGHT=18 "
                                "LUMAREK_OUTPUT_PATH=" + out,
                                "");
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("(32x18, 2 samples)"), std::string::npos) << r.output;
    std::filesystem::remove(out);
}

// A run whose scenes can never reach the device (no scene upload) and which
// waits for samples ends with an error instead of waiting for ever.
TEST(Program, SampleTargetWithoutASceneOnTheDeviceEnds) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_SPP", "6000", 1);
    setenv("LUMAREK_VIEWPORT_WIDTH", "17", 1);
    setenv("LUMAREK_VIEWPORT_HEIGHT", "17", 1);
    char program[] = "lumarek";
    char* argv[] = {program, nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = test::run(1, argv, test::Scene_Upload_Procs{});
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    unsetenv("LUMAREK_SPP");
    unsetenv("LUMAREK_VIEWPORT_WIDTH");
    unsetenv("LUMAREK_VIEWPORT_HEIGHT");
    EXPECT_EQ(code, test::EXIT_NO_PROGRESS) << out;
    EXPECT_NE(out.find(" \xE2\x80\x94 this build cannot put a scene on the device\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot reach 6000 samples: no scene on the GPU"), std::string::npos) << out;
    EXPECT_NE(out.find(CLEAN_REPORT), std::string::npos) << out;
}


// Adoption keeps the attribute registry its materials requested and hands it
// to the upload; unloading frees it (the exit report stays clean).
const material_ir::Scene_Attribute_Registry* g_seen_registry = nullptr;
int g_uploads = 0;

renderer::Render_Error recording_upload(renderer::Renderer* r, rhi::Queue* q, gpu_scene::Scene* scene,
                                        std::pmr::memory_resource* allocator,
                                        const material_ir::Scene_Attribute_Registry* registry,
                                        renderer::Scene_GPU* out) {
    g_seen_registry = registry;
    g_uploads++;
    return renderer::scene_gpu_upload(r, q, scene, allocator, registry, out);
}

TEST(Program, AdoptionHandsTheAttributeRegistryToTheUpload) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", "1", 1);
    std::string scene = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
    char program[] = "lumarek";
    char* argv[] = {program, scene.data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = test::run(2, argv, test::Scene_Upload_Procs{recording_upload, renderer::scene_gpu_destroy});
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    unsetenv("LUMAREK_FRAME_LIMIT");
    EXPECT_EQ(code, test::EXIT_OK) << out;
    EXPECT_EQ(g_uploads, 1);
    EXPECT_NE(g_seen_registry, nullptr) << "a scene with materials uploads with its registry";
    EXPECT_NE(out.find("Live Link Watcher active for package: "), std::string::npos) << "a package folder is followed";
    EXPECT_NE(out.find(CLEAN_REPORT), std::string::npos) << out;
}

// The window comes first: the interface can be drawn before the first scene
// loads, frames are drawn while its kernels and materials compile, and input
// that arrives meanwhile waits for the frames after (each run of pointer
// motion cut to its last event, so that it cannot crowd out keys and presses,
// which keep their order with it).
struct Busy_Seen {
    bool interface_first = false;
    uint64_t frames_during_load = 0;
    uint32_t keys_kept = 0, moves_kept = 0;
};
Busy_Seen g_busy;

bool busy_first_scene(test::App_State* app, void*) {
    g_busy.interface_first = app->ui_render_ready && app->ui_ready;
    for (int i = 0; i < 600; ++i) {
        platform::Event e{};
        e.kind = i == 300 ? platform::Event_Kind::Key_Down : platform::Event_Kind::Mouse_Move;
        platform::push_event(&app->platform, e);
    }
    const uint64_t before = app->busy_frames;
    const std::string path = std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk";
    const bool ok = test::app_load_scene_from_path(app, path, app->allocator);
    g_busy.frames_during_load = app->busy_frames - before;
    platform::Event e;
    while (platform::pop_event(&app->platform, &e)) {
        g_busy.keys_kept += e.kind == platform::Event_Kind::Key_Down;
        g_busy.moves_kept += e.kind == platform::Event_Kind::Mouse_Move;
    }
    return ok;
}

// Runs the program without a window for `frames` frames, its first scene
// opened by `first_scene`; the run's output, and its code in `*code`.
std::string run_with_first_scene(bool (*first_scene)(test::App_State*, void*), const char* frames, int* code) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("LUMAREK_FRAME_LIMIT", frames, 1);
    char program[] = "lumarek";
    char* argv[] = {program, nullptr};
    test::Run_Hooks hooks;
    hooks.first_scene = first_scene;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    *code =
        test::run(1, argv, test::Scene_Upload_Procs{renderer::scene_gpu_upload, renderer::scene_gpu_destroy}, &hooks);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    unsetenv("LUMAREK_FRAME_LIMIT");
    return out;
}

TEST(Program, TheWindowDrawsWhileTheFirstSceneCompiles) {
    int code = -1;
    const std::string out = run_with_first_scene(busy_first_scene, "1", &code);
    EXPECT_EQ(code, test::EXIT_OK) << out;
    EXPECT_TRUE(g_busy.interface_first);
    EXPECT_GE(g_busy.frames_during_load, 1u);
    EXPECT_EQ(g_busy.keys_kept, 1u);
    EXPECT_EQ(g_busy.moves_kept, 2u);  // the last move before the key and the last after it
}

// A frame drawn while the first scene loads that the memory cannot hold is
// skipped: the step's helper thread is joined, the scene opens, later frames
// are drawn, and the run ends as usual instead of aborting.
struct Throwing_Frame {
    common::Busy_Hook hook = nullptr;
    void* user = nullptr;
    int calls = 0;
    uint64_t frames_during_load = 0;
};
Throwing_Frame g_throwing;

bool frame_throws_first_scene(test::App_State* app, void*) {
    g_throwing.hook = common::get_busy_hook(&g_throwing.user);
    common::set_busy_hook(
        [](void* user, const common::Busy_Status& status) {
            auto* t = static_cast<Throwing_Frame*>(user);
            if (t->calls++ == 0) throw std::bad_alloc();
            t->hook(t->user, status);
        },
        &g_throwing);
    const uint64_t before = app->busy_frames;
    const bool ok = test::app_load_scene_from_path(app, std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk",
                                                   app->allocator);
    g_throwing.frames_during_load = app->busy_frames - before;
    common::set_busy_hook(g_throwing.hook, g_throwing.user);
    return ok;
}

TEST(Program, ABusyFrameTheMemoryCannotHoldIsSkipped) {
    int code = -1;
    const std::string out = run_with_first_scene(frame_throws_first_scene, "3", &code);
    EXPECT_EQ(code, test::EXIT_OK) << out;
    EXPECT_GE(g_throwing.calls, 2) << "a frame was asked for after the one that threw";
    EXPECT_GE(g_throwing.frames_during_load, 1u) << "frames were drawn after the one skipped";
    EXPECT_NE(out.find("<--- [Load LMK Scene ("), std::string::npos) << out;
    EXPECT_NE(out.find("Live Link Watcher active for package: "), std::string::npos) << "the scene opened\n" << out;
    EXPECT_EQ(out.find("Out of memory"), std::string::npos) << out;
    EXPECT_NE(out.find(CLEAN_REPORT), std::string::npos) << out;
}

// USD stages: one opened from the command line renders; a file that does not
// open as a stage exits with the failed-scene code and says why.
TEST(Program, RendersAUsdStageFromTheCommandLine) {
    const std::string dir = lmk_test::fresh_dir("program_usd").string();
    std::filesystem::create_directories(dir);
    const std::string stage = dir + "/red_cube.usda";
    std::ofstream(stage) << R"(#usda 1.0
(
    upAxis = "Y"
)
def Cube "Box" { color3f[] primvars:displayColor = [(0.9, 0.05, 0.05)] }
)";
    const std::string out = dir + "/red_cube.png";
    std::filesystem::remove(out);
    Program_Run r = run_program(
        "LUMAREK_SPP=4 LUMAREK_VIEWPORT_WIDTH=64 LUMAREK_VIEWPORT_HEIGHT=36 LUMAREK_OUTPUT_PATH=" + out, stage);
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    ASSERT_EQ(r.code, 0) << r.output;
    // (Lit by the fallback lights, which stand at infinity: no finite light.)
    EXPECT_NE(r.output.find("Lowered USD stage to GPU IR: 1 meshes, 1 instances, 1 materials, 0 textures, 0 lights, "
                            "1 cameras"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(out, &img, std::pmr::get_default_resource()));
    // The framing camera looks at the cube: red in the middle, dark in the
    // lower left corner, which the cube leaves empty (its edge reaches into
    // the upper one).
    const Rgb middle = mean(img, 28, 14, 36, 22);
    EXPECT_GT(middle.r, 40.0);
    EXPECT_GT(middle.r, 2.0 * middle.g);
    const Rgb corner = mean(img, 0, 32, 6, 36);
    EXPECT_LT(corner.r, middle.r / 2.0);
    image::image_free(&img);
    std::filesystem::remove_all(dir);
}

// A stage with one point near the float limit and no camera: the framing
// camera leaves the point out and says so, the image is sampled once through
// (the accumulation is not started again at every frame) and written.
TEST(Program, AStageWithAPointNearTheFloatLimitEndsAndWritesItsImage) {
    const std::string dir = lmk_test::fresh_dir("program_far_point").string();
    std::filesystem::create_directories(dir);
    const std::string stage = dir + "/far_point.usda";
    std::ofstream(stage) << R"(#usda 1.0
def Mesh "Far"
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, -4.25e37, 0)]
}
)";
    const std::string out = dir + "/far_point.png";
    Program_Run r = run_program(
        "LUMAREK_SPP=3 LUMAREK_VIEWPORT_WIDTH=32 LUMAREK_VIEWPORT_HEIGHT=18 LUMAREK_OUTPUT_PATH=" + out, stage);
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    ASSERT_EQ(r.code, 0) << r.output.substr(0, 4000);
    EXPECT_NE(r.output.find("Default framing camera: 4 of 8 points of the scene's bounds lie beyond 1e+09 or are not "
                            "finite (the farthest at 4.25e+37) and are left out of the framing"),
              std::string::npos)
        << r.output;
    const size_t started = r.output.find("Wavefront path tracing started");
    ASSERT_NE(started, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Wavefront path tracing started", started + 1), std::string::npos) << r.output;
    EXPECT_TRUE(std::filesystem::exists(out)) << r.output;
    std::filesystem::remove_all(dir);
}

// The smallest package with its world light off, its camera looking along -z
// at its tetrahedron and its lamp in front, changed by `change` (when given),
// written to `path`.
std::string write_small_package(const std::string& path,
                                const std::function<void(lmk_pack::Package_Desc*)>& change) {
    lmk_pack::Package_Desc p = lmk_pack::minimal_package();
    p.world_strength = 0;
    p.cameras[0].position = {2.3f, 0.3f, 3.5f};
    p.lights[0].position = {2.5f, 1, 4};
    p.lights[0].intensity = 200;
    if (change) change(&p);
    EXPECT_TRUE(lmk_pack::write_package_files(lmk_pack::build_package(p), path));
    return path;
}

// A stage of a 2-unit box at the origin seen down -z by camera "Cam" (with
// `camera` among its attributes) standing at z, then `more`.
std::string box_stage_text(const std::string& camera, const std::string& more, double z = 8) {
    return "#usda 1.0\n(\n    upAxis = \"Y\"\n)\n"
           "def Cube \"Box\" { color3f[] primvars:displayColor = [(0.9, 0.3, 0.05)] }\n"
           "def Camera \"Cam\"\n{\n    " + camera + "\n"
           "    double3 xformOp:translate = (0.25, 0.5, " + std::to_string(z) + ")\n"
           "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n" + more;
}

// A light "Lamp" of `kind` with `inputs` at `at` ("x, y, z"), scaled by `scale`.
std::string usd_lamp(const std::string& kind, const std::string& inputs, const std::string& at,
                     const std::string& scale = "1") {
    return "def " + kind + " \"Lamp\"\n{\n    " + inputs + "\n    double3 xformOp:translate = (" + at +
           ")\n    float3 xformOp:scale = (" + scale + ", " + scale + ", " + scale +
           ")\n    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n}\n";
}

// `log` is in the run's output exactly once, and no other warning names the
// light or the camera it quotes.
void expect_named_once(const Program_Run& r, const std::string& log) {
    const size_t at = r.output.find(log);
    EXPECT_NE(at, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(log, at + 1), std::string::npos) << r.output;
    const size_t open = log.find_first_of("'\"");
    const std::string who = log.substr(open, log.find(log[open], open + 1) - open + 1);
    int warnings = 0;
    for (size_t p = r.output.find("[WARN ]"); p != std::string::npos; p = r.output.find("[WARN ]", p + 1))
        warnings += r.output.substr(p, r.output.find('\n', p) - p).find(who) != std::string::npos;
    EXPECT_EQ(warnings, 1) << who << "\n" << r.output;
}

// The image the run `r` saved at `out` shows more than the grid on black.
void expect_not_black(const std::string& out, const Program_Run& r) {
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(out, &img, std::pmr::get_default_resource())) << r.output;
    const Rgb all = mean(img, 0, 0, img.width, img.height);
    // The grid alone, on black, sums to less than 10.
    EXPECT_GT(all.r + all.g + all.b, 20.0) << "a black image, grid at most";
    image::image_free(&img);
}

// Camera, placement and light values whose use overflows a float (a byte
// changed in a file, most often) on the USD and package roads: each is named
// once with the value given and the value used, and the image shows the
// scene, not black. Where the value used makes the plain scene (a camera's
// axes brought to length one, a radius replaced by its default, an angle the
// renderer does not read), the image is the plain scene's, pixel for pixel.
TEST(Program, OverflowingCameraPlacementAndLightValuesAreNamedAndTheSceneShows) {
    const std::filesystem::path dir = lmk_test::fresh_dir("program_overflowing_values");
    const std::string d = dir.string();
    // A box lit by the fallback lights (or by `light`), seen by a camera 8
    // units away whose transform is scaled by `scale`.
    auto stage = [&](const std::string& name, const std::string& camera, const std::string& scale,
                     const std::string& more) {
        std::ofstream(dir / name) << "#usda 1.0\n(\n    upAxis = \"Y\"\n)\n"
                                     "def Cube \"Box\" { color3f[] primvars:displayColor = [(0.9, 0.3, 0.05)] }\n"
                                     "def Camera \"Cam\"\n{\n    " + camera + "\n"
                                     "    double3 xformOp:translate = (0.25, 0.5, 8)\n"
                                     "    float3 xformOp:scale = (" + scale + ", " + scale + ", " + scale + ")\n"
                                     "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n}\n"
                                  << more;
        return d + "/" + name;
    };
    auto lamp = [](const std::string& radius) {
        return "def SphereLight \"Lamp\"\n{\n    float inputs:intensity = 400\n    float inputs:radius = " + radius +
               "\n    double3 xformOp:translate = (2, 3, 4)\n    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n";
    };
    auto package = [&](const std::string& name, const std::function<void(lmk_pack::Package_Desc*)>& change) {
        return write_small_package(d + "/" + name, change);
    };
    const std::string plain_stage = stage("plain.usda", "", "1", "");
    const std::string plain_lamp = stage("lamp.usda", "", "1", lamp("0.5"));
    const std::string plain_package = package("plain.lmk", nullptr);
    const std::string huge_box =
        "def Cube \"Huge\"\n{\n    double3 xformOp:translate = (0, 0, -50)\n    float3 xformOp:scale = (1e20, 1e20, "
        "1e20)\n    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n}\n";
    auto scaled = [](float s) {
        return [s](lmk_pack::Package_Desc* p) {
            for (auto* axis : {&p->cameras[0].forward, &p->cameras[0].up, &p->cameras[0].right})
                for (float& v : *axis) v *= s;
        };
    };
    const std::string narrowest = " (a field of view of 0.01146 degrees, the narrowest kept)";
    const struct {
        const char* name;
        std::string scene;
        std::string log;         // the line that names the value, once
        std::string same_as;     // the plain scene whose image this one is, or ""
    } cases[] = {
        {"USD focal length 1e30", stage("focal30.usda", "float focalLength = 1e30", "1", ""),
         "[WARN ] [USD     ] Camera '/Cam': focal length 1e+30 brought to 76454" + narrowest, ""},
        {"USD focal length 1e36", stage("focal36.usda", "float focalLength = 1e36", "1", ""),
         "[WARN ] [USD     ] Camera '/Cam': focal length 1e+36 brought to 76454" + narrowest, ""},
        {"USD focal length 1e38", stage("focal38.usda", "float focalLength = 1e38", "1", ""),
         "[WARN ] [USD     ] Camera '/Cam': focal length 1e+38 brought to 76454" + narrowest, ""},
        {"USD camera scaled by 1e20", stage("scale20.usda", "", "1e20", ""),
         "[WARN ] [USD     ] Camera '/Cam': transform scale 1e+20 brought to 1", plain_stage},
        {"USD camera scaled by 1e38", stage("scale38.usda", "", "1e38", ""),
         "[WARN ] [USD     ] Camera '/Cam': transform scale 1e+38 brought to 1", plain_stage},
        {"USD mesh scaled by 1e20", stage("mesh20.usda", "", "1", huge_box),
         "[WARN ] [USD     ] Skipping placement 'Huge': its transform overflows a float: it scales by 1e+20, and the "
         "inverse rays need cannot be made",
         plain_stage},
        {"USD light radius nan", stage("radius_nan.usda", "", "1", lamp("nan")),
         "[WARN ] [USD     ] Light '/Lamp': radius nan replaced by 0.5", plain_lamp},
        {"package horizontal field of view inf",
         package("hfov_inf.lmk", [](lmk_pack::Package_Desc* p) { p->cameras[0].hfov = INFINITY; }),
         "[WARN ] [LMK     ] Camera \"Cam\": horizontal field of view inf not used: the aperture is 36 mm",
         plain_package},
        {"package vertical field of view inf",
         package("vfov_inf.lmk", [](lmk_pack::Package_Desc* p) { p->cameras[0].vfov = INFINITY; }),
         "[WARN ] [LMK     ] Camera \"Cam\": vertical field of view inf not used: the aperture is 24 mm",
         plain_package},
        {"package focal length 1e38",
         package("focal38.lmk", [](lmk_pack::Package_Desc* p) { p->cameras[0].focal_length = 1e38f; }),
         "[WARN ] [LMK     ] Camera \"Cam\": focal length 1e+38 brought to 120000" + narrowest, ""},
        {"package camera axes of length 1e20", package("scale20.lmk", scaled(1e20f)),
         "[WARN ] [LMK     ] Camera \"Cam\": transform scale 1e+20 brought to 1", plain_package},
        {"package light radius nan",
         package("radius_nan.lmk", [](lmk_pack::Package_Desc* p) { p->lights[0].size_a = NAN; }),
         "[WARN ] [LMK     ] Light \"Lamp\": radius nan replaced by 0.5",
         package("lamp.lmk", [](lmk_pack::Package_Desc* p) { p->lights[0].size_a = 0.5f; })},
        {"package object scaled by 1e20",
         package("object20.lmk",
                 [](lmk_pack::Package_Desc* p) {
                     lmk_pack::Instance_Desc huge = p->instances[0];
                     huge.id = 42;
                     huge.name = "Huge";
                     huge.transform = {1e20f, 0, 0, 0, 0, 1e20f, 0, 0, 0, 0, 1e20f, 0, 0, 0, -50, 1};
                     p->instances.push_back(huge);
                 }),
         "[WARN ] [LMK     ] Object \"Huge\" left out: its transform overflows a float: it scales by 1e+20, and the "
         "inverse rays need cannot be made",
         plain_package},
    };
    auto render = [&](const std::string& scene, const std::string& out) {
        std::filesystem::remove(out);
        return run_program("LUMAREK_SPP=2 LUMAREK_VIEWPORT_WIDTH=48 LUMAREK_VIEWPORT_HEIGHT=27 LUMAREK_OUTPUT_PATH=" + out,
                           scene);
    };
    auto pixels = [](const image::Image& img) {
        return std::vector<uint8_t>(img.pixels, img.pixels + size_t(img.width) * size_t(img.height) * 4);
    };
    std::map<std::string, std::vector<uint8_t>> plain_images;  // by scene
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d + "/case_" + std::to_string(n++) + ".png";
        const Program_Run r = render(c.scene, out);
        SKIP_WITHOUT_SCENE_UPLOAD(r);
        ASSERT_EQ(r.code, 0) << r.output;
        const size_t at = r.output.find(c.log);
        EXPECT_NE(at, std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(c.log, at + 1), std::string::npos) << r.output;
        image::Image img;
        ASSERT_TRUE(image::load_image_from_file_into(out, &img, std::pmr::get_default_resource())) << r.output;
        const Rgb all = mean(img, 0, 0, img.width, img.height);
        // The grid alone, on black, sums to less than 10.
        EXPECT_GT(all.r + all.g + all.b, 20.0) << "a black image, grid at most";
        if (!c.same_as.empty() && !plain_images.count(c.same_as)) {
            const std::string plain_out = out + ".plain.png";
            ASSERT_EQ(render(c.same_as, plain_out).code, 0);
            image::Image plain;
            ASSERT_TRUE(image::load_image_from_file_into(plain_out, &plain, std::pmr::get_default_resource()));
            ASSERT_EQ(plain.width, img.width);
            ASSERT_EQ(plain.height, img.height);
            plain_images[c.same_as] = pixels(plain);
            image::image_free(&plain);
        }
        if (!c.same_as.empty()) EXPECT_TRUE(pixels(img) == plain_images[c.same_as]);
        image::image_free(&img);
    }
    std::filesystem::remove_all(dir);
}

// Light values whose use overflows, clipping ranges that leave nothing to
// draw and lens values replaced by defaults, on the USD and package roads:
// each is named in exactly one line with the value given and the value used,
// and the image shows the scene. A light too bright is kept at the brightest
// exposure kept, one its transform scales to nothing is kept with its axes at
// length one, one scaled past the size a light may have is left out (the
// fallback lights stand in), a negative radius takes the default; a reversed
// range keeps its far end and brings its near end in front of it.
TEST(Program, LightValuesClipRangesAndReplacedLensValuesAreNamedOnceAndTheSceneShows) {
    const std::filesystem::path dir = lmk_test::fresh_dir("program_light_and_clip_values");
    const std::string d = dir.string();
    // A 2-unit box seen down -z by a camera `distance` units from its front
    // face, lit by `more` (the fallback lights when it has no light).
    auto stage = [&](const std::string& name, const std::string& camera, const std::string& more,
                     double distance = 7) {
        std::ofstream(dir / name) << box_stage_text(camera, more, 1 + distance);
        return d + "/" + name;
    };
    // A sun shining down -z onto the box's front face, whatever the camera's
    // distance.
    const std::string sun = "def DistantLight \"Sun\" { float inputs:intensity = 20000 }\n";
    auto package = [&](const std::string& name, const std::function<void(lmk_pack::Package_Desc*)>& change) {
        return write_small_package(d + "/" + name, change);
    };
    const std::string sphere = "SphereLight", rect = "RectLight", disk = "DiskLight";
    const std::string brightest = ", beyond 1.8e+19, the brightest kept)";
    const struct {
        const char* name;
        std::string scene;
        std::string log;  // the line that names the value, once
    } cases[] = {
        {"USD sphere light exposure 130",
         stage("exposure130.usda", "", usd_lamp(sphere, "float inputs:exposure = 130", "2, 3, 4")),
         "[WARN ] [USD     ] Light '/Lamp': exposure 130 brought to 60.69 (intensity x 2^exposure comes to 1.3e+40" +
             brightest},
        {"USD sphere light exposure 200",
         stage("exposure200.usda", "", usd_lamp(sphere, "float inputs:exposure = 200", "2, 3, 4")),
         "[WARN ] [USD     ] Light '/Lamp': exposure 200 brought to 60.69 (intensity x 2^exposure comes to 1.6e+61" +
             brightest},
        {"USD sphere light intensity 1e30 at exposure 40",
         stage("intensity30.usda", "",
               usd_lamp(sphere, "float inputs:intensity = 1e30\n    float inputs:exposure = 40", "2, 3, 4")),
         "[WARN ] [USD     ] Light '/Lamp': exposure 40 brought to -38.97 (intensity x 2^exposure comes to 1.1e+43" + brightest},
        {"USD normalized rect light scaled by 1e20",
         stage("rect20.usda", "",
               usd_lamp(rect, "float inputs:intensity = 40\n    bool inputs:normalize = 1", "0.25, 0.5, 4", "1e20")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its transform scales its width 1 to 1e+20, beyond 2e+09"},
        {"USD normalized rect light scaled by 1e-20",
         stage("rect-20.usda", "",
               usd_lamp(rect, "float inputs:intensity = 40\n    bool inputs:normalize = 1", "0.25, 0.5, 4", "1e-20")),
         "[WARN ] [USD     ] Light '/Lamp': transform scale 1e-20 brought to 1 (width 1 used as 1e-20, height 1 as "
         "1e-20)"},
        {"USD sphere light radius -1",
         stage("sphere-1.usda", "", usd_lamp(sphere, "float inputs:intensity = 400\n    float inputs:radius = -1", "2, 3, 4")),
         "[WARN ] [USD     ] Light '/Lamp': radius -1 replaced by 0.5"},
        {"USD disk light radius -1",
         stage("disk-1.usda", "", usd_lamp(disk, "float inputs:intensity = 40\n    float inputs:radius = -1", "0.25, 0.5, 4")),
         "[WARN ] [USD     ] Light '/Lamp': radius -1 replaced by 0.5"},
        {"USD clipping range (100, 50)", stage("clip100.usda", "float2 clippingRange = (100, 50)", sun),
         "[WARN ] [USD     ] Camera '/Cam': clipping range (100, 50) is reversed: used (0.01, 50)"},
        {"USD clipping range (1000, 0.1)", stage("clip1000.usda", "float2 clippingRange = (1000, 0.1)", sun, 0.05),
         "[WARN ] [USD     ] Camera '/Cam': clipping range (1000, 0.1) is reversed: used (0.0001, 0.1)"},
        {"USD clipping range (10, 1)", stage("clip10.usda", "float2 clippingRange = (10, 1)", sun, 0.5),
         "[WARN ] [USD     ] Camera '/Cam': clipping range (10, 1) is reversed: used (0.001, 1)"},
        {"USD clipping range (1e20, 1e21)", stage("clip1e20.usda", "float2 clippingRange = (1e20, 1e21)", sun),
         "[WARN ] [USD     ] Camera '/Cam': clipping range (1e+20, 1e+21) is reversed once its far end is brought to "
         "2e+11: used (0.01, 2e+11)"},
        {"USD focal length 1e-30", stage("focal-30.usda", "float focalLength = 1e-30", ""),
         "[WARN ] [USD     ] Camera '/Cam': focal length 1e-30 replaced by 50"},
        {"USD horizontal aperture 1e-38", stage("aperture-38.usda", "float horizontalAperture = 1e-38", ""),
         "[WARN ] [USD     ] Camera '/Cam': horizontal aperture 1e-38 replaced by 20.955"},
        {"package light exposure 130",
         package("exposure130.lmk", [](lmk_pack::Package_Desc* p) { p->lights[0].exposure = 130; }),
         "[WARN ] [LMK     ] Light \"Lamp\": exposure 130 brought to"},
        {"package clipping range (100, 50)",
         package("clip100.lmk",
                 [](lmk_pack::Package_Desc* p) {
                     p->cameras[0].near_clip = 100;
                     p->cameras[0].far_clip = 50;
                 }),
         "[WARN ] [LMK     ] Camera \"Cam\": clipping range (100, 50) is reversed: used (0.01, 50)"},
        {"package field of view -5",
         package("fov-5.lmk", [](lmk_pack::Package_Desc* p) { p->cameras[0].hfov = -5; }),
         "[WARN ] [LMK     ] Camera \"Cam\": horizontal field of view -5 not used: the aperture is 36 mm"},
        {"package horizontal field of view 1e30",
         package("hfov30.lmk", [](lmk_pack::Package_Desc* p) { p->cameras[0].hfov = 1e30f; }),
         "[WARN ] [LMK     ] Camera \"Cam\": horizontal field of view 1e+30 not used: the aperture is 36 mm"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d + "/case_" + std::to_string(n++) + ".png";
        const Program_Run r = run_program(
            "LUMAREK_SPP=2 LUMAREK_VIEWPORT_WIDTH=48 LUMAREK_VIEWPORT_HEIGHT=27 LUMAREK_OUTPUT_PATH=" + out, c.scene);
        SKIP_WITHOUT_SCENE_UPLOAD(r);
        ASSERT_EQ(r.code, 0) << r.output;
        expect_named_once(r, c.log);
        expect_not_black(out, r);
    }
    std::filesystem::remove_all(dir);
}

// Lights at infinity on the USD and package roads (distant and dome lights; a
// package's sun, environment, sky and world colour) with an exposure or an
// intensity that overflows, a sun whose size cannot be used, lights whose size
// leaves them no area, and a lens value that overflows: each is named in
// exactly one line with the value given and the value used, and the image
// shows the scene. A light at infinity too bright is kept at the brightest
// kept; a light whose area is 0 gives no light where its intensity is a
// radiance (it is left out and the fallback lights stand in) and shines from
// the smallest area kept where its intensity is its power.
TEST(Program, InfiniteLightsAndLightsWithoutAreaAreNamedOnceAndTheSceneShows) {
    const std::filesystem::path dir = lmk_test::fresh_dir("program_infinite_lights");
    const std::string d = dir.string();
    // A 2-unit box on a floor seen down -z by a camera 7 units from its front
    // face, lit by `more` (the fallback lights when it has no light).
    auto stage = [&](const std::string& name, const std::string& more, const std::string& camera = "") {
        const std::string floor = "def Cube \"Floor\"\n{\n    color3f[] primvars:displayColor = [(0.6, 0.6, 0.6)]\n"
                                  "    double3 xformOp:translate = (0, -2, 0)\n    float3 xformOp:scale = (6, 0.2, 6)\n"
                                  "    uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:scale\"]\n}\n";
        std::ofstream(dir / name) << box_stage_text(camera, floor + more);
        return d + "/" + name;
    };
    auto distant = [](const std::string& inputs) {
        return "def DistantLight \"Sun\"\n{\n    float inputs:intensity = 20000\n    " + inputs +
               "\n    float3 xformOp:rotateXYZ = (-30, 20, 0)\n    uniform token[] xformOpOrder = [\"xformOp:rotateXYZ\"]\n}\n";
    };
    auto dome = [](const std::string& inputs) { return "def DomeLight \"Dome\"\n{\n    " + inputs + "\n}\n"; };
    // A light of `kind` with `inputs` in front of the box, facing it, scaled
    // by `scale`.
    auto lamp = [](const std::string& kind, const std::string& inputs, const std::string& scale = "1") {
        return usd_lamp(kind, "float inputs:intensity = 400\n    " + inputs, "0.25, 0.5, 4", scale);
    };
    // The small package with its lamp replaced by `light` (a light at
    // infinity shining from above and in front).
    auto package = [&](const std::string& name, const std::function<void(lmk_pack::Package_Desc*)>& change) {
        return write_small_package(d + "/" + name, change);
    };
    auto infinite = [&](const std::string& name, uint16_t type, const char* light_name, float intensity,
                        float exposure, float size = 0) {
        return package(name, [=](lmk_pack::Package_Desc* p) {
            lmk_pack::Light_Desc l;
            l.id = 22;
            l.name = light_name;
            l.file_type = type;
            l.position = {0.3f, 0.4f, 0.866f};
            l.intensity = intensity;
            l.exposure = exposure;
            l.size_a = size;
            p->lights = {l};
        });
    };
    // The package's lamp as a rectangle or a disk facing the object.
    auto facing = [&](const std::string& name, uint16_t type, float a, float b) {
        return package(name, [=](lmk_pack::Package_Desc* p) {
            p->lights[0].file_type = type;
            p->lights[0].y_axis = {0, -1, 0};
            p->lights[0].position = {2, 0.3f, 3};
            p->lights[0].size_a = a;
            p->lights[0].size_b = b;
        });
    };
    const std::string brightest = ", beyond 1.8e+19, the brightest kept)";
    const std::string no_light = ": it gives no light";
    const struct {
        const char* name;
        std::string scene;
        std::string log;     // the line that names the value, once
        bool shows = true;   // the image is not black
    } cases[] = {
        {"USD distant light exposure 130", stage("distant130.usda", distant("float inputs:exposure = 130")),
         "[WARN ] [USD     ] Light '/Sun': exposure 130 brought to 49.71 (intensity x 2^exposure over its disk comes "
         "to 2.7e+43" + brightest},
        {"USD distant light exposure 200", stage("distant200.usda", distant("float inputs:exposure = 200")),
         "[WARN ] [USD     ] Light '/Sun': exposure 200 brought to 49.71 (intensity x 2^exposure over its disk comes "
         "to 3.2e+64" + brightest},
        {"USD distant light intensity 1e38",
         stage("distant38.usda", "def DistantLight \"Sun\" { float inputs:intensity = 1e38 }\n"),
         "[WARN ] [USD     ] Light '/Sun': exposure 0 brought to -62.24 (intensity x 2^exposure over its disk comes to "
         "1e+38" + brightest},
        {"USD distant light angle nan", stage("angle_nan.usda", distant("float inputs:angle = nan")),
         "[WARN ] [USD     ] Light '/Sun': angle nan replaced by 0.53"},
        {"USD distant light angle inf", stage("angle_inf.usda", distant("float inputs:angle = inf")),
         "[WARN ] [USD     ] Light '/Sun': angle inf replaced by 0.53"},
        {"USD distant light angle -1", stage("angle-1.usda", distant("float inputs:angle = -1")),
         "[WARN ] [USD     ] Light '/Sun': angle -1 replaced by 0.53"},
        {"USD distant light angle 1e30", stage("angle30.usda", distant("float inputs:angle = 1e30")),
         "[WARN ] [USD     ] Light '/Sun': angle 1e+30 brought to 179.885"},
        {"USD dome light exposure 130", stage("dome130.usda", dome("float inputs:exposure = 130")),
         "[WARN ] [USD     ] Light '/Dome': exposure 130 brought to 64 (intensity x 2^exposure comes to 1.4e+39" +
             brightest},
        {"USD dome light intensity 1e38", stage("dome38.usda", dome("float inputs:intensity = 1e38")),
         "[WARN ] [USD     ] Light '/Dome': exposure 0 brought to -62.24 (intensity x 2^exposure comes to 1e+38" +
             brightest},
        {"USD disk light radius 0", stage("disk0.usda", lamp("DiskLight", "float inputs:radius = 0")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its area is 0 (radius 0)" + no_light},
        {"USD rect light width 0", stage("width0.usda", lamp("RectLight", "float inputs:width = 0")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its area is 0 (width 0, height 1)" + no_light},
        {"USD rect light height 0", stage("height0.usda", lamp("RectLight", "float inputs:height = 0")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its area is 0 (width 1, height 0)" + no_light},
        {"USD cylinder light radius 0", stage("cylinder_r0.usda", lamp("CylinderLight", "float inputs:radius = 0")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its area is 0 (radius 0, length 1)" + no_light},
        {"USD cylinder light length 0", stage("cylinder_l0.usda", lamp("CylinderLight", "float inputs:length = 0")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its area is 0 (radius 0.5, length 0)" + no_light},
        {"USD sphere light scaled by 1e-20", stage("sphere-20.usda", lamp("SphereLight", "", "1e-20")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its intensity 400 over its area 3.14e-40 comes to 4e-38, below "
         "5.4e-20, the dimmest kept" + no_light},
        // Where its intensity is its power a sphere scaled to nothing shines
        // as a point, and one scaled past the largest size is left out.
        {"USD normalized sphere light scaled by 1e-20",
         stage("sphere-20n.usda", lamp("SphereLight", "bool inputs:normalize = 1", "1e-20")),
         "[WARN ] [USD     ] Light '/Lamp': transform scale 1e-20 makes its radius 0.5 5e-21: it shines as a point"},
        {"USD normalized sphere light scaled by 1e20",
         stage("sphere20n.usda", lamp("SphereLight", "bool inputs:normalize = 1", "1e20")),
         "[WARN ] [USD     ] Skipping light '/Lamp': its transform scales its radius 0.5 to 5e+19, beyond 2e+09"},
        // A negative intensity gives no light (the fallback lights stand in).
        {"USD sphere light intensity -30",
         stage("sphere-30.usda", usd_lamp("SphereLight", "float inputs:intensity = -30", "0.25, 0.5, 4")),
         "[WARN ] [USD     ] Skipping light '/Lamp': intensity -30: the light gives no light"},
        {"package light intensity -30",
         package("lamp-30.lmk", [](lmk_pack::Package_Desc* p) { p->lights[0].intensity = -30; }),
         "[WARN ] [LMK     ] Light \"Lamp\" left out: intensity -30: the light gives no light"},
        // The widest view kept shows the box smaller than a pixel.
        {"USD vertical aperture 1e38", stage("aperture38.usda", distant(""), "float verticalAperture = 1e38"),
         "[WARN ] [USD     ] Camera '/Cam': vertical aperture 1e+38 brought to 100000 (a field of view of 179.9 "
         "degrees, the widest kept)",
         false},
        {"package sun exposure 130", infinite("sun130.lmk", 0, "Sun", 2, 130),
         "[WARN ] [LMK     ] Light \"Sun\": exposure 130 brought to 63 (intensity x 2^exposure comes to 2.7e+39" +
             brightest},
        {"package sun intensity 1e38", infinite("sun38.lmk", 0, "Sun", 1e38f, 0),
         "[WARN ] [LMK     ] Light \"Sun\": exposure 0 brought to -62.24 (intensity x 2^exposure comes to 1e+38" +
             brightest},
        {"package sun size nan", infinite("sun_nan.lmk", 0, "Sun", 2, 0, NAN),
         "[WARN ] [LMK     ] Light \"Sun\": size nan replaced by 0.00951204"},
        {"package sun size -1", infinite("sun-1.lmk", 0, "Sun", 2, 0, -1),
         "[WARN ] [LMK     ] Light \"Sun\": size -1 replaced by 0.00951204"},
        {"package sun size 1e30", infinite("sun30.lmk", 0, "Sun", 2, 0, 1e30f),
         "[WARN ] [LMK     ] Light \"Sun\": size 1e+30 brought to 3.13959"},
        {"package environment exposure 130", infinite("env130.lmk", 6, "Env", 1, 130),
         "[WARN ] [LMK     ] Light \"Env\": exposure 130 brought to 64 (intensity x 2^exposure comes to 1.4e+39" +
             brightest},
        {"package environment intensity 1e38", infinite("env38.lmk", 6, "Env", 1e38f, 0),
         "[WARN ] [LMK     ] Light \"Env\": exposure 0 brought to -62.24 (intensity x 2^exposure comes to 1e+38" +
             brightest},
        {"package sky exposure 130", infinite("sky130.lmk", 7, "Sky", 1, 130),
         "[WARN ] [LMK     ] Light \"Sky\": exposure 130 brought to 64 (intensity x 2^exposure comes to 1.4e+39" +
             brightest},
        {"package sky intensity 1e38", infinite("sky38.lmk", 7, "Sky", 1e38f, 0),
         "[WARN ] [LMK     ] Light \"Sky\": exposure 0 brought to -62.24 (intensity x 2^exposure comes to 1e+38" +
             brightest},
        {"package world strength 1e38",
         package("world38.lmk",
                 [](lmk_pack::Package_Desc* p) {
                     p->lights.clear();
                     p->world_color = {1, 1, 1};
                     p->world_strength = 1e38f;
                 }),
         "[WARN ] [LMK     ] Light \"World\": exposure 0 brought to -62.24 (intensity x 2^exposure comes to 1e+38" +
             brightest},
        {"package world strength nan",
         package("world_nan.lmk",
                 [](lmk_pack::Package_Desc* p) {
                     p->world_color = {1, 1, 1};
                     p->world_strength = NAN;
                 }),
         "[WARN ] [LMK     ] Light \"World\" left out: its intensity nan is not finite"},
        {"package disk height -1", facing("disk-1.lmk", 4, 1, -1),
         "[WARN ] [LMK     ] Light \"Lamp\": height -1 replaced by its width 1"},
        {"package rect width 0", facing("rect0.lmk", 2, 0, 1),
         "[WARN ] [LMK     ] Light \"Lamp\": its area is 0 (width 0, height 1): it shines from the smallest area "
         "kept, 0.0001"},
    };
    auto render = [&](const std::string& scene, const std::string& out) {
        std::filesystem::remove(out);
        return run_program("LUMAREK_SPP=2 LUMAREK_VIEWPORT_WIDTH=48 LUMAREK_VIEWPORT_HEIGHT=27 LUMAREK_OUTPUT_PATH=" + out,
                           scene);
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = d + "/case_" + std::to_string(n++) + ".png";
        const Program_Run r = render(c.scene, out);
        SKIP_WITHOUT_SCENE_UPLOAD(r);
        ASSERT_EQ(r.code, 0) << r.output;
        expect_named_once(r, c.log);
        if (c.shows) expect_not_black(out, r);
    }
    // A dome kept at the brightest is brought into view by the camera's
    // exposure at the farthest it reaches: the scene as the plain dome shows
    // it.
    const std::string plain_out = d + "/plain_dome.png";
    ASSERT_EQ(render(stage("dome.usda", dome("")), plain_out).code, 0);
    image::Image plain;
    ASSERT_TRUE(image::load_image_from_file_into(plain_out, &plain, std::pmr::get_default_resource()));
    const Rgb expected = mean(plain, 0, 0, plain.width, plain.height);
    image::image_free(&plain);
    for (const char* inputs : {"float inputs:exposure = 130", "float inputs:intensity = 1e38"}) {
        SCOPED_TRACE(inputs);
        const std::string out = d + "/brought_into_view.png";
        const Program_Run r = render(stage("dome_seen.usda", dome(inputs), "float exposure = -64"), out);
        ASSERT_EQ(r.code, 0) << r.output;
        image::Image img;
        ASSERT_TRUE(image::load_image_from_file_into(out, &img, std::pmr::get_default_resource())) << r.output;
        const Rgb seen = mean(img, 0, 0, img.width, img.height);
        image::image_free(&img);
        EXPECT_NEAR(seen.r + seen.g + seen.b, expected.r + expected.g + expected.b,
                    0.05 * (expected.r + expected.g + expected.b));
        EXPECT_LT(seen.r + seen.g + seen.b, 3 * 250.0) << "white: not brought into view";
    }
    std::filesystem::remove_all(dir);
}

TEST(Program, UsdFilesThatDoNotOpenExitWithTheFailedSceneCode) {
    const std::string dir = lmk_test::fresh_dir("program_bad_usd").string();
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"broken.usda", "#usda 1.0\ndef Xform \"A\" {\n  double3 xformOp:translate = (1, 2\n",
         "its content cannot be read (line 4: "},
        {"picture.usda", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
         "its content cannot be read (line 1: Missing '#usda' magic header"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir + "/" + k.name;
        std::ofstream(path, std::ios::binary) << k.bytes;
        Program_Run r = run_program("LUMAREK_FRAME_LIMIT=1", path);
        EXPECT_EQ(r.code, 3) << r.output;
        EXPECT_NE(r.output.find("<--- [Load USD Scene (" + path + ")] FAILED after "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(k.reason), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("FAILED"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
    std::filesystem::remove_all(dir);
}

TEST(Program, RendersTheCorpusTeapot) {
    LMK_NEED_CORPUS();
    const std::string out = lmk_test::process_file("program_teapot.png");
    std::filesystem::remove(out);
    Program_Run r = run_program("LUMAREK_SPP=4 LUMAREK_VIEWPORT_WIDTH=64 LUMAREK_VIEWPORT_HEIGHT=36 "
                                "LUMAREK_OUTPUT_PATH=" + out,
                                lmk_test::corpus_path("usd/full_assets/Teapot/Teapot.usd"));
    SKIP_WITHOUT_SCENE_UPLOAD(r);
    ASSERT_EQ(r.code, 0) << r.output;
    image::Image img;
    ASSERT_TRUE(image::load_image_from_file_into(out, &img, std::pmr::get_default_resource()));
    // The lime-green ceramic teapot fills the middle of the frame.
    const Rgb middle = mean(img, 24, 12, 40, 24);
    EXPECT_GT(middle.g, 60.0);
    EXPECT_GT(middle.g, 1.5 * middle.b);
    image::image_free(&img);
    std::filesystem::remove(out);
}

// A scene file the program refuses is named once with why: one line from the
// road that found it, and the load's own failed line at most, in plain words
// (no code names of a reader); the run falls back to the empty scene with a
// warning and ends as failed.
TEST(Program, ARefusedSceneFileIsNamedOnceWithItsReason) {
    const std::filesystem::path dir = lmk_test::fresh_dir("program_refusals");
    const std::string d = dir.string();
    std::filesystem::create_directories(dir / "folder.lmk");  // a package folder without its manifest
    std::filesystem::create_symlink("/dev/zero", dir / "zero.mtlx");
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::ofstream(dir / "loose.lmk") << "not a package";
    std::ofstream(dir / "broken.usda") << "#usda 1.0\ndef \"X\" ( = ) {}\n";
    // A folder the user may not look into, whatever it holds.
    std::filesystem::create_directories(dir / "locked");
    std::ofstream(dir / "locked" / "scene.usda") << "#usda 1.0\n";
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    // MaterialX documents that give nothing to render.
    const auto mtlx = [](const std::string& body) {
        return "<?xml version=\"1.0\"?>\n<materialx version=\"1.39\">\n" + body + "</materialx>\n";
    };
    std::ofstream(dir / "definitions.mtlx")
        << mtlx("<nodedef name=\"ND_x\" node=\"x\"><output name=\"out\" type=\"float\"/></nodedef>\n");
    std::ofstream(dir / "unbound.mtlx") << mtlx("<surfacematerial name=\"M\" type=\"material\"/>\n");
    std::ofstream(dir / "no_emission.mtlx") << mtlx("<surface name=\"S\" type=\"surfaceshader\"/>\n");
    const std::string not_regular = "it is not a regular file (a device, pipe or socket)";
    struct Case {
        std::string path;
        std::vector<std::string> errors;  // the run's ERROR lines, in order: a part of each
        std::string reason = {};          // when set, the end of every ERROR line
        bool as_user = false;             // run where file permissions hold (not as root)
    };
    // A refused MaterialX document's two lines, both with the reason.
    const auto refused_mtlx = [](const std::string& path, const std::string& reason) {
        return Case{path,
                    {"<--- [Ingesting MaterialX " + path + "] FAILED after ",
                     "<--- [Load MaterialX Scene (" + path + ")] FAILED after "},
                    " \u2014 " + reason};
    };
    std::vector<Case> cases = {
        {d + "/folder.lmk",
         {"<--- [Load LMK Package (folder.lmk)] FAILED after ",
          "<--- [Load LMK Scene (" + d + "/folder.lmk)] FAILED after "}},
        {d + "/zero.mtlx",
         {"Failed to read MaterialX file '" + d + "/zero.mtlx': " + not_regular,
          "<--- [Load MaterialX Scene (" + d + "/zero.mtlx)] FAILED after "}},
        {d + "/loose.lmk",
         {"Error: '" + d + "/loose.lmk' is not a valid LMK package directory (it is not in a scene package (no "
          "scene.lmk beside it))",
          "<--- [Load LMK Scene (" + d + "/loose.lmk)] FAILED after "}},
        {d + "/broken.usda",
         {"<--- [Load USD Stage (broken.usda)] FAILED after ",
          "<--- [Load USD Scene (" + d + "/broken.usda)] FAILED after "}},
        {d + "/pipe", {"Scene path " + d + "/pipe cannot be opened: " + not_regular}},
        {d + "/zero", {"Scene path " + d + "/zero cannot be opened: " + not_regular}},
        {d + "/locked", {"Scene path " + d + "/locked cannot be opened: it is not readable (permission denied)"}, "",
         true},
        refused_mtlx(d + "/definitions.mtlx", "it holds no material or surface shader to render (it holds 1 node "
                                              "definition and no node graph, as a definition library does)"),
        refused_mtlx(d + "/unbound.mtlx", "its material \"M\" has no surface shader connected"),
        refused_mtlx(d + "/no_emission.mtlx",
                     "its surface shader \"S\" (surface) could not be lowered to a node graph"),
    };
    // A library document of the corpus, as a user may open it by mistake.
    if (const std::string library = lmk_test::optional_corpus_path("materialx/libraries/stdlib/stdlib_defs.mtlx");
        !library.empty())
        cases.push_back(refused_mtlx(library, "it holds no material or surface shader to render (it holds 703 node "
                                              "definitions and no node graph, as a definition library does)"));
    // Root reads every folder: its runs that must meet the folder's mode run
    // as the user nobody, with a home, cache and temporary folder of its own.
    std::string as_user_env, as_user_exe = PROGRAM;
    if (::geteuid() == 0) {
        const std::filesystem::path own = lmk_test::fresh_dir("program_refusals_user");
        for (const char* sub : {"", "home", "cache", "tmp"}) {
            std::filesystem::create_directories(own / sub);
            ASSERT_EQ(::chown((own / sub).c_str(), 65534, 65534), 0);
        }
        std::filesystem::permissions(own / "cache", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        as_user_env = "HOME=" + (own / "home").string() + " XDG_CACHE_HOME=" + (own / "cache").string() +
                      " TMPDIR=" + (own / "tmp").string() + " ";
        as_user_exe = "setpriv --reuid=65534 --regid=65534 --clear-groups " + PROGRAM;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Program_Run r = c.as_user ? run_program(as_user_env + "LUMAREK_FRAME_LIMIT=1", c.path, as_user_exe)
                                        : run_program("LUMAREK_FRAME_LIMIT=1", c.path);
        EXPECT_EQ(r.code, 3) << r.output;
        std::vector<std::string> errors;
        for (size_t at = r.output.find("[ERROR]"); at != std::string::npos; at = r.output.find("[ERROR]", at + 1))
            errors.push_back(r.output.substr(at, r.output.find('\n', at) - at));
        ASSERT_EQ(errors.size(), c.errors.size()) << r.output;
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
            EXPECT_TRUE(errors[i].ends_with(c.reason)) << errors[i];
        }
        EXPECT_EQ(r.output.find("Unsupported scene file extension"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("does not contain a recognized scene"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("(error: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("[WARN ] [SCENE   ] Falling back to Empty Scene..."), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
}

// Paths that name no scene, in the words of the road they came by: an image
// named by LUMAREK_SCENE becomes a texture of the empty scene and the run ends
// normally; a folder without a scene, and an image that does not decode, end
// as failed runs that say what happened.
TEST(Program, ScenePathRoadsSayWhatHappened) {
    LMK_NEED_CORPUS();
    const std::string dir = lmk_test::fresh_dir("program_roads").string();
    std::filesystem::create_directories(dir + "/no_scene_here");
    std::ofstream(dir + "/not_a_picture.jpg") << "words, not pixels";
    const std::string image = lmk_test::corpus_path("png/basn2c08.png");
    struct Case {
        std::string env, args;
        int code;
        std::vector<std::string> said, not_said;
    };
    const Case cases[] = {
        {"LUMAREK_FRAME_LIMIT=2 LUMAREK_SCENE=" + image, "", 0,
         {"Loading Empty Scene...", "Loaded image file \"basn2c08.png\" named by LUMAREK_SCENE into texture slot 0"},
         {"Unsupported scene file extension", "Falling back to Empty Scene"}},
        {"LUMAREK_FRAME_LIMIT=1", dir + "/no_scene_here", 3,
         {"Directory given on the command line does not contain a recognized scene (.lmk or .usd/.usda): " + dir +
          "/no_scene_here",
          "[WARN ] [SCENE   ] Falling back to Empty Scene..."},
         {"Dropped directory"}},
        {"LUMAREK_FRAME_LIMIT=1", dir + "/not_a_picture.jpg", 3,
         {"Image \"" + dir + "/not_a_picture.jpg\" not used as a texture: its content is not an image format",
          "Falling back to Empty Scene..."},
         {"texture slot", "Unsupported scene file extension"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env + " " + c.args);
        Program_Run r = run_program(c.env, c.args);
        SKIP_WITHOUT_SCENE_UPLOAD(r);
        EXPECT_EQ(r.code, c.code) << r.output;
        for (const std::string& line : c.said) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
        for (const std::string& line : c.not_said)
            EXPECT_EQ(r.output.find(line), std::string::npos) << line << "\n" << r.output;
        EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
    }
    std::filesystem::remove_all(dir);
}

// A start on a machine where nothing can be compiled (the temporary folder
// the compiler writes into is missing, a file, read-only or full) ends with
// the kernels' exit code and the reason, not with an abort, and writes no
// image: the program as built, whose shader layer beside it holds the kernels
// and the interface shaders (so only the scene's materials, and then the
// empty scene's default material, need the compiler), and a copy of it with
// no layer, which must compile everything. Each run starts from a fresh empty
// shader cache, so nothing compiled before serves. The read-only and full
// folders are tmpfs mounts where this process may mount, else a folder
// read-only by its mode where the process is not root; rows that cannot be
// made here are skipped with a line saying so.
TEST(Program, AStartThatCannotCompileEndsWithTheKernelsCodeAndTheReason) {
    const std::filesystem::path dir = lmk_test::fresh_dir("program_no_compile");
    std::ofstream(dir / "a_file") << "not a folder";
    const std::filesystem::path copy = dir / "bin" / "lumarek";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(PROGRAM, copy);
    ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::path(PROGRAM).parent_path() / "shaders"))
        << "the program is built with its shader layer beside it";
    enum class Make { Nothing, Mount_Read_Only, Mount_Full, Mode_Read_Only };
    struct Case {
        std::filesystem::path tmpdir;
        Make make;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "missing", Make::Nothing, "cannot make a temporary directory: No such file or directory"},
        {dir / "a_file", Make::Nothing, "cannot make a temporary directory: Not a directory"},
        {dir / "read_only", Make::Mount_Read_Only, "cannot make a temporary directory: Read-only file system"},
        {dir / "read_only_by_mode", Make::Mode_Read_Only, "cannot make a temporary directory: Permission denied"},
        {dir / "full", Make::Mount_Full, "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir.string());
        const bool mounted = c.make == Make::Mount_Read_Only || c.make == Make::Mount_Full;
        if (mounted) {
            std::filesystem::create_directories(c.tmpdir);
            const unsigned long flags = c.make == Make::Mount_Read_Only ? MS_RDONLY : 0;
            if (mount("tmpfs", c.tmpdir.c_str(), "tmpfs", flags, "mode=0700,size=64k") != 0) {
                std::printf("skipped: %s: mounting a tmpfs is not permitted here (%s)\n", c.tmpdir.c_str(),
                            strerror(errno));
                continue;
            }
            if (c.make == Make::Mount_Full) {
                std::ofstream filler(c.tmpdir / "filler", std::ios::binary);
                const std::string block(4096, 'x');
                while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
                }
            }
        } else if (c.make == Make::Mode_Read_Only) {
            if (geteuid() == 0) {
                std::printf("skipped: %s: root writes a folder whatever its mode\n", c.tmpdir.c_str());
                continue;
            }
            std::filesystem::create_directories(c.tmpdir);
            std::filesystem::permissions(c.tmpdir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        }
        for (const std::filesystem::path& exe : {std::filesystem::path(PROGRAM), copy}) {
            SCOPED_TRACE(exe.string());
            lmk_test::Shader_Cache cache;
            const std::string out = (dir / "out.png").string();
            Program_Run r = run_program("XDG_CACHE_HOME=" + cache.root().string() + " TMPDIR=" + c.tmpdir.string() +
                                            " LUMAREK_SPP=2 LUMAREK_OUTPUT_PATH=" + out,
                                        std::string(LMK_SOURCE_DIR) + "/resources/Simple.lmk", exe.string());
            EXPECT_EQ(r.code, test::EXIT_NO_KERNELS) << r.output;
            // The line that says so names the reason.
            const size_t said = r.output.find("could not be compiled: ");
            const std::string line =
                said == std::string::npos ? std::string() : r.output.substr(said, r.output.find('\n', said) - said);
            EXPECT_NE(line.find(c.reason), std::string::npos) << r.output;
            // Said once: no line claims an earlier version of the default
            // material is shown (there is none).
            EXPECT_EQ(r.output.find("the previous version is shown"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(CLEAN_REPORT), std::string::npos) << r.output;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        if (mounted) EXPECT_EQ(umount2(c.tmpdir.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
}

// LUMAREK_KEEP_LOADED_SHADERS is a switch like the others: "1" keeps the
// compiled files the run loaded beside the shader cache, "0" leaves none.
TEST(Program, KeepLoadedShadersIsReadAsASwitch) {
    for (const auto& [value, kept] : {std::pair{"0", false}, std::pair{"1", true}}) {
        SCOPED_TRACE(value);
        const std::filesystem::path cache = lmk_test::fresh_dir("keep_loaded");
        const Program_Run r = run_program("XDG_CACHE_HOME=" + cache.string() + " LUMAREK_FRAME_LIMIT=1 " +
                                              "LUMAREK_KEEP_LOADED_SHADERS=" + value,
                                          "");
        EXPECT_EQ(r.code, 0) << r.output;
        size_t loaded = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(cache))
            loaded += e.path().filename().string().starts_with(".lmk-load-");
        EXPECT_EQ(loaded > 0, kept) << loaded << " loaded files kept";
    }
}

}  // namespace
