/*
 * Writes log entries to the console and to an optional file, with settings read from environment
 * variables. The settings, the file handle and the terminal flags are process-wide state behind
 * one mutex; until init_from_env or the test setter has run, the gate drops entries. An entry that
 * passes the category and level gate gets its prefixes, has stray bytes in its message escaped and
 * is written with the lock held, so entries from different threads do not mix. Scopes sit on top:
 * begin_scope takes a start time, and end_scope reports the elapsed time through the same
 * write_entry. write_unlocked goes around the gate, the formatting and the lock.
 */
#include "logging/logger.h"
#include "logging/unlocked.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "common/lock.h"
#include "common/memory.h"
#include "common/thread_exit.h"

namespace logging {

namespace {

Log_Config _g_config;
// -1 means that no log file is open; write_entry goes by this handle and not by _g_config.file,
// which stays true when opening failed.
int _g_file_handle = -1;
// Backs _g_config.file_path, which is only a view. It holds no terminator, so the length in the
// view is what counts.
char _g_env_file_path_buf[1024];
bool _g_initialized = false;
bool _g_stdout_is_term = false;
bool _g_stderr_is_term = false;
// Guards the state above. Functions that take it release it before calling another that does:
// enabled and write_entry lock separately, one after the other.
common::Futex_Mutex _g_mutex;

// Indexed by the numeric value of Level, so the order here has to follow the enum.
constexpr const char* LEVEL_COLOURS[6] = {"\x1b[90m", "\x1b[36m", "\x1b[0m", "\x1b[33m", "\x1b[31m", "\x1b[35m"};
constexpr const char* RESET = "\x1b[0m";

bool _has(uint8_t options, Log_Option o) { return (options >> (int)o) & 1; }

// The caller must hold _g_mutex. Categories are a bit mask with bit number equal to the enum
// value, and the level test relies on Level rising with severity.
bool _gate_locked(Category category, Level level) {
    return _g_initialized && ((_g_config.categories >> (int)category) & 1) && level >= _g_config.min_level;
}

std::string _trim_upper(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace((unsigned char)s[b])) ++b;
    while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
    std::string out(s.substr(b, e - b));
    for (char& c : out) c = (char)std::toupper((unsigned char)c);
    return out;
}

// Returns a view into the caller's storage, which must outlive it and need not be terminated at
// the view's end.
std::string_view _trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace((unsigned char)s[b])) ++b;
    while (e > b && std::isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

Verbosity _parse_verbosity(std::string_view text, Verbosity fallback) {
    std::string t = _trim_upper(text);
    if (t == "MILESTONE" || t == "0") return Verbosity::Milestone;
    if (t == "OVERVIEW" || t == "1") return Verbosity::Overview;
    if (t == "TOPOLOGY" || t == "2") return Verbosity::Topology;
    if (t == "EXHAUSTIVE" || t == "3") return Verbosity::Exhaustive;
    return fallback;
}

// Leaves *out untouched when the text matches no level, so init_from_env can tell a given level
// from a misspelt one.
bool _parse_level(std::string_view text, Level* out) {
    std::string t = _trim_upper(text);
    static const struct { const char* name; Level level; } table[] = {
        {"TRACE", Level::Trace}, {"DEBUG", Level::Debug}, {"INFO", Level::Info},    {"WARN", Level::Warn},
        {"WARNING", Level::Warn}, {"ERROR", Level::Error}, {"FATAL", Level::Fatal},
    };
    for (const auto& row : table)
        if (t == row.name) {
            *out = row.level;
            return true;
        }
    return false;
}

// Expects a trimmed upper-case name. The position in the table is cast to Category, so the table
// must keep the enum's order.
bool _category_from_name(std::string_view name, Category* out) {
    static const char* const names[CATEGORY_COUNT] = {"GENERAL", "PLATFORM", "RHI", "RENDERER", "MATERIAL",
                                                      "NODES",   "SCENE",    "USD", "LMK",      "UI"};
    for (int i = 0; i < CATEGORY_COUNT; ++i)
        if (name == names[i]) {
            *out = (Category)i;
            return true;
        }
    return false;
}

void _write_all(int fd, const char* data, size_t size) {
    // write may take only part of the data, so the loop goes on from where it stopped, and a call
    // interrupted by a signal is repeated.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // console and file write failures are not reported
        }
        data += n;
        size -= (size_t)n;
    }
}

