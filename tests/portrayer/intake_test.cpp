// Intake on its own: which files are pictures, the task made of one, the start-up scan and the
// watcher thread, with the coordinator's task queue read by the test.
#include "portrayer/intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/path_text.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace portrayer {
namespace {

namespace fs = std::filesystem;
using coordinator::Task;

using test_support::TempDir;

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// A picture name that cannot be written as UTF-8 text: an unpaired surrogate on Windows, a byte
// that starts no UTF-8 sequence elsewhere. Both file systems accept it.
fs::path name_without_text() {
#ifdef _WIN32
    return fs::path(std::wstring(L"lone") + wchar_t(0xD800) + L".jpg");
#else
    return fs::path("lone\xFF.jpg");
#endif
}

SharedProcConfig config_with_skip_existing(bool skip) {
    ProcConfig config;
    config.skip_existing = skip;
    return std::make_shared<const ProcConfig>(config);
}

// Every task waiting on the queue, and whether the queue was found closed behind them.
struct Taken {
    std::vector<Task> tasks;
    bool closed = false;
};
Taken take_all(runtime::Receiver<Task>& rx) {
    Taken taken;
    for (;;) {
        runtime::TryTake<Task> next = rx.try_take();
        if (!next.has_item()) {
            taken.closed = next.is_closed();
            return taken;
        }
        taken.tasks.push_back(std::move(*next.item));
    }
}

std::set<std::string> names_of(const std::vector<Task>& tasks) {
    std::set<std::string> names;
    for (const Task& t : tasks) names.insert(t.img_name);
    return names;
}

// The picture-name rules, and what a name can stand for, in one table.
TEST(IsPictureFile, NameAndKindRules) {
    TempDir dir;
    enum Kind { file, folder, link_to_file, link_to_folder, dangling_link, fifo, nothing };
    const struct {
        const char* name;
        Kind kind;
        bool picture;
    } cases[] = {
        {"photo.jpg", file, true},
        {"photo.jpeg", file, true},
        {"photo.png", file, true},
        {"photo.JPG", file, true},
        {"photo.Png", file, true},
        {"photo.JPEG", file, true},
        {"photo.jPeG", file, true},
        {".hidden.jpg", file, true},    // the first dot is not the only one
        {"..jpg", file, true},          // the same rule: the last dot starts "jpg"
        {"photo.jpg.bak", file, false},
        {"photo.gif", file, false},
        {"photo", file, false},
        {"photo.", file, false},
        {".jpg", file, false},          // its only dot is its first character: no extension
        {"photo.jpgx", file, false},
        {"photo.jp", file, false},
        {"album.jpg", folder, false},
        {"missing.jpg", nothing, false},
#ifndef _WIN32  // links need privileges on Windows, and it has no named pipes in folders
        {"link.jpg", link_to_file, true},  // a link counts as what it points to
        {"album_link.jpg", link_to_folder, false},
        {"dangling.jpg", dangling_link, false},
        {"pipe.jpg", fifo, false},
#endif
    };
    touch(dir.path / "target.txt");
    fs::create_directory(dir.path / "target_folder");
    for (const auto& c : cases) {
        const fs::path p = dir.path / c.name;
        switch (c.kind) {
            case file: touch(p); break;
            case folder: fs::create_directory(p); break;
            case link_to_file: fs::create_symlink(dir.path / "target.txt", p); break;
            case link_to_folder: fs::create_directory_symlink(dir.path / "target_folder", p); break;
            case dangling_link: fs::create_symlink(dir.path / "gone.jpg", p); break;
            case fifo:
#ifndef _WIN32
                ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
#endif
                break;
            case nothing: break;
        }
        EXPECT_EQ(is_picture_file(p), c.picture) << c.name;
    }
#ifndef _WIN32
    // A link's own name decides, not its target's.
    fs::create_symlink(dir.path / "photo.jpg", dir.path / "photo_link.txt");
    EXPECT_FALSE(is_picture_file(dir.path / "photo_link.txt"));
#endif
}

TEST(MakeTask, ATaskPerPictureKeyedByItsFileName) {
    TempDir dir;
    fs::create_directory(dir.path / "src");
    touch(dir.path / "src" / "a.JPG");
    touch(dir.path / "src" / "notes.txt");
    touch(dir.path / "src" / name_without_text());  // skipped, with one Info line
#ifndef _WIN32
    fs::create_symlink(dir.path / "src" / "gone.jpg", dir.path / "src" / "dangling.jpg");
    fs::create_symlink(dir.path / "src" / "gone.txt", dir.path / "src" / "dangling.txt");
#endif
    const SharedProcConfig config = config_with_skip_existing(false);
    auto [tx, rx] = runtime::make_queue<Task>();
    test_support::LogCapture log;

    // The scan finds a picture by a path relative to the current folder, the watcher by an
    // absolute one: the task is keyed and sent to the same destination either way.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    Status relative = make_task(fs::path("src") / "a.JPG", "dst", config, tx);
    fs::current_path(previous);
    ASSERT_TRUE(relative.ok()) << relative.error().long_form();
    ASSERT_TRUE(make_task(dir.path / "src" / "a.JPG", "dst", config, tx).ok());
    ASSERT_TRUE(make_task(dir.path / "src" / "notes.txt", "dst", config, tx).ok());
    ASSERT_TRUE(make_task(dir.path / "src" / name_without_text(), "dst", config, tx).ok());
    ASSERT_TRUE(make_task(dir.path / "src" / "gone.jpg", "dst", config, tx).ok());
#ifndef _WIN32
    ASSERT_TRUE(make_task(dir.path / "src" / "dangling.jpg", "dst", config, tx).ok());
    ASSERT_TRUE(make_task(dir.path / "src" / "dangling.txt", "dst", config, tx).ok());
#endif

    Taken taken = take_all(rx);
    ASSERT_EQ(taken.tasks.size(), 2u);
    EXPECT_EQ(taken.tasks[0].img_name, "a.JPG");
    EXPECT_EQ(taken.tasks[0].src_img_path, fs::path("src") / "a.JPG");
    EXPECT_EQ(taken.tasks[0].dst_img_path, fs::path("dst") / "a.JPG");
    EXPECT_EQ(taken.tasks[0].proc_config, config);
    EXPECT_EQ(taken.tasks[1].img_name, "a.JPG");
    EXPECT_EQ(taken.tasks[1].src_img_path, dir.path / "src" / "a.JPG");
    EXPECT_EQ(taken.tasks[1].dst_img_path, fs::path("dst") / "a.JPG");
    // A picture skipped for its name or for a link to nothing is told; a file gone is not, nor
    // what is no picture.
    std::vector<std::string> expected;
    // Where the file system took the name at all (wine does not): told.
    if (is_picture_file(dir.path / "src" / name_without_text())) {
        expected.push_back(
            "info portrayer skipped [lone\xEF\xBF\xBD.jpg]: its name or destination path is not "
            "UTF-8");
    }
#ifndef _WIN32
    expected.push_back("info portrayer skipped [dangling.jpg]: a symbolic link to nothing");
#endif
    EXPECT_EQ(log.lines(), expected);

    // The coordinator is gone.
    { auto gone = std::move(rx); }
    Status refused = make_task(dir.path / "src" / "a.JPG", "dst", config, tx);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().long_form(),
              "send task to coordinator failed\n\nCaused by:\n    channel closed");
    // What is not a picture is not sent, so it cannot fail.
    EXPECT_TRUE(make_task(dir.path / "src" / "notes.txt", "dst", config, tx).ok());
}

