// Option parsing over (environment, command line): precedence of the frame
// and sample variables, integer reading, size thresholds, switch values, and
// the warning that names a number that cannot be used.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/memory.h"
#include "main/app.h"
#include "main/main_internal.h"
#include "support/log_capture.h"

namespace {

using Env = std::map<std::string, std::string>;

// Adapts an Env map to the lookup callback of the parser; `user` is the map that parse passes in.
// A name that is missing gives an empty result, while a name set to "" gives true with an empty
// text. The precedence tests rest on that difference, since a variable set to nothing still counts
// as found.
test::Env_Value lookup(std::string_view name, std::pmr::memory_resource*, void* user) {
    const Env& env = *static_cast<const Env*>(user);
    auto it = env.find(std::string(name));
    if (it == env.end()) return {};
    return {true, it->second};
}

// Runs the real parser over a map in place of the process environment, so no test depends on
// variables set outside. The callback takes a plain void*, hence the const_cast; lookup restores
// the const and only reads. The default command line holds just the program name, so no scene path
// comes from it. The map is often a temporary that ends with the calling statement, so options
// read later must not point into it.
test::App_Options parse(const Env& env, std::vector<const char*> argv = {"lumarek"}) {
    return test::_parse_cli_and_env_settings(std::pmr::get_default_resource(), argv, lookup,
                                             const_cast<Env*>(&env));
}

TEST(Options, FrameLimitSamplesAndBenchmark) {
    struct Case {
        Env env;
        int32_t frame_limit;
        int32_t target_spp;
        bool benchmark;
    };
    // Frame variables are tried in the order LUMAREK_FRAME_LIMIT, LUMAREK_BENCHMARK_FRAMES,
    // LUMAREK_MAX_FRAMES, and LUMAREK_SPP comes before LUMAREK_SAMPLES. The same count means
    // different things by its source: 50 from LUMAREK_BENCHMARK_FRAMES turns benchmark on, 9 from
    // LUMAREK_MAX_FRAMES does not. The prefixes choose the base: 0x20 is 2*16 = 32, 0b101 is 4+1 =
    // 5, and 0z10 is base twelve, 1*12+0 = 12.
    const Case cases[] = {
        {{}, 0, 0, false},
        // An empty frame limit still stops the search.
        {{{"LUMAREK_FRAME_LIMIT", ""}, {"LUMAREK_BENCHMARK_FRAMES", "50"}}, 0, 0, false},
        {{{"LUMAREK_BENCHMARK_FRAMES", "50"}}, 50, 0, true},
        {{{"LUMAREK_BENCHMARK_FRAMES", ""}, {"LUMAREK_MAX_FRAMES", "9"}}, 0, 0, false},
        {{{"LUMAREK_MAX_FRAMES", "9"}}, 9, 0, false},
        {{{"LUMAREK_FRAME_LIMIT", "0x20"}}, 32, 0, false},
        {{{"LUMAREK_FRAME_LIMIT", "0b101"}}, 5, 0, false},
        {{{"LUMAREK_FRAME_LIMIT", "0z10"}}, 12, 0, false},
        {{{"LUMAREK_FRAME_LIMIT", "1_000"}}, 1000, 0, false},
        // Values past the 32-bit field saturate instead of wrapping.
        {{{"LUMAREK_FRAME_LIMIT", "99999999999"}}, INT32_MAX, 0, false},
        {{{"LUMAREK_SPP", "4"}}, 0, 4, true},
        {{{"LUMAREK_SPP", ""}, {"LUMAREK_SAMPLES", "64"}}, 0, 0, false},
        {{{"LUMAREK_SAMPLES", "64"}}, 0, 64, true},
        // The sample variables switch benchmark on but never off.
        {{{"LUMAREK_BENCHMARK_FRAMES", "3"}, {"LUMAREK_SPP", ""}}, 3, 0, true},
    };
    for (const Case& c : cases) {
        test::App_Options o = parse(c.env);
        // The label shows only the first variable in the map's alphabetical order, not the one
        // that decides: the row with an empty frame limit is labelled LUMAREK_BENCHMARK_FRAMES=50.
        // The empty map needs its own label because begin() must not be dereferenced there.
        std::string where = c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
        EXPECT_EQ(o.frame_limit, c.frame_limit) << where;
        EXPECT_EQ(o.target_spp, c.target_spp) << where;
        EXPECT_EQ(o.benchmark, c.benchmark) << where;
    }
}

// A value that is not a whole number (trailing letters, no digit, past the
// 64-bit range), or a count of 0 or below, is named in one warning and leaves
// the defaults: no frame limit, no sample target, no benchmark mode. The
// first variable found still decides, as for a usable value. The options
// keep what was named, for the message of a run that nothing would end.
TEST(Options, AnUnusableNumberIsNamedAndKeepsTheDefault) {
    struct Case {
        Env env;
        // Text that must occur in the log. It has to begin with the variable's name, because the
        // prefix check on unusable_counts below compares from its first character; the reason at
        // the end may be left out.
        std::string warning;
    };
    const Case cases[] = {
        {{{"LUMAREK_SPP", "3abc"}}, R"(LUMAREK_SPP="3abc" is not a whole number: kept the default (no sample target))"},
        {{{"LUMAREK_SAMPLES", "64 "}}, R"(LUMAREK_SAMPLES="64 " is not a whole number)"},
        {{{"LUMAREK_SPP", "x"}, {"LUMAREK_SAMPLES", "64"}}, R"(LUMAREK_SPP="x")"},
        {{{"LUMAREK_FRAME_LIMIT", "12abc"}}, R"(LUMAREK_FRAME_LIMIT="12abc" is not a whole number: kept the default (no frame limit))"},
        {{{"LUMAREK_FRAME_LIMIT", "abc"}, {"LUMAREK_MAX_FRAMES", "9"}}, R"(LUMAREK_FRAME_LIMIT="abc")"},
        {{{"LUMAREK_FRAME_LIMIT", "0x"}}, R"(LUMAREK_FRAME_LIMIT="0x")"},
        {{{"LUMAREK_FRAME_LIMIT", "99999999999999999999999"}}, R"(LUMAREK_FRAME_LIMIT="99999999999999999999999")"},
        {{{"LUMAREK_BENCHMARK_FRAMES", "5 frames"}}, R"(LUMAREK_BENCHMARK_FRAMES="5 frames")"},
        {{{"LUMAREK_MAX_FRAMES", "1.5"}}, R"(LUMAREK_MAX_FRAMES="1.5")"},
        {{{"LUMAREK_SPP", "0"}}, R"(LUMAREK_SPP="0" is not a count from 1 up: kept the default (no sample target))"},
        {{{"LUMAREK_SPP", "-4"}}, R"(LUMAREK_SPP="-4" is not a count from 1 up: kept the default (no sample target))"},
        {{{"LUMAREK_SAMPLES", "0x0"}}, R"(LUMAREK_SAMPLES="0x0" is not a count from 1 up)"},
        {{{"LUMAREK_FRAME_LIMIT", "0"}}, R"(LUMAREK_FRAME_LIMIT="0" is not a count from 1 up: kept the default (no frame limit))"},
        {{{"LUMAREK_FRAME_LIMIT", "-5"}}, R"(LUMAREK_FRAME_LIMIT="-5" is not a count from 1 up: kept the default (no frame limit))"},
        {{{"LUMAREK_FRAME_LIMIT", "-99999999999"}}, R"(LUMAREK_FRAME_LIMIT="-99999999999" is not a count from 1 up)"},
        {{{"LUMAREK_BENCHMARK_FRAMES", "0"}}, R"(LUMAREK_BENCHMARK_FRAMES="0" is not a count from 1 up)"},
        {{{"LUMAREK_MAX_FRAMES", "-1"}}, R"(LUMAREK_MAX_FRAMES="-1" is not a count from 1 up)"},
    };
    for (const Case& c : cases) {
        // Made before the parse and anew for each row, so that the count below covers this row's
        // warnings alone.
        lmk_test::Log_Capture log(logging::Level::Warn);
        test::App_Options o = parse(c.env);
        const std::string where = c.env.begin()->first + "=" + c.env.begin()->second;
        EXPECT_EQ(o.frame_limit, 0) << where;
        EXPECT_EQ(o.target_spp, 0) << where;
        EXPECT_FALSE(o.benchmark) << where;
        // Exactly one also rules out a second warning about the variable that was passed over, as
        // in the row where LUMAREK_SPP="x" hides a usable LUMAREK_SAMPLES.
        EXPECT_EQ(log.count("[WARN"), 1u) << where << "\n" << log.text();
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        // Each warning starts with the variable and its value, as kept.
        EXPECT_FALSE(o.unusable_counts.empty()) << where;
        // rfind from position 0 can match only at the start, so this is a prefix test:
        // LUMAREK_SPP="0" must open the whole warning. An empty string would pass it too, which is
        // why emptiness is ruled out first.
        EXPECT_EQ(c.warning.rfind(o.unusable_counts, 0), 0u) << o.unusable_counts;
    }
    // Two at once are named together; a usable count keeps its place.
    const test::App_Options both = parse({{"LUMAREK_FRAME_LIMIT", "0"}, {"LUMAREK_SPP", "x"}});
    // The frame variable is named before the sample variable.
    EXPECT_EQ(both.unusable_counts, R"(LUMAREK_FRAME_LIMIT="0" and LUMAREK_SPP="x")");
    const test::App_Options one = parse({{"LUMAREK_FRAME_LIMIT", "3"}, {"LUMAREK_SPP", "-1"}});
    EXPECT_EQ(one.frame_limit, 3);
    EXPECT_EQ(one.target_spp, 0);
    EXPECT_EQ(one.unusable_counts, R"(LUMAREK_SPP="-1")");
    // The sizes say the same with their own defaults; a usable value and an
    // empty one say nothing.
    const Case sizes[] = {
        {{{"LUMAREK_WINDOW_WIDTH", "800px"}}, R"(LUMAREK_WINDOW_WIDTH="800px" is not a number above 100: kept the default (1280))"},
        {{{"LUMAREK_WINDOW_HEIGHT", "100"}}, R"(LUMAREK_WINDOW_HEIGHT="100" is not a number above 100: kept the default (720))"},
        {{{"LUMAREK_VIEWPORT_WIDTH", "16"}}, R"(LUMAREK_VIEWPORT_WIDTH="16" is not a whole number from 17 up: kept the default (the render takes the viewport's size))"},
        {{{"LUMAREK_VIEWPORT_HEIGHT", "64x"}}, R"(LUMAREK_VIEWPORT_HEIGHT="64x")"},
    };
    for (const Case& c : sizes) {
        lmk_test::Log_Capture log(logging::Level::Warn);
        // The result is dropped because only the log matters here; the values these widths fall
        // back to are checked in WindowAndViewportSizes.
        parse(c.env);
        EXPECT_EQ(log.count("[WARN"), 1u) << log.text();
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    }
    lmk_test::Log_Capture quiet(logging::Level::Warn);
    // The values sit at the edge of what is accepted: 100.5 is just above the window's limit of
    // 100, and 17 is the smallest viewport size.
    const test::App_Options usable = parse({{"LUMAREK_SPP", "0x40"}, {"LUMAREK_FRAME_LIMIT", ""},
                                            {"LUMAREK_WINDOW_WIDTH", "100.5"}, {"LUMAREK_VIEWPORT_WIDTH", "17"},
                                            {"LUMAREK_VIEWPORT_HEIGHT", ""}});
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(usable.unusable_counts, "");
}

TEST(Options, IntegerReadingKeepsTheRangeAndReportsLeftovers) {
    EXPECT_EQ(test::parse_option_int("9223372036854775807").value, INT64_MAX);
    // One past INT64_MAX is refused, not saturated. The frame limit 99999999999 saturates only
    // because it fits in 64 bits and is then too large for its 32-bit field.
    EXPECT_FALSE(test::parse_option_int("9223372036854775808").consumed);
    // The magnitude of INT64_MIN is one more than INT64_MAX, so a reader that built the positive
    // number first and then negated it would overflow here.
    EXPECT_EQ(test::parse_option_int("-9223372036854775808").value, INT64_MIN);
    EXPECT_EQ(test::parse_option_int("0xFf").value, 255);
    EXPECT_TRUE(test::parse_option_int("0x40", false).consumed);
    // With false as the second argument a minus sign is refused, while the 0x prefix above is
    // still read.
    EXPECT_FALSE(test::parse_option_int("-5", false).consumed);
    EXPECT_FALSE(test::parse_option_int("", false).consumed);
}

TEST(Options, WindowAndViewportSizes) {
    struct Case {
        const char* value;
        float window;
        uint32_t viewport;
    };
    // Both widths get the same text but follow different rules. The window takes a decimal number
    // strictly above 100, so "100" keeps 1280 while "100.5" is used. The viewport takes a whole
    // number from 17 up, and 0 means that no size was set. "1e9" is therefore good for the window
    // only. 99999999999 exceeds the 32-bit viewport field and leaves 0, unlike the frame limit,
    // which saturates.
    const Case cases[] = {
        {"100", 1280.0f, 100}, {"100.5", 100.5f, 0}, {"800px", 1280.0f, 0}, {"16", 1280.0f, 0},
        {"17", 1280.0f, 17},   {"0x40", 1280.0f, 64}, {"64x", 1280.0f, 0},  {"+64", 1280.0f, 64},
        {"", 1280.0f, 0},      {"1e9", 1e9f, 0},     {"nan", 1280.0f, 0},    {"99999999999", 99999999999.0f, 0},
    };
    for (const Case& c : cases) {
        // The viewport height is set to a usable 36 and the window height is left unset, so the
        // checks below also show that a refused width does not disturb either height.
        test::App_Options o = parse({{"LUMAREK_WINDOW_WIDTH", c.value}, {"LUMAREK_VIEWPORT_WIDTH", c.value},
                                     {"LUMAREK_VIEWPORT_HEIGHT", "36"}});
        EXPECT_EQ(o.window_width, c.window) << c.value;
        EXPECT_EQ(o.window_height, 720.0f);
        EXPECT_EQ(o.viewport_width, c.viewport) << c.value;
        EXPECT_EQ(o.viewport_height, 36u);
    }
}

TEST(Options, NamesAndSwitchesAreExact) {
    struct Case {
        const char* value;
        Debug_View_Mode mode;
    };
    // A mode is given by name, by short name or by number, and case counts: "Normal" falls back to
    // Shaded, as the unknown number 9 does.
    const Case modes[] = {
        {"normal", Debug_View_Mode::World_Normal},   {"Normal", Debug_View_Mode::Shaded},
        {"geometry_normal", Debug_View_Mode::Geometry_Normal}, {"3", Debug_View_Mode::Linear_Depth},
        {"albedo", Debug_View_Mode::Base_Color},     {"rough", Debug_View_Mode::Roughness},
        {"pos", Debug_View_Mode::Position},          {"bary", Debug_View_Mode::Barycentrics},
        {"lobe_weight", Debug_View_Mode::Lobe_Weight}, {"0", Debug_View_Mode::Shaded},
        {"9", Debug_View_Mode::Shaded},
    };
    for (const Case& c : modes) EXPECT_EQ(parse({{"LUMAREK_DEBUG_RENDER", c.value}}).debug_render, c.mode) << c.value;

    for (const char* v : {"1", "true"}) {
        test::App_Options o = parse({{"LUMAREK_LOG_FPS", v}, {"LUMAREK_CAPTURE_VIEWPORT", v},
                                     {"LUMAREK_SPLIT_NODE_EDITOR", v}});
        EXPECT_TRUE(o.log_fps && o.capture_viewport && o.split_node_editor) << v;
    }
    // Only the exact texts "1" and "true" switch on; everything else here leaves the switch off
    // without regard to its meaning.
    for (const char* v : {"TRUE", "yes", "0", ""}) {
        test::App_Options o = parse({{"LUMAREK_LOG_FPS", v}, {"LUMAREK_CAPTURE_VIEWPORT", v},
                                     {"LUMAREK_SPLIT_NODE_EDITOR", v}});
        EXPECT_FALSE(o.log_fps || o.capture_viewport || o.split_node_editor) << v;
    }
    EXPECT_EQ(parse({{"LUMAREK_VIEWPORT_MODE", "fit_16_9"}}).viewport_mode, test::Viewport_Mode::Fit_16_9);
    EXPECT_EQ(parse({{"LUMAREK_VIEWPORT_MODE", "fixed_720p"}}).viewport_mode, test::Viewport_Mode::Fixed_720p);
    // The capital F matches no name, so the mode falls back to Fill_Panel.
    EXPECT_EQ(parse({{"LUMAREK_VIEWPORT_MODE", "Fit_16_9"}}).viewport_mode, test::Viewport_Mode::Fill_Panel);
}

TEST(Options, ScenePathAndOutput) {
    const Env env = {{"LUMAREK_SCENE", "from_env.lmk"}, {"LUMAREK_OUTPUT_PATH", "out.png"}};
    test::App_Options o = parse(env, {"lumarek", "from_argv.lmk"});
    EXPECT_EQ(o.scene_path, "from_argv.lmk");
    EXPECT_EQ(o.output_path, "out.png");
    // An empty argument counts as not given and the environment is asked next, unlike an empty
    // LUMAREK_FRAME_LIMIT, which ends its search.
    EXPECT_EQ(parse(env, {"lumarek", ""}).scene_path, "from_env.lmk");
    EXPECT_EQ(parse(env).scene_path, "from_env.lmk");
    EXPECT_EQ(parse({{"LUMAREK_SCENE", ""}, {"LUMAREK_OUTPUT_PATH", ""}}).scene_path, "");
    // The path is kept as given; trimming happens when it is opened.
    EXPECT_EQ(parse({}, {"lumarek", "  a.lmk "}).scene_path, "  a.lmk ");

    // The resource must be the one parse handed to the parser, since the strings are given back to
    // it. The paths must read as empty afterwards, not refer to released memory.
    test::_destroy_cli_and_env_settings(&o, std::pmr::get_default_resource());
    EXPECT_TRUE(o.scene_path.empty());
    EXPECT_TRUE(o.output_path.empty());
}

}  // namespace
