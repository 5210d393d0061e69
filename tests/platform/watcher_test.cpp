// The directory watcher on every platform (inotify, ReadDirectoryChangesW): the cases of the
// source folder intake, on a real folder.
#include "platform/watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "platform/path_text.h"
#include "watcher_fixture.h"

namespace portrayer::platform::watcher_testing {
namespace {

TEST_F(WatcherTest, FileWrittenInStepsIsReportedOnceAsCreatedAfterItIsQuiet) {
    auto file = dir.path / "a.jpg";
    auto start = std::chrono::steady_clock::now();
    auto last_write = start;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(kDelay / 2);
        write_file(file, "chunk", std::ios::app);
        last_write = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(summary(settle()), (Expected{{FsEventKind::created, file}}));
    std::lock_guard lock(got.mu);
    ASSERT_FALSE(got.times.empty());  // the file's, before the control file's
    // Quiet for the whole delay after the last change, so never before it.
    EXPECT_GE(got.times[0] - last_write, kDelay - 20ms);
    EXPECT_GE(got.times[0] - start, kDelay * 2 + kDelay / 2);
}

TEST_F(WatcherTest, ContentChangeOfExistingFileIsReportedAsWritten) {
    auto file = dir.path / "old.png";
    write_file(file, "x");
    got.wait_for_count(1);  // its creation is reported first
    write_file(file, "new content");
    write_file(file, "more", std::ios::app);
    EXPECT_EQ(summary(settle()),
              (Expected{{FsEventKind::created, file}, {FsEventKind::written, file}}));
}

TEST_F(WatcherTest, RenameWithinDeleteAttributeChangeAndMoveOutReportNothing) {
    write_file(dir.path / "quiet.jpg", "x");
    write_file(dir.path / "gone.jpg", "x");
    write_file(dir.path / "leaving.jpg", "x");
    ASSERT_EQ(got.wait_for_count(3).size(), 3u);

    fs::rename(dir.path / "quiet.jpg", dir.path / "renamed.jpg");
    fs::remove(dir.path / "gone.jpg");
    // Read-only: a mode change on POSIX, the read-only attribute on Windows.
    fs::permissions(dir.path / "renamed.jpg", fs::perms::owner_read, fs::perm_options::replace);
    fs::rename(dir.path / "leaving.jpg", outside.path / "out.jpg");
    EXPECT_EQ(settle().size(), 3u);
    fs::permissions(dir.path / "renamed.jpg", fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(WatcherTest, FileMovedInFromElsewhereIsCreated) {
    write_file(outside.path / "in.jpg", "x");
    fs::rename(outside.path / "in.jpg", dir.path / "in.jpg");
    EXPECT_EQ(summary(settle()), (Expected{{FsEventKind::created, dir.path / "in.jpg"}}));
}

TEST_F(WatcherTest, PendingEventFollowsAFileRenamedBeforeItWasReported) {
    // Written under a temporary name, then renamed: reported once, under the final name.
    write_file(dir.path / "photo.jpg.part", "data");
    fs::rename(dir.path / "photo.jpg.part", dir.path / "photo.jpg");
    EXPECT_EQ(summary(settle()), (Expected{{FsEventKind::created, dir.path / "photo.jpg"}}));
}

TEST_F(WatcherTest, DeletedBeforeItsDelayReportsNothing) {
    write_file(dir.path / "brief.jpg", "x");
    fs::remove(dir.path / "brief.jpg");
    EXPECT_TRUE(settle().empty());
}

TEST_F(WatcherTest, SubfoldersAreNotWatched) {
    fs::create_directory(dir.path / "album");
    // The subfolder itself appears like a file (intake skips it as no picture).
    EXPECT_EQ(summary(settle()), (Expected{{FsEventKind::created, dir.path / "album"}}));
    write_file(dir.path / "album" / "inner.jpg", "x");
    write_file(dir.path / "album" / "inner.jpg", "more", std::ios::app);
    EXPECT_EQ(settle().size(), 1u);
}

TEST_F(WatcherTest, UnwatchDropsWaitingEventsAndStopsReporting) {
    // The control files go to a folder that stays watched.
    ASSERT_TRUE(watcher->watch(outside.path).ok());
    write_file(dir.path / "a.jpg", "x");
    ASSERT_TRUE(watcher->unwatch(dir.path).ok());
    write_file(dir.path / "b.jpg", "x");
    EXPECT_TRUE(got.settle(outside.path).empty());
    auto again = watcher->unwatch(dir.path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message,
              "Can't unwatch a path that is not watched: " + path_to_utf8(dir.path));
}

TEST(Watcher, RelativePathGivesAbsoluteEventPaths) {
    TempDir dir;
    Collected got;
    auto w = DirWatcher::create(std::chrono::duration_cast<std::chrono::milliseconds>(kDelay),
                                got.sink());
    ASSERT_TRUE(w.ok());
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path.parent_path());
    const fs::path relative = dir.path.filename();
    auto st = w->watch(relative);
    const fs::path expected = fs::absolute(relative) / "r.jpeg";
    fs::current_path(saved);
    ASSERT_TRUE(st.ok()) << st.error().message;
    write_file(dir.path / "r.jpeg", "x");
    auto events = got.settle(dir.path);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].path.is_absolute());
    EXPECT_EQ(events[0].path, expected);
}

TEST(Watcher, WatchingAMissingPathFails) {
    Collected got;
    auto w = DirWatcher::create(100ms, got.sink());
    ASSERT_TRUE(w.ok());
    TempDir dir;
    auto missing = w->watch(dir.path / "missing");
    ASSERT_FALSE(missing.ok());
    // ENOENT and ERROR_FILE_NOT_FOUND alike.
    EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos)
        << missing.error().message;
}

