/*
 * Hands the bytes over unchanged in both directions, without checking them, so path_to_utf8_exact
 * always returns a value here.
 */
#include "platform/path_text.h"

namespace portrayer::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(utf8);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace portrayer::platform
