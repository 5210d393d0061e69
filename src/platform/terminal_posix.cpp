/*
 * Answers from isatty and the TERM variable; the colour check starts with is_terminal, so a null
 * or closed stream gives false there too.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/terminal.h"

namespace portrayer::platform {

bool is_terminal(std::FILE* stream) {
    if (stream == nullptr) return false;
    const int fd = ::fileno(stream);
    return fd >= 0 && ::isatty(fd) == 1;
}

bool enable_terminal_colours(std::FILE* stream) {
    if (!is_terminal(stream)) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") != 0;
}

void show_utf8_on_console() {}

}  // namespace portrayer::platform
