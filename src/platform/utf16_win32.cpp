/*
 * Converts between UTF-8 and UTF-16 with two Win32 calls each time: the first measures, the second
 * fills a string of that size. to_utf16 and to_utf8 replace malformed input and return an empty
 * string on failure, while to_utf8_exact returns nothing in both cases.
 */
#include "platform/utf16_win32.h"

#include <windows.h>

#include <climits>

namespace portrayer::platform {

std::wstring to_utf16(std::string_view utf8) {
    // The Win32 calls take the length as an int and reject a length of 0.
    if (utf8.empty() || utf8.size() > size_t(INT_MAX)) return {};
    const int in = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > size_t(INT_MAX)) return {};
    const int in = static_cast<int>(utf16.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::string> to_utf8_exact(std::wstring_view utf16) {
    // Answered first, because a length of 0 would otherwise end as a failure below.
    if (utf16.empty()) return std::string();
    if (utf16.size() > size_t(INT_MAX)) return std::nullopt;
    const int in = static_cast<int>(utf16.size());
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the call instead of being replaced.
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), in, out.data(), n, nullptr,
                          nullptr);
    return out;
}

}  // namespace portrayer::platform
