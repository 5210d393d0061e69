/*
 * Drives the logging layer with real spdlog loggers and compares the text that comes out with
 * exact expected lines. Most tests build one sink, give it a formatter, log a few records and read
 * the result back from a temporary file, a temporary stream or a callback standing in for the
 * journal. The last test goes through the process-wide installation instead. The default logger
 * and environment variables are shared by the whole process, so tests that change them put them
 * back, or shut logging down, before they end.
 */
#include "portrayer/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs_ops.h"
#include "platform/log.h"
#include "support/temp_dir.h"

namespace portrayer {
namespace {

// Flushes first so that bytes still in the stream's buffer are included, then reads from the start
// whatever the current position was. The loop stops at end of file, which also lets the caller
// write to the same stream again, as the journal test does with its fallback.
std::string contents(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    return text;
}

// A temporary file that outlives the sink writing to it, so the test can read it back.
struct TempFile {
    TempFile() {
        // A writable array, because mkstemp replaces the six X characters in place.
        char name[] = "/tmp/portrayer_log_XXXXXX";
        const int fd = ::mkstemp(name);
        // Only the name is kept; writers and readers open the file again by path.
        if (fd >= 0) ::close(fd);
        path = name;
    }
    ~TempFile() { std::remove(path.c_str()); }
    LogFile open_for_writing() const { return LogFile(std::fopen(path.c_str(), "w")); }
    // Opens its own handle, so it sees only what the sink has passed on to the file, not bytes
    // still held in the writer's buffer. A file that cannot be opened gives "<missing>", which
    // shows up in the failure message.
    std::string read() const {
        LogFile f(std::fopen(path.c_str(), "r"));
        return f ? contents(f.get()) : std::string("<missing>");
    }
    std::string path;
};

// The sink takes over the open handle, while the TempFile keeps the path and must stay alive until
// the test has read it.
std::shared_ptr<spdlog::logger> file_logger(const TempFile& file) {
    auto sink = std::make_shared<FileLogSink>(file.path, file.open_for_writing());
    sink->set_formatter(make_line_formatter());
    auto logger = std::make_shared<spdlog::logger>("layout_test", sink);
    // spdlog loggers start at info; without this the debug and trace records would be dropped
    // before reaching the sink.
    logger->set_level(spdlog::level::trace);
    return logger;
}

std::string read_text(const std::filesystem::path& path) {
    LogFile f(std::fopen(path.c_str(), "rb"));
    return f ? contents(f.get()) : std::string("<missing>");
}

// The numbers of the "line <n>" records in a file's text, in order.
std::vector<int> line_numbers(const std::string& text) {
    std::vector<int> numbers;
    static const std::regex line(" line ([0-9]+)\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        numbers.push_back(std::stoi((*it)[1]));
    }
    return numbers;
}

// Past its limit the file moves to portrayer.log.1 (replacing the one before) and a new one
// starts: the newest lines are in portrayer.log, the ones just before them in portrayer.log.1, and
// the two hold less than twice the limit. A file handed over again (its folder came back) counts
// with what it already holds.
TEST(FileLogSink, PastItsLimitTheFileMovesToAnOlderOneAndStartsAgain) {
    test_support::TempDir dir;
    const std::filesystem::path path = dir.path / kLogFileName;
    const std::filesystem::path older = dir.path / "portrayer.log.1";
    Result<LogFile> opened = platform::open_truncated(path);
    ASSERT_TRUE(opened.ok());
    // The sink owns the handle from here on, so the checks below open the files again by path.
    auto sink = std::make_shared<FileLogSink>(path, std::move(*opened));
    sink->set_formatter(make_line_formatter());
    constexpr std::uint64_t kLimit = 1000;
    sink->set_max_bytes(kLimit);
    spdlog::logger logger("rotation_test", sink);
    logger.set_level(spdlog::level::trace);

    int next = 0;
    // Each line takes 23 bytes up to number 9 and 24 from 10 on: 9 for the time, 7 for the level,
    // then the text and newline. That makes 2,390 bytes, so files filled up to the limit hold 0 to
    // 41 (998 bytes), 42 to 82 (984 bytes) and 83 to 99.
    for (; next < 100; ++next) logger.info("line {}", next);  // about 2,500 bytes
    std::vector<int> in_older = line_numbers(read_text(older));
    std::vector<int> in_current = line_numbers(read_text(path));
    // The checks below call front() and back(), which need at least one element, so an empty list
    // has to end the test here.
    ASSERT_FALSE(in_older.empty());
    ASSERT_FALSE(in_current.empty());
    EXPECT_EQ(in_current.back(), 99);
    EXPECT_EQ(in_older.back() + 1, in_current.front());  // nothing lost between the two
    // Last minus first plus one equals the count when no number is skipped or repeated: 82 - 42 +
    // 1 = 41.
    EXPECT_EQ(in_older.back() - in_older.front() + 1, static_cast<int>(in_older.size()));
    EXPECT_GT(in_older.front(), 0);  // the first file was replaced by a later one
    EXPECT_LE(std::filesystem::file_size(older), kLimit);
    EXPECT_LE(std::filesystem::file_size(path), kLimit);

    // Opened again with 990 bytes in it: the next line does not fit.
    {
        // The unnamed stream is closed at the end of this statement, so all 990 bytes are in the
        // file before it is opened for appending.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(989, 'x') << "\n";
    }
    Result<LogFile> reopened = platform::open_appended(path);
    ASSERT_TRUE(reopened.ok());
    sink->replace_file(std::move(*reopened));
    // This record is 25 bytes, and 990 + 25 is over 1,000. If the sink counted a replaced file
    // from zero, the line would be appended and no move would happen.
    logger.info("line {}", next);
    // Exactly 990 bytes shows that the prefilled file was moved whole and took the place of the
    // older one from the first half.
    EXPECT_EQ(std::filesystem::file_size(older), 990u);
    EXPECT_EQ(line_numbers(read_text(path)), std::vector<int>{next});
}

// Info, warn and error lines carry only time, level and message; debug and trace add the thread
// number, the target and the source location.
TEST(LogLineLayout, DetailOnlyOnDebugAndTrace) {
    TempFile file;
    auto logger = file_logger(file);
    const uint64_t thread = log_thread_number();
    // The third field of source_loc, which spdlog means for a function name, carries the log
    // target here.
    logger->log(spdlog::source_loc{"src/coordinator/coordinator.cpp", 42, log_target::coordinator},
                spdlog::level::debug, "cpu count: {}", 2);
    logger->log(spdlog::source_loc{"src/portrayer/x.cpp", 7, log_target::app}, spdlog::level::info,
                "portrayer, version: 1.7.0");
    logger->log(spdlog::source_loc{"f.cpp", 1, log_target::app}, spdlog::level::warn, "careful");
    logger->log(spdlog::source_loc{"f.cpp", 1, log_target::app}, spdlog::level::err,
                "failed\n\nCaused by:\n    inner");
    logger->log(spdlog::source_loc{"f.cpp", 3, log_target::geometry}, spdlog::level::trace, "t");
    // Without a source location the formatter has to fill target, file and line with "<unknown>".
    logger->log(spdlog::level::debug, "no location");

    const std::string t = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ";
    const std::string n = std::to_string(thread);
    const std::regex expected(
        t + "\\[DEBUG\\] \\(" + n +
        "\\) portrayer::coordinator: \\[src/coordinator/coordinator.cpp:42\\] cpu count: 2\n" +  //
        t + "\\[INFO\\] portrayer, version: 1.7.0\n" +                                         //
        t + "\\[WARN\\] careful\n" +                                                           //
        t + "\\[ERROR\\] failed\n\nCaused by:\n    inner\n" +                                  //
        t + "\\[TRACE\\] \\(" + n + "\\) portrayer::geometry: \\[f.cpp:3\\] t\n" +              //
        t + "\\[DEBUG\\] \\(" + n + "\\) <unknown>: \\[<unknown>:<unknown>\\] no location\n");
    const std::string text = file.read();
    // regex_match must cover the whole text, so a missing, extra or reordered record fails. It
    // also shows that line breaks inside a message pass through without a new prefix.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(LogLineLayout, MacrosPassTargetAndLocation) {
    TempFile file;
    auto logger = file_logger(file);
    // The macros write to spdlog's default logger, which the whole process shares, so the old one
    // is kept and put back right after the call.
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    // The macro must stay on the very next line; anything inserted between the two makes the
    // expected line number wrong.
    const int line = __LINE__ + 1;
    PLOG_DEBUG(log_target::img_proc, "worker {} started", 3);
    spdlog::set_default_logger(previous);
    const std::string expected_tail = "[DEBUG] (" + std::to_string(log_thread_number()) +
                                      ") portrayer::img_proc: [tests/portrayer/logging_test.cpp:" +
                                      std::to_string(line) + "] worker 3 started\n";
    const std::string text = file.read();
    // Ends the test on a short text, since substr throws when its start lies past the end.
    ASSERT_GE(text.size(), expected_tail.size()) << text;
    // Skips the nine characters of "HH:MM:SS ", which cannot be predicted exactly.
    EXPECT_EQ(text.substr(9), expected_tail);
}

TEST(LogLineLayout, TimeIsLocalTime) {
    const char* old_tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string saved = old_tz != nullptr ? old_tz : "";
    // Five and a half hours east of UTC: no whole-hour coincidence with UTC possible.
    ::setenv("TZ", "XST-05:30", 1);
    ::tzset();
    TempFile file;
    auto logger = file_logger(file);
    // The clock may tick while the record is written, so every second from before to after is
    // accepted.
    const std::time_t before = std::time(nullptr);
    logger->info("now");
    const std::time_t after = std::time(nullptr);
    if (old_tz != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    const std::string text = file.read();
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        // Adds the 19,800 seconds by hand and formats as UTC, so the expected time does not depend
        // on the time zone setting under test: 12:00:00 UTC becomes 17:30:00.
        const std::time_t shifted = t + 5 * 3600 + 30 * 60;
        std::tm utc{};
        ::gmtime_r(&shifted, &utc);
        char expected[16];
        std::strftime(expected, sizeof expected, "%H:%M:%S", &utc);
        matched = matched || text.rfind(expected, 0) == 0;
    }
    EXPECT_TRUE(matched) << text;
}

TEST(LogThreadNumber, UniquePerThreadAndStable) {
    const uint64_t mine = log_thread_number();
    EXPECT_EQ(log_thread_number(), mine);
    std::set<uint64_t> numbers{mine};
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<uint64_t> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            const uint64_t first = log_thread_number();
            // Zero marks a number that changed between two calls, so the check below also requires
            // real thread numbers to be nonzero.
            seen[i] = first == log_thread_number() ? first : 0;
        });
    }
    for (auto& t : threads) t.join();
    for (uint64_t n : seen) {
        EXPECT_NE(n, 0u);
        numbers.insert(n);
    }
    // Eight threads and this one must give nine different values. A thread may end before the next
    // one starts, so a number must not be reused either.
    EXPECT_EQ(numbers.size(), seen.size() + 1);
}

