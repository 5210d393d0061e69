// The coordinator and the per-picture job with a stand-in for the image worker pool.
#include "coordinator/coordinator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "coordinator/processed_list.h"
#include "coordinator/task.h"
#include "coordinator/temp_files.h"
#include "fault_env.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace portrayer::coordinator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Stand-in for the worker pool. By file name: "noface*" has no face, "broken*" makes the pool
// answer an error, anything else is "cropped" to "jpeg:" + its bytes. While closed, calls wait
// until open() is called.
struct FakePool {
    std::mutex mu;
    std::map<std::string, int> calls;
    int in_flight = 0;
    int max_in_flight = 0;
    bool is_open = true;
    std::vector<runtime::OneShotSender<bool>> waiting;

    ProcessFn process() {
        return [this](std::vector<uint8_t> bytes, fs::path path, SharedProcConfig) {
            return run(this, std::move(bytes), std::move(path));
        };
    }

    static asio::awaitable<Result<ProcessReply>> run(FakePool* self, std::vector<uint8_t> bytes,
                                                     fs::path path) {
        std::string name = path.filename().string();
        std::optional<runtime::OneShotReceiver<bool>> gate;
        {
            std::lock_guard lock(self->mu);
            ++self->calls[name];
            self->max_in_flight = std::max(self->max_in_flight, ++self->in_flight);
            if (!self->is_open) {
                auto [tx, rx] = runtime::make_oneshot<bool>();
                self->waiting.push_back(std::move(tx));
                gate.emplace(std::move(rx));
            }
        }
        if (gate) (void)co_await gate->receive();
        {
            std::lock_guard lock(self->mu);
            --self->in_flight;
        }
        if (name.starts_with("noface")) co_return ProcessReply{};
        if (std::string(bytes.begin(), bytes.end()).starts_with("cut")) {
            ProcessReply cut;
            cut.cut_short = true;  // as the decoders tell a file that ends early
            co_return cut;
        }
        if (name.starts_with("broken"))
            co_return make_error("proc_task: worker waiting failed for: " + path.string());
        std::string jpeg = "jpeg:" + std::string(bytes.begin(), bytes.end());
        co_return ProcessReply{std::vector<uint8_t>(jpeg.begin(), jpeg.end())};
    }

    void close() {
        std::lock_guard lock(mu);
        is_open = false;
    }
    void open() {
        std::vector<runtime::OneShotSender<bool>> now_waiting;
        {
            std::lock_guard lock(mu);
            is_open = true;
            now_waiting.swap(waiting);
        }
        for (auto& tx : now_waiting) (void)tx.send(true);
    }
    int calls_for(const std::string& name) {
        std::lock_guard lock(mu);
        return calls[name];
    }
    int waiting_count() {
        std::lock_guard lock(mu);
        return static_cast<int>(waiting.size());
    }
};

// A clock the test moves by hand.
struct FakeClock {
    std::mutex mu;
    WindowClock::time_point at = WindowClock::now();
    std::function<WindowClock::time_point()> fn() {
        return [this] {
            std::lock_guard lock(mu);
            return at;
        };
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mu);
        at += by;
    }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits (polling) until `done` holds; false after a generous timeout.
template <class F>
asio::awaitable<bool> eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) co_return true;
        co_await sleep_for(10ms);
    }
    co_return done();
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool has_line(LogCapture& log, const std::string& line) {
    return count_lines(log.lines(), line) > 0;
}

// One coordinator over a source and a destination folder.
struct CoordinatorRun {
    TempDir src;
    TempDir dst;
    FakePool pool;
    FakeClock clock;
    SharedProcConfig config = std::make_shared<const ProcConfig>();
    // The jobs', the commiter's and the mover's file operations; faults are injected here.
    std::shared_ptr<portrayer::test_support::FaultHooks> hooks = std::make_shared<portrayer::test_support::FaultHooks>();
    std::chrono::milliseconds tick = coordinator::tick_interval;
    // The source bytes jobs may hold at once; 0: what the default memory budget leaves.
    std::size_t source_budget_bytes = 0;
    // The destination folder is the source folder: results replace their sources.
    bool in_place = false;
    std::shared_ptr<Activity> activity = std::make_shared<Activity>();
    std::optional<runtime::Sender<Task>> task_tx;
    std::optional<runtime::JoinHandle<void>> coordinator;
    // The outcomes the coordinator has routed, and how many of them have been taken.
    std::optional<runtime::Receiver<RoutedOutcome>> outcomes;
    size_t routed = 0;

