/*
 * Checks the portrait pipeline at three depths: its pure helpers, the steps after detection with
 * faces handed in, and full runs from file bytes. The pure parts use tables of cases with worked
 * numbers. The middle part feeds synthetic or corpus pictures to `crop_portrait` and reads the
 * result back by parsing or decoding the JPEG and by comparing captured log lines, so the wording
 * and order of log messages count as behaviour here. The full runs add a real detector and compare
 * crop sizes with frames recomputed from the corpus index. Where size, colour or encoder settings
 * matter, the expected values are derived independently, through exhaustive encoding, a second
 * resampler or recomputed quantisation tables.
 */
#include "img_proc/pipeline.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;
using ::testing::Contains;
using ::testing::ElementsAre;

// Special values for the rounding and rectangle tables, where conversion to an integer needs a
// defined result for input that no integer can represent.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The score is fixed at 1.0 because selection goes by area; a case that needs differing scores
// builds `face::Face` directly.
face::Face box(int32_t x, int32_t y, uint32_t w, uint32_t h) {
    return face::Face{x, y, w, h, 1.0};
}

// Unwraps a crop for tests that expect one. It returns a value, so the fatal ASSERT macros, which
// need a void function, can't be used: both a pipeline error and a `NoFace` outcome are recorded
// with ADD_FAILURE and give an empty vector. The calling test fails but runs on with those empty
// bytes.
std::vector<uint8_t> jpeg_of(const Result<CropOutcome>& result) {
    if (!result.ok()) {
        ADD_FAILURE() << "pipeline failed: " << result.error().message;
        return {};
    }
    if (!std::holds_alternative<std::vector<uint8_t>>(*result)) {
        ADD_FAILURE() << "no face";
        return {};
    }
    return std::get<std::vector<uint8_t>>(*result);
}

// ---- pure parts

TEST(ChooseFace, LargestAreaWinsAndTheLastAmongEquals) {
    // `chosen` is an index into `faces`, not a face, so equal rectangles can be told apart;
    // nullopt stands for an empty list.
    struct Case {
        const char* name;
        std::vector<face::Face> faces;
        std::optional<size_t> chosen;
    };
    // The wrapping cases pin 32-bit arithmetic for the area. 65536 x 65537 is 2^32 + 65536, which
    // wraps to 65536 and still beats the 10000 of a 100 x 100 face. Widening the multiplication
    // would change the result for 65536 x 65536, whose wrapped area is 0.
    const Case cases[] = {
        {"empty list", {}, std::nullopt},
        {"single face", {box(1, 2, 3, 4)}, 0},
        {"equal areas: the later one", {box(0, 0, 10, 10), box(50, 50, 10, 10)}, 1},
        {"equal areas, different shapes",
         {box(0, 0, 20, 5), box(9, 9, 10, 10), box(5, 5, 4, 25)},
         2},
        {"a smaller later face does not replace",
         {box(0, 0, 30, 30), box(1, 1, 29, 29), box(2, 2, 10, 10)},
         0},
        {"the largest in the middle", {box(0, 0, 5, 5), box(0, 0, 40, 40), box(0, 0, 39, 39)}, 1},
        {"the score plays no part",
         {face::Face{0, 0, 10, 10, 99.0}, face::Face{0, 0, 10, 10, 0.1}},
         1},
        // 65536 x 65536 wraps to an area of 0 in 32 bits, so a 1 x 1 face after it wins.
        {"area wraps in 32 bits", {box(0, 0, 65536, 65536), box(0, 0, 1, 1)}, 1},
        {"a wrapped area can still win", {box(0, 0, 100, 100), box(0, 0, 65536, 65537)}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_face(c.faces), c.chosen) << c.name;
    }
}

TEST(Rounding, HalvesAwayFromZeroWithSaturation) {
    // One input goes through both conversions. They part where the value leaves the unsigned
    // range: -2.5 is -3 as a signed number but 0 as an unsigned one, and 4294967295.5 rounds up to
    // 4294967296, which the 32-bit result holds at 4294967295.
    struct Case {
        double value;
        int64_t as_i64;
        uint32_t as_u32;
    };
    // 0.49999999999999994 is the largest double below 0.5. Rounding by floor(x + 0.5) would give 1
    // for it, since the sum itself rounds to 1.0, so the expected 0 rules that shortcut out.
    const Case cases[] = {
        {0.0, 0, 0},
        {0.5, 1, 1},
        {1.5, 2, 2},
        {2.5, 3, 3},  // not to even
        {231.65999999999997, 232, 232},
        {0.49999999999999994, 0, 0},
        {-0.4, 0, 0},
        {-0.5, -1, 0},
        {-2.5, -3, 0},
        {4294967294.6, 4294967295, 4294967295u},
        {4294967295.5, 4294967296, 4294967295u},
        {1e300, std::numeric_limits<int64_t>::max(), 4294967295u},
        {-1e300, std::numeric_limits<int64_t>::min(), 0},
        {kInf, std::numeric_limits<int64_t>::max(), 4294967295u},
        {-kInf, std::numeric_limits<int64_t>::min(), 0},
        {kNaN, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_to_i64(c.value), c.as_i64) << c.value;
        EXPECT_EQ(round_to_u32(c.value), c.as_u32) << c.value;
    }
}

TEST(PixelRect, RoundsAndClampsIntoThePicture) {
    // `frame` is the fractional rectangle from the geometry, `pw` and `ph` are the picture's size,
    // and `rect` is the left, top, width and height in whole pixels.
    struct Case {
        const char* name;
        geometry::RectFx frame;
        uint32_t pw, ph;
        PixelRect rect;
    };
    // Each side is rounded, the position is held within the picture, and the size is then cut to
    // what remains: left 990 with width 30 in 1000 pixels leaves 10. A position of -20 becomes 0
    // without shortening the width, which stays 50. A left edge of 1200 stops at 1000, where a
    // width of 0 remains, so the rectangle never reaches past the picture.
    const Case cases[] = {
        {"the worked example", {349.25, 231.66, 301.5, 402}, 1000, 1000, {349, 232, 302, 402}},
        {"exact frame", {350, 232, 300, 400}, 1000, 1000, {350, 232, 300, 400}},
        {"minimum size past a 3 x 3 picture", {0.375, 0, 5, 5}, 3, 3, {0, 0, 3, 3}},
        {"reaching past the right and bottom", {990, 995, 30, 40}, 1000, 1000, {990, 995, 10, 5}},
        {"negative position saturates to 0", {-20, -0.6, 50, 60}, 100, 100, {0, 0, 50, 60}},
        {"left of the picture's edge leaves it empty",
         {1200, 10, 50, 50},
         1000,
         1000,
         {1000, 10, 0, 50}},
        {"empty frame from the geometry", {kInf, kInf, -kInf, -kInf}, 640, 480, {640, 480, 0, 0}},
        {"not-a-number gives 0", {kNaN, kNaN, kNaN, kNaN}, 640, 480, {0, 0, 0, 0}},
        {"infinite size is cut back", {10, 20, kInf, kInf}, 640, 480, {10, 20, 630, 460}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pixel_rect(c.frame, c.pw, c.ph), c.rect) << c.name;
    }
}