struct Scan : ::testing::Test {
    TempDir dir;
    fs::path src() const { return dir.path / "src"; }
    void SetUp() override {
        fs::create_directory(src());
        for (const char* name : {"a.jpg", "b.png", "c.JPEG", "notes.txt", "portrayer.log",
                                 "portrayer.yaml", "portrayer.h_processed",
                                 ".00112233445566778899.prtyrtmp"})
            touch(src() / name);
        fs::create_directory(src() / "album.jpg");
        touch(src() / "album.jpg" / "inner.jpg");
    }
    Status scan(SharedProcConfig config, runtime::Sender<Task>& tx,
                const std::atomic<bool>* stop = nullptr) {
        runtime::Runtime rt(runtime::RuntimeOptions{1, 2});
        HandedOver handed_over;
        Result<Status> done = runtime::block_on(
            rt, scan_source_folder(src(), "dst", config, tx, &handed_over, stop));
        if (!done.ok()) return done.error();
        return std::move(done).value();
    }
};

TEST_F(Scan, HandsOverThePicturesDirectlyInTheFolder) {
    auto [tx, rx] = runtime::make_queue<Task>();
    test_support::LogCapture log;
    ASSERT_TRUE(scan(config_with_skip_existing(false), tx).ok());
    Taken taken = take_all(rx);
    EXPECT_EQ(names_of(taken.tasks), (std::set<std::string>{"a.jpg", "b.png", "c.JPEG"}));
    for (const Task& t : taken.tasks) EXPECT_EQ(t.src_img_path, src() / t.img_name);
    EXPECT_EQ(taken.tasks.size(), 3u);
    EXPECT_TRUE(log.records().empty());
}

