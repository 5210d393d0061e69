/*
 * Turns the outcomes of a run into a report for a human reviewer: an HTML page that sorts the
 * pictures into groups worth checking, a CSV table with one row per picture, and the thumbnails
 * the page shows. Each routed outcome is first flattened by entry_of into an Entry, and the
 * renderers read nothing else about a picture. The thumbnail folder has to exist before a
 * thumbnail is written, and the thumbnail is written before its entry is made, because the entry
 * records whether that worked. write_report comes last, with the whole list. The renderers only
 * build strings and touch no file.
 */
#include "report/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <utility>

#include "coordinator/temp_files.h"
#include "img_proc/pool.h"
#include "platform/fs_ops.h"
#include "platform/os_error.h"
#include "platform/path_text.h"

namespace portrayer::report {

namespace fs = std::filesystem;

std::string_view outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::cropped:
            return "cropped";
        case Outcome::no_face:
            return "no face";
        case Outcome::failed:
            return "failed";
        case Outcome::skipped:
            return "skipped";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks for it can warn when a new outcome lacks a case.
    return "failed";
}

// Both folders are made absolute and normal here because relative_path compares paths purely by
// their text: a relative path beside an absolute one, or a leftover "..", would give a wrong link.
// Symbolic links are not resolved.
Places places_of(const fs::path& report_dir, const fs::path& dst_dir) {
    return Places{fs::absolute(report_dir).lexically_normal(),
                  fs::absolute(dst_dir).lexically_normal()};
}

// Works on the text of the paths without looking at the disk: from /out/report to /out/a.jpg gives
// ../a.jpg. The generic form puts forward slashes between the parts, which is what href_of splits
// on.
std::string relative_path(const fs::path& from_dir, const fs::path& to) {
    fs::path relative = to.lexically_relative(from_dir);
    if (relative.empty()) relative = to;  // another drive: only an absolute path reaches it
    return platform::path_to_utf8(fs::path(relative.generic_string<fs::path::value_type>()));
}

std::string thumb_path(std::string_view file_name) {
    return fmt::format("{}/{}.jpg", kThumbsFolder, file_name);
}

// The review is optional. Without one, the entry carries just the name, the outcome, a failure's
// reason and the crop's path, and no thumbnail even when `thumb_written` is true.
Entry entry_of(const coordinator::RoutedOutcome& outcome, const Places& places,
               bool thumb_written) {
    Entry entry;
    entry.file_name = img_proc::lossy_utf8(outcome.img_name);
    const std::optional<img_proc::PictureReview>& review = outcome.details.review;
    switch (outcome.kind) {
        case coordinator::OutcomeKind::written:
            entry.outcome = Outcome::cropped;
            break;
        case coordinator::OutcomeKind::skipped:
            entry.outcome = Outcome::skipped;
            break;
        case coordinator::OutcomeKind::no_output:
            // The pipeline's error (a picture that cannot be decoded) is a failure to the
            // reviewer, though the summary line counts it with the pictures without a face.
            if (review && !review->error.empty()) {
                entry.outcome = Outcome::failed;
                entry.reason = review->error;
            } else {
                entry.outcome = Outcome::no_face;
            }
            break;
        case coordinator::OutcomeKind::failed:
            entry.outcome = Outcome::failed;
            entry.reason = outcome.details.failure;
            break;
    }
    if (review) {
        entry.faces = review->faces.size();
        // The index is checked against the list, so one that is out of range leaves the face empty
        // instead of reading past the end.
        if (review->chosen && *review->chosen < review->faces.size())
            entry.face = review->faces[*review->chosen];
        entry.frame = review->frame;
        entry.not_fit = review->not_fit;
        // The encoding facts are copied for a written crop only. Both renderers rely on this: they
        // take a quality above zero as the sign that there are a file size and a quality to show.
        if (entry.outcome == Outcome::cropped) {
            entry.quality = review->quality;
            entry.file_bytes = review->file_bytes;
            entry.enlargement = review->enlargement;
            entry.over_enlarged = review->over_enlarged;
        }
        entry.eyes = review->eyes;
        entry.verdict = review->verdict;
        if (review->head) {
            entry.head = Entry::Head{review->head->crown_y, review->head->chin_y,
                                     review->head->crown_cut};
        }
        // The path is set only when the file was really written, so the page shows its "no
        // picture" box instead of a broken image.
        if (thumb_written) {
            entry.thumb_path = thumb_path(entry.file_name);
            entry.thumb_size = review->thumbnail.size;
        }
    }
    // A skipped picture is its own earlier crop, under the same name.
    if (entry.outcome == Outcome::cropped || entry.outcome == Outcome::skipped) {
        entry.crop_path = relative_path(
            places.report_dir, places.dst_dir / platform::path_from_utf8(outcome.img_name));
    }
    return entry;
}

