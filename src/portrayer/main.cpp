#include "platform/allocator.h"
#include "platform/program_args.h"
#include "portrayer/logging.h"
#include "portrayer/run_service.h"

int PORTRAYER_MAIN(int argc, portrayer::platform::ArgChar** argv) {
    // Before any other thread exists: the allocator's settings, and the main thread as number 1 in
    // log lines.
    portrayer::platform::configure_allocator();
    portrayer::prepare_logging();
    return portrayer::run_program(portrayer::platform::utf8_arguments(argc, argv));
}
