#pragma once
// A private Xvfb server for tests that need a real X11 window. Tests skip
// (visibly) when find_xvfb() finds no server program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

inline std::string find_xvfb() {
    const char* path_env = std::getenv("PATH");
    std::string paths = path_env ? path_env : "";
    paths += ":/usr/bin:/usr/local/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        if (end > start) {
            std::string candidate = paths.substr(start, end - start) + "/Xvfb";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// A private X server that picks a free display number itself (-displayfd).
struct Xvfb_Server {
    pid_t pid = 0;
    std::string display;

    bool start(const std::string& program, const std::string& screen = "1024x768x24") {
        int fds[2];
        // Both ends close on exec; the child's fd 3 is a fresh duplicate.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {program, "-displayfd", "3", "-screen", "0", screen, "-nolisten",
                                         "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (err != 0) {
            pid = 0;
            close(fds[0]);
            return false;
        }
        // The server writes its display number once it accepts connections.
        // Many servers start together when the suite runs side by side on a
        // busy machine: the wait is long, and only a server that never comes
        // up meets its end.
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll(&pfd, 1, 200) <= 0) continue;
            char c;
            const ssize_t n = read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) return false;
        display = ":" + number;
        return true;
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
    }
    ~Xvfb_Server() { stop(); }
};