    // With `observed`, the routed outcomes are counted by routed_at_least.
    void start(runtime::Runtime& rt, std::size_t cpu_count = 2, bool observed = false) {
        auto [tx, rx] = runtime::make_queue<Task>();
        task_tx.emplace(std::move(tx));
        CoordinatorOptions options{cpu_count, pool.process(), clock.fn(), {}};
        options.env = portrayer::test_support::fault_env(hooks);
        options.tick_interval = tick;
        options.activity = activity;
        options.source_budget_bytes = source_budget_bytes;
        if (observed) {
            auto [outcome_tx, outcome_rx] = runtime::make_queue<RoutedOutcome>();
            outcomes.emplace(std::move(outcome_rx));
            options.outcomes.emplace(std::move(outcome_tx));
        }
        coordinator.emplace(
            runtime::spawn(rt.executor(), run_coordinator(src.path / processed_list_file_name,
                                                          dst_dir(), std::move(rx), options)));
    }
    fs::path dst_dir() const { return in_place ? src.path : dst.path; }
    Task task(const std::string& name) {
        return Task{name, src.path / name, dst_dir() / name, config};
    }
    void send(const std::string& name) { ASSERT_FALSE(task_tx->send(task(name))); }
    void put_source(const std::string& name, const std::string& bytes) {
        write_text(src.path / name, bytes);
    }
    bool committed(const std::string& name) { return fs::exists(dst.path / name); }
    // Replaces a source the way an editor saves: a new file renamed onto the name.
    void replace_source(const std::string& name, const std::string& bytes) {
        write_text(src.path / (name + ".new"), bytes);
        fs::rename(src.path / (name + ".new"), src.path / name);
    }
    // Whether `count` results in all have been routed by now.
    bool routed_at_least(size_t count) {
        while (outcomes->try_take().has_item()) ++routed;
        return routed >= count;
    }
    // Closes intake and waits for the coordinator's end.
    asio::awaitable<void> stop() {
        task_tx.reset();
        Status ended = co_await coordinator->join();
        EXPECT_TRUE(ended.ok());
    }
};

template <class F>
void run_on_runtime(F body, std::size_t scheduler_threads = 2) {
    runtime::Runtime rt(runtime::RuntimeOptions{scheduler_threads, 4});
    Status done = runtime::block_on(rt, [&]() -> asio::awaitable<void> { co_await body(rt); }());
    ASSERT_TRUE(done.ok()) << done.error().message;
}

TEST(Coordinator, RefusesANameWhileItsJobIsActiveAndWithinTenSecondsOfAWrittenResult) {
    LogCapture log;
    CoordinatorRun run;
    run.put_source("a.jpg", "A");
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt);
        run.pool.close();
        run.send("a.jpg");
        EXPECT_TRUE(co_await eventually([&] { return run.pool.waiting_count() == 1; }));
        run.send("a.jpg");
        EXPECT_TRUE(co_await eventually(
            [&] { return has_line(log, "WARN image processing already active, ignore: a.jpg"); }));

        run.pool.open();
        EXPECT_TRUE(co_await eventually([&] { return run.committed("a.jpg"); }));
        run.clock.advance(9999ms);
        run.send("a.jpg");
        EXPECT_TRUE(co_await eventually(
            [&] { return has_line(log, "DEBUG just processed file, ignore: a.jpg"); }));

        run.clock.advance(1ms);  // 10 whole seconds after the result was routed
        run.send("a.jpg");
        // The source differs from the recorded output, so it is processed again.
        EXPECT_TRUE(co_await eventually([&] { return run.pool.calls_for("a.jpg") == 2; }));
        co_await run.stop();
    });
    auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "WARN image processing already active, ignore: a.jpg"), 1u);
    EXPECT_EQ(count_lines(lines, "DEBUG just processed file, ignore: a.jpg"), 1u);
    EXPECT_EQ(count_lines(lines, "INFO known hash don't match, re-processing: a.jpg"), 1u);
    EXPECT_EQ(read_text(run.dst.path / "a.jpg"), "jpeg:A");
    EXPECT_EQ(lines.back(), "DEBUG coordinator closed");
}

TEST(Coordinator, OnlyWrittenResultsOpenTheWindow) {
    LogCapture log;
    CoordinatorRun run;
    run.put_source("noface.jpg", "N");
    run.put_source("broken.jpg", "B");
    run.put_source("same.jpg", "S");
    // same.jpg holds exactly what the list says was last written under its name.
    ProcessedList list;
    list.record("same.jpg", content_digest(std::string_view("S")));
    write_text(run.src.path / processed_list_file_name, list.serialise());

    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt, 2, true);
        for (int round = 1; round <= 2; ++round) {
            for (const char* name : {"noface.jpg", "broken.jpg", "same.jpg"}) run.send(name);
            EXPECT_TRUE(co_await eventually([&] {
                auto lines = log.lines();
                return run.pool.calls_for("noface.jpg") == round &&
                       run.pool.calls_for("broken.jpg") == round &&
                       count_lines(lines, "INFO hash match, skip processing: same.jpg") ==
                           static_cast<size_t>(round);
            }));
            // The results are routed before the next round.
            EXPECT_TRUE(co_await eventually([&] { return run.routed_at_least(3 * round); }));
        }
        co_await run.stop();
    });
    auto lines = log.lines();
    EXPECT_EQ(
        count_lines(lines,
                    "ERROR processing [broken.jpg] fail: proc_task: worker waiting failed for: " +
                        (run.src.path / "broken.jpg").string()),
        2u);
    for (const auto& line : lines)
        EXPECT_EQ(line.find("just processed"), std::string::npos) << line;
    EXPECT_EQ(run.pool.calls_for("same.jpg"), 0);
    // Nothing was written: no list file write, no output, no temporary file left.
    EXPECT_EQ(count_lines(lines, "DEBUG commiter: processing list write: ok"), 0u);
    EXPECT_TRUE(fs::is_empty(run.dst.path));
}

