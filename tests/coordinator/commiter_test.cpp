#include "coordinator/commiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "coordinator/temp_files.h"
#include "fault_env.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace portrayer::coordinator {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string text_of(const fs::path& p) {
    return test_support::read_text(p);
}

size_t temp_files_in(const fs::path& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        n += has_temp_extension(e.path().filename().string());
    return n;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The real file operations with the pictures' renames (not the list's) going through `rename`.
platform::SharedFileEnv picture_renames(
    std::function<Status(const fs::path&, const fs::path&)> rename) {
    return portrayer::test_support::rename_through(
        [rename = std::move(rename)](const fs::path& from, const fs::path& to) {
            if (to.filename() == "portrayer.h_processed") return platform::rename_replace(from, to);
            return rename(from, to);
        });
}

struct Commiter : ::testing::Test {
    // Enough blocking threads that the rename limit, not the pool, is what bounds renames.
    runtime::Runtime rt{runtime::RuntimeOptions{2, 64}};
    test_support::TempDir dir;
    test_support::LogCapture log;
    fs::path src = dir.path / "src";
    fs::path dst = dir.path / "dst";
    fs::path list_path = src / "portrayer.h_processed";

    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(dst);
    }

    // A temporary output picture in dst holding `content`, as the per-picture job leaves it.
    fs::path temp_picture(const std::string& content) {
        fs::path p = dst / temp_name();
        EXPECT_TRUE(platform::write_file_durable(p, content).ok());
        return p;
    }

    // What the commiter told the coordinator, cycle by cycle.
    std::vector<CommitReport> reports;

    // Runs a commiter on the runtime until its queue is closed and drained.
    void run(runtime::Receiver<CommitBatch> rx, CommiterOptions options = {},
             RenderedList loaded = {}) {
        auto [report_tx, report_rx] = runtime::make_queue<Report>();
        auto body = [](asio::any_io_executor ex, fs::path list, RenderedList loaded,
                       runtime::Receiver<CommitBatch> rx, runtime::Sender<Report> report_tx,
                       CommiterOptions options) -> asio::awaitable<void> {
            auto handle = runtime::spawn(ex, run_commiter(list, std::move(loaded), std::move(rx),
                                                          std::move(report_tx),
                                                          std::move(options)));
            Status ended = co_await handle.join();
            EXPECT_TRUE(ended.ok()) << ended.error().message;
        };
        Status done = runtime::block_on(
            rt, body(rt.executor(), list_path, std::move(loaded), std::move(rx),
                     std::move(report_tx), std::move(options)));
        ASSERT_TRUE(done.ok()) << done.error().message;
        for (auto taken = report_rx.try_take(); taken.has_item(); taken = report_rx.try_take()) {
            if (auto* cycle = std::get_if<std::vector<CommitReport>>(&*taken.item))
                reports.insert(reports.end(), cycle->begin(), cycle->end());
        }
    }

    std::string ok_line(const fs::path& from, const fs::path& to) {
        return "DEBUG commiter: rename " + from.string() + " -> " + to.string() + ": ok";
    }
};