HeadPlacement head_placement(const Entry& entry) {
    HeadPlacement placed;
    if (!entry.head) return placed;
    const Entry::Head& head = *entry.head;
    // The difference of two pixel centres needs no half-pixel shift, since it would cancel out.
    // For the points 139.5 and 419.5 the height is 280.
    if (head.crown_y && head.chin_y) placed.head_height_px = *head.chin_y - *head.crown_y;
    // An absent or zero-height frame leaves both fractions empty, which also avoids a division by
    // zero.
    if (entry.frame && entry.frame->h > 0) {
        // The points are pixel centres, the frame counts from the pixels' edges.
        const double top = static_cast<double>(entry.frame->y);
        const double height = static_cast<double>(entry.frame->h);
        if (head.crown_y) placed.crown_margin = (*head.crown_y + 0.5 - top) / height;
        if (head.chin_y) placed.chin_height = (top + height - (*head.chin_y + 0.5)) / height;
    }
    return placed;
}

// A picture can fall into several groups and is then shown once in each: a crop with two faces
// whose frame did not fit is in both not_fit and several_faces. The result is never empty, because
// a picture that matches nothing goes to `others`.
std::vector<Group> groups_of(const Entry& entry) {
    std::vector<Group> groups;
    if (entry.outcome == Outcome::failed) groups.push_back(Group::failed);
    if (entry.outcome == Outcome::no_face) groups.push_back(Group::no_face);
    if (entry.outcome == Outcome::cropped && entry.not_fit) groups.push_back(Group::not_fit);
    if (entry.outcome == Outcome::cropped && entry.head) {
        const std::optional<double> margin = head_placement(entry).crown_margin;
        // A negative margin means that the crown lies above the frame: with the frame at y 100 and
        // 400 high, a crown at 79.5 gives -0.05. The crown_cut flag covers the other case, where
        // the picture itself ends below the crown and no frame could hold it.
        if (entry.head->crown_cut || (margin && *margin < 0)) groups.push_back(Group::head_cut);
    }
    if (entry.faces > 1) groups.push_back(Group::several_faces);
    if (entry.outcome == Outcome::cropped && entry.over_enlarged) groups.push_back(Group::enlarged);
    if (entry.outcome == Outcome::cropped && entry.eyes) {
        // The absolute value makes a lean to either side count, and a roll exactly at the limit
        // does not. A turned picture is left out, since its roll has been levelled in the crop.
        if (std::fabs(entry.eyes->roll_degrees) > kMaxRollDegrees && !entry.eyes->turned)
            groups.push_back(Group::head_tilted);
        // The distance is compared with a pixel limit, which has a meaning only when the crop has
        // the output size.
        if (entry.eyes->output_sized && entry.eyes->crop_eye_distance_px < kMinEyeDistancePx)
            groups.push_back(Group::eyes_close);
    }
    if (groups.empty()) groups.push_back(Group::others);
    return groups;
}

// ---- text

