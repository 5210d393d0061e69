#include "geometry/geometry.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>

namespace portrayer::geometry {
namespace {

TEST(FormatDouble, ShortestRoundTripWithFractionalPart) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {640.0, "640.0"},
        {-1.5, "-1.5"},
        {231.65999999999997, "231.65999999999997"},
        {52.400000000000006, "52.400000000000006"},
        {1000.0 / 3.0, "333.3333333333333"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {0.0001, "0.0001"},
        {1.5e-7, "1.5e-7"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text);
}

TEST(RectFx, TextForm) {
    EXPECT_EQ(to_string(RectFx{0, 0, 640, 480}), "RectFx { x: 0.0, y: 0.0, w: 640.0, h: 480.0 }");
    EXPECT_EQ(to_string(RectFx{-16, -25, 152, 202}),
              "RectFx { x: -16.0, y: -25.0, w: 152.0, h: 202.0 }");
}

struct CropCase {
    const char* what;
    double W, H;
    RectFx face;
    double zoom, width_ratio, height_ratio, horizontal_offset, vertical_offset;
    RectFx frame;
    bool not_fit;
};

// Defaults: zoom 50, ratio 3 : 4, offsets 50 and 42. Expected values are exact doubles.
const CropCase kCropCases[] = {
    {"defaults", 1000, 1000, {400, 300, 200, 200}, 50, 3, 4, 50, 42, {350, 232, 300, 400}, false},
    {"horizontal_offset 60", 1000, 1000, {400, 300, 200, 200}, 50, 3, 4, 60, 42,
     {380, 232, 300, 400}, false},
    {"vertical_offset 50", 1000, 1000, {400, 300, 200, 200}, 50, 3, 4, 50, 50,
     {350, 200, 300, 400}, false},
    {"zoom 25", 1000, 1000, {400, 300, 200, 200}, 25, 3, 4, 50, 42, {200, 64, 600, 800}, false},
    {"ratio 1:1", 1000, 1000, {400, 300, 200, 200}, 50, 1, 1, 50, 42, {300, 232, 400, 400}, false},
    {"odd face height", 1000, 1000, {400, 300, 200, 201}, 50, 3, 4, 50, 42,
     {349.25, 231.65999999999997, 301.5, 402}, false},
    {"640x480", 640, 480, {250, 100, 140, 140}, 50, 3, 4, 50, 42,
     {215, 52.400000000000006, 210, 280}, false},
    {"moved from -15,-24", 640, 480, {10, 10, 100, 100}, 50, 3, 4, 50, 42, {0, 0, 150, 200}, true},
    {"bottom right corner", 1000, 1000, {990, 990, 20, 20}, 50, 3, 4, 50, 42,
     {970, 960, 30, 40}, true},
    {"shrunk to width, then moved", 250, 1000, {100, 300, 100, 200}, 50, 3, 4, 50, 42,
     {0, 260, 250, 333.3333333333333}, true},
    {"shrunk to height", 1000, 300, {400, 100, 100, 200}, 50, 3, 4, 50, 42, {337.5, 0, 225, 300},
     true},
    {"shrunk twice", 400, 400, {0, 0, 400, 400}, 50, 3, 4, 50, 42, {50, 0, 300, 400}, true},
    {"minimum size", 3, 3, {0, 0, 3, 3}, 50, 3, 4, 50, 42, {0.375, 0, 5, 5}, true},
};

TEST(ComputeCrop, TableHoldsBitForBit) {
    for (const auto& c : kCropCases) {
        const Crop crop = compute_crop(c.W, c.H, c.face, c.zoom, c.width_ratio, c.height_ratio,
                                       c.horizontal_offset, c.vertical_offset);
        EXPECT_EQ(to_string(crop.frame), to_string(c.frame)) << c.what;
        // Bit-for-bit, not just equal text.
        EXPECT_EQ(crop.frame, c.frame) << c.what;
        EXPECT_EQ(crop.not_fit, c.not_fit) << c.what;
    }
}

TEST(ComputeCrop, MarginEndingOnPictureEdgeFits) {
    // Defaults on a face 200 high: frame 300 x 400 centred horizontally, face centre 42 % below
    // the top. Face at x 400 gives frame x 350, margin x 349; a 1000 x 1000 picture leaves room.
    // Shift the face so that the margin rectangle starts exactly at 0, then one pixel further.
    const auto crop_at = [](double fx, double fy, double W, double H) {
        return compute_crop(W, H, RectFx{fx, fy, 200, 200}, 50, 3, 4, 50, 42);
    };
    // Left edge: frame x = fx - 50, margin x = fx - 51.
    EXPECT_FALSE(crop_at(51, 300, 1000, 1000).not_fit);
    EXPECT_TRUE(crop_at(50, 300, 1000, 1000).not_fit);
    // Right edge: margin right = fx - 51 + 302 = fx + 251.
    EXPECT_FALSE(crop_at(749, 300, 1000, 1000).not_fit);
    EXPECT_TRUE(crop_at(750, 300, 1000, 1000).not_fit);
    // Top edge: frame y = fy - 68, margin y = fy - 69.
    EXPECT_FALSE(crop_at(400, 69, 1000, 1000).not_fit);
    EXPECT_TRUE(crop_at(400, 68, 1000, 1000).not_fit);
    // Bottom edge: margin bottom = fy - 69 + 402 = fy + 333.
    EXPECT_FALSE(crop_at(400, 667, 1000, 1000).not_fit);
    EXPECT_TRUE(crop_at(400, 668, 1000, 1000).not_fit);
}

TEST(ComputeCrop, ZeroDivisorsGiveNotANumberWithoutFailing) {
    // Every comparison with NaN is false, so nothing is clamped and the fit test passes.
    const Crop zoom0 = compute_crop(640, 480, RectFx{10, 10, 100, 100}, 0, 3, 4, 50, 42);
    EXPECT_EQ(to_string(zoom0.frame), "RectFx { x: NaN, y: NaN, w: NaN, h: NaN }");
    EXPECT_FALSE(zoom0.not_fit);
    const Crop ratio0 = compute_crop(640, 480, RectFx{10, 10, 100, 100}, 50, 3, 0, 50, 42);
    EXPECT_EQ(to_string(ratio0.frame), "RectFx { x: NaN, y: 60.0, w: NaN, h: 5.0 }");
}

class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
        sink_->set_pattern("%n|%l|%v");
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        logger->set_level(spdlog::level::debug);
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink() const { return sink_; }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST(ComputeCrop, LogsFitTestAtDebugWithGeometryTarget) {
    CapturedLog log;
    (void)compute_crop(640, 480, RectFx{10, 10, 100, 100}, 50, 3, 4, 50, 42);
    const auto msgs = log.sink()->last_raw();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].level, spdlog::level::debug);
    EXPECT_STREQ(msgs[0].source.funcname, "portrayer::geometry");
    EXPECT_EQ(std::string(msgs[0].payload.data(), msgs[0].payload.size()),
              "not_fit res: true, RectFx { x: 0.0, y: 0.0, w: 640.0, h: 480.0 }, "
              "RectFx { x: -16.0, y: -25.0, w: 152.0, h: 202.0 }");
}

}  // namespace
}  // namespace portrayer::geometry

