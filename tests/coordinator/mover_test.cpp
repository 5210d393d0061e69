/*
 * Feeds pictures to run_unprocessed_mover through a real queue and checks three things afterwards:
 * the files on disk, the log lines and the status the mover ends with. The fixture's picture()
 * writes a source file and builds the matching task, and run() plays a whole queue through to its
 * end, so each test looks at a finished mover. Log lines are compared as whole text, including the
 * spelling "uprocessed". The last test needs a second file system and skips itself where there is
 * none.
 */
#include "coordinator/mover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <memory>

#include "coordinator/temp_files.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace portrayer::coordinator {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The order of the members matters: src is built from dir.path, so dir has to be declared before
// it. Each test gets a fresh folder, runtime and log capture, which is why the log checks can
// compare the complete list of lines.
struct Mover : ::testing::Test {
    runtime::Runtime rt{runtime::RuntimeOptions{2, 8}};
    test_support::TempDir dir;
    test_support::LogCapture log;
    fs::path src = dir.path / "src";

    void SetUp() override { fs::create_directories(src); }

    // A picture in the source folder and its task under a configuration naming `fails_folder`.
    Task picture(const std::string& name, const std::string& content,
                 std::optional<std::string> fails_folder) {
        test_support::write_text(src / name, content);
        ProcConfig config;
        config.fails_folder = std::move(fails_folder);
        return Task{name, src / name, dir.path / "dst" / name,
                    std::make_shared<const ProcConfig>(config)};
    }

    // Every task is queued and the sender dropped before the mover starts. The dropped sender is
    // what ends the queue: with it still open, the mover would wait for more tasks and block_on
    // would not return.
    void run(std::vector<Task> tasks) {
        auto [tx, rx] = runtime::make_queue<Task>();
        // The value send() returns has to test as false for the task to count as queued. A failed
        // ASSERT leaves run() only, not the calling test.
        for (auto& t : tasks) ASSERT_FALSE(tx.send(std::move(t)));
        { auto drop = std::move(tx); }
        // The lambda captures nothing and takes the receiver by value, so the coroutine frame owns
        // what it uses across the co_await.
        auto body = [](asio::any_io_executor ex,
                       runtime::Receiver<Task> rx) -> asio::awaitable<void> {
            // Spawned and joined rather than awaited directly, so the mover's end arrives as a
            // Status that can be checked.
            auto handle = runtime::spawn(ex, run_unprocessed_mover(std::move(rx)));
            Status ended = co_await handle.join();
            EXPECT_TRUE(ended.ok());
        };
        ASSERT_TRUE(runtime::block_on(rt, body(rt.executor(), std::move(rx))).ok());
    }
};

