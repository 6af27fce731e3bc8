// The run's numbers as a headless run meets them: a frame limit that is not a
// number, and the frame-rate lines of a run with a sample target.

#include <gtest/gtest.h>

#include <string>

#include "main/app.h"
#include "scripted_run.h"

namespace {

using test::App_State;

// The first line of `text` holding `what`; empty when none does.
std::string line_with(const std::string& text, std::string_view what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) return {};
    const size_t start = text.rfind('\n', at) + 1;  // npos + 1 is 0
    return text.substr(start, text.find('\n', at) - start);
}

// A headless run's numbers as its log shows them (one run: a cold start of
// the test's empty shader cache is the cost). LUMAREK_FRAME_LIMIT=12abc is
// not twelve frames: the run names the value and keeps no frame limit. With
// LUMAREK_LOG_FPS=1 and LUMAREK_SPP=3000 the frame-rate lines count toward
// the 3000 samples the run stops at, not the settings' 5000.
TEST(RunOptions, TheLogShowsTheNumbersTheRunGoesBy) {
    int32_t frame_limit = -1;
    int64_t first = 0;
    const scripted_run::Run_Result r = scripted_run::run_scripted(
        {{"LUMAREK_FRAME_LIMIT", "12abc"}, {"LUMAREK_LOG_FPS", "1"}, {"LUMAREK_SPP", "3000"},
         {"LUMAREK_VIEWPORT_WIDTH", "32"}, {"LUMAREK_VIEWPORT_HEIGHT", "18"}},
        "", [&](App_State* app, int frame) {
            frame_limit = app->options.frame_limit;
            // A frame-rate line is logged every half second of the loop: the
            // run ends in the first frame past 0.6 s, which logs one if none
            // came yet.
            const int64_t now = test::monotonic_ns();
            if (frame == 0) first = now;
            if (now - first > 600'000'000) test::app_request_quit(app);
        });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(frame_limit, 0);
    const std::string warning =
        line_with(r.output, R"(LUMAREK_FRAME_LIMIT="12abc" is not a whole number: kept the default (no frame limit))");
    EXPECT_NE(warning.find("[WARN"), std::string::npos) << r.output;
    const std::string rate = line_with(r.output, "UI Frame Rate: ");
    EXPECT_NE(rate.find("/3000, "), std::string::npos) << r.output;
}

}  // namespace
