// What the directory watcher tests of every platform share: a private folder, a sink that
// collects events with their times, and a watcher on that folder with a short delay.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/temp_dir.h"

namespace portrayer::platform::watcher_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDelay = 300ms;
// How long a test waits for an event that must come before it gives up (a slow machine, a
// sanitizer): never spent when the watcher works.
inline constexpr auto kPatience = 20s;

inline void write_file(const fs::path& p, const std::string& text,
                       std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(p, std::ios::binary | mode);
    out << text;
}

// The name of the control files of settle().
inline bool is_control(const FsEvent& event) {
    return event.path.filename().native().starts_with(fs::path("control-").native());
}

struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FsEvent> events;
    std::vector<std::chrono::steady_clock::time_point> times;
    int controls = 0;

    FsEventSink sink() {
        return [this](FsEvent ev) {
            std::lock_guard lock(mu);
            events.push_back(std::move(ev));
            times.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
        };
    }

    // Waits until an event satisfies `pred`; false when none came within kPatience.
    template <typename Pred>
    bool wait_for(Pred pred) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kPatience,
                           [&] { return std::any_of(events.begin(), events.end(), pred); });
    }

    // Waits until `count` events have come (the control files' not counted); returns those.
    std::vector<FsEvent> wait_for_count(size_t count) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, kPatience, [&] { return without_controls().size() >= count; });
        return without_controls();
    }

    // Every event the changes in `folder` so far cause, without waiting blindly: events come in
    // the order their delays end, so a control file written now is reported no earlier than any
    // of them. Its delay may end together with theirs (notices taken in at once), so a second
    // control follows once the first has come: its delay ends later, and by the time it is
    // reported, everything due with the first has been handed over. The positive control of every
    // check that something is not reported. Returns the events other than the controls'.
    std::vector<FsEvent> settle(const fs::path& folder) {
        for (int round = 0; round < 2; ++round) {
            fs::path control;
            {
                std::lock_guard lock(mu);
                control = folder / ("control-" + std::to_string(++controls) + ".txt");
            }
            write_file(control, "control");
            const bool came = wait_for([&](const FsEvent& e) { return e.path == control; });
            EXPECT_TRUE(came) << "the watcher did not report the control file " << control;
        }
        std::lock_guard lock(mu);
        return without_controls();
    }

private:
    std::vector<FsEvent> without_controls() const {
        std::vector<FsEvent> out;
        for (const FsEvent& e : events) {
            if (!is_control(e)) out.push_back(e);
        }
        return out;
    }
};

using test_support::TempDir;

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

    std::vector<FsEvent> settle() { return got.settle(dir.path); }
};

}  // namespace portrayer::platform::watcher_testing
