/*
 * Turns spdlog records into text lines and writes them to a log file and, on verbose runs, to the
 * terminal or the systemd journal. prepare_logging has to run first, as it silences spdlog until
 * init_logging registers one named logger with its sinks. Each sink formats a record with the
 * formatter init_logging gave it, then writes and flushes it while spdlog's base_sink holds that
 * sink's mutex. Changing the log file or its limit looks the logger up by name and takes the file
 * sink's mutex, so it can happen while other threads are logging.
 */
#include "portrayer/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "platform/terminal.h"

namespace portrayer {

namespace {

// Key in spdlog's registry: init_logging registers the logger under it and with_file_sink finds it
// by it.
constexpr const char* kLoggerName = "portrayer";

// Atomic because several threads may ask for their first number at the same moment.
std::atomic<uint64_t> next_thread_number{1};

void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

// The returned views point at string literals, so they stay valid. Critical has no name of its own
// and reads "ERROR".
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::info: return "INFO";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::trace: return "TRACE";
        default: return "OFF";
    }
}

bool is_detailed(spdlog::level::level_enum level) {
    return level == spdlog::level::debug || level == spdlog::level::trace;
}

// "[INFO]": the part that the terminal logger colours.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        append(dest, "[");
        append(dest, level_name(msg.level));
        append(dest, "]");
    }
    // The flag holds no state, so a new object is a full copy. spdlog asks for one when it clones
    // the pattern formatter that owns the flag.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// "(3) portrayer::coordinator: [src/coordinator/x.cpp:42] " on Debug and Trace lines only.
// The target travels in the record's function-name slot (see platform/log.h).
class DetailFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        if (!is_detailed(msg.level)) return;
        // Formatting happens on the logging thread, so the calling thread's number is ours.
        fmt::format_to(std::back_inserter(dest), "({}) ", log_thread_number());
        const char* target = msg.source.funcname;
        append(dest, target != nullptr && *target != '\0' ? target : "<unknown>");
        append(dest, ": [");
        const char* file = msg.source.filename;
        append(dest, file != nullptr && *file != '\0' ? file : "<unknown>");
        append(dest, ":");
        if (msg.source.line > 0) {
            fmt::format_to(std::back_inserter(dest), "{}", msg.source.line);
        } else {
            append(dest, "<unknown>");
        }
        // The blank belongs to this flag, not to the pattern, so that Info lines, where the flag
        // writes nothing, do not get two blanks before the message.
        append(dest, "] ");
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<DetailFlag>();
    }
};

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return "\033[31m";
        case spdlog::level::warn: return "\033[33m";
        case spdlog::level::info: return "\033[34m";
        case spdlog::level::debug: return "\033[36m";
        default: return "\033[37m";
    }
}

constexpr std::string_view kColourReset = "\033[0m";

}  // namespace

uint64_t log_thread_number() {
    // The initialiser runs once in each thread, on its first call here, so later calls return the
    // same number. Numbers of ended threads are not used again.
    thread_local const uint64_t number = next_thread_number.fetch_add(1);
    return number;
}

void prepare_logging() {
    (void)log_thread_number();
    platform::show_utf8_on_console();  // log lines and error messages are UTF-8
    // spdlog starts with a console logger of its own; nothing may reach the terminal before the
    // loggers are installed.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "", std::make_shared<spdlog::sinks::null_sink_mt>()));
    // At level off the logger turns a record away before its text is even formatted.
    spdlog::default_logger_raw()->set_level(spdlog::level::off);
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    // Lines end in "\n" on every system (spdlog would end them in "\r\n" on Windows); a Windows
    // console's text-mode stream turns it into "\r\n" itself.
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    // Both flags must be added before set_pattern, which compiles the pattern with the custom
    // flags known at that moment.
    formatter->add_flag<LevelFlag>('Q');
    formatter->add_flag<DetailFlag>('*');
    // Local wall-clock time; %^..%$ marks the coloured range.
    formatter->set_pattern("%H:%M:%S %^%Q%$ %*%v");
    return formatter;
}

// The line end is empty because a journal entry needs none; JournalLogSink adds one only when it
// writes to its fallback stream.
std::unique_ptr<spdlog::formatter> make_journal_formatter() {
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "");
    formatter->add_flag<LevelFlag>('Q');
    formatter->add_flag<DetailFlag>('*');
    formatter->set_pattern("%Q %*%v");
    return formatter;
}

