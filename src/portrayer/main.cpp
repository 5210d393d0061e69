#include "portrayer/logging.h"
#include "portrayer/run_service.h"

int main(int argc, char** argv) {
    // Before any other thread exists: the main thread is number 1 in log lines.
    portrayer::prepare_logging();
    return portrayer::run_program(argc, argv);
}
