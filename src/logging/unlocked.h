#pragma once
// Last words where nothing may be allocated or locked (a signal handler, a run
// ending because memory ran out).

#include <string_view>

namespace logging {

// Writes `text` as it stands to standard error and to the log file.
// Async-signal-safe.
void write_unlocked(std::string_view text) noexcept;

}  // namespace logging
