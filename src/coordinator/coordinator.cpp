#include "coordinator/coordinator.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "coordinator/commiter.h"
#include "coordinator/mover.h"
#include "coordinator/temp_files.h"
#include "img_proc/pool.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/processors.h"
#include "runtime/runtime.h"
#include "platform/wall_clock.h"

namespace portrayer::coordinator {

namespace fs = std::filesystem;

namespace {

// True when both paths name one folder (in place, the list lives in the destination folder).
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return ec ? a.lexically_normal() == b.lexically_normal() : same;
}

std::size_t processor_count() {
    return platform::usable_processor_count().count;
}

// "30 s", "2 min", "1 h"
std::string delay_text(std::chrono::milliseconds delay) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
    if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
    if (seconds > 0) return std::to_string(seconds) + " s";
    return std::to_string(delay.count()) + " ms";
}

// A plain thread that sends a Tick on the coordinator's report queue every interval until it is
// stopped, so that retries and second looks come due without a timer shared between threads.
struct Ticker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    Ticker(runtime::Sender<Report> reports, std::chrono::milliseconds interval) {
        thread = std::thread([this, reports = std::move(reports), interval]() mutable {
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, interval, [this] { return stopping; })) {
                if (reports.send(Report{Tick{}})) return;
            }
        });
    }
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
    ~Ticker() { stop(); }
};

// A picture's whole state while the coordinator has anything to do with it.
struct Picture {
    enum class Phase { idle, in_work, committing, moving };
    Phase phase = Phase::idle;
    uint64_t attempt = 0;
    // The task of the admission in progress (or of the last one).
    std::optional<Task> task;
    // A task that came while the picture was busy or in its window, or the picture to look at
    // again (a retry, a second look): admitted once it is idle and `due` has come.
    std::optional<Task> next;
    std::optional<WindowClock::time_point> due;
    // Second looks skip a source that is still the file this names.
    std::optional<platform::FileIdentity> settled_source;
    // The end of the window after a written result; refused tasks wait for it.
    WindowClock::time_point window_end{};
    // Failed tries in a row; the next retry waits retry_delays[failures - 1].
    std::size_t failures = 0;
    // The source as last found cut short, and since when it is so: found so again, unchanged after
    // the quiet time, it is judged.
    std::optional<platform::FileIdentity> cut_short_source;
    WindowClock::time_point cut_short_since{};
    // The source as the job of the admission in progress read it.
    platform::FileIdentity source;
    // The list's entry before a written result replaced it, restored when the crop does not get
    // into place.
    std::optional<std::string> hash_before;
    OutcomeDetails details;
    std::optional<img_proc::Verdict> verdict;  // the crop's, told once it is in place
    std::chrono::steady_clock::duration took{};
};

struct Coordinator {
    fs::path dst_dir;
    CoordinatorOptions& options;
    std::function<WindowClock::time_point()> now;
    asio::any_io_executor executor;
    std::shared_ptr<runtime::Semaphore> job_limiter{};
    std::shared_ptr<runtime::Semaphore> source_budget{};
    std::optional<ProcessFn> process{};
    platform::SharedFileEnv env{};

    ProcessedList processed_list{};
    std::map<std::string, Picture, std::less<>> pictures{};
    // Pictures in work, committing or moving.
    std::size_t busy = 0;
    bool intake_open = true;
    // List entries restored after a crop did not get into place; sent with the next batch.
    std::vector<ListEntry> list_fixes{};

    std::optional<runtime::Sender<Report>> report_tx{};
    std::optional<runtime::Sender<CommitBatch>> commit_tx{};
    std::optional<runtime::Sender<MoveRequest>> move_tx{};
    std::optional<runtime::Sender<RoutedOutcome>> outcome_tx{};
    std::shared_ptr<Activity> activity{};

    void show_waiting() {
        if (activity) activity->waiting.store(busy, std::memory_order_relaxed);
    }

    void start_job(Picture& picture, Task task, bool second_look) {
        picture.phase = Picture::Phase::in_work;
        ++busy;
        show_waiting();
        picture.due.reset();
        JobInput input;
        input.known_hash = processed_list.lookup(task.img_name);
        input.tmp_img_path = dst_dir / temp_name();
        input.attempt = ++picture.attempt;
        if (second_look) input.unchanged_since = picture.settled_source;
        input.details_asked = options.details;
        input.source_budget = source_budget;
        picture.task = task;
        picture.details = {};
        asio::co_spawn(executor,
                       run_task(job_limiter, std::move(task), std::move(input), *process, env,
                                *report_tx),
                       asio::detached);
    }

