// What the directory watcher tests of every platform share: a private folder, a sink that
// collects events with their times, and a watcher on that folder with a short delay.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/watcher.h"

namespace portrayer::platform::watcher_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDelay = 300ms;
// Long enough for any debounced event to have been delivered.
inline constexpr auto kSettle = kDelay * 4;

struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FsEvent> events;
    std::vector<std::chrono::steady_clock::time_point> times;

    FsEventSink sink() {
        return [this](FsEvent ev) {
            std::lock_guard lock(mu);
            events.push_back(std::move(ev));
            times.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
        };
    }
    std::vector<FsEvent> after(std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        std::lock_guard lock(mu);
        return events;
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() /
               ("portrayer-watch-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

inline void write_file(const fs::path& p, const std::string& text,
                       std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(p, std::ios::binary | mode);
    out << text;
}

using Expected = std::vector<std::pair<FsEventKind, fs::path>>;

inline Expected summary(const std::vector<FsEvent>& events) {
    Expected out;
    for (const auto& e : events) out.emplace_back(e.kind, e.path);
    return out;
}

// A watcher on `dir` (and a second folder `outside` to move files from and to).
struct WatcherTest : ::testing::Test {
    TempDir dir;
    TempDir outside;
    Collected got;
    std::optional<DirWatcher> watcher;

    void SetUp() override {
        auto w = DirWatcher::create(std::chrono::duration_cast<std::chrono::milliseconds>(kDelay),
                                    got.sink());
        ASSERT_TRUE(w.ok()) << w.error().message;
        watcher.emplace(std::move(w).value());
        auto st = watcher->watch(dir.path);
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
};

}  // namespace portrayer::platform::watcher_testing
