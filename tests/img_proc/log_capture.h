// The img_proc tests' log capture, apart from the fixtures so that the pool's tests need no codec.
#pragma once

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace portrayer::img_proc::test {

using test_support::LogCapture;

// The pipeline's own log lines (the geometry's are left out), as "<level> <target> <message>".
inline std::vector<std::string> img_proc_lines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
        if (line.find(" portrayer::img_proc ") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

}  // namespace portrayer::img_proc::test
