#include "rhi/fault_injection.h"
#include "rhi/rhi_internal.h"

#include <atomic>
#include <mutex>
#include <string>

namespace rhi {

namespace {
// kind + 1 while armed, 0 when disarmed.
std::atomic<uint32_t> g_armed_kind{0};
std::atomic<uint32_t> g_remaining{0};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_keep_failing{false};
// Read by creations on any thread while armed (they may still run when a test
// disarms, such as a compile on a worker).
std::mutex g_match_mutex;
std::string g_match;
}  // namespace

void fault_injection_arm(Fault_Kind kind, uint32_t n, std::string_view subject_contains, bool keep_failing) {
    {
        std::lock_guard<std::mutex> lock(g_match_mutex);
        g_match.assign(subject_contains);
    }
    g_fired.store(false);
    g_keep_failing.store(keep_failing);
    g_remaining.store(n);
    g_armed_kind.store((uint32_t)kind + 1);
}

void fault_injection_disarm() {
    g_armed_kind.store(0);
    g_remaining.store(0);
    g_fired.store(false);
    g_keep_failing.store(false);
    std::lock_guard<std::mutex> lock(g_match_mutex);
    g_match.clear();
}

bool fault_injection_fired() { return g_fired.load(); }

// A device object made to fail is refused as the device refuses one: for
// want of memory. A compile or a shader cache file fails for other reasons.
static void _note_refusal(Fault_Kind kind) {
    if (kind != Fault_Kind::Shader_Library && kind != Fault_Kind::Shader_Cache_Write &&
        kind != Fault_Kind::Shader_Cache_Load)
        _note_memory_refusal();
}

bool _fault_injection_should_fail(Fault_Kind kind, std::string_view subject) {
    if (g_armed_kind.load(std::memory_order_relaxed) != (uint32_t)kind + 1) return false;
    {
        std::lock_guard<std::mutex> lock(g_match_mutex);
        if (!g_match.empty() && subject.find(g_match) == std::string_view::npos) return false;
    }
    uint32_t left = g_remaining.load();
    if (left == 0 && g_keep_failing.load() && g_fired.load()) {
        _note_refusal(kind);
        return true;
    }
    while (left > 0) {
        if (g_remaining.compare_exchange_weak(left, left - 1)) {
            if (left == 1) {
                g_fired.store(true);
                _note_refusal(kind);
                return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace rhi