TEST_F(Commiter, WritesTheListBeforeRenamingAndReplacesExistingFiles) {
    test_support::write_text(list_path, "---\nold.jpg: x\n");
    RenderedList loaded;
    loaded.record("old.jpg", "x");
    test_support::write_text(dst / "b.jpg", "previous b");
    const std::vector<ListEntry> entries{{"c.jpg", "cc"}, {"a.jpg", "1"}, {"b.jpg", "bb"}};
    const std::string text = "---\na.jpg: \"1\"\nb.jpg: bb\nc.jpg: cc\nold.jpg: x\n";
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        pairs.emplace_back(temp_picture(std::string("new ") + name), dst / name);

    std::mutex mutex;
    std::vector<std::string> list_seen_at_rename;
    CommiterOptions options;
    options.env = picture_renames([&](const fs::path& from, const fs::path& to) {
        {
            std::lock_guard lock(mutex);
            list_seen_at_rename.push_back(text_of(list_path));
        }
        return platform::rename_replace(from, to);
    });
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    ASSERT_FALSE(tx.send(CommitBatch{entries, pairs}));
    { auto drop = std::move(tx); }
    run(std::move(rx), options, std::move(loaded));

    EXPECT_THAT(list_seen_at_rename, ElementsAre(text, text, text));
    EXPECT_EQ(text_of(list_path), text);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        EXPECT_EQ(text_of(dst / name), std::string("new ") + name);
    EXPECT_EQ(temp_files_in(dst), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "DEBUG commiter: processing list write: ok");
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
                UnorderedElementsAreArray({ok_line(pairs[0].first, pairs[0].second),
                                           ok_line(pairs[1].first, pairs[1].second),
                                           ok_line(pairs[2].first, pairs[2].second)}));
    EXPECT_EQ(lines.back(), "DEBUG commiter closed");
}

// While the first cycle renames, three batches arrive: the next cycle writes the list once, with
// the entries of all three, and renames the pairs of all three in arrival order, only after every
// rename of the first cycle has ended.
TEST_F(Commiter, MergesBatchesQueuedDuringACycle) {
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    auto pair_for = [&](const char* name) {
        return std::make_pair(temp_picture(name), dst / name);
    };
    const auto p0 = pair_for("p0.jpg");
    const std::vector<CommitBatch> later = {
        {{{"p1.jpg", "d1"}, {"p2.jpg", "d2"}}, {pair_for("p1.jpg"), pair_for("p2.jpg")}},
        {{{"p3.jpg", "d3"}, {"p0.jpg", "d0 again"}}, {pair_for("p3.jpg")}},
        {{{"p4.jpg", "d4"}, {"p5.jpg", "d5"}}, {pair_for("p4.jpg"), pair_for("p5.jpg")}},
    };

    std::mutex mutex;
    std::optional<runtime::Sender<CommitBatch>> sender(std::move(tx));
    std::vector<std::string> renamed;
    std::string list_after_first_rename;
    CommiterOptions options;
    options.rename_permits = 1;  // one rename at a time: the call order is the start order
    options.env = picture_renames([&](const fs::path& from, const fs::path& to) {
        std::lock_guard lock(mutex);
        renamed.push_back(to.filename().string());
        if (sender) {
            for (const auto& batch : later) EXPECT_FALSE(sender->send(batch));
            sender.reset();
            // Room for a faulty commiter to start its next list write too early.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            list_after_first_rename = text_of(list_path);
        }
        return platform::rename_replace(from, to);
    });
    ASSERT_FALSE(sender->send(CommitBatch{{{"p0.jpg", "d0"}}, {p0}}));
    run(std::move(rx), options);

    EXPECT_EQ(list_after_first_rename, "---\np0.jpg: d0\n");
    EXPECT_THAT(renamed, ElementsAre("p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg"));
    EXPECT_EQ(text_of(list_path),
              "---\np0.jpg: d0 again\np1.jpg: d1\np2.jpg: d2\np3.jpg: d3\np4.jpg: d4\np5.jpg: d5\n");
    const auto lines = log.lines();
    EXPECT_EQ(count(lines, "DEBUG commiter: processing list write: ok"), 2u);
    EXPECT_EQ(lines.back(), "DEBUG commiter closed");
}

