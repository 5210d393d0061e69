#include <io.h>
#include <windows.h>

#include "platform/terminal.h"

namespace portrayer::platform {

// _isatty is true for every character device, NUL included; only a console answers
// GetConsoleMode.
bool is_terminal(std::FILE* stream) {
    if (stream == nullptr) return false;
    const int fd = ::_fileno(stream);
    if (fd < 0) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace portrayer::platform