// The service's stop during the start-up scan: what is still unlisted is not handed over, and
// the scan ends as one that is done.
TEST_F(Scan, AStopEndsTheScanWithoutAnError) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        const std::atomic<bool> stop{stopped};
        auto [tx, rx] = runtime::make_queue<Task>();
        ASSERT_TRUE(scan(config_with_skip_existing(false), tx, &stop).ok());
        EXPECT_EQ(take_all(rx).tasks.size(), stopped ? 0u : 3u);
    }
}

TEST_F(Scan, SkipExistingLeavesThePicturesAtStartAlone) {
    auto [tx, rx] = runtime::make_queue<Task>();
    test_support::LogCapture log;
    ASSERT_TRUE(scan(config_with_skip_existing(true), tx).ok());
    EXPECT_TRUE(take_all(rx).tasks.empty());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].message, "skip full dir scan due to config");
}

TEST_F(Scan, AnErrorEndsTheScan) {
    auto [tx, rx] = runtime::make_queue<Task>();
    { auto gone = std::move(rx); }
    Status refused = scan(config_with_skip_existing(false), tx);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().long_form(),
              "send task to coordinator failed\n\nCaused by:\n    channel closed");

    fs::remove_all(src());
    auto [tx2, rx2] = runtime::make_queue<Task>();
    Status missing = scan(config_with_skip_existing(false), tx2);
    ASSERT_FALSE(missing.ok());
#ifndef _WIN32
    EXPECT_EQ(missing.error().long_form(), "No such file or directory (os error 2)");
#endif
}

// The watcher thread acts on created and written pictures only, also with skip_existing (new and
// rewritten pictures are processed), and drops its sender when the event queue closes.
TEST(WatcherThread, MakesTasksOfCreatedAndWrittenPictures) {
    TempDir dir;
    for (const char* name : {"new.jpg", "rewritten.png", "notes.txt"}) touch(dir.path / name);
    fs::create_directory(dir.path / "album.jpg");
    const SharedProcConfig config = config_with_skip_existing(true);
    auto [task_tx, task_rx] = runtime::make_queue<Task>();
    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    using platform::FsEventKind;
    const std::vector<platform::FsEvent> events{
        {FsEventKind::created, dir.path / "new.jpg"},
        {FsEventKind::written, dir.path / "rewritten.png"},
        {FsEventKind::created, dir.path / "notes.txt"},
        {FsEventKind::created, dir.path / "album.jpg"},
        {FsEventKind::written, dir.path / "deleted.jpg"},
    };
    test_support::LogCapture log;
    std::thread watcher(run_watcher_thread, std::move(event_rx),
                        WatcherIntake{dir.path, "dst", config, {}}, std::move(task_tx));
    for (const auto& e : events) ASSERT_FALSE(event_tx.send(e).has_value());
    { auto closing = std::move(event_tx); }
    watcher.join();

    Taken taken = take_all(task_rx);
    EXPECT_TRUE(taken.closed);  // the thread's sender, the only one, is gone
    ASSERT_EQ(taken.tasks.size(), 2u);
    EXPECT_EQ(taken.tasks[0].img_name, "new.jpg");
    EXPECT_EQ(taken.tasks[0].src_img_path, dir.path / "new.jpg");
    EXPECT_EQ(taken.tasks[0].dst_img_path, fs::path("dst") / "new.jpg");
    EXPECT_EQ(taken.tasks[0].proc_config, config);
    EXPECT_EQ(taken.tasks[1].img_name, "rewritten.png");
    std::vector<std::string> lines;
    for (const auto& r : log.records()) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"fs event on: " + platform::path_to_utf8(dir.path / "new.jpg"),
                                               "fs event on: " + platform::path_to_utf8(
                                                                     dir.path / "rewritten.png")}));
}

// The folder is watched before the start-up scan, so a picture that arrives during the scan is
// both listed and reported: its notice hands it over again only when it has changed since.
TEST(WatcherThread, ANoticeOfAPictureHandedOverAsItStillIsIsLetGo) {
    TempDir dir;
    for (const char* name : {"listed.jpg", "grown.jpg", "new.jpg"}) touch(dir.path / name);
    HandedOver handed_over;
    for (const char* name : {"listed.jpg", "grown.jpg"}) {
        handed_over[name] = FileStamp{fs::file_size(dir.path / name),
                                      fs::last_write_time(dir.path / name)};
    }
    std::ofstream(dir.path / "grown.jpg", std::ios::binary | std::ios::app) << "more";
    auto [task_tx, task_rx] = runtime::make_queue<Task>();
    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    std::thread watcher(run_watcher_thread, std::move(event_rx),
                        WatcherIntake{dir.path, "dst", config_with_skip_existing(false),
                                      std::move(handed_over)},
                        std::move(task_tx));
    for (const char* name : {"listed.jpg", "grown.jpg", "new.jpg"}) {
        ASSERT_FALSE(
            event_tx.send({platform::FsEventKind::created, dir.path / name}).has_value());
    }
    { auto closing = std::move(event_tx); }
    watcher.join();

    std::vector<std::string> names;
    for (const Task& t : take_all(task_rx).tasks) names.push_back(t.img_name);
    EXPECT_EQ(names, (std::vector<std::string>{"grown.jpg", "new.jpg"}));
}

