#include "common/cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "common/format.h"

namespace common {

uint32_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return (uint32_t)n;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

void lower_this_thread_priority() {
    // Linux keeps a nice value per thread: setpriority on the thread's own id
    // changes that thread alone, and threads it starts inherit it. Ten steps
    // give the interface's thread about nine times the share of a busy one.
    const pid_t self = pid_t(gettid());
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, id_t(self));
    if (errno != 0 || now >= BACKGROUND_NICE) return;
    setpriority(PRIO_PROCESS, id_t(self), BACKGROUND_NICE);
}

static Cpu_Features _probe() {
    Cpu_Features f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.sse42 = __builtin_cpu_supports("sse4.2");
    f.avx = __builtin_cpu_supports("avx");  // includes the system's register saving
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.avx512f = __builtin_cpu_supports("avx512f");
    unsigned a = 0, b = 0, c = 0, d = 0;
    f.f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0 && f.avx;
#endif
    return f;
}

const Cpu_Features& cpu_features() {
    static const Cpu_Features features = _probe();
    return features;
}

std::string cpu_identity() {
#if defined(__x86_64__)
    std::string id;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return "cpu unknown";
    const unsigned max_leaf = a;
    id = format("cpu %08x%08x%08x", b, d, c);
    if (__get_cpuid(1, &a, &b, &c, &d)) id += format(" 1:%08x:%08x:%08x", a, c, d);
    if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) id += format(" 7:%08x:%08x:%08x", b, c, d);
    if (max_leaf >= 7 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) id += format(" 7.1:%08x", a);
    if (max_leaf >= 0xd && __get_cpuid_count(0xd, 1, &a, &b, &c, &d)) id += format(" d.1:%08x", a);
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) id += format(" e1:%08x:%08x", c, d);
    return id;
#else
    return "cpu generic";
#endif
}

}  // namespace common
