// Whether a standard stream is an interactive terminal (a console window on Windows), so that a
// program can decide to draw things meant for a person, such as a progress line or colours.
#pragma once

#include <cstdio>

namespace portrayer::platform {

// False for files, pipes and devices such as /dev/null or NUL, and for a closed stream.
bool is_terminal(std::FILE* stream);

// Whether `stream` shows the ANSI colour sequences of log lines, turning them on where that takes
// a call. POSIX: the stream is a terminal and TERM is set and not "dumb". Windows: the stream is a
// console and virtual-terminal processing is on for it (switched on here when it is off; a console
// that refuses it shows no colours); TERM is not a Windows convention and is not looked at.
bool enable_terminal_colours(std::FILE* stream);

// The program writes UTF-8 text. POSIX: terminals take the bytes as they are; nothing to do.
// Windows: a console shows bytes in its output code page (an OEM one by default), so it is set to
// UTF-8 for the program's life and given back at exit; without a console nothing changes.
void show_utf8_on_console();

}  // namespace portrayer::platform
