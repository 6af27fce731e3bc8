#pragma once
// The processors this process may run on, and what they can do.

#include <cstdint>
#include <string>

namespace common {

// Number of CPUs in the calling thread's affinity mask (what `taskset` and
// container CPU sets leave us), at least 1. Worker pools are sized from this,
// not from the machine's core count.
uint32_t usable_cpu_count();

// Puts the calling thread (and the threads it starts from now on) below the
// interface's thread: work that no frame waits for (sampling, uploads, a
// scene made ready, kernels compiled, scenes released) takes the processors
// the interface leaves, and a frame is drawn on time however many of them
// run. Only lowers; a system that refuses leaves the thread as it was.
void lower_this_thread_priority();
// The nice value lower_this_thread_priority gives a thread above it.
inline constexpr int BACKGROUND_NICE = 10;

// The instruction-set extensions the processor has and the operating system
// lets this process use (AVX and wider need the system to save the vector
// registers). Probed once; all false on processors other than x86-64.
struct Cpu_Features {
    bool sse42 = false;
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;  // half-float conversions; encoded with VEX, so AVX too
    bool bmi2 = false;
    bool avx512f = false;
};
const Cpu_Features& cpu_features();

// The processor as it reports itself (vendor, model and feature words), one
// line: code compiled for the host processor is keyed by it. "cpu generic"
// on processors other than x86-64.
std::string cpu_identity();

}  // namespace common
