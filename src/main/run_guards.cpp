// What ends a run from outside the main loop: SIGTERM and SIGINT, and memory
// that ran out where nothing could refuse just one piece of work for it.
//
// A signal asks the main loop to end, as closing the window does, so the
// output image is still written; whatever the run is doing (a step that does
// not end, a wait that does not return), it ends within END_SIGNAL_GRACE_S
// seconds of the signal, on its own or cut short there, with 128 + the
// signal's number. A second signal ends it at once. The handlers only set a
// flag and an alarm: no thread is needed for this, so a run that can start
// none still ends.
//
// std::bad_alloc leaving a thread (the main one or a worker) ends the run with
// EXIT_OUT_OF_MEMORY and one line saying so, with the address space the run
// held and its limit: the run is over, but it says why instead of aborting.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "logging/logger.h"
#include "logging/unlocked.h"
#include "main/app.h"

namespace test {

namespace {

volatile sig_atomic_t g_end_signal = 0;
struct sigaction g_previous_int, g_previous_term, g_previous_alarm;
std::terminate_handler g_previous_terminate = nullptr;
bool g_installed = false;

void _on_end_signal(int sig) {
    const int saved_errno = errno;
    if (g_end_signal != 0) {
        logging::write_unlocked("A second signal to end the run: ending it now\n");
        _exit(128 + g_end_signal);
    }
    g_end_signal = sig;
    alarm(END_SIGNAL_GRACE_S);
    errno = saved_errno;
}

void _on_alarm(int) {
    const int sig = g_end_signal;
    if (sig == 0) return;
    static_assert(END_SIGNAL_GRACE_S == 3, "the messages name the grace period");
    logging::write_unlocked(sig == SIGINT ? "The run did not end within 3 s of SIGINT: ending it now\n"
                                          : "The run did not end within 3 s of SIGTERM: ending it now\n");
    _exit(128 + sig);
}

// The "VmSize" line of /proc/self/status in KiB, read into a buffer on the
// stack; -1 when it cannot be read.
long _address_space_kib() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text + used, sizeof text - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += size_t(n);
        if (used == sizeof text - 1) break;
    }
    ::close(fd);
    text[used] = 0;
    const char* line = std::strstr(text, "VmSize:");
    return line ? std::strtol(line + 7, nullptr, 10) : -1;
}

[[noreturn]] void _end_for_memory(const char* what) {
    char line[384];
    const long in_use = _address_space_kib();
    rlimit limit{};
    const bool limited = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    // What the run was making when it happened, and how much it held.
    char step[128] = "";
    if (const char* making = app_run_step()) std::snprintf(step, sizeof step, "while %s", making);
    char space[128] = "";
    if (in_use >= 0 && limited)
        std::snprintf(space, sizeof space, "%ld MiB of address space in use, %ld MiB allowed by its limit",
                      in_use / 1024, long(limit.rlim_cur / (1024 * 1024)));
    else if (in_use >= 0)
        std::snprintf(space, sizeof space, "%ld MiB of address space in use", in_use / 1024);
    if (step[0] || space[0])
        std::snprintf(line, sizeof line, "Out of memory: %s, and the run ends (%s%s%s)\n", what, step,
                      step[0] && space[0] ? "; " : "", space);
    else
        std::snprintf(line, sizeof line, "Out of memory: %s, and the run ends\n", what);
    logging::write_unlocked(line);
    _exit(EXIT_OUT_OF_MEMORY);
}

void _on_terminate() {
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            _end_for_memory("an allocation failed where nothing could be refused alone");
        } catch (const std::system_error& error) {
            // A thread that cannot be started: no memory for its stack.
            if (error.code() == std::errc::resource_unavailable_try_again ||
                error.code() == std::errc::not_enough_memory)
                _end_for_memory("a thread could not be started");
        } catch (const std::runtime_error& error) {
            // The same, raised by the thread pool of the ray-tracing library
            // on one of its own threads, where no caller can catch it.
            if (std::strncmp(error.what(), "pthread_create", 14) == 0)
                _end_for_memory("a thread could not be started");
        } catch (...) {
        }
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

void app_install_run_guards() {
    if (g_installed) return;
    g_installed = true;
    g_end_signal = 0;
    struct sigaction action {};
    action.sa_handler = _on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &g_previous_int);
    sigaction(SIGTERM, &action, &g_previous_term);
    action.sa_handler = _on_alarm;
    sigaction(SIGALRM, &action, &g_previous_alarm);
    g_previous_terminate = std::set_terminate(_on_terminate);
}

void app_remove_run_guards() {
    if (!g_installed) return;
    g_installed = false;
    alarm(0);
    sigaction(SIGINT, &g_previous_int, nullptr);
    sigaction(SIGTERM, &g_previous_term, nullptr);
    sigaction(SIGALRM, &g_previous_alarm, nullptr);
    std::set_terminate(g_previous_terminate);
    g_previous_terminate = nullptr;
}

int app_end_signal() { return g_end_signal; }

}  // namespace test
