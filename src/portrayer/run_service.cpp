#include "portrayer/run_service.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "coordinator/temp_files.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/processors.h"
#include "portrayer/cli.h"
#include "portrayer/config.h"
#include "portrayer/logging.h"
#include "portrayer/service.h"
#include "runtime/runtime.h"

namespace portrayer {

namespace fs = std::filesystem;

namespace {

// Checked at start: without it every crop would fail on its own, one error per picture, while
// the service went on as if all were well.
Status check_destination(const std::string& destination_dir) {
    const fs::path dir = platform::path_from_utf8(destination_dir);
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found) {
        return make_error(fmt::format("destination folder does not exist: {}", destination_dir));
    }
    if (ec) {
        return wrap_error(fmt::format("destination folder cannot be examined: {}", destination_dir),
                          platform::from_error_code(ec));
    }
    if (!fs::is_directory(status)) {
        return make_error(fmt::format("destination folder is not a folder: {}", destination_dir));
    }
    // Permission bits cannot tell (root, ACLs, a read-only mount), a file made there can. It has
    // the temporary files' name, so one left by a crash is removed by the next start.
    const fs::path probe = dir / coordinator::temp_name();
    Result<platform::FileStream> made = platform::open_truncated(probe);
    if (!made) {
        return wrap_error(fmt::format("destination folder cannot be written: {}", destination_dir),
                          std::move(made).error());
    }
    made->reset();
    fs::remove(probe, ec);
    return {};
}

// The mover never creates the fails folder; told once here rather than only at the first picture
// without a face. A relative one counts from the working folder, hence the absolute path.
void warn_missing_fails_folder(const ProcConfig& config) {
    if (!config.fails_folder) return;
    const fs::path given = platform::path_from_utf8(*config.fails_folder);
    std::error_code ec;
    fs::path resolved = fs::absolute(given, ec);
    if (ec) resolved = given;
    if (fs::status(resolved, ec).type() != fs::file_type::not_found) return;
    PLOG_WARN(log_target::app,
              "fails folder [{}] does not exist (fails_folder: {}): pictures without a face stay "
              "in the source folder until it is created",
              platform::path_to_utf8(resolved), *config.fails_folder);
}

}  // namespace

Status open_log(const std::string& source_dir, bool verbose) {
    // Created, or emptied when an earlier run left one.
    const auto log_path = platform::path_from_utf8(source_dir) / kLogFileName;
    Result<LogFile> log_file = platform::open_truncated(log_path);
    if (!log_file) {
        return wrap_error(
            fmt::format("log file creation failed: {}", platform::path_to_utf8(log_path)),
            std::move(log_file).error());
    }
    return init_logging(log_path, std::move(*log_file), verbose);
}

Result<SharedProcConfig> start_run(const std::string& source_dir,
                                   const std::string& destination_dir) {
    PLOG_INFO(log_target::app, "{}, version: {}", kProgramName, kVersion);
    PLOG_INFO(log_target::app, "build timestamp: {}", build_timestamp());
    PLOG_DEBUG(log_target::app, "source dir: {}", source_dir);
    PLOG_DEBUG(log_target::app, "destination dir: {}", destination_dir);

    Result<ProcConfig> config = load_proc_config(source_dir);
    if (!config) return std::move(config).error();
    if (Status usable = check_destination(destination_dir); !usable) {
        return std::move(usable).error();
    }
    warn_missing_fails_folder(*config);
    // The log is opened before the configuration can be read: its limit applies from here.
    set_log_file_limit(config->log_max_mb ? std::uint64_t{*config->log_max_mb} * 1'000'000
                                          : kDefaultLogMaxBytes);
    if (apply_status_listen_variable(*config, std::getenv(kStatusListenVariable))) {
        // The value itself is logged once it is checked, by the endpoint's start line.
        PLOG_INFO(log_target::app, "status_listen from the environment ({})",
                  kStatusListenVariable);
    }
    // One instance, shared read-only by everything that follows.
    return std::make_shared<const ProcConfig>(std::move(*config));
}

std::size_t usable_processors() {
    const platform::UsableProcessors usable = platform::usable_processor_count();
    PLOG_DEBUG(log_target::app, "usable processors: {} of {}, limited by {}", usable.count,
               usable.machine, usable.limit_text());
    return usable.count;
}

asio::awaitable<Status> run_service(std::vector<std::string> args, RunObserver observer) {
    const std::string app_info = make_app_info();

    Result<CommandLine> command_line = parse_command_line(args, app_info);
    if (!command_line) co_return std::move(command_line).error();
    const CommandLine& cl = *command_line;

    if (Status s = open_log(cl.source_dir, cl.verbose); !s) co_return s;
    print_app_info_line(cl.verbose, app_info);

    Result<SharedProcConfig> config = start_run(cl.source_dir, cl.destination_dir);
    if (!config) co_return std::move(config).error();

    const ServiceArgs service_args{cl.source_dir, cl.destination_dir, cl.verbose,
                                  std::move(observer.stoppable), std::move(observer.serving)};
    co_return co_await serve(service_args, std::move(*config));
}

int run_main(asio::awaitable<Result<int>> main_sequence,
             std::function<void(const Error&)> on_fatal) {
    Result<std::unique_ptr<runtime::Runtime>> runtime = runtime::Runtime::build();
    // Without a runtime the main sequence never starts; the error is printed directly, and
    // on_fatal is not called.
    if (!runtime) {
        const Error error = wrap_error("Failed building the Runtime", std::move(runtime).error());
        std::fprintf(stderr, "%s\n", error.long_form().c_str());
        return 1;
    }
    // An exception escaping the main sequence comes back as an error of block_on.
    Result<Result<int>> ended = runtime::block_on(**runtime, std::move(main_sequence));
    // Two layers of failure are merged: the outer one from block_on, the inner one returned by the
    // main sequence itself. From here on both are handled alike.
    Result<int> status = ended ? std::move(*ended) : Result<int>(std::move(ended).error());
    // Tasks still running are abandoned here; a fatal error is reported only afterwards.
    runtime->reset();
    // Called while the loggers still exist, so the callback can log the error. The final report
    // comes after shutdown_logging and does not need them.
    if (!status && on_fatal) on_fatal(status.error());
    shutdown_logging();
    if (!status) {
        report_fatal_error(status.error().long_form());
        return 1;
    }
    return *status;
}

namespace {

asio::awaitable<Result<int>> service_exit_status(std::vector<std::string> args,
                                                 RunObserver observer) {
    Status served = co_await run_service(std::move(args), std::move(observer));
    if (!served) co_return std::move(served).error();
    co_return 0;
}

}  // namespace

int run_program(std::vector<std::string> args, RunObserver observer) {
    std::function<void(const Error&)> on_fatal = std::move(observer.fatal);
    return run_main(service_exit_status(std::move(args), std::move(observer)), std::move(on_fatal));
}

}  // namespace portrayer