const char* _base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// Length of the well-formed UTF-8 sequence that starts `text` at `i`, or 0
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate or
// a value past U+10FFFF).
size_t _utf8_sequence_length(std::string_view text, size_t i) {
    const unsigned char b = (unsigned char)text[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII;
    // that is why two-byte sequences need no range check below.
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    else return 0;
    // Must come before the loop, which reads up to n - 1 bytes past i.
    if (text.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char c = (unsigned char)text[i + k];
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. For E2 80 94, cp goes from 0x2 to 0x80 to 0x2014.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, which is overlong, and
    // ED A0 80 to 0xD800, a surrogate.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Appends the message with every byte that is not part of well-formed UTF-8
// written as "\xNN": names read from damaged files never put raw bytes into a
// terminal or the log file.
void _append_message(std::string& line, std::string_view message) {
    static const char HEX[] = "0123456789ABCDEF";
    size_t i = 0;
    while (i < message.size()) {
        size_t n = _utf8_sequence_length(message, i);
        // Only one byte is consumed, and decoding starts afresh at the next, so valid text after a
        // broken sequence survives: the bytes E2 80 41 come out as \xE2\x80A.
        if (n == 0) {
            const unsigned char b = (unsigned char)message[i++];
            line += "\\x";
            line += HEX[b >> 4];
            line += HEX[b & 15];
            continue;
        }
        line.append(message.data() + i, n);
        i += n;
    }
}

// Per-thread line buffer, reused across entries so that logging allocates
// nothing in the steady state (a plain thread_local pointer: see
// common::thread_object).
thread_local std::string* t_line = nullptr;

// The calling thread's buffer; null when it cannot be made (the entry then
// builds its line in a buffer of its own).
std::string* _thread_line() {
    try {
        return &common::thread_object(t_line);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Builds a fresh configuration in a local and installs it under the lock at the end, so other
// threads never see it half filled. It may run again: the previous log file is closed first. A
// valid LUMAREK_LOG_LEVEL takes precedence over the levels that the verbosity settings would
// imply.
void init_from_env() {
    Log_Config config;
    bool level_given = false;

    if (const char* v = std::getenv("LUMAREK_LOG_LEVEL")) {
        Level l;
        if (_parse_level(v, &l)) {
            config.min_level = l;
            level_given = true;
        }
    }

    Verbosity V = Verbosity::Overview;
    if (const char* v = std::getenv("LUMAREK_LOG_VERBOSITY")) {
        V = _parse_verbosity(v, Verbosity::Overview);
        config.default_verbosity = V;
        for (auto& cv : config.category_verbosity) cv = V;
        // Detailed verbosity is of little use while the level gate drops the detailed entries, so
        // the threshold follows it unless a level was given.
        if (!level_given) {
            if (V == Verbosity::Exhaustive) config.min_level = Level::Trace;
            else if (V == Verbosity::Topology) config.min_level = Level::Debug;
        }
    }

    const char* list = std::getenv("LUMAREK_LOG");
    // The second name is read only when the first is unset; a LUMAREK_LOG that is set but empty
    // still hides it.
    if (!list) list = std::getenv("LUMAREK_LOG_CATEGORIES");
    if (list && *list) {
        struct Entry {
            std::string name;
            Verbosity verbosity;
        };
        std::vector<Entry> entries;
        std::string_view rest(list);
        while (true) {
            // Without a further comma, find gives npos and substr takes the whole rest; empty
            // items, as in "USD,,UI", are skipped.
            size_t comma = rest.find(',');
            std::string_view item = _trim(rest.substr(0, comma));
            if (!item.empty()) {
                size_t colon = item.find(':');
                Entry e;
                e.name = _trim_upper(item.substr(0, colon));
                e.verbosity = V;
                if (colon != std::string_view::npos) {
                    std::string_view second = item.substr(colon + 1);
                    // Text after a second colon is ignored: "USD:3:x" reads as verbosity 3. An
                    // unreadable verbosity falls back to V.
                    second = second.substr(0, second.find(':'));
                    e.verbosity = _parse_verbosity(second, V);
                }
                entries.push_back(std::move(e));
            }
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        bool only_all_none = true;
        for (const Entry& e : entries)
            if (e.name != "ALL" && e.name != "NONE") only_all_none = false;
        // A list that names categories starts from none and adds them; one with only ALL or NONE,
        // or with no entries such as ",", starts from all ten bits.
        uint16_t mask = only_all_none ? 0x3FF : 0;
        Verbosity M = V;
        // Entries apply from left to right and later ones win: "USD,NONE" ends with no category,
        // "NONE,USD" with USD alone. In the same way "USD:3,ALL:1" leaves USD at Overview, while
        // "ALL:1,USD:3" leaves it at Exhaustive.
        for (const Entry& e : entries) {
            Category c;
            if (e.name == "NONE") {
                mask = 0;
            } else if (e.name == "ALL") {
                for (auto& cv : config.category_verbosity) cv = e.verbosity;
                mask = 0x3FF;
                if (e.verbosity > M) M = e.verbosity;
            } else if (_category_from_name(e.name, &c)) {
                config.category_verbosity[(int)c] = e.verbosity;
                mask |= (uint16_t)(1u << (int)c);
                if (e.verbosity > M) M = e.verbosity;
            }
        }
        config.categories = mask;
        // There is one threshold for all categories, so the highest verbosity met, M, decides it:
        // "ALL:1,USD:3" opens Trace for the other categories too. Topology only ever lowers the
        // threshold, hence the test against Info.
        if (mask != 0 && !level_given) {
            if (M == Verbosity::Exhaustive) config.min_level = Level::Trace;
            else if (M == Verbosity::Topology && config.min_level >= Level::Info) config.min_level = Level::Debug;
        }
    }

    size_t path_len = 0;
    if (const char* v = std::getenv("LUMAREK_LOG_FILE")) {
        std::string_view path = _trim(v);
        // A path longer than the buffer counts as not given, and path_len stays 0.
        if (!path.empty() && path.size() <= sizeof _g_env_file_path_buf) path_len = path.size();
        if (path_len) {
            std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
            // Copied under the lock: the active configuration may refer to the buffer.
            std::memcpy(_g_env_file_path_buf, path.data(), path_len);
        }
    }

    std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
    if (_g_file_handle >= 0) {
        ::close(_g_file_handle);
        _g_file_handle = -1;
    }
    if (path_len) {
        config.file = true;
        config.file_path = std::string_view(_g_env_file_path_buf, path_len);
    }
    _g_config = config;
    _g_initialized = true;
    // Asked once and kept, so a stream redirected later in the process is still treated as it was
    // here.
    _g_stdout_is_term = isatty(STDOUT_FILENO) == 1;
    _g_stderr_is_term = isatty(STDERR_FILENO) == 1;
    if (_g_config.file && !_g_config.file_path.empty()) {
        std::string path(_g_config.file_path);  // open() needs a terminated string
        // O_TRUNC starts an empty log on each initialisation, and O_CLOEXEC keeps the handle out
        // of programs the process executes.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            int err = errno;
            // Written straight to stderr because write_entry would take _g_mutex, which is held
            // here. Logging goes on without the file.
            std::string line = common::format("[LOGGING] Warning: Failed to open log file %q: %v\n", path,
                                              std::strerror(err));
            _write_all(STDERR_FILENO, line.data(), line.size());
        } else {
            _g_file_handle = fd;
        }
    }
}

// Entries after this are dropped by the gate until the logger is initialised again; the
// configuration itself stays readable.
void shutdown() {
    std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
    if (_g_file_handle >= 0) {
        ::close(_g_file_handle);
        _g_file_handle = -1;
    }
    _g_initialized = false;
}

// Returns a copy, but its file_path still points to the storage the active configuration uses.
Log_Config get_config() {
    std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
    return _g_config;
}

void set_config_for_tests(const Log_Config& config) {
    std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
    Log_Config c = config;
    // The file settings stay as they are because the handle is neither opened nor closed here.
    c.file = _g_config.file;
    c.file_path = _g_config.file_path;
    _g_config = c;
    _g_initialized = true;
}

Verbosity get_category_verbosity(Category category) {
    std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
    if (!_g_initialized || (int)category >= CATEGORY_COUNT) return Verbosity::Overview;
    return _g_config.category_verbosity[(int)category];
}

// Lets callers skip building a message that would be dropped. The answer can be outdated once the
// lock is released, so write_entry checks again.
bool enabled(Category category, Level level) {
    std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
    return _gate_locked(category, level);
}

// Holds the lock from the gate to the last write, so the configuration cannot change midway and
// the console and file copies of an entry keep the same order.
void write_entry(Level level, Category category, std::string_view message, const common::Src_Loc& loc) {
    std::lock_guard<common::Futex_Mutex> guard(_g_mutex);
    if (!_gate_locked(category, level)) return;
    const uint8_t options = _g_config.options;

    char time_prefix[32] = "";
    if (_has(options, Log_Option::Show_Time)) {
        time_t now = ::time(nullptr);
        struct tm tm_utc;
        gmtime_r(&now, &tm_utc);
        std::snprintf(time_prefix, sizeof time_prefix, "[%02d:%02d:%02d] ", tm_utc.tm_hour, tm_utc.tm_min,
                      tm_utc.tm_sec);
    }
    char category_prefix[32] = "";
    if (_has(options, Log_Option::Show_Category))
        std::snprintf(category_prefix, sizeof category_prefix, "[%s] ", CATEGORY_NAMES[(int)category]);
    char location_prefix[512] = "";
    const bool any_location = _has(options, Log_Option::Show_File) || _has(options, Log_Option::Show_Line) ||
                              _has(options, Log_Option::Show_Procedure);
    // Info and Warn entries carry no location, even when the options ask for one.
    if (any_location && (level == Level::Trace || level == Level::Debug || level >= Level::Error)) {
        std::string p = "[";
        bool first = true;
        // Joins the chosen parts with colons; with file and procedure but no line the result looks
        // like "[a.cpp:run()] ".
        auto part = [&](const std::string& s) {
            if (!first) p += ":";
            p += s;
            first = false;
        };
        if (_has(options, Log_Option::Show_File)) part(_base_name(loc.file ? loc.file : ""));
        if (_has(options, Log_Option::Show_Line)) part(std::to_string(loc.line));
        if (_has(options, Log_Option::Show_Procedure)) part(std::string(loc.procedure ? loc.procedure : "") + "()");
        p += "] ";
        // Cuts the location to the 511 characters that fit beside the terminator.
        std::snprintf(location_prefix, sizeof location_prefix, "%s", p.c_str());
    }

    const bool to_stderr = level >= Level::Error;
    const int fd = to_stderr ? STDERR_FILENO : STDOUT_FILENO;
    const bool is_term = to_stderr ? _g_stderr_is_term : _g_stdout_is_term;
    const bool show_level = _has(options, Log_Option::Show_Level);
    const char* tag = LEVEL_NAMES[(int)level];

    std::string own_line;
    std::string* thread_line = _thread_line();
    std::string& line = thread_line ? *thread_line : own_line;
    // Rebuilds the whole line for its destination, because the console may want a coloured tag
    // while the file gets none. Only the level tag is coloured.
    auto build = [&](bool colour) {
        line.clear();
        line += time_prefix;
        if (show_level) {
            if (colour) line += LEVEL_COLOURS[(int)level];
            line += tag;
            if (colour) line += RESET;
            line += ' ';
        }
        line += category_prefix;
        line += location_prefix;
        _append_message(line, message);
        line += '\n';
    };

    if (_g_config.console) {
        build(show_level && is_term && _has(options, Log_Option::Colour));
        _write_all(fd, line.data(), line.size());
    }
    // The fsync comes before the lock is released, so each file entry costs a disk flush that
    // other logging threads wait for.
    if (_g_file_handle >= 0) {
        build(false);
        _write_all(_g_file_handle, line.data(), line.size());
        ::fsync(_g_file_handle);
    }
    if (line.capacity() > 64 * 1024) std::string().swap(line);  // do not keep a huge dump's buffer
}

// Takes no lock and builds no string. The text goes out as given, without prefix, escaping or
// newline, whatever the configured level and categories.
void write_unlocked(std::string_view text) noexcept {
    _write_all(STDERR_FILENO, text.data(), text.size());
    // One read of the handle, so that the test and the write use the same value.
    const int file = _g_file_handle;
    if (file >= 0) _write_all(file, text.data(), text.size());
}

// Setting the system clock does not move this clock; the value has meaning only as a difference
// between two readings.
static int64_t _monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

Log_Scope begin_scope(Category category, std::string_view name, common::Src_Loc loc) {
    // The check spares the formatting when Info is off; the scope is still timed, because
    // end_scope may have a failure to report.
    if (enabled(category, Level::Info)) {
        std::string message = common::format("---> [%s] Started", name);
        write_entry(Level::Info, category, message, loc);
    }
    Log_Scope scope;
    scope.category = category;
    scope.name.assign(name.data(), name.size());
    // Taken after the start entry is written, so the time spent logging it is not counted.
    scope.start_ns = _monotonic_ns();
    return scope;
}

void end_scope(const Log_Scope& scope, bool success, std::string_view message, common::Src_Loc loc) {
    // A failure is logged as an error, so it can appear where the minimum level had hidden the
    // start entry.
    const Level level = success ? Level::Info : Level::Error;
    if (!enabled(scope.category, level)) return;
    int64_t elapsed = _monotonic_ns() - scope.start_ns;
    // Whole seconds and the remainder are converted apart: 1500000000 ns gives (1 + 0.5) * 1000 =
    // 1500 ms.
    double ms = ((double)(elapsed / 1000000000LL) + (double)(elapsed % 1000000000LL) / 1e9) * 1000.0;
    std::string_view separator = message.empty() ? "" : " \xE2\x80\x94 ";
    std::string text = success ? common::format("<--- [%s] %s in %.2f ms%s%s", scope.name, "SUCCEEDED", ms,
                                                separator, message)
                               : common::format("<--- [%s] %s after %.2f ms%s%s", scope.name, "FAILED", ms,
                                                separator, message);
    write_entry(level, scope.category, text, loc);
}

}  // namespace logging
