// Whether a standard stream is an interactive terminal (a console window on Windows), so that a
// program can decide to draw things meant for a person, such as a progress line or colours.
#pragma once

#include <cstdio>

namespace portrayer::platform {

// False for files, pipes and devices such as /dev/null or NUL, and for a closed stream.
bool is_terminal(std::FILE* stream);

}  // namespace portrayer::platform