TEST(CropSettings, DefaultsWhereAbsent) {
    // An empty configuration must give these exact values. Other tests write them out again as 50,
    // 3, 4, 50, 42 when they recompute a frame, so a changed default has to be changed there too.
    const CropSettings defaults = crop_settings(ProcConfig{});
    EXPECT_EQ(defaults.zoom, 50.0);
    EXPECT_EQ(defaults.width_ratio, 3.0);
    EXPECT_EQ(defaults.height_ratio, 4.0);
    EXPECT_EQ(defaults.horizontal_offset, 50.0);
    EXPECT_EQ(defaults.vertical_offset, 42.0);
    EXPECT_EQ(defaults.jpg_quality, 94);

    ProcConfig config;
    // A configured 0 is a value and must not fall back to the default, hence the zeros for one
    // ratio, one offset and the quality. The largest 32-bit number checks the conversion to
    // double, which holds it exactly. Quality 0 passes through unchanged here; a later test shows
    // it taking effect as 1.
    config.zoom = 4294967295u;
    config.width_ratio = 0;
    config.height_ratio = 7;
    config.horizontal_offset = 60;
    config.vertical_offset = 0;
    config.jpg_quality = 0;
    const CropSettings set = crop_settings(config);
    EXPECT_EQ(set.zoom, 4294967295.0);
    EXPECT_EQ(set.width_ratio, 0.0);
    EXPECT_EQ(set.height_ratio, 7.0);
    EXPECT_EQ(set.horizontal_offset, 60.0);
    EXPECT_EQ(set.vertical_offset, 0.0);
    EXPECT_EQ(set.jpg_quality, 0);
}