std::string percent_encode(std::string_view segment) {
    // Works byte by byte, so a UTF-8 letter becomes several escapes: "é" gives %C3%A9. A slash is
    // escaped as well, which is why href_of cuts a path into segments first.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        // Plain char may be signed. Without the cast, a byte above 127 could turn negative and
        // index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string href_of(std::string_view path) {
    std::string out;
    std::string_view rest = path;
    bool absolute = false;
    if (rest.starts_with('/')) {  // POSIX root
        absolute = true;
        rest.remove_prefix(1);
    } else if (platform::path_from_utf8(rest).has_root_name()) {
        // A Windows drive, "C:/...". Only Windows has root names: on Linux "a:b.jpg" is a name.
        absolute = true;
        // The drive is copied as it is because percent_encode would turn its colon into %3A. The
        // slash is added here, so the one in "C:/p" is removed with the drive; "C:p" has none and
        // loses just two characters.
        out = std::string(rest.substr(0, 2)) + "/";
        rest.remove_prefix(rest.size() > 2 && rest[2] == '/' ? 3 : 2);
    }
    // Encodes the segments one at a time and puts the slashes back between them. A trailing slash
    // survives as an empty last segment, and an empty path gives an empty string.
    for (bool first = true;; first = false) {
        const size_t slash = rest.find('/');
        if (!first) out += '/';
        out += percent_encode(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return absolute ? "file:///" + out : out;
}

// Both kinds of quotes are replaced too, so the result fits in text and in quoted attribute
// values. Other bytes pass unchanged, which suits a page declared as UTF-8.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Spreadsheets may run a cell that begins with one of these characters as a formula. The
// apostrophe is in the list because csv_field uses it as its own mark: a text that already begins
// with one gets a second, so the two cases stay distinct.
bool starts_formula(std::string_view text) {
    return !text.empty() &&
           std::string_view("=+-@\t\r'").find(text.front()) != std::string_view::npos;
}

// Examples: a,b becomes "a,b"; =1+2 becomes "'=1+2"; a quote inside a quoted field is doubled. A
// space at either end also forces quotes, since some readers trim bare fields. Everything else is
// returned unchanged.
std::string csv_field(std::string_view text) {
    const bool formula = starts_formula(text);
    const bool quoted = formula || text.find_first_of(",\"\r\n") != std::string_view::npos ||
                        (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quoted) return std::string(text);
    std::string out = "\"";
    if (formula) out += '\'';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// Gives x, y, width and height, or an empty string without a box. The commas in it make csv_field
// quote it in the table.
std::string box_text(const std::optional<img_proc::Box>& box) {
    return box ? fmt::format("({}, {}, {}, {})", box->x, box->y, box->w, box->h) : std::string();
}

// The id serves as the section's element id and as the link's target. Title and hint go into the
// page without escaping, so they must be valid HTML text as written.
struct GroupInfo {
    Group group;
    std::string_view id;
    std::string_view title;
    std::string_view hint;
};
// The order here is the order of links and sections on the page. The array's length also sizes the
// lists that render_html indexes by the Group value, so each enumerator needs a row here or that
// index runs out of bounds. The braces in the title of `enlarged` are filled in by render_html.
constexpr std::array<GroupInfo, 9> kGroups{{
    {Group::failed, "failed", "Failed", "the picture could not be processed; the reason is shown"},
    {Group::no_face, "no-face", "No face", "no face was found; there is no crop"},
    {Group::not_fit, "not-fit", "Frame did not fit",
     "the frame ran off the picture's edge and was moved or shrunk to fit"},
    {Group::head_cut, "head-cut", "Head cut by the top edge",
     "the top of the head (with its hair) lies above the crop's top edge, or above the picture's"},
    {Group::several_faces, "several-faces", "Several faces",
     "the largest face was taken: check it is the right person"},
    {Group::enlarged, "enlarged", "Enlarged more than {}\u00d7",
     "a small face was blown up to the output size: the crop may be too blurred for an ID"},
    {Group::head_tilted, "head-tilted", "Head tilted more than 8°",
     "the eye line leans more than 8 degrees in the crop (estimated from five face points)"},
    {Group::eyes_close, "eyes-close", "Eyes closer than 90 px in the crop",
     "fewer than 90 pixels between the eye centres at the output size"},
    {Group::others, "others", "All others", "one face, cropped as configured"},
}};

// Appends one picture's block to `out`. Names, reasons and rule texts come from outside and pass
// through html_escape; paths go through href_of first, as the percent signs it adds are left alone
// by the escaping.
void render_entry(std::string& out, const Entry& e) {
    out += "<div class=\"pic\">";
    if (!e.thumb_path.empty()) {
        const std::string href = html_escape(href_of(e.thumb_path));
        out += fmt::format(
            "<a href=\"{0}\"><img class=\"thumb\" src=\"{0}\" width=\"{1}\" height=\"{2}\" "
            "loading=\"lazy\" alt=\"whole picture\"></a>",
            href, e.thumb_size.width, e.thumb_size.height);
    } else {
        out += "<div class=\"none\">no picture</div>";
    }
    if (!e.crop_path.empty()) {
        const std::string href = html_escape(href_of(e.crop_path));
        // The frame's proportions reserve the crop's place before it loads.
        std::string size;
        if (e.frame && e.frame->w > 0 && e.frame->h > 0)
            size = fmt::format(" width=\"{}\" height=\"{}\"", e.frame->w, e.frame->h);
        out += fmt::format(
            "<a href=\"{0}\"><img class=\"crop\" src=\"{0}\"{1} loading=\"lazy\" "
            "alt=\"crop\"></a>",
            href, size);
    }
    out += "<div class=\"facts\"><b>" + html_escape(e.file_name) + "</b><br>";
    out += outcome_text(e.outcome);
    if (e.outcome == Outcome::cropped) {
        out += fmt::format(" &middot; {} face{}", e.faces, e.faces == 1 ? "" : "s");
        if (e.faces > 1) out += ", the largest taken";
    }
    if (e.not_fit) out += " &middot; <span class=\"warn\">frame did not fit</span>";
    // Holds for crops written in this run only, see entry_of.
    if (e.quality > 0) {
        out += fmt::format("<br>quality {} &middot; {} bytes", e.quality, e.file_bytes);
        if (e.enlargement) {
            out += fmt::format(" &middot; {}enlarged {:.2f}&times;{}",
                               e.over_enlarged ? "<span class=\"warn\">" : "", *e.enlargement,
                               e.over_enlarged ? "</span>" : "");
        }
    }
    if (e.face) out += "<br>face " + box_text(e.face);
    if (e.frame) out += "<br>frame " + box_text(e.frame);
    if (e.eyes) {
        out += fmt::format(
            "<br>roll {:.1f}&deg;{} &middot; eyes {:.0f} px apart, {:.0f} px in the crop"
            "<br>eye line at {:.0f}&nbsp;% of the height from the bottom &middot; face box "
            "{:.0f}&nbsp;% of the height",
            e.eyes->roll_degrees, e.eyes->turned ? " (levelled)" : "", e.eyes->eye_distance_px,
            e.eyes->crop_eye_distance_px, e.eyes->eye_line_height * 100, e.eyes->face_height * 100);
    }
    if (e.head && e.outcome != Outcome::skipped) {
        const HeadPlacement placed = head_placement(e);
        // When the picture's edge cuts the crown, the real top of the head is unknown, so the
        // warning replaces the head's height.
        if (e.head->crown_cut) {
            out += "<br><span class=\"warn\">the picture's top edge cuts the head</span>";
        } else if (placed.head_height_px) {
            out += fmt::format("<br>head {:.0f} px from crown to chin", *placed.head_height_px);
        }
        // The fraction is shown as a percentage, 0.1 as 10 %. A crown above the frame shows as a
        // negative number.
        if (placed.crown_margin) {
            out += fmt::format(" &middot; crown {:.0f}&nbsp;% below the crop's top",
                               *placed.crown_margin * 100);
        }
        if (placed.chin_height) {
            out += fmt::format(" &middot; chin {:.0f}&nbsp;% above its bottom",
                               *placed.chin_height * 100);
        }
    }
    if (e.verdict && e.outcome == Outcome::cropped) {
        const img_proc::Verdict& v = *e.verdict;
        // There are three results: met, not met, and not measured, where the single rules are not
        // listed since there are no measures to show.
        out += fmt::format("<br>{} {}", html_escape(v.document),
                           v.meets ? "met" : (v.measured ? "<span class=\"warn\">not met</span>"
                                                         : "<span class=\"warn\">head not "
                                                           "measured</span>"));
        if (v.measured) {
            std::string measures;
            for (const img_proc::RuleResult& r : v.rules) {
                if (!measures.empty()) measures += " &middot; ";
                const std::string text = html_escape(img_proc::rule_text(r));
                measures += r.pass ? text : "<span class=\"warn\">" + text + "</span>";
            }
            out += "<br>" + measures;
        }
    }
    if (e.outcome == Outcome::skipped) out += "<br>already this program's output";
    if (!e.reason.empty()) out += "<br><span class=\"warn\">" + html_escape(e.reason) + "</span>";
    out += "</div></div>\n";
}

// Placed inside the page so that it needs no separate style file. The content-visibility rule lets
// a browser skip the layout of entries that are off screen, and the 330px placeholder, close to a
// full thumbnail's height, keeps the scroll bar roughly right on long lists.
constexpr std::string_view kStyle = R"(body{font:14px/1.4 sans-serif;margin:1em;color:#222}
h1{font-size:20px;margin:0 0 .3em}
.run{color:#555;margin:0 0 .8em}
table.counts{border-collapse:collapse;margin-bottom:.8em}
table.counts td{padding:2px 12px 2px 0}
table.counts td.n{text-align:right;font-weight:bold}
nav a{margin-right:1.2em}
.legend{margin:.6em 0 1em}
.key{display:inline-block;width:12px;height:12px;border:2px solid;vertical-align:middle;margin:0 4px 0 12px}
details{margin:.6em 0;border-top:1px solid #ccc;padding-top:.4em}
summary{font-size:17px;font-weight:bold;cursor:pointer}
.hint{color:#666;margin:.2em 0 .5em}
.pic{display:flex;gap:10px;align-items:flex-start;padding:6px 0;border-bottom:1px solid #eee;
content-visibility:auto;contain-intrinsic-size:auto 330px}
.pic img{display:block;height:auto;max-height:320px;max-width:320px;background:#eee}
.pic img.crop{width:auto;height:240px}
.none{width:320px;height:60px;background:#eee;color:#777;display:flex;align-items:center;justify-content:center}
.facts{overflow-wrap:anywhere;max-width:40em}
.warn{color:#b00}
)";

}  // namespace

namespace {

// The verdict's columns, by rule, after the columns every run has; only when the run had a
// document.
struct VerdictColumn {
    // `rule` must match the name in the RuleResult exactly; a name that matches nothing just
    // leaves its column empty.
    std::string_view column, rule;
};
// The header and the rows are both written from this array, so a column added or moved here stays
// aligned in the two.
constexpr std::array<VerdictColumn, 13> kVerdictColumns = {{
    {"head_height_mm", "head height"},
    {"eye_height_mm", "eye line"},
    {"crown_margin_mm", "crown margin"},
    {"centring_mm", "centring"},
    {"crop_roll_degrees", "roll"},
    {"yaw_degrees", "yaw"},
    {"pitch_degrees", "pitch"},
    {"eyes_open", "eyes open"},
    {"mouth_closed", "mouth closed"},
    {"background_light", "background light"},
    {"background_plain", "background plain"},
    {"crop_eye_distance", "eye distance"},
    {"crop_enlargement", "enlargement"},
}};

// Writes a comma before every field, and all 15 fields (13 measures, the verdict, the failed
// rules) even when there is no verdict. Otherwise the row would be shorter than the header.
void verdict_fields(std::string& out, const Entry& e) {
    const img_proc::Verdict* v = e.outcome == Outcome::cropped && e.verdict ? &*e.verdict : nullptr;
    for (const VerdictColumn& c : kVerdictColumns) {
        out += ',';
        if (!v) continue;
        for (const img_proc::RuleResult& r : v->rules) {
            if (r.rule == c.rule) out += fmt::format("{:.2f}", r.value);
        }
    }
    out += ',';
    if (v) out += v->meets ? "yes" : (v->measured ? "no" : "not measured");
    out += ',';
    if (v) {
        std::string failed;
        for (const img_proc::RuleResult& r : v->rules) {
            // An unmeasured crop lists no failed rules; the field before already says "not
            // measured". Several names are joined as in "head height; yaw".
            if (r.pass || !v->measured) continue;
            if (!failed.empty()) failed += "; ";
            failed += r.rule;
        }
        out += csv_field(failed);
    }
}

}  // namespace

// Each row must have as many fields as the header: 19, plus the 15 of verdict_fields when the run
// had a document. A new column needs a change in both places, at the same position.
std::string render_csv(std::span<const Entry> entries) {
    // One entry with a verdict is enough to give every row the extra columns.
    const bool documents =
        std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.verdict; });
    std::string out =
        "file,outcome,faces,face_box,crop_frame,not_fit,reason,crop,quality,file_size,"
        "enlargement,roll_degrees,eye_distance_px,crop_eye_distance_px,eye_line_height,"
        "face_height,head_height_px,crown_margin,chin_height";
    if (documents) {
        for (const VerdictColumn& c : kVerdictColumns) out += fmt::format(",{}", c.column);
        out += ",meets_document,failed_rules";
    }
    out += "\r\n";
    for (const Entry& e : entries) {
        // For a skipped picture the face count, eye measures and head placement stay blank, so
        // that a 0 is not read as "no face was found".
        const bool has_facts = e.outcome != Outcome::skipped;
        out += csv_field(e.file_name);
        out += ',';
        out += csv_field(outcome_text(e.outcome));
        out += ',';
        out += has_facts ? std::to_string(e.faces) : std::string();
        out += ',';
        out += csv_field(box_text(e.face));
        out += ',';
        out += csv_field(box_text(e.frame));
        out += ',';
        // Empty without a frame, because there is then nothing that could fit or not fit.
        out += e.frame ? (e.not_fit ? "yes" : "no") : "";
        out += ',';
        out += csv_field(e.reason);
        out += ',';
        out += csv_field(e.crop_path);
        out += ',';
        out += e.quality > 0 ? std::to_string(e.quality) : std::string();
        out += ',';
        out += e.quality > 0 ? std::to_string(e.file_bytes) : std::string();
        out += ',';
        out += e.enlargement ? fmt::format("{:.2f}", *e.enlargement) : std::string();
        if (e.eyes && has_facts) {
            out += fmt::format(",{:.2f},{:.1f},{:.1f},{:.3f},{:.3f}", e.eyes->roll_degrees,
                               e.eyes->eye_distance_px, e.eyes->crop_eye_distance_px,
                               e.eyes->eye_line_height, e.eyes->face_height);
        } else {
            // Five commas stand for the five eye fields of the other branch.
            out += ",,,,,";
        }
        const HeadPlacement placed = has_facts ? head_placement(e) : HeadPlacement{};
        for (const std::optional<double>& v :
             {placed.head_height_px, placed.crown_margin, placed.chin_height}) {
            out += ',';
            if (v) out += fmt::format("{:.3f}", *v);
        }
        if (documents) verdict_fields(out, e);
        out += "\r\n";
    }
    return out;
}

// "background plain" -> "background-plain": a rule's name as part of an element id.
std::string rule_id(std::string_view rule) {
    // The prefix keeps these ids apart from those in kGroups. The link and its section both take
    // the id from here, so they agree.
    std::string id = "rule-";
    for (const char c : rule) {
        id += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-';
    }
    return id;
}

// Sorts the entries into lists first, because the links at the top show each group's size before
// any section is written. The lists hold pointers into `entries`, which must not change during the
// call.
std::string render_html(std::span<const Entry> entries, const RunInfo& run) {
    // The crops that do not meet the document, by the rule they fail, in the order the rules are
    // first met (the verdict lists them in one order for every crop).
    std::vector<std::pair<std::string, std::vector<const Entry*>>> failing;
    for (const Entry& e : entries) {
        if (e.outcome != Outcome::cropped || !e.verdict || e.verdict->meets) continue;
        for (const img_proc::RuleResult& r : e.verdict->rules) {
            if (r.pass) continue;
            // A linear search in a vector keeps the order of first appearance, which a map would
            // lose. If the first crop fails yaw and the second fails roll and yaw, the result is
            // yaw with 2 crops, then roll with 1.
            auto it = std::find_if(failing.begin(), failing.end(),
                                   [&](const auto& f) { return f.first == r.rule; });
            // insert may move the elements, so the iterator it returns replaces the old one.
            if (it == failing.end()) it = failing.insert(failing.end(), {r.rule, {}});
            it->second.push_back(&e);
        }
    }
    // The name comes from the last entry with a verdict and is used in every rule's section, so it
    // relies on the run having a single document.
    std::string document;
    for (const Entry& e : entries) {
        if (e.verdict) document = e.verdict->document;
    }
    std::array<std::vector<const Entry*>, kGroups.size()> members;
    // These count each picture once, by outcome, and so add up to the number of entries. The group
    // sizes need not, since a picture can be in several groups.
    std::size_t cropped = 0, no_face = 0, failed = 0, skipped = 0;
    for (const Entry& e : entries) {
        for (const Group g : groups_of(e)) members[static_cast<size_t>(g)].push_back(&e);
        switch (e.outcome) {
            case Outcome::cropped:
                ++cropped;
                break;
            case Outcome::no_face:
                ++no_face;
                break;
            case Outcome::failed:
                ++failed;
                break;
            case Outcome::skipped:
                ++skipped;
                break;
        }
    }

    std::string out;
    // A rough guess that saves repeated growth; a longer page still grows the string as needed.
    out.reserve(1024 + entries.size() * 700);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<title>portrayer-crop report: " + html_escape(run.source_dir) + "</title>\n";
    out += "<style>\n" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    out += fmt::format("<h1>portrayer-crop: {} picture{}</h1>\n", entries.size(),
                       entries.size() == 1 ? "" : "s");
    out += "<p class=\"run\">from " + html_escape(run.source_dir) + " to " +
           html_escape(run.destination_dir);
    // The numbers are unsigned, and the min keeps the subtraction from wrapping round: 10 pictures
    // with 7 entries leaves 3, and more entries than the total leaves 0.
    if (run.interrupted) {
        out += fmt::format(
            "<br><span class=\"warn\">Interrupted: {} of {} pictures were left untouched and are "
            "not listed.</span>",
            run.total - std::min(run.total, entries.size()), run.total);
    }
    out += "</p>\n<table class=\"counts\">\n";
    const std::pair<std::string_view, std::size_t> counts[] = {
        {"cropped", cropped}, {"no face", no_face}, {"failed", failed}, {"skipped", skipped}};
    for (const auto& [label, n] : counts)
        out += fmt::format("<tr><td class=\"n\">{}</td><td>{}</td></tr>\n", n, label);
    out += "</table>\n<nav>";
    // The enlargement group is there only when the configuration sets its limit.
    auto shown = [&](const GroupInfo& g) {
        return g.group != Group::enlarged || run.max_enlargement.has_value();
    };
    // The pattern is known only at run time, hence fmt::runtime. A limit of 1.5 gives "Enlarged
    // more than 1.5×". The fallback 0 is never displayed, because shown() hides the group when
    // there is no limit.
    auto title = [&](const GroupInfo& g) {
        return g.group == Group::enlarged
                   ? fmt::format(fmt::runtime(g.title), run.max_enlargement.value_or(0))
                   : std::string(g.title);
    };
    // The rules' groups come before "All others".
    for (const GroupInfo& g : kGroups) {
        if (!shown(g)) continue;
        if (g.group == Group::others) {
            for (const auto& [rule, list] : failing) {
                out += fmt::format("<a href=\"#{}\">Fails {}: {}</a>", rule_id(rule),
                                   html_escape(rule), list.size());
            }
        }
        out += fmt::format("<a href=\"#{}\">{}: {}</a>", g.id, title(g),
                           members[static_cast<size_t>(g.group)].size());
    }
    out +=
        "</nav>\n<p class=\"legend\">On each whole picture:"
        "<span class=\"key\" style=\"border-color:rgb(0,230,0)\"></span>the chosen face and "
        "the crop frame"
        "<span class=\"key\" style=\"border-color:rgb(255,0,255)\"></span>other faces found"
        "</p>\n";
    // Walks the groups in the same order as the links above, with the rules' sections again before
    // the last group. An empty group still gets its section, so that its link has a target.
    for (const GroupInfo& g : kGroups) {
        if (!shown(g)) continue;
        if (g.group == Group::others) {
            for (const auto& [rule, list] : failing) {
                out += fmt::format(
                    "<details id=\"{}\" open>\n<summary>Fails {}: {}</summary>\n<p "
                    "class=\"hint\">the crops whose {} is outside what {} allows</p>\n",
                    rule_id(rule), html_escape(rule), list.size(), html_escape(rule),
                    html_escape(document));
                for (const Entry* e : list) render_entry(out, *e);
                out += "</details>\n";
            }
        }
        const auto& list = members[static_cast<size_t>(g.group)];
        out += fmt::format(
            "<details id=\"{}\" open>\n<summary>{}: {}</summary>\n<p class=\"hint\">{}</p>\n", g.id,
            title(g), list.size(), g.hint);
        for (const Entry* e : list) render_entry(out, *e);
        out += "</details>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

// ---- files

Status prepare_folder(const fs::path& report_dir) {
    // The report folder is created along with the thumbnail folder inside it. Folders that already
    // exist are no error, so a report can be written to the same place again.
    std::error_code ec;
    fs::create_directories(report_dir / kThumbsFolder, ec);
    if (ec) {
        return wrap_error(
            fmt::format("report folder creation failed: {}", platform::path_to_utf8(report_dir)),
            platform::from_error_code(ec));
    }
    return {};
}

// `thumb_path` is relative to the report folder, in the form that the function of that name
// returns. After a failed write a partial file may remain, so the caller must not link to it.
Status write_thumbnail(const fs::path& report_dir, std::string_view thumb_path,
                       std::span<const uint8_t> jpeg) {
    Result<platform::FileStream> file =
        platform::open_truncated(report_dir / platform::path_from_utf8(thumb_path));
    if (!file) return std::move(file).error();
    if (std::fwrite(jpeg.data(), 1, jpeg.size(), file->get()) != jpeg.size())
        return platform::last_os_error();
    // Buffered bytes may reach the disk only at closing, so a full disk can first show up here.
    // release() gives up ownership beforehand, which keeps the stream from being closed a second
    // time.
    if (std::fclose(file->release()) != 0) return platform::last_os_error();
    return {};
}

// Takes the entries by value so that it can sort its own copy. Both texts are rendered before the
// first file is written. The table goes first: if it fails, the page is not attempted, and if the
// page fails, the new table is already in place.
Status write_report(const fs::path& report_dir, std::vector<Entry> entries, const RunInfo& run) {
    // Makes the report independent of the order in which pictures were finished. Names compare by
    // bytes, so "B.jpg" comes before "a.jpg".
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.file_name < b.file_name; });
    const std::pair<std::string_view, std::string> files[] = {
        {kTableName, render_csv(entries)}, {kPageName, render_html(entries, run)}};
    for (const auto& [name, text] : files) {
        const fs::path path = report_dir / name;
        if (Status s = coordinator::commit_file(path, text); !s) {
            return wrap_error(
                fmt::format("report file not written: {}", platform::path_to_utf8(path)),
                std::move(s).error());
        }
    }
    return {};
}

}  // namespace portrayer::report
