// The directory watcher on ReadDirectoryChangesW: what only Windows has (copies by the system,
// short names, the system's event buffer overflowing).
#include "platform/watcher_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "watcher_fixture.h"

namespace portrayer::platform::watcher_testing {
namespace {

TEST_F(WatcherTest, CopiedInAndMovedInAreCreated) {
    write_file(outside.path / "copy.jpg", std::string(256 * 1024, 'c'));
    write_file(outside.path / "move.jpg", "m");
    ASSERT_TRUE(
        ::CopyFileW((outside.path / "copy.jpg").c_str(), (dir.path / "copy.jpg").c_str(), TRUE));
    ASSERT_TRUE(
        ::MoveFileExW((outside.path / "move.jpg").c_str(), (dir.path / "move.jpg").c_str(), 0));
    auto events = summary(settle());
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Expected{{FsEventKind::created, dir.path / "copy.jpg"},
                                {FsEventKind::created, dir.path / "move.jpg"}}));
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
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return holding; }));
    }
    // About 230 bytes of notice per file: some 230 kB for 64 kB of buffer.
    const std::string stem(100, 'n');
    for (int i = 0; i < 1000; ++i) write_file(dir.path / (stem + std::to_string(i) + ".jpg"), "");
    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    std::unique_lock lock(mu);
    // The overflow is reported first; a change after it is reported again.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] {
        return std::any_of(events.begin(), events.end(),
                           [](const FsEvent& e) { return e.kind == FsEventKind::rescan; });
    }));
    lock.unlock();
    write_file(dir.path / "after.jpg", "x");
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] {
        return std::any_of(events.begin(), events.end(),
                           [&](const FsEvent& e) { return e.path == dir.path / "after.jpg"; });
    }));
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
}  // namespace portrayer::platform::watcher_testing
