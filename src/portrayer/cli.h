// Program identity, the command line and the plain lines written to standard output.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace portrayer {

inline constexpr std::string_view kProgramName = "portrayer";
#ifndef PORTRAYER_VERSION
#error "PORTRAYER_VERSION must be set by the build (the CMake project's version)"
#endif
inline constexpr std::string_view kVersion = PORTRAYER_VERSION;
// UTC date and time of the build, RFC 3339 with nine fractional digits.
std::string_view build_timestamp();

// "portrayer, version: 1.7.0, build timestamp: <build timestamp>"
std::string make_app_info();

struct CommandLine {
    std::string source_dir;       // exactly as given
    std::string destination_dir;  // exactly as given; the source folder when not given
    bool verbose = false;
};

// portrayer [--verbose] <source dir> [<destination dir>]
// `args` are the arguments after the program name. "--verbose" counts only as the first argument;
// with it, arguments after the destination folder are ignored. Anything else is the usage error.
Result<CommandLine> parse_command_line(std::span<const std::string> args, std::string_view app_info);

// Without --verbose the terminal gets exactly two plain lines: app_info at start and this one at
// the very end of a normal run.
void print_app_info_line(bool verbose, std::string_view app_info);
void print_application_closed_line(bool verbose);

}  // namespace portrayer
