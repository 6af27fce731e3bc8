#include "common/run_children.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace common {
namespace {

// Compilers run a few at a time (one per compiling thread), and each has one
// folder; a compiler keeps one more folder for its loads.
constexpr int CHILD_SLOTS = 64;
constexpr int FOLDER_SLOTS = 64;

std::atomic<pid_t> g_children[CHILD_SLOTS];
std::atomic<bool> g_ending{false};
std::atomic<int> g_starting{0};  // brackets in progress

enum : int { FREE = 0, WRITING = 1, LISTED = 2 };
struct Folder_Slot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX];
};
Folder_Slot g_folders[FOLDER_SLOTS];

// The folders below a run's folder are few and shallow (the compiler's own
// temporaries); deeper ones are left.
constexpr int MAX_DEPTH = 4;

struct Dirent64 {
    ino64_t ino;
    off64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

// Removes what the open folder `dir` holds. Passes again from the start until
// one removes nothing, since entries removed while the folder is read may
// hide others from the same pass.
void _empty_folder(int dir, int depth) {
    for (int pass = 0; pass < 4; ++pass) {
        bool removed = false;
        lseek(dir, 0, SEEK_SET);
        alignas(8) char buffer[2048];
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const Dirent64* e = reinterpret_cast<const Dirent64*>(buffer + at);
                at += e->reclen;
                if (e->name[0] == '.' && (e->name[1] == 0 || (e->name[1] == '.' && e->name[2] == 0))) continue;
                if (unlinkat(dir, e->name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth >= MAX_DEPTH) continue;
                const int sub = openat(dir, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                _empty_folder(sub, depth + 1);
                close(sub);
                if (unlinkat(dir, e->name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
        if (!removed) return;
    }
}

void _remove_folder(const char* path) {
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    _empty_folder(dir, 0);
    close(dir);
    rmdir(path);
}

void _sleep_ms(long ms) {
    timespec t{0, ms * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool run_start_begin() {
    g_starting.fetch_add(1);
    if (!g_ending.load()) return true;
    g_starting.fetch_sub(1);
    return false;
}

void run_start_end() { g_starting.fetch_sub(1); }

bool run_children_ending() { return g_ending.load(); }

int run_child_track(pid_t target) {
    if (target == 0) return -1;
    for (int i = 0; i < CHILD_SLOTS; ++i) {
        pid_t free = 0;
        if (g_children[i].compare_exchange_strong(free, target)) return i;
    }
    return -1;
}

void run_child_forget(int slot) {
    if (slot >= 0 && slot < CHILD_SLOTS) g_children[slot].store(0);
}

int run_folder_track(const char* path) {
    const size_t length = std::strlen(path);
    if (length == 0 || length >= PATH_MAX) return -1;
    for (int i = 0; i < FOLDER_SLOTS; ++i) {
        int free = FREE;
        if (!g_folders[i].state.compare_exchange_strong(free, WRITING)) continue;
        std::memcpy(g_folders[i].path, path, length + 1);
        g_folders[i].state.store(LISTED, std::memory_order_release);
        return i;
    }
    return -1;
}

void run_folder_forget(int slot) {
    if (slot >= 0 && slot < FOLDER_SLOTS) g_folders[slot].state.store(FREE, std::memory_order_release);
}

void run_children_end() {
    const int saved_errno = errno;
    g_ending.store(true);
    // A start in progress lists what it started first (a second at most: the
    // end may have been called from inside a bracket, by a signal's handler).
    for (int waited = 0; g_starting.load() > 0 && waited < 1000; waited += 2) _sleep_ms(2);
    bool any = false;
    for (std::atomic<pid_t>& child : g_children)
        if (const pid_t target = child.load()) {
            kill(target, SIGKILL);
            any = true;
        }
    // A killed compiler may still be writing into its folder for a moment:
    // the folders go once the processes this one started are gone (a quarter
    // of a second at most; a process killed in the middle of a disk wait
    // leaves when that ends).
    for (int waited = 0; any && waited < 250; waited += 5) {
        any = false;
        for (std::atomic<pid_t>& child : g_children) {
            const pid_t target = child.load();
            if (!target) continue;
            siginfo_t info{};
            if (waitid(P_PID, id_t(target > 0 ? target : -target), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0)
                any = true;
        }
        if (any) _sleep_ms(5);
    }
    for (Folder_Slot& folder : g_folders)
        if (folder.state.load(std::memory_order_acquire) == LISTED) _remove_folder(folder.path);
    errno = saved_errno;
}

void spawn_unblock_end_signals(posix_spawnattr_t* attributes) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGINT);
    sigdelset(&mask, SIGTERM);
    posix_spawnattr_setsigmask(attributes, &mask);
    short flags = 0;
    posix_spawnattr_getflags(attributes, &flags);
    posix_spawnattr_setflags(attributes, short(flags | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace common
