// Loading the processing configuration from "portrayer.yaml" in the source folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "img_proc/proc_config.h"
#include "platform/error.h"

namespace portrayer {

inline constexpr const char* kConfigFileName = "portrayer.yaml";

// Reads "portrayer.yaml" in `source_dir`. A file that cannot be read or is not UTF-8 is treated
// as missing: one Warn line and the all-absent configuration. A file that is read but not valid
// gives the error "wrong config data at: <path>" wrapping the parser's error. A valid one is
// logged at Debug; a second Debug line names the output fields when any is set.
Result<ProcConfig> load_proc_config(const std::string& source_dir);

// Parses configuration text: one YAML document whose top level is a mapping of field names to
// values (or a sequence of the values in field order). Plain integers in range, lower-case
// true/false, any scalar for text; null, ~ or an empty value leave a field absent; unknown keys
// are ignored. A sequence gives the first eight fields only (up to fails_folder). An output size
// that img_proc::output_size refuses (proportions other than width_ratio : height_ratio, a side
// out of range) is an error at the last of the keys involved. The error names the problem and,
// where it has one, the line and column.
Result<ProcConfig> parse_proc_config(std::string_view text);

// The environment variable whose value, when set and not empty, takes the place of the file's
// status_listen. Under systemd the instance's .conf sets it: the unit's sandbox opens the network
// for the endpoint only when the .conf asks (the generator reads it at boot, before the source
// folder may be mounted).
inline constexpr const char* kStatusListenVariable = "PORTRAYER_STATUS_LISTEN";

// Applies kStatusListenVariable's value (`value`: null when the variable is not set); true when it
// took the file's place.
bool apply_status_listen_variable(ProcConfig& config, const char* value);

// The folders the coordinator writes temporary files in beyond the destination and the source
// folder, for its clean-up at start: the configured fails folder (a relative one in the working
// folder, where the mover puts pictures) and `report_dir` when not empty; both made absolute.
std::vector<std::filesystem::path> temp_folders_of(const ProcConfig& config,
                                                   const std::string& report_dir = {});

}  // namespace portrayer