    void admit(Task task) {
        Picture& picture = pictures[task.img_name];
        if (picture.phase == Picture::Phase::committing) {
            // Its result was written: the window runs from there, the commit alongside.
            PLOG_DEBUG(log_target::coordinator, "just processed file, ignore: {}", task.img_name);
            picture.next = std::move(task);
            return;
        }
        if (picture.phase != Picture::Phase::idle) {
            PLOG_WARN(log_target::coordinator, "image processing already active, ignore: {}",
                      task.img_name);
            // Looked at again once the job has ended.
            picture.next = std::move(task);
            return;
        }
        const WindowClock::time_point at = now();
        if (at < picture.window_end) {
            PLOG_DEBUG(log_target::coordinator, "just processed file, ignore: {}", task.img_name);
            picture.next = std::move(task);
            picture.due = picture.window_end;
            return;
        }
        // Intake hands a picture over only when it changed: a retry or second look waiting for
        // its time is overtaken by the change.
        picture.next.reset();
        start_job(picture, std::move(task), false);
    }

    // Once a picture is idle: admits what waits for it if that is due, and forgets the picture
    // when nothing is left to remember.
    void settle(const std::string& img_name) {
        auto it = pictures.find(img_name);
        if (it == pictures.end()) return;
        Picture& picture = it->second;
        if (picture.phase != Picture::Phase::idle) return;
        if (picture.next && intake_open) {
            const WindowClock::time_point at = now();
            if (!picture.due && at < picture.window_end) picture.due = picture.window_end;
            if (!picture.due || *picture.due <= at) {
                Task next = std::move(*picture.next);
                picture.next.reset();
                start_job(picture, std::move(next), true);
                return;
            }
            return;
        }
        if (!picture.next && !picture.cut_short_source && picture.failures == 0 &&
            now() >= picture.window_end) {
            pictures.erase(it);
        }
    }

    void tell(const std::string& img_name, OutcomeKind kind, Picture& picture) {
        if (activity) {
            switch (kind) {
                case OutcomeKind::skipped:
                    activity->skipped.fetch_add(1, std::memory_order_relaxed);
                    break;
                case OutcomeKind::written:  // counted by the commiter as it renames
                    if (picture.verdict) {
                        (picture.verdict->meets ? activity->crops_meeting_document
                                                : activity->crops_failing_document)
                            .fetch_add(1, std::memory_order_relaxed);
                    }
                    break;
                case OutcomeKind::no_output:
                    activity->no_face.fetch_add(1, std::memory_order_relaxed);
                    break;
                case OutcomeKind::failed:
                    activity->failed.fetch_add(1, std::memory_order_relaxed);
                    break;
            }
            if (kind != OutcomeKind::skipped) activity->observe_picture(picture.took);
        }
        if (outcome_tx) {
            // An observer that has gone away changes nothing for the pictures.
            std::optional<img_proc::Verdict> verdict;
            if (kind == OutcomeKind::written) verdict = std::move(picture.verdict);
            (void)outcome_tx->send(
                RoutedOutcome{img_name, kind, std::move(picture.details), std::move(verdict)});
        }
        picture.details = {};
        picture.verdict.reset();
    }

    void become_idle(Picture& picture) {
        picture.phase = Picture::Phase::idle;
        --busy;
        show_waiting();
    }

    // A failed try: told as failed, and tried again later while the service runs (not a picture
    // that is gone: a new one of its name comes from intake).
    void fail(const std::string& img_name, Picture& picture, const std::optional<Error>& error) {
        if (options.details && picture.details.failure.empty() && error)
            picture.details.failure = error->long_form();
        tell(img_name, OutcomeKind::failed, picture);
        picture.settled_source.reset();  // a retry reads the picture again, changed or not
        const bool gone = error && platform::file_not_found(*error);
        if (!options.retry_failures || options.retry_delays.empty() || gone) {
            picture.failures = 0;
            return;
        }
        const std::size_t step = std::min(picture.failures, options.retry_delays.size() - 1);
        ++picture.failures;
        const std::chrono::milliseconds delay = options.retry_delays[step];
        if (!picture.next) picture.next = picture.task;
        picture.due = now() + delay;
        PLOG_INFO(log_target::coordinator, "[{}] will be tried again in {}", img_name,
                  delay_text(delay));
    }

