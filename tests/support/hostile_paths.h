#pragma once
// Paths that lead to no readable file (a named pipe, a device, a folder, a
// missing file, a dangling link, a loop of links, a name too long, a file
// without read permission), each with the words every reader of this program
// gives for it. Every road that opens a file tables them, so that all of them
// refuse each one at once (a pipe is never waited on) with the same reason.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lmk_test {

struct Hostile_Path {
    std::string path;
    std::string reason;
};

// Makes them in `dir` (which exists), their names ending in `extension`
// (".png"). The file without read permission is left out when the tests run
// as the superuser, whom permissions do not hold back.
inline std::vector<Hostile_Path> make_hostile_paths(const std::filesystem::path& dir, const std::string& extension) {
    namespace fs = std::filesystem;
    const std::string d = dir.string();
    const std::string pipe = d + "/pipe" + extension, folder = d + "/folder" + extension;
    ::mkfifo(pipe.c_str(), 0600);
    fs::create_directories(folder);
    fs::create_symlink(dir / ("gone" + extension), dir / ("dangling" + extension));
    fs::create_symlink(dir / ("loop_b" + extension), dir / ("loop_a" + extension));
    fs::create_symlink(dir / ("loop_a" + extension), dir / ("loop_b" + extension));
    const std::string not_regular = "it is not a regular file (a device, pipe or socket)";
    std::vector<Hostile_Path> paths = {
        {pipe, not_regular},
        {"/dev/null", not_regular},
        {folder, "it is a folder"},
        {d + "/missing" + extension, "it does not exist"},
        {d + "/dangling" + extension, "it is a symbolic link to something that does not exist"},
        {d + "/loop_a" + extension, "its symbolic links form a loop"},
        {d + "/" + std::string(300, 'n') + extension, "its name is too long"},
    };
    if (::geteuid() != 0) {
        const std::string locked = d + "/locked" + extension;
        std::ofstream(locked) << "some bytes";
        ::chmod(locked.c_str(), 0);
        paths.push_back({locked, "it is not readable (permission denied)"});
    }
    return paths;
}

}  // namespace lmk_test
