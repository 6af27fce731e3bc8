// Modal open and save dialogs.
//
// The system provider runs the desktop's file chooser as a child process:
// `zenity`, else `kdialog`, found on PATH and started with posix_spawn and an
// argument vector, so a title or file name is never seen by a shell. The chosen
// path comes back on the child's standard output. With neither program
// installed the dialog counts as cancelled, with a warning.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/run_children.h"
#include "logging/logger.h"
#include "platform/platform_internal.h"

extern char** environ;

namespace platform {

// Finds an executable on PATH; empty when there is none.
static std::string _find_on_path(std::string_view program) {
    const char* path_env = std::getenv("PATH");
    if (!path_env) return {};
    std::string_view rest(path_env);
    while (true) {
        const size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate(dir);
            candidate.push_back('/');
            candidate.append(program);
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return {};
}

// Starts `argv` (argv[0] a full path) with standard input and error on
// /dev/null and standard output on a pipe whose reading end is returned in
// `fd`. False when the program could not be started.
static bool _spawn_chooser(const std::vector<std::string>& args, pid_t* pid, int* fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    common::spawn_unblock_end_signals(&attributes);  // a cancel ends it with SIGTERM
    const int spawn_error = posix_spawn(pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawn_error != 0) {
        close(fds[0]);
        logging::warn(logging::Category::Platform, "Failed to start %q: error %d", args[0], spawn_error);
        return false;
    }
    *fd = fds[0];
    return true;
}

// A path is short; anything past 1 MiB is not a path and is not kept.
constexpr size_t MAX_CHOOSER_OUTPUT = size_t(1) << 20;

// Reads what is there; true at the end of the output (or a read error).
static bool _read_chooser(int fd, std::string& output) {
    char buffer[4096];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            if (output.size() < MAX_CHOOSER_OUTPUT) output.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

// The exit status of a reaped child, or -1 when it did not exit normally.
static int _exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Runs the chooser to its end, collecting standard output. Returns the exit
// status, or -1 when the program could not be started or did not exit
// normally.
static int _run_capture(const std::vector<std::string>& args, std::string& output) {
    pid_t pid = 0;
    int fd = -1;
    if (!_spawn_chooser(args, &pid, &fd)) return -1;
    _read_chooser(fd, output);
    close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return _exit_status(status);
}

// The chooser's argument vector for `request`; false (with a warning) when
// neither chooser is installed.
static bool _chooser_args(const Dialog_Request& request, std::vector<std::string>& args) {
    std::string program = _find_on_path("zenity");
    if (!program.empty()) {
        args.push_back(program);
        args.push_back("--file-selection");
        if (!request.title.empty()) args.push_back("--title=" + std::string(request.title));
        if (request.kind == Dialog_Kind::Save) {
            args.push_back("--save");
            args.push_back("--confirm-overwrite");
            if (!request.default_name.empty()) args.push_back("--filename=" + std::string(request.default_name));
        }
        if (!request.extensions.empty()) {
            std::string filter = "--file-filter=Supported files |";
            for (std::string_view ext : request.extensions) {
                filter += " *.";
                filter.append(ext);
            }
            args.push_back(filter);
        }
    } else if (!(program = _find_on_path("kdialog")).empty()) {
        args.push_back(program);
        if (!request.title.empty()) {
            args.push_back("--title");
            args.push_back(std::string(request.title));
        }
        if (request.kind == Dialog_Kind::Save) {
            args.push_back("--getsavefilename");
            args.push_back(request.default_name.empty() ? std::string(".") : std::string(request.default_name));
        } else {
            args.push_back("--getopenfilename");
            args.push_back(".");
        }
        if (!request.extensions.empty()) {
            std::string filter;
            for (std::string_view ext : request.extensions) {
                if (!filter.empty()) filter += ' ';
                filter += "*.";
                filter.append(ext);
            }
            filter += "|Supported files";
            args.push_back(filter);
        }
    } else {
        logging::warn(logging::Category::Platform,
                      "No file dialog available (install zenity or kdialog); the dialog counts as cancelled");
        return false;
    }
    return true;
}

// The chooser's answer from its exit status and output: true with `path`
// when one was chosen.
static bool _chooser_answer(std::string_view program, int status, std::string output, std::string& path) {
    if (status == 1) return false;  // cancelled
    if (status != 0) {
        logging::warn(logging::Category::Platform, "File dialog %q failed (exit status %d)", program, status);
        return false;
    }
    // One path, ended by a newline.
    const size_t newline = output.find('\n');
    if (newline != std::string::npos) output.resize(newline);
    if (output.empty()) return false;
    path = std::move(output);
    return true;
}

static bool _system_dialog(void*, const Dialog_Request& request, std::string& path) {
    std::vector<std::string> args;
    if (!_chooser_args(request, args)) return false;
    std::string output;
    const int status = _run_capture(args, output);
    return _chooser_answer(args[0], status, std::move(output), path);
}

static Dialog_Provider g_dialog_provider = {"system", _system_dialog, nullptr};

void set_dialog_provider(const Dialog_Provider* provider) {
    if (provider && provider->run)
        g_dialog_provider = *provider;
    else
        g_dialog_provider = Dialog_Provider{"system", _system_dialog, nullptr};
}

// The non-empty entries of `extensions`, at most 32 of them, into `filtered`;
// none allows every type.
static std::span<const std::string_view> _filter_extensions(std::span<const std::string_view> extensions,
                                                            std::string_view (&filtered)[DIALOG_MAX_EXTENSIONS]) {
    size_t count = 0;
    for (std::string_view ext : extensions) {
        if (ext.empty()) continue;
        if (count == DIALOG_MAX_EXTENSIONS) break;
        filtered[count++] = ext;
    }
    return std::span<const std::string_view>(filtered, count);
}

static Path_Result _run_dialog(Platform* platform, Dialog_Request request,
                               std::span<const std::string_view> extensions, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    std::string_view filtered[DIALOG_MAX_EXTENSIONS];
    request.extensions = _filter_extensions(extensions, filtered);

    std::string chosen;
    const bool ok = g_dialog_provider.run(g_dialog_provider.user_data, request, chosen);
    _reactivate_application(platform);

    Path_Result result{std::pmr::string(allocator ? allocator : std::pmr::get_default_resource()), false};
    if (ok && !chosen.empty()) {
        result.path.assign(chosen);
        result.ok = true;
    }
    return result;
}

Path_Result open_file_dialog(Platform* platform, std::string_view title, std::span<const std::string_view> extensions,
                             bool can_choose_directories, std::pmr::memory_resource* allocator) {
    Dialog_Request request{};
    request.kind = Dialog_Kind::Open;
    request.title = title;
    request.can_choose_directories = can_choose_directories;
    return _run_dialog(platform, request, extensions, allocator);
}

Path_Result save_file_dialog(Platform* platform, std::string_view title, std::string_view default_name,
                             std::span<const std::string_view> extensions, std::pmr::memory_resource* allocator) {
    Dialog_Request request{};
    request.kind = Dialog_Kind::Save;
    request.title = title;
    request.default_name = default_name;
    return _run_dialog(platform, request, extensions, allocator);
}

// ---------------------------------------------------------------------------
// Dialogs beside the frame loop.

static void _answer(Dialog_Session* session, bool ok, std::string path) {
    session->running = false;
    session->answered = true;
    session->ok = ok && !path.empty();
    session->path = session->ok ? std::move(path) : std::string();
}

bool begin_file_dialog(Dialog_Session* session, Dialog_Request request) {
    LMK_ASSERT(session != nullptr, "Dialog session is nil");
    LMK_ASSERT(!session->running, "A dialog is already running");
    *session = Dialog_Session{};
    std::string_view filtered[DIALOG_MAX_EXTENSIONS];
    request.extensions = _filter_extensions(request.extensions, filtered);
    if (g_dialog_provider.run != _system_dialog) {
        std::string chosen;
        const bool ok = g_dialog_provider.run(g_dialog_provider.user_data, request, chosen);
        _answer(session, ok, std::move(chosen));
        return true;
    }
    std::vector<std::string> args;
    pid_t pid = 0;
    int fd = -1;
    if (!_chooser_args(request, args)) {
        session->no_chooser = true;
        return false;
    }
    if (!_spawn_chooser(args, &pid, &fd)) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    session->running = true;
    session->pid = int32_t(pid);
    session->fd = fd;
    session->program = args[0];
    return true;
}

bool poll_file_dialog(Platform* platform, Dialog_Session* session) {
    LMK_ASSERT(session != nullptr, "Dialog session is nil");
    if (session->answered) return true;
    if (!session->running) return false;
    if (session->fd >= 0) {
        if (!_read_chooser(session->fd, session->output)) return false;
        close(session->fd);
        session->fd = -1;
    }
    int status = 0;
    const pid_t reaped = waitpid(pid_t(session->pid), &status, WNOHANG);
    if (reaped == 0 || (reaped < 0 && errno == EINTR)) return false;  // output closed, not exited yet
    std::string path;
    const bool ok =
        reaped > 0 && _chooser_answer(session->program, _exit_status(status), std::move(session->output), path);
    session->pid = -1;
    _answer(session, ok, std::move(path));
    if (platform) _reactivate_application(platform);
    return true;
}

void cancel_file_dialog(Dialog_Session* session) {
    if (!session || !session->running) return;
    if (session->fd >= 0) close(session->fd);
    if (session->pid > 0) {
        kill(pid_t(session->pid), SIGTERM);
        int status = 0;
        while (waitpid(pid_t(session->pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
    session->fd = -1;
    session->pid = -1;
    _answer(session, false, {});
}

}  // namespace platform
