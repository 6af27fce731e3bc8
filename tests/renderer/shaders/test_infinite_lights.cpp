// Infinite lights, compiled as host C++.
#include "kernel_host.h"

namespace {

}  // namespace
