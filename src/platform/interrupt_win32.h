// The console control handler behind InterruptHandler on Windows, exposed for tests: the system
// calls it on a thread of its own for every console control event.
#pragma once

#include <windows.h>

namespace portrayer::platform {

// Ctrl-C, Ctrl-Break, close, logoff and shutdown each count as one interrupt and are reported as
// handled (TRUE). For close, logoff and shutdown the system ends the process when the handler
// returns, so the handler returns only once the InterruptHandler has been released (the program
// has shut down in order) or the system's own time limit ends the process first.
BOOL WINAPI console_ctrl_handler(DWORD ctrl_type);

}  // namespace portrayer::platform
