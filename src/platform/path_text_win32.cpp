/*
 * Converts between UTF-8 and the path's native UTF-16 with the shared UTF-16 helpers; the exact
 * variant returns whatever its stricter helper reports.
 */
#include "platform/path_text.h"
#include "platform/utf16_win32.h"

namespace portrayer::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(to_utf16(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path) {
    return to_utf8_exact(path.native());
}

}  // namespace portrayer::platform
