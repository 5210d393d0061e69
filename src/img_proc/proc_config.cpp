#include "img_proc/proc_config.h"

#include <fmt/format.h>

namespace portrayer {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

template <class T>
std::string opt(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>) {
        return *v ? "Some(true)" : "Some(false)";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "Some(" + debug_quote(*v) + ")";
    } else {
        return "Some(" + std::to_string(static_cast<uint64_t>(*v)) + ")";
    }
}

}  // namespace

std::string debug_string(const ProcConfig& c) {
    return "ProcConfig { zoom: " + opt(c.zoom) + ", width_ratio: " + opt(c.width_ratio) +
           ", height_ratio: " + opt(c.height_ratio) +
           ", horizontal_offset: " + opt(c.horizontal_offset) +
           ", vertical_offset: " + opt(c.vertical_offset) + ", skip_existing: " + opt(c.skip_existing) +
           ", jpg_quality: " + opt(c.jpg_quality) + ", fails_folder: " + opt(c.fails_folder) + " }";
}

std::optional<std::string> output_debug_string(const ProcConfig& c) {
    if (!c.output_width && !c.output_height && !c.dpi) return std::nullopt;
    return "output_width: " + opt(c.output_width) + ", output_height: " + opt(c.output_height) +
           ", dpi: " + opt(c.dpi);
}

std::optional<std::string> level_debug_string(const ProcConfig& c) {
    if (!c.level_eyes && !c.max_roll) return std::nullopt;
    return "level_eyes: " + opt(c.level_eyes) + ", max_roll: " + opt(c.max_roll);
}

}  // namespace portrayer
