// What the test process holds of its address space, for tests that lower
// its `ulimit -v` to about that much.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace lmk_test {

// The address space the process holds, in KiB (0 when it cannot be read).
inline rlim_t address_space_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return rlim_t(std::stoull(line.substr(7)));
    return 0;
}

// While it lives, the process may map only what it holds now and
// `spare_kib` more: a read of a file far larger than that runs out of memory.
struct Address_Space_Limit {
    rlimit old{};
    explicit Address_Space_Limit(rlim_t spare_kib) {
        getrlimit(RLIMIT_AS, &old);
        const rlimit low{(address_space_kib() + spare_kib) * 1024, old.rlim_max};
        setrlimit(RLIMIT_AS, &low);
    }
    ~Address_Space_Limit() { setrlimit(RLIMIT_AS, &old); }
    Address_Space_Limit(const Address_Space_Limit&) = delete;
    Address_Space_Limit& operator=(const Address_Space_Limit&) = delete;
};

}  // namespace lmk_test
