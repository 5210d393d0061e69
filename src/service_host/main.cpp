/*
 * Configures the allocator first, then passes the arguments as UTF-8 to service_program, whose
 * result is the exit status.
 */
#include "platform/allocator.h"
#include "platform/program_args.h"
#include "service_host/service_host.h"

int PORTRAYER_MAIN(int argc, portrayer::platform::ArgChar** argv) {
    portrayer::platform::configure_allocator();
    return portrayer::service_host::service_program(
        portrayer::platform::utf8_arguments(argc, argv));
}
