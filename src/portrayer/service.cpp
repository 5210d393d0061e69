// The service's wiring and its ordered shutdown: the coordinator, the start-up scan, the
// directory watcher with its thread, and the interrupt that stops it all.
#include "portrayer/service.h"

#include <chrono>
#include <filesystem>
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
#include "portrayer/intake.h"
#include "portrayer/logging.h"
#include "runtime/runtime.h"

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

}  // namespace

asio::awaitable<Status> serve(const ServiceArgs& args, SharedProcConfig config) {
    runtime::Runtime* rt = runtime::current();
    const fs::path src_dir = platform::path_from_utf8(args.source_dir);
    const fs::path dst_dir = platform::path_from_utf8(args.destination_dir);

    // 9-10: the coordinator consumes tasks from here on.
    auto [task_tx_init, task_rx] = runtime::make_queue<coordinator::Task>();
    std::optional<TaskSender> task_tx(std::move(task_tx_init));
    // Outcomes go to intake, which hands failed pictures over again at its next scan or sweep.
    auto [outcome_tx, outcome_rx] = runtime::make_queue<coordinator::RoutedOutcome>();
    coordinator::CoordinatorOptions options;
    options.outcomes.emplace(std::move(outcome_tx));
    runtime::JoinHandle<void> coordinator = runtime::spawn(
        rt->executor(),
        coordinator::run_coordinator(src_dir / coordinator::processed_list_file_name, dst_dir,
                                     std::move(task_rx), std::move(options)));
    const std::chrono::seconds sweeps = sweep_interval(src_dir, args.source_dir, *config);

    // 11: the pictures already there.
    // (Awaitables are made in statements of their own: GCC 12 destroys some temporaries of a
    // co_await full-expression twice.)
    HandedOver handed_over;
    auto scanning = scan_source_folder(src_dir, dst_dir, config, *task_tx, &handed_over);
    if (Status scanned = co_await std::move(scanning); !scanned.ok()) co_return scanned;

    // 12: then every picture created or written while the service runs.
    WatcherRun watching;
    {
        auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
        Result<platform::DirWatcher> watcher = platform::DirWatcher::create(
            kDebounceDelay, [tx = std::move(event_tx)](platform::FsEvent event) mutable {
                (void)tx.send(
                    std::move(event));  // the watcher thread has ended only after the watcher
            });
        if (!watcher.ok()) co_return std::move(watcher).error();
        watching.watcher.emplace(std::move(watcher).value());
        if (Status watched = watching.watcher->watch(src_dir); !watched.ok()) co_return watched;
        // Back after it was gone, the folder gets its log file again (appended to when it came
        // back with one): a deleted folder took the open one with it.
        auto reopen_log = [src_dir] {
            Result<LogFile> log_file = platform::open_appended(src_dir / kLogFileName);
            if (log_file) replace_log_file(std::move(*log_file));
        };
        WatcherIntake intake{src_dir,        dst_dir,
                             config,         std::move(handed_over),
                             kDebounceDelay, std::move(reopen_log),
                             sweeps,         std::move(outcome_rx)};
        watching.thread =
            std::thread(run_watcher_thread, std::move(event_rx), std::move(intake), *task_tx);
    }

    // 13-14: wait for the first interrupt. Later ones queue up unread until the handler is
    // released.
    auto [interrupt_tx, interrupt_rx] = runtime::make_queue<InterruptNotice>();
    Result<platform::InterruptHandler> interrupts = platform::InterruptHandler::install(
        [tx = std::move(interrupt_tx)]() mutable { (void)tx.send(InterruptNotice{}); });
    if (!interrupts.ok()) co_return std::move(interrupts).error();
    platform::notify_service_ready();
    if (args.on_serving) args.on_serving();
    (void)co_await interrupt_rx.receive();  // a closed queue counts as an interrupt too

    // 15-17: stop intake; the watcher thread drops its task sender when it ends.
    PLOG_DEBUG(log_target::app, "got termination signal");
    platform::notify_service_stopping();
    if (Status unwatched = watching.watcher->unwatch(src_dir); !unwatched.ok()) co_return unwatched;
    watching.dispose();
    auto join_call = [&watching] { watching.thread.join(); };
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
