// The service proper: everything after start-up (wiring, watching and the ordered shutdown).
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "img_proc/proc_config.h"
#include "platform/error.h"

namespace portrayer {

struct ServiceArgs {
    std::string source_dir;       // as given on the command line
    std::string destination_dir;  // as given on the command line
    bool verbose = false;
};

// Runs the service until the first interrupt and shuts it down in order; ends by writing the
// "application closed" line (without --verbose). An error is fatal for the program.
asio::awaitable<Status> serve(const ServiceArgs& args, SharedProcConfig config);

}  // namespace portrayer
