// The program's main sequence: command line, log file and logging, start-of-run lines,
// configuration, then the service.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "platform/error.h"

namespace portrayer {

// `args` are the command-line arguments after the program name. An error is fatal: the caller
// reports it on standard error.
asio::awaitable<Status> run_service(std::vector<std::string> args);

// Program entry: builds the runtime, runs run_service on the calling (main) thread, disposes of
// the runtime and reports a fatal error. Returns the exit status.
int run_program(int argc, char** argv);

}  // namespace portrayer
