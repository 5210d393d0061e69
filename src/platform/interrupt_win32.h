// The console control handler behind InterruptHandler on Windows, exposed for tests: the system
// calls it on a thread of its own for every console control event. And the stop requests that a
// Windows service injects.
#pragma once

#include <windows.h>

namespace portrayer::platform {

// Ctrl-C, Ctrl-Break, close, logoff and shutdown each count as one interrupt and are reported as
// handled (TRUE). For close, logoff and shutdown the system ends the process when the handler
// returns, so the handler returns only once the InterruptHandler has been released (the program
// has shut down in order) or the system's own time limit ends the process first.
BOOL WINAPI console_ctrl_handler(DWORD ctrl_type);

// A stop request from elsewhere than the console (the service control manager's stop and shutdown
// controls): counts as one interrupt of the installed handler, exactly like a Ctrl-C. False when no
// handler is installed (the request is ignored, as an interrupt would be).
bool request_interrupt();

// For a Windows service: from now on the handlers take no console control events (a service gets
// logoff events of every user who logs off, and its stop comes from the service control manager
// through request_interrupt). Call before installing a handler.
void ignore_console_events();

}  // namespace portrayer::platform
