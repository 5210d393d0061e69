#include "portrayer/crop.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/processed_list.h"
#include "img_proc/pool.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/terminal.h"
#include "portrayer/cli.h"
#include "portrayer/config.h"
#include "portrayer/intake.h"
#include "portrayer/logging.h"
#include "portrayer/progress.h"
#include "portrayer/run_service.h"
#include "portrayer/service.h"
#include "report/report.h"
#include "runtime/runtime.h"

namespace portrayer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kThreadsOption = "--threads";
constexpr std::string_view kReportOption = "--report";
constexpr std::string_view kVerboseOption = "--verbose";
constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kVersionOption = "--version";
constexpr std::size_t kMaxThreads = 1024;
// Pictures handed to the coordinator ahead of their outcomes, per image worker: as many as it
// works on at once. Each goes to a worker at random, so fewer would leave one worker idle
// whenever the other holds a large picture; an interrupt waits only for these.
constexpr std::size_t kInFlightPerWorker = coordinator::permits_per_processor;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr auto kTickEvery = std::chrono::milliseconds(500);

constexpr std::string_view kUsage =
    "Use: portrayer-crop [--verbose] [--threads N] [--report <folder>] <source dir> "
    "[<destination dir>]";

Error usage_error(std::string_view app_info) {
    return make_error(fmt::format("{}\n\n{}", kUsage, app_info));
}

std::string help_text(std::string_view app_info) {
    return fmt::format(
        "{}\n"
        "\n"
        "Crops the pictures already in <source dir> once, as portrayer does at its start, and\n"
        "exits. The crops go to <destination dir>, which must exist; without it they replace the\n"
        "pictures in place. portrayer.yaml in <source dir> configures the crops, and the log is\n"
        "portrayer.log there.\n"
        "\n"
        "  --verbose          the log on the terminal as well (errors on standard error)\n"
        "  --threads N        image workers, 1 to 1024 (default: one per processor)\n"
        "  --report <folder>  a review page (index.html) and table (results.csv) there\n"
        "  --help             this text\n"
        "  --version          the version\n"
        "\n"
        "Exit status: 0 when every picture was handled, 1 after an error, 130 after Ctrl-C.\n"
        "\n"
        "{}\n",
        kUsage, app_info);
}

// What wakes the main loop besides an outcome.
enum class Wake { interrupt, tick };

// The progress line on standard output, drawn only on a terminal and at most every kRedrawEvery.
struct ProgressLine {
    bool shown = false;
    std::size_t width = 0;
    Clock::time_point last_draw{};

    void draw(const std::string& text, Clock::time_point now, bool force) {
        if (!shown || (!force && now - last_draw < kRedrawEvery)) return;
        const std::string out = redraw_text(width, text);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        width = text.size();
        last_draw = now;
    }
    // Blanks the line, so that what comes next starts on a clean line.
    void erase() {
        if (!shown || width == 0) return;
        const std::string out = redraw_text(width, "") + "\r";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        width = 0;
    }
};

// Keeps the progress line moving (elapsed time, time left) between outcomes; ends once the main
// loop has let go of its queue.
asio::awaitable<void> tick(runtime::Sender<Wake> wake_tx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kTickEvery);
        co_await timer.async_wait(asio::use_awaitable);
        if (wake_tx.send(Wake::tick)) co_return;
    }
}

struct CropOutcome {
    CropCounts counts;
    bool interrupted = false;
    std::vector<report::Entry> entries;  // with --report: one per picture reported
};

// With --report: the picture's thumbnail goes into the report folder as it arrives, its entry
// into the outcome.
asio::awaitable<void> add_to_report(const fs::path& report_dir, const report::Places& places,
                                    coordinator::RoutedOutcome routed,
                                    std::vector<report::Entry>& entries) {
    bool thumb_written = false;
    const std::optional<img_proc::PictureReview>& review = routed.details.review;
    if (review && !review->thumbnail.jpeg.empty()) {
        const std::string thumb = report::thumb_path(img_proc::lossy_utf8(routed.img_name));
        auto write_call = [&] {
            return report::write_thumbnail(report_dir, thumb, review->thumbnail.jpeg);
        };
        Status written = co_await runtime::run_blocking(std::move(write_call));
        if (written) {
            thumb_written = true;
        } else {
            PLOG_WARN(log_target::app, "report: thumbnail not written: {}: {}", thumb,
                      written.error().long_form());
        }
    }
    entries.push_back(report::entry_of(routed, places, thumb_written));
}