TEST_F(Mover, WithoutFailsFolderThePictureStaysAndNothingIsLogged) {
    run({picture("a.jpg", "a", std::nullopt)});
    EXPECT_TRUE(fs::exists(src / "a.jpg"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Mover, MovesIntoAnExistingFolderReplacingAFileOfTheSameName) {
    const fs::path fails = dir.path / "fails";
    fs::create_directory(fails);
    test_support::write_text(fails / "a.jpg", "older");
    Task first = picture("a.jpg", "first", fails.string());
    // The first run moves a.jpg out of the source folder, so the picture() call below can write a
    // new file under the same name.
    run({std::move(first)});
    EXPECT_EQ(test_support::read_text(fails / "a.jpg"), "first");
    // A second picture of the same name replaces the first.
    run({picture("a.jpg", "second", fails.string())});
    EXPECT_EQ(test_support::read_text(fails / "a.jpg"), "second");
    EXPECT_FALSE(fs::exists(src / "a.jpg"));
    // Source and target paths are the same in both runs, so one expected line serves twice.
    const std::string line = "INFO move uprocessed file: " + (src / "a.jpg").string() + " -> " +
                             (fails / "a.jpg").string();
    EXPECT_THAT(log.lines(), ElementsAre(line, line));
}

// Two tasks share the missing folder to show that the first failure does not end the mover: the
// second picture gets its own error line, and run() still expects an ok status.
TEST_F(Mover, MissingFolderIsNeitherCreatedNorFatal) {
    const fs::path fails = dir.path / "no-such-folder";
    run({picture("a.jpg", "a", fails.string()), picture("b.jpg", "b", fails.string())});
    EXPECT_TRUE(fs::exists(src / "a.jpg"));
    EXPECT_TRUE(fs::exists(src / "b.jpg"));
    EXPECT_FALSE(fs::exists(fails));
    // The system's error text differs between platforms, so it is taken from the test support
    // instead of being spelled out.
    auto failed = [&](const char* name) {
        return "ERROR move uprocessed file failed: " + (src / name).string() + " -> " +
               (fails / name).string() + " [" +
               test_support::os_error_text(test_support::kFolderMissing) + "]";
    };
    EXPECT_THAT(log.lines(), ElementsAre(failed("a.jpg"), failed("b.jpg")));
}

TEST_F(Mover, RelativeFailsFolderCountsFromTheWorkingFolder) {
    const fs::path work = dir.path / "work";
    fs::create_directories(work / "fails");
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process. It is changed only around run() and put
    // back before the checks, so that a failed check cannot leave it changed.
    fs::current_path(work);
    run({picture("a.jpg", "a", "fails")});
    fs::current_path(previous);
    EXPECT_EQ(test_support::read_text(work / "fails" / "a.jpg"), "a");
    // The log shows the target as configured, "fails/a.jpg" on Linux, not resolved against the
    // working folder.
    EXPECT_THAT(log.lines(), ElementsAre("INFO move uprocessed file: " + (src / "a.jpg").string() +
                                         " -> " + (fs::path("fails") / "a.jpg").string()));
}

// A fails folder on another file system (here a tmpfs at /dev/shm): the picture is copied through
// a temporary file there and only then removed from the source; a copy that cannot be put in
// place leaves the picture where it was and nothing behind.
TEST_F(Mover, FailsFolderOnAnotherFileSystemGetsACommittedCopy) {
#ifdef _WIN32
    GTEST_SKIP() << "the second file system is a Linux tmpfs at /dev/shm";
#else
    struct stat tmp_st {
    }, shm_st{};
    // The device numbers are compared only once both stat calls have succeeded. Equal numbers mean
    // one file system, where a plain rename would do and the copying would go untested.
    if (::stat("/dev/shm", &shm_st) != 0 || ::stat(dir.path.c_str(), &tmp_st) != 0 ||
        shm_st.st_dev == tmp_st.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable second file system at /dev/shm";
    }
    // This folder lies outside dir, so the test has to remove it itself. Borrowing the temporary
    // folder's name keeps it apart from others in /dev/shm.
    const fs::path fails = fs::path("/dev/shm") / dir.path.filename();
    fs::create_directories(fails / "b.jpg");  // a folder in the way of b.jpg's copy
    // Thirty days back, so a copy that got the time of copying instead of the source's time cannot
    // pass the check.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    Task a = picture("a.jpg", "a bytes", fails.string());
    fs::last_write_time(src / "a.jpg", old_time);
    run({std::move(a), picture("b.jpg", "b bytes", fails.string())});

    // Everything needed from the fails folder is read first and the folder removed before the
    // checks, so a failed check leaves nothing behind in /dev/shm.
    const std::string moved = test_support::read_text(fails / "a.jpg");
    const auto moved_time = fs::last_write_time(fails / "a.jpg");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fails))
        if (has_temp_extension(e.path().filename().string())) left.push_back(e.path().string());
    fs::remove_all(fails);
    EXPECT_EQ(moved, "a bytes");
    EXPECT_EQ(moved_time, old_time);
    EXPECT_FALSE(fs::exists(src / "a.jpg"));
    EXPECT_EQ(test_support::read_text(src / "b.jpg"), "b bytes");
    EXPECT_TRUE(left.empty());
    const std::vector<std::string> lines = log.lines();
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO move uprocessed file: " + (src / "a.jpg").string() + " -> " +
                            (fails / "a.jpg").string());
    EXPECT_EQ(lines[1], "ERROR move uprocessed file failed: " + (src / "b.jpg").string() + " -> " +
                            (fails / "b.jpg").string() + " [Is a directory (os error 21)]");
#endif
}

}  // namespace
}  // namespace portrayer::coordinator
