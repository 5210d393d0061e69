// Test helper: routes the process-wide logger to memory while alive.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace portrayer::test_support {

// Holds its own copies of the text, so a record stays valid after the capture ends.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;  // the logging function's name: the log target
    std::string message;
};

// The default logger belongs to the whole process, so captures must end in the reverse order of
// their start. A logger that code fetched earlier is not redirected.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
          previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        // Messages below this level are dropped before they reach the sink. The sink keeps the
        // last 4096; older ones are overwritten.
        logger->set_level(level);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::vector<LogRecord> out;
        for (const auto& m : sink_->last_raw()) {
            // A message logged without a source location has a null function name, which becomes
            // an empty target.
            out.push_back({m.level, m.source.funcname != nullptr ? m.source.funcname : "",
                           std::string(m.payload.data(), m.payload.size())});
        }
        return out;
    }

    // Each record as "<level> <target> <message>", the level in spdlog's short words ("info").
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const LogRecord& r : records()) {
            const auto level = spdlog::level::to_string_view(r.level);
            out.push_back(std::string(level.data(), level.size()) + " " + r.target + " " +
                          r.message);
        }
        return out;
    }

private:
    // The _mt sink locks itself, so other threads may log while records() copies.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace portrayer::test_support
