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
    // Given, the interrupt handler is installed before the start-up scan, and this is called once
    // the source folder is watched and the handler installed: from here an interrupt stops the
    // service in order, the scan included. For a host whose manager must be able to stop the
    // service during a long scan (the Windows service). Empty, the handler comes after the scan.
    std::function<void()> on_stoppable;
    // Called once the service is up (the start-up scan done, the watcher running and the interrupt
    // handler installed); not when an interrupt came during the scan. May be empty.
    std::function<void()> on_serving;
};

// Runs the service until the first interrupt and shuts it down in order; ends by writing the
// "application closed" line (without --verbose). An error is fatal for the program.
asio::awaitable<Status> serve(const ServiceArgs& args, SharedProcConfig config);

}  // namespace portrayer
