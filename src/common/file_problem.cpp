#include "common/file_problem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

std::string file_errno_words(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return "it does not exist";
        case EACCES:
        case EPERM:
            return "it is not readable (permission denied)";
        case ELOOP:
            return "its symbolic links form a loop";
        case ENAMETOOLONG:
            return "its name is too long";
        case EISDIR:
            return "it is a folder";
        default:
            return std::string("it cannot be opened (") + std::strerror(err) + ")";
    }
}

std::string file_problem(std::string_view path) {
    if (path.empty()) return "no path is given";
    if (path.find('\0') != std::string_view::npos) return "its name holds a zero byte";
    const std::string p(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        const int err = errno;
        struct stat link;
        if (err == ENOENT && ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "it is a symbolic link to something that does not exist";
        return file_errno_words(err);
    }
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file (a device, pipe or socket)";
    // Non-blocking: a path that turned into a FIFO since the stat never stalls.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return file_errno_words(errno);
    ::close(fd);
    return {};
}

}  // namespace common
