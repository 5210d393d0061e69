// UTF-8 <-> UTF-16 conversion at the Win32 boundary. The program's text is UTF-8; Win32 "W"
// functions take and return UTF-16. Invalid sequences become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portrayer::platform {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);
// Nothing when `utf16` holds an unpaired surrogate.
std::optional<std::string> to_utf8_exact(std::wstring_view utf16);

}  // namespace portrayer::platform
