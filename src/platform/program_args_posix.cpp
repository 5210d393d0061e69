/*
 * Copies the arguments after the program name byte for byte, without checking their encoding.
 */
#include "platform/program_args.h"

namespace portrayer::platform {

std::vector<std::string> utf8_arguments(int argc, ArgChar** argv) {
    // With argc 0 the range below would start past its end.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace portrayer::platform
