/*
 * Converts the arguments after the program name one by one to UTF-8; argc 0 or 1 gives an empty
 * list.
 */
#include "platform/program_args.h"
#include "platform/utf16_win32.h"

namespace portrayer::platform {

std::vector<std::string> utf8_arguments(int argc, ArgChar** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv[i]));
    return args;
}

}  // namespace portrayer::platform
