// The service proper: everything after start-up (wiring, watching and the ordered shutdown).
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "img_proc/proc_config.h"
#include "platform/error.h"

namespace portrayer {

struct ServiceArgs {
    std::string source_dir;       // as given on the command line
    std::string destination_dir;  // as given on the command line
    bool verbose = false;
    // Called once the service is up (the start-up scan done, the watcher running and the interrupt
    // handler installed), for a host that reports it (the Windows service). May be empty.
    std::function<void()> on_serving;
};

// Runs the service until the first interrupt and shuts it down in order; ends by writing the
// "application closed" line (without --verbose). An error is fatal for the program.
asio::awaitable<Status> serve(const ServiceArgs& args, SharedProcConfig config);

}  // namespace portrayer
