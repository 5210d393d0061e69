// Logging macros used by every module. One process-wide logger (installed by the program entry);
// the log target travels in the record's function-name slot, where the line formatter reads it.
//   PLOG_INFO(TARGET, "message {}", value);
#pragma once

#include <spdlog/spdlog.h>

namespace portrayer::log_target {
inline constexpr const char* app = "portrayer";
inline constexpr const char* coordinator = "portrayer::coordinator";
inline constexpr const char* img_proc = "portrayer::img_proc";
inline constexpr const char* geometry = "portrayer::geometry";
}  // namespace portrayer::log_target

#define PORTRAYER_LOG(target, lvl, ...)                                                       \
    do {                                                                                      \
        auto* portrayer_logger_ = ::spdlog::default_logger_raw();                             \
        if (portrayer_logger_ != nullptr && portrayer_logger_->should_log(lvl)) {             \
            portrayer_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, (target)}, (lvl), \
                                   __VA_ARGS__);                                              \
        }                                                                                     \
    } while (0)

#define PLOG_ERROR(target, ...) PORTRAYER_LOG(target, ::spdlog::level::err, __VA_ARGS__)
#define PLOG_WARN(target, ...) PORTRAYER_LOG(target, ::spdlog::level::warn, __VA_ARGS__)
#define PLOG_INFO(target, ...) PORTRAYER_LOG(target, ::spdlog::level::info, __VA_ARGS__)
#define PLOG_DEBUG(target, ...) PORTRAYER_LOG(target, ::spdlog::level::debug, __VA_ARGS__)
#define PLOG_TRACE(target, ...) PORTRAYER_LOG(target, ::spdlog::level::trace, __VA_ARGS__)
