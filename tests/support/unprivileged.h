// Runs a piece of a test in a child process that meets file permissions as a
// user does: root reads every file whatever its mode, so a child of root
// drops to the user "nobody" first. What the child writes to the standard
// streams goes where the parent's go (a capture begun before the call sees
// it).
#ifndef LUMAREK_TESTS_SUPPORT_UNPRIVILEGED_H
#define LUMAREK_TESTS_SUPPORT_UNPRIVILEGED_H

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace lmk_test {

inline constexpr int UNPRIVILEGED_REFUSED = 125;

// The child's exit code from `body()` (0 to 124), UNPRIVILEGED_REFUSED when
// it could not drop its privileges, -1 when it did not end normally.
template <class Body>
int run_unprivileged(Body&& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(UNPRIVILEGED_REFUSED);
        const int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace lmk_test

#endif
