#include "img_proc/verdict.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

namespace portrayer::img_proc {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMmPerInch = 25.4;

// The fixed bands (the README's table gives their sources and reliability).
// ISO/IEC 19794-5 allows 8 degrees of roll and 5 of yaw and pitch.
constexpr Band kRoll{-8, 8}, kYaw{-5, 5}, kPitch{-5, 5};
// The face's midline within 5 % of the photo's width of its centre.
constexpr double kCentringShare = 0.05;
// Lid opening over the eye's width: about 0.22 to 0.37 on the test photographs' open eyes (the
// narrower eye counts), under 0.1 on a closed one.
constexpr Band kEyesOpen{0.12, kInf};
// The lips' inner gap over the mouth's width: at most 0.13 on the test photographs' closed mouths
// (a closed smile parts the inner lines a little), from 0.15 on those open with teeth showing.
constexpr Band kMouthClosed{0, 0.14};
// The background behind the head: its mean luminance light enough, its spread low enough.
constexpr Band kBackgroundLight{120, 255}, kBackgroundPlain{0, 25};
// ICAO asks for at least 90 pixels between the eye centres.
constexpr Band kEyeDistance{90, kInf};
// Beyond twice the picture's pixels the crop shows the picture's blur, not more detail.
constexpr Band kEnlargement{0, 2};

constexpr double degrees(double radians) { return radians * 180 / std::numbers::pi; }

struct Point3 {
    double x = 0, y = 0, z = 0;
};

// The picture carried into the crop's pixels (its top-left corner at 0, 0).
class CropMap {
public:
    explicit CropMap(const CropFacts& f)
        : f_(f),
          cos_(std::cos(f.frame.angle_degrees * std::numbers::pi / 180)),
          sin_(std::sin(f.frame.angle_degrees * std::numbers::pi / 180)),
          sx_(f.output_width / f.frame.width),
          sy_(f.output_height / f.frame.height) {}

    // A point with its pixel centre at whole coordinates.
    Point3 operator()(double x, double y, double z = 0) const {
        const double dx = x + 0.5 - f_.frame.cx, dy = y + 0.5 - f_.frame.cy;
        const double u = dx * cos_ + dy * sin_, v = -dx * sin_ + dy * cos_;
        return {(u + f_.frame.width / 2) * sx_, (v + f_.frame.height / 2) * sy_, z * sx_};
    }
    Point3 operator()(const MeshPoint& p) const { return (*this)(p.x, p.y, p.z); }

private:
    const CropFacts& f_;
    double cos_, sin_, sx_, sy_;
};

double distance(const Point3& a, const Point3& b) { return std::hypot(a.x - b.x, a.y - b.y); }
Point3 middle(const Point3& a, const Point3& b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};
}

RuleResult judged(std::string rule, double value, std::optional<Band> band, std::string unit) {
    const bool pass = !band || (value >= band->min && value <= band->max);
    return RuleResult{std::move(rule), value, band, pass, std::move(unit)};
}

bool measurable(const CropFacts& f) {
    const HeadMeasure& h = f.head;
    return h.crown_y && h.chin_y && h.mesh.size() >= mesh_point_count &&
           h.presence >= min_mesh_presence && f.frame.width > 0 && f.frame.height > 0 &&
           f.output_width > 0 && f.output_height > 0 && f.dpi > 0;
}

}  // namespace

CropFrame crop_frame(const geometry::RectFx& frame) {
    return CropFrame{frame.x + frame.w / 2, frame.y + frame.h / 2, frame.w, frame.h, 0};
}

CropFrame crop_frame(const geometry::TurnedFrame& frame) {
    return CropFrame{frame.cx, frame.cy, frame.w, frame.h, degrees(std::atan2(frame.sin, frame.cos))};
}

