#include "platform/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portrayer::platform::DirWatcher;
using portrayer::platform::FsEvent;
using portrayer::platform::FsEventKind;

namespace {

constexpr auto kDelay = 300ms;
// Long enough for any debounced event to have been delivered.
constexpr auto kSettle = kDelay * 4;

struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FsEvent> events;
    std::vector<std::chrono::steady_clock::time_point> times;

    portrayer::platform::FsEventSink sink() {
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

void write_file(const fs::path& p, const std::string& text,
                std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(p, std::ios::binary | mode);
    out << text;
}

struct WatcherTest : ::testing::Test {
    TempDir dir;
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

std::vector<std::pair<FsEventKind, fs::path>> summary(const std::vector<FsEvent>& events) {
    std::vector<std::pair<FsEventKind, fs::path>> out;
    for (const auto& e : events) out.emplace_back(e.kind, e.path);
    return out;
}

using Expected = std::vector<std::pair<FsEventKind, fs::path>>;

}  // namespace

TEST_F(WatcherTest, FileWrittenInStepsIsReportedOnceAsCreatedAfterItIsQuiet) {
    auto file = dir.path / "a.jpg";
    auto start = std::chrono::steady_clock::now();
    auto last_write = start;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(kDelay / 2);
        write_file(file, "chunk", std::ios::app);
        last_write = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(summary(got.after(kSettle)), (Expected{{FsEventKind::created, file}}));
    std::lock_guard lock(got.mu);
    ASSERT_EQ(got.times.size(), 1u);
    // Quiet for the whole delay after the last change, so never before it.
    EXPECT_GE(got.times[0] - last_write, kDelay - 20ms);
    EXPECT_GE(got.times[0] - start, kDelay * 2 + kDelay / 2);
}

TEST_F(WatcherTest, ContentChangeOfExistingFileIsReportedAsWritten) {
    auto file = dir.path / "old.png";
    write_file(file, "x");
    got.after(kSettle);  // its creation is reported first
    write_file(file, "new content");
    write_file(file, "more", std::ios::app);
    EXPECT_EQ(summary(got.after(kSettle)),
              (Expected{{FsEventKind::created, file}, {FsEventKind::written, file}}));
}

TEST_F(WatcherTest, RenameDeleteAndAttributeChangeReportNothing) {
    TempDir pre;
    write_file(dir.path / "quiet.jpg", "x");
    write_file(dir.path / "gone.jpg", "x");
    auto before = got.after(kSettle).size();

    fs::rename(dir.path / "quiet.jpg", dir.path / "renamed.jpg");
    fs::remove(dir.path / "gone.jpg");
    ::chmod((dir.path / "renamed.jpg").c_str(), 0600);
    // Moving a file out of the folder reports nothing either.
    fs::rename(dir.path / "renamed.jpg", pre.path / "out.jpg");
    EXPECT_EQ(got.after(kSettle).size(), before);
}

TEST_F(WatcherTest, FileMovedInFromElsewhereIsCreated) {
    TempDir outside;
    write_file(outside.path / "in.jpg", "x");
    fs::rename(outside.path / "in.jpg", dir.path / "in.jpg");
    EXPECT_EQ(summary(got.after(kSettle)), (Expected{{FsEventKind::created, dir.path / "in.jpg"}}));
}

TEST_F(WatcherTest, PendingEventFollowsAFileRenamedBeforeItWasReported) {
    // Written under a temporary name, then renamed: reported once, under the final name.
    write_file(dir.path / "photo.jpg.part", "data");
    fs::rename(dir.path / "photo.jpg.part", dir.path / "photo.jpg");
    EXPECT_EQ(summary(got.after(kSettle)),
              (Expected{{FsEventKind::created, dir.path / "photo.jpg"}}));
}

TEST_F(WatcherTest, SubfoldersAreNotWatched) {
    fs::create_directory(dir.path / "album");
    got.after(kSettle);
    auto before = got.events.size();
    write_file(dir.path / "album" / "inner.jpg", "x");
    EXPECT_EQ(got.after(kSettle).size(), before);
}

TEST_F(WatcherTest, DeletedBeforeItsDelayReportsNothing) {
    write_file(dir.path / "brief.jpg", "x");
    fs::remove(dir.path / "brief.jpg");
    EXPECT_TRUE(got.after(kSettle).empty());
}

TEST_F(WatcherTest, UnwatchDropsWaitingEventsAndStopsReporting) {
    write_file(dir.path / "a.jpg", "x");
    ASSERT_TRUE(watcher->unwatch(dir.path).ok());
    write_file(dir.path / "b.jpg", "x");
    EXPECT_TRUE(got.after(kSettle).empty());
    EXPECT_FALSE(watcher->unwatch(dir.path).ok());
}

TEST(Watcher, RelativePathGivesAbsoluteEventPaths) {
    TempDir dir;
    Collected got;
    auto w = DirWatcher::create(std::chrono::duration_cast<std::chrono::milliseconds>(kDelay),
                                got.sink());
    ASSERT_TRUE(w.ok());
    auto relative = fs::relative(dir.path, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    ASSERT_TRUE(w->watch(relative).ok());
    write_file(dir.path / "r.jpeg", "x");
    auto events = got.after(kSettle);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].path.is_absolute());
    EXPECT_EQ(events[0].path, fs::absolute(relative) / "r.jpeg");
}

TEST(Watcher, WatchErrors) {
    Collected got;
    auto w = DirWatcher::create(100ms, got.sink());
    ASSERT_TRUE(w.ok());
    TempDir dir;
    auto missing = w->watch(dir.path / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    auto device = w->watch("/dev/null");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().message, "Input watch path is neither a file nor a directory.");
}

TEST(Watcher, DisposeDestroysTheSinkAndDropsWaitingEvents) {
    TempDir dir;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    std::atomic<int> delivered{0};
    {
        auto w =
            DirWatcher::create(std::chrono::milliseconds(kDelay),
                               [token = std::move(token), &delivered](FsEvent) { ++delivered; });
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->watch(dir.path).ok());
        write_file(dir.path / "late.jpg", "x");
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(delivered.load(), 0);
}

TEST(Watcher, ManyFilesEachReportedOnce) {
    TempDir dir;
    Collected got;
    auto w = DirWatcher::create(std::chrono::milliseconds(kDelay), got.sink());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->watch(dir.path).ok());
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = std::to_string(i);
        name += ".jpg";
        write_file(dir.path / name, std::string(4096, 'x'));
    }
    auto events = got.after(kSettle);
    std::set<fs::path> paths;
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, FsEventKind::created);
        paths.insert(e.path);
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(paths.size(), static_cast<size_t>(kFiles));
}