    // Looked at again after the quiet time, unjudged.
    void look_again_later(Picture& picture) {
        picture.settled_source.reset();
        if (!picture.next) picture.next = picture.task;
        picture.due = now() + options.quiet_time;
    }

    void restore_list_entry(const std::string& img_name, Picture& picture) {
        if (picture.hash_before) {
            processed_list.record(img_name, *picture.hash_before);
            list_fixes.push_back(ListEntry{img_name, *picture.hash_before});
        } else {
            processed_list.erase(img_name);
            list_fixes.push_back(ListEntry{img_name, {}});
        }
        picture.hash_before.reset();
    }

    void route(std::vector<TaskResult> results) {
        // The names, taken before the tasks move on to the mover.
        std::vector<std::string> names;
        names.reserve(results.size());
        for (const TaskResult& result : results) names.push_back(result.task.img_name);
        CommitBatch batch;
        for (TaskResult& result : results) {
            auto it = pictures.find(result.task.img_name);
            if (it == pictures.end() || it->second.phase != Picture::Phase::in_work ||
                it->second.attempt != result.attempt) {
                continue;  // not ours: nothing is in work under this name and admission
            }
            const std::string& img_name = it->first;
            Picture& picture = it->second;
            picture.took = result.took;
            picture.details = std::move(result.details);
            if (result.source) picture.source = *result.source;
            if (auto* written = std::get_if<Written>(&result.outcome)) {
                picture.verdict = std::move(written->verdict);
                picture.phase = Picture::Phase::committing;
                picture.window_end = now() + just_processed_window;
                picture.hash_before = processed_list.lookup(img_name);
                picture.cut_short_source.reset();
                batch.commits.emplace_back(std::move(written->tmp_img_path),
                                           result.task.dst_img_path);
                batch.origins.push_back(CommitBatch::Origin{img_name, picture.attempt,
                                                            result.task.src_img_path,
                                                            picture.source});
                batch.list_entries.push_back(ListEntry{img_name, written->img_hash});
                processed_list.record(img_name, std::move(written->img_hash));
                continue;
            }
            if (auto* no_output = std::get_if<NoOutput>(&result.outcome)) {
                // Cut short again as the same file, and it has held still for the quiet time
                // since it was first found so (a notice may bring it back sooner).
                const bool same = picture.cut_short_source && result.source &&
                                  *picture.cut_short_source == *result.source;
                const bool held_still =
                    same && now() - picture.cut_short_since >= options.quiet_time;
                if (result.source_changed || (no_output->cut_short && !held_still)) {
                    // Still being written (or cut short): not judged until it has held still.
                    PLOG_INFO(log_target::coordinator,
                              "[{}] is still being written or cut short, looking again in {}",
                              img_name, delay_text(options.quiet_time));
                    if (!result.source_changed && !same) {
                        picture.cut_short_source = result.source;
                        picture.cut_short_since = now();
                    }
                    become_idle(picture);
                    look_again_later(picture);
                    if (same) picture.due = picture.cut_short_since + options.quiet_time;
                    continue;
                }
                picture.cut_short_source.reset();
                picture.phase = Picture::Phase::moving;
                MoveRequest request{std::move(result.task), picture.attempt, picture.source};
                if (auto back = move_tx->send(std::move(request))) {
                    PLOG_ERROR(log_target::coordinator, "send task to unprocessed failed: {}",
                               debug_string(back->task));
                    become_idle(picture);
                    tell(img_name, OutcomeKind::no_output, picture);
                }
                continue;
            }
            become_idle(picture);
            if (std::holds_alternative<Skipped>(result.outcome)) {
                picture.failures = 0;
                picture.cut_short_source.reset();
                picture.settled_source = result.source;
                tell(img_name, OutcomeKind::skipped, picture);
            } else {
                if (result.write_failed && activity)
                    activity->commit_failures_in_row.fetch_add(1, std::memory_order_relaxed);
                fail(img_name, picture, result.error);
            }
        }
        if (!batch.commits.empty()) send_commit(std::move(batch));
        for (const std::string& name : names) settle(name);
    }

