#include <unistd.h>

#include "platform/terminal.h"

namespace portrayer::platform {

bool is_terminal(std::FILE* stream) {
    if (stream == nullptr) return false;
    const int fd = ::fileno(stream);
    return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace portrayer::platform
