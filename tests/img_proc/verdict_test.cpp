/*
 * Checks how judge_crop turns head landmarks, crown and chin rows and a crop frame into named
 * measurements in millimetres, pixels, degrees or ratios, and passes or fails them against a
 * document's bands. The tests start from one synthetic face that meets the rules: frontal_mesh
 * feeds good_facts, a test changes a copy and judges it against passport(), and failed() or rule()
 * picks results out of the verdict. The expected numbers derive from that geometry, so moving a
 * landmark or the frame shifts expectations in several tests. The last tests cover the printed
 * text and the building of a CropFrame.
 */
#include "img_proc/verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <set>
#include <string>

namespace portrayer::img_proc {
namespace {

constexpr double kPi = std::numbers::pi;

// A frontal, level face about (200, 200) with its z flat: eyes open, mouth closed.
std::vector<MeshPoint> frontal_mesh() {
    // Landmarks not set below stay at the centre of the face. The set ones mirror each other about
    // x = 200, which is what makes yaw, roll and centring come out as zero.
    std::vector<MeshPoint> m(mesh_point_count, MeshPoint{200, 200, 0});
    m[mesh_forehead] = {200, 100, 0};
    m[mesh_chin] = {200, 300, 0};
    m[168] = {200, 170, 0};
    m[mesh_cheek_left] = {130, 200, 0};
    m[mesh_cheek_right] = {270, 200, 0};
    m[33] = {150, 170, 0};   // the eye on the picture's left: outer, inner corner, lids
    m[133] = {185, 170, 0};
    m[159] = {167.5, 164, 0};
    m[145] = {167.5, 176, 0};
    m[263] = {250, 170, 0};  // the other eye
    m[362] = {215, 170, 0};
    m[386] = {232.5, 164, 0};
    m[374] = {232.5, 176, 0};
    m[61] = {170, 250, 0};  // mouth corners, inner and outer lip lines
    m[291] = {230, 250, 0};
    m[13] = {200, 249, 0};
    m[14] = {200, 251, 0};
    m[0] = {200, 240, 0};
    m[17] = {200, 262, 0};
    return m;
}

// The eye band is a height above the bottom edge of the picture: the good face has its eyes about
// 25.4 mm up, inside 24 to 30.
DocumentRules passport() {
    return DocumentRules{"test-passport", 35, 45, 300, Band{32, 36}, Band{24, 30}, std::nullopt};
}

// The frontal face with its crown 40 pixels above the forehead landmark, cropped upright to
// 413 × 531 pixels (35 × 45 mm at 300 dpi) so that its head is 34 mm high, the crown 4 mm below
// the top, on a light plain wall.
CropFacts good_facts() {
    CropFacts f;
    f.head.mesh = frontal_mesh();
    f.head.presence = 1;
    f.head.crown_y = 60;
    f.head.chin_y = 300;
    f.head.background = BackgroundFacts{240, 3, 5000};
    f.output_width = 413;
    f.output_height = 531;
    f.dpi = 300;
    // Crown row 60 to chin row 300 is 240 picture pixels, and 34 mm at 300 dpi is about 401.6
    // output pixels, so the scale is about 1.673.
    const double scale = 34 / 25.4 * 300 / 240;  // output pixels per picture pixel
    // The 4 mm margin is about 28.2 picture pixels, which puts the top edge near 32.3. The extra
    // half is because the frame counts from pixel edges and the landmarks from pixel centres.
    const double top = 60.5 - 4 / 25.4 * 300 / scale;
    f.frame = CropFrame{200.5, top + 531 / scale / 2, 413 / scale, 531 / scale, 0};
    f.enlargement = scale;
    f.left_eye = {167.5, 170};
    f.right_eye = {232.5, 170};
    return f;
}

// Every point turned by `degrees` about (cx, cy) on the picture (clockwise, y down).
void turn_picture(CropFacts& f, double degrees, double cx = 200, double cy = 200) {
    // Both offsets are taken before x is overwritten, since the new y needs the old x. A point to
    // the right of the centre moves down for a positive angle.
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    auto turn = [&](double& x, double& y) {
        const double dx = x - cx, dy = y - cy;
        x = cx + dx * c - dy * s;
        y = cy + dx * s + dy * c;
    };
    for (MeshPoint& p : f.head.mesh) turn(p.x, p.y);
    turn(f.left_eye.x, f.left_eye.y);
    turn(f.right_eye.x, f.right_eye.y);
    // The crown and chin rows, as the head measure gives them, follow the face's axis.
    double crown_x = 200, crown_y = *f.head.crown_y, chin_x = 200, chin_y = *f.head.chin_y;
    // Both points start on the axis x = 200 and only their rows are kept. At 15 degrees about
    // (200, 200) the rows go from 60 and 300 to about 64.8 and 296.6.
    turn(crown_x, crown_y);
    turn(chin_x, chin_y);
    f.head.crown_y = crown_y;
    f.head.chin_y = chin_y;
}

// The head turned in depth about a vertical axis (yaw) or a horizontal one (pitch).
void turn_in_depth(CropFacts& f, double degrees, bool vertical_axis) {
    // Only the mesh turns; the crown and chin rows and the eye centres stay, so head height and
    // eye distance are unaffected. With z flat at first, a 15 degree yaw takes the cheek at x =
    // 270 to about 267.6 with z about -18.1.
    const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
    for (MeshPoint& p : f.head.mesh) {
        double& a = vertical_axis ? p.x : p.y;
        const double d = a - 200, z = p.z;
        a = 200 + d * c + z * s;
        p.z = -d * s + z * c;
    }
}

// A set, so that cases compare which rules failed and not their order.
std::set<std::string> failed(const Verdict& v) {
    std::set<std::string> names;
    for (const RuleResult& r : v.rules) {
        if (!r.pass) names.insert(r.rule);
    }
    return names;
}

// The result refers into the verdict, which must outlive it. An absent rule gives a static entry
// whose NAN value fails any EXPECT_NEAR and whose name lets a test assert the absence.
const RuleResult& rule(const Verdict& v, const std::string& name) {
    for (const RuleResult& r : v.rules) {
        if (r.rule == name) return r;
    }
    static const RuleResult none{"(missing)", NAN, std::nullopt, false, ""};
    return none;
}

TEST(JudgeCrop, MeasuresTheWrittenCropInMillimetres) {
    const Verdict v = judge_crop(passport(), good_facts());
    ASSERT_TRUE(v.measured);
    EXPECT_TRUE(v.meets) << failed_rules_text(v);
    EXPECT_NEAR(rule(v, "head height").value, 34, 0.01);
    // 531 pixels are 44.96 mm; less 4 mm and 15.58 mm, the eye line is about 25.4 mm above the
    // bottom edge.
    EXPECT_NEAR(rule(v, "crown margin").value, 4, 0.01);
    // The eyes 110 picture pixels below the crown: 4 mm + 110 / 240 of 34 mm below the top.
    EXPECT_NEAR(rule(v, "eye line").value, 531 * 25.4 / 300 - 4 - 110.0 / 240 * 34,
                0.1);
    EXPECT_NEAR(rule(v, "centring").value, 0, 0.01);
    EXPECT_NEAR(rule(v, "roll").value, 0, 1e-9);
    EXPECT_NEAR(rule(v, "yaw").value, 0, 1e-9);
    EXPECT_NEAR(rule(v, "pitch").value, 0, 1e-9);
    // Lid gap 176 - 164 over eye width 185 - 150; below, lip gap 251 - 249 over mouth width 230 -
    // 170.
    EXPECT_NEAR(rule(v, "eyes open").value, 12.0 / 35, 1e-9);
    EXPECT_NEAR(rule(v, "mouth closed").value, 2.0 / 60, 1e-9);
    EXPECT_NEAR(rule(v, "eye distance").value, 65 * good_facts().enlargement, 1e-6);
    EXPECT_EQ(rule(v, "head height").band, (Band{32, 36}));
    EXPECT_EQ(rule(v, "head height").unit, "mm");
    EXPECT_EQ(failed_rules_text(v), "");
}

TEST(JudgeCrop, FailsTheRulesAFaultBreaks) {
    struct Case {
        const char* name;
        std::function<void(CropFacts&)> change;
        std::set<std::string> failing;
    };
    const std::vector<Case> cases = {
        {"level frontal face", [](CropFacts&) {}, {}},
        {"rolled 15 degrees", [](CropFacts& f) { turn_picture(f, 15); }, {"roll"}},
        {"rolled 6 degrees", [](CropFacts& f) { turn_picture(f, 6); }, {}},
        {"turned sideways 15 degrees", [](CropFacts& f) { turn_in_depth(f, 15, true); }, {"yaw"}},
        {"looking down 15 degrees", [](CropFacts& f) { turn_in_depth(f, 15, false); }, {"pitch"}},
        {"eyes closed",
         [](CropFacts& f) {
             // The lid gap falls from 12 to 2, a ratio of about 0.06 instead of 0.34. In the next
             // case one eye alone falls to 1 / 35, which must be enough to fail.
             f.head.mesh[159].y = f.head.mesh[386].y = 169;
             f.head.mesh[145].y = f.head.mesh[374].y = 171;
         },
         {"eyes open"}},
        {"one eye closed", [](CropFacts& f) { f.head.mesh[386].y = 169.5; f.head.mesh[374].y = 170.5; },
         {"eyes open"}},
        {"mouth open",
         [](CropFacts& f) {
             // A gap of 16 over a mouth width of 60 gives 0.27.
             f.head.mesh[13].y = 242;
             f.head.mesh[14].y = 258;
         },
         {"mouth closed"}},
        {"head too small: a frame half as large again",
         [](CropFacts& f) {
             // Growing the frame about its centre shrinks the head to 34 / 1.5 = 22.7 mm but
             // leaves the eye line near 24.4 mm, just inside its band, so that rule is not
             // expected to fail.
             f.frame.width *= 1.5;
             f.frame.height *= 1.5;
             // The output size is unchanged, so the scale must drop with the wider frame; the eye
             // distance follows it from about 109 to 73 pixels.
             f.enlargement /= 1.5;
         },
         {"head height", "eye distance"}},
        {"face off centre by a fifth of the width",
         [](CropFacts& f) { f.frame.cx += f.frame.width / 5; },
         {"centring"}},
        {"dark background", [](CropFacts& f) { f.head.background->mean = 80; },
         {"background light"}},
        {"busy background", [](CropFacts& f) { f.head.background->spread = 40; },
         {"background plain"}},
        {"small picture enlarged 3 times",
         [](CropFacts& f) { f.enlargement = 3; },
         {"enlargement"}},
    };
    for (const Case& c : cases) {
        CropFacts facts = good_facts();
        c.change(facts);
        const Verdict v = judge_crop(passport(), facts);
        EXPECT_TRUE(v.measured) << c.name;
        // The whole set must match: a fault that also trips an unrelated rule fails the test.
        EXPECT_EQ(failed(v), c.failing) << c.name << ": " << failed_rules_text(v);
        EXPECT_EQ(v.meets, c.failing.empty()) << c.name;
    }
}

TEST(JudgeCrop, ATurnedFrameMeasuresAlongItsOwnAxes) {
    // The head leans 15 degrees and the frame is turned with it about the same centre: the crop
    // shows the same level face.
    for (const double degrees : {-15.0, 15.0, 40.0}) {
        CropFacts facts = good_facts();
        // From the frame's edge-based coordinates back to those of the landmarks. Turning about
        // this exact point keeps the frame's centre valid, so only its angle has to change.
        const double cx = facts.frame.cx - 0.5, cy = facts.frame.cy - 0.5;
        turn_picture(facts, degrees, cx, cy);
        facts.frame.angle_degrees = degrees;
        const Verdict v = judge_crop(passport(), facts);
        EXPECT_TRUE(v.meets) << degrees << ": " << failed_rules_text(v);
        EXPECT_NEAR(rule(v, "roll").value, 0, 1e-9) << degrees;
        // At 40 degrees the crown and chin rows are only about 184 apart instead of 240, yet the
        // head must still measure 34 mm along the frame's axis.
        EXPECT_NEAR(rule(v, "head height").value, 34, 0.01) << degrees;
        EXPECT_NEAR(rule(v, "crown margin").value, 4, 0.01) << degrees;
    }
}

TEST(JudgeCrop, AHeadWithoutCrownChinOrMeshIsNotMeasured) {
    const std::vector<std::function<void(CropFacts&)>> changes = {
        [](CropFacts& f) { f.head.crown_y.reset(); },
        [](CropFacts& f) { f.head.chin_y.reset(); },
        [](CropFacts& f) { f.head.mesh.clear(); },
        [](CropFacts& f) { f.output_width = 0; },
    };
    for (const auto& change : changes) {
        CropFacts facts = good_facts();
        change(facts);
        const Verdict v = judge_crop(passport(), facts);
        EXPECT_FALSE(v.measured);
        EXPECT_FALSE(v.meets);
        // One entry stands in place of the usual rules, so callers that print failures still get a
        // reason.
        ASSERT_EQ(v.rules.size(), 1U);
        EXPECT_EQ(v.rules[0].rule, "head not measured");
        EXPECT_EQ(failed_rules_text(v), "head not measured");
    }
}

TEST(JudgeCrop, BandsWithoutADocumentBandAreReportedNotJudged) {
    CropFacts facts = good_facts();
    facts.head.background.reset();
    DocumentRules rules = passport();
    rules.eye_height_mm.reset();
    // Moving the frame up by 40 picture pixels lowers the eyes in the crop by about 5.7 mm, to
    // 19.7 mm.
    facts.frame.cy -= 40;  // the eyes far too low for the band the document no longer has
    const Verdict v = judge_crop(rules, facts);
    EXPECT_FALSE(rule(v, "eye line").band);
    EXPECT_TRUE(rule(v, "eye line").pass);
    // Without background facts the rule is left out of the verdict, not reported as failed.
    EXPECT_EQ(rule(v, "background plain").rule, "(missing)");
}

TEST(RuleText, NamesTheValueAndItsBand) {
    CropFacts facts = good_facts();
    facts.frame.width *= 1.5;
    facts.frame.height *= 1.5;
    facts.head.mesh[13].y = 242;
    facts.head.mesh[14].y = 258;
    const Verdict v = judge_crop(passport(), facts);
    // A band with two limits prints as a range, one with only an upper limit as "at most".
    EXPECT_EQ(rule_text(rule(v, "head height")), "head height 22.7 mm (32.0 to 36.0)");
    EXPECT_EQ(rule_text(rule(v, "mouth closed")), "mouth closed 0.27 (at most 0.14)");
    // rfind from position 0 is a prefix test: head height comes first, and other failures may
    // follow it.
    EXPECT_EQ(failed_rules_text(v).rfind("head height 22.7 mm", 0), 0U) << failed_rules_text(v);
}

TEST(CropFrame, AnUprightFrameIsItsRectangle) {
    // The rectangle is given by its corner and size, the frame by its centre: 10 + 100 / 2 = 60
    // and 20 + 200 / 2 = 120.
    EXPECT_EQ(crop_frame(geometry::RectFx{10, 20, 100, 200}), (CropFrame{60, 120, 100, 200, 0}));
    // The direction is given as cosine 0.5 and sine √3 / 2, which is 60 degrees.
    const CropFrame turned = crop_frame(geometry::TurnedFrame{50, 60, 30, 40, 0.5, std::sqrt(3) / 2, false});
    EXPECT_NEAR(turned.angle_degrees, 60, 1e-9);
}

}  // namespace
}  // namespace portrayer::img_proc