    void send_commit(CommitBatch batch) {
        if (!list_fixes.empty()) {
            batch.list_entries.insert(batch.list_entries.begin(), list_fixes.begin(),
                                      list_fixes.end());
            list_fixes.clear();
        }
        std::vector<CommitBatch::Origin> origins = batch.origins;
        if (auto back = commit_tx->send(std::move(batch))) {
            PLOG_ERROR(log_target::coordinator, "coordinator: send task to commiter failed: {}",
                       debug_string(*back));
            std::vector<CommitReport> reports;
            for (const CommitBatch::Origin& origin : origins) {
                reports.push_back(CommitReport{origin.img_name, origin.attempt,
                                               CommitState::failed,
                                               make_error("the commiter is gone")});
            }
            committed(std::move(reports));
        }
    }

    void committed(std::vector<CommitReport> reports) {
        for (CommitReport& report : reports) {
            auto it = pictures.find(report.img_name);
            if (it == pictures.end() || it->second.phase != Picture::Phase::committing ||
                it->second.attempt != report.attempt) {
                continue;
            }
            const std::string& img_name = it->first;
            Picture& picture = it->second;
            become_idle(picture);
            switch (report.state) {
                case CommitState::committed:
                    picture.failures = 0;
                    picture.hash_before.reset();
                    picture.settled_source = picture.source;
                    // In place the crop is the source now: the notice of its own rename finds
                    // it unchanged.
                    if (report.placed && picture.task &&
                        picture.task->dst_img_path == picture.task->src_img_path) {
                        picture.settled_source = report.placed;
                    }
                    tell(img_name, OutcomeKind::written, picture);
                    break;
                case CommitState::failed:
                    restore_list_entry(img_name, picture);
                    if (options.details && report.error)
                        picture.details.failure = report.error->long_form();
                    fail(img_name, picture, std::nullopt);
                    break;
                case CommitState::source_changed:
                    // The newer content is a new picture: looked at now.
                    restore_list_entry(img_name, picture);
                    picture.window_end = {};
                    picture.settled_source.reset();
                    if (!picture.next) picture.next = picture.task;
                    picture.due = now();
                    break;
            }
        }
        for (const CommitReport& report : reports) settle(report.img_name);
    }

    void moved(MoveReport report) {
        auto it = pictures.find(report.img_name);
        if (it == pictures.end() || it->second.phase != Picture::Phase::moving ||
            it->second.attempt != report.attempt) {
            return;
        }
        Picture& picture = it->second;
        become_idle(picture);
        if (report.state == MoveState::source_changed) {
            picture.settled_source.reset();
            if (!picture.next) picture.next = picture.task;
            picture.due = now();
        } else {
            picture.failures = 0;
            picture.settled_source = picture.source;
            tell(it->first, OutcomeKind::no_output, picture);
        }
        settle(report.img_name);
    }

    void tick() {
        const WindowClock::time_point at = now();
        std::vector<std::string> due;
        for (const auto& [name, picture] : pictures) {
            if (picture.phase != Picture::Phase::idle) continue;
            if ((picture.due && *picture.due <= at) || (!picture.next && at >= picture.window_end))
                due.push_back(name);
        }
        for (const std::string& name : due) settle(name);
    }

    // Handles `first` and every report already waiting; the jobs' results among them are routed
    // together, so that their crops go to the commiter in one batch.
    void handle_waiting(Report first, runtime::Receiver<Report>& report_rx) {
        std::vector<TaskResult> results;
        std::optional<Report> report(std::move(first));
        while (report) {
            if (auto* result = std::get_if<TaskResult>(&*report)) {
                results.push_back(std::move(*result));
            } else {
                if (!results.empty()) route(std::exchange(results, {}));
                handle(std::move(*report));
            }
            runtime::TryTake<Report> more = report_rx.try_take();
            report = std::move(more.item);
        }
        if (!results.empty()) route(std::move(results));
    }

    // A report other than a job's result (those are routed together, see handle_waiting).
    void handle(Report report) {
        if (auto* commits = std::get_if<std::vector<CommitReport>>(&report)) {
            committed(std::move(*commits));
        } else if (auto* move = std::get_if<MoveReport>(&report)) {
            moved(std::move(*move));
        } else {
            tick();
        }
    }
};

}  // namespace