TEST(Coordinator, EightPermitsPerProcessorBoundTheJobsAtWork) {
    LogCapture log;
    CoordinatorRun run;
    constexpr int kPictures = 20;
    for (int i = 0; i < kPictures; ++i)
        run.put_source(fmt::format("{}.jpg", i), fmt::format("x{}", i));
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt, 1);
        run.pool.close();
        for (int i = 0; i < kPictures; ++i) run.send(fmt::format("{}.jpg", i));
        EXPECT_TRUE(co_await eventually([&] { return run.pool.waiting_count() == 8; }));
        co_await sleep_for(200ms);
        EXPECT_EQ(run.pool.waiting_count(), 8);  // the ninth job waits for a permit
        run.pool.open();
        EXPECT_TRUE(co_await eventually([&] {
            for (int i = 0; i < kPictures; ++i) {
                if (!run.committed(fmt::format("{}.jpg", i))) return false;
            }
            return true;
        }));
        co_await run.stop();
    });
    EXPECT_EQ(run.pool.max_in_flight, 8);
    EXPECT_TRUE(has_line(log, "DEBUG cpu count: 1"));
}

TEST(SourceBudget, IsWhatTheWorkersLeaveOfTheMemoryBudgetAndNeverLessThanOnePicture) {
    struct Case {
        std::optional<std::size_t> budget_mb;
        std::size_t workers;
        std::size_t source_mb;
        bool at_least;
    };
    const Case cases[] = {
        {std::nullopt, 1, default_budget_mb_per_worker - worker_share_mb, false},
        {std::nullopt, 15, 15 * (default_budget_mb_per_worker - worker_share_mb), false},
        {1000, 2, 1000 - 2 * worker_share_mb, false},
        {2 * worker_share_mb + least_source_budget_mb, 2, least_source_budget_mb, false},
        {2 * worker_share_mb + least_source_budget_mb - 1, 2, least_source_budget_mb, true},
        {1, 8, least_source_budget_mb, true},
    };
    for (const Case& c : cases) {
        const SourceBudget got = source_budget(c.budget_mb, c.workers);
        SCOPED_TRACE(fmt::format("{} MB, {} workers", c.budget_mb.value_or(0), c.workers));
        EXPECT_EQ(got.bytes, c.source_mb * 1'000'000);
        EXPECT_EQ(got.at_least, c.at_least);
    }
}

// Jobs take their source's size from a budget of bytes before reading it and give it back once
// the worker has answered. Each wave of pictures is sent once the one before has reached the
// (closed) pool, so the order in which they ask is known.
struct SourceBudgetCase {
    const char* name;
    std::size_t budget;
    struct Wave {
        std::vector<std::size_t> sizes;
        int in_pool;  // pictures at the pool once this wave has asked
    };
    std::vector<Wave> waves;
    int most_in_pool;  // at any time, the pool open or not
};

TEST(Coordinator, TheSourceBytesJobsHoldStayWithinTheBudget) {
    const SourceBudgetCase cases[] = {
        {"room for one large picture: each waits until the one before has its result",
         100, {{{80}, 1}, {{80, 80}, 1}}, 1},
        {"a picture beyond the whole budget is read alone", 100, {{{250}, 1}, {{10, 10}, 1}}, 2},
        {"as many as fit are read together", 100, {{{30, 30, 30, 30}, 3}}, 3},
        {"a budget that holds them all lets the permits alone decide", 1000,
         {{{80, 80, 80}, 3}}, 3},
    };
    for (const SourceBudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CoordinatorRun run;
        run.source_budget_bytes = c.budget;
        std::vector<std::string> names;
        for (const auto& wave : c.waves) {
            for (std::size_t size : wave.sizes) {
                names.push_back(fmt::format("{}.jpg", names.size()));
                std::string bytes = names.back();
                bytes.resize(size, 'x');
                run.put_source(names.back(), bytes);
            }
        }
        run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
            run.start(rt, 1);
            run.pool.close();
            std::size_t sent = 0;
            for (const auto& wave : c.waves) {
                for (std::size_t i = 0; i < wave.sizes.size(); ++i) run.send(names[sent++]);
                EXPECT_TRUE(co_await eventually(
                    [&] { return run.pool.waiting_count() == wave.in_pool; }));
                co_await sleep_for(100ms);
                EXPECT_EQ(run.pool.waiting_count(), wave.in_pool) << "the others wait for bytes";
            }
            run.pool.open();
            EXPECT_TRUE(co_await eventually([&] {
                return std::all_of(names.begin(), names.end(),
                                   [&](const std::string& name) { return run.committed(name); });
            }));
            co_await run.stop();
        });
        EXPECT_LE(run.pool.max_in_flight, c.most_in_pool);
    }
}