platform::JournalPriority journal_priority(spdlog::level::level_enum level) {
    using platform::JournalPriority;
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return JournalPriority::err;
        case spdlog::level::warn: return JournalPriority::warning;
        case spdlog::level::info: return JournalPriority::info;
        default: return JournalPriority::debug;
    }
}

// Only the presence of NO_COLOR counts: set to "0" it still turns colours off.
bool stream_wants_colours(std::FILE* stream) {
    // NO_COLOR first: with it, a Windows console is left as it is.
    if (std::getenv("NO_COLOR") != nullptr) return false;
    return platform::enable_terminal_colours(stream);
}

namespace {

// A file opened for appending may already hold lines; nothing known counts as empty.
std::uint64_t size_on_disk(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // On failure file_size returns the largest uintmax_t, which would upset the size sum in
    // sink_it_.
    return ec ? 0 : size;
}

}  // namespace

// size_ is measured through the member path_, as the parameter has been moved from by then. This
// relies on path_ being declared before size_ in the class.
FileLogSink::FileLogSink(std::filesystem::path path, LogFile file)
    : path_(std::move(path)), file_(std::move(file)), size_(size_on_disk(path_)) {}

void FileLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a limit of 100 and 90 bytes held, a 10-byte line still fits and an 11-byte one starts a
    // new file. The test for size_ > 0 lets a record longer than the limit go into an empty file
    // instead of moving that empty file away.
    if (size_ > 0 && size_ + line.size() > max_bytes_) start_new_file();
    // Null after start_new_file could not open a file. size_ is 0 then, so the rename is not tried
    // again for each dropped record.
    if (!file_) return;
    // Write errors are ignored: the record is lost and logging goes on.
    size_ += std::fwrite(line.data(), 1, line.size(), file_.get());
    (void)std::fflush(file_.get());
}

// Runs inside sink_it_ with mutex_ already held. It must not lock it again, as std::mutex is not
// recursive.
void FileLogSink::start_new_file() {
    // Closed before the rename: no handle is left open on the older file.
    file_.reset();
    std::filesystem::path older = path_;
    // Appends to the whole name: "portrayer.log" becomes "portrayer.log.1".
    older += ".1";
    // Even when the rename fails the new file starts empty, so the limit holds.
    (void)platform::rename_replace(path_, older);
    // Must follow the rename: truncating first would empty the very records that are to be kept.
    Result<LogFile> fresh = platform::open_truncated(path_);
    if (fresh) file_ = std::move(*fresh);
    size_ = 0;
}

// Called from outside the sink, so it takes the mutex that base_sink holds around sink_it_; the
// stream cannot change in the middle of a write.
void FileLogSink::replace_file(LogFile file) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    // Measured again, since the count kept for the former stream says nothing about this file.
    size_ = size_on_disk(path_);
}

// Takes effect with the next record: if 90 bytes are held and the limit drops to 50, that record
// starts a new file.
void FileLogSink::set_max_bytes(std::uint64_t max_bytes) {
    std::lock_guard lock(mutex_);
    max_bytes_ = max_bytes;
}

void FileLogSink::flush_() {
    if (file_) (void)std::fflush(file_.get());
}

TerminalLogSink::TerminalLogSink(std::FILE* out, bool out_colours, std::FILE* err,
                                 bool err_colours)
    : out_(out), out_colours_(out_colours), err_(err), err_colours_(err_colours) {}

void TerminalLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    // Off is numerically above critical, so it has to be excluded by name.
    const bool is_error = msg.level >= spdlog::level::err && msg.level != spdlog::level::off;
    std::FILE* stream = is_error ? err_ : out_;
    const bool colours = is_error ? err_colours_ : out_colours_;
    spdlog::memory_buf_t line;
    // Formatting comes before the range test because the formatter stores the range in msg as it
    // passes %^ and %$. For "12:00:05 [INFO] text" the range is 9 to 15, and the colour codes go
    // in at these two offsets.
    formatter_->format(msg, line);
    if (colours && msg.color_range_end > msg.color_range_start) {
        spdlog::memory_buf_t coloured;
        coloured.append(line.data(), line.data() + msg.color_range_start);
        append(coloured, level_colour(msg.level));
        coloured.append(line.data() + msg.color_range_start, line.data() + msg.color_range_end);
        append(coloured, kColourReset);
        coloured.append(line.data() + msg.color_range_end, line.data() + line.size());
        (void)std::fwrite(coloured.data(), 1, coloured.size(), stream);
    } else {
        (void)std::fwrite(line.data(), 1, line.size(), stream);
    }
    (void)std::fflush(stream);
}

