// The program's main sequence: command line, log file and logging, start-of-run lines,
// configuration, then the service.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "img_proc/proc_config.h"
#include "platform/error.h"

namespace portrayer {

// Start-up steps shared with the one-shot program. Opens "portrayer.log" in the source folder,
// emptying the one of an earlier run, and installs logging (the terminal logger only when
// `verbose`); the error is "log file creation failed: <path>" or the logging facility's own.
Status open_log(const std::string& source_dir, bool verbose);
// Logs the start-of-run lines and loads the configuration into its one shared, read-only holder;
// the error is the configuration file's.
Result<SharedProcConfig> start_run(const std::string& source_dir,
                                   const std::string& destination_dir);

// The processors the image workers and the job limit are sized by: those this process may use
// (its affinity, a CPU quota), with a Debug line saying which limit applied.
std::size_t usable_processors();

// What a host of the service (the Windows service) learns of a run besides its exit status. Any
// may be empty.
struct RunObserver {
    // The folder is watched and an interrupt now stops the service, before the start-up scan
    // (ServiceArgs::on_stoppable).
    std::function<void()> stoppable;
    // The service is up and waits for its stop (ServiceArgs::on_serving).
    std::function<void()> serving;
    // A fatal error, before the runtime and logging are shut down (so it can still be logged).
    std::function<void(const Error&)> fatal;
};

// `args` are the command-line arguments after the program name. An error is fatal: the caller
// reports it on standard error. `observer.fatal` is not called here (see run_main).
asio::awaitable<Status> run_service(std::vector<std::string> args, RunObserver observer = {});

// Runs a program's main sequence: builds the runtime, runs `main_sequence` on the calling (main)
// thread, disposes of the runtime (abandoning tasks still running), then reports an error as
// "Error: <long form>" on standard error. Returns the exit status: the one the main sequence
// chose, 1 after an error.
int run_main(asio::awaitable<Result<int>> main_sequence,
             std::function<void(const Error&)> on_fatal = {});

// The service's program entry, given the arguments after the program name as UTF-8: run_service
// under run_main, exit status 0 after a normal stop.
int run_program(std::vector<std::string> args, RunObserver observer = {});

}  // namespace portrayer
