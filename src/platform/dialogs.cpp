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
#include <cstdlib>
#include <string>
#include <vector>

#include "common/assert.h"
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

// Runs `argv` (argv[0] a full path) with standard input and error on
// /dev/null, collecting standard output. Returns the exit status, or -1 when
// the program could not be started or did not exit normally.
static int _run_capture(const std::vector<std::string>& args, std::string& output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawn_error != 0) {
        close(fds[0]);
        logging::warn(logging::Category::Platform, "Failed to start %q: error %d", args[0], spawn_error);
        return -1;
    }

    // A path is short; anything past 1 MiB is not a path and is not kept.
    constexpr size_t MAX_OUTPUT = size_t(1) << 20;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
            if (output.size() < MAX_OUTPUT) output.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

static bool _system_dialog(void*, const Dialog_Request& request, std::string& path) {
    std::vector<std::string> args;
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

    std::string output;
    const int status = _run_capture(args, output);
    if (status == 1) return false;  // cancelled
    if (status != 0) {
        logging::warn(logging::Category::Platform, "File dialog %q failed (exit status %d)", args[0], status);
        return false;
    }
    // One path, ended by a newline.
    const size_t newline = output.find('\n');
    if (newline != std::string::npos) output.resize(newline);
    if (output.empty()) return false;
    path = std::move(output);
    return true;
}

static Dialog_Provider g_dialog_provider = {"system", _system_dialog, nullptr};

void set_dialog_provider(const Dialog_Provider* provider) {
    if (provider && provider->run)
        g_dialog_provider = *provider;
    else
        g_dialog_provider = Dialog_Provider{"system", _system_dialog, nullptr};
}

static Path_Result _run_dialog(Platform* platform, Dialog_Request request,
                               std::span<const std::string_view> extensions, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(platform != nullptr, "Platform is nil");
    // The non-empty entries, at most 32 of them; none allows every type.
    std::string_view filtered[DIALOG_MAX_EXTENSIONS];
    size_t count = 0;
    for (std::string_view ext : extensions) {
        if (ext.empty()) continue;
        if (count == DIALOG_MAX_EXTENSIONS) break;
        filtered[count++] = ext;
    }
    request.extensions = std::span<const std::string_view>(filtered, count);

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

}  // namespace platform
