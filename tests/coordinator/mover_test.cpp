/*
 * Tests how a picture is moved to the fails folder, at two levels. The MoveAcross table calls
 * move_across directly with a FileEnv in which one operation is made to misbehave, then checks
 * both files, the error and leftover temporary files. The Mover tests run run_unprocessed_mover
 * over the real file operations: requests go in through one queue, reports come out of another,
 * and the captured log is compared line by line. Both depend on a FileIdentity taken before the
 * move, by which a source that changed in between is recognised and left in place.
 */
#include "coordinator/mover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>

#include "coordinator/temp_files.h"
#include "platform/os_error.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace portrayer::coordinator {
namespace {

namespace fs = std::filesystem;
using platform::FileEnv;
using platform::FileIdentity;
using ::testing::ElementsAre;

// An operating-system error as the file operations return it.
Error os(int code) {
    // The generic category takes errno values, so EXDEV, EIO and ENOSPC can be passed as they are.
    return platform::from_error_code(std::error_code(code, std::generic_category()));
}

// The stream is a temporary that closes at the end of the statement, so the added bytes are in the
// file before the caller's next step looks at it.
void append(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Uses EXPECT because ASSERT needs a function returning void. The error text is built only when
// the check fails, so error() is not called on a good result; after a failure the caller goes on
// with a default identity.
FileIdentity identity(const fs::path& path) {
    Result<FileIdentity> id = platform::identity_of(path);
    EXPECT_TRUE(id.ok()) << id.error().debug();
    return id.ok() ? *id : FileIdentity{};
}

// Looks at one folder without descending into subfolders. It returns full paths, so a failing
// check names the files left behind; their order is unspecified, which does not matter to callers
// that expect none.
std::vector<std::string> temp_files_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (has_temp_extension(e.path().filename().string())) found.push_back(e.path().string());
    return found;
}

// The real operations, except that the source's rename is refused as crossing file systems: the
// copy's path on a single file system.
FileEnv across_file_systems(const fs::path& source) {
    // A copy of the struct, so replacing a member here leaves the environment returned by
    // real_file_env as it was.
    FileEnv env = *platform::real_file_env();
    // The initialised capture takes the present function before the assignment replaces it;
    // calling env.rename_replace from inside would make the lambda call itself. Only a rename
    // starting at the source gets EXDEV, so the finished copy can still be renamed into place.
    env.rename_replace = [rename = env.rename_replace, source](const fs::path& from,
                                                               const fs::path& to) -> Status {
        if (from == source) return os(EXDEV);
        return rename(from, to);
    };
    return env;
}

// Makes one call of `env` misbehave; `source` is the picture being moved.
using Fault = std::function<void(FileEnv& env, const fs::path& source)>;

const std::string kPicture = "picture bytes";
const std::string kMore = ", and more";
// Differs from kPicture, so the target's content shows whether the final rename took place.
const std::string kOlder = "an earlier picture of that name";

// One row of the table: the fault to install and the state expected afterwards. A fault receives
// the environment already prepared by across_file_systems, so it may wrap the refusing rename or
// replace it.
struct MoveCase {
    const char* what;
    Fault fault;
    // The content under each name afterwards; empty: no file.
    std::string source_text;
    // Also selects further checks: when it equals kPicture, the target's write time and
    // permissions are compared too.
    std::string fails_text;
    // Empty: the move succeeded; "changed": it failed with ErrorKind::changed; else the error's
    // long form.
    std::string error;
};

// Every way the move to a fails folder on another file system can go: whatever fails, each
// picture is complete under a lasting name, the earlier picture in the fails folder is replaced
// only by the final rename, and no temporary file is left.
TEST(MoveAcross, EachPictureStaysCompleteWhicheverStepFails) {
    // Both long texts belong to failures after the copy has taken its final name, so they say
    // where the picture now is before giving the system's own message as the cause.
    const std::string not_removed =
        "copied to the fails folder, but could not be removed from the source\n\nCaused by:\n    " +
        os(EIO).plain();
    const std::string not_synced =
        "copied to the fails folder, but the folder could not be flushed; left in the source"
        "\n\nCaused by:\n    " +
        os(EIO).plain();
    const std::vector<MoveCase> cases = {
        {"nothing fails", [](FileEnv&, const fs::path&) {}, "", kPicture, ""},
        {"the source's rename fails otherwise",
         [](FileEnv& env, const fs::path&) {
             // Drops the EXDEV refusal altogether: each rename now gives EIO, which must come back
             // without added context.
             env.rename_replace = [](const fs::path&, const fs::path&) -> Status {
                 return os(EIO);
             };
         },
         kPicture, kOlder, os(EIO).plain()},
        {"the copy fails",
         [](FileEnv& env, const fs::path&) {
             // Fails without creating a file, as a full disk might, so the earlier picture must be
             // untouched.
             env.copy_durable = [](const fs::path&, const fs::path&) -> Result<FileIdentity> {
                 return os(ENOSPC);
             };
         },
         kPicture, kOlder, os(ENOSPC).plain()},
        {"the copy's rename fails",
         [](FileEnv& env, const fs::path&) {
             env.rename_replace = [rename = env.rename_replace](const fs::path& from,
                                                                const fs::path& to) -> Status {
                 // Tells the two renames apart by the name they start from: the source's still
                 // reaches the wrapped function and gets EXDEV, while the temporary copy's gets
                 // EIO. The copy exists by then, so this row checks that it is cleaned up.
                 if (has_temp_extension(from.filename().string())) return os(EIO);
                 return rename(from, to);
             };
         },
         kPicture, kOlder, os(EIO).plain()},
        {"the folder's flush fails",
         [](FileEnv& env, const fs::path&) {
             // The copy is already in place here, but it is not known to survive a crash, so the
             // source must stay and the picture is then in both folders.
             env.sync_folder = [](const fs::path&) -> Status { return os(EIO); };
         },
         kPicture, kPicture, not_synced},
        {"the source's removal fails",
         [](FileEnv& env, const fs::path& source) {
             env.remove_file = [remove = env.remove_file, source](const fs::path& p) -> Status {
                 // Refuses only the source; removing a temporary file would still work.
                 if (p == source) return os(EIO);
                 return remove(p);
             };
         },
         kPicture, kPicture, not_removed},
        {"the source is gone at its removal",
         [](FileEnv& env, const fs::path&) {
             // The first call deletes the file and the second reports on a file already gone, as
             // if someone else had removed it first. The row expects success, since the source is
             // gone and the copy is in place.
             env.remove_file = [remove = env.remove_file](const fs::path& p) {
                 (void)remove(p);
                 return remove(p);
             };
         },
         "", kPicture, ""},
        {"the source changed before the move",
         [](FileEnv&, const fs::path& source) { append(source, kMore); }, kPicture + kMore,
         kOlder, "changed"},
        {"the source changed before it was copied",
         [](FileEnv& env, const fs::path&) {
             env.copy_durable = [copy = env.copy_durable](const fs::path& from,
                                                          const fs::path& to) {
                 // Appending first means the copy holds the new bytes, which are not the ones the
                 // expected identity stands for, so it must not replace the earlier picture.
                 append(from, kMore);
                 return copy(from, to);
             };
         },
         kPicture + kMore, kOlder, "changed"},
        {"the source changed after it was copied",
         [](FileEnv& env, const fs::path&) {
             env.copy_durable = [copy = env.copy_durable](const fs::path& from,
                                                          const fs::path& to) {
                 // The copy is complete and its result fixed before the source grows, so the
                 // change shows only if the source is looked at again after copying.
                 Result<FileIdentity> copied = copy(from, to);
                 append(from, kMore);
                 return copied;
             };
         },
         kPicture + kMore, kOlder, "changed"},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each row, so files left by one fault cannot affect the next.
        test_support::TempDir dir;
        const fs::path source = dir.path / "src" / "a.jpg";
        const fs::path target = dir.path / "fails" / "a.jpg";
        fs::create_directories(source.parent_path());
        fs::create_directories(target.parent_path());
        test_support::write_text(target, kOlder);
        test_support::write_text(source, kPicture);
        fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
        // Thirty days back, so a copy that merely received the current time cannot pass the write
        // time check below.
        const auto old_time = fs::last_write_time(source) - std::chrono::hours(24 * 30);
        fs::last_write_time(source, old_time);
        // Taken after content, permissions and time are set, because this is the state the move
        // has to find unchanged.
        const FileIdentity expected = identity(source);
        FileEnv env = across_file_systems(source);
        // Applied last, so that a fault capturing env.rename_replace gets the version that refuses
        // the source.
        c.fault(env, source);

        const Status moved = move_across(env, source, target, expected);

        if (c.error.empty()) {
            EXPECT_TRUE(moved.ok()) << moved.error().long_form();
        } else if (c.error == "changed") {
            // ASSERT ends the whole test here, skipping the remaining rows, because error() below
            // needs a failed status.
            ASSERT_FALSE(moved.ok());
            EXPECT_EQ(moved.error().kind, ErrorKind::changed) << moved.error().long_form();
        } else {
            ASSERT_FALSE(moved.ok());
            EXPECT_EQ(moved.error().long_form(), c.error);
            // An ordinary failure must not pass for a changed source, which callers can tell apart
            // by the kind.
            EXPECT_EQ(moved.error().kind, ErrorKind::other);
        }
        if (c.source_text.empty()) {
            EXPECT_FALSE(fs::exists(source));
        } else {
            EXPECT_EQ(test_support::read_text(source), c.source_text);
        }
        EXPECT_EQ(test_support::read_text(target), c.fails_text);
        if (c.fails_text == kPicture) {
            // The copy is a new file, so the source's time and permissions are there only if they
            // were carried over.
            EXPECT_EQ(fs::last_write_time(target), old_time);
#ifndef _WIN32
            EXPECT_EQ(fs::status(target).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write);
#endif
        }
        // Both folders are searched, so the check does not depend on where the temporary copy is
        // made.
        EXPECT_THAT(temp_files_in(source.parent_path()), ElementsAre());
        EXPECT_THAT(temp_files_in(target.parent_path()), ElementsAre());
    }
}

// Runs the mover as a task on a real runtime. Members are built in the order declared, so dir must
// stay before src, which is made from its path. Each test has its own log, but several runs within
// one test add to the same one.
struct Mover : ::testing::Test {
    runtime::Runtime rt{runtime::RuntimeOptions{2, 8}};
    test_support::TempDir dir;
    test_support::LogCapture log;
    fs::path src = dir.path / "src";