TEST(WatcherThread, ASendThatFailsIsLoggedAndTheThreadGoesOn) {
    TempDir dir;
    touch(dir.path / "a.jpg");
    touch(dir.path / "b.jpg");
    auto [task_tx, task_rx] = runtime::make_queue<Task>();
    { auto gone = std::move(task_rx); }
    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    test_support::LogCapture log;
    std::thread watcher(run_watcher_thread, std::move(event_rx),
                        WatcherIntake{dir.path, "dst", config_with_skip_existing(false), {}},
                        std::move(task_tx));
    ASSERT_FALSE(event_tx.send({platform::FsEventKind::created, dir.path / "a.jpg"}).has_value());
    ASSERT_FALSE(event_tx.send({platform::FsEventKind::written, dir.path / "b.jpg"}).has_value());
    { auto closing = std::move(event_tx); }
    watcher.join();
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    for (const auto& r : log.records()) lines.emplace_back(r.level, r.message);
    const std::string error =
        "fs watcher: send task error: send task to coordinator failed\n\nCaused by:\n    channel "
        "closed";
    EXPECT_EQ(lines, (std::vector<std::pair<spdlog::level::level_enum, std::string>>{
                         {spdlog::level::debug, "fs event on: " + platform::path_to_utf8(dir.path / "a.jpg")},
                         {spdlog::level::err, error},
                         {spdlog::level::debug, "fs event on: " + platform::path_to_utf8(dir.path / "b.jpg")},
                         {spdlog::level::err, error}}));
}

void write_bytes(const fs::path& p, size_t size) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// Lost notices: once the reports have stopped for the rescan delay, the folder is listed again and
// what was not handed over in this run as it is now is handed over once: pictures new since, or
// changed since the start-up scan or their own notice. What the start-up scan left alone because
// of skip_existing counts as handed over. One Warn line per scan, however many reports.
TEST(WatcherThread, LostNoticesScanTheFolderAgainForWhatChangedMeanwhile) {
    for (const bool skip_existing : {false, true}) {
        SCOPED_TRACE(skip_existing ? "skip_existing" : "every picture at start");
        TempDir dir;
        const fs::path src = dir.path / "src";
        fs::create_directory(src);
        for (const char* name : {"kept.jpg", "rewritten.jpg", "notes.txt"}) write_bytes(src / name, 10);
        const SharedProcConfig config = config_with_skip_existing(skip_existing);

        HandedOver handed_over;
        {
            runtime::Runtime rt(runtime::RuntimeOptions{1, 2});
            auto [scan_tx, scan_rx] = runtime::make_queue<Task>();
            auto scanning = scan_source_folder(src, "dst", config, scan_tx, &handed_over);
            Result<Status> scanned = runtime::block_on(rt, std::move(scanning));
            ASSERT_TRUE(scanned.ok() && scanned->ok());
            const std::set<std::string> at_start =
                skip_existing ? std::set<std::string>() : std::set<std::string>({"kept.jpg", "rewritten.jpg"});
            EXPECT_EQ(names_of(take_all(scan_rx).tasks), at_start);
        }
        // While the service runs: one picture arrives with its notice, then notices are lost
        // while another arrives and one is rewritten.
        write_bytes(src / "noticed.jpg", 10);
        write_bytes(src / "unnoticed.png", 10);
        write_bytes(src / "rewritten.jpg", 20);

        test_support::LogCapture log;
        auto [task_tx, task_rx] = runtime::make_queue<Task>();
        auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
        WatcherIntake intake{src, "dst", config, std::move(handed_over),
                             std::chrono::milliseconds(50)};
        std::thread watcher(run_watcher_thread, std::move(event_rx), std::move(intake),
                            std::move(task_tx));
        using platform::FsEventKind;
        ASSERT_FALSE(event_tx.send({FsEventKind::created, src / "noticed.jpg"}).has_value());
        ASSERT_FALSE(event_tx.send({FsEventKind::rescan, {}}).has_value());
        ASSERT_FALSE(event_tx.send({FsEventKind::rescan, {}}).has_value());
        // A missing task fails the test rather than hanging it.
        auto next_name = [&rx = task_rx] {
            runtime::TryTake<Task> taken = rx.receive_blocking_until(
                std::chrono::steady_clock::now() + std::chrono::seconds(20));
            return taken.has_item() ? taken.item->img_name : std::string("(none)");
        };
        EXPECT_EQ(next_name(), "noticed.jpg");
        std::set<std::string> rescanned{next_name(), next_name()};
        EXPECT_EQ(rescanned, (std::set<std::string>{"unnoticed.png", "rewritten.jpg"}));

        // Lost again: only what is new since the first scan.
        write_bytes(src / "later.jpg", 10);
        ASSERT_FALSE(event_tx.send({FsEventKind::rescan, {}}).has_value());
        EXPECT_EQ(next_name(), "later.jpg");
        { auto closing = std::move(event_tx); }
        watcher.join();
        Taken rest = take_all(task_rx);
        EXPECT_TRUE(rest.closed);
        EXPECT_TRUE(rest.tasks.empty()) << rest.tasks.front().img_name;

        std::vector<std::pair<spdlog::level::level_enum, std::string>> warnings;
        for (const auto& r : log.records()) {
            if (r.level != spdlog::level::debug) warnings.emplace_back(r.level, r.message);
        }
        const std::string warning =
            "change notices were lost, scanning [" + platform::path_to_utf8(src) + "] again";
        EXPECT_EQ(warnings, (std::vector<std::pair<spdlog::level::level_enum, std::string>>{
                                {spdlog::level::warn, warning}, {spdlog::level::warn, warning}}));
    }
}