TEST(Coordinator, ShutdownFinishesEveryAdmittedPictureAndCommitsThemInOneBatch) {
    LogCapture log;
    CoordinatorRun run;
    constexpr int kPictures = 12;
    for (int i = 0; i < kPictures; ++i)
        run.put_source(fmt::format("p{}.jpg", i), fmt::format("{}", i));
    run.put_source("noface.jpg", "N");
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt, 2);
        run.pool.close();
        for (int i = 0; i < kPictures; ++i) run.send(fmt::format("p{}.jpg", i));
        run.send("noface.jpg");
        EXPECT_TRUE(co_await eventually([&] { return run.pool.waiting_count() == kPictures + 1; }));
        // Intake closes while every job is still at work. On the one scheduler thread the
        // coordinator's wake-up for the closing is queued before the jobs are let go, so it takes
        // the closing before any result.
        run.task_tx.reset();
        asio::post(rt.executor(), [&run] { run.pool.open(); });
        Status ended = co_await run.coordinator->join();
        EXPECT_TRUE(ended.ok());
    }, 1);
    auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "DEBUG commiter: processing list write: ok"), 1u);
    auto list = parse_processed_list(read_text(run.src.path / processed_list_file_name));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->entries.size(), static_cast<size_t>(kPictures));
    for (int i = 0; i < kPictures; ++i) {
        std::string name = fmt::format("p{}.jpg", i);
        EXPECT_EQ(read_text(run.dst.path / name), fmt::format("jpeg:{}", i));
        EXPECT_EQ(list->lookup(name), content_digest(std::string_view(fmt::format("jpeg:{}", i))));
    }
    // No fails folder configured: the picture without a face stays where it is.
    EXPECT_TRUE(fs::exists(run.src.path / "noface.jpg"));
    EXPECT_EQ(lines.back(), "DEBUG coordinator closed");
}

// An observer hears every outcome once, as it is routed, and sees its queue close when the
// coordinator has nothing more to report; the pictures fare as they do without one.
// The observer queue and the status endpoint's counters see the same outcomes.
TEST(Coordinator, AnObserverIsToldEveryRoutedOutcome) {
    LogCapture log;
    CoordinatorRun run;
    for (const char* name : {"p.jpg", "noface.jpg", "broken.jpg", "same.jpg"})
        run.put_source(name, name);
    ProcessedList list;
    list.record("same.jpg", content_digest(std::string_view("same.jpg")));
    write_text(run.src.path / processed_list_file_name, list.serialise());

    // Named, not bound: Clang 14 cannot capture structured bindings in the lambda.
    auto outcome_queue = runtime::make_queue<RoutedOutcome>();
    auto& outcome_tx = outcome_queue.first;
    auto& outcome_rx = outcome_queue.second;
    std::vector<RoutedOutcome> heard;
    auto activity = std::make_shared<Activity>();
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        auto [tx, rx] = runtime::make_queue<Task>();
        run.task_tx.emplace(std::move(tx));
        CoordinatorOptions options{2, run.pool.process(), run.clock.fn(), std::move(outcome_tx)};
        options.activity = activity;
        run.coordinator.emplace(runtime::spawn(
            rt.executor(), run_coordinator(run.src.path / processed_list_file_name, run.dst.path,
                                           std::move(rx), std::move(options))));
        run.send("p.jpg");
        // Reported while intake is still open, not only at shutdown.
        std::optional<RoutedOutcome> first = co_await outcome_rx.receive();
        EXPECT_TRUE(first.has_value());
        if (first) heard.push_back(*first);
        for (const char* name : {"noface.jpg", "broken.jpg", "same.jpg"}) run.send(name);
        run.task_tx.reset();
        while (std::optional<RoutedOutcome> next = co_await outcome_rx.receive())
            heard.push_back(std::move(*next));
        Status ended = co_await run.coordinator->join();
        EXPECT_TRUE(ended.ok());
    });
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[0], (RoutedOutcome{"p.jpg", OutcomeKind::written}));
    std::sort(heard.begin() + 1, heard.end(),
              [](const auto& a, const auto& b) { return a.img_name < b.img_name; });
    EXPECT_EQ(heard[1], (RoutedOutcome{"broken.jpg", OutcomeKind::failed}));
    EXPECT_EQ(heard[2], (RoutedOutcome{"noface.jpg", OutcomeKind::no_output}));
    EXPECT_EQ(heard[3], (RoutedOutcome{"same.jpg", OutcomeKind::skipped}));
    EXPECT_EQ(read_text(run.dst.path / "p.jpg"), "jpeg:p.jpg");
    EXPECT_EQ(log.lines().back(), "DEBUG coordinator closed");

    EXPECT_EQ(activity->cropped, 1u);
    EXPECT_EQ(activity->no_face, 1u);
    EXPECT_EQ(activity->failed, 1u);
    EXPECT_EQ(activity->skipped, 1u);
    EXPECT_EQ(activity->waiting, 0u);
    EXPECT_EQ(activity->list_writes, 1u);
    EXPECT_GT(activity->last_crop_unix_ms, 0);
    uint64_t timed = 0;  // the three processed pictures; a skipped one is only compared
    for (const auto& bucket : activity->picture_buckets) timed += bucket;
    EXPECT_EQ(timed, 3u);
}

