#pragma once
// The process-wide log.
//
//     logging::info(logging::Category::Scene, "Loaded %s in %.2f ms", path, ms);
//     auto scope = logging::begin_scope(logging::Category::USD, "Compose");
//     ...
//     logging::end_scope(scope, ok, "");
//
// The caller's source location is captured by the format argument, so there is
// no macro. A suppressed entry (category not enabled or level below the
// minimum) costs one lock and three comparisons: nothing is formatted.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/src_loc.h"
#include "logging/types.h"

namespace logging {

struct Log_Config {
    uint16_t categories = 0x3FF;
    Level min_level = Level::Info;
    Verbosity default_verbosity = Verbosity::Overview;
    Verbosity category_verbosity[CATEGORY_COUNT] = {
        Verbosity::Overview, Verbosity::Overview, Verbosity::Overview, Verbosity::Overview, Verbosity::Overview,
        Verbosity::Overview, Verbosity::Overview, Verbosity::Overview, Verbosity::Overview, Verbosity::Overview,
    };
    bool console = true;
    bool file = false;
    std::string_view file_path;
    uint8_t options = 0x0F;  // Show_Level | Show_Category | Colour | Show_Time
};

// A format string together with the location of the call that passed it.
struct Fmt {
    std::string_view text;
    common::Src_Loc loc;

    Fmt(const char* t, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
        int column = __builtin_COLUMN(), const char* procedure = __builtin_FUNCTION())
        : text(t), loc{file, line, column, procedure} {}
    Fmt(std::string_view t, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
        int column = __builtin_COLUMN(), const char* procedure = __builtin_FUNCTION())
        : text(t), loc{file, line, column, procedure} {}
    Fmt(const std::string& t, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
        int column = __builtin_COLUMN(), const char* procedure = __builtin_FUNCTION())
        : text(t), loc{file, line, column, procedure} {}
};

// A timed scope: the name is copied, so the caller's string may go away.
struct Log_Scope {
    Category category = Category::General;
    std::string name;
    int64_t start_ns = 0;
};

// Reads LUMAREK_LOG_LEVEL, LUMAREK_LOG_VERBOSITY, LUMAREK_LOG (else
// LUMAREK_LOG_CATEGORIES) and LUMAREK_LOG_FILE and installs the configuration.
// Calling it again closes an earlier log file and rereads everything.
void init_from_env();
// Closes the log file; every later entry is dropped.
void shutdown();

// The active configuration (a copy, read under the lock).
Log_Config get_config();
// Installs a configuration directly (tests; the file fields are ignored).
void set_config_for_tests(const Log_Config& config);

Verbosity get_category_verbosity(Category category);
// Whether an entry at (category, level) would be written.
bool enabled(Category category, Level level);

// Writes one already formatted entry. `args_given` false means `message` is the
// verbatim text of a call without arguments.
void write_entry(Level level, Category category, std::string_view message, const common::Src_Loc& loc);

template <class... Args>
void log(Level level, Category category, const Fmt& fmt, const Args&... args) {
    if (!enabled(category, level)) return;
    if constexpr (sizeof...(Args) == 0) {
        write_entry(level, category, fmt.text, fmt.loc);
    } else {
        std::string message;
        common::format_append(message, fmt.text, args...);
        write_entry(level, category, message, fmt.loc);
    }
}

template <class... Args>
void trace(Category c, const Fmt& fmt, const Args&... args) { log(Level::Trace, c, fmt, args...); }
template <class... Args>
void debug(Category c, const Fmt& fmt, const Args&... args) { log(Level::Debug, c, fmt, args...); }
template <class... Args>
void info(Category c, const Fmt& fmt, const Args&... args) { log(Level::Info, c, fmt, args...); }
template <class... Args>
void warn(Category c, const Fmt& fmt, const Args&... args) { log(Level::Warn, c, fmt, args...); }
template <class... Args>
void error(Category c, const Fmt& fmt, const Args&... args) { log(Level::Error, c, fmt, args...); }

Log_Scope begin_scope(Category category, std::string_view name, common::Src_Loc loc = common::Src_Loc::current());
void end_scope(const Log_Scope& scope, bool success, std::string_view message,
               common::Src_Loc loc = common::Src_Loc::current());

}  // namespace logging