TEST(Watcher, DisposeDestroysTheSinkAndDropsWaitingEvents) {
    TempDir dir, elsewhere;
    const fs::path marker = elsewhere.path / "marker.txt";
    write_file(marker, "x");
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    Collected got;
    {
        // A delay far longer than the test: the picture's event is still waiting at the end.
        auto w = DirWatcher::create(
            std::chrono::milliseconds(60s),
            [token = std::move(token), sink = got.sink()](FsEvent ev) { sink(std::move(ev)); });
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->watch(dir.path).ok());
        ASSERT_TRUE(w->watch(marker).ok());
        write_file(dir.path / "late.jpg", "x");
        // A watched file's removal is reported at once, and only after the watcher has taken in
        // the picture's earlier change: then that change waits for its delay.
        fs::remove(marker);
        ASSERT_TRUE(
            got.wait_for([](const FsEvent& e) { return e.kind == FsEventKind::watch_lost; }));
        EXPECT_FALSE(alive.expired());
    }
    // Disposing of it has stopped its thread: nothing can come later.
    EXPECT_TRUE(alive.expired());
    std::lock_guard lock(got.mu);
    EXPECT_EQ(summary(got.events), (Expected{{FsEventKind::watch_lost, marker}}));
}

// The watcher follows the path: a folder deleted, or moved away, is lost once; its later changes
// are not followed; a folder made at the path is watched again, once, within a check interval or
// two. A lost path can be unwatched.
TEST(Watcher, WatchedFolderGoneAndMadeAgainIsLostThenWatchedAgain) {
    TempDir base;
    const fs::path dir = base.path / "src";
    const fs::path moved = base.path / "moved";
    constexpr auto kCheck = 200ms;
    Collected got;
    auto w = DirWatcher::create(std::chrono::duration_cast<std::chrono::milliseconds>(kDelay),
                                got.sink(), std::chrono::duration_cast<std::chrono::milliseconds>(kCheck));
    ASSERT_TRUE(w.ok());
    fs::create_directory(dir);
    ASSERT_TRUE(w->watch(dir).ok());
    auto count = [&](FsEventKind kind) {
        std::lock_guard lock(got.mu);
        return std::count_if(got.events.begin(), got.events.end(),
                             [&](const FsEvent& e) { return e.kind == kind; });
    };
    auto wait_count = [&](FsEventKind kind, long n) {
        return got.wait_for([&](const FsEvent&) {
            return std::count_if(got.events.begin(), got.events.end(),
                                 [&](const FsEvent& e) { return e.kind == kind; }) >= n;
        });
    };

    struct Case {
        const char* what;
        std::function<void()> go;
        const char* linux_cause;  // Windows: only the check notices, with the system's error
    };
    const Case cases[] = {
#ifndef _WIN32
        // Windows keeps a deleted folder, pending deletion, as long as a handle on it is open
        // (the watch's own); wine then reports nothing of it (no DeletePending).
        {"deleted", [&] { fs::remove_all(dir); }, "deleted"},
#endif
        {"moved away",
         [&] {
             fs::remove_all(moved);
             fs::rename(dir, moved);
         },
         "moved or renamed"},
    };
    long round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        write_file(dir / "waiting.jpg", "x");  // still waiting for its delay: dropped
        c.go();
        ASSERT_TRUE(wait_count(FsEventKind::watch_lost, round));
#ifndef _WIN32
        {
            // The notice's cause, or the check's when it came first.
            std::lock_guard lock(got.mu);
            const std::string& cause = got.events.back().cause;
            EXPECT_TRUE(cause == c.linux_cause || cause == "No such file or directory (os error 2)")
                << cause;
        }
#endif
        // Changes to what had the path are no concern of the watcher's any more.
        if (fs::exists(moved)) write_file(moved / "late.jpg", "x");
        std::this_thread::sleep_for(kCheck * 3);
        EXPECT_EQ(count(FsEventKind::watch_restored), round - 1);
        fs::create_directory(dir);
        ASSERT_TRUE(wait_count(FsEventKind::watch_restored, round));
        write_file(dir / "new.jpg", "x");
        const std::vector<FsEvent> events = got.settle(dir);
        Expected expected;
        for (long i = 1; i <= round; ++i) {
            expected.emplace_back(FsEventKind::watch_lost, fs::absolute(dir));
            expected.emplace_back(FsEventKind::watch_restored, fs::absolute(dir));
            expected.emplace_back(FsEventKind::created, fs::absolute(dir) / "new.jpg");
        }
        EXPECT_EQ(summary(events), expected);
        fs::remove(dir / "new.jpg");
    }

    // Unwatched while lost: nothing more comes.
    fs::rename(dir, base.path / "moved again");
    ASSERT_TRUE(wait_count(FsEventKind::watch_lost, round + 1));
    ASSERT_TRUE(w->unwatch(dir).ok());
    fs::create_directory(dir);
    std::this_thread::sleep_for(kCheck * 4);
    EXPECT_EQ(count(FsEventKind::watch_restored), round);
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
    auto events = got.settle(dir.path);
    std::set<fs::path> paths;
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, FsEventKind::created);
        paths.insert(e.path);
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(paths.size(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace portrayer::platform::watcher_testing
