/*
 * Drives the logging library through its environment variables and checks the text that reaches
 * standard output, standard error and the log file. A typical test calls configure to rebuild the
 * process-wide logger from a given environment, opens a Capture on the streams it needs, logs, and
 * calls finish before it checks the text. That order matters: GoogleTest reports failures on
 * standard output, so a check made while that stream is redirected would leave its message in the
 * temporary file. The logger's state outlives a test, so the fixture sets it back to the defaults
 * after each one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/dump.h"
#include "logging/logger.h"
#include "support/test_sandbox.h"

using logging::Category;
using logging::Level;
using logging::Verbosity;

namespace {

// A variable that a test sets must be listed here, or configure would neither clear a value
// inherited from the shell nor remove the test's own value afterwards.
const char* const LOG_VARS[] = {"LUMAREK_LOG_LEVEL", "LUMAREK_LOG_VERBOSITY", "LUMAREK_LOG", "LUMAREK_LOG_CATEGORIES",
                                "LUMAREK_LOG_FILE"};

// Initialises the logger from exactly the variables in env. An empty map gives the defaults,
// whatever the calling shell has exported.
void configure(const std::map<std::string, std::string>& env) {
    for (const char* v : LOG_VARS) unsetenv(v);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    logging::init_from_env();
    // The logger has read its settings by now, so the variables are removed and cannot reach a
    // later test.
    for (const char* v : LOG_VARS) unsetenv(v);
}

// Redirects a standard stream into a temporary file for the lifetime of the object.
struct Capture {
    // The redirected descriptor, a duplicate of its original target (-1 once that is restored),
    // and the descriptor of the temporary file.
    int fd, saved, file;
    // mkstemp needs the six trailing X characters and overwrites them in this string, which then
    // holds the real file name.
    std::string path = lmk_test::process_file("log_capture_XXXXXX");
    explicit Capture(int which) : fd(which) {
        // Flushes the open stdio output streams first, so that text buffered before the
        // redirection goes to the old target and not into the capture.
        fflush(nullptr);
        file = mkstemp(path.data());
        // The duplicate must be taken before dup2, which closes what fd referred to.
        saved = dup(fd);
        dup2(file, fd);
    }
    // Restores the stream and returns what was written to it. A second call skips the restoring
    // and just reads the file again, which lets the destructor call it unconditionally.
    std::string finish() {
        if (saved >= 0) {
            dup2(saved, fd);
            close(saved);
            saved = -1;
        }
        // Opening the file anew by its path reads from the start, independent of the write
        // position that the redirected descriptor has reached.
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ~Capture() {
        // Covers a test that leaves early through a failed ASSERT: the stream is restored even if
        // the test never reached its own finish call.
        finish();
        close(file);
        unlink(path.c_str());
    }
};

// Returns an empty string when the file cannot be opened, so a missing log file shows up as a
// failed text comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Matches the shape of the time prefix and not its range: [29:59:69] would match as well.
const std::string TIME = R"(\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\] )";

class Logging : public ::testing::Test {
  protected:
    void TearDown() override { configure({}); }
};

}  // namespace

TEST_F(Logging, EnvironmentMatrix) {
    constexpr Verbosity O = Verbosity::Overview, T = Verbosity::Topology, E = Verbosity::Exhaustive,
                        M = Verbosity::Milestone;
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        // Bit i stands for the category with value i. Ten categories give 0x3FF, and UI, with
        // value 9, gives 1u << 9.
        uint16_t categories;
        // Without an explicit level, the most detailed verbosity among the enabled categories
        // decides: Topology lowers Info to Debug and Exhaustive lowers it to Trace.
        // "ALL:0,SCENE:3" therefore expects Trace, while "UI:3,NONE" stays at Info because no
        // category is left enabled.
        Level level;
        std::map<Category, Verbosity> verbosity;  // categories not named keep `rest`
        Verbosity rest;
    } cases[] = {
        {"defaults", {}, 0x3FF, Level::Info, {}, O},
        {"one category at exhaustive", {{"LUMAREK_LOG", "RENDERER:EXHAUSTIVE"}}, 1u << 3, Level::Trace,
         {{Category::Renderer, E}}, O},
        {"explicit level wins over verbosity", {{"LUMAREK_LOG_LEVEL", "warn"}, {"LUMAREK_LOG_VERBOSITY", "3"}},
         0x3FF, Level::Warn, {}, E},
        {"verbosity topology lowers to debug", {{"LUMAREK_LOG_VERBOSITY", " topology "}}, 0x3FF, Level::Debug, {}, T},
        {"unknown level word", {{"LUMAREK_LOG_LEVEL", "loud"}}, 0x3FF, Level::Info, {}, O},
        {"level WARNING trimmed", {{"LUMAREK_LOG_LEVEL", "  Warning\t"}}, 0x3FF, Level::Warn, {}, O},
        {"single unknown word logs nothing", {{"LUMAREK_LOG", "BOGUS"}}, 0, Level::Info, {}, O},
        {"UI then NONE", {{"LUMAREK_LOG", "UI,NONE"}}, 0, Level::Info, {}, O},
        {"NONE then UI", {{"LUMAREK_LOG", "NONE,UI"}}, 1u << 9, Level::Info, {}, O},
        {"only commas", {{"LUMAREK_LOG", ",,,"}}, 0x3FF, Level::Info, {}, O},
        {"empty LUMAREK_LOG hides the fallback", {{"LUMAREK_LOG", ""}, {"LUMAREK_LOG_CATEGORIES", "UI"}}, 0x3FF,
         Level::Info, {}, O},
        {"fallback variable", {{"LUMAREK_LOG_CATEGORIES", "usd,lmk:milestone"}}, (1u << 7) | (1u << 8), Level::Info,
         {{Category::LMK, M}}, O},
        {"blanks around name and verbosity", {{"LUMAREK_LOG", " usd : topology "}}, 1u << 7, Level::Debug,
         {{Category::USD, T}}, O},
        {"colon and nothing", {{"LUMAREK_LOG", "USD:"}, {"LUMAREK_LOG_VERBOSITY", "2"}}, 1u << 7, Level::Debug, {},
         T},
        {"colon and unknown word", {{"LUMAREK_LOG", "USD:loud"}}, 1u << 7, Level::Info, {}, O},
        {"ALL sets every verbosity", {{"LUMAREK_LOG", "ALL:topology"}}, 0x3FF, Level::Debug, {}, T},
        {"ALL then one category", {{"LUMAREK_LOG", "ALL:0,SCENE:3"}}, 0x3FF, Level::Trace,
         {{Category::Scene, E}}, M},
        {"known plus unknown", {{"LUMAREK_LOG", "UI,NOPE"}}, 1u << 9, Level::Info, {}, O},
        {"level given keeps list from lowering", {{"LUMAREK_LOG", "UI:3"}, {"LUMAREK_LOG_LEVEL", "error"}}, 1u << 9,
         Level::Error, {{Category::UI, E}}, O},
        {"empty mask does not lower", {{"LUMAREK_LOG", "UI:3,NONE"}}, 0, Level::Info, {{Category::UI, E}}, O},
    };
    for (const Case& c : cases) {
        configure(c.env);
        logging::Log_Config cfg = logging::get_config();
        EXPECT_EQ(cfg.categories, c.categories) << c.what;
        EXPECT_EQ(cfg.min_level, c.level) << c.what;
        for (int i = 0; i < logging::CATEGORY_COUNT; ++i) {
            auto it = c.verbosity.find((Category)i);
            Verbosity want = it == c.verbosity.end() ? c.rest : it->second;
            EXPECT_EQ(cfg.category_verbosity[i], want) << c.what << " category " << i;
            // The single-category accessor has to agree with the copy of the whole configuration.
            EXPECT_EQ(logging::get_category_verbosity((Category)i), want) << c.what;
        }
        EXPECT_TRUE(cfg.console);
        EXPECT_EQ(cfg.options, 0x0F);
    }
}

TEST_F(Logging, LineTextAndStreams) {
    configure({});
    Capture out(STDOUT_FILENO), err(STDERR_FILENO);
    logging::info(Category::Scene, "Loaded %d meshes", 5);
    logging::warn(Category::Scene, "100% literal %d kept");  // no arguments: verbatim
    // The default level is Info, so this line and the next must leave no trace. The regex_match
    // below has to cover the whole output, so one extra line would fail it.
    logging::trace(Category::Scene, "dropped");
    logging::debug(Category::Scene, "dropped");
    logging::error(Category::USD, "bad %s", "layer");
    std::string o = out.finish(), e = err.finish();
    EXPECT_TRUE(std::regex_match(o, std::regex(TIME + R"(\[INFO \] \[SCENE   \] Loaded 5 meshes\n)" + TIME +
                                               R"(\[WARN \] \[SCENE   \] 100% literal %d kept\n)")))
        << o;
    // Error lines go to standard error; no location prefix by default; no escapes off a terminal.
    EXPECT_TRUE(std::regex_match(e, std::regex(TIME + R"(\[ERROR\] \[USD     \] bad layer\n)"))) << e;
    EXPECT_EQ(o.find('\x1b'), std::string::npos);
}

// Names read from damaged files may hold any bytes: the line keeps well-formed
// UTF-8 as it is and writes every other byte as \xNN, on the console and in the file.
TEST_F(Logging, BytesThatAreNotUtf8AreEscaped) {
    // The literal "a\xFF" "b" is split because a hex escape takes in the hex digits that follow
    // it, so \xFFb would be read as one escape.
    const struct {
        std::string name, shown;
    } cases[] = {
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x99\x82"},  // kept
        {"a\xFF" "b", "a\\xFFb"},                   // a byte no sequence starts with
        {"\x80x", "\\x80x"},                          // a stray continuation byte
        {"cut \xE2\x80", "cut \\xE2\\x80"},           // a sequence cut at the end
        {"\xC0\xAF", "\\xC0\\xAF"},                   // an overlong '/'
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},          // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
    };
    const std::string path = lmk_test::process_file("utf8.log");
    configure({{"LUMAREK_LOG_FILE", path}});
    Capture out(STDOUT_FILENO);
    // The bar closes the name, so an escaper that swallowed the byte after a cut sequence would be
    // noticed.
    for (const auto& c : cases) logging::info(Category::USD, "Layer %s|", c.name);
    std::string console = out.finish();
    logging::shutdown();
    std::string file = read_file(path);
    unlink(path.c_str());
    for (const auto& c : cases) {
        EXPECT_NE(console.find("Layer " + c.shown + "|\n"), std::string::npos) << c.shown << "\n" << console;
        EXPECT_NE(file.find("Layer " + c.shown + "|\n"), std::string::npos) << c.shown;
    }
}

TEST_F(Logging, LocationPrefixOnlyForTraceDebugErrorFatal) {
    configure({{"LUMAREK_LOG_LEVEL", "trace"}});
    logging::Log_Config cfg = logging::get_config();
    // The time is left out of these options, so the output can be compared as exact text instead
    // of with a pattern.
    cfg.options = (1 << (int)logging::Log_Option::Show_Level) | (1 << (int)logging::Log_Option::Show_Category) |
                  (1 << (int)logging::Log_Option::Show_File) | (1 << (int)logging::Log_Option::Show_Line) |
                  (1 << (int)logging::Log_Option::Show_Procedure);
    logging::set_config_for_tests(cfg);
    Capture out(STDOUT_FILENO);
    // Holds the line number of the debug call, which must stay directly below this statement.
    // GoogleTest puts the test's code into a method named TestBody, hence the procedure name
    // expected below.
    const int line = __LINE__ + 1;
    logging::debug(Category::UI, "x");
    logging::info(Category::UI, "y");
    std::string o = out.finish();
    EXPECT_EQ(o, "[DEBUG] [UI      ] [test_logging.cpp:" + std::to_string(line) + ":TestBody()] x\n[INFO ] [UI      ] y\n");
}

TEST_F(Logging, FileOutputAndItsFailureLine) {
    std::string path = lmk_test::process_file("log_test.log");
    // With the umask at zero, the permission bits checked further down are the ones requested when
    // the file is created, not a product of the user's settings.
    mode_t old = umask(0);
    configure({{"LUMAREK_LOG_FILE", "  " + path + "  "}});
    umask(old);
    Capture out(STDOUT_FILENO);
    logging::info(Category::LMK, "to both %s", "places");
    std::string o = out.finish();
    logging::shutdown();
    std::string f = read_file(path);
    EXPECT_EQ(o, f);
    EXPECT_TRUE(std::regex_match(f, std::regex(TIME + R"(\[INFO \] \[LMK     \] to both places\n)"))) << f;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    unlink(path.c_str());

    // The streams are captured before configure this time, because the warning about the file is
    // written during initialisation.
    Capture err(STDERR_FILENO), out2(STDOUT_FILENO);
    configure({{"LUMAREK_LOG_FILE", "/nonexistent-dir/x.log"}});
    logging::info(Category::General, "still here");
    std::string e = err.finish(), o2 = out2.finish();
    EXPECT_EQ(e, "[LOGGING] Warning: Failed to open log file \"/nonexistent-dir/x.log\": No such file or directory\n");
    EXPECT_NE(o2.find("still here"), std::string::npos);
}

TEST_F(Logging, LogFilePathLengthLimit) {
    std::string dir = lmk_test::fresh_dir("long_log_paths").string();
    auto path_of = [&](size_t len) {
        std::string p = dir + "/";
        // Nest directories so that no single name exceeds the file system's limit.
        while (p.size() + 101 < len) {
            p += std::string(99, 'd') + "/";
            // The result is ignored because the second path runs through directories that the
            // first one has already created.
            mkdir(p.c_str(), 0700);
        }
        p += std::string(len - p.size(), 'f');
        return p;
    };
    // The limit lies between the two: 1024 characters are accepted and 1025 leave file output off.
    std::string exact = path_of(1024), over = path_of(1025);
    configure({{"LUMAREK_LOG_FILE", exact}});
    EXPECT_TRUE(logging::get_config().file);
    EXPECT_EQ(logging::get_config().file_path, exact);
    configure({{"LUMAREK_LOG_FILE", over}});
    EXPECT_FALSE(logging::get_config().file);
    configure({{"LUMAREK_LOG_FILE", "   "}});
    EXPECT_FALSE(logging::get_config().file);
    logging::shutdown();
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(Logging, TimedScopes) {
    configure({});
    Capture out(STDOUT_FILENO), err(STDERR_FILENO);
    std::string name = "Compose";
    logging::Log_Scope s = logging::begin_scope(Category::USD, name);
    name = "Overwritten";  // the scope keeps its own copy
    logging::end_scope(s, true, "");
    logging::Log_Scope s2 = logging::begin_scope(Category::USD, "Load");
    logging::end_scope(s2, true, "3 layers");
    logging::Log_Scope s3 = logging::begin_scope(Category::USD, "Bad");
    // A failed scope ends at error level, so its last line goes to standard error and standard
    // output keeps only the "Started" line.
    logging::end_scope(s3, false, "missing file");
    std::string o = out.finish(), e = err.finish();
    const std::string P = TIME + R"(\[INFO \] \[USD     \] )";
    EXPECT_TRUE(std::regex_match(o, std::regex(P + R"(---> \[Compose\] Started\n)" + P +
                                               R"(<--- \[Compose\] SUCCEEDED in [0-9]+\.[0-9]{2} ms\n)" + P +
                                               R"(---> \[Load\] Started\n)" + P +
                                               "<--- \\[Load\\] SUCCEEDED in [0-9]+\\.[0-9]{2} ms \xE2\x80\x94 3 layers\n" +
                                               P + R"(---> \[Bad\] Started\n)")))
        << o;
    // This pattern is no raw string because the compiler has to turn the \xE2\x80\x94 escapes into
    // the bytes of the dash.
    EXPECT_TRUE(std::regex_match(
        e, std::regex(TIME + "\\[ERROR\\] \\[USD     \\] <--- \\[Bad\\] FAILED after [0-9]+\\.[0-9]{2} ms \xE2\x80\x94 missing file\n")))
        << e;
}

// Each thread fills its lines with a letter of its own, for example forty times 'd' for thread 3,
// so text mixed from two threads breaks either the pattern or the letter check. The pattern reads
// one digit for the thread, which limits THREADS to ten.
TEST_F(Logging, ConcurrentLinesStayWhole) {
    configure({});
    Capture out(STDOUT_FILENO);
    constexpr int THREADS = 8, LINES = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                logging::info(Category::Renderer, "thread %d line %d %s", t, i, std::string(40, 'a' + t));
        });
    for (auto& w : workers) w.join();
    std::string o = out.finish();
    std::istringstream lines(o);
    std::string line;
    std::vector<int> next(THREADS, 0);
    const std::regex shape(TIME + R"(\[INFO \] \[RENDERER\] thread ([0-9]) line ([0-9]+) ([a-z]{40}))");
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(m[3].str(), std::string(40, 'a' + t));
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
        ++count;
    }
    // The order check cannot notice lines missing from the end of a thread's output; the total of
    // 2400 does.
    EXPECT_EQ(count, THREADS * LINES);
}

namespace {
struct Thing {
    int value;
};
// Appends to out, or leaves it untouched for the value 0, which is how the test below gets a dump
// without an entry.
void dump_thing(const Thing* t, std::string& out, Verbosity v) {
    if (t->value == 0) return;
    out += common::format("thing %d at %v", t->value, v);
}
}  // namespace

TEST_F(Logging, DumpWritesOneVerbatimEntry) {
    configure({{"LUMAREK_LOG", "NODES:topology"}});
    Capture out(STDOUT_FILENO);
    Thing t{7}, empty{0};
    logging::dump(&t, dump_thing, Category::Nodes, Level::Info);
    logging::dump(&empty, dump_thing, Category::Nodes, Level::Info);  // writes nothing: no entry
    logging::dump(&t, dump_thing, Category::UI, Level::Info);          // category filtered out
    std::string o = out.finish();
    EXPECT_TRUE(std::regex_match(o, std::regex(TIME + R"(\[INFO \] \[NODES   \] \nthing 7 at Topology\n)"))) << o;
}

// The statement runs in a child process, whose standard error is searched for the message.
// GoogleTest runs suites named *DeathTest before the others, so this one comes ahead of the test
// that starts threads.
TEST(LoggingDeathTest, DumpOfNilData) {
    const Thing* none = nullptr;
    EXPECT_DEATH(logging::dump(none, dump_thing, Category::Nodes, Level::Info), "Dump data pointer must not be nil");
}

TEST_F(Logging, ShutdownDropsEverything) {
    // Gives UI a verbosity other than the default, so the Overview read after shutdown shows that
    // the setting was reset.
    configure({{"LUMAREK_LOG", "UI:3"}});
    logging::shutdown();
    EXPECT_EQ(logging::get_category_verbosity(Category::UI), Verbosity::Overview);
    Capture out(STDOUT_FILENO);
    // A warning would pass the default level, so the silence comes from the shutdown and not from
    // filtering.
    logging::warn(Category::UI, "gone");
    EXPECT_EQ(out.finish(), "");
}
