// Test helper: a fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace portrayer::test_support {

struct TempDir {
    std::filesystem::path path;

    explicit TempDir(std::string_view prefix = "portrayer-test-") {
        // A counter besides the random part: two folders of one process never share a name even
        // where random_device is a fixed sequence.
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               (std::string(prefix) + std::to_string(rd()) + std::to_string(rd()) + "-" +
                std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // Give back permissions a test may have taken away, so that the removal succeeds.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path / name; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace portrayer::test_support
