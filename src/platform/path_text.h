// Paths from and to UTF-8 text. On POSIX a path is its bytes; on Windows a path is UTF-16 and the
// standard library's narrow conversions use the process's code page, so text that may hold
// non-ASCII characters goes through these two functions instead of path(std::string) and
// path::string().
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace portrayer::platform {

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The path as text where it can be written as text exactly, for names that are kept or compared
// (the processed list, the destination). Windows: nothing when it holds an unpaired surrogate
// (path_to_utf8 gives U+FFFD for it). POSIX: the path's bytes, which callers that need UTF-8 still
// check.
std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path);

}  // namespace portrayer::platform
