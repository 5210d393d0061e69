// Operating-system errors as error values.
//   plain form: "<system message> (os error <code>)"
//   debug form: Os { code: 2, kind: NotFound, message: "No such file or directory" }
#pragma once

#include <string_view>
#include <system_error>

#include "platform/error.h"

namespace portrayer::platform {

// OS error codes are errno values on POSIX and GetLastError() codes on Windows.

// The kind name of an OS error code ("NotFound", "PermissionDenied", ..., "Uncategorized").
std::string_view os_error_kind(int code);
// The system's message for an OS error code.
std::string os_error_message(int code);
// The error value for an OS error code.
Error os_error(int code);
// The error value for the calling thread's last OS error (errno, or GetLastError() on Windows).
Error last_os_error();
// The error value for a std::error_code from the standard library (system or generic category;
// on Windows the generic category's errno values are taken to their Win32 codes where one is
// equivalent); other categories keep their own message.
Error from_error_code(const std::error_code& ec);

}  // namespace portrayer::platform
