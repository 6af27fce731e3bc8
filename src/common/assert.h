#pragma once
// Broken preconditions stop the program with a fixed text.
//
//     LMK_ASSERT(ptr != nullptr, "Pass_Arena pointer is nil");
//
// The text is printed verbatim on standard error (followed by the call site)
// and the process aborts. Never use this on data that comes from a file, the
// network or the user: that is an error result, not an assertion.

#include "common/src_loc.h"

namespace common {

[[noreturn]] void assert_fail(const char* message, Src_Loc loc = Src_Loc::current());

}  // namespace common

#define LMK_ASSERT(cond, message)                                                         \
    do {                                                                                  \
        if (!(cond)) [[unlikely]]                                                         \
            ::common::assert_fail((message), ::common::Src_Loc::current());               \
    } while (0)