// A paced list: after a write, batches that come before the write's turn are merged into one
// cycle, and the queue closing ends the wait at once. Here every list is paced and its turn is
// minutes away.
TEST_F(Commiter, PacedListWritesMergeTheBatchesThatComeMeanwhile) {
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    const auto p0 = std::make_pair(temp_picture("p0"), dst / "p0.jpg");
    const auto p1 = std::make_pair(temp_picture("p1"), dst / "p1.jpg");
    const auto p2 = std::make_pair(temp_picture("p2"), dst / "p2.jpg");

    std::optional<runtime::Sender<CommitBatch>> sender(std::move(tx));
    std::thread late_sender;
    std::string list_while_waiting;
    CommiterOptions options;
    options.paced_list_bytes = 0;
    options.list_write_rate = 0.1;  // bytes per second
    options.env = picture_renames([&](const fs::path& from, const fs::path& to) {
        if (sender) {
            // During the first cycle: one batch at once, one a little later, then the end.
            EXPECT_FALSE(sender->send(CommitBatch{{{"p1.jpg", "d1"}}, {p1}}));
            late_sender = std::thread([&, s = std::move(*sender)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                list_while_waiting = text_of(list_path);
                EXPECT_FALSE(s.send(CommitBatch{{{"p2.jpg", "d2"}}, {p2}}));
            });
            sender.reset();
        }
        return platform::rename_replace(from, to);
    });
    ASSERT_FALSE(sender->send(CommitBatch{{{"p0.jpg", "d0"}}, {p0}}));
    const auto started = std::chrono::steady_clock::now();
    run(std::move(rx), options);
    late_sender.join();

    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(list_while_waiting, "---\np0.jpg: d0\n");
    EXPECT_EQ(text_of(list_path), "---\np0.jpg: d0\np1.jpg: d1\np2.jpg: d2\n");
    for (const char* name : {"p0", "p1", "p2"}) EXPECT_EQ(text_of(dst / (std::string(name) + ".jpg")), name);
    EXPECT_EQ(count(log.lines(), "DEBUG commiter: processing list write: ok"), 2u);
}

TEST_F(Commiter, NeverRunsMoreThan32RenamesAtOnce) {
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (int i = 0; i < 100; ++i) {
        const std::string name = std::to_string(i) + ".jpg";
        pairs.emplace_back(temp_picture(name), dst / name);
    }
    std::mutex mutex;
    std::condition_variable full;
    int in_flight = 0;
    int max_in_flight = 0;
    bool gate_open = false;
    // A lower limit would never let 32 run together: past this moment nobody is held any more, and
    // the count below fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    CommiterOptions options;
    options.env = picture_renames([&](const fs::path& from, const fs::path& to) {
        {
            std::unique_lock lock(mutex);
            max_in_flight = std::max(max_in_flight, ++in_flight);
            // Hold the first renames until 32 run together; a missing limit would let more in.
            if (in_flight == 32) {
                gate_open = true;
                full.notify_all();
            }
            full.wait_until(lock, give_up, [&] { return gate_open; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Status status = platform::rename_replace(from, to);
        std::lock_guard lock(mutex);
        --in_flight;
        return status;
    });
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    ASSERT_FALSE(tx.send(CommitBatch{{}, pairs}));
    { auto drop = std::move(tx); }
    run(std::move(rx), options);

    EXPECT_EQ(max_in_flight, 32);
    for (const auto& [from, to] : pairs) EXPECT_EQ(text_of(to), to.filename().string());
    EXPECT_EQ(count(log.lines(), "DEBUG commiter: processing list write: ok"), 1u);
}

TEST_F(Commiter, FailedRenameAffectsOnlyItsPicture) {
    const fs::path missing = dst / temp_name();
    const fs::path good = temp_picture("b");
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    ASSERT_FALSE(
        tx.send(CommitBatch{{}, {{missing, dst / "a.jpg"}, {good, dst / "b.jpg"}}}));
    { auto drop = std::move(tx); }
    run(std::move(rx));

    EXPECT_FALSE(fs::exists(dst / "a.jpg"));
    EXPECT_EQ(text_of(dst / "b.jpg"), "b");
    EXPECT_THAT(log.lines(), Contains("ERROR commiter: rename failed: " + missing.string() +
                                      " -> " + (dst / "a.jpg").string() + ", " +
                                      test_support::os_error_debug(test_support::kFileMissing)));
    EXPECT_THAT(log.lines(), Contains(ok_line(good, dst / "b.jpg")));
}

// Each cycle whose list cannot be written logs the Error line and renames nothing; its pictures'
// temporary files and the list's own are removed at once (they would pile up until the next start).
TEST_F(Commiter, ListThatCannotBeReplacedStopsEveryCycleBeforeItsRenames) {
    // A folder in the list's place refuses the rename for every user, root included.
    fs::create_directory(list_path);
    for (int cycle = 1; cycle <= 2; ++cycle) {
        const fs::path tmp = temp_picture("a");
        auto [tx, rx] = runtime::make_queue<CommitBatch>();
        ASSERT_FALSE(tx.send(CommitBatch{{{"a.jpg", "1"}}, {{tmp, dst / "a.jpg"}}}));
        { auto drop = std::move(tx); }
        run(std::move(rx));
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_FALSE(fs::exists(dst / "a.jpg"));
        EXPECT_EQ(temp_files_in(dst), 0u);
        EXPECT_EQ(temp_files_in(src), 0u);
    }
#ifdef _WIN32
    // Windows' code for it varies (access denied, or already exists).
    const std::string failed = "ERROR commiter: processed list write failed: ";
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(failed); }),
              2);
#else
    EXPECT_EQ(count(log.lines(), "ERROR commiter: processed list write failed: writing " +
                                     list_path.string() +
                                     " failed\n\nCaused by:\n    Is a directory (os error 21)"),
              2u);
#endif
}

