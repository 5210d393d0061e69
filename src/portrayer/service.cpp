// The service's wiring and its ordered shutdown: the coordinator, the start-up scan, the
// directory watcher with its thread, and the interrupt that stops it all.
#include "portrayer/service.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "coordinator/coordinator.h"
#include "coordinator/processed_list.h"
#include "platform/fs_ops.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/service_manager.h"
#include "platform/watcher.h"
#include "portrayer/cli.h"
#include "portrayer/config.h"
#include "portrayer/intake.h"
#include "portrayer/logging.h"
#include "portrayer/run_service.h"
#include "runtime/runtime.h"
#ifdef PORTRAYER_STATUS_ENDPOINT
#include <asio/post.hpp>
#include <future>
#include <memory>

#include "status/status.h"
#endif

namespace portrayer {

namespace fs = std::filesystem;

namespace {

// A picture is reported once it has been left alone this long.
constexpr std::chrono::seconds kDebounceDelay{5};
// Sweeps of a source folder whose change notices miss changes made elsewhere, unless configured.
constexpr std::chrono::seconds kDefaultSweepInterval{60};

// How often the source folder is swept (0: never), with one Info line saying why when it is.
std::chrono::seconds sweep_interval(const fs::path& src_dir, const std::string& src_text,
                                    const ProcConfig& config) {
    if (config.rescan_interval) {
        const std::chrono::seconds interval(*config.rescan_interval);
        if (interval.count() > 0) {
            PLOG_INFO(log_target::app,
                      "rescan_interval {}: listing source folder [{}] every {} s for pictures "
                      "that arrive without a change notice",
                      interval.count(), src_text, interval.count());
        }
        return interval;
    }
    const std::optional<std::string> kind = platform::notice_blind_file_system(src_dir);
    if (!kind) return std::chrono::seconds(0);
    PLOG_INFO(log_target::app,
              "source folder [{}] is on a network or FUSE file system ({}): listing it every {} s "
              "for pictures that arrive without a change notice",
              src_text, *kind, kDefaultSweepInterval.count());
    return kDefaultSweepInterval;
}

struct InterruptNotice {};

// The directory watcher and the thread that makes tasks of its events. Dropped on any path out of
// serve(), so a fatal error never leaves the thread running.
struct WatcherRun {
    std::optional<platform::DirWatcher> watcher;
    std::thread thread;

    // Disposing of the watcher closes its event queue; the thread then ends by itself.
    void dispose() { watcher.reset(); }
    ~WatcherRun() {
        dispose();
        if (thread.joinable()) thread.join();
    }
};

#ifdef PORTRAYER_STATUS_ENDPOINT
// The status endpoint and what it reads; all empty unless the configuration asks for it.
struct StatusRun {
    std::shared_ptr<coordinator::Activity> activity;
    std::shared_ptr<status::ServiceHealth> health;
    std::optional<status::StatusServer> server;

