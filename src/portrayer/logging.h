// Logging set-up: the line layout, the file logger, the terminal logger and the combined
// process-wide logger that the PLOG_* macros of platform/log.h write to.
//
// Line layout (one set for both loggers):
//   "12:00:05 [INFO] message"
//   "12:00:05 [DEBUG] (3) portrayer::coordinator: [src/coordinator/x.cpp:42] message"
// Thread number, target and location appear only on Debug and Trace lines.
//
// Under systemd the terminal logger's place is taken by the journal logger when standard error is
// the journal: each record is one journal entry with its priority, without the time (the journal
// has its own), so `journalctl -p warning` finds warnings and errors.
#pragma once

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/error.h"
#include "platform/fs_ops.h"
#include "platform/service_manager.h"

namespace portrayer {

using LogFile = platform::FileStream;

// The log file's name in the source folder.
inline constexpr const char* kLogFileName = "portrayer.log";

// The log file's size limit unless configured (log_max_mb): 32 MB, of 1,000,000 bytes.
inline constexpr std::uint64_t kDefaultLogMaxBytes = 32'000'000;

// The calling thread's number in log lines: unique for the life of the process, assigned on the
// thread's first call.
uint64_t log_thread_number();

// Called first thing in main(): numbers the main thread 1, drops records until init_logging has
// installed the loggers, and has a Windows console show the program's UTF-8 text as such.
void prepare_logging();

// Installs the combined process-wide logger: the file logger on `log_file`, opened at `log_path`
// (always), then, only when `verbose`, the journal logger when standard error is the journal, the
// terminal logger otherwise; threshold and process-wide maximum level Debug.
// Fails when a process-wide logger of ours is already registered.
Status init_logging(const std::filesystem::path& log_path, LogFile log_file, bool verbose);

// Reports a fatal error as "Error: <text>" on standard error, or as an entry of priority err when
// standard error is the journal.
void report_fatal_error(std::string_view text);

// Flushes every logger's destination.
void flush_logging();

// Has the file logger write to `log_file` from now on (the log file opened again where it was
// after its folder went away and came back). Nothing happens when no file logger is installed.
void replace_log_file(LogFile log_file);

// Sets the file logger's size limit (see FileLogSink). Nothing happens when no file logger is
// installed.
void set_log_file_limit(std::uint64_t max_bytes);

// Flushes and drops the loggers; records logged afterwards are dropped.
void shutdown_logging();

// The line layout above, without colours; the level part is marked as the colour range.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// The journal's entry text: the line layout without the time and without the line end.
std::unique_ptr<spdlog::formatter> make_journal_formatter();

// The journal priority of a record's level: Error as err, Warn as warning, Info as info, Debug and
// Trace as debug.
platform::JournalPriority journal_priority(spdlog::level::level_enum level);

// Colours are used on a stream only when NO_COLOR is not set and the stream is a terminal that
// shows them (platform::enable_terminal_colours, which turns them on in a Windows console).
bool stream_wants_colours(std::FILE* stream);

// Writes each record to the file at once (no buffering kept between records). A record that would
// take the file past its limit first moves it to "<path>.1", replacing an older one, and starts a
// new empty file at `path`: the two together stay under twice the limit. When no new file can be
// opened, records are dropped until the file is replaced.
class FileLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // `file` is open at `path`.
    FileLogSink(std::filesystem::path path, LogFile file);
    // Another stream open at the same path (opened again after its folder came back).
    void replace_file(LogFile file);
    void set_max_bytes(std::uint64_t max_bytes);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void start_new_file();

    std::filesystem::path path_;
    LogFile file_;
    // What the file holds, counted from its size when it was handed over.
    std::uint64_t size_ = 0;
    std::uint64_t max_bytes_ = kDefaultLogMaxBytes;
};

// Error records to `err`, every other record to `out`; the level part coloured when the chosen
// stream wants colours; flushed after each record. One lock for both streams.
class TerminalLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    TerminalLogSink(std::FILE* out, bool out_colours, std::FILE* err, bool err_colours);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::FILE* out_;
    bool out_colours_;
    std::FILE* err_;
    bool err_colours_;
};

// Each record to the journal as one entry with its priority (journal_priority); Debug entries are
// sent too, and the unit keeps them out of the journal (LogLevelMax=). A record the journal does
// not take is written to `fallback` as a line instead, so it is not lost.
class JournalLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Sender = std::function<bool(platform::JournalPriority, std::string_view)>;
    JournalLogSink(Sender send, std::FILE* fallback);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    Sender send_;
    std::FILE* fallback_;
};

}  // namespace portrayer
