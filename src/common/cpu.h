#pragma once
// The processors this process may run on.

#include <cstdint>

namespace common {

// Number of CPUs in the calling thread's affinity mask (what `taskset` and
// container CPU sets leave us), at least 1. Worker pools are sized from this,
// not from the machine's core count.
uint32_t usable_cpu_count();

}  // namespace common
