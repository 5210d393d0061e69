/*
 * Renders a configuration as text in four independent parts: the fixed ProcConfig form, and three
 * optional groups for output size, levelling and document rules. The group functions return
 * nullopt when nothing in their group is set, so a caller can leave that part out. Each value goes
 * through opt, which writes None or Some(...) by type and hands strings to debug_quote. Nothing
 * here changes the configuration or keeps state.
 */
#include "img_proc/proc_config.h"

#include <fmt/format.h>

namespace portrayer {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative, pass the test for control
    // characters and get escaped; they are copied unchanged.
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
    } else if constexpr (std::is_same_v<T, double>) {
        return fmt::format("Some({})", *v);
    } else if constexpr (std::is_same_v<T, img_proc::Band>) {
        return fmt::format("Some([{}, {}])", v->min, v->max);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "Some(" + debug_quote(*v) + ")";
    } else {
        // The cast makes a uint8_t print as a number, not a character: 95 gives Some(95).
        return "Some(" + std::to_string(static_cast<uint64_t>(*v)) + ")";
    }
}

}  // namespace

// rescan_interval, status_listen, log_max_mb and memory_budget_mb appear neither here nor in the
// three groups.
std::string debug_string(const ProcConfig& c) {
    return "ProcConfig { zoom: " + opt(c.zoom) + ", width_ratio: " + opt(c.width_ratio) +
           ", height_ratio: " + opt(c.height_ratio) +
           ", horizontal_offset: " + opt(c.horizontal_offset) +
           ", vertical_offset: " + opt(c.vertical_offset) + ", skip_existing: " + opt(c.skip_existing) +
           ", jpg_quality: " + opt(c.jpg_quality) + ", fails_folder: " + opt(c.fails_folder) + " }";
}

std::optional<std::string> output_debug_string(const ProcConfig& c) {
    // A field missing from this test would go unreported when it alone is set.
    if (!c.output_width && !c.output_height && !c.dpi && !c.print_width_mm && !c.print_height_mm &&
        !c.max_file_kb && !c.max_enlargement) {
        return std::nullopt;
    }
    // These three are written even when absent: max_file_kb 240 alone gives three None entries,
    // then Some(240).
    std::string text = "output_width: " + opt(c.output_width) +
                       ", output_height: " + opt(c.output_height) + ", dpi: " + opt(c.dpi);
    if (c.print_width_mm) text += ", print_width_mm: " + opt(c.print_width_mm);
    if (c.print_height_mm) text += ", print_height_mm: " + opt(c.print_height_mm);
    if (c.max_file_kb) text += ", max_file_kb: " + opt(c.max_file_kb);
    if (c.max_enlargement) text += ", max_enlargement: " + opt(c.max_enlargement);
    return text;
}

std::optional<std::string> level_debug_string(const ProcConfig& c) {
    if (!c.level_eyes && !c.max_roll) return std::nullopt;
    return "level_eyes: " + opt(c.level_eyes) + ", max_roll: " + opt(c.max_roll);
}

std::optional<std::string> document_debug_string(const ProcConfig& c) {
    if (!c.document && !c.head_height_mm && !c.eye_height_mm && !c.crown_margin_mm) {
        return std::nullopt;
    }
    return "document: " + opt(c.document) + ", head_height_mm: " + opt(c.head_height_mm) +
           ", eye_height_mm: " + opt(c.eye_height_mm) +
           ", crown_margin_mm: " + opt(c.crown_margin_mm);
}

}  // namespace portrayer
