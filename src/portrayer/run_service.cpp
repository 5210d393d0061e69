#include "portrayer/run_service.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "portrayer/cli.h"
#include "portrayer/config.h"
#include "portrayer/logging.h"
#include "portrayer/service.h"
#include "runtime/runtime.h"

namespace portrayer {

namespace {

constexpr const char* kLogFileName = "portrayer.log";

// Creates the log file or empties the one of an earlier run.
Result<LogFile> create_log_file(const std::string& path) {
    Result<std::FILE*> file = platform::open_truncated(platform::path_from_utf8(path));
    if (!file) return std::move(file).error();
    return LogFile(*file);
}

}  // namespace

asio::awaitable<Status> run_service(std::vector<std::string> args) {
    const std::string app_info = make_app_info();

    Result<CommandLine> command_line = parse_command_line(args, app_info);
    if (!command_line) co_return std::move(command_line).error();
    const CommandLine& cl = *command_line;

    const std::string log_path =
        platform::path_to_utf8(platform::path_from_utf8(cl.source_dir) / kLogFileName);
    Result<LogFile> log_file = create_log_file(log_path);
    if (!log_file) {
        co_return wrap_error(fmt::format("log file creation failed: {}", log_path),
                             std::move(log_file).error());
    }
    if (Status s = init_logging(std::move(*log_file), cl.verbose); !s) co_return s;

    print_app_info_line(cl.verbose, app_info);

    PLOG_INFO(log_target::app, "{}, version: {}", kProgramName, kVersion);
    PLOG_INFO(log_target::app, "build timestamp: {}", build_timestamp());
    PLOG_DEBUG(log_target::app, "source dir: {}", cl.source_dir);
    PLOG_DEBUG(log_target::app, "destination dir: {}", cl.destination_dir);

    Result<ProcConfig> config = load_proc_config(cl.source_dir);
    if (!config) co_return std::move(config).error();
    // One instance, shared read-only by everything that follows.
    const SharedProcConfig shared_config = std::make_shared<const ProcConfig>(std::move(*config));

    const ServiceArgs service_args{cl.source_dir, cl.destination_dir, cl.verbose};
    co_return co_await serve(service_args, shared_config);
}

int run_program(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    Result<std::unique_ptr<runtime::Runtime>> runtime = runtime::Runtime::build();
    if (!runtime) {
        const Error error = wrap_error("Failed building the Runtime", std::move(runtime).error());
        std::fprintf(stderr, "%s\n", error.long_form().c_str());
        return 1;
    }
    // An exception escaping run_service comes back as an error of block_on.
    Result<Status> ended = runtime::block_on(**runtime, run_service(std::move(args)));
    Status status = ended ? std::move(*ended) : Status(std::move(ended).error());
    // Tasks still running are abandoned here; a fatal error is reported only afterwards.
    runtime->reset();
    shutdown_logging();
    if (!status) {
        std::fprintf(stderr, "Error: %s\n", status.error().long_form().c_str());
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace portrayer