TEST_F(Commiter, ListThatCannotBeWrittenStopsTheCycle) {
    const fs::path tmp = temp_picture("a");
    // The list's temporary file goes beside the list; here its folder does not exist.
    list_path = src / "gone" / "portrayer.h_processed";
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    ASSERT_FALSE(tx.send(CommitBatch{{{"a.jpg", "1"}}, {{tmp, dst / "a.jpg"}}}));
    { auto drop = std::move(tx); }
    run(std::move(rx));
    EXPECT_FALSE(fs::exists(dst / "a.jpg"));
    EXPECT_FALSE(fs::exists(list_path));
    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR commiter: processed list write failed: writing " +
                                list_path.string() + " failed\n\nCaused by:\n    " +
                                test_support::os_error_text(test_support::kFolderMissing),
                            "ERROR commiter: not committed: " + (dst / "a.jpg").string(),
                            "DEBUG commiter closed"));
}

// A list on another file system than the pictures (a source on a share or a card) is written
// through a temporary file beside it, and the cycle's pictures are put in place.
TEST_F(Commiter, ListOnAnotherVolumeIsWrittenAndThePicturesPutInPlace) {
#ifdef _WIN32
    GTEST_SKIP() << "the second volume is a Linux tmpfs at /dev/shm";
#else
    struct stat tmp_st {
    }, shm_st{};
    if (::stat("/dev/shm", &shm_st) != 0 || ::stat(dir.path.c_str(), &tmp_st) != 0 ||
        shm_st.st_dev == tmp_st.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable second volume at /dev/shm";
    }
    test_support::TempDir other;  // under the temporary folder: use a folder in /dev/shm instead
    const fs::path shm_folder = fs::path("/dev/shm") / other.path.filename();
    fs::create_directories(shm_folder);
    list_path = shm_folder / "portrayer.h_processed";
    const fs::path tmp = temp_picture("a");
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    ASSERT_FALSE(tx.send(CommitBatch{{{"a.jpg", "1"}}, {{tmp, dst / "a.jpg"}}}));
    { auto drop = std::move(tx); }
    run(std::move(rx));
    const std::string list_text = text_of(list_path);
    const size_t left_beside_list = temp_files_in(shm_folder);
    fs::remove_all(shm_folder);
    EXPECT_EQ(list_text, "---\na.jpg: \"1\"\n");
    EXPECT_EQ(left_beside_list, 0u);
    EXPECT_EQ(text_of(dst / "a.jpg"), "a");
    EXPECT_EQ(temp_files_in(dst), 0u);
#endif
}