// The source folder goes away and comes back: one Error line with the cause, then the call that
// opens the log file again, one Info line, and once the rescan delay has passed the pictures that
// were not handed over in this run. A scan after lost notices that was still waiting when the folder
// went is dropped (nothing to list), and its Warn line with it.
TEST(WatcherThread, SourceFolderGoneAndBackHandsOverWhatIsNewThere) {
    TempDir dir;
    const fs::path src = dir.path / "src";
    fs::create_directory(src);
    write_bytes(src / "old.jpg", 10);
    const SharedProcConfig config = config_with_skip_existing(false);
    HandedOver handed_over;
    {
        runtime::Runtime rt(runtime::RuntimeOptions{1, 2});
        auto [scan_tx, scan_rx] = runtime::make_queue<Task>();
        auto scanning = scan_source_folder(src, "dst", config, scan_tx, &handed_over);
        Result<Status> scanned = runtime::block_on(rt, std::move(scanning));
        ASSERT_TRUE(scanned.ok() && scanned->ok());
    }
    const fs::file_time_type old_time = fs::last_write_time(src / "old.jpg");

    test_support::LogCapture log;
    size_t lines_before_back = 0;
    int back_calls = 0;
    auto [task_tx, task_rx] = runtime::make_queue<Task>();
    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    WatcherIntake intake{src, "dst", config, std::move(handed_over), std::chrono::milliseconds(50),
                         [&] {
                             ++back_calls;
                             lines_before_back = log.records().size();
                         }};
    std::thread watcher(run_watcher_thread, std::move(event_rx), std::move(intake),
                        std::move(task_tx));
    using platform::FsEventKind;
    ASSERT_FALSE(event_tx.send({FsEventKind::rescan, {}}).has_value());
    ASSERT_FALSE(event_tx.send({FsEventKind::watch_lost, src, "deleted"}).has_value());
    // Gone for longer than the rescan delay; back with the same old picture (a share that
    // reconnects) and a new one.
    fs::remove_all(src);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::create_directory(src);
    write_bytes(src / "old.jpg", 10);
    fs::last_write_time(src / "old.jpg", old_time);
    write_bytes(src / "new.jpg", 10);
    ASSERT_FALSE(event_tx.send({FsEventKind::watch_restored, src}).has_value());

    runtime::TryTake<Task> first =
        task_rx.receive_blocking_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(first.has_item());
    EXPECT_EQ(first.item->img_name, "new.jpg");
    { auto closing = std::move(event_tx); }
    watcher.join();
    Taken rest = take_all(task_rx);
    EXPECT_TRUE(rest.tasks.empty()) << rest.tasks.front().img_name;

    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    for (const auto& r : log.records()) lines.emplace_back(r.level, r.message);
    const std::string folder = "source folder [" + platform::path_to_utf8(src) + "]";
    EXPECT_EQ(lines, (std::vector<std::pair<spdlog::level::level_enum, std::string>>{
                         {spdlog::level::err, folder + " is gone: deleted"},
                         {spdlog::level::info, folder + " is back, watching it again"}}));
    EXPECT_EQ(back_calls, 1);
    EXPECT_EQ(lines_before_back, 1u);  // the log file is there again before the Info line
}