TEST(CopyRgba, EveryLayoutBecomesRgba) {
    // 3 x 2 pictures; the copy takes the right column of both rows.
    const PixelRect column{2, 0, 1, 2};
    // Pixels lie row by row, so the right column holds the third and sixth values. Gray is
    // repeated into three channels and gets an opaque alpha of 255.
    const Image gray{3, 2, 1, {1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(copy_rgba(gray, column).pixels, (std::vector<uint8_t>{3, 3, 3, 255, 6, 6, 6, 255}));

    // With three bytes per pixel, the column's pixels start at byte 6 in the first row and at byte
    // 15 in the second; the zeros elsewhere would show up if the row stride were wrong.
    const Image rgb{3, 2, 3, {0, 0, 0, 0, 0, 0, 7, 8, 9, 0, 0, 0, 0, 0, 0, 10, 11, 12}};
    EXPECT_EQ(copy_rgba(rgb, column).pixels, (std::vector<uint8_t>{7, 8, 9, 255, 10, 11, 12, 255}));

    Image rgba = flat_image(3, 2, {0, 0, 0, 0});
    // Byte 8 is the third pixel of the first row at four bytes each. Its alpha of 10 must come
    // through as it is, unlike the 255 filled in for layouts without alpha.
    std::copy_n(std::begin({7, 8, 9, 10}), 4, rgba.pixels.begin() + 8);
    const Image copy = copy_rgba(rgba, column);
    EXPECT_EQ(copy.width, 1u);
    EXPECT_EQ(copy.height, 2u);
    EXPECT_EQ(copy.channels, 4u);
    EXPECT_EQ(copy.pixels, (std::vector<uint8_t>{7, 8, 9, 10, 0, 0, 0, 0}));

    // An empty rectangle in the bottom right corner is what `pixel_rect` gives for a frame outside
    // the picture, so the copy has to accept it and produce no pixels.
    EXPECT_TRUE(copy_rgba(gray, PixelRect{3, 2, 0, 0}).pixels.empty());

    // The RGB copy, alpha left out.
    Image out;
    // `out` is shared by the three layouts, so each copy must replace what the one before it left.
    // The cast in the last pair gives the three pairs one type, which the braced list needs:
    // `rgba` isn't const, the other two pictures are.
    for (const auto& [from, want] :
         {std::pair{&gray, std::vector<uint8_t>{3, 3, 3, 6, 6, 6}},
          std::pair{&rgb, std::vector<uint8_t>{7, 8, 9, 10, 11, 12}},
          std::pair{static_cast<const Image*>(&rgba), std::vector<uint8_t>{7, 8, 9, 0, 0, 0}}}) {
        copy_rgb(*from, column, out);
        EXPECT_EQ(out.channels, 3u);
        EXPECT_EQ(out.pixels, want) << from->channels << " channels";
    }
}

// ---- the steps after detection, with faces given

TEST(CropPortrait, DefaultFrameAroundTheFace) {
    LogCapture log;
    const Image picture = flat_image(1000, 1000, {90, 120, 150});
    // At the default zoom of 50 the frame is twice as high as the face: 200 / 0.5 = 400, and 3 : 4
    // makes it 300 wide. The face's centre is (500, 400), so left is 500 - 150 = 350. With a
    // vertical offset of 42 per cent, top is 400 - 0.42 x 400 = 232.
    const std::vector<face::Face> faces = {box(400, 300, 200, 200)};
    Result<CropOutcome> result = crop_portrait(picture, faces, "C:\\in\\a b.jpg", ProcConfig{});
    const JpegInfo info = inspect_jpeg(jpeg_of(result));
    EXPECT_EQ(info.width, 300);
    EXPECT_EQ(info.height, 400);
    // ElementsAre demands exactly these lines in this order: size, face, crop. An extra line
    // logged by the pipeline's module would fail the test.
    EXPECT_THAT(
        img_proc_lines(log),
        ElementsAre("debug portrayer::img_proc [C:\\in\\a b.jpg] size: 1000 1000",
                    "debug portrayer::img_proc [C:\\in\\a b.jpg] face: (400, 300, 200, 200)",
                    "debug portrayer::img_proc [C:\\in\\a b.jpg] crop: (350, 232, 300, 400)"));
}

TEST(CropPortrait, FractionalFrameIsRoundedForTheLogAndTheCut) {
    LogCapture log;
    const Image picture = flat_image(1000, 1000, {10, 20, 30});
    // One more pixel of height makes the frame fractional: 402 high and 301.5 wide, with left 500
    // - 150.75 = 349.25 and top 400.5 - 0.42 x 402 = 231.66. The log and the JPEG must both use
    // the rounded rectangle.
    const std::vector<face::Face> faces = {box(400, 300, 200, 201)};
    Result<CropOutcome> result = crop_portrait(picture, faces, "p.jpg", ProcConfig{});
    const JpegInfo info = inspect_jpeg(jpeg_of(result));
    EXPECT_EQ(info.width, 302);
    EXPECT_EQ(info.height, 402);
    EXPECT_THAT(img_proc_lines(log),
                Contains("debug portrayer::img_proc [p.jpg] crop: (349, 232, 302, 402)"));
}

TEST(CropPortrait, NoFaceWarnsAfterTheSizeLine) {
    LogCapture log;
    const Image picture = flat_image(64, 48, {1, 2, 3});
    Result<CropOutcome> result = crop_portrait(picture, {}, "empty.png", ProcConfig{});
    // A picture without a face is a successful outcome holding `NoFace`, not an error, so callers
    // have to look at the variant after `ok()`.
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(std::holds_alternative<NoFace>(*result));
    EXPECT_THAT(img_proc_lines(log),
                ElementsAre("debug portrayer::img_proc [empty.png] size: 64 48",
                            "warning portrayer::img_proc empty.png face not found"));
}

TEST(CropPortrait, EqualFacesTakeTheLaterOne) {
    LogCapture log;
    const Image picture = flat_image(640, 480, {1, 2, 3});
    // Two faces tie at 3600 pixels and a smaller one of 2500 comes last. The expected second face
    // separates the last among the largest from simply the last in the list.
    const std::vector<face::Face> faces = {box(100, 100, 60, 60), box(300, 120, 60, 60),
                                           box(500, 100, 50, 50)};
    ASSERT_TRUE(crop_portrait(picture, faces, "two.jpg", ProcConfig{}).ok());
    EXPECT_THAT(img_proc_lines(log),
                Contains("debug portrayer::img_proc [two.jpg] face: (300, 120, 60, 60)"));
}

TEST(CropPortrait, FrameThatDoesNotFitIsMovedAndStillCut) {
    LogCapture log;
    const Image picture = flat_image(640, 480, {1, 2, 3});
    // The centre is (60, 60) and the frame 150 x 200, so the ideal position is 60 - 75 = -15 and
    // 60 - 84 = -24. The frame is moved to (0, 0) at its full size rather than trimmed, and the
    // warning follows the crop line.
    const std::vector<face::Face> faces = {box(10, 10, 100, 100)};
    Result<CropOutcome> result = crop_portrait(picture, faces, "edge.jpg", ProcConfig{});
    const JpegInfo info = inspect_jpeg(jpeg_of(result));
    EXPECT_EQ(info.width, 150);
    EXPECT_EQ(info.height, 200);
    EXPECT_THAT(img_proc_lines(log),
                ElementsAre("debug portrayer::img_proc [edge.jpg] size: 640 480",
                            "debug portrayer::img_proc [edge.jpg] face: (10, 10, 100, 100)",
                            "debug portrayer::img_proc [edge.jpg] crop: (0, 0, 150, 200)",
                            "warning portrayer::img_proc edge.jpg - cropped frame doesn't fit"));
}

TEST(CropPortrait, TinyPictureIsCutBackToItsSize) {
    const Image picture = flat_image(3, 3, {200, 200, 200});
    // The face fills the picture, so a frame twice its height can't fit; both sides must come back
    // as the picture's 3 pixels.
    const std::vector<face::Face> faces = {box(0, 0, 3, 3)};
    const JpegInfo info = inspect_jpeg(jpeg_of(crop_portrait(picture, faces, "3x3", ProcConfig{})));
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.height, 3);
}

TEST(CropPortrait, QualityFromTheConfiguration) {
    // `used` is the quality the encoder should end up with: absent means the default 94, and
    // configured values are held within 1 to 100, so 0 acts as 1 and 255 as 100.
    struct Case {
        std::optional<uint8_t> configured;
        int used;
    };
    const Case cases[] = {{std::nullopt, 94}, {0, 1},     {1, 1},    {60, 60},
                          {100, 100},         {101, 100}, {255, 100}};
    const Image picture = flat_image(100, 100, {1, 2, 3});
    const std::vector<face::Face> faces = {box(40, 30, 20, 20)};
    for (const Case& c : cases) {
        ProcConfig config;
        config.jpg_quality = c.configured;
        const JpegInfo info = inspect_jpeg(jpeg_of(crop_portrait(picture, faces, "q", config)));
        // A JPEG has no field for its quality, so the test recognises it by the quantisation
        // tables, comparing both with tables scaled independently for the expected quality.
        ASSERT_EQ(info.quant_tables.size(), 2u);
        EXPECT_EQ(info.quant_tables[0], scaled_annex_k_table(false, c.used)) << c.used;
        EXPECT_EQ(info.quant_tables[1], scaled_annex_k_table(true, c.used)) << c.used;
        ASSERT_EQ(info.components.size(), 3u);
    }
}

TEST(CropPortrait, GrayPictureGivesAColourJpeg) {
    // One channel per pixel goes in, yet the file must have three components, each decoding to
    // about 77 so that the result stays neutral gray.
    const Image picture = flat_image(100, 100, {77});
    const std::vector<face::Face> faces = {box(40, 30, 20, 20)};
    const std::vector<uint8_t> jpeg = jpeg_of(crop_portrait(picture, faces, "g", ProcConfig{}));
    EXPECT_EQ(inspect_jpeg(jpeg).components.size(), 3u);
    const Image back = decode_rgb(jpeg);
    // Stops the test before the indexing below if decoding gave nothing.
    ASSERT_FALSE(back.pixels.empty());
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(back.pixels[ch], 77, 1);
}

TEST(CropPortrait, TransparentPngKeepsItsColours) {
    // Every pixel fully transparent: the colour channels, not the transparency, make the JPEG.
    PngLayout layout{40, 40, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {}, {}, {}};
    // Alpha is 0 throughout, so blending with a background would replace the colour entirely. The
    // expected values near 200, 30 and 60 show that alpha is dropped, not applied.
    for (int i = 0; i < 40 * 40; ++i) layout.samples.insert(layout.samples.end(), {200, 30, 60, 0});
    Result<Image> picture = decode_image(make_png(layout));
    ASSERT_TRUE(picture.ok());
    const std::vector<face::Face> faces = {box(10, 10, 20, 20)};
    const Image back =
        decode_rgb(jpeg_of(crop_portrait(*picture, faces, "alpha.png", ProcConfig{})));
    ASSERT_FALSE(back.pixels.empty());
    EXPECT_NEAR(back.pixels[0], 200, 2);
    EXPECT_NEAR(back.pixels[1], 30, 2);
    EXPECT_NEAR(back.pixels[2], 60, 2);
}

TEST(CropPortrait, CropBeyondJpegSizeFieldsIsTheEncodersError) {
    // A very wide frame on a 70000-pixel-wide picture: the crop keeps the picture's width.
    const Image picture = flat_image(70000, 8, {1, 2, 3});
    // The face is 4 pixels high, so the frame is 8 high and, at 10000 : 1, 80000 wide. Cut back to
    // the picture it is 70000 wide, still beyond the 65500 that libjpeg accepts. The library's
    // message must reach the caller unchanged.
    ProcConfig config;
    config.width_ratio = 10000;
    config.height_ratio = 1;
    const std::vector<face::Face> faces = {box(30000, 2, 4, 4)};
    Result<CropOutcome> result = crop_portrait(picture, faces, "wide", config);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Maximum supported image dimension is 65500 pixels");
}

TEST(HighestFittingQuality, FindsTheEdgeWithFewCallsAndNeverAQualityThatDoesNotFit) {
    // `size` stands in for an encoder: it gives a file size for a quality without encoding
    // anything. `top` is handed over unclamped, so the search itself must bring it into 1 to 100.
    struct Case {
        const char* name;
        int top;
        std::function<uint64_t(int)> size;  // of the file at a quality
        uint64_t limit;
        std::optional<int> expected;
    };
    // Sizes run from 1100 at quality 1 to 10400 at 94. A limit of 5050 therefore gives 40, as 1000
    // + 100 x 40 = 5000 fits and 5100 does not; a limit of 1099 lies below quality 1 and gives
    // nullopt.
    const auto linear = [](int q) { return uint64_t(1000 + 100 * q); };
    // Nearly monotonic, as real files are: a few qualities give a little less than the one below.
    const auto bumpy = [](int q) { return uint64_t(1000 + 100 * q - (q % 7 == 0 ? 150 : 0)); };
    // In the bumpy case with limit 4460, quality 35 takes 4350 bytes, less than the 4400 of
    // quality 34, and 36 takes 4600. The answer 35 is thus the edge between fitting and not
    // fitting even though sizes dip just below it.
    const Case cases[] = {
        {"the top quality fits", 94, linear, 1000000, 94},
        {"exactly at the limit", 94, linear, 1000 + 100 * 94, 94},
        {"one byte under the top", 94, linear, 1000 + 100 * 94 - 1, 93},
        {"in the middle", 94, linear, 5050, 40},
        {"only quality 1", 94, linear, 1100, 1},
        {"nothing fits", 94, linear, 1099, std::nullopt},
        {"top above 100 acts as 100", 255, linear, 1000000, 100},
        {"top 0 acts as 1", 0, linear, 1100, 1},
        {"top 0, nothing fits", 0, linear, 10, std::nullopt},
        {"a bump below the edge", 94, bumpy, 4460, 35},
    };
    for (const Case& c : cases) {
        // Records each quality asked for, in order. The number of calls, the tried neighbours and
        // repeatability are all judged from this list.
        std::vector<int> tried;
        auto fits = [&](int q) -> Result<bool> {
            tried.push_back(q);
            return c.size(q) <= c.limit;
        };
        Result<std::optional<int>> found = highest_fitting_quality(c.top, fits);
        ASSERT_TRUE(found.ok()) << c.name;
        EXPECT_EQ(*found, c.expected) << c.name;
        // The same clamping as the search is expected to do, needed here for the bound on calls
        // and for knowing whether a higher quality exists.
        const int top = std::clamp(c.top, 1, 100);
        // One call for the top quality plus a bisection of the rest: for 94, log2 is about 6.6, so
        // 1 + 7 = 8 calls. For a top of 1 the logarithm is 0 and a single call is allowed. Each
        // call would be a full encode in real use.
        EXPECT_LE(tried.size(), 1 + size_t(std::ceil(std::log2(top)))) << c.name;
        if (*found) {
            // What it returns was tried and fits; the quality above it was tried and does not.
            EXPECT_THAT(tried, Contains(**found)) << c.name;
            EXPECT_LE(c.size(**found), c.limit) << c.name;
            // When the top quality itself fits there is nothing above it to have tried.
            if (**found < top) {
                EXPECT_THAT(tried, Contains(**found + 1)) << c.name;
            }
        }
        // A second search must ask for the same qualities in the same order, so the choice depends
        // on nothing but its input.
        std::vector<int> again;
        auto fits_again = [&](int q) -> Result<bool> {
            again.push_back(q);
            return c.size(q) <= c.limit;
        };
        ASSERT_TRUE(highest_fitting_quality(c.top, fits_again).ok());
        EXPECT_EQ(again, tried) << c.name;
    }
    // The encoder's error ends the search.
    Result<std::optional<int>> failed =
        highest_fitting_quality(94, [](int) -> Result<bool> { return make_error("no memory"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no memory");
}

// A real photograph at 600 x 800: the search against every quality from 1 to 94.
TEST(EncodeJpegWithin, ComesWithinTwoQualitiesOfTheExhaustiveBestAndIsRepeatable) {
    Result<Image> photo = decode_image(read_corpus("portrait_2048.jpg"));
    ASSERT_TRUE(photo.ok()) << photo.error().message;
    Result<Image> sized = resample(*photo, 600, 800);
    ASSERT_TRUE(sized.ok()) << sized.error().message;
    JpegSettings settings;
    settings.dpi = 300;
    const std::vector<uint8_t> profile(3000, 7);  // counts toward the size like any byte
    settings.icc_profile = profile;
    // Indexed directly by quality; slot 0 stays unused because qualities start at 1.
    std::vector<uint64_t> size_at(95);
    for (int q = 1; q <= 94; ++q) {
        settings.quality = q;
        Result<std::vector<uint8_t>> jpeg = encode_jpeg(*sized, settings);
        ASSERT_TRUE(jpeg.ok());
        size_at[q] = jpeg->size();
    }
    // From here on the quality in the settings is the upper bound of the search, no longer the one
    // quality to encode at.
    settings.quality = 94;
    // The limits cover the top quality fitting, missing by one byte, two fixed sizes, a limit
    // midway between the sizes at 30 and 31, and one that quality 1 meets exactly.
    for (const uint64_t limit : {size_at[94] + 1, size_at[94] - 1, uint64_t{240000},
                                 uint64_t{50000}, (size_at[30] + size_at[31]) / 2, size_at[1]}) {
        int best = 0;
        // Runs through the whole range without stopping at the first misfit, because sizes need
        // not rise with each step; the highest fitting quality wins even above one that does not
        // fit.
        for (int q = 1; q <= 94; ++q) {
            if (size_at[q] <= limit) best = q;
        }
        Result<FittedJpeg> fitted = encode_jpeg_within(*sized, settings, limit);
        ASSERT_TRUE(fitted.ok()) << limit;
        // A bisection can settle on a lower edge when sizes are not strictly increasing, so it may
        // miss the exhaustive best by up to two steps. The size limit has no such tolerance.
        EXPECT_GE(fitted->quality, best - 2) << limit;
        EXPECT_LE(fitted->bytes.size(), limit);
        // Ties the reported quality to the returned bytes: they must be the encode at that
        // quality, not one left over from another step of the search.
        EXPECT_EQ(fitted->bytes.size(), size_at[fitted->quality]) << limit;
        // 8 is the bound of the search test for a top of 94: one call at the top plus seven
        // halvings.
        EXPECT_LE(fitted->encodes, 8) << limit;
        Result<FittedJpeg> again = encode_jpeg_within(*sized, settings, limit);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->bytes, fitted->bytes) << limit;
    }
    // One byte below the size at quality 1, nothing fits. That is still an ok result, marked by
    // quality 0 and empty bytes, with `smallest_too_large` giving the size that quality 1 needed.
    // Callers must check the quality before using the bytes.
    Result<FittedJpeg> none = encode_jpeg_within(*sized, settings, size_at[1] - 1);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->quality, 0);
    EXPECT_TRUE(none->bytes.empty());
    EXPECT_EQ(none->smallest_too_large, size_at[1]);
}

TEST(CropPortrait, FileSizeCeilingAndEnlargementAreLoggedAndReviewed) {
    // A noisy picture compresses badly; the face of 40 pixels goes to a 300 x 400 output.
    Image picture = flat_image(200, 200, {0, 0, 0});
    // A fixed seed makes the noise the same on each run. Unsigned overflow wraps by definition,
    // and the shift takes bits 16 to 23, as the low bits of such a generator repeat with short
    // periods.
    uint32_t seed = 1;
    for (uint8_t& byte : picture.pixels)
        byte = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    const std::vector<face::Face> faces = {box(80, 80, 40, 40)};
    // Both output sides, a ceiling on the file and a limit on enlargement act together here; the
    // ceiling counts in units of 1000 bytes, so 60 means 60000.
    ProcConfig config;
    config.output_width = 300;
    config.output_height = 400;
    config.max_file_kb = 60;
    config.max_enlargement = 4;
    {
        // The inner block ends this capture before the second one begins, so the later check for
        // missing enlargement warnings doesn't see the lines of this run.
        LogCapture log;
        PipelineBuffers buffers;
        PictureReview review;
        const std::vector<uint8_t> jpeg = jpeg_of(crop_portrait(
            picture, faces, "noise.png", config, Orientation::top_left, {}, std::nullopt,
            buffers, &review));
        EXPECT_LE(jpeg.size(), 60000u);
        // A quality above 0 but below the default 94 shows that the ceiling, not the configured
        // quality, decided the result.
        EXPECT_GT(review.quality, 0);
        EXPECT_LT(review.quality, 94);
        EXPECT_EQ(review.file_bytes, jpeg.size());
        // The frame is 60 x 80 pixels (zoom 50): enlarged 5 times.
        ASSERT_TRUE(review.enlargement.has_value());
        // 300 / 60 and 400 / 80 both give 5, above the configured limit of 4. Exceeding the limit
        // sets a flag and logs a warning; the crop is still produced.
        EXPECT_DOUBLE_EQ(*review.enlargement, 5.0);
        EXPECT_TRUE(review.over_enlarged);
        const std::vector<std::string> lines = img_proc_lines(log);
        EXPECT_THAT(lines, Contains("warning portrayer::img_proc noise.png - frame enlarged 5.00 "
                                    "times to the output size, more than max_enlargement 4"));
        // The text is compared up to the opening bracket; what follows is left open, while quality
        // and size must agree with the review.
        EXPECT_THAT(lines, Contains(::testing::StartsWith(fmt::format(
                               "debug portrayer::img_proc [noise.png] crop quality: {}, {} bytes (",
                               review.quality, jpeg.size()))));
    }
    // Under the limit of enlargement: no warning. A ceiling that not even quality 1 meets fails
    // the picture, saying so.
    config.max_enlargement = 5;
    // The enlargement of 5 now equals its limit, which must not warn: the warning is for more than
    // the limit. The ceiling of 1000 bytes is out of reach for this noise even at quality 1, which
    // turns the outcome into an error.
    config.max_file_kb = 1;
    LogCapture log;
    Result<CropOutcome> result = crop_portrait(picture, faces, "noise.png", config);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(
        result.error().message,
        ::testing::AllOf(
            ::testing::StartsWith("the crop does not fit in max_file_kb 1 (1000 bytes): it takes "),
            ::testing::EndsWith(" bytes even at JPEG quality 1")));
    // The lines are searched one by one, since a picture that fails for its file size must not
    // also report an enlargement within the limit.
    for (const std::string& line : img_proc_lines(log))
        EXPECT_EQ(line.find("enlarged"), std::string::npos) << line;
}

// The profile counts toward max_file_kb; a crop that fits only without it is written without it,
// with a Warn line, and one that fits in no way fails as before.
TEST(CropPortrait, AProfileThatAloneBreaksMaxFileKbIsLeftOut) {
    // The same repeatable noise as in the test before, so that the pixel data takes a noticeable
    // share of the file.
    Image picture = flat_image(200, 200, {0, 0, 0});
    uint32_t seed = 1;
    for (uint8_t& byte : picture.pixels)
        byte = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    const std::vector<face::Face> faces = {box(80, 80, 40, 40)};
    const std::vector<uint8_t> profile(60000, 7);  // written as it is: one APP2 segment
    // At 200 the crop fits together with its profile. At 50 the ceiling is 50000 bytes, less than
    // the 60000 of the profile alone, so no quality can help and the profile has to go. At 1 the
    // pixels don't fit even by themselves.
    const struct {
        uint32_t max_file_kb;
        bool fits, with_profile;
    } cases[] = {{200, true, true}, {50, true, false}, {1, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_file_kb);
        ProcConfig config;
        config.output_width = 300;
        config.output_height = 400;
        config.max_file_kb = c.max_file_kb;
        LogCapture log;
        PipelineBuffers buffers;
        Result<CropOutcome> result =
            crop_portrait(picture, faces, "noise.png", config, Orientation::top_left, profile,
                          std::nullopt, buffers);
        const std::string warning = fmt::format(
            "warning portrayer::img_proc noise.png - the crop fits in max_file_kb {} only without "
            "its colour profile (60000 bytes): written without it",
            c.max_file_kb);
        const std::vector<std::string> lines = img_proc_lines(log);
        // Exactly one warning where the profile is dropped and none in the other two cases. The
        // failing case matters: nothing was written, so no line may claim a crop was written
        // without its profile.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning),
                  c.fits && !c.with_profile ? 1 : 0);
        if (!c.fits) {
            ASSERT_FALSE(result.ok());
            EXPECT_THAT(result.error().message,
                        ::testing::StartsWith("the crop does not fit in max_file_kb 1 "));
            continue;
        }
        const std::vector<uint8_t> jpeg = jpeg_of(std::move(result));
        EXPECT_LE(jpeg.size(), c.max_file_kb * 1000u);
        // Looks for profile segments in the file itself, so the profile is known to be there or
        // gone whatever the log says.
        EXPECT_EQ(inspect_jpeg(jpeg).icc_segments.size(), c.with_profile ? 1u : 0u);
    }
}

// ---- the whole pipeline

TEST(ProcessImage, ContentThatIsNoPictureIsAnError) {
    face::FaceDetector detector = make_detector();
    LogCapture log;
    // The name ends in .jpg but the bytes are text; the format must be determined from the
    // content, and the failure comes before the size line is logged.
    const std::string text = "just some text in a .jpg file";
    Result<CropOutcome> result =
        process_image(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                      "notes.jpg", detector, ProcConfig{});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "The image format could not be determined");
    EXPECT_TRUE(img_proc_lines(log).empty());  // the worker logs errors, not the pipeline
}

