// Operating-system errors from Win32 error codes (GetLastError()), with the system's messages.
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "platform/utf16_win32.h"

namespace portrayer::platform {

namespace {
// Codes missing from MinGW's headers.
constexpr DWORD kErrorDirectoryNotSupported = 336;
constexpr DWORD kErrorDiskQuotaExceeded = 1295;
}  // namespace

std::string_view os_error_kind(int code) {
    // Codes travel as int in Error's functions; the cast gives back the unsigned value that the
    // labels are written in.
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "NotFound";
        case ERROR_ACCESS_DENIED:
            return "PermissionDenied";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return "AlreadyExists";
        case ERROR_BROKEN_PIPE:
        // Writing to a pipe whose other end is closing gives ERROR_NO_DATA, so it counts as a
        // broken pipe too.
        case ERROR_NO_DATA:
            return "BrokenPipe";
        case ERROR_INVALID_PARAMETER:
            return "InvalidInput";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "OutOfMemory";
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
        // This is the code of cancelled I/O, so by kind alone a cancelled operation cannot be told
        // from one that ran out of time.
        case ERROR_OPERATION_ABORTED:
        case ERROR_SERVICE_REQUEST_TIMEOUT:
        case ERROR_COUNTER_TIMEOUT:
        case ERROR_TIMEOUT:
            return "TimedOut";
        case ERROR_CALL_NOT_IMPLEMENTED:
            return "Unsupported";
        case ERROR_HOST_UNREACHABLE:
            return "HostUnreachable";
        case ERROR_NETWORK_UNREACHABLE:
            return "NetworkUnreachable";
        case ERROR_DIRECTORY:
            return "NotADirectory";
        case kErrorDirectoryNotSupported:
            return "IsADirectory";
        case ERROR_DIR_NOT_EMPTY:
            return "DirectoryNotEmpty";
        case ERROR_WRITE_PROTECT:
            return "ReadOnlyFilesystem";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "StorageFull";
        case ERROR_SEEK_ON_DEVICE:
            return "NotSeekable";
        case kErrorDiskQuotaExceeded:
            return "FilesystemQuotaExceeded";
        case ERROR_FILE_TOO_LARGE:
            return "FileTooLarge";
        case ERROR_BUSY:
            return "ResourceBusy";
        case ERROR_POSSIBLE_DEADLOCK:
            return "Deadlock";
        case ERROR_NOT_SAME_DEVICE:
            return "CrossesDevices";
        case ERROR_TOO_MANY_LINKS:
            return "TooManyLinks";
        case ERROR_FILENAME_EXCED_RANGE:
            return "InvalidFilename";
        case ERROR_CANT_RESOLVE_FILENAME:
            return "FilesystemLoop";
        // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION and the rest.
        default:
            // Only the kind is generic for these; os_error still gives their number and message.
            return "Uncategorized";
    }
}

std::string os_error_message(int code) {
    wchar_t buf[2048];
    // IGNORE_INSERTS leaves placeholders such as %1 in the text; without it the call would look
    // for arguments, and none are passed. Language 0 lets the system choose the language. A
    // message too long for buf makes the call fail rather than be cut.
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, buf, DWORD(std::size(buf)), nullptr);
    // Zero means failure, which includes a code the system has no text for. The substitute text
    // names both the code asked for and the reason the lookup failed.
    if (n == 0) {
        // Read before the strings are built, since a later system call may overwrite it.
        const DWORD fm_error = ::GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(fm_error) + ")";
    }
    // n leaves out the terminating null. Trimming only shortens the view: for code 5, the English
    // "Access is denied." plus CR and LF goes from 19 characters to 17, and the full stop stays.
    std::wstring_view text(buf, n);
    // The system's messages end with a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'\t')) {
        text.remove_suffix(1);
    }
    return to_utf8(text);
}

namespace {

// Escapes line breaks and tabs as well as quotes and backslashes, so a system message with a break
// inside it still gives a debug form on one line.
std::string debug_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The Win32 code equivalent to an errno value reported by the C runtime, or 0.
DWORD win32_code_of_errno(int e) {
    // The two numberings differ, so an errno value must not be passed on as it is: EACCES is 13
    // but ERROR_ACCESS_DENIED is 5. Zero can mean "no equivalent" because it is the Win32 code for
    // success.
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOTDIR:
            return ERROR_DIRECTORY;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY:
            return ERROR_BUSY;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return 0;
    }
}

}  // namespace

Error os_error(int code) {
    std::string msg = os_error_message(code);
    Error e;
    // The plain form takes the message as it is, the debug form takes it escaped. The code is
    // printed as a signed number, so 0x80004005 appears as -2147467259 in both.
    e.message = msg + " (os error " + std::to_string(code) + ")";
    e.debug_text = "Os { code: " + std::to_string(code) +
                   ", kind: " + std::string(os_error_kind(code)) + ", message: \"" +
                   debug_escape(msg) + "\" }";
    return e;
}

Error last_os_error() {
    // GetLastError() runs before anything else here, as the formatting calls in os_error may
    // replace the thread's last error.
    return os_error(static_cast<int>(::GetLastError()));
}

Error from_error_code(const std::error_code& ec) {
    // Values of the system category are taken as Win32 codes already and skip the errno table.
    if (ec.category() == std::system_category()) return os_error(ec.value());
    // EEXIST (17) becomes ERROR_ALREADY_EXISTS (183) and so the kind AlreadyExists; untranslated,
    // 17 would read as ERROR_NOT_SAME_DEVICE and give CrossesDevices.
    if (ec.category() == std::generic_category()) {
        // MinGW's std::filesystem reports most failures as errno values.
        if (DWORD code = win32_code_of_errno(ec.value()); code != 0)
            return os_error(static_cast<int>(code));
    }
    // Also reached by generic values that the table lacks, such as EINTR: they keep the category's
    // own message instead of getting the text of an unrelated Win32 code.
    return make_error(ec.message());
}

}  // namespace portrayer::platform