#ifndef _WIN32  // links need privileges on Windows
// A link is handed over only when it leads to a file within the source folder (or a folder below
// it), however it gets there; one that leads out is named by one Info line and not read, by the
// start-up scan as by a notice or a sweep, and a sweep names it only once.
TEST(Intake, ALinkIsHandedOverOnlyWhenItStaysWithinTheFolder) {
    TempDir dir;
    const fs::path real_src = dir.path / "src";
    fs::create_directories(real_src / "sub");
    fs::create_directory(dir.path / "outside");
    touch(real_src / "inside.jpg");
    touch(real_src / "sub" / "deep.jpg");
    touch(dir.path / "outside" / "secret.jpg");
    // The folder as configured is itself reached through a link.
    const fs::path src = dir.path / "src_alias";
    fs::create_directory_symlink(real_src, src);
    const struct {
        const char* name;
        fs::path target;
        bool handed_over;
    } cases[] = {
        {"in.jpg", "inside.jpg", true},
        {"in_sub.jpg", "sub/deep.jpg", true},
        {"in_round.jpg", "../src/inside.jpg", true},
        {"in_absolute.jpg", real_src / "inside.jpg", true},
        {"in_by_alias.jpg", src / "inside.jpg", true},
        {"out.jpg", "../outside/secret.jpg", false},
        {"out_absolute.jpg", dir.path / "outside" / "secret.jpg", false},
        {"out_by_hop.jpg", "hop.txt", false},  // a link within that leads out
    };
    fs::create_symlink("../outside/secret.jpg", real_src / "hop.txt");
    for (const auto& c : cases) fs::create_symlink(c.target, real_src / c.name);
    std::set<std::string> inside = {"inside.jpg"};
    std::vector<std::string> refused;
    for (const auto& c : cases) {
        if (c.handed_over) {
            inside.insert(c.name);
        } else {
            refused.push_back(c.name);
        }
    }
    auto refusal = [](const std::string& name) {
        return "[" + name + "] is a link to a file outside the source folder, not read";
    };
    // The Info lines; nothing above Info.
    auto info_lines = [](const test_support::LogCapture& log) {
        std::multiset<std::string> lines;
        for (const auto& r : log.records()) {
            EXPECT_LE(r.level, spdlog::level::info) << r.message;
            if (r.level == spdlog::level::info) lines.insert(r.message);
        }
        return lines;
    };
    const SharedProcConfig config = config_with_skip_existing(false);

    HandedOver handed_over;
    {
        test_support::LogCapture log;
        runtime::Runtime rt(runtime::RuntimeOptions{1, 2});
        auto [tx, rx] = runtime::make_queue<Task>();
        Result<Status> scanned =
            runtime::block_on(rt, scan_source_folder(src, "dst", config, tx, &handed_over));
        ASSERT_TRUE(scanned.ok() && scanned->ok());
        EXPECT_EQ(names_of(take_all(rx).tasks), inside);
        std::multiset<std::string> expected;
        for (const std::string& name : refused) expected.insert(refusal(name));
        EXPECT_EQ(info_lines(log), expected);
    }

    // After the start: a link out that arrives with a notice, one that arrives unnoticed (a sweep
    // finds it, and finds it again unchanged), and one within, by a sweep.
    test_support::LogCapture log;
    auto [task_tx, task_rx] = runtime::make_queue<Task>();
    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    WatcherIntake intake{src,
                         "dst",
                         config,
                         std::move(handed_over),
                         std::chrono::milliseconds(50),
                         {},
                         std::chrono::milliseconds(10)};
    std::thread watcher(run_watcher_thread, std::move(event_rx), std::move(intake),
                        std::move(task_tx));
    fs::create_symlink("../outside/secret.jpg", real_src / "noticed_out.jpg");
    (void)event_tx.send(platform::FsEvent{platform::FsEventKind::created, src / "noticed_out.jpg"});
    fs::create_symlink(dir.path / "outside" / "secret.jpg", real_src / "swept_out.jpg");
    fs::create_symlink("inside.jpg", real_src / "swept_in.jpg");
    runtime::TryTake<Task> swept =
        task_rx.receive_blocking_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(swept.has_item());
    EXPECT_EQ(swept.item->img_name, "swept_in.jpg");
    // Both links out have settled as long as the one within; further sweeps find them unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    { auto closing = std::move(event_tx); }
    watcher.join();
    EXPECT_TRUE(take_all(task_rx).tasks.empty());
    EXPECT_EQ(info_lines(log),
              (std::multiset<std::string>{refusal("noticed_out.jpg"), refusal("swept_out.jpg")}));
}
#endif