// The pictures' temporary files are left in the destination folder, the list's in the source
// folder (beside the list): both are cleaned before anything else.
TEST(Coordinator, LeftoverTemporaryFilesAreCleanedFromBothFoldersBeforeAnythingElse) {
    LogCapture log;
    CoordinatorRun run;
    const fs::path in_dst = run.dst.path / ".00112233445566778899.prtyrtmp";
    const fs::path in_src = run.src.path / ".99887766554433221100.prtyrtmp";
    write_text(in_dst, "partial");
    write_text(in_src, "partial list");
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt, 3);
        co_await run.stop();
    });
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "WARN found temp file: " + in_dst.string());
    EXPECT_EQ(lines[1], "WARN found temp file: " + in_src.string());
    EXPECT_EQ(lines[2], "DEBUG cpu count: 3");
    EXPECT_FALSE(fs::exists(in_dst));
    EXPECT_FALSE(fs::exists(in_src));
    EXPECT_EQ(lines.back(), "DEBUG coordinator closed");
}

TEST(Coordinator, ManyPicturesFromManyTasksAreEachCommittedOnce) {
    LogCapture log;
    CoordinatorRun run;
    constexpr int kPictures = 150;
    for (int i = 0; i < kPictures; ++i)
        run.put_source(fmt::format("{}.png", i), std::string(100, static_cast<char>('a' + i % 26)));
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt, 2);
        // Two intake sides sending at once, each name twice.
        std::thread other([tx = *run.task_tx, &run]() mutable {
            for (int i = 0; i < kPictures; ++i) (void)tx.send(run.task(fmt::format("{}.png", i)));
        });
        for (int i = 0; i < kPictures; ++i) run.send(fmt::format("{}.png", i));
        co_await runtime::run_blocking([&other] { other.join(); });
        co_await run.stop();
    });
    auto list = parse_processed_list(read_text(run.src.path / processed_list_file_name));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->entries.size(), static_cast<size_t>(kPictures));
    int calls = 0;
    for (int i = 0; i < kPictures; ++i) {
        // The second task for a name is refused (active, or just processed) unless its first job
        // had already been routed ten seconds earlier, which cannot happen here.
        EXPECT_EQ(run.pool.calls_for(fmt::format("{}.png", i)), 1);
        calls += run.pool.calls_for(fmt::format("{}.png", i));
    }
    EXPECT_EQ(calls, kPictures);
    for (const auto& entry : fs::directory_iterator(run.dst.path)) {
        EXPECT_NE(entry.path().extension(), ".prtyrtmp");
    }
}

// Collects log lines like LogCapture; while armed, the thread that logs a line starting with
// `stall_on` waits there until release() (so the coordinator can be held inside an admission).
class StallingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit StallingSink(std::string stall_on) : stall_on_(std::move(stall_on)) {}
    void arm() {
        std::lock_guard lock(mu_);
        armed_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        armed_ = false;
        changed_.notify_all();
    }
    bool wait_stalled(std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return stalled_; });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text(msg.payload.data(), msg.payload.size());
        std::unique_lock lock(mu_);
        lines_.push_back(text);
        if (armed_ && text.starts_with(stall_on_)) {
            stalled_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !armed_; });
        }
    }
    void flush_() override {}

private:
    const std::string stall_on_;
    std::mutex mu_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool stalled_ = false;
    std::vector<std::string> lines_;
};

