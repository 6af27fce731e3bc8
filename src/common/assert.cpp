/*
 * Ends the program on a failed assertion, after reporting the message and a call site whose path
 * is cut to the file name.
 */
#include "common/assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace common {

// Both separators count, so "src/common/a.cpp" gives "a.cpp".
static const char* _base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

void assert_fail(const char* message, Src_Loc loc) {
    std::fprintf(stderr, "%s\n    at %s:%d:%d (%s)\n", message ? message : "", _base_name(loc.file), loc.line,
                 loc.column, loc.procedure);
    std::fflush(stderr);
    std::abort();
}

}  // namespace common