// Sweeps, where notices miss what other machines write: with no notice at all, a picture that
// arrives is handed over once its stamp has held still for the delay, and only once.
TEST(WatcherThread, SweepsHandOverWhatArrivesWithoutANoticeOnce) {
    TempDir dir;
    const fs::path src = dir.path / "src";
    fs::create_directory(src);
    write_bytes(src / "old.jpg", 10);
    const SharedProcConfig config = config_with_skip_existing(false);
    HandedOver handed_over;
    {
        runtime::Runtime rt(runtime::RuntimeOptions{1, 2});
        auto [scan_tx, scan_rx] = runtime::make_queue<Task>();
        auto scanning = scan_source_folder(src, "dst", config, scan_tx, &handed_over);
        Result<Status> scanned = runtime::block_on(rt, std::move(scanning));
        ASSERT_TRUE(scanned.ok() && scanned->ok());
    }
    test_support::LogCapture log;
    auto [task_tx, task_rx] = runtime::make_queue<Task>();
    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    WatcherIntake intake{src,
                         "dst",
                         config,
                         std::move(handed_over),
                         std::chrono::milliseconds(100),
                         {},
                         std::chrono::milliseconds(20)};
    std::thread watcher(run_watcher_thread, std::move(event_rx), std::move(intake),
                        std::move(task_tx));
    auto next_name = [&rx = task_rx] {
        runtime::TryTake<Task> taken =
            rx.receive_blocking_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        return taken.has_item() ? taken.item->img_name : std::string("(none)");
    };
    write_bytes(src / "arrived.jpg", 10);
    EXPECT_EQ(next_name(), "arrived.jpg");
    // Not again: the next picture handed over is the one that arrives later.
    write_bytes(src / "later.png", 10);
    EXPECT_EQ(next_name(), "later.png");
    { auto closing = std::move(event_tx); }
    watcher.join();
    Taken rest = take_all(task_rx);
    EXPECT_TRUE(rest.closed);
    EXPECT_TRUE(rest.tasks.empty()) << rest.tasks.front().img_name;
    EXPECT_TRUE(log.records().empty());
}

