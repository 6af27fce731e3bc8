// What ends a run from outside the main loop: SIGTERM and SIGINT, and memory
// that ran out where nothing could refuse just one piece of work for it.
//
// A signal asks the main loop to end, as closing the window does, so the
// output image is still written; whatever the run is doing (a step that does
// not end, a wait that does not return, a main thread held in the kernel), it
// ends within END_SIGNAL_GRACE_S seconds of the signal, on its own or cut
// short there, with 128 + the signal's number. A second signal ends it at
// once. Either way, what the run started (compilers and their folders) goes
// with it.
//
// The two signals are heard by a thread of their own that waits for nothing
// else: they are blocked in every other thread of the run (threads started
// later inherit that), so their arrival never waits for the main thread to
// come back from the kernel, and the cut-off counts from the arrival itself.
// A thread that does not block them (one started before the run) hands them
// to that thread from the handler. Where the thread cannot be started (no
// memory for it), the handlers do it all: they set a flag and an alarm.
//
// std::bad_alloc leaving a thread (the main one or a worker) ends the run with
// EXIT_OUT_OF_MEMORY and one line saying so, with the address space the run
// held and its limit: the run is over, but it says why instead of aborting.
// The line is written once, however many threads meet the end together.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/run_children.h"
#include "logging/logger.h"
#include "logging/unlocked.h"
#include "main/app.h"

namespace test {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "read and written by signal handlers");
std::atomic<int> g_end_signal{0};
struct sigaction g_previous_int, g_previous_term, g_previous_alarm;
std::terminate_handler g_previous_terminate = nullptr;
bool g_installed = false;

// The listening thread: SIGINT and SIGTERM through a signalfd, and a pipe on
// which the handler hands it a signal another thread caught (one byte, the
// signal's number) and `app_remove_run_guards` asks it to stop (a zero byte).
std::atomic<bool> g_listening{false};
pthread_t g_listener;
int g_signals_fd = -1;
int g_wake[2] = {-1, -1};
sigset_t g_previous_mask;

const char* _cut_off_line(int sig) {
    static_assert(END_SIGNAL_GRACE_S == 3, "the messages name the grace period");
    return sig == SIGINT ? "The run did not end within 3 s of SIGINT: ending it now\n"
                         : "The run did not end within 3 s of SIGTERM: ending it now\n";
}

// Ends the run at once with 128 + the first signal's number, after what it
// started. Async-signal-safe.
[[noreturn]] void _end_now(const char* line, int sig) {
    logging::write_unlocked(line);
    common::run_children_end();
    _exit(128 + sig);
}

// A signal to end the run, heard by the listener or the handler: the first
// asks the main loop to end, a second ends the run. True for the first.
bool _heard(int sig) {
    int none = 0;
    if (g_end_signal.compare_exchange_strong(none, sig)) return true;
    _end_now("A second signal to end the run: ending it now\n", none);
}

