#pragma once
// The render queue held busy from the outside: a host call that waits until
// let go, so that the sample submitted after it stays in flight for as long
// as a test wants. A minute without being let go ends the hold all the same
// (a test that failed before it let go still ends); `ended` says the hold is
// over, however it ended.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "main/app.h"
#include "rhi/command.h"
#include "rhi/command_cpu.h"
#include "rhi/queue.h"

namespace queue_blocker {

struct Queue_Blocker {
    std::atomic<bool> go{false};
    std::atomic<bool> ended{false};
    rhi::Cmd_Pool pool;
    static void hold(void* context) {
        auto* b = static_cast<Queue_Blocker*>(context);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!b->go.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        b->ended = true;
    }
    void commit(test::App_State* app) {
        ASSERT_EQ(rhi::create_cmd_pool(&app->device, &pool), 0u);
        rhi::_Cmd_Buffer cmd;
        ASSERT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
        rhi::cmd_record_host_call(&cmd, hold, this, nullptr);
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit(&app->render_queue, &cmd);
    }
};

}  // namespace queue_blocker