// A source folder that cannot be listed (here a file in its place: ENOTDIR) is tried again once per
// interval, the sweep's or the scan's delay, never at once, and logs at most a line per try, each
// naming the folder. The sweep case has a picture waiting to settle when the folder breaks: its
// due time passes while listing fails. A scan after lost notices is not given up: once the folder
// can be listed again, what it was for is handed over. No Warn line is repeated by the retries.
TEST(WatcherThread, AFolderThatCannotBeListedIsTriedOncePerInterval) {
    struct Case {
        const char* name;
        std::chrono::milliseconds sweep_interval;
        std::chrono::milliseconds rescan_delay;
        bool notices_lost;
        std::string line_start;  // after the folder
        spdlog::level::level_enum level;
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases{
        {"sweep", milliseconds(30), milliseconds(250), false, "] failed", spdlog::level::debug},
        {"scan after lost notices", milliseconds(0), milliseconds(30), true, "] again failed",
         spdlog::level::err},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path src = dir.path / "src";
        const fs::path away = dir.path / "away";
        fs::create_directory(src);
        write_bytes(src / "waiting.jpg", 10);
        const std::string prefix =
            c.notices_lost ? "fs watcher: scanning [" : "fs watcher: sweeping [";
        const std::string folder_line = prefix + platform::path_to_utf8(src) + c.line_start;

        test_support::LogCapture log;
        auto [task_tx, task_rx] = runtime::make_queue<Task>();
        auto event_queue = runtime::make_queue<platform::FsEvent>();
        std::optional<runtime::Sender<platform::FsEvent>> event_tx(std::move(event_queue.first));
        WatcherIntake intake{src, "dst", config_with_skip_existing(false), {}, c.rescan_delay,
                             {},  c.sweep_interval};
        const auto started = std::chrono::steady_clock::now();
        std::thread watcher(run_watcher_thread, std::move(event_queue.second), std::move(intake),
                            std::move(task_tx));
        // Whatever fails below, the thread is let go and joined, so a failure is reported.
        struct JoinAtEnd {
            std::thread& thread;
            std::optional<runtime::Sender<platform::FsEvent>>& events;
            ~JoinAtEnd() {
                events.reset();
                if (thread.joinable()) thread.join();
            }
        } join_at_end{watcher, event_tx};
        // A folder being listed by the watcher thread may refuse a rename for a moment (Windows'
        // sharing rules): tried again for a while.
        auto retried = [](const char* what, const std::function<void(std::error_code&)>& step) {
            std::error_code ec;
            for (int i = 0; i < 200; ++i) {
                step(ec);
                if (!ec) return;
                std::this_thread::sleep_for(milliseconds(10));
            }
            FAIL() << what << ": " << ec.message();
        };
        // A sweep or two see the picture first; then the folder breaks for a while.
        if (!c.notices_lost) std::this_thread::sleep_for(milliseconds(100));
        retried("rename away", [&](std::error_code& ec) { fs::rename(src, away, ec); });
        touch(src);
        if (c.notices_lost) (void)event_tx->send({platform::FsEventKind::rescan, {}});
        std::this_thread::sleep_for(milliseconds(600));
        std::vector<test_support::LogRecord> failing = log.records();
        const auto broken_for = std::chrono::steady_clock::now() - started;

        retried("remove the file", [&](std::error_code& ec) { fs::remove(src, ec); });
        retried("rename back", [&](std::error_code& ec) { fs::rename(away, src, ec); });
        runtime::TryTake<Task> taken = task_rx.receive_blocking_until(
            std::chrono::steady_clock::now() + std::chrono::seconds(20));
        EXPECT_EQ(taken.has_item() ? taken.item->img_name : std::string("(none)"), "waiting.jpg");
        event_tx.reset();
        watcher.join();

        // Each failed try is one line or counted in the next ("failed 3 times").
        std::size_t tries = 0;
        std::size_t warnings = 0;
        for (const auto& r : failing) {
            if (r.level == spdlog::level::warn) {
                ++warnings;
                continue;
            }
            ASSERT_EQ(r.message.rfind(folder_line, 0), 0u) << r.message;
            EXPECT_EQ(r.level, c.level);
            const std::string rest = r.message.substr(folder_line.size());
            if (rest.rfind(": ", 0) == 0) {
                ++tries;
            } else {
                ASSERT_EQ(rest.rfind(" ", 0), 0u) << r.message;
                tries += std::stoul(rest.substr(1));
            }
        }
        EXPECT_EQ(warnings, c.notices_lost ? 1u : 0u);
        const auto interval = c.notices_lost ? c.rescan_delay : c.sweep_interval;
        EXPECT_GE(tries, 2u);  // tried again
        EXPECT_LE(failing.size(), static_cast<std::size_t>(broken_for / interval) + 2);
    }
}

std::vector<std::string> names_sent(runtime::Receiver<coordinator::Task>& rx) {
    std::vector<std::string> names;
    while (std::optional<coordinator::Task> task = rx.receive_blocking()) {
        names.push_back(task->img_name);
    }
    return names;
}

// Such a name is skipped without a word; it ends neither the scan nor the watcher thread, and the
// pictures around it still become tasks.
TEST(Intake, ANameThatCannotBeTextIsSkippedAndIntakeGoesOn) {
    TempDir src, dst;
    touch(src.path / "before.jpg");
    touch(src.path / name_without_text());
    touch(src.path / "after.PNG");
    touch(src.path / "notes.txt");
    const SharedProcConfig config = std::make_shared<const ProcConfig>();

    {
        auto rt = runtime::Runtime::build();
        ASSERT_TRUE(rt.ok());
        auto [task_tx, task_rx] = runtime::make_queue<coordinator::Task>();
        auto scanning = scan_source_folder(src.path, dst.path, config, task_tx);
        auto scanned = runtime::block_on(**rt, std::move(scanning));
        ASSERT_TRUE(scanned.ok());
        EXPECT_TRUE(scanned->ok()) << scanned->error().long_form();
        { auto dropped = std::move(task_tx); }
        std::vector<std::string> names = names_sent(task_rx);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"after.PNG", "before.jpg"}));
    }

    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    auto [task_tx, task_rx] = runtime::make_queue<coordinator::Task>();
    std::thread watcher_thread(run_watcher_thread, std::move(event_rx),
                               WatcherIntake{src.path, dst.path, config, {}}, std::move(task_tx));
    for (const fs::path& name :
         {fs::path("before.jpg"), name_without_text(), fs::path("after.PNG")}) {
        (void)event_tx.send(platform::FsEvent{platform::FsEventKind::written, src.path / name});
    }
    { auto dropped = std::move(event_tx); }  // the thread ends once it has taken every event
    watcher_thread.join();
    EXPECT_EQ(names_sent(task_rx), (std::vector<std::string>{"before.jpg", "after.PNG"}));
}

}  // namespace
}  // namespace portrayer
