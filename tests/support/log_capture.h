// Captures what the log writes while it lives: both standard streams, one
// line per entry as "[LEVEL] [CATEGORY] message" (no time, no colour), every
// category enabled down to `min_level`. The configuration goes back to the
// default when the capture ends.
#ifndef LUMAREK_TESTS_SUPPORT_LOG_CAPTURE_H
#define LUMAREK_TESTS_SUPPORT_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <string>

#include "logging/logger.h"

namespace lmk_test {

struct Log_Capture {
    explicit Log_Capture(logging::Level min_level = logging::Level::Info) {
        logging::Log_Config config;
        config.min_level = min_level;
        config.options = (1u << (int)logging::Log_Option::Show_Level) | (1u << (int)logging::Log_Option::Show_Category);
        logging::set_config_for_tests(config);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~Log_Capture() { text(); }
    // What was written (standard output, then standard error); the first
    // call ends the capture, later calls return the same text.
    const std::string& text() {
        if (open_) {
            open_ = false;
            captured_ = testing::internal::GetCapturedStdout();
            captured_ += testing::internal::GetCapturedStderr();
            logging::set_config_for_tests(logging::Log_Config{});
        }
        return captured_;
    }
    size_t count(const std::string& needle) {
        size_t n = 0;
        const std::string& t = text();
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) n++;
        return n;
    }

  private:
    bool open_ = true;
    std::string captured_;
};

// The same as a pair of calls, for code written around gtest's
// CaptureStderr / GetCapturedStderr.
inline Log_Capture*& _open_log_capture() {
    static Log_Capture* open = nullptr;
    return open;
}
inline void log_capture_begin(logging::Level min_level = logging::Level::Info) {
    delete _open_log_capture();
    _open_log_capture() = new Log_Capture(min_level);
}
inline std::string log_capture_end() {
    Log_Capture* c = _open_log_capture();
    _open_log_capture() = nullptr;
    if (c == nullptr) return {};
    std::string text = c->text();
    delete c;
    return text;
}

}  // namespace lmk_test

#endif