// Every commit is reported to the coordinator: a failed rename for its picture, a failed list write
// for every picture of its cycle, a source rewritten since its job read it (nothing replaced); no
// temporary file stays behind any of them.
TEST_F(Commiter, EveryCommitIsReportedAndNoFailureLeavesATemporaryFile) {
    fs::create_directories(dst / "b.jpg" / "in-the-way");
    test_support::write_text(src / "c.jpg", "the photo as read");
    const platform::FileIdentity c_read = *platform::identity_of(src / "c.jpg");
    test_support::write_text(src / "c.jpg", "the photo rewritten, longer");
    test_support::write_text(src / "a.jpg", "a photo");
    const platform::FileIdentity a_read = *platform::identity_of(src / "a.jpg");
    auto [tx, rx] = runtime::make_queue<CommitBatch>();
    CommitBatch batch{{{"a.jpg", "1"}, {"b.jpg", "2"}, {"c.jpg", "3"}},
                      {{temp_picture("a"), dst / "a.jpg"},
                       {temp_picture("b"), dst / "b.jpg"},
                       {temp_picture("c"), dst / "c.jpg"}}};
    batch.origins = {{"a.jpg", 1, src / "a.jpg", a_read},
                     {"b.jpg", 2, {}, {}},
                     {"c.jpg", 3, src / "c.jpg", c_read}};
    ASSERT_FALSE(tx.send(std::move(batch)));
    { auto drop = std::move(tx); }
    run(std::move(rx));
    // The list's place taken by a folder: the next cycle's list cannot be written.
    fs::remove(list_path);
    fs::create_directory(list_path);
    auto [tx2, rx2] = runtime::make_queue<CommitBatch>();
    CommitBatch second{{{"d.jpg", "4"}}, {{temp_picture("d"), dst / "d.jpg"}}};
    second.origins = {{"d.jpg", 4, {}, {}}};
    ASSERT_FALSE(tx2.send(std::move(second)));
    { auto drop = std::move(tx2); }
    run(std::move(rx2));

    ASSERT_EQ(reports.size(), 4u);
    const std::vector<std::pair<std::string, CommitState>> expected{
        {"a.jpg", CommitState::committed},
        {"b.jpg", CommitState::failed},
        {"c.jpg", CommitState::source_changed},
        {"d.jpg", CommitState::failed}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].img_name, expected[i].first);
        EXPECT_EQ(reports[i].attempt, i + 1);
        EXPECT_EQ(reports[i].state, expected[i].second) << expected[i].first;
        EXPECT_EQ(reports[i].error.has_value(), expected[i].second == CommitState::failed);
    }
    EXPECT_EQ(text_of(dst / "a.jpg"), "a");
    EXPECT_FALSE(fs::exists(dst / "c.jpg"));
    EXPECT_FALSE(fs::exists(dst / "d.jpg"));
    EXPECT_EQ(temp_files_in(dst), 0u);
    EXPECT_EQ(temp_files_in(src), 0u);
    EXPECT_THAT(log.lines(),
                Contains("ERROR commiter: not committed: " + (dst / "d.jpg").string()));
}

TEST(WriteProcessedList, LeavesNoTemporaryFileBehindOnSuccess) {
    test_support::TempDir dir;
    const fs::path list = dir.path / "portrayer.h_processed";
    ASSERT_TRUE(write_processed_list(list, "---\n{}\n").ok());
    ASSERT_TRUE(write_processed_list(list, "---\na.jpg: x\n").ok());
    EXPECT_EQ(text_of(list), "---\na.jpg: x\n");
    EXPECT_EQ(temp_files_in(dir.path), 0u);
}

}  // namespace
}  // namespace portrayer::coordinator