Verdict judge_crop(const DocumentRules& rules, const CropFacts& f) {
    Verdict verdict;
    verdict.document = rules.name;
    if (!measurable(f)) {
        verdict.rules.push_back(RuleResult{kRuleNotMeasured, 0, std::nullopt, false, ""});
        return verdict;
    }
    verdict.measured = true;
    const CropMap map(f);
    const std::vector<MeshPoint>& m = f.head.mesh;
    const double mm = kMmPerInch / f.dpi;  // per crop pixel
    const double width_mm = f.output_width * mm;

    // The crown lies on the face's axis (chin to forehead landmark) at its row, the chin at the
    // chin landmark's column.
    const MeshPoint& chin = m[mesh_chin];
    const MeshPoint& forehead = m[mesh_forehead];
    const double axis_dy = forehead.y - chin.y;
    const double crown_x =
        axis_dy != 0 ? chin.x + (forehead.x - chin.x) * (*f.head.crown_y - chin.y) / axis_dy
                     : chin.x;
    const Point3 crown = map(crown_x, *f.head.crown_y);
    const Point3 chin_c = map(chin.x, *f.head.chin_y);
    const Point3 left_eye = map(f.left_eye.x, f.left_eye.y);
    const Point3 right_eye = map(f.right_eye.x, f.right_eye.y);
    const Point3 eyes = middle(left_eye, right_eye);

    verdict.rules.push_back(
        judged("head height", (chin_c.y - crown.y) * mm, rules.head_height_mm, "mm"));
    verdict.rules.push_back(
        judged("eye line", (f.output_height - eyes.y) * mm, rules.eye_height_mm, "mm"));
    verdict.rules.push_back(judged("crown margin", crown.y * mm, rules.crown_margin_mm, "mm"));

    // The midline by the forehead, the root of the nose and the chin: points of the face's plane
    // that a turn of the head moves less than the nose tip.
    const double midline_x = (map(m[mesh_forehead]).x + map(m[168]).x + map(m[mesh_chin]).x) / 3;
    verdict.rules.push_back(judged("centring", (midline_x - f.output_width / 2.0) * mm,
                                   Band{-kCentringShare * width_mm, kCentringShare * width_mm},
                                   "mm"));

    // The eyes' corners: the subject's right eye is on the picture's left.
    const Point3 eye_l = middle(map(m[33]), map(m[133]));
    const Point3 eye_r = middle(map(m[263]), map(m[362]));
    verdict.rules.push_back(
        judged("roll", degrees(std::atan2(eye_r.y - eye_l.y, eye_r.x - eye_l.x)), kRoll,
               "degrees"));

    // The pose by the plane of the outer eye corners and the mouth's corners, which faces the
    // camera on a frontal face (within a few degrees on the test photographs): its normal's lean
    // sideways is the yaw (positive: turned to the picture's right), up or down the pitch
    // (positive: looking down). z grows away from the camera.
    {
        const Point3 outer_l = map(m[33]), outer_r = map(m[263]);
        const Point3 mouth_l = map(m[61]), mouth_r = map(m[291]);
        const Point3 across{outer_r.x - outer_l.x, outer_r.y - outer_l.y, outer_r.z - outer_l.z};
        const Point3 em = middle(outer_l, outer_r), mm3 = middle(mouth_l, mouth_r);
        const Point3 up{em.x - mm3.x, em.y - mm3.y, em.z - mm3.z};
        const Point3 n{across.y * up.z - across.z * up.y, across.z * up.x - across.x * up.z,
                       across.x * up.y - across.y * up.x};
        verdict.rules.push_back(judged("yaw", degrees(std::atan2(n.x, -n.z)), kYaw, "degrees"));
        verdict.rules.push_back(
            judged("pitch", degrees(std::atan2(n.y, -n.z)), kPitch, "degrees"));
    }

    auto ratio = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        const double across = distance(map(m[c]), map(m[d]));
        return across > 0 ? distance(map(m[a]), map(m[b])) / across : 0.0;
    };
    // The narrower eye: one shut eye is a fault.
    const double open = std::min(ratio(159, 145, 33, 133), ratio(386, 374, 263, 362));
    verdict.rules.push_back(judged("eyes open", open, kEyesOpen, ""));
    verdict.rules.push_back(judged("mouth closed", ratio(13, 14, 61, 291), kMouthClosed, ""));

    if (f.head.background) {
        verdict.rules.push_back(
            judged("background light", f.head.background->mean, kBackgroundLight, ""));
        verdict.rules.push_back(
            judged("background plain", f.head.background->spread, kBackgroundPlain, ""));
    }
    verdict.rules.push_back(
        judged("eye distance", distance(left_eye, right_eye), kEyeDistance, "px"));
    verdict.rules.push_back(judged("enlargement", f.enlargement, kEnlargement, "x"));

    verdict.meets = true;
    for (const RuleResult& r : verdict.rules) verdict.meets = verdict.meets && r.pass;
    return verdict;
}

namespace {

std::string number(double value, const std::string& unit) {
    if (unit == "mm" || unit == "degrees" || unit == "x" || unit.empty()) {
        return unit.empty() ? fmt::format("{:.2f}", value) : fmt::format("{:.1f}", value);
    }
    return fmt::format("{:.0f}", value);
}

}  // namespace

std::string rule_text(const RuleResult& r) {
    if (r.rule == kRuleNotMeasured) return r.rule;
    std::string text = r.rule + " " + number(r.value, r.unit);
    if (!r.unit.empty() && r.unit != "x") text += " " + r.unit;
    if (r.unit == "x") text += "x";
    if (r.band) {
        if (r.band->max == kInf) {
            text += " (at least " + number(r.band->min, r.unit) + ")";
        } else if (r.band->min == 0 && r.unit != "mm") {
            text += " (at most " + number(r.band->max, r.unit) + ")";
        } else {
            text += " (" + number(r.band->min, r.unit) + " to " + number(r.band->max, r.unit) + ")";
        }
    }
    return text;
}

std::string failed_rules_text(const Verdict& verdict) {
    std::string text;
    for (const RuleResult& r : verdict.rules) {
        if (r.pass) continue;
        if (!text.empty()) text += ", ";
        text += rule_text(r);
    }
    return text;
}

}  // namespace portrayer::img_proc
