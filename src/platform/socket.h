// What differs between POSIX and Windows sockets for code that holds a socket of another
// library's (the status endpoint's HTTP server).
#pragma once

#include <cstdint>

namespace portrayer::platform {

// A socket: a file descriptor on POSIX, a SOCKET handle on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Ends both directions of a connected socket, so that whoever polls it sees its end and closes
// it; the socket itself stays open (its owner closes it).
void shut_down_socket(SocketHandle socket);

}  // namespace portrayer::platform