TEST(ProcessImage, PictureWithoutAFace) {
    face::FaceDetector detector = make_detector();
    LogCapture log;
    Result<CropOutcome> result =
        process_image(read_corpus("happyfish.jpg"), "happyfish.jpg", detector, ProcConfig{});
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(std::holds_alternative<NoFace>(*result));
    EXPECT_THAT(img_proc_lines(log),
                ElementsAre("debug portrayer::img_proc [happyfish.jpg] size: 259 194",
                            "warning portrayer::img_proc happyfish.jpg face not found"));
}

// Real photographs: the JPEG has exactly the size of the frame around the reference's largest face.
TEST(ProcessImage, CorpusPhotosGiveCropsOfTheComputedSize) {
    face::FaceDetector detector = make_detector();
    // Small and medium pictures covering the layouts: baseline and progressive JPEG, gray JPEG,
    // PNG (RGBA, palette, real transparency), a face cut by the picture's edge, several faces.
    const std::vector<std::string> names = {
        "portrait_200.jpg",   "obama-240p.jpg",
        "obama_small.jpg",    "alex-lacamoire.png",
        "portrait_alpha.png", "portrait_palette.png",
        "portrait_gray.jpg",  "obama_partial_face.jpg",
        "kit_with_rose.jpg",  "portrait_560_progressive.jpg",
        "fruits.jpg",
    };
    std::map<std::string, CorpusEntry> index;
    // std::move is merely a cast, so `e.file` can still be read as the key; the entry gives up its
    // contents when the assignment runs.
    for (CorpusEntry& e : read_corpus_index()) index[e.file] = std::move(e);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // `at` throws for a name that the index lacks, where the subscript operator would insert
        // an empty entry and hide the mistake.
        const CorpusEntry& e = index.at(name);
        // The name only labels log lines: PNG data under a .jpg name is still PNG.
        const std::string label =
            name.ends_with(".png") ? name.substr(0, name.size() - 4) + ".jpg" : name;
        Result<CropOutcome> result =
            process_image(read_corpus(name), label, detector, ProcConfig{});
        ASSERT_TRUE(result.ok()) << result.error().message;
        // A negative index marks a picture in which the reference found no face; the pipeline must
        // then agree with `NoFace`.
        if (e.largest_index < 0) {
            EXPECT_TRUE(std::holds_alternative<NoFace>(*result));
            continue;
        }
        const ExpectedFace& f = e.faces[e.largest_index];
        // Recomputes the frame from the reference's face, not the detector's, using the default
        // settings as literal numbers. The sizes match when detector and reference agree on the
        // largest face closely enough to give the same rounded frame.
        const geometry::Crop crop = geometry::compute_crop(
            e.width, e.height, {double(f.x), double(f.y), double(f.w), double(f.h)}, 50, 3, 4, 50,
            42);
        const PixelRect rect = pixel_rect(crop.frame, e.width, e.height);
        const JpegInfo info = inspect_jpeg(jpeg_of(result));
        // 0xC0 is the marker of a baseline JPEG, expected for progressive and PNG sources too.
        EXPECT_EQ(info.frame_marker, 0xC0);
        EXPECT_EQ(info.width, static_cast<int>(rect.width));
        EXPECT_EQ(info.height, static_cast<int>(rect.height));
    }
}

