/*
 * Turns the integer back into a SOCKET and shuts it down, ignoring failures.
 */
#include <winsock2.h>

#include "platform/socket.h"

namespace portrayer::platform {

void shut_down_socket(SocketHandle socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace portrayer::platform