void TerminalLogSink::flush_() {
    (void)std::fflush(out_);
    (void)std::fflush(err_);
}

JournalLogSink::JournalLogSink(Sender send, std::FILE* fallback)
    : send_(std::move(send)), fallback_(fallback) {}

void JournalLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t entry;
    formatter_->format(msg, entry);
    // The view points into entry, so the sender must be done with it when it returns. False leads
    // to the fallback below.
    if (send_(journal_priority(msg.level), std::string_view(entry.data(), entry.size()))) return;
    append(entry, "\n");
    (void)std::fwrite(entry.data(), 1, entry.size(), fallback_);
    (void)std::fflush(fallback_);
}

void JournalLogSink::flush_() { (void)std::fflush(fallback_); }

Status init_logging(const std::filesystem::path& log_path, LogFile log_file, bool verbose) {
    // Checked before log_file is moved into a sink, so that a second call fails without building
    // anything.
    if (spdlog::get(kLoggerName) != nullptr) {
        return make_error(fmt::format("logger with name '{}' already exists", kLoggerName));
    }
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<FileLogSink>(log_path, std::move(log_file)));
    sinks.back()->set_formatter(make_line_formatter());
    if (verbose && platform::stream_is_journal(stderr)) {
        sinks.push_back(std::make_shared<JournalLogSink>(platform::send_to_journal, stderr));
        sinks.back()->set_formatter(make_journal_formatter());
    } else if (verbose) {
        // Colours are decided per stream, as one may be redirected while the other is a terminal.
        sinks.push_back(std::make_shared<TerminalLogSink>(
            stdout, stream_wants_colours(stdout), stderr, stream_wants_colours(stderr)));
        sinks.back()->set_formatter(make_line_formatter());
    }
    // A record must pass the logger's level and then the sink's. With both at debug, Trace records
    // are dropped.
    for (auto& sink : sinks) sink->set_level(spdlog::level::debug);
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    // register_logger throws when the name is taken, which can still happen if another thread
    // registers it after the check above.
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex& e) {
        return make_error(e.what());
    }
    spdlog::set_default_logger(std::move(logger));
    spdlog::set_level(spdlog::level::debug);
    return {};
}

namespace {

// Calls `use` with the installed file logger, if any.
template <class Use>
void with_file_sink(Use use) {
    // This shared_ptr keeps the logger and its sinks alive during the call, even if
    // shutdown_logging drops them meanwhile.
    auto logger = spdlog::get(kLoggerName);
    if (logger == nullptr) return;
    for (const spdlog::sink_ptr& sink : logger->sinks()) {
        if (auto* file_sink = dynamic_cast<FileLogSink*>(sink.get()); file_sink != nullptr) {
            use(*file_sink);
            // `use` must run at most once, since replace_log_file moves its stream away in it.
            return;
        }
    }
}

}  // namespace

void replace_log_file(LogFile log_file) {
    with_file_sink([&](FileLogSink& sink) { sink.replace_file(std::move(log_file)); });
}

void set_log_file_limit(std::uint64_t max_bytes) {
    with_file_sink([&](FileLogSink& sink) { sink.set_max_bytes(max_bytes); });
}

// Goes around spdlog, so it still works after shutdown_logging, which is when run_main calls it.
void report_fatal_error(std::string_view text) {
    const std::string line = fmt::format("Error: {}", text);
    if (platform::stream_is_journal(stderr) &&
        platform::send_to_journal(platform::JournalPriority::err, line)) {
        return;
    }
    // The text is passed as an argument, not as the format, so a percent sign in it is printed as
    // it is.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void flush_logging() {
    // The default logger is null once shutdown_logging has run.
    if (auto* logger = spdlog::default_logger_raw(); logger != nullptr) logger->flush();
}

void shutdown_logging() { spdlog::shutdown(); }

}  // namespace portrayer