// No priority between new tasks and results: a result that waits beside a long run of new tasks is
// routed, and committed, while those tasks are still being taken.
TEST(Coordinator, AResultIsRoutedWhileNewTasksKeepComing) {
    auto sink = std::make_shared<StallingSink>("image processing already active");
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("stalling", sink));
    spdlog::default_logger()->set_level(spdlog::level::trace);
    CoordinatorRun run;
    run.put_source("a.jpg", "A");
    constexpr int kTasksBehind = 100;
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        // Each job holds a copy of the process function, and so of `alive`, until it has sent its
        // result.
        auto alive = std::make_shared<int>(0);
        ProcessFn process = [inner = run.pool.process(), alive](
                                std::vector<uint8_t> bytes, fs::path path,
                                SharedProcConfig config) {
            return inner(std::move(bytes), std::move(path), std::move(config));
        };
        auto [tx, rx] = runtime::make_queue<Task>();
        run.task_tx.emplace(std::move(tx));
        CoordinatorOptions options{2, std::move(process), run.clock.fn(), {}};
        run.coordinator.emplace(runtime::spawn(
            rt.executor(), run_coordinator(run.src.path / processed_list_file_name, run.dst.path,
                                           std::move(rx), std::move(options))));
        const long without_jobs = alive.use_count();

        sink->arm();
        run.pool.close();
        run.send("a.jpg");
        run.send("a.jpg");  // refused, and the coordinator is held in that refusal
        const bool stalled = sink->wait_stalled(60s);
        EXPECT_TRUE(stalled);
        run.pool.open();
        // The job's result is queued once the job has ended.
        EXPECT_TRUE(co_await eventually([&] { return alive.use_count() == without_jobs; }));
        for (int i = 0; i < kTasksBehind; ++i) run.send("a.jpg");
        sink->release();
        EXPECT_TRUE(co_await eventually([&] { return run.committed("a.jpg"); }));
        co_await run.stop();
    });
    spdlog::set_default_logger(previous);
    const auto lines = sink->lines();
    // With the result routed before the last of the tasks behind it was taken, those after it are
    // refused by the window instead (the clock stands still).
    EXPECT_GT(count_lines(lines, "just processed file, ignore: a.jpg"), 0u);
    EXPECT_EQ(count_lines(lines, "just processed file, ignore: a.jpg") +
                  count_lines(lines, "image processing already active, ignore: a.jpg"),
              static_cast<size_t>(kTasksBehind + 1));
    EXPECT_EQ(read_text(run.dst.path / "a.jpg"), "jpeg:A");
}

// --- pictures that change, and faults, while they are worked on ---

size_t temp_files_in(const fs::path& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        n += has_temp_extension(e.path().filename().string());
    return n;
}

// A photo replaced while its job works on it: in place the newer photo is never overwritten by the
// older one's crop and is cropped in its turn; with a destination, the destination ends with the
// newer photo's crop (the rewrite's own notice, refused while the job is active, is looked at
// again afterwards).
TEST(Coordinator, APhotoReplacedDuringItsJobIsNeverLostAndEndsCropped) {
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "with a destination");
        LogCapture log;
        CoordinatorRun run;
        run.in_place = in_place;
        run.tick = 5ms;
        run.put_source("x.jpg", "old photo");
        run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
            run.start(rt);
            run.pool.close();
            run.send("x.jpg");
            EXPECT_TRUE(co_await eventually([&] { return run.pool.waiting_count() == 1; }));
            run.replace_source("x.jpg", "new photo");
            if (!run.in_place) run.send("x.jpg");  // the watcher's notice of the rewrite
            run.pool.open();
            const fs::path result = run.dst_dir() / "x.jpg";
            EXPECT_TRUE(co_await eventually([&] {
                return fs::exists(result) && read_text(result) == "jpeg:new photo";
            }));
            // The notice of the commit's own rename (in place) or of the rewrite again comes
            // within the window: looked at once the window has passed, the picture is found as
            // it was left, and nothing else happens to it.
            run.send("x.jpg");
            EXPECT_TRUE(co_await eventually(
                [&] { return has_line(log, "DEBUG just processed file, ignore: x.jpg"); }));
            run.clock.advance(just_processed_window);
            EXPECT_TRUE(co_await eventually([&] {
                return has_line(log, "DEBUG unchanged since its last look, skip: x.jpg");
            }));
            co_await run.stop();
        });
        EXPECT_EQ(read_text(run.dst_dir() / "x.jpg"), "jpeg:new photo");
        EXPECT_EQ(run.pool.calls_for("x.jpg"), 2);
        EXPECT_EQ(temp_files_in(run.dst_dir()), 0u);
        auto list = parse_processed_list(read_text(run.src.path / processed_list_file_name));
        ASSERT_TRUE(list.ok());
        EXPECT_EQ(list->lookup("x.jpg"), content_digest(std::string_view("jpeg:new photo")));
    }
}

