#pragma once
// Why a path cannot be read as a file, in words a log line or a window can
// show after "cannot be read: ".
//
//     std::string why = common::file_problem(path);   // "" when it reads
//     if (!why.empty()) logging::warn(..., "%s cannot be read: %s", path, why);

#include <string>
#include <string_view>

namespace common {

// "" when `path` is a regular file that opens for reading; otherwise what is
// in the way: "it does not exist", "it is a folder", "its symbolic links form
// a loop", "it is not readable (permission denied)", ...
std::string file_problem(std::string_view path);

// The same words for an errno that open() or stat() gave for a path.
std::string file_errno_words(int err);

}  // namespace common