    void folder_lost() const {
        if (health) health->source_folder_watched = false;
    }
    void folder_back() const {
        if (health) health->source_folder_watched = true;
    }
    void stopping() const {
        if (health) health->stopping = true;
    }
};

// The workers answer when a no-op posted to the scheduler runs within two seconds.
bool scheduler_answers(const asio::any_io_executor& executor) {
    auto answered = std::make_shared<std::promise<void>>();
    std::future<void> done = answered->get_future();
    asio::post(executor, [answered] { answered->set_value(); });
    return done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

Result<StatusRun> start_status(const ProcConfig& config, runtime::Runtime& rt) {
    StatusRun run;
    if (!config.status_listen) return run;
    Result<status::ListenAddress> address = status::parse_listen_address(*config.status_listen);
    if (!address) return std::move(address).error();
    run.activity = std::make_shared<coordinator::Activity>();
    run.health = std::make_shared<status::ServiceHealth>();
    status::StatusSources sources{run.activity, run.health, [executor = rt.executor()] {
                                      return scheduler_answers(executor);
                                  }};
    Result<status::StatusServer> server = status::StatusServer::start(*address, std::move(sources));
    if (!server) return std::move(server).error();
    run.server.emplace(std::move(*server));
    PLOG_INFO(log_target::app, "status endpoint on {}:{} (/healthz, /metrics)", address->host,
              run.server->port());
    return run;
}
#else
struct StatusRun {
    std::shared_ptr<coordinator::Activity> activity;
    void folder_lost() const {}
    void folder_back() const {}
    void stopping() const {}
};

Result<StatusRun> start_status(const ProcConfig& config, runtime::Runtime&) {
    if (config.status_listen) {
        return make_error("status_listen is set, but this build has no status endpoint");
    }
    return StatusRun{};
}
#endif

}  // namespace


asio::awaitable<Status> serve(const ServiceArgs& args, SharedProcConfig config) {
    runtime::Runtime* rt = runtime::current();
    const fs::path src_dir = platform::path_from_utf8(args.source_dir);
    const fs::path dst_dir = platform::path_from_utf8(args.destination_dir);

    // Before anything is processed, so that its counters see every picture. Stopped last.
    Result<StatusRun> status_started = start_status(*config, *rt);
    if (!status_started) co_return std::move(status_started).error();
    const StatusRun status_run = std::move(*status_started);

    // 9-10: the coordinator consumes tasks from here on.
    auto [task_tx_init, task_rx] = runtime::make_queue<coordinator::Task>();
    std::optional<TaskSender> task_tx(std::move(task_tx_init));
    coordinator::CoordinatorOptions options;
    options.activity = status_run.activity;
    if (config->memory_budget_mb) options.memory_budget_mb = *config->memory_budget_mb;
    options.temp_folders = temp_folders_of(*config);
    // The coordinator sizes its workers by the same count; this tells which limit gave it.
    (void)usable_processors();
    runtime::JoinHandle<void> coordinator = runtime::spawn(
        rt->executor(),
        coordinator::run_coordinator(src_dir / coordinator::processed_list_file_name, dst_dir,
                                     std::move(task_rx), std::move(options)));
    const std::chrono::seconds sweeps = sweep_interval(src_dir, args.source_dir, *config);

    // 11-12: the folder is watched first, then the pictures already there are handed over: a
    // picture that arrives during the scan is then reported, where one that arrived between a scan
    // and the watch's start would be missed until the next start. Its events wait in the queue
    // until intake runs; intake lets go a picture the scan handed over as it still is.
    WatcherRun watching;
    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    {
        Result<platform::DirWatcher> watcher = platform::DirWatcher::create(
            kDebounceDelay, [tx = std::move(event_tx)](platform::FsEvent event) mutable {
                (void)tx.send(
                    std::move(event));  // the watcher thread has ended only after the watcher
            });
        if (!watcher.ok()) co_return std::move(watcher).error();
        watching.watcher.emplace(std::move(watcher).value());
        if (Status watched = watching.watcher->watch(src_dir); !watched.ok()) co_return watched;
    }
    // 13-14: the interrupt handler. For a host that must be able to stop the service during the
    // start-up scan (which can take minutes on a share) it comes before the scan: an interrupt then
    // ends the scan before its next picture, and those it handed over are finished as after any
    // stop. Otherwise it comes once the scan is done. Later interrupts queue up unread until the
    // handler is released.
    auto stop_scan = std::make_shared<std::atomic<bool>>(false);
    std::optional<runtime::Receiver<InterruptNotice>> interrupt_rx;
    std::optional<platform::InterruptHandler> interrupts;
    auto install_interrupts = [&]() -> Status {
        auto [tx, rx] = runtime::make_queue<InterruptNotice>();
        Result<platform::InterruptHandler> installed = platform::InterruptHandler::install(
            [tx = std::move(tx), stop_scan]() mutable {
                stop_scan->store(true, std::memory_order_relaxed);
                (void)tx.send(InterruptNotice{});
            });
        if (!installed.ok()) return std::move(installed).error();
        interrupt_rx.emplace(std::move(rx));
        interrupts.emplace(std::move(*installed));
        return Status{};
    };
    if (args.on_stoppable) {
        if (Status installed = install_interrupts(); !installed.ok()) co_return installed;
        args.on_stoppable();
    }

    // (Awaitables are made in statements of their own: GCC 12 destroys some temporaries of a
    // co_await full-expression twice.)
    HandedOver handed_over;
    auto scanning =
        scan_source_folder(src_dir, dst_dir, config, *task_tx, &handed_over, stop_scan.get());
    if (Status scanned = co_await std::move(scanning); !scanned.ok()) co_return scanned;
    // Stopped during the scan: intake never starts, and the service was never up.
    if (!stop_scan->load(std::memory_order_relaxed)) {
        // Back after it was gone, the folder gets its log file again (appended to when it came
        // back with one): a deleted folder took the open one with it.
        auto reopen_log = [src_dir, &status_run] {
            status_run.folder_back();
            Result<LogFile> log_file = platform::open_appended(src_dir / kLogFileName);
            if (log_file) replace_log_file(std::move(*log_file));
        };
        WatcherIntake intake{src_dir,
                             dst_dir,
                             config,
                             std::move(handed_over),
                             kDebounceDelay,
                             std::move(reopen_log),
                             sweeps,
                             [&status_run] { status_run.folder_lost(); }};
        watching.thread =
            std::thread(run_watcher_thread, std::move(event_rx), std::move(intake), *task_tx);
        if (!interrupts) {
            if (Status installed = install_interrupts(); !installed.ok()) co_return installed;
        }
        platform::notify_service_ready();
        if (args.on_serving) args.on_serving();
    }
    (void)co_await interrupt_rx->receive();  // a closed queue counts as an interrupt too

    // 15-17: stop intake; the watcher thread drops its task sender when it ends.
    PLOG_DEBUG(log_target::app, "got termination signal");
    platform::notify_service_stopping();
    status_run.stopping();
    if (Status unwatched = watching.watcher->unwatch(src_dir); !unwatched.ok()) co_return unwatched;
    watching.dispose();
    auto join_call = [&watching] {
        if (watching.thread.joinable()) watching.thread.join();
    };
    co_await runtime::run_blocking(std::move(join_call));

    // 18-19: the last sender goes; the coordinator finishes and commits everything it admitted.
    task_tx.reset();
    if (Status ended = co_await coordinator.join(); !ended.ok()) co_return ended;

    // 20-22
    flush_logging();
    print_application_closed_line(args.verbose);
    co_return Status{};
}

}  // namespace portrayer
