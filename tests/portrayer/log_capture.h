// Test helper: routes the process-wide logger to memory while alive.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace portrayer::testing {

// One captured record, with its strings copied so that it stays valid after the ring buffer drops
// or overwrites the original. The target is whatever the logging call put in the function-name
// slot of its source location, and is empty when that slot is null.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

class CapturedLog {
public:
    // Keeps the latest 1024 records; beyond that the oldest are dropped, so a count taken after
    // heavier logging is too low.
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        // Trace records are filtered out here and never reach the buffer.
        logger->set_level(spdlog::level::debug);
        // Must be read before the swap below, as the destructor reinstates this logger.
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LogRecord> records() const {
        std::vector<LogRecord> out;
        for (const auto& m : sink_->last_raw()) {
            out.push_back({m.level, m.source.funcname != nullptr ? m.source.funcname : "",
                           std::string(m.payload.data(), m.payload.size())});
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace portrayer::testing