TEST(TerminalLogSink, ErrorsToStandardErrorOthersToStandardOutput) {
    struct Case {
        bool colours;
        const char* out;
        const char* err;
    } cases[] = {
        {false, "[WARN] w\n[INFO] i\n[DEBUG] (N) portrayer: [f.cpp:1] d\n", "[ERROR] e\n"},
        {true,
         "\033[33m[WARN]\033[0m w\n\033[34m[INFO]\033[0m i\n"
         "\033[36m[DEBUG]\033[0m (N) portrayer: [f.cpp:1] d\n",
         "\033[31m[ERROR]\033[0m e\n"},
    };
    for (const auto& c : cases) {
        LogFile out(std::tmpfile());
        LogFile err(std::tmpfile());
        // The sink gets raw stream pointers; out and err are declared first and therefore outlive
        // it. Each stream has its own colour flag.
        auto sink = std::make_shared<TerminalLogSink>(out.get(), c.colours, err.get(), c.colours);
        sink->set_formatter(make_line_formatter());
        spdlog::logger logger("terminal_test", sink);
        logger.set_level(spdlog::level::debug);
        const spdlog::source_loc loc{"f.cpp", 1, log_target::app};
        logger.log(loc, spdlog::level::err, "e");
        logger.log(loc, spdlog::level::warn, "w");
        logger.log(loc, spdlog::level::info, "i");
        logger.log(loc, spdlog::level::debug, "d");
        // Stopped by the logger's debug level, so it must appear in neither stream.
        logger.log(loc, spdlog::level::trace, "never written");
        // Drop the times, and the thread number, which depends on test order.
        const auto strip = [](std::string text) {
            // Puts back the captured line break, so only the time goes and the lines stay apart.
            // The time comes before any colour code, so one pattern serves both cases.
            text = std::regex_replace(text, std::regex("(^|\n)[0-9:]{8} "), "$1");
            return std::regex_replace(text, std::regex("\\(\\d+\\)"), "(N)");
        };
        EXPECT_EQ(strip(contents(out.get())), c.out) << c.colours;
        EXPECT_EQ(strip(contents(err.get())), c.err) << c.colours;
    }
}

