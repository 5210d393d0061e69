// The processing configuration: every field optional; the using code puts its default in place
// of an absent value. One instance is shared read-only by every task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace portrayer {

struct ProcConfig {
    std::optional<uint32_t> zoom;
    std::optional<uint32_t> width_ratio;
    std::optional<uint32_t> height_ratio;
    std::optional<uint32_t> horizontal_offset;
    std::optional<uint32_t> vertical_offset;
    std::optional<bool> skip_existing;
    std::optional<uint8_t> jpg_quality;
    std::optional<std::string> fails_folder;

    bool operator==(const ProcConfig&) const = default;
};

using SharedProcConfig = std::shared_ptr<const ProcConfig>;

// ProcConfig { zoom: Some(60), width_ratio: None, ..., fails_folder: Some("fails") }
std::string debug_string(const ProcConfig& config);

// Text in double quotes with backslashes, double quotes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace portrayer
