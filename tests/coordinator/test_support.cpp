#include "test_support.h"

#include "platform/os_error.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace portrayer::coordinator::test_support {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("portrayer-coord-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
            "-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away so that the removal succeeds.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    const char* level = "TRACE";
    switch (msg.level) {
        case spdlog::level::err:
            level = "ERROR";
            break;
        case spdlog::level::warn:
            level = "WARN";
            break;
        case spdlog::level::info:
            level = "INFO";
            break;
        case spdlog::level::debug:
            level = "DEBUG";
            break;
        default:
            break;
    }
    lines_.push_back(std::string(level) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
}

LogCapture::LogCapture() {
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous);
}

std::string os_error_text(int code) {
    return platform::os_error(code).message;
}

std::string os_error_debug(int code) {
    return platform::os_error(code).debug();
}

bool permissions_are_ignored() {
#ifdef _WIN32
    return true;  // permission bits are only the read-only attribute, which folders ignore
#else
    return ::geteuid() == 0;
#endif
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace portrayer::coordinator::test_support
