// The review report of a portrayer-crop run: a self-contained page (index.html) that shows every
// picture's whole upright thumbnail, with the face and the frame drawn on it, beside its crop, the
// pictures that need a look first; and a table of the same (results.csv).
//
// Rendering is pure (entries in, text out); the files are written at the edge, below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/records.h"
#include "img_proc/pipeline.h"
#include "img_proc/thumbnail.h"
#include "platform/error.h"

namespace portrayer::report {

inline constexpr std::string_view kPageName = "index.html";
inline constexpr std::string_view kTableName = "results.csv";
inline constexpr std::string_view kThumbsFolder = "thumbs";

enum class Outcome { cropped, no_face, failed, skipped };
// "cropped", "no face", "failed", "skipped"
std::string_view outcome_text(Outcome outcome);

// One picture as the report shows it.
struct Entry {
    std::string file_name;  // the picture's name, as text
    Outcome outcome = Outcome::failed;
    std::size_t faces = 0;
    std::optional<img_proc::Box> face;   // the chosen one
    std::optional<img_proc::Box> frame;  // the crop frame
    bool not_fit = false;
    std::string reason;  // why it failed
    // Paths relative to the report folder ('/'-separated, not encoded); empty when there is none.
    std::string crop_path;
    std::string thumb_path;
    img_proc::PixelSize thumb_size;
    int quality = 0;                         // the crop's JPEG quality; 0 when there is no crop
    uint64_t file_bytes = 0;                 // the crop's file size
    std::optional<double> enlargement = {};  // set when the configuration fixes the output size
    bool over_enlarged = false;              // more than max_enlargement
    std::optional<img_proc::EyeMeasures> eyes = {};  // where the chosen face's eyes are
    // The chosen face's head, in the upright picture's pixels (their centres), when measured.
    struct Head {
        std::optional<double> crown_y;
        std::optional<double> chin_y;
        bool crown_cut = false;  // the picture's top edge cuts the head
        bool operator==(const Head&) const = default;
    };
    std::optional<Head> head = {};
    // The crop's verdict on the configured document; only with a document.
    std::optional<img_proc::Verdict> verdict = {};
    bool operator==(const Entry&) const = default;
};

// The head's height in the picture (chin - crown), and where the crop's frame puts it: the crown's
// distance below the frame's top and the chin's above its bottom, as fractions of the frame's
// height (negative when the frame cuts the head). Each is empty where a point or the frame is.
struct HeadPlacement {
    std::optional<double> head_height_px;
    std::optional<double> crown_margin;
    std::optional<double> chin_height;
};
HeadPlacement head_placement(const Entry& entry);

// Where the report folder sits: what links from it to the crops need.
struct Places {
    std::filesystem::path report_dir;  // absolute, normalised
    std::filesystem::path dst_dir;     // absolute, normalised
};
Places places_of(const std::filesystem::path& report_dir, const std::filesystem::path& dst_dir);

// `to` (absolute, normalised) as seen from `from_dir`: relative with '/' where the two share a
// root, else absolute in generic form. Lexical only.
std::string relative_path(const std::filesystem::path& from_dir, const std::filesystem::path& to);

// The thumbnail's path inside the report folder for a picture: "thumbs/<name>.jpg".
std::string thumb_path(std::string_view file_name);

// The report's view of one routed outcome. `thumb_written` says whether the thumbnail file exists.
Entry entry_of(const coordinator::RoutedOutcome& outcome, const Places& places, bool thumb_written);

// Identity-photo rules most offices follow: the head's roll within 8 degrees, and at least 90
// pixels between the eye centres.
inline constexpr double kMaxRollDegrees = 8;
inline constexpr double kMinEyeDistancePx = 90;

// Why a picture needs a look; a picture may be in several groups, or in none ("all others").
// Eyes too close count only for crops of a configured output size (otherwise the crop's pixels
// are the picture's own, and a print's resolution is unknown).
enum class Group {
    failed,
    no_face,
    not_fit,
    head_cut,
    several_faces,
    enlarged,
    head_tilted,
    eyes_close,
    others
};
std::vector<Group> groups_of(const Entry& entry);

// ---- text

// A path segment for a URL: ALPHA, DIGIT, '-', '.', '_', '~' stay, every other byte is %XX.
std::string percent_encode(std::string_view segment);
// A relative path ('/'-separated) as a URL reference: each segment encoded. An absolute path
// becomes a file: URL.
std::string href_of(std::string_view path);
// Text for HTML content and attribute values: & < > " ' as character references.
std::string html_escape(std::string_view text);
// Text a spreadsheet would take for a formula: it starts with '=', '+', '-', '@', a tab or CR; or
// with a single quote, which csv_field adds in front of such text and a reader takes away.
bool starts_formula(std::string_view text);
// One CSV field as RFC 4180 writes it: in double quotes, inner quotes doubled, when it holds a
// comma, a quote, CR or LF (or starts or ends with a blank); as it is otherwise. Text that
// starts_formula is quoted with a single quote put before it, so that a spreadsheet shows it as
// text: a reader gets the text back by dropping one leading single quote from any field that has
// one.
std::string csv_field(std::string_view text);

// What the page says about the run as a whole.
struct RunInfo {
    std::string source_dir;       // as given
    std::string destination_dir;  // as given
    std::size_t total = 0;        // pictures found
    bool interrupted = false;
    // The configuration's max_enlargement: the page then has a group of the crops enlarged more.
    std::optional<double> max_enlargement = {};
};

// results.csv: a header and one row per entry, in the order given; CRLF line ends. The quality,
// file size and enlargement (two decimals) of a crop made in this run.
std::string render_csv(std::span<const Entry> entries);
// index.html.
std::string render_html(std::span<const Entry> entries, const RunInfo& run);

// ---- files

// Creates the report folder and its thumbs folder.
Status prepare_folder(const std::filesystem::path& report_dir);
// Writes one thumbnail (no flush to the disk: a lost thumbnail is only a picture missing).
Status write_thumbnail(const std::filesystem::path& report_dir, std::string_view thumb_path,
                       std::span<const uint8_t> jpeg);
// Writes index.html and results.csv, each through coordinator::commit_file (a temporary file
// beside it, flushed to the disk, renamed into place, the folder flushed). Entries are sorted by
// file name first.
Status write_report(const std::filesystem::path& report_dir, std::vector<Entry> entries,
                    const RunInfo& run);

}  // namespace portrayer::report