void _on_end_signal(int sig) {
    const int saved_errno = errno;
    if (g_listening.load()) {
        const char byte = char(sig);
        while (write(g_wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    } else if (_heard(sig)) {
        alarm(END_SIGNAL_GRACE_S);
    }
    errno = saved_errno;
}

void _on_alarm(int) {
    if (const int sig = g_end_signal.load()) _end_now(_cut_off_line(sig), sig);
}

int64_t _monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void* _listen(void*) {
    int64_t deadline = -1;  // the cut-off, once a signal came
    for (;;) {
        pollfd fds[2] = {{g_signals_fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        const int timeout = deadline < 0 ? -1 : int(std::max<int64_t>(deadline - _monotonic_ms(), 0));
        const int ready = poll(fds, 2, timeout);
        if (ready < 0) continue;  // EINTR
        if (ready == 0) {
            const int sig = g_end_signal.load();
            _end_now(_cut_off_line(sig), sig);
        }
        int heard[16];
        int count = 0;
        bool stop = false;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info[4];
            const ssize_t n = read(g_signals_fd, info, sizeof info);
            for (ssize_t i = 0; n > 0 && i < n / ssize_t(sizeof info[0]); ++i) heard[count++] = int(info[i].ssi_signo);
        }
        if (fds[1].revents & POLLIN) {
            char bytes[8];
            const ssize_t n = read(g_wake[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == 0) stop = true;
                else heard[count++] = bytes[i];
            }
        }
        for (int i = 0; i < count; ++i)
            if (_heard(heard[i])) deadline = _monotonic_ms() + END_SIGNAL_GRACE_S * 1000;
        if (stop) return nullptr;
    }
}

// Blocks the two signals in this thread (and so in every thread it starts)
// and starts the listener; false, with nothing changed, where it cannot.
bool _start_listener() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pipe2(g_wake, O_CLOEXEC) != 0) return false;
    fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
    g_signals_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    bool started = false;
    if (g_signals_fd >= 0 && pthread_sigmask(SIG_BLOCK, &signals, &g_previous_mask) == 0) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        // A small stack: the listener only polls, reads and writes.
        pthread_attr_setstacksize(&attributes, std::max<size_t>(PTHREAD_STACK_MIN, 256 * 1024));
        g_listening = true;
        started = pthread_create(&g_listener, &attributes, _listen, nullptr) == 0;
        pthread_attr_destroy(&attributes);
        if (!started) {
            g_listening = false;
            pthread_sigmask(SIG_SETMASK, &g_previous_mask, nullptr);
        }
    }
    if (!started) {
        for (int* fd : {&g_signals_fd, &g_wake[0], &g_wake[1]})
            if (*fd >= 0) close(*fd), *fd = -1;
    }
    return started;
}

// Stops the listener. The two signals stay blocked in this thread until the
// handlers from before the run are back.
void _stop_listener() {
    if (!g_listening) return;
    const char stop = 0;
    while (write(g_wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
    pthread_join(g_listener, nullptr);
    g_listening = false;
    for (int* fd : {&g_signals_fd, &g_wake[0], &g_wake[1]}) close(*fd), *fd = -1;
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

// The line that says the run ran out of memory: what could not be made,
// what the run was making and what it held. Async-signal-safe.
void _write_memory_line(const char* what) {
    char line[640];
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
}

// Several threads can meet the end at once (the workers of one step that all
// ran out): the first says it and ends the run, the others wait for that. A
// run that said it already (`app_say_out_of_memory`) and is on its way out
// ends at once, without a second line.
enum Memory_End : int { MEMORY_END_NONE, MEMORY_END_SAID, MEMORY_END_ENDING };
std::atomic<int> g_memory_end{MEMORY_END_NONE};

[[noreturn]] void _end_for_memory(const char* what) {
    const int before = g_memory_end.exchange(MEMORY_END_ENDING);
    if (before == MEMORY_END_ENDING) {
        for (;;) pause();
    }
    if (before == MEMORY_END_NONE) _write_memory_line(what);
    common::run_children_end();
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
    g_memory_end = MEMORY_END_NONE;
    struct sigaction action {};
    action.sa_handler = _on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &g_previous_int);
    sigaction(SIGTERM, &action, &g_previous_term);
    action.sa_handler = _on_alarm;
    sigaction(SIGALRM, &action, &g_previous_alarm);
    g_previous_terminate = std::set_terminate(_on_terminate);
    _start_listener();
}

void app_remove_run_guards() {
    if (!g_installed) return;
    g_installed = false;
    const bool listened = g_listening;
    _stop_listener();
    alarm(0);
    sigaction(SIGINT, &g_previous_int, nullptr);
    sigaction(SIGTERM, &g_previous_term, nullptr);
    sigaction(SIGALRM, &g_previous_alarm, nullptr);
    // A signal that came since the listener stopped meets what was there
    // before the run.
    if (listened) pthread_sigmask(SIG_SETMASK, &g_previous_mask, nullptr);
    std::set_terminate(g_previous_terminate);
    g_previous_terminate = nullptr;
}

int app_end_signal() { return g_end_signal.load(); }

bool app_say_out_of_memory(const char* what) {
    int none = MEMORY_END_NONE;
    if (!g_memory_end.compare_exchange_strong(none, MEMORY_END_SAID)) return false;
    _write_memory_line(what);
    return true;
}

}  // namespace test
