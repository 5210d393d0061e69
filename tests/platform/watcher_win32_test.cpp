// The directory watcher on ReadDirectoryChangesW: the cases of the source folder intake, on a real
// folder.
#include "platform/watcher_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portrayer::platform::DirWatcher;
using portrayer::platform::FsEvent;
using portrayer::platform::FsEventKind;
using portrayer::platform::long_file_name;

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

using Expected = std::vector<std::pair<FsEventKind, fs::path>>;

Expected summary(const std::vector<FsEvent>& events) {
    Expected out;
    for (const auto& e : events) out.emplace_back(e.kind, e.path);
    return out;
}

struct WatcherWin32Test : ::testing::Test {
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

TEST_F(WatcherWin32Test, FileWrittenInStepsIsReportedOnceAsCreatedAfterItIsQuiet) {
    auto file = dir.path / "a.jpg";
    auto last_write = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(kDelay / 2);
        write_file(file, "chunk", std::ios::app);
        last_write = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(summary(got.after(kSettle)), (Expected{{FsEventKind::created, file}}));
    std::lock_guard lock(got.mu);
    ASSERT_EQ(got.times.size(), 1u);
    EXPECT_GE(got.times[0] - last_write, kDelay - 20ms);
}

TEST_F(WatcherWin32Test, CopiedInAndMovedInAreCreated) {
    write_file(outside.path / "copy.jpg", std::string(256 * 1024, 'c'));
    write_file(outside.path / "move.jpg", "m");
    ASSERT_TRUE(
        ::CopyFileW((outside.path / "copy.jpg").c_str(), (dir.path / "copy.jpg").c_str(), TRUE));
    ASSERT_TRUE(
        ::MoveFileExW((outside.path / "move.jpg").c_str(), (dir.path / "move.jpg").c_str(), 0));
    auto events = summary(got.after(kSettle));
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Expected{{FsEventKind::created, dir.path / "copy.jpg"},
                                {FsEventKind::created, dir.path / "move.jpg"}}));
}

TEST_F(WatcherWin32Test, ContentChangeOfExistingFileIsReportedAsWritten) {
    auto file = dir.path / "old.png";
    write_file(file, "x");
    got.after(kSettle);  // its creation is reported first
    write_file(file, "new content");
    write_file(file, "more", std::ios::app);
    EXPECT_EQ(summary(got.after(kSettle)),
              (Expected{{FsEventKind::created, file}, {FsEventKind::written, file}}));
}

TEST_F(WatcherWin32Test, RenameWithinDeleteAndMoveOutReportNothing) {
    write_file(dir.path / "quiet.jpg", "x");
    write_file(dir.path / "gone.jpg", "x");
    write_file(dir.path / "leaving.jpg", "x");
    auto before = got.after(kSettle).size();
    ASSERT_EQ(before, 3u);

    ASSERT_TRUE(
        ::MoveFileExW((dir.path / "quiet.jpg").c_str(), (dir.path / "renamed.jpg").c_str(), 0));
    ASSERT_TRUE(::DeleteFileW((dir.path / "gone.jpg").c_str()));
    ASSERT_TRUE(::SetFileAttributesW((dir.path / "renamed.jpg").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(
        ::MoveFileExW((dir.path / "leaving.jpg").c_str(), (outside.path / "out.jpg").c_str(), 0));
    EXPECT_EQ(got.after(kSettle).size(), before);
    ::SetFileAttributesW((dir.path / "renamed.jpg").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WatcherWin32Test, PendingEventFollowsAFileRenamedBeforeItWasReported) {
    // Written under a temporary name, then renamed: reported once, under the final name.
    write_file(dir.path / "photo.jpg.part", "data");
    ASSERT_TRUE(
        ::MoveFileExW((dir.path / "photo.jpg.part").c_str(), (dir.path / "photo.jpg").c_str(), 0));
    EXPECT_EQ(summary(got.after(kSettle)),
              (Expected{{FsEventKind::created, dir.path / "photo.jpg"}}));
}

TEST_F(WatcherWin32Test, DeletedBeforeItsDelayReportsNothing) {
    write_file(dir.path / "brief.jpg", "x");
    ASSERT_TRUE(::DeleteFileW((dir.path / "brief.jpg").c_str()));
    EXPECT_TRUE(got.after(kSettle).empty());
}

TEST_F(WatcherWin32Test, SubfoldersAreNotWatched) {
    fs::create_directory(dir.path / "album");
    // The subfolder itself appears like a file (intake skips it as no picture).
    EXPECT_EQ(summary(got.after(kSettle)), (Expected{{FsEventKind::created, dir.path / "album"}}));
    write_file(dir.path / "album" / "inner.jpg", "x");
    write_file(dir.path / "album" / "inner.jpg", "more", std::ios::app);
    EXPECT_EQ(got.after(kSettle).size(), 1u);
}

TEST_F(WatcherWin32Test, UnwatchDropsWaitingEventsAndStopsReporting) {
    write_file(dir.path / "a.jpg", "x");
    ASSERT_TRUE(watcher->unwatch(dir.path).ok());
    write_file(dir.path / "b.jpg", "x");
    EXPECT_TRUE(got.after(kSettle).empty());
    auto again = watcher->unwatch(dir.path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message,
              "Can't unwatch a path that is not watched: " + dir.path.string());
}

TEST(WatcherWin32, RelativePathGivesAbsoluteEventPaths) {
    TempDir dir;
    Collected got;
    auto w = DirWatcher::create(std::chrono::duration_cast<std::chrono::milliseconds>(kDelay),
                                got.sink());
    ASSERT_TRUE(w.ok());
    std::error_code ec;
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path.parent_path());
    const fs::path relative = dir.path.filename();
    auto st = w->watch(relative);
    const fs::path expected = fs::absolute(relative) / "r.jpeg";
    fs::current_path(saved);
    ASSERT_TRUE(st.ok()) << st.error().message;
    write_file(dir.path / "r.jpeg", "x");
    auto events = got.after(kSettle);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].path.is_absolute());
    EXPECT_EQ(events[0].path, expected);
}

