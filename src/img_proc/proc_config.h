// The processing configuration: every field optional; the using code puts its default in place
// of an absent value. One instance is shared read-only by every task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "img_proc/document.h"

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
    // The crop's size in pixels and its print resolution; absent: the frame's own pixels, and the
    // JPEG's default density.
    std::optional<uint16_t> output_width = {};
    std::optional<uint16_t> output_height = {};
    std::optional<uint16_t> dpi = {};
    // The output size as a print size in millimetres at `dpi`, an alternative to output_width and
    // output_height; the file's reader turns them into those.
    std::optional<double> print_width_mm = {};
    std::optional<double> print_height_mm = {};
    // The crop's file holds at most this many kB (1,000 bytes): its quality is lowered to fit.
    std::optional<uint32_t> max_file_kb = {};
    // A frame enlarged more than this many times to reach the output size is reported.
    std::optional<double> max_enlargement = {};
    // The service's sweeps of the source folder, in whole seconds (0: none); absent: every 60 s
    // on a file system whose change notices miss changes made elsewhere, none on others.
    std::optional<uint32_t> rescan_interval = {};
    // The status endpoint's address ("127.0.0.1:9464"); absent: no endpoint, no socket. Read by
    // the service at start, never by the processing.
    std::optional<std::string> status_listen = {};
    // Turn the frame so that the eye line is level, for a head tilted by at most max_roll degrees
    // (default 15); absent: false.
    std::optional<bool> level_eyes = {};
    std::optional<uint8_t> max_roll = {};
    // The log file's size limit in MB (1,000,000 bytes); past it the file is started again and
    // the older one kept as portrayer.log.1. Absent: 32. Read by the program, never by the
    // processing.
    std::optional<uint32_t> log_max_mb = {};
    // The memory in MB (1,000,000 bytes) that pictures in flight may take: the image workers'
    // own share and, within the rest, the source files the jobs hold. Absent: the default per
    // worker (coordinator::default_budget_mb_per_worker). Read by the program at start.
    std::optional<uint32_t> memory_budget_mb = {};
    // The document whose photo rules the crops follow (img_proc::find_document's names); the
    // file's reader turns its print size at `dpi` (its own when absent) into output_width and
    // output_height. With it, or with head_height_mm, the frame is set from the measured head.
    std::optional<std::string> document = {};
    // Bands in millimetres of the print, over the document's own or, without a document, the
    // crops' rules by themselves: chin to crown, the eye line above the bottom edge, the crown
    // below the top edge.
    std::optional<img_proc::Band> head_height_mm = {};
    std::optional<img_proc::Band> eye_height_mm = {};
    std::optional<img_proc::Band> crown_margin_mm = {};

    bool operator==(const ProcConfig&) const = default;
};

using SharedProcConfig = std::shared_ptr<const ProcConfig>;

// ProcConfig { zoom: Some(60), width_ratio: None, ..., fails_folder: Some("fails") }: the first
// eight fields.
std::string debug_string(const ProcConfig& config);

// "output_width: Some(600), output_height: None, dpi: Some(300)", then each of print_width_mm,
// print_height_mm, max_file_kb and max_enlargement that is set ("max_file_kb: Some(240)");
// std::nullopt when all are absent.
std::optional<std::string> output_debug_string(const ProcConfig& config);

// "level_eyes: Some(true), max_roll: None"; std::nullopt when both are absent.
std::optional<std::string> level_debug_string(const ProcConfig& config);

// "document: Some(\"us-passport\"), head_height_mm: None, eye_height_mm: Some([28, 35]),
// crown_margin_mm: None"; std::nullopt when all four are absent.
std::optional<std::string> document_debug_string(const ProcConfig& config);

// Text in double quotes with backslashes, double quotes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace portrayer