// An error and what it wraps on one line: "<message>: <cause>: ...".
std::string one_line(const Error& error) {
    std::string line = error.message;
    for (const Error* cause = error.cause.get(); cause != nullptr; cause = cause->cause.get()) {
        line += ": ";
        line += cause->message;
    }
    return line;
}

// The largest files first: the workers are chosen at random, so a large picture near the end of
// the run would leave the other worker idle until it is done, while small ones even out the
// workers' loads. The listing's order stays among equal sizes; a file that cannot be examined
// goes last.
void largest_first(std::deque<coordinator::Task>& tasks) {
    std::vector<std::pair<std::uintmax_t, coordinator::Task>> sized;
    sized.reserve(tasks.size());
    for (coordinator::Task& task : tasks) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(task.src_img_path, ec);
        sized.emplace_back(ec ? 0 : size, std::move(task));
    }
    std::stable_sort(sized.begin(), sized.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    tasks.clear();
    for (auto& [size, task] : sized) tasks.push_back(std::move(task));
}

// The start-up scan's pictures through the coordinator, a few at a time so that an interrupt
// leaves the rest untouched; each outcome updates the counts. The coordinator is told the end of
// input once every picture handed over has been reported (or, after an interrupt, the ones
// already taken on), and the run ends when it has committed them and closed. `with_report`: the
// report folder is ready for the pictures' thumbnails and entries.
asio::awaitable<Result<CropOutcome>> crop_pictures(const CropCommandLine& cl,
                                                   SharedProcConfig config, bool with_report,
                                                   ProgressLine& progress) {
    runtime::Runtime* rt = runtime::current();
    const fs::path src_dir = platform::path_from_utf8(cl.source_dir);
    const fs::path dst_dir = platform::path_from_utf8(cl.destination_dir);
    const Clock::time_point started = Clock::now();

    // Installed before the scan, so that an interrupt at any point stops the run in order.
    auto [wake_tx, wake_rx] = runtime::make_queue<Wake>();
    Result<platform::InterruptHandler> interrupts = platform::InterruptHandler::install(
        [tx = wake_tx]() mutable { (void)tx.send(Wake::interrupt); });
    if (!interrupts.ok()) co_return std::move(interrupts).error();

    auto [task_tx_init, task_rx] = runtime::make_queue<coordinator::Task>();
    std::optional<TaskSender> task_tx(std::move(task_tx_init));
    auto [outcome_tx, outcome_rx] = runtime::make_queue<coordinator::RoutedOutcome>();
    const std::size_t workers = cl.threads != 0 ? cl.threads : usable_processors();
    coordinator::CoordinatorOptions options;
    options.cpu_count = workers;
    if (config->memory_budget_mb) options.memory_budget_mb = *config->memory_budget_mb;
    // One run, one report: a failed picture is counted, not tried again.
    options.retry_failures = false;
    options.outcomes.emplace(std::move(outcome_tx));
    options.details = with_report;
    options.temp_folders = temp_folders_of(*config, cl.report_dir);
    const fs::path report_dir = platform::path_from_utf8(cl.report_dir);
    const report::Places places =
        with_report ? report::places_of(report_dir, dst_dir) : report::Places{};
    runtime::JoinHandle<void> coordinator = runtime::spawn(
        rt->executor(),
        coordinator::run_coordinator(src_dir / coordinator::processed_list_file_name, dst_dir,
                                     std::move(task_rx), std::move(options)));

    // The scan lists the folder into a queue of our own; its tasks go on from here.
    std::deque<coordinator::Task> pending;
    {
        auto [scan_tx, scan_rx] = runtime::make_queue<coordinator::Task>();
        auto scanning = scan_source_folder(src_dir, dst_dir, config, scan_tx);
        if (Status scanned = co_await std::move(scanning); !scanned.ok()) co_return scanned.error();
        // Names in one listing differ, so the coordinator never refuses one and every picture
        // handed over is reported.
        std::set<std::string, std::less<>> names;
        for (runtime::TryTake<coordinator::Task> taken = scan_rx.try_take(); taken.has_item();
             taken = scan_rx.try_take()) {
            if (names.insert(taken.item->img_name).second)
                pending.push_back(std::move(*taken.item));
        }
        auto ordering = [&] { largest_first(pending); };
        co_await runtime::run_blocking(std::move(ordering));
    }

    CropOutcome outcome;
    outcome.counts.total = pending.size();
    const std::size_t window = kInFlightPerWorker * workers;
    std::size_t in_flight = 0;

    auto hand_over = [&] {
        while (task_tx && in_flight < window && !pending.empty()) {
            if (task_tx->send(std::move(pending.front()))) break;  // the coordinator is gone
            pending.pop_front();
            ++in_flight;
        }
        if (task_tx && pending.empty() && in_flight == 0) task_tx.reset();  // end of input
    };
    if (progress.shown) {
        auto ticking = tick(wake_tx);
        asio::co_spawn(rt->executor(), std::move(ticking), asio::detached);
    }

    // An interrupt during the scan is seen before anything is handed over.
    for (bool reporting = true;;) {
        // Never closed here: this task holds a sender of its own.
        for (auto woken = wake_rx.try_take(); woken.has_item(); woken = wake_rx.try_take()) {
            if (*woken.item == Wake::interrupt && !outcome.interrupted) {
                PLOG_DEBUG(log_target::app, "got termination signal");
                outcome.interrupted = true;
                pending.clear();
            }
        }
        for (;;) {
            runtime::TryTake<coordinator::RoutedOutcome> taken = outcome_rx.try_take();
            if (taken.is_closed()) reporting = false;
            if (!taken.has_item()) break;
            // Told once per picture, after its commit or move: a crop not put in place is failed.
            outcome.counts.add(taken.item->kind);
            if (const auto& verdict = taken.item->verdict) {
                ++outcome.counts.judged;
                outcome.counts.meeting += verdict->meets ? 1 : 0;
                outcome.counts.document = verdict->document;
            }
            if (in_flight > 0) --in_flight;
            if (with_report) {
                auto adding =
                    add_to_report(report_dir, places, std::move(*taken.item), outcome.entries);
                co_await std::move(adding);
            }
        }
        hand_over();
        const Clock::time_point now = Clock::now();
        progress.draw(progress_text(outcome.counts, now - started), now, !reporting);
        if (!reporting) break;
        co_await runtime::wait_either(outcome_rx, wake_rx);
    }

    // The coordinator has reported its last picture; it closes after its last commit.
    if (Status ended = co_await coordinator.join(); !ended.ok()) co_return ended.error();
    co_return outcome;
}

}  // namespace

