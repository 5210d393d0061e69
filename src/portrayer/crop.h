// portrayer-crop: crops the pictures already in a folder once, as the service's start-up scan
// would, shows its progress and exits. Built from the service's own parts (the start-up scan, the
// coordinator with its pool, commiter and mover) without the watcher: the end of the scan is the
// end of input.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace portrayer {

// Exit status after an interrupt: pictures taken on were finished, the rest left alone.
inline constexpr int kInterruptedExitStatus = 130;

struct CropCommandLine {
    std::string source_dir;       // exactly as given
    std::string destination_dir;  // exactly as given; the source folder when not given
    std::size_t threads = 0;      // image workers; 0 = one per processor
    std::string report_dir;       // where the review report goes; empty = no report
    bool verbose = false;         // the log on the terminal too, as the service's --verbose
    // --help or --version: that text on standard output, nothing else done.
    bool help = false;
    bool version = false;
};

// portrayer-crop [--verbose] [--threads N] [--report <folder>] <source dir> [<destination dir>]
// portrayer-crop --help | --version
// `args` are the arguments after the program name; the options come first, each at most once, in
// any order; N is a whole number from 1 to 1024 ("--threads=N" and "--report=F" are refused).
// --help or --version among the options ends the parsing there. Anything else is the usage error.
Result<CropCommandLine> parse_crop_command_line(std::span<const std::string> args,
                                                std::string_view app_info);

// The main sequence; yields the exit status: 0 once every picture was handled, 130 after an
// interrupt, 1 when the report asked for could not be written (told after the summary). An error
// is fatal.
asio::awaitable<Result<int>> run_crop(std::vector<std::string> args);

}  // namespace portrayer
