// Paths from and to UTF-8 text. On POSIX a path is its bytes; on Windows a path is UTF-16 and the
// standard library's narrow conversions use the process's code page, so text that may hold
// non-ASCII characters goes through these two functions instead of path(std::string) and
// path::string().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace portrayer::platform {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace portrayer::platform
