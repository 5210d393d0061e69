/*
 * Turns errno values into Error values: os_error takes the text from strerror_r and the kind name
 * from a switch, then writes both into the plain and the debug form. last_os_error and
 * from_error_code lead to os_error, except that an error_code of a foreign category goes to
 * make_error. No state is kept here, but last_os_error reads errno and so has to come before any
 * other call that may change it.
 */
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace portrayer::platform {

std::string_view os_error_kind(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EPERM:
        case EACCES: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        // EWOULDBLOCK has the same value on Linux, so a label of its own would be a duplicate
        // case.
        case EAGAIN: return "WouldBlock";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ESTALE: return "StaleNetworkFileHandle";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        case ENOSPC: return "StorageFull";
        case ESPIPE: return "NotSeekable";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case EDEADLK: return "Deadlock";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case E2BIG: return "ArgumentListTooLong";
        case EINTR: return "Interrupted";
        case ENOSYS: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}

std::string os_error_message(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    // Copied into a string here because msg may point into buf, which ends with this function.
    return msg != nullptr ? std::string(msg) : std::string("Unknown error");
}

namespace {

// Puts a backslash before quotes and backslashes, so that a message holding a quote cannot end the
// quoted field of the debug form early. Other characters, line breaks included, pass unchanged.
std::string debug_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Error os_error(int code) {
    std::string msg = os_error_message(code);
    Error e;
    e.message = msg + " (os error " + std::to_string(code) + ")";
    e.debug_text = "Os { code: " + std::to_string(code) + ", kind: " + std::string(os_error_kind(code)) +
                   ", message: \"" + debug_escape(msg) + "\" }";
    return e;
}

// errno is copied into the argument first, so nothing os_error calls can alter the code it
// reports.
Error last_os_error() { return os_error(errno); }

Error from_error_code(const std::error_code& ec) {
    // Both categories carry errno values on POSIX, so the value needs no translation.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error(ec.value());
    }
    return make_error(ec.message());
}

}  // namespace portrayer::platform
