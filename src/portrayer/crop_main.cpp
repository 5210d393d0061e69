#include <string>
#include <utility>
#include <vector>

#include "platform/allocator.h"
#include "platform/program_args.h"
#include "portrayer/crop.h"
#include "portrayer/logging.h"
#include "portrayer/run_service.h"

int PORTRAYER_MAIN(int argc, portrayer::platform::ArgChar** argv) {
    // Before any other thread exists: the allocator's settings, and the main thread as number 1 in
    // log lines.
    portrayer::platform::configure_allocator();
    portrayer::prepare_logging();
    std::vector<std::string> args = portrayer::platform::utf8_arguments(argc, argv);
    return portrayer::run_main(portrayer::run_crop(std::move(args)));
}