SourceBudget source_budget(std::optional<std::size_t> budget_mb, std::size_t workers) {
    constexpr std::size_t mb = 1'000'000;
    const std::size_t budget = budget_mb ? *budget_mb : default_budget_mb_per_worker * workers;
    const std::size_t share = worker_share_mb * workers;
    if (budget < share + least_source_budget_mb) return {least_source_budget_mb * mb, true};
    return {(budget - share) * mb, false};
}

asio::awaitable<void> run_coordinator(fs::path processed_list_path, fs::path dst_dir,
                                      runtime::Receiver<Task> task_rx, CoordinatorOptions options) {
    auto executor = co_await asio::this_coro::executor;
    const platform::SharedFileEnv env = options.env ? options.env : platform::real_file_env();

    // Closures handed to run_blocking are named locals: GCC 12 destroys some temporaries of a
    // co_await full-expression twice.
    // Temporary files live beside their final names: the pictures' in the destination folder, the
    // processed list's in its own folder (the source folder), a moved picture's copy in the fails
    // folder, a report's files in its folder.
    std::vector<fs::path> temp_folders{dst_dir};
    const fs::path list_folder = platform::folder_of(processed_list_path);
    std::vector<fs::path> candidates{list_folder};
    candidates.insert(candidates.end(), options.temp_folders.begin(), options.temp_folders.end());
    for (const fs::path& candidate : candidates) {
        bool known = false;
        for (const fs::path& folder : temp_folders) known = known || same_folder(folder, candidate);
        if (!known) temp_folders.push_back(candidate);
    }
    for (const fs::path& folder : temp_folders) {
        auto clean_call = [&folder] { return clean_temp_files(folder); };
        Status cleaned = co_await runtime::run_blocking(std::move(clean_call));
        if (!cleaned.ok()) {
            // The error alone ("No such file or directory") would not say which folder.
            PLOG_ERROR(log_target::coordinator, "cleaning temp files failed: {}",
                       wrap_error("in " + platform::path_to_utf8(folder), cleaned.error())
                           .long_form());
        }
    }

    const std::size_t cpu_count = options.cpu_count != 0 ? options.cpu_count : processor_count();
    PLOG_DEBUG(log_target::coordinator, "cpu count: {}", cpu_count);

    Coordinator c{dst_dir, options, options.now ? options.now : [] { return WindowClock::now(); },
                  executor};
    c.env = env;
    c.job_limiter = std::make_shared<runtime::Semaphore>(permits_per_processor * cpu_count);
    const SourceBudget budget = source_budget(options.memory_budget_mb, cpu_count);
    if (budget.at_least) {
        PLOG_WARN(log_target::coordinator,
                  "memory_budget_mb {} is below what {} image workers take ({} MB each) and {} MB "
                  "of source files: pictures are read {} MB at a time",
                  *options.memory_budget_mb, cpu_count, worker_share_mb, least_source_budget_mb,
                  least_source_budget_mb);
    }
    const std::size_t source_bytes =
        options.source_budget_bytes != 0 ? options.source_budget_bytes : budget.bytes;
    PLOG_DEBUG(log_target::coordinator, "source bytes in flight: at most {} MB",
               source_bytes / 1'000'000);
    c.source_budget = std::make_shared<runtime::Semaphore>(source_bytes);

    // The pool exists only when no stand-in was given. `process` holds a pool handle; each job
    // gets its own copy, and this one is dropped before the pool is closed. Should this task be
    // abandoned instead, the pool's destructor leaves its workers to the last job's handle.
    std::optional<img_proc::ImgProcWorkersPool> pool;
    if (options.process) {
        c.process = std::move(options.process);
    } else {
        std::span<std::atomic<int64_t>> busy_since;
        if (options.activity) busy_since = options.activity->worker_busy_since_unix_ms;
        pool.emplace(img_proc::ImgProcWorkersPool::create(cpu_count, img_proc::make_pipeline_handler,
                                                          busy_since));
        c.process = [handle = pool->handle(), review = options.details](
                        std::vector<uint8_t> bytes, fs::path src_img_path, SharedProcConfig config) {
            return img_proc::proc_task(handle, std::move(bytes), std::move(src_img_path),
                                       std::move(config), review);
        };
    }

    c.outcome_tx = std::move(options.outcomes);
    c.activity = options.activity;
    auto load_call = [&processed_list_path] { return load_processed_list(processed_list_path); };
    c.processed_list = co_await runtime::run_blocking(std::move(load_call));

    auto [report_tx, report_rx] = runtime::make_queue<Report>();
    c.report_tx.emplace(report_tx);

    auto [commit_tx, commit_rx] = runtime::make_queue<CommitBatch>();
    c.commit_tx.emplace(std::move(commit_tx));
    // The commiter keeps the list's text from here on; each CommitBatch brings it the new entries.
    auto render_call = [&c] { return render_list(c.processed_list); };
    RenderedList rendered_list = co_await runtime::run_blocking(std::move(render_call));
    CommiterOptions commiter_options;
    commiter_options.env = env;
    commiter_options.activity = options.activity;
    auto commiter = runtime::spawn(
        executor, run_commiter(processed_list_path, std::move(rendered_list), std::move(commit_rx),
                               report_tx, std::move(commiter_options)));

    auto [move_tx, move_rx] = runtime::make_queue<MoveRequest>();
    c.move_tx.emplace(std::move(move_tx));
    auto mover = runtime::spawn(executor, run_unprocessed_mover(std::move(move_rx), report_tx, env));

    std::optional<Ticker> ticker;
    ticker.emplace(report_tx, options.tick_interval);
    {
        // Only the coordinator's own copy (c.report_tx), the jobs', the commiter's, the mover's
        // and the ticker's stay.
        auto dropped = std::move(report_tx);
    }

    // No priority between new tasks and reports: each wake-up looks at the two queues starting
    // with one chosen at random. wait_either takes nothing, so no record is lost to a cancelled
    // receive.
    std::minstd_rand coin(std::random_device{}());
    while (c.intake_open) {
        if (c.activity) {
            c.activity->coordinator_turn_unix_ms.store(platform::unix_ms_now(),
                                                       std::memory_order_relaxed);
        }
        co_await runtime::wait_either(task_rx, report_rx);
        const bool tasks_first = (coin() & 1) == 0;
        for (int look = 0; look < 2; ++look) {
            if ((look == 0) == tasks_first) {
                runtime::TryTake<Task> taken = task_rx.try_take();
                if (taken.is_closed()) {
                    c.intake_open = false;
                    break;
                }
                if (taken.has_item()) {
                    c.admit(std::move(*taken.item));
                    break;
                }
            } else {
                // Never closed here: this task holds a sender until shutdown.
                runtime::TryTake<Report> taken = report_rx.try_take();
                if (taken.has_item()) {
                    c.handle_waiting(std::move(*taken.item), report_rx);
                    break;
                }
            }
        }
    }

    // Shutdown: every admitted picture is finished (its commit or move included); what waits for
    // a retry or a second look is left to the next start, which finds it as it is then.
    ticker->stop();
    // The jobs still at work report first, and are routed together: their crops reach the
    // commiter in one batch before its queue closes.
    std::size_t jobs_left = 0;
    for (const auto& [name, picture] : c.pictures)
        jobs_left += picture.phase == Picture::Phase::in_work ? 1 : 0;
    std::vector<TaskResult> last_results;
    while (jobs_left > 0) {
        std::optional<Report> report = co_await report_rx.receive();
        if (!report) break;
        if (auto* result = std::get_if<TaskResult>(&*report)) {
            last_results.push_back(std::move(*result));
            --jobs_left;
        } else {
            c.handle(std::move(*report));
        }
    }
    if (!last_results.empty()) c.route(std::move(last_results));
    while (c.busy > 0) {
        std::optional<Report> report = co_await report_rx.receive();
        if (!report) break;
        c.handle_waiting(std::move(*report), report_rx);
    }
    c.outcome_tx.reset();  // every admitted picture has been told

    c.commit_tx.reset();
    (void)co_await commiter.join();  // an abnormal end changes nothing here
    c.move_tx.reset();
    (void)co_await mover.join();

    c.process.reset();
    if (pool) {
        auto close_call = [&pool] { pool->close(); };
        co_await runtime::run_blocking(std::move(close_call));
    }
    PLOG_DEBUG(log_target::coordinator, "coordinator closed");
}

}  // namespace portrayer::coordinator