TEST(WatcherWin32, WatchErrors) {
    Collected got;
    auto w = DirWatcher::create(100ms, got.sink());
    ASSERT_TRUE(w.ok());
    TempDir dir;
    auto missing = w->watch(dir.path / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos)
        << missing.error().message;
}

TEST(WatcherWin32, DisposeDestroysTheSinkAndDropsWaitingEvents) {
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

// While the sink holds the watcher's thread, far more changes happen than the system's buffer
// holds: the next read reports the overflow, and the watcher reads on.
TEST(WatcherWin32, OverflowedBufferIsReportedAndWatchingGoesOn) {
    TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::vector<FsEvent> events;
    auto w = DirWatcher::create(std::chrono::milliseconds(kDelay), [&](FsEvent ev) {
        std::unique_lock lock(mu);
        const bool first = events.empty();
        events.push_back(std::move(ev));
        cv.notify_all();
        if (first) {
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
    });
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->watch(dir.path).ok());
    write_file(dir.path / "first.jpg", "x");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return holding; }));
    }
    // About 230 bytes of notice per file: some 230 kB for 64 kB of buffer.
    const std::string stem(100, 'n');
    for (int i = 0; i < 1000; ++i) write_file(dir.path / (stem + std::to_string(i) + ".jpg"), "");
    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    std::this_thread::sleep_for(kSettle);
    write_file(dir.path / "after.jpg", "x");
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
        return std::any_of(events.begin(), events.end(),
                           [&](const FsEvent& e) { return e.path == dir.path / "after.jpg"; });
    }));
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const FsEvent& e) { return e.kind == FsEventKind::rescan; }));
}

TEST(WatcherWin32, ShortNamesOfNoticesBecomeLongNames) {
    TempDir dir;
    const std::wstring long_name = L"portrait of M\u00fcller.jpeg";
    write_file(dir.path / long_name, "x");
    std::wstring short_path(MAX_PATH, L'\0');
    const DWORD n =
        ::GetShortPathNameW((dir.path / long_name).c_str(), short_path.data(), MAX_PATH);
    ASSERT_GT(n, 0u) << ::GetLastError();
    short_path.resize(n);
    const std::wstring short_name = fs::path(short_path).filename().native();
    ASSERT_NE(short_name, long_name);
    ASSERT_NE(short_name.find(L'~'), std::wstring::npos) << fs::path(short_name);

    EXPECT_EQ(long_file_name(dir.path, short_name), long_name);
    EXPECT_EQ(long_file_name(dir.path, long_name), long_name);
    // Gone already (removed, or renamed away): the name as the notice gave it.
    EXPECT_EQ(long_file_name(dir.path, L"GONE~1.JPG"), L"GONE~1.JPG");
}

}  // namespace
