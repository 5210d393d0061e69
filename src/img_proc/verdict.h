// Whether a written crop meets a document's photo rules: each measure taken on the crop as it was
// written (the picture's points carried through the frame into the crop, then into millimetres at
// its dpi), with its band and whether it lies inside. Pure computation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geometry/geometry.h"
#include "img_proc/document.h"
#include "img_proc/head.h"
#include "img_proc/thumbnail.h"

namespace portrayer::img_proc {

// The part of the upright picture a crop shows, in the picture's pixel coordinates with its
// top-left corner at (0, 0) (a pixel's centre at +0.5): the frame's centre, its sides along its
// own axes, and the turn of its horizontal axis, in degrees, positive clockwise on the picture
// (y down; the eye line's roll of a levelled crop).
struct CropFrame {
    double cx = 0, cy = 0;
    double width = 0, height = 0;
    double angle_degrees = 0;
    bool operator==(const CropFrame&) const = default;
};
// An upright frame, and a turned one.
CropFrame crop_frame(const geometry::RectFx& frame);
CropFrame crop_frame(const geometry::TurnedFrame& frame);

// What is known of one written crop. Points (the mesh, the eye centres, crown and chin rows) are
// in the upright picture's pixels with a pixel's centre at its whole coordinates, as the mesh and
// the aligner give them.
struct CropFacts {
    HeadMeasure head;        // crown, chin, the mesh, presence and the background behind the head
    CropFrame frame;         // what the crop shows (after any trim to the output's proportions)
    uint32_t output_width = 0, output_height = 0;  // the crop's pixels
    uint32_t dpi = 300;
    double enlargement = 1;  // output pixels per picture pixel
    bool moved_inside = false;  // the frame had to be moved (or shrunk) to lie inside the picture
    PointFx left_eye, right_eye;  // the five-point eye centres (picture left, picture right)
    bool operator==(const CropFacts&) const = default;
};

struct RuleResult {
    std::string rule;         // "head height", "mouth closed", ...
    double value = 0;
    std::optional<Band> band;  // none: reported, not judged (pass)
    bool pass = true;
    std::string unit;         // "mm", "degrees", "px", "" for a ratio
    bool operator==(const RuleResult&) const = default;
};

struct Verdict {
    std::string document;   // the rules' name
    bool measured = false;  // false: the one rule "head not measured"
    bool meets = false;     // measured and every rule passes
    std::vector<RuleResult> rules;
    bool operator==(const Verdict&) const = default;
};

// The rule names, as the log, the report and the table use them.
inline constexpr const char* kRuleNotMeasured = "head not measured";

// The measures of a crop against `rules` (head height, eye line and crown margin by the
// document's bands; the others by fixed bands, see the README). A head without crown or chin, or
// without its mesh, is not measured.
Verdict judge_crop(const DocumentRules& rules, const CropFacts& facts);

// "head height 30.1 mm (32.0 to 36.0)", "mouth closed 0.21 (at most 0.14)": one rule with its
// value and band, for the log, the page and the table.
std::string rule_text(const RuleResult& rule);
// The failed rules' texts joined by ", "; empty when none failed.
std::string failed_rules_text(const Verdict& verdict);

}  // namespace portrayer::img_proc
