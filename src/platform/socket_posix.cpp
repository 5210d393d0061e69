/*
 * Shuts down both directions; a failure, as when already disconnected, is ignored.
 */
#include <sys/socket.h>

#include "platform/socket.h"

namespace portrayer::platform {

void shut_down_socket(SocketHandle socket) {
    ::shutdown(socket, SHUT_RDWR);
}

}  // namespace portrayer::platform