    // Creates the source folder only; whether a fails folder exists is part of what the tests
    // vary.
    void SetUp() override { fs::create_directories(src); }

    // A picture in the source folder, as its job read it, under a configuration naming
    // `fails_folder`.
    MoveRequest picture(const std::string& name, const std::string& content,
                        std::optional<std::string> fails_folder, uint64_t attempt = 1) {
        // Writes the file and takes its identity in the same call, so anything done to it after
        // picture() returns counts as a change since it was read. Calling it again with the same
        // name puts a new file in place.
        test_support::write_text(src / name, content);
        ProcConfig config;
        config.fails_folder = std::move(fails_folder);
        Task task{name, src / name, dir.path / "dst" / name,
                  std::make_shared<const ProcConfig>(config)};
        return MoveRequest{std::move(task), attempt, identity(src / name)};
    }

    // Runs the mover over `requests` to its end; what it reported, as (name, attempt, state).
    std::vector<std::tuple<std::string, uint64_t, MoveState>> run(
        std::vector<MoveRequest> requests) {
        // All requests are queued before the mover starts, and then the only sender is dropped.
        // That ends the queue, so the mover finishes after the last request; with the sender still
        // alive, join would wait for more.
        auto [tx, rx] = runtime::make_queue<MoveRequest>();
        for (auto& r : requests) EXPECT_FALSE(tx.send(std::move(r)));
        { auto drop = std::move(tx); }
        auto [report_tx, report_rx] = runtime::make_queue<Report>();
        // Captures nothing: the queue ends come in as parameters, which the coroutine's frame owns
        // across its suspensions.
        auto body = [](asio::any_io_executor ex, runtime::Receiver<MoveRequest> rx,
                       runtime::Sender<Report> reports) -> asio::awaitable<void> {
            auto handle = runtime::spawn(
                ex, run_unprocessed_mover(std::move(rx), std::move(reports),
                                          platform::real_file_env()));
            Status ended = co_await handle.join();
            EXPECT_TRUE(ended.ok());
        };
        EXPECT_TRUE(
            runtime::block_on(rt, body(rt.executor(), std::move(rx), std::move(report_tx))).ok());
        std::vector<std::tuple<std::string, uint64_t, MoveState>> reported;
        // The report sender was moved into the mover and is gone once it has ended, so this loop
        // takes the reports still queued and then gets an empty result.
        while (std::optional<Report> r = report_rx.receive_blocking()) {
            const MoveReport& report = std::get<MoveReport>(*r);
            // Holds for each report: an error is present exactly for failed and source_changed,
            // and absent for moved and not_configured.
            EXPECT_EQ(report.error.has_value(), report.state == MoveState::failed ||
                                                    report.state == MoveState::source_changed);
            reported.emplace_back(report.img_name, report.attempt, report.state);
        }
        return reported;
    }
};

TEST_F(Mover, WithoutFailsFolderThePictureStaysAndNothingIsLogged) {
    // Attempt 3 rather than the default 1 shows that the report repeats the request's number.
    EXPECT_THAT(run({picture("a.jpg", "a", std::nullopt, 3)}),
                ElementsAre(std::tuple("a.jpg", 3u, MoveState::not_configured)));
    EXPECT_TRUE(fs::exists(src / "a.jpg"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Mover, MovesIntoAnExistingFolderReplacingAFileOfTheSameName) {
    const fs::path fails = dir.path / "fails";
    fs::create_directory(fails);
    test_support::write_text(fails / "a.jpg", "older");
    EXPECT_THAT(run({picture("a.jpg", "first", fails.string(), 1)}),
                ElementsAre(std::tuple("a.jpg", 1u, MoveState::moved)));
    EXPECT_EQ(test_support::read_text(fails / "a.jpg"), "first");
    // A second picture of the same name replaces the first.
    EXPECT_THAT(run({picture("a.jpg", "second", fails.string(), 2)}),
                ElementsAre(std::tuple("a.jpg", 2u, MoveState::moved)));
    EXPECT_EQ(test_support::read_text(fails / "a.jpg"), "second");
    EXPECT_FALSE(fs::exists(src / "a.jpg"));
    // Both moves have the same source and target, so the same line is expected twice.
    const std::string line = "INFO move uprocessed file: " + (src / "a.jpg").string() + " -> " +
                             (fails / "a.jpg").string();
    EXPECT_THAT(log.lines(), ElementsAre(line, line));
}

TEST_F(Mover, MissingFolderIsNeitherCreatedNorFatal) {
    const fs::path fails = dir.path / "no-such-folder";
    // The second request shows that the mover goes on to the next picture after a failure.
    EXPECT_THAT(run({picture("a.jpg", "a", fails.string()), picture("b.jpg", "b", fails.string())}),
                ElementsAre(std::tuple("a.jpg", 1u, MoveState::failed),
                            std::tuple("b.jpg", 1u, MoveState::failed)));
    EXPECT_TRUE(fs::exists(src / "a.jpg"));
    EXPECT_TRUE(fs::exists(src / "b.jpg"));
    EXPECT_FALSE(fs::exists(fails));
    // The system's code for a missing folder is 3 on Windows and 2 elsewhere, so the text is built
    // from kFolderMissing.
    auto failed = [&](const char* name) {
        return "ERROR move uprocessed file failed: " + (src / name).string() + " -> " +
               (fails / name).string() + " [" +
               test_support::os_error_text(test_support::kFolderMissing) + "]";
    };
    EXPECT_THAT(log.lines(), ElementsAre(failed("a.jpg"), failed("b.jpg")));
}

// A picture rewritten since its job read it may be one that a crop can be made of now: it stays.
TEST_F(Mover, SourceChangedSinceItWasReadStaysWhereItIs) {
    const fs::path fails = dir.path / "fails";
    fs::create_directory(fails);
    MoveRequest request = picture("a.jpg", "first", fails.string());
    // Must come after picture(), which recorded the identity; appended earlier, the bytes would be
    // part of the picture as read.
    append(src / "a.jpg", kMore);
    EXPECT_THAT(run({std::move(request)}),
                ElementsAre(std::tuple("a.jpg", 1u, MoveState::source_changed)));
    EXPECT_EQ(test_support::read_text(src / "a.jpg"), "first" + kMore);
    EXPECT_FALSE(fs::exists(fails / "a.jpg"));
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO uprocessed file changed since it was read, not moved: " +
                            (src / "a.jpg").string()));
}

TEST_F(Mover, RelativeFailsFolderCountsFromTheWorkingFolder) {
    const fs::path work = dir.path / "work";
    fs::create_directories(work / "fails");
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process. run() returns only after the mover has
    // ended, so it can be put back right afterwards, before the checks.
    fs::current_path(work);
    run({picture("a.jpg", "a", "fails")});
    fs::current_path(previous);
    EXPECT_EQ(test_support::read_text(work / "fails" / "a.jpg"), "a");
    // The log shows the target as configured, still relative, not resolved against the working
    // folder.
    EXPECT_THAT(log.lines(), ElementsAre("INFO move uprocessed file: " + (src / "a.jpg").string() +
                                         " -> " + (fs::path("fails") / "a.jpg").string()));
}

// A fails folder on a real second file system (a tmpfs at /dev/shm): the refused rename is
// recognised and the picture copied; a copy that cannot be put in place leaves the picture where
// it was and nothing behind.
TEST_F(Mover, FailsFolderOnAnotherFileSystemGetsACopy) {
#ifdef _WIN32
    GTEST_SKIP() << "the second file system is a Linux tmpfs at /dev/shm";
#else
    struct stat tmp_st {
    }, shm_st{};
    // Equal device numbers mean one file system, where a plain rename would work and no copy be
    // made. Both stat calls come first, so the numbers are compared only once they have been
    // filled in.
    if (::stat("/dev/shm", &shm_st) != 0 || ::stat(dir.path.c_str(), &tmp_st) != 0 ||
        shm_st.st_dev == tmp_st.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable second file system at /dev/shm";
    }
    // Borrows the private temporary folder's name to keep apart from other runs sharing /dev/shm.
    const fs::path fails = fs::path("/dev/shm") / dir.path.filename();
    fs::create_directories(fails / "b.jpg");  // a folder in the way of b.jpg's copy
    const auto reported =
        run({picture("a.jpg", "a bytes", fails.string()), picture("b.jpg", "b bytes", fails.string())});
    // This folder lies outside dir, so the fixture does not delete it. Results are gathered first,
    // the folder is removed, and only then are they checked.
    const std::string moved = test_support::read_text(fails / "a.jpg");
    const std::vector<std::string> left = temp_files_in(fails);
    fs::remove_all(fails);
    EXPECT_THAT(reported, ElementsAre(std::tuple("a.jpg", 1u, MoveState::moved),
                                      std::tuple("b.jpg", 1u, MoveState::failed)));
    EXPECT_EQ(moved, "a bytes");
    EXPECT_FALSE(fs::exists(src / "a.jpg"));
    EXPECT_EQ(test_support::read_text(src / "b.jpg"), "b bytes");
    EXPECT_TRUE(left.empty());
    // EISDIR is what a rename gives when a file would replace a folder, so b.jpg fails at its
    // final name and not because of the file system boundary.
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO move uprocessed file: " + (src / "a.jpg").string() + " -> " +
                                (fails / "a.jpg").string(),
                            "ERROR move uprocessed file failed: " + (src / "b.jpg").string() +
                                " -> " + (fails / "b.jpg").string() + " [" +
                                test_support::os_error_text(EISDIR) + "]"));
#endif
}

}  // namespace
}  // namespace portrayer::coordinator
