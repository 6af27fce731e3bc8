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

}  // namespace lmk_test