Result<CropCommandLine> parse_crop_command_line(std::span<const std::string> args,
                                                std::string_view app_info) {
    CropCommandLine cl;
    bool threads_given = false, report_given = false;
    while (!args.empty()) {
        const std::string& option = args[0];
        if (option == kHelpOption || option == kVersionOption) {
            (option == kHelpOption ? cl.help : cl.version) = true;
            return cl;
        }
        if (option == kVerboseOption) {
            if (cl.verbose) return usage_error(app_info);
            cl.verbose = true;
            args = args.subspan(1);
            continue;
        }
        const bool threads = option == kThreadsOption;
        const bool report = option == kReportOption;
        if (!threads && !report) {
            // "--threads=N" is a mistaken option rather than a folder's name.
            if (option.starts_with(kThreadsOption) || option.starts_with(kReportOption))
                return usage_error(app_info);
            break;
        }
        if (args.size() < 2 || (threads && threads_given) || (report && report_given))
            return usage_error(app_info);
        const std::string& value = args[1];
        if (threads) {
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc{} || end != value.data() + value.size() || n < 1 ||
                n > kMaxThreads) {
                return usage_error(app_info);
            }
            cl.threads = n;
            threads_given = true;
        } else {
            if (value.empty()) return usage_error(app_info);
            cl.report_dir = value;
            report_given = true;
        }
        args = args.subspan(2);
    }
    if (args.empty() || args.size() > 2) return usage_error(app_info);
    cl.source_dir = args[0];
    cl.destination_dir = args.size() == 2 ? args[1] : args[0];
    return cl;
}