// Sets an environment variable for one scope (nullptr: unset), then puts the old value back.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value has to be copied before set() overwrites it.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    void set(const char* value) {
        if (value) {
            ::setenv(name_, value, 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TerminalColours, OnlyOnATerminalThatShowsThemAndWithoutNoColor) {
    // The terminal end of a pseudo-terminal, as a program's standard output would be.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal end can be opened only after access has been granted and the lock released, so
    // both calls come before fopen.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    LogFile terminal(std::fopen(::ptsname(master), "w"));
    ASSERT_TRUE(terminal);
    LogFile file(std::tmpfile());

    struct Case {
        std::FILE* stream;
        const char* term;
        const char* no_color;
        bool wanted;
    } cases[] = {
        {terminal.get(), "xterm-256color", nullptr, true},
        {terminal.get(), "dumb", nullptr, false},
        {terminal.get(), "xterm", "", false},
        {terminal.get(), "xterm", "1", false},
        {terminal.get(), nullptr, nullptr, false},
        {file.get(), "xterm", nullptr, false},
    };
    for (const auto& c : cases) {
        // Both variables are restored at the end of each round, so no case sees the settings of
        // the one before.
        ScopedEnv term("TERM", c.term);
        ScopedEnv no_color("NO_COLOR", c.no_color);
        EXPECT_EQ(stream_wants_colours(c.stream), c.wanted)
            << (c.stream == file.get() ? "file " : "terminal ") << (c.term ? c.term : "<unset>")
            << " " << (c.no_color ? c.no_color : "<unset>");
    }
    // The cases above hold raw pointers to this stream, so it is closed only after the loop.
    terminal.reset();
    ::close(master);
}

TEST(JournalLogSink, OneEntryPerRecordWithItsPriorityAndWithoutTheTime) {
    std::vector<std::pair<platform::JournalPriority, std::string>> sent;
    // Captured by reference, so changing it later changes what the same callback answers.
    bool journal_takes = true;
    LogFile fallback(std::tmpfile());
    auto sink = std::make_shared<JournalLogSink>(
        [&](platform::JournalPriority priority, std::string_view message) {
            // The view is copied into a string because the entry is compared after the call has
            // returned.
            if (journal_takes) sent.emplace_back(priority, std::string(message));
            return journal_takes;
        },
        fallback.get());
    sink->set_formatter(make_journal_formatter());
    spdlog::logger logger("journal_test", sink);
    logger.set_level(spdlog::level::trace);
    const spdlog::source_loc loc{"f.cpp", 1, log_target::coordinator};
    logger.log(loc, spdlog::level::critical, "c");
    // The line break is inside the message and must not split the record into two entries.
    logger.log(loc, spdlog::level::err, "source folder [/srv/a\nb] is gone");
    logger.log(loc, spdlog::level::warn, "w");
    logger.log(loc, spdlog::level::info, "i");
    logger.log(loc, spdlog::level::debug, "d");
    logger.log(loc, spdlog::level::trace, "t");
    using P = platform::JournalPriority;
    const std::string detail = "(" + std::to_string(log_thread_number()) +
                               ") portrayer::coordinator: [f.cpp:1] ";
    // Critical is sent with the err priority and the ERROR label. Trace shares the debug priority
    // but keeps its own label, so the two can still be told apart in the text.
    const std::vector<std::pair<P, std::string>> expected = {
        {P::err, "[ERROR] c"},
        {P::err, "[ERROR] source folder [/srv/a\nb] is gone"},
        {P::warning, "[WARN] w"},
        {P::info, "[INFO] i"},
        {P::debug, "[DEBUG] " + detail + "d"},
        {P::debug, "[TRACE] " + detail + "t"},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(contents(fallback.get()), "");

    // A record the journal does not take is written as a line instead.
    journal_takes = false;
    logger.log(loc, spdlog::level::warn, "kept");
    // The fallback line has no time either, as the sink uses the same journal formatter for it.
    EXPECT_EQ(contents(fallback.get()), "[WARN] kept\n");
}

TEST(JournalStream, NamedByDeviceAndInode) {
    LogFile journal(std::tmpfile());
    LogFile other(std::tmpfile());
    struct stat st {};
    ASSERT_EQ(::fstat(::fileno(journal.get()), &st), 0);
    // Device and inode joined by a colon, for example "39:1234" for inode 1234 on device 39.
    const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Only the full pair for the same stream counts: another file, an extra character at the end
    // or the inode alone must all be refused.
    struct Case {
        std::optional<std::string> journal_stream;
        std::FILE* stream;
        bool is_journal;
    } cases[] = {
        {named, journal.get(), true},
        {named, other.get(), false},
        {std::nullopt, journal.get(), false},
        {named + "x", journal.get(), false},
        {std::to_string(st.st_ino), journal.get(), false},
        {"", journal.get(), false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("JOURNAL_STREAM", c.journal_stream ? c.journal_stream->c_str() : nullptr);
        EXPECT_EQ(platform::stream_is_journal(c.stream), c.is_journal)
            << c.journal_stream.value_or("<unset>");
    }
}

TEST(InitLogging, FileGetsEachRecordAtOnceAndASecondInstallFails) {
    TempFile file;
    ASSERT_TRUE(init_logging(file.path, file.open_for_writing(), false).ok());
    PLOG_INFO(log_target::app, "first");
    PLOG_TRACE(log_target::app, "never written");
    PLOG_DEBUG(log_target::coordinator, "second");
    // No flush: the file logger writes each record through at once.
    const std::string text = file.read();
    EXPECT_NE(text.find("[INFO] first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("portrayer::coordinator: "), std::string::npos) << text;
    EXPECT_EQ(text.find("never written"), std::string::npos) << text;
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);
    // The limit set after the configuration is read reaches the installed file logger.
    set_log_file_limit(1);
    // With a limit of one byte the records already there move to the older file. This one is
    // longer than the limit by itself and must still be written to the new file.
    PLOG_INFO(log_target::app, "third");
    const std::string older_path = file.path + ".1";
    EXPECT_NE(read_text(older_path).find("[INFO] first\n"), std::string::npos);
    EXPECT_EQ(file.read().substr(9), "[INFO] third\n");
    // TempFile removes only its own path, so the older file has to be deleted here.
    std::remove(older_path.c_str());

    TempFile other;
    // The first logger is still registered under its name, so this install must return an error
    // and leave shutdown to the end of the test.
    Status again = init_logging(other.path, other.open_for_writing(), false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "logger with name 'portrayer' already exists");
    shutdown_logging();
}

}  // namespace
}  // namespace portrayer