namespace portrayer::geometry {
namespace {

// Unturned and inside the picture, the turned frame is compute_crop's frame; turned, its corners
// stay inside the picture, shrunk about the face's centre (the face keeps its place in the frame).
TEST(TurnedFrame, ConfiguredFrameAlongTheTurnedAxesShrunkAboutTheFace) {
    const RectFx face{400, 300, 200, 200};
    const auto level = turned_frame(1000, 1000, face, 1, 0, 50, 3, 4, 50, 42);
    ASSERT_TRUE(level);
    const Crop crop = compute_crop(1000, 1000, face, 50, 3, 4, 50, 42);
    EXPECT_DOUBLE_EQ(level->w, crop.frame.w);
    EXPECT_DOUBLE_EQ(level->h, crop.frame.h);
    EXPECT_DOUBLE_EQ(level->cx, crop.frame.x + crop.frame.w / 2);
    EXPECT_DOUBLE_EQ(level->cy, crop.frame.y + crop.frame.h / 2);
    EXPECT_FALSE(level->not_fit);

    struct Case {
        RectFx face;
        double degrees;
        bool not_fit;
    };
    const Case cases[] = {
        {{400, 300, 200, 200}, 10, false}, {{400, 300, 200, 200}, -14, false},
        {{20, 30, 120, 120}, 9, true},      // top left corner
        {{850, 800, 120, 120}, -12, true},  // bottom right corner
        {{300, 0, 400, 400}, 5, true},      // taller than the picture allows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        const double a = c.degrees * 3.14159265358979323846 / 180;
        const auto f = turned_frame(1000, 1000, c.face, std::cos(a), std::sin(a), 50, 3, 4, 50, 42);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->not_fit, c.not_fit);
        EXPECT_NEAR(f->w / f->h, 0.75, 1e-12);
        for (const double su : {-0.5, 0.5}) {
            for (const double sv : {-0.5, 0.5}) {
                const double x = f->cx + su * f->w * f->cos - sv * f->h * f->sin;
                const double y = f->cy + su * f->w * f->sin + sv * f->h * f->cos;
                EXPECT_GE(x, -1e-9);
                EXPECT_LE(x, 1000 + 1e-9);
                EXPECT_GE(y, -1e-9);
                EXPECT_LE(y, 1000 + 1e-9);
            }
        }
        // The face's centre, seen along the frame's axes, sits where the offsets put it: half way
        // across and 42 % of the height below the top edge.
        const double dx = c.face.x + c.face.w / 2 - f->cx, dy = c.face.y + c.face.h / 2 - f->cy;
        EXPECT_NEAR(dx * f->cos + dy * f->sin, 0, 1e-9);
        EXPECT_NEAR(-dx * f->sin + dy * f->cos + f->h / 2, 0.42 * f->h, 1e-9);
    }
    // A face whose centre lies outside the picture leaves no frame.
    EXPECT_FALSE(turned_frame(1000, 1000, {-300, 100, 200, 200}, 1, 0, 50, 3, 4, 50, 42));
}

}  // namespace
}  // namespace portrayer::geometry