asio::awaitable<Result<int>> run_crop(std::vector<std::string> args) {
    const std::string app_info = make_app_info();
    Result<CropCommandLine> command_line = parse_crop_command_line(args, app_info);
    if (!command_line) co_return std::move(command_line).error();
    const CropCommandLine& cl = *command_line;
    if (cl.help || cl.version) {
        const std::string text =
            cl.help ? help_text(app_info)
                    : fmt::format("portrayer-crop, version: {}, build timestamp: {}\n", kVersion,
                                  build_timestamp());
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        co_return 0;
    }

    if (Status s = open_log(cl.source_dir, cl.verbose); !s) co_return std::move(s).error();
    Result<SharedProcConfig> config = start_run(cl.source_dir, cl.destination_dir);
    if (!config) co_return std::move(config).error();

    if ((*config)->skip_existing.value_or(false)) {
        PLOG_INFO(log_target::app, "skip_existing is set: nothing to crop");
        flush_logging();
        std::fputs(
            "portrayer-crop: skip_existing is set in portrayer.yaml, so the pictures already in "
            "the folder are left alone: nothing to crop\n",
            stderr);
        co_return 0;
    }

    // The crops come first: a report folder that cannot be made or written costs the run only
    // its report, told after the summary.
    const fs::path report_dir = platform::path_from_utf8(cl.report_dir);
    std::optional<Error> report_failure;
    if (!cl.report_dir.empty()) {
        Status prepared = report::prepare_folder(report_dir);
        if (!prepared) report_failure = std::move(prepared).error();
    }
    const bool with_report = !cl.report_dir.empty() && !report_failure;

    ProgressLine progress;
    // Log lines would break into the line drawn in place; with --verbose they show the progress.
    progress.shown = !cl.verbose && platform::is_terminal(stdout);
    const Clock::time_point started = Clock::now();
    const std::optional<double> max_enlargement = (*config)->max_enlargement;
    auto cropping = crop_pictures(cl, std::move(*config), with_report, progress);
    Result<CropOutcome> cropped = co_await std::move(cropping);
    progress.erase();
    if (!cropped) co_return std::move(cropped).error();

    const std::string summary =
        summary_text(cropped->counts, Clock::now() - started, cropped->interrupted);
    if (with_report) {
        // For what was done, also after an interrupt.
        const report::RunInfo run{cl.source_dir, cl.destination_dir, cropped->counts.total,
                                  cropped->interrupted, max_enlargement};
        auto write_call = [&] {
            return report::write_report(report_dir, std::move(cropped->entries), run);
        };
        Status written = co_await runtime::run_blocking(std::move(write_call));
        if (written) {
            PLOG_INFO(log_target::app, "report written: {}", cl.report_dir);
        } else {
            report_failure = std::move(written).error();
        }
    }
    if (report_failure) {
        PLOG_ERROR(log_target::app, "{}", report_failure->long_form());
    }
    PLOG_INFO(log_target::app, "{}", summary);
    flush_logging();
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::fputc('\n', stdout);
    if (with_report && !report_failure) {
        const std::string page =
            platform::path_to_utf8(report_dir / std::string(report::kPageName));
        std::fprintf(stdout, "Report: %s\n", page.c_str());
    }
    std::fflush(stdout);
    if (report_failure) {
        // One line, after the summary: the error names the file or folder, its cause why.
        report_fatal_error(one_line(*report_failure));
        co_return 1;
    }
    co_return cropped->interrupted ? kInterruptedExitStatus : 0;
}

}  // namespace portrayer
