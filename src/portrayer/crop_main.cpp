#include <string>
#include <vector>

#include "portrayer/crop.h"
#include "portrayer/logging.h"
#include "portrayer/run_service.h"

int main(int argc, char** argv) {
    // Before any other thread exists: the main thread is number 1 in log lines.
    portrayer::prepare_logging();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return portrayer::run_main(portrayer::run_crop(std::move(args)));
}
