// Small fixtures shared by the coordinator tests: a private temporary folder and a log capture.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace portrayer::coordinator::test_support {

using portrayer::test_support::TempDir;

// Collects "LEVEL message" lines (ERROR, WARN, INFO, DEBUG, TRACE) from every thread.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Installs a capturing default logger at Trace level; puts the previous one back when dropped.
struct LogCapture {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<spdlog::logger> previous;
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() { return sink->lines(); }
};

// The operating system's codes for the failures the tests stage.
#ifdef _WIN32
inline constexpr int kFileMissing = 2;    // ERROR_FILE_NOT_FOUND
inline constexpr int kFolderMissing = 3;  // ERROR_PATH_NOT_FOUND
#else
inline constexpr int kFileMissing = 2;    // ENOENT
inline constexpr int kFolderMissing = 2;  // ENOENT
#endif
// An operating-system error as messages show it ("<text> (os error <code>)") and in its debug form
// ("Os { code: .., kind: .., message: .. }"), in the system's own words.
std::string os_error_text(int code);
std::string os_error_debug(int code);

#ifndef _WIN32
// Runs `work` as a user whom file permissions bind, and returns its text. As root (CI runs as
// root) that is a forked child that hands `owned` (and everything in it) to the user "nobody",
// drops to that user and sends the text back; otherwise it is this process. A child that fails
// returns "child failed: ..." instead. The child must not start threads.
std::string run_unprivileged(const std::function<std::string()>& work,
                             const std::filesystem::path& owned);
#endif

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace portrayer::coordinator::test_support
