#pragma once
// Why a path cannot be read as a file, in words a log line or a window can
// show after "cannot be read: ", and the one way every reader opens a file.
//
//     std::string why = common::file_problem(path);   // "" when it reads
//     if (!why.empty()) logging::warn(..., "%s cannot be read: %s", path, why);
//
//     common::File_Check check;
//     const int fd = common::open_regular_file(path, &check);   // never blocks
//     if (fd < 0) return common::file_check_words(check);

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// What stands in the way of reading a path as a file.
enum class File_Problem : uint8_t {
    None = 0,
    No_Path = 1,        // the path is empty
    Zero_Byte = 2,      // the name holds a zero byte
    Missing = 3,        // ENOENT, ENOTDIR
    Dangling_Link = 4,  // a symbolic link to something that does not exist
    Folder = 5,
    Not_Regular = 6,    // a device, a named pipe or a socket
    Permission = 7,     // EACCES, EPERM
    Link_Loop = 8,      // ELOOP
    Name_Too_Long = 9,  // ENAMETOOLONG
    Other = 10,         // another errno, kept in `err`
    Empty = 11,         // it opens but holds nothing (said by readers that need content)
};

struct File_Check {
    File_Problem problem = File_Problem::None;
    int err = 0;  // the errno behind `Other`
};

// "" for `None`; otherwise the words of `file_problem`.
std::string file_check_words(File_Check check);

// Opens `path` read-only when it is a regular file and returns the descriptor
// (close-on-exec, blocking reads); -1 with `*why` filled otherwise. A named
// pipe, a device or a socket is refused from its file status before it is
// opened, and the open itself never waits: a path that turned into a pipe
// since its status was read is refused too, never waited on.
int open_regular_file(std::string_view path, File_Check* why);

// "" when `path` is a regular file that opens for reading; otherwise what is
// in the way: "it does not exist", "it is a folder", "its symbolic links form
// a loop", "it is not readable (permission denied)", ...
std::string file_problem(std::string_view path);

// The same words for an errno that open() or stat() gave for a path.
std::string file_errno_words(int err);

// Why a file could not be written, for an errno that creating, writing,
// syncing or renaming it gave: "its folder does not exist", "the disk is
// full", "permission denied", ...
std::string file_write_errno_words(int err);

}  // namespace common