// A full disk, an I/O error on the list: the crops of the failing tries are discarded at once,
// the pictures are told failed and tried again after the delay, and end committed; the list
// never names a crop that is not in place.
TEST(Coordinator, FailedWritesAreRetriedAfterTheirDelayAndLeaveNoTemporaryFile) {
    LogCapture log;
    CoordinatorRun run;
    run.tick = 5ms;
    run.put_source("a.jpg", "A");
    run.put_source("b.jpg", "B");
    std::atomic<int> crop_writes_failing{1};
    std::atomic<bool> list_failing{false};
    const fs::path list_folder = run.src.path;
    run.hooks->before = [&](std::string_view op, const fs::path& path) -> std::optional<Error> {
        if (op != "write_file_durable") return std::nullopt;
        if (path.parent_path() == list_folder && list_failing)
            return portrayer::test_support::os_failure(std::errc::io_error);
        if (path.parent_path() != list_folder && crop_writes_failing > 0) {
            --crop_writes_failing;
            return portrayer::test_support::os_failure(std::errc::no_space_on_device);
        }
        return std::nullopt;
    };
    std::vector<RoutedOutcome> heard;
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt, 2, true);
        auto take = [&] {
            for (auto t = run.outcomes->try_take(); t.has_item(); t = run.outcomes->try_take())
                heard.push_back(*t.item);
        };
        run.send("a.jpg");
        EXPECT_TRUE(co_await eventually([&] { take(); return heard.size() == 1; }));
        EXPECT_EQ(heard.back().kind, OutcomeKind::failed);  // no space for the crop
        list_failing = true;
        run.send("b.jpg");
        EXPECT_TRUE(co_await eventually([&] { take(); return heard.size() == 2; }));
        EXPECT_EQ(heard.back(), (RoutedOutcome{"b.jpg", OutcomeKind::failed}));
        EXPECT_EQ(temp_files_in(run.dst.path), 0u);
        EXPECT_EQ(temp_files_in(run.src.path), 0u);
        // A crop that cannot be written and a list that cannot be: two failing commits.
        EXPECT_EQ(run.activity->commit_failures_in_row, 2u);
        EXPECT_NE(run.activity->list_waiting_since_unix_ms, 0);
        // Not before its delay...
        run.clock.advance(29s);
        co_await sleep_for(50ms);
        take();
        EXPECT_EQ(heard.size(), 2u);
        // ...then once each, and both get into place.
        list_failing = false;
        run.clock.advance(1s);
        EXPECT_TRUE(co_await eventually([&] { take(); return heard.size() == 4; }));
        co_await run.stop();
    });
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[2].kind, OutcomeKind::written);
    EXPECT_EQ(heard[3].kind, OutcomeKind::written);
    EXPECT_EQ(read_text(run.dst.path / "a.jpg"), "jpeg:A");
    EXPECT_EQ(read_text(run.dst.path / "b.jpg"), "jpeg:B");
    EXPECT_EQ(temp_files_in(run.dst.path), 0u);
    EXPECT_EQ(temp_files_in(run.src.path), 0u);
    EXPECT_TRUE(has_line(log, "INFO [a.jpg] will be tried again in 30 s"));
    EXPECT_TRUE(has_line(log, "INFO [b.jpg] will be tried again in 30 s"));
    EXPECT_EQ(run.pool.calls_for("a.jpg"), 2);
    EXPECT_EQ(run.pool.calls_for("b.jpg"), 2);
    EXPECT_EQ(run.activity->commit_failures_in_row, 0u);
    EXPECT_EQ(run.activity->list_waiting_since_unix_ms, 0);
    EXPECT_EQ(run.activity->failed, 2u);
    EXPECT_EQ(run.activity->cropped, 2u);
}

// A picture whose data ends early is not judged while it may still be written: looked at again
// after the quiet time, a completed one is cropped and never moved; one that has held still and
// still ends early goes to the fails folder like any picture that fails.
TEST(Coordinator, APictureCutShortIsJudgedOnlyOnceItHasHeldStill) {
    LogCapture log;
    CoordinatorRun run;
    run.tick = 5ms;
    TempDir fails;
    ProcConfig config;
    config.fails_folder = fails.path.string();
    run.config = std::make_shared<const ProcConfig>(config);
    run.put_source("growing.jpg", "cut: the first part");
    run.put_source("truncated.jpg", "cut: and nothing more");
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        run.start(rt);
        run.send("growing.jpg");
        run.send("truncated.jpg");
        EXPECT_TRUE(co_await eventually([&] {
            return run.pool.calls_for("growing.jpg") == 1 && run.pool.calls_for("truncated.jpg") == 1;
        }));
        co_await sleep_for(50ms);
        EXPECT_TRUE(fs::exists(run.src.path / "truncated.jpg"));
        // A notice brings it back before the quiet time: found the same, it has not held still
        // for long enough to be judged.
        run.send("truncated.jpg");
        EXPECT_TRUE(co_await eventually([&] { return run.pool.calls_for("truncated.jpg") == 2; }));
        co_await sleep_for(50ms);
        EXPECT_TRUE(fs::exists(run.src.path / "truncated.jpg"));
        run.put_source("growing.jpg", "the whole photo");
        run.clock.advance(quiet_time);
        EXPECT_TRUE(co_await eventually([&] {
            return run.committed("growing.jpg") && fs::exists(fails.path / "truncated.jpg");
        }));
        co_await run.stop();
    });
    EXPECT_EQ(read_text(run.dst.path / "growing.jpg"), "jpeg:the whole photo");
    EXPECT_FALSE(fs::exists(fails.path / "growing.jpg"));
    EXPECT_EQ(read_text(fails.path / "truncated.jpg"), "cut: and nothing more");
    EXPECT_EQ(run.pool.calls_for("truncated.jpg"), 3);
}