namespace portrayer::geometry {
namespace {

// A head in a 1000 x 1000 picture: crown at 200, chin at 540 (340 pixels), eyes at 370, on the
// midline x = 500, turned by `degrees` about the eyes' middle.
HeadPoints synthetic_head(double degrees = 0, double shift_y = 0) {
    const double a = degrees * 3.14159265358979323846 / 180, c = std::cos(a), s = std::sin(a);
    const auto at = [&](double x, double y) {
        const double dx = x - 500, dy = y - 370;
        return std::pair{500 + dx * c - dy * s, 370 + shift_y + dx * s + dy * c};
    };
    const auto [crx, cry] = at(500, 200);
    const auto [chx, chy] = at(500, 540);
    const auto [ex, ey] = at(500, 370);
    const auto [mx, my] = at(500, 380);
    return HeadPoints{crx, cry, chx, chy, ex, ey, mx, my};
}

// Where a picture point lands on the print, in millimetres from its left and bottom edges.
std::pair<double, double> on_print(const TurnedFrame& f, const PrintBands& b, double x, double y) {
    const double dx = x - f.cx, dy = y - f.cy;
    const double u = dx * f.cos + dy * f.sin, v = -dx * f.sin + dy * f.cos;
    return {(u / f.w + 0.5) * b.width_mm, (0.5 - v / f.h) * b.height_mm};
}

TEST(HeadFrame, TheBandsMiddlesLandWhereTheyShould) {
    struct Case {
        const char* what;
        PrintBands bands;
        double degrees;
    };
    const Case cases[] = {
        {"head band only: the slack split evenly", {35, 45, 34, {}, {}}, 0},
        {"eye line", {50.8, 50.8, 30, 31.5, {}}, 0},
        {"crown margin", {33, 48, 30.5, {}, 4}, 0},
        {"eye line before crown margin", {33, 48, 30.5, 30, 4}, 0},
        {"turned by 8 degrees", {50.8, 50.8, 30, 31.5, {}}, 8},
        {"turned by -12 degrees", {35, 45, 34, {}, {}}, -12},
    };
    for (const Case& c : cases) {
        const HeadPoints head = synthetic_head(c.degrees);
        const double a = c.degrees * 3.14159265358979323846 / 180;
        const std::optional<TurnedFrame> f =
            head_frame(1000, 1000, head, c.bands, std::cos(a), std::sin(a));
        ASSERT_TRUE(f) << c.what;
        EXPECT_FALSE(f->not_fit) << c.what;
        EXPECT_NEAR(f->w / f->h, c.bands.width_mm / c.bands.height_mm, 1e-12) << c.what;
        // At 300 dpi a pixel of the print is 0.085 mm: every place within a tenth of that.
        const double pixel = 25.4 / 300 / 10;
        const auto crown = on_print(*f, c.bands, head.crown_x, head.crown_y);
        const auto chin = on_print(*f, c.bands, head.chin_x, head.chin_y);
        const auto eyes = on_print(*f, c.bands, head.eye_x, head.eye_y);
        const auto mid = on_print(*f, c.bands, head.mid_x, head.mid_y);
        EXPECT_NEAR(crown.second - chin.second, c.bands.head_mm, pixel) << c.what;
        EXPECT_NEAR(mid.first, c.bands.width_mm / 2, pixel) << c.what;
        if (c.bands.eye_mm) {
            EXPECT_NEAR(eyes.second, *c.bands.eye_mm, pixel) << c.what;
        } else if (c.bands.crown_mm) {
            EXPECT_NEAR(c.bands.height_mm - crown.second, *c.bands.crown_mm, pixel) << c.what;
        } else {
            EXPECT_NEAR(c.bands.height_mm - crown.second, chin.second, pixel) << c.what;
        }
    }
}

TEST(HeadFrame, UprightFrameRectangle) {
    // 340 pixels for 34 mm: 10 pixels a millimetre; 5.5 mm above the crown.
    const std::optional<TurnedFrame> f =
        head_frame(1000, 1000, synthetic_head(), PrintBands{35, 45, 34, {}, {}}, 1, 0);
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->cx - f->w / 2, 325);
    EXPECT_DOUBLE_EQ(f->cy - f->h / 2, 145);
    EXPECT_DOUBLE_EQ(f->w, 350);
    EXPECT_DOUBLE_EQ(f->h, 450);
}

TEST(HeadFrame, AFrameThePictureCannotHoldIsMovedOrShrunkAndSaysSo) {
    const PrintBands eu{35, 45, 34, {}, {}};
    struct Case {
        const char* what;
        double width, height, shift_y;
        double left, top, w, h;  // the frame returned
    };
    const Case cases[] = {
        // The crown 20 pixels below the top: the frame's top would be at -35.
        {"moved down to the top edge", 1000, 1000, -180, 325, 0, 350, 450},
        {"moved up to the bottom edge", 1000, 550, 0, 325, 100, 350, 450},
        {"moved in from the right edge", 600, 1000, 0, 250, 145, 350, 450},
        // 400 pixels high: shrunk to 400 / 450 about its centre, then moved.
        {"shrunk to the picture's height", 1000, 400, 0, 344.44444444444446, 0,
         311.11111111111114, 400},
    };
    for (const Case& c : cases) {
        const std::optional<TurnedFrame> f =
            head_frame(c.width, c.height, synthetic_head(0, c.shift_y), eu, 1, 0);
        ASSERT_TRUE(f) << c.what;
        EXPECT_TRUE(f->not_fit) << c.what;
        EXPECT_NEAR(f->cx - f->w / 2, c.left, 1e-9) << c.what;
        EXPECT_NEAR(f->cy - f->h / 2, c.top, 1e-9) << c.what;
        EXPECT_NEAR(f->w, c.w, 1e-9) << c.what;
        EXPECT_NEAR(f->h, c.h, 1e-9) << c.what;
    }
    // A turned frame stays inside by its corners.
    const double a = 10 * 3.14159265358979323846 / 180;
    const std::optional<TurnedFrame> t =
        head_frame(1000, 1000, synthetic_head(10, -180), eu, std::cos(a), std::sin(a));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->not_fit);
    for (const double su : {-0.5, 0.5}) {
        for (const double sv : {-0.5, 0.5}) {
            const double y = t->cy + (su * t->w * t->sin + sv * t->h * t->cos);
            EXPECT_GE(y, -1e-9);
        }
    }
}

TEST(HeadFrame, NoFrameForAHeadWithoutHeight) {
    HeadPoints upside = synthetic_head();
    std::swap(upside.crown_y, upside.chin_y);
    HeadPoints flat = synthetic_head();
    flat.chin_y = flat.crown_y;
    HeadPoints nan = synthetic_head();
    nan.crown_y = std::numeric_limits<double>::quiet_NaN();
    for (const HeadPoints& head : {upside, flat, nan}) {
        EXPECT_FALSE(head_frame(1000, 1000, head, PrintBands{35, 45, 34, {}, {}}, 1, 0));
    }
}

}  // namespace
}  // namespace portrayer::geometry