// A worker's buffers hold the largest picture so far: a smaller picture, another layout or a
// failed decode in between must not leave anything of an earlier one in a later result.
TEST(ProcessImage, ReusedBuffersGiveTheResultsOfFreshOnes) {
    face::FaceDetector detector = make_detector();
    const std::vector<std::string> names = {
        "kit_with_rose.jpg",  "portrait_gray.jpg", "portrait_alpha.png",
        "obama-240p.jpg",     "not a picture",     "portrait_palette.png",
        "happyfish.jpg",      "portrait_200.jpg",  "portrait_560_progressive.jpg",
        "alex-lacamoire.png", "obama_small.jpg",
    };
    // One set of buffers lives through the whole loop. The order of names mixes sizes and channel
    // layouts and puts the failing input between two pictures, so leftovers of an earlier turn
    // would reach a later one.
    PipelineBuffers buffers;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // 300 equal bytes give an input that can't be decoded, which checks that an error leaves
        // the buffers usable for the next picture.
        const std::vector<uint8_t> bytes =
            name == "not a picture" ? std::vector<uint8_t>(300, 0x42) : read_corpus(name);
        Result<CropOutcome> fresh = process_image(bytes, name, detector, ProcConfig{});
        Result<CropOutcome> reused = process_image(bytes, name, detector, ProcConfig{}, buffers);
        // Both runs must first agree on success before either side is read; then the whole outcome
        // is compared, a `NoFace` as well as the JPEG bytes.
        ASSERT_EQ(reused.ok(), fresh.ok());
        if (fresh.ok()) {
            EXPECT_TRUE(*reused == *fresh);
        } else {
            EXPECT_EQ(reused.error().message, fresh.error().message);
        }
    }
}

