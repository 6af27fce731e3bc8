#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/busy.h"
#include "common/memory.h"

namespace {

struct Seen {
    std::vector<std::string> steps;
    std::vector<uint64_t> done, total;
    std::thread::id thread;
    int nested_calls = 0;
};

void record(void* user, const common::Busy_Status& s) {
    Seen* seen = static_cast<Seen*>(user);
    seen->steps.emplace_back(s.step);
    seen->done.push_back(s.done);
    seen->total.push_back(s.total);
    seen->thread = std::this_thread::get_id();
    // A step started from inside the hook runs inline, without the hook.
    bool ran = false;
    common::run_busy_step("nested", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(common::busy_hook_active());
}

TEST(Busy_Step, WithoutHookRunsInlineOnTheCallingThread) {
    common::set_busy_hook(nullptr, nullptr);
    std::thread::id ran_on;
    common::run_busy_step("step", [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The work runs on another thread, the hook on the calling one (at least once,
// then about every poll interval) with the step's progress, and the work has
// finished when the call returns.
TEST(Busy_Step, HookDrawsWhileWorkRunsElsewhere) {
    Seen seen;
    common::set_busy_hook(record, &seen);
    EXPECT_TRUE(common::busy_hook_active());
    std::atomic<uint64_t> units{0};
    std::thread::id worker;
    common::run_busy_step(
        "Counting",
        [&] {
            worker = std::this_thread::get_id();
            // No hook on the helper thread: steps there run inline.
            EXPECT_FALSE(common::busy_hook_active());
            for (int i = 0; i < 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(common::BUSY_POLL_MS));
                units.fetch_add(1);
            }
        },
        [&](uint64_t* done, uint64_t* total) {
            *done = units.load();
            *total = 4;
        });
    common::set_busy_hook(nullptr, nullptr);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(units.load(), 4u);
    ASSERT_GE(seen.steps.size(), 2u);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    for (size_t i = 0; i < seen.steps.size(); ++i) {
        EXPECT_EQ(seen.steps[i], "Counting");
        EXPECT_EQ(seen.total[i], 4u);
        if (i) EXPECT_GE(seen.done[i], seen.done[i - 1]);
    }
    EXPECT_EQ(seen.done.front(), 0u);
}

// Even work that is over at once is shown: the hook is called before the
// step waits for it (more calls follow only if the helper thread is slow to
// start, as on a loaded machine).
TEST(Busy_Step, ShortStepStillShowsOnce) {
    Seen seen;
    common::set_busy_hook(record, &seen);
    common::run_busy_step("Quick", [] {});
    common::set_busy_hook(nullptr, nullptr);
    ASSERT_GE(seen.steps.size(), 1u);
    for (size_t i = 0; i < seen.steps.size(); ++i) {
        EXPECT_EQ(seen.steps[i], "Quick");
        EXPECT_EQ(seen.total[i], 0u);
    }
}

// A frame that throws while the work runs: a frame the memory cannot hold
// (std::bad_alloc) is skipped and the next one drawn, and the step returns
// as usual; anything else leaves the step, but only once the work has ended
// and its helper thread was joined (a thread left joinable would abort the
// run without a word).
TEST(Busy_Step, AFrameThatThrowsLeavesTheHelperJoined) {
    struct Frames {
        int calls = 0;
        bool bad_alloc = true;  // what the first frame throws; a runtime_error otherwise
    };
    for (const bool bad_alloc : {true, false}) {
        SCOPED_TRACE(bad_alloc ? "bad_alloc" : "runtime_error");
        Frames frames{0, bad_alloc};
        common::set_busy_hook(
            [](void* user, const common::Busy_Status&) {
                Frames* f = static_cast<Frames*>(user);
                if (f->calls++ > 0) return;
                if (f->bad_alloc) throw std::bad_alloc();
                throw std::runtime_error("the frame failed");
            },
            &frames);
        std::atomic<bool> work_ended{false};
        bool left_with_error = false;
        try {
            common::run_busy_step("Loading scene", [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(4 * common::BUSY_POLL_MS));
                work_ended = true;
            });
        } catch (const std::runtime_error&) {
            left_with_error = true;
        }
        // Steps go on after it, with frames.
        int later = frames.calls;
        common::run_busy_step("Next",
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(2 * common::BUSY_POLL_MS)); });
        common::set_busy_hook(nullptr, nullptr);
        EXPECT_TRUE(work_ended);
        EXPECT_EQ(left_with_error, !bad_alloc);
        if (bad_alloc) EXPECT_GE(later, 2) << "the frames after the one skipped are drawn";
        EXPECT_GT(frames.calls, later);
    }
}

// A step's memory account (the calling thread's load or step) holds what
// the step's work could not allocate, on the helper it runs on, and not what
// a frame drawn meanwhile could not: the step is refused for its own
// failures alone. The work ends only once a frame has been drawn while it
// ran (and has failed, where the case says so).
TEST(Busy_Step, TheStepsAccountHoldsItsWorksFailuresNotTheFrames) {
    struct Case {
        bool work_fails, frame_fails;
    } cases[] = {{true, false}, {false, true}, {false, false}};
    struct Frames {
        bool fail = false;
        std::atomic<int> drawn{0};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "work fails: " << c.work_fails << ", frame fails: " << c.frame_fails);
        Frames frames;
        frames.fail = c.frame_fails;
        common::set_busy_hook(
            [](void* user, const common::Busy_Status&) {
                Frames* f = static_cast<Frames*>(user);
                if (f->fail) common::note_unmade("the frame's image could not be made");
                f->drawn.fetch_add(1);
            },
            &frames);
        const common::Load_Scope account;
        int drawn_while_working = 0;
        common::run_busy_step("Handing the scene over", [&] {
            while (frames.drawn.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            drawn_while_working = frames.drawn.load();
            if (c.work_fails) common::note_unmade("the meshes could not be put on the device");
        });
        common::set_busy_hook(nullptr, nullptr);
        ASSERT_GE(drawn_while_working, 1);
        EXPECT_EQ(account.ran_out(), c.work_fails);
        EXPECT_EQ(account.first_unmade(), c.work_fails ? "the meshes could not be put on the device" : "");
    }
}

}  // namespace
