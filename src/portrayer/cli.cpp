/*
 * Sorts the argument list into source folder, destination folder and verbosity, and writes the
 * plain lines of a run without the verbose flag. The application text is passed in, so the usage
 * error and the start line can show the same one. Both printing functions stay silent when
 * verbose.
 */
#include "portrayer/cli.h"

#include <fmt/format.h>

#include <cstdio>

#ifndef PORTRAYER_BUILD_TIMESTAMP
#error "PORTRAYER_BUILD_TIMESTAMP must be set by the build"
#endif

namespace portrayer {

namespace {

constexpr std::string_view kVerboseOption = "--verbose";

void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once: a piped stdout is fully buffered and would hold the line back.
    std::fflush(stdout);
}

}  // namespace

std::string_view build_timestamp() { return PORTRAYER_BUILD_TIMESTAMP; }

std::string make_app_info() {
    return fmt::format("{}, version: {}, build timestamp: {}", kProgramName, kVersion,
                       build_timestamp());
}

Result<CommandLine> parse_command_line(std::span<const std::string> args, std::string_view app_info) {
    const bool verbose_first = !args.empty() && args[0] == kVerboseOption;
    if (verbose_first && args.size() >= 2) {
        const std::string& source = args[1];
        const std::string& destination = args.size() >= 3 ? args[2] : args[1];
        return CommandLine{source, destination, true};
    }
    if (!verbose_first && args.size() == 1) return CommandLine{args[0], args[0], false};
    if (!verbose_first && args.size() == 2) return CommandLine{args[0], args[1], false};
    // What is left: no arguments, "--verbose" alone, or three and more without it.
    return make_error(
        fmt::format("Use: portrayer [--verbose] <source dir> [<destination dir>]\n\n{}", app_info));
}

void print_app_info_line(bool verbose, std::string_view app_info) {
    if (!verbose) print_line(app_info);
}

void print_application_closed_line(bool verbose) {
    if (!verbose) print_line("application closed");
}

}  // namespace portrayer
