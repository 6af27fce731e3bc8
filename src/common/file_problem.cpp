/*
 * Opens regular files for reading and puts failures into words. A path is checked as text, then by
 * its status, then opened and checked again on the descriptor, because the name may have come to
 * mean something else in between. Failures become a File_Check, from an errno value or a file
 * mode, and a separate function turns that into the message. Write failures have their own
 * wording, straight from errno.
 */
#include "common/file_problem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

// Keeps the errno value beside the problem, since the wording for Other needs it. ENOTDIR counts
// as Missing: a path that runs through a plain file names nothing.
static File_Check _check_of_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return {File_Problem::Missing, err};
        case EACCES:
        case EPERM: return {File_Problem::Permission, err};
        case ELOOP: return {File_Problem::Link_Loop, err};
        case ENAMETOOLONG: return {File_Problem::Name_Too_Long, err};
        case EISDIR: return {File_Problem::Folder, err};
        case ENXIO:  // a socket, or a device without its driver
        case ENODEV: return {File_Problem::Not_Regular, err};
        default: return {File_Problem::Other, err};
    }
}

std::string file_check_words(File_Check check) {
    switch (check.problem) {
        case File_Problem::None: return {};
        case File_Problem::No_Path: return "no path is given";
        case File_Problem::Zero_Byte: return "its name holds a zero byte";
        case File_Problem::Missing: return "it does not exist";
        case File_Problem::Dangling_Link: return "it is a symbolic link to something that does not exist";
        case File_Problem::Folder: return "it is a folder";
        case File_Problem::Not_Regular: return "it is not a regular file (a device, pipe or socket)";
        case File_Problem::Permission: return "it is not readable (permission denied)";
        case File_Problem::Link_Loop: return "its symbolic links form a loop";
        case File_Problem::Name_Too_Long: return "its name is too long";
        case File_Problem::Empty: return "the file is empty";
        case File_Problem::Other: break;
    }
    // Errors without a wording of their own, such as EIO on a read, fall back to the system's
    // text.
    return std::string("it cannot be opened (") + std::strerror(check.err) + ")";
}

std::string file_errno_words(int err) { return file_check_words(_check_of_errno(err)); }

// The problem a failed stat() or open() of `p` names; a missing target
// behind a symbolic link is said as such.
static File_Check _check_of_failure(const std::string& p, int err) {
    struct stat link;
    // stat follows links and lstat does not, so ENOENT from the first with a link found by the
    // second means that the target is missing. The caller's errno arrives as a parameter, so this
    // lstat cannot disturb it.
    if (err == ENOENT && ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return {File_Problem::Dangling_Link, err};
    return _check_of_errno(err);
}

static File_Check _check_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return {File_Problem::Folder, 0};
    if (!S_ISREG(mode)) return {File_Problem::Not_Regular, 0};
    return {};
}

// Returns a descriptor that the caller must close, or -1 with the reason in `why`, which may be
// null.
int open_regular_file(std::string_view path, File_Check* why) {
    File_Check scratch;
    File_Check& check = why ? *why : scratch;
    check = {};
    if (path.empty()) {
        check.problem = File_Problem::No_Path;
        return -1;
    }
    // c_str() would end at the zero byte, and a different, shorter name would be opened.
    if (path.find('\0') != std::string_view::npos) {
        check.problem = File_Problem::Zero_Byte;
        return -1;
    }
    const std::string p(path);
    // The status first: a device or a pipe is never opened (opening some
    // devices does something).
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        check = _check_of_failure(p, errno);
        return -1;
    }
    if (check = _check_of_mode(st.st_mode); check.problem != File_Problem::None) return -1;
    // Non-blocking, so that a path that turned into a pipe since the status
    // was read is refused below instead of waiting for a writer.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        check = _check_of_failure(p, errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        // The errno value is taken before close, which may change it.
        check = _check_of_errno(errno);
        ::close(fd);
        return -1;
    }
    if (check = _check_of_mode(st.st_mode); check.problem != File_Problem::None) {
        ::close(fd);
        return -1;
    }
    // Non-blocking mode was wanted only for the open; readers get a blocking descriptor. If the
    // flags cannot be read or set, the descriptor is still returned as it is.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Tests by really opening the file and closing it again, so an empty result held only at that
// moment. Size is not looked at: a file of zero bytes gives no problem here.
std::string file_problem(std::string_view path) {
    File_Check check;
    const int fd = open_regular_file(path, &check);
    if (fd >= 0) ::close(fd);
    return file_check_words(check);
}

// ENOENT reads differently here than for reading: a file being created need not exist, so it is
// the folder that is missing.
std::string file_write_errno_words(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return "its folder does not exist";
        case EACCES:
        case EPERM: return "permission denied";
        case EROFS: return "the file system is read-only";
        case ENOSPC: return "the disk is full";
        case EDQUOT: return "the disk quota is used up";
        case EFBIG: return "the file is larger than this process may write";
        case EISDIR: return "it is a folder";
        case ENAMETOOLONG: return "its name is too long";
        case ELOOP: return "its symbolic links form a loop";
        case EIO: return "the device reported an input/output error";
        case ENXIO: return "it is not a regular file (a device, pipe or socket)";
        default: return std::string("it cannot be written (") + std::strerror(err) + ")";
    }
}

}  // namespace common