// --- the job on its own ---

JobInput with_tmp(const fs::path& tmp) {
    JobInput input;
    input.tmp_img_path = tmp;
    return input;
}

TEST(HandleTask, WrittenCarriesTheDigestOfTheJpegAndNoOutputLeavesNoFile) {
    TempDir dir;
    write_text(dir.path / "a.jpg", "source");
    write_text(dir.path / "noface.jpg", "source");
    FakePool pool;
    auto config = std::make_shared<const ProcConfig>();
    run_on_runtime([&](runtime::Runtime&) -> asio::awaitable<void> {
        Task a{"a.jpg", dir.path / "a.jpg", dir.path / "a.jpg", config};
        // Arguments as named objects: GCC 12 mishandles temporaries in a co_await full-expression.
        const JobInput no_hash;
        const ProcessFn process = pool.process();
        const platform::SharedFileEnv env = platform::real_file_env();
        SourceFacts facts;
        const fs::path tmp_a = dir.path / ".a.prtyrtmp";
        const fs::path tmp_n = dir.path / ".n.prtyrtmp";
        const fs::path tmp_g = dir.path / ".g.prtyrtmp";
        const fs::path tmp_x = dir.path / "missing" / ".x.prtyrtmp";
        auto written = co_await handle_task(a, with_tmp(tmp_a), process, *env, facts);
        EXPECT_TRUE(written.ok());
        if (written.ok()) {
            EXPECT_EQ(std::get<Written>(*written),
                      (Written{dir.path / ".a.prtyrtmp",
                               content_digest(std::string_view("jpeg:source"))}));
        }
        EXPECT_EQ(read_text(dir.path / ".a.prtyrtmp"), "jpeg:source");

        Task n{"noface.jpg", dir.path / "noface.jpg", dir.path / "noface.jpg", config};
        auto none = co_await handle_task(n, with_tmp(tmp_n), process, *env, facts);
        EXPECT_TRUE(none.ok() && std::holds_alternative<NoOutput>(*none));
        EXPECT_FALSE(fs::exists(dir.path / ".n.prtyrtmp"));

        Task gone{"gone.jpg", dir.path / "gone.jpg", dir.path / "gone.jpg", config};
        auto failed = co_await handle_task(gone, with_tmp(tmp_g), process, *env, facts);
        EXPECT_FALSE(failed.ok());
        if (!failed.ok()) {
            EXPECT_EQ(failed.error().message,
                      test_support::os_error_text(test_support::kFileMissing));
        }

        // The temporary file cannot be written: its folder is gone.
        auto unwritable = co_await handle_task(a, with_tmp(tmp_x), process, *env, facts);
        EXPECT_FALSE(unwritable.ok());
    });
    EXPECT_EQ(pool.calls_for("gone.jpg"), 0);
}

TEST(RunTask, AFailureIsLoggedOnceAndReportedAsFailedWithItsTask) {
    LogCapture log;
    TempDir dir;
    FakePool pool;
    auto config = std::make_shared<const ProcConfig>();
    run_on_runtime([&](runtime::Runtime& rt) -> asio::awaitable<void> {
        auto [tx, rx] = runtime::make_queue<Report>();
        auto limiter = std::make_shared<runtime::Semaphore>(1);
        Task gone{"gone.jpg", dir.path / "gone.jpg", dir.path / "gone.jpg", config};
        asio::co_spawn(
            rt.executor(),
            run_task(limiter, gone, with_tmp(dir.path / ".g.prtyrtmp"), pool.process(),
                     platform::real_file_env(), tx),
            asio::detached);
        auto report = co_await rx.receive();
        EXPECT_TRUE(report.has_value());
        TaskResult* result = report ? std::get_if<TaskResult>(&*report) : nullptr;
        if (result) {
            EXPECT_EQ(result->task.img_name, "gone.jpg");
            EXPECT_TRUE(std::holds_alternative<Failed>(result->outcome));
        }
        // The job has given its permit back.
        EXPECT_TRUE(co_await eventually([&] { return limiter->available() == 1; }));

        // The coordinator is gone: the job logs that and drops its result.
        rx = runtime::make_queue<Report>().second;
        write_text(dir.path / "a.jpg", "A");
        asio::co_spawn(
            rt.executor(),
            run_task(limiter, Task{"a.jpg", dir.path / "a.jpg", dir.path / "a.jpg", config},
                     with_tmp(dir.path / ".a.prtyrtmp"), pool.process(), platform::real_file_env(),
                     tx),
            asio::detached);
        EXPECT_TRUE(co_await eventually(
            [&] { return has_line(log, "ERROR coordinator: can't send result back"); }));
    });
    EXPECT_EQ(log.lines().front(), "ERROR processing [gone.jpg] fail: " +
                                       test_support::os_error_text(test_support::kFileMissing));
}

}  // namespace
}  // namespace portrayer::coordinator