// ---- fixed output size, resolution and colour profile

TEST(OutputSize, BothSidesOrOneFollowingTheFramesProportions) {
    // `error` being null means success, and a success with no `expected` size means no fixed
    // output was asked for. A missing side follows the ratio: 531 x 35 / 45 = 413. With both sides
    // given, ratios must agree, an absent one counting as its default, so 600 x 800 with a height
    // ratio of 3 becomes 3 : 3 and is refused. 60000 x 60000 passes the side limit but exceeds the
    // pixel count.
    struct Case {
        std::optional<uint16_t> width, height;
        std::optional<uint32_t> width_ratio, height_ratio;
        std::optional<OutputSize> expected;
        const char* error;
    } cases[] = {
        {std::nullopt, std::nullopt, 5, 9, std::nullopt, nullptr},
        {600, 800, std::nullopt, std::nullopt, OutputSize{600, 800}, nullptr},
        {413, 531, 35, 45, OutputSize{413, 531}, nullptr},
        {1000, 1000, std::nullopt, std::nullopt, OutputSize{1000, 1000}, nullptr},
        {600, std::nullopt, std::nullopt, std::nullopt, OutputSize{600, 800}, nullptr},
        {std::nullopt, 531, 35, 45, OutputSize{413, 531}, nullptr},
        {5, std::nullopt, std::nullopt, std::nullopt, OutputSize{5, 7}, nullptr},  // 6.67
        {std::nullopt, 2, 3, 4, OutputSize{2, 2}, nullptr},                        // 1.5 up
        {600, 800, 3, std::nullopt, OutputSize{600, 800}, nullptr},  // 3 : the default 4
        {600, 800, std::nullopt, 3, std::nullopt,
         "`output_width` 600 and `output_height` 800 have other proportions than `width_ratio` 3 "
         "and `height_ratio` 3"},
        {std::nullopt, 800, 0, 4, std::nullopt,
         "an output of 0 x 800 pixels (`width_ratio` 0, `height_ratio` 4) is out of range: each "
         "side from 1 to 65500, at most 268435456 pixels"},
        {60000, std::nullopt, 1, 1, std::nullopt,
         "an output of 60000 x 60000 pixels (`width_ratio` 1, `height_ratio` 1) is out of range: "
         "each side from 1 to 65500, at most 268435456 pixels"},
    };
    for (const Case& c : cases) {
        ProcConfig config;
        config.output_width = c.width;
        config.output_height = c.height;
        config.width_ratio = c.width_ratio;
        config.height_ratio = c.height_ratio;
        Result<std::optional<OutputSize>> size = output_size(config);
        SCOPED_TRACE(output_debug_string(config).value_or("none"));
        if (c.error != nullptr) {
            ASSERT_FALSE(size.ok());
            EXPECT_EQ(size.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(size.ok()) << size.error().message;
        EXPECT_EQ(*size, c.expected);
        if (c.width && c.height) {  // the frame takes the output's proportions
            const CropSettings settings = crop_settings(config);
            // Exact comparison of doubles works because equal fractions give the same rounded
            // quotient: 35 / 45 and 413 / 531 are both 7 / 9. For 1000 x 1000 without ratios the
            // frame must become square instead of the default 3 : 4.
            EXPECT_EQ(settings.width_ratio / settings.height_ratio, double(*c.width) / *c.height);
        }
    }
}

TEST(OutputRegion, TrimsToTheOutputsProportionsAroundTheFaceInsideTheCrop) {
    // The face's centre is given relative to the crop. A 400 x 400 crop for a 3 : 4 output keeps
    // its height and becomes 300 wide. With the face at x = 200 it starts at 200 - 150 = 50; at 30
    // it would start at -120 and is held at 0; at 390 it would start at 240 and is held at 100,
    // where it ends at the crop's right edge.
    struct Case {
        uint32_t cut_width, cut_height;
        OutputSize size;
        double face_cx, face_cy;
        SourceRegion expected;
    } cases[] = {
        {300, 400, {600, 800}, 150, 150, {0, 0, 300, 400}},       // same proportions
        {302, 402, {600, 800}, 151, 170, {0.25, 0, 301.5, 402}},  // rounding: half a pixel off
        {400, 400, {600, 800}, 200, 150, {50, 0, 300, 400}},      // too wide: centred on the face
        {400, 400, {600, 800}, 30, 150, {0, 0, 300, 400}},        // ... as far as the crop allows
        {400, 400, {600, 800}, 390, 150, {100, 0, 300, 400}},
        {3, 3, {300, 400}, 1.5, 0.5, {0.375, 0, 2.25, 3}},
        {300, 100, {100, 100}, 250, 50, {200, 0, 100, 100}},
        {100, 300, {100, 100}, 50, 100, {0, 50, 100, 100}},  // too tall
    };
    for (const Case& c : cases) {
        const SourceRegion r =
            output_region(c.cut_width, c.cut_height, c.size, c.face_cx, c.face_cy);
        SCOPED_TRACE(::testing::Message() << c.cut_width << " x " << c.cut_height);
        EXPECT_DOUBLE_EQ(r.left, c.expected.left);
        EXPECT_DOUBLE_EQ(r.top, c.expected.top);
        EXPECT_DOUBLE_EQ(r.width, c.expected.width);
        EXPECT_DOUBLE_EQ(r.height, c.expected.height);
        // Never stretched: the region has the output's proportions.
        EXPECT_NEAR(r.width * c.size.height, r.height * c.size.width, 1e-9 * c.size.width);
    }
}

// A plain separable tent filter, as wide as the scale where it shrinks and bilinear where it
// grows, edges repeated: what the library's filter must come close to. RGB of an RGBA picture.
std::vector<double> reference_resample(const Image& src, const SourceRegion& r, uint32_t width,
                                       uint32_t height) {
    // One source pixel's contribution to an output pixel: its index along the axis in hand, and
    // its share.
    struct Tap {
        uint32_t at;
        double weight;
    };
    // Works on one axis. `start` and `extent` are the region in source pixels, `count` is the
    // number of output pixels, `size` the source's length for the clamp, and `i` the output pixel
    // wanted.
    auto taps = [](double start, double extent, uint32_t count, uint32_t size, uint32_t i) {
        const double scale = extent / count;
        // Pixel centres lie at half positions on both sides. Enlarging 300 pixels to 600 gives a
        // scale of 0.5, so output pixel 0 is centred at 0.25 in the source. Leaving out the halves
        // would shift the whole reference.
        const double centre = start + (i + 0.5) * scale;
        // At least one source pixel to each side, which is linear interpolation when enlarging.
        // When shrinking, the tent widens with the scale so that no source pixel is skipped.
        const double radius = std::max(1.0, scale);
        std::vector<Tap> out;
        double sum = 0;
        for (int64_t k = int64_t(std::floor(centre - radius)) - 1;
             k <= int64_t(std::ceil(centre + radius)); ++k) {
            const double d = std::abs(k + 0.5 - centre) / radius;
            if (d >= 1) continue;
            // Positions outside the source fall on its edge pixel. For the centre 0.25, position
            // -1 has weight 0.25 and position 0 has 0.75; both land on index 0, so the same index
            // may occur twice and the weights add up.
            out.push_back({uint32_t(std::clamp<int64_t>(k, 0, size - 1)), 1 - d});
            sum += 1 - d;
        }
        // Makes the weights sum to 1, so that a flat area keeps its value. The sum can't be 0:
        // with a radius of at least 1, some pixel centre lies within half a pixel.
        for (Tap& t : out) t.weight /= sum;
        return out;
    };
    // First pass, horizontal: the source's height but already the output's width. It stays in
    // doubles so that no rounding builds up before the second pass.
    std::vector<double> rows(size_t{src.height} * width * 3);
    for (uint32_t x = 0; x < width; ++x) {
        for (const Tap& t : taps(r.left, r.width, width, src.width, x)) {
            for (uint32_t y = 0; y < src.height; ++y) {
                for (int c = 0; c < 3; ++c) {
                    rows[(size_t{y} * width + x) * 3 + c] +=
                        t.weight * src.pixels[(size_t{y} * src.width + t.at) * 4 + c];
                }
            }
        }
    }
    // Second pass, vertical, over the rows just made. Colours no longer matter here, so a whole
    // row of samples is handled as one run.
    std::vector<double> out(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (const Tap& t : taps(r.top, r.height, height, src.height, y)) {
            for (size_t i = 0; i < size_t{width} * 3; ++i) {
                out[size_t{y} * width * 3 + i] += t.weight * rows[size_t{t.at} * width * 3 + i];
            }
        }
    }
    return out;
}

TEST(CropPortrait, FixedSizeCropsOfTheCorpusAreTheFrameResampled) {
    ProcConfig config;
    config.output_width = 600;
    config.output_height = 800;
    config.dpi = 300;
    size_t cropped = 0;
    bool upscaled = false;
    for (const CorpusEntry& e : read_corpus_index()) {
        if (e.largest_index < 0) continue;
        SCOPED_TRACE(e.file);
        Result<Image> picture = decode_image(read_corpus(e.file));
        ASSERT_TRUE(picture.ok());
        std::vector<face::Face> faces;
        for (const ExpectedFace& f : e.faces) faces.push_back(box(f.x, f.y, f.w, f.h));
        // Hands over the whole face list, so the crop matches the reference frame below only if
        // the pipeline picks the face that the index calls the largest.
        const std::vector<uint8_t> jpeg = jpeg_of(crop_portrait(*picture, faces, e.file, config));
        const JpegInfo info = inspect_jpeg(jpeg);
        EXPECT_EQ(info.width, 600);
        EXPECT_EQ(info.height, 800);
        // Unit 1 in the JFIF header means dots per inch, so the two densities carry the configured
        // 300 directly.
        EXPECT_EQ(info.density_unit, 1);
        EXPECT_EQ(info.x_density, 300);
        EXPECT_EQ(info.y_density, 300);

        // The frame of the default configuration (3 : 4 as 600 : 800), cut and resampled.
        const ExpectedFace& f = e.faces[e.largest_index];
        const geometry::Crop crop = geometry::compute_crop(
            e.width, e.height, {double(f.x), double(f.y), double(f.w), double(f.h)}, 50, 3, 4, 50,
            42);
        const PixelRect rect = pixel_rect(crop.frame, e.width, e.height);
        const Image cut = copy_rgba(*picture, rect);
        // The face's centre is moved from picture coordinates into those of the cut, which is what
        // `output_region` expects.
        const SourceRegion region =
            output_region(rect.width, rect.height, {600, 800}, f.x + f.w / 2.0 - rect.left,
                          f.y + f.h / 2.0 - rect.top);
        upscaled = upscaled || region.width < 600;
        const std::vector<double> expected = reference_resample(cut, region, 600, 800);
        const Image back = decode_rgb(jpeg);
        ASSERT_EQ(back.pixels.size(), expected.size());
        double total = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            total += std::abs(back.pixels[i] - expected[i]);
        // Mean difference per sample, JPEG's loss included. The cubic filter and the linear
        // reference part most where few pixels are spread over many (crowd.jpg's 62 x 82 frame).
        const double limit = region.width * 4 < 600 ? 4.5 : 2.5;
        // Judged by the mean over the samples, since single ones may differ at sharp edges. Below
        // 150 source pixels of width the enlargement exceeds 4 times and the wider limit applies.
        EXPECT_LT(total / expected.size(), limit);
        ++cropped;
    }
    // Fixes how many corpus pictures have a face, so the loop can't pass by skipping them. Adding
    // or removing such a picture means changing this number.
    EXPECT_EQ(cropped, 24u);
    EXPECT_TRUE(upscaled);  // small pictures' frames are enlarged
}

TEST(CropPortrait, OneOutputSideGivenAndAFlatPictureEnlarged) {
    const Image picture = flat_image(100, 100, {90, 120, 150});
    const std::vector<face::Face> faces = {box(40, 30, 20, 20)};  // a 30 x 40 frame
    // The missing side follows the default 3 : 4: 600 x 4 / 3 = 800, and 531 x 3 / 4 = 398.25,
    // which rounds to 398.
    struct Case {
        std::optional<uint16_t> width, height;
        int out_width, out_height;
    } cases[] = {{600, std::nullopt, 600, 800}, {std::nullopt, 531, 398, 531}};
    for (const Case& c : cases) {
        ProcConfig config;
        config.output_width = c.width;
        config.output_height = c.height;
        const std::vector<uint8_t> jpeg = jpeg_of(crop_portrait(picture, faces, "p", config));
        const JpegInfo info = inspect_jpeg(jpeg);
        EXPECT_EQ(info.width, c.out_width);
        EXPECT_EQ(info.height, c.out_height);
        EXPECT_EQ(info.density_unit, 0);  // no dpi: the default header
        const Image back = decode_rgb(jpeg);
        // Checks each pixel, borders included: a filter whose weights don't sum to 1, or that
        // reads past the cut, would change the flat colour there.
        for (size_t i = 0; i < back.pixels.size(); i += 3) {
            ASSERT_NEAR(back.pixels[i], 90, 2);
            ASSERT_NEAR(back.pixels[i + 1], 120, 2);
            ASSERT_NEAR(back.pixels[i + 2], 150, 2);
        }
    }
}

// The file without its APP2 ICC_PROFILE segments.
std::vector<uint8_t> without_profile(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> out = jpeg;
    const JpegInfo info = inspect_jpeg(jpeg);
    // Goes from the last segment to the first. The offsets refer to the untouched file, and
    // erasing an earlier segment first would shift the ones after it.
    for (auto s = info.icc_segments.rbegin(); s != info.icc_segments.rend(); ++s) {
        out.erase(out.begin() + s->offset, out.begin() + s->offset + s->size);
    }
    return out;
}

TEST(CropPortrait, CorpusProfilesReachTheCropsWhosePixelsStayTheSame) {
    // The corpus files known to carry a profile, with its size in bytes; 0 means a profile must be
    // there but its size isn't checked.
    const std::map<std::string, size_t> with_profile = {
        {"couple.jpg", 4064},
        {"biden.jpg", 0},
        {"obama_and_biden.jpg", 0},
        {"portrait_2048.jpg", 0},
        {"portrait_560_progressive.jpg", 524},
        {"alex-lacamoire.png", 3888},
        {"lin-manuel-miranda.png", 3888},
    };
    size_t seen = 0;
    for (const CorpusEntry& e : read_corpus_index()) {
        SCOPED_TRACE(e.file);
        Image picture;
        ColourProfile profile;
        ASSERT_TRUE(decode_image(read_corpus(e.file), picture, profile).ok());
        EXPECT_EQ(profile.left_out, "");
        const auto known = with_profile.find(e.file);
        if (known == with_profile.end()) {
            // Files outside the map must have no profile, so a decoder that makes one up is caught
            // as well.
            EXPECT_TRUE(profile.icc.empty());
            continue;
        }
        // Counted before pictures without a face are skipped, because the final count covers
        // finding profiles, not cropping.
        ++seen;
        ASSERT_FALSE(profile.icc.empty());
        if (known->second != 0) {
            EXPECT_EQ(profile.icc.size(), known->second);
        }
        if (e.largest_index < 0) continue;
        std::vector<face::Face> faces;
        for (const ExpectedFace& f : e.faces) faces.push_back(box(f.x, f.y, f.w, f.h));
        PipelineBuffers buffers;
        const std::vector<uint8_t> crop = jpeg_of(crop_portrait(
            picture, faces, e.file, ProcConfig{}, Orientation::top_left, profile.icc, {}, buffers));
        Image back;
        ColourProfile kept;
        ASSERT_TRUE(decode_image(crop, back, kept).ok());
        // The profile must survive the round trip byte for byte: read from the source, written
        // into the crop and read back.
        EXPECT_EQ(kept.icc, profile.icc);
        // With the profile's segments cut out, the file must equal, byte for byte, a crop made
        // without a profile. The profile thus travels along and has no influence on the pixels or
        // on other parts of the file.
        EXPECT_EQ(without_profile(crop),
                  jpeg_of(crop_portrait(picture, faces, e.file, ProcConfig{})));
    }
    // Each name in the map must have turned up in the index; a renamed or removed file would
    // otherwise go unnoticed.
    EXPECT_EQ(seen, with_profile.size());
}

TEST(ProcessImage, ProfileKeptEndToEndAndADamagedOneLeftOutWithADebugLine) {
    face::FaceDetector detector = make_detector();
    const std::vector<uint8_t> png = read_corpus("alex-lacamoire.png");
    Image picture;
    ColourProfile source;
    ASSERT_TRUE(decode_image(png, picture, source).ok());
    ColourProfile kept;
    // Encodes through the whole pipeline and decodes the crop again; `picture` is merely a place
    // for pixels that this test doesn't look at.
    ASSERT_TRUE(
        decode_image(jpeg_of(process_image(png, "a.png", detector, ProcConfig{})), picture, kept)
            .ok());
    EXPECT_EQ(kept.icc, source.icc);

    // A profile whose header claims more than the file holds: cut short.
    std::vector<uint8_t> icc(600, 0);
    // An ICC profile begins with its size as a big-endian 32-bit number, so 3 in the third byte
    // means 3 x 256 = 768, more than the 600 bytes present.
    icc[2] = 0x03;  // 768 bytes
    // The signature that the ICC format requires at offset 36. With it in place, the size is what
    // the log line gives as the reason.
    std::memcpy(&icc[36], "acsp", 4);
    JpegSettings settings;
    settings.icc_profile = icc;
    const std::vector<uint8_t> jpeg = *encode_jpeg(flat_image(64, 48, {1, 2, 3}), settings);
    LogCapture log;
    Result<CropOutcome> result = process_image(jpeg, "cut.jpg", detector, ProcConfig{});
    ASSERT_TRUE(result.ok());
    // The damaged profile costs a debug line and nothing else: the picture is still decoded and
    // searched for a face. Its line comes before the size line because the profile is judged while
    // decoding.
    EXPECT_THAT(img_proc_lines(log),
                ElementsAre("debug portrayer::img_proc [cut.jpg] colour profile left out: its "
                            "header gives 768 bytes, the file holds 600",
                            "debug portrayer::img_proc [cut.jpg] size: 64 48",
                            "warning portrayer::img_proc cut.jpg face not found"));
}

}  // namespace
}  // namespace portrayer::img_proc
