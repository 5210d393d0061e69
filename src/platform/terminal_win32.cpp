#include <io.h>
#include <windows.h>

#include <cstdlib>

#include "platform/terminal.h"

namespace portrayer::platform {

namespace {

// The console behind `stream`, or nothing for a file, a pipe or a device: _isatty is true for
// every character device, NUL included; only a console answers GetConsoleMode.
HANDLE console_of(std::FILE* stream, DWORD& mode) {
    if (stream == nullptr) return nullptr;
    const int fd = ::_fileno(stream);
    if (fd < 0) return nullptr;
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
    if (!::GetConsoleMode(handle, &mode)) return nullptr;
    return handle;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
    DWORD mode = 0;
    return console_of(stream, mode) != nullptr;
}

bool enable_terminal_colours(std::FILE* stream) {
    DWORD mode = 0;
    const HANDLE console = console_of(stream, mode);
    if (console == nullptr) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void show_utf8_on_console() {
    // The console's code page outlives the program: the shell that started it gets its own back.
    static const UINT previous = ::GetConsoleOutputCP();
    if (previous == 0 || previous == CP_UTF8) return;  // no console, or UTF-8 already
    if (::SetConsoleOutputCP(CP_UTF8)) std::atexit([] { ::SetConsoleOutputCP(previous); });
}

}  // namespace portrayer::platform
