// The face mesh's region, crop and mapping back, and the segmenter's crop and mask lookup: on small
// made-up pictures where every value is known, and against the crops and points of the models'
// test files made from our test photographs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "img_proc/codec.h"
#include "nn/face_mesh.h"
#include "nn/network.h"

namespace portrayer::nn {
namespace {

constexpr double kPi = std::numbers::pi;

PictureView view_of(const img_proc::Image& image) {
    return {image.width, image.height, image.channels, std::size_t{image.width} * image.channels,
            image.pixels.data()};
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

img_proc::Image decode_file(const std::string& path) {
    const std::string bytes = read_text(path);
    auto image = img_proc::decode_image(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(image) << path;
    return image ? std::move(*image) : img_proc::Image{};
}

// The number after `"key": ` (searched from `from`), NaN when the key is missing.
double json_number(const std::string& text, const std::string& key, std::size_t from = 0) {
    const std::size_t at = text.find("\"" + key + "\":", from);
    if (at == std::string::npos) return std::nan("");
    return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

// The numbers of the array after `"key": [`.
std::vector<double> json_numbers(const std::string& text, const std::string& key, std::size_t count) {
    std::vector<double> out;
    std::size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos) return out;
    const char* p = text.c_str() + text.find('[', at);
    while (out.size() < count) {
        // Nested arrays ([[x, y], ...]) are read flat.
        while (*p == ',' || *p == ' ' || *p == '\n' || *p == '[' || *p == ']') ++p;
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) break;
        out.push_back(v);
        p = end;
    }
    return out;
}

const std::string kMeshData = std::string(PORTRAYER_SHARED_DIR) + "/facemesh/testdata/";
const std::string kSegmenterData = std::string(PORTRAYER_SHARED_DIR) + "/segmenter/testdata/";
const std::string kPhotos = std::string(PORTRAYER_TESTDATA_DIR) + "/";

// A mesh test file: the region its crop was made from, the network's outputs on that crop and the
// named points mapped back to the picture.
struct MeshCase {
    std::string name, source;
    FaceRoi roi;
    std::vector<float> raw;
    float logit = 0;
    std::string text;
};

MeshCase load_mesh_case(const std::string& name, const std::string& source) {
    MeshCase c{name, source, {}, {}, 0, read_text(kMeshData + name + ".expected.json")};
    c.roi = {json_number(c.text, "center_x"), json_number(c.text, "center_y"),
             json_number(c.text, "side"), json_number(c.text, "rotation_rad")};
    for (double v : json_numbers(c.text, "landmarks", kMeshOutputSize)) c.raw.push_back(float(v));
    c.logit = float(json_number(c.text, "presence_logit"));
    return c;
}

struct MeshSource {
    const char* name;
    const char* source;
};
constexpr MeshSource kMeshCases[] = {
    {"portrait_gray", "portrait_gray.jpg"},           {"portrait_200", "portrait_200.jpg"},
    {"two_people", "two_people.jpg"},                 {"obama_partial_face", "obama_partial_face.jpg"},
    {"lin-manuel-miranda", "lin-manuel-miranda.png"}, {"baboon", "baboon.jpg"},
};

// The named points of the test files and their mesh indices.
struct NamedPoint {
    const char* name;
    std::size_t index;
};
constexpr NamedPoint kNamedPoints[] = {
    {"forehead_top", 10},         {"chin", 152},
    {"right_eye_outer", 33},      {"right_eye_inner", 133},
    {"right_eye_upper_lid", 159}, {"right_eye_lower_lid", 145},
    {"left_eye_outer", 263},      {"left_eye_inner", 362},
    {"left_eye_upper_lid", 386},  {"left_eye_lower_lid", 374},
    {"nose_tip", 1},              {"mouth_right_corner", 61},
    {"mouth_left_corner", 291},   {"upper_lip_top", 0},
    {"lower_lip_bottom", 17},     {"upper_lip_inner", 13},
    {"lower_lip_inner", 14},      {"right_cheek_edge", 234},
    {"left_cheek_edge", 454},
};

Point2 named_point(const std::string& text, const char* name) {
    const auto xy = json_numbers(text, name, 2);
    return xy.size() == 2 ? Point2{xy[0], xy[1]} : Point2{std::nan(""), std::nan("")};
}

// The 8-bit values behind a crop (every value is a byte / 255).
std::vector<int> bytes_of(std::span<const float> crop) {
    std::vector<int> out;
    for (float v : crop) out.push_back(int(std::lround(v * 255.0f)));
    return out;
}

// ---------------------------------------------------------------------------------------------

TEST(FaceMeshRoi, FromDetectionFollowsTheBoxAndTheEyeLine) {
    const FaceBox box{100, 200, 80, 80};
    struct Case {
        Point2 left, right;
        DetectionRoiRule rule;
        FaceRoi expected;
    } cases[] = {
        // Level eyes: no turn; our detector's rule moves the centre down and widens the square.
        {{120, 230}, {160, 230}, kOwnDetectorRule, {140, 240 + 0.09 * 80, 1.6 * 80, 0}},
        {{120, 230}, {160, 230}, kMeshAuthorsRule, {140, 240, 1.5 * 80, 0}},
        // The eye on the picture's right lower: a positive turn.
        {{120, 230}, {160, 270}, kMeshAuthorsRule, {140, 240, 120, kPi / 4}},
        {{120, 230}, {160, 190}, kMeshAuthorsRule, {140, 240, 120, -kPi / 4}},
        // Eyes given the wrong way round: half a turn, kept in [-pi, pi).
        {{160, 230}, {120, 230}, kMeshAuthorsRule, {140, 240, 120, -kPi}},
    };
    for (const Case& c : cases) {
        const FaceRoi roi = roi_from_detection(box, c.left, c.right, c.rule);
        EXPECT_DOUBLE_EQ(roi.cx, c.expected.cx);
        EXPECT_DOUBLE_EQ(roi.cy, c.expected.cy);
        EXPECT_DOUBLE_EQ(roi.side, c.expected.side);
        EXPECT_DOUBLE_EQ(roi.theta, c.expected.theta) << c.left.x << "," << c.left.y << " -> "
                                                      << c.right.x << "," << c.right.y;
    }
}

TEST(FaceMeshRoi, FromLandmarksTakesTheBoundingBoxAndTheOuterEyeCorners) {
    MeshPoints mesh;
    for (std::size_t k = 0; k < kMeshPoints; ++k) {
        // Spread over x in [10, 110], y in [50, 90], away from the extremes but for two points.
        mesh[k] = {20 + double(k % 80), 60 + double(k % 20), double(k)};
    }
    mesh[7] = {10, 70, 0};
    mesh[300] = {110, 90, 0};
    mesh[301] = {50, 50, 0};
    mesh[kMeshLeftEyeOuter] = {40, 70, 0};
    mesh[kMeshRightEyeOuter] = {80, 70 + 40 * std::tan(0.1), 0};
    const FaceRoi roi = roi_from_landmarks(mesh);
    EXPECT_DOUBLE_EQ(roi.cx, 60);
    EXPECT_DOUBLE_EQ(roi.cy, 70);
    EXPECT_DOUBLE_EQ(roi.side, 150);  // 1.5 x the longer side (100)
    EXPECT_NEAR(roi.theta, 0.1, 1e-15);
}

// ---------------------------------------------------------------------------------------------

// A picture whose pixels all differ: value = (3 x + 7 y + 11 c) mod 256.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
    std::vector<std::uint8_t> p(std::size_t{w} * h * channels);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < channels; ++c)
                p[(std::size_t{y} * w + x) * channels + c] = std::uint8_t((3 * x + 7 * y + 11 * c) % 256);
    return p;
}

TEST(FaceMeshCrop, SamplesTheRegionOnTheTensorGrid) {
    const std::vector<std::uint8_t> rgb = pattern(192, 192, 3);
    const PictureView picture{192, 192, 3, 192 * 3, rgb.data()};
    const auto at = [&](std::size_t x, std::size_t y, std::size_t c) {
        return int(rgb[(y * 192 + std::min<std::size_t>(x, 191)) * 3 + c]);
    };
    struct Case {
        const char* what;
        FaceRoi roi;
        // Which picture pixel tensor pixel (u, v) must show.
        std::size_t (*x)(std::size_t u, std::size_t v);
        std::size_t (*y)(std::size_t u, std::size_t v);
    } cases[] = {
        // Tensor pixel u samples picture x = cx - side/2 + u: the region's edge, no half-pixel shift.
        {"the picture itself", {96, 96, 192, 0}, [](std::size_t u, std::size_t) { return u; },
         [](std::size_t, std::size_t v) { return v; }},
        // A quarter turn: the tensor's x axis runs down the picture, its y axis to the left; tensor
        // row 0 samples x = 192, one past the picture, which repeats the last column.
        {"a quarter turn", {96, 96, 192, kPi / 2}, [](std::size_t, std::size_t v) { return 192 - v; },
         [](std::size_t u, std::size_t) { return u; }},
        // Half a turn about the centre: u = 0 samples x = 192 (the border again).
        {"half a turn", {96, 96, 192, -kPi}, [](std::size_t u, std::size_t) { return 192 - u; },
         [](std::size_t, std::size_t v) { return 192 - v; }},
    };
    std::vector<float> out(kMeshInputSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(crop_for_mesh(picture, c.roi, out));
        const std::vector<int> got = bytes_of(out);
        std::size_t wrong = 0;
        for (std::size_t v = 0; v < kMeshSide; ++v)
            for (std::size_t u = 0; u < kMeshSide; ++u)
                for (std::size_t ch = 0; ch < 3; ++ch) {
                    // The row index stays inside the picture in these cases but one: clamp it too.
                    const std::size_t y = std::min<std::size_t>(c.y(u, v), 191);
                    wrong += got[(v * kMeshSide + u) * 3 + ch] != at(c.x(u, v), y, ch);
                }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(FaceMeshCrop, InterpolatesRoundsHalvesUpAndRepeatsTheBorder) {
    // Two gray pixels, 0 and 255: tensor pixel u samples x = (u - 96) / 96, left of pixel 0 for
    // u < 96 (the border repeated), then a ramp.
    const std::uint8_t gray[2] = {0, 255};
    const PictureView picture{2, 1, 1, 2, gray};
    std::vector<float> out(kMeshInputSize);
    ASSERT_TRUE(crop_for_mesh(picture, {0, 0, 2, 0}, out));
    const std::vector<int> got = bytes_of(out);
    struct Case {
        std::size_t u;
        int expected;
    } cases[] = {{0, 0}, {96, 0}, {120, 64}, {144, 128}, {168, 191}, {191, 252}};
    for (const Case& c : cases) {
        // 144 -> x = 0.5 (127.5, rounds up), 120 -> 0.25 (63.75), 168 -> 0.75 (191.25).
        for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_EQ(got[(10 * kMeshSide + c.u) * 3 + ch], c.expected) << c.u;
    }
    // Any row: the picture has one, repeated above and below.
    EXPECT_EQ(got[(191 * kMeshSide + 144) * 3], 128);
    EXPECT_EQ(out[(10 * kMeshSide + 144) * 3], 128.0f / 255.0f);
}

TEST(FaceMeshCrop, ReadsGrayRgbAndRgbaPicturesWithPaddedRows) {
    // The same colours stored three ways; rows padded with bytes that must never be read.
    const std::uint32_t w = 40, h = 30;
    const std::vector<std::uint8_t> rgb = pattern(w, h, 3);
    std::vector<std::uint8_t> rgb_padded, rgba_padded, gray_padded, gray_as_rgb;
    const std::size_t pad = 5;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            rgb_padded.insert(rgb_padded.end(), p, p + 3);
            rgba_padded.insert(rgba_padded.end(), p, p + 3);
            rgba_padded.push_back(std::uint8_t(x * 7));  // alpha: ignored
            gray_padded.push_back(p[1]);
            gray_as_rgb.insert(gray_as_rgb.end(), {p[1], p[1], p[1]});
        }
        rgb_padded.insert(rgb_padded.end(), pad * 3, 0xEE);
        rgba_padded.insert(rgba_padded.end(), pad * 4, 0xEE);
        gray_padded.insert(gray_padded.end(), pad, 0xEE);
    }
    const FaceRoi roi{18.3, 14.7, 33.1, 0.4};  // reaches past every edge
    std::vector<float> expected(kMeshInputSize), gray_expected(kMeshInputSize), got(kMeshInputSize);
    ASSERT_TRUE(crop_for_mesh({w, h, 3, w * 3, rgb.data()}, roi, expected));
    ASSERT_TRUE(crop_for_mesh({w, h, 3, w * 3, gray_as_rgb.data()}, roi, gray_expected));
    struct Case {
        const char* what;
        PictureView picture;
        const std::vector<float>* expected;
    } cases[] = {
        {"rgb, padded rows", {w, h, 3, (w + pad) * 3, rgb_padded.data()}, &expected},
        {"rgba, padded rows", {w, h, 4, (w + pad) * 4, rgba_padded.data()}, &expected},
        {"gray, padded rows", {w, h, 1, w + pad, gray_padded.data()}, &gray_expected},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(crop_for_mesh(c.picture, roi, got)) << c.what;
        EXPECT_EQ(got, *c.expected) << c.what;
    }
    EXPECT_FALSE(crop_for_mesh({w, h, 3, w * 3, rgb.data()}, roi, std::span(got).first(100)));
    EXPECT_FALSE(crop_for_mesh({0, h, 3, 0, rgb.data()}, roi, got));
    EXPECT_FALSE(crop_for_mesh({w, h, 2, w * 2, rgb.data()}, roi, got));
}

// The test files' crops were cut from the photographs with the regions they record: the same
// region on the decoded photograph gives the same bytes.
TEST(FaceMeshCrop, ReproducesTheModelTestInputs) {
    std::vector<float> out(kMeshInputSize);
    for (const MeshSource& s : kMeshCases) {
        SCOPED_TRACE(s.name);
        const MeshCase c = load_mesh_case(s.name, s.source);
        ASSERT_GT(c.roi.side, 0);
        const img_proc::Image photo = decode_file(kPhotos + s.source);
        const img_proc::Image input = decode_file(kMeshData + s.name + ".input.png");
        ASSERT_EQ(input.width, kMeshSide);
        ASSERT_EQ(input.channels, 3u);
        ASSERT_TRUE(crop_for_mesh(view_of(photo), c.roi, out));
        const std::vector<int> got = bytes_of(out);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < got.size(); ++i) differing += got[i] != input.pixels[i];
        EXPECT_EQ(differing, 0u);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(FaceMeshMapping, UndoesTheCropGeometry) {
    // A raw point at tensor pixel (u, v) is the picture point the crop sampled there; z scales with
    // the region.
    const FaceRoi rois[] = {{96, 96, 192, 0}, {512.25, 300.5, 431.7, 0.37}, {20, 900, 75, -2.9}};
    std::vector<float> raw(kMeshOutputSize);
    for (std::size_t k = 0; k < kMeshPoints; ++k) {
        raw[3 * k] = float(k % 192);
        raw[3 * k + 1] = float(k / 3) + 0.25f;
        raw[3 * k + 2] = float(k) - 200.5f;
    }
    for (const FaceRoi& roi : rois) {
        const MeshPoints points = map_landmarks(std::span<const float, kMeshOutputSize>(raw), roi);
        for (std::size_t k = 0; k < kMeshPoints; ++k) {
            const Point2 p = roi_point(roi, raw[3 * k], raw[3 * k + 1]);
            ASSERT_NEAR(points[k].x, p.x, 1e-9 * roi.side) << k;
            ASSERT_NEAR(points[k].y, p.y, 1e-9 * roi.side) << k;
            ASSERT_DOUBLE_EQ(points[k].z, double(raw[3 * k + 2]) / 192 * roi.side) << k;
        }
    }
}

// The test files' named points, mapped from their raw outputs and recorded to 3 decimals.
TEST(FaceMeshMapping, GivesTheNamedPointsOfTheModelTestFiles) {
    for (const MeshSource& s : kMeshCases) {
        SCOPED_TRACE(s.name);
        const MeshCase c = load_mesh_case(s.name, s.source);
        ASSERT_EQ(c.raw.size(), kMeshOutputSize);
        const MeshPoints points = map_landmarks(std::span<const float, kMeshOutputSize>(c.raw), c.roi);
        for (const NamedPoint& n : kNamedPoints) {
            const Point2 expected = named_point(c.text, n.name);
            EXPECT_NEAR(points[n.index].x, expected.x, 5.001e-4) << n.name;
            EXPECT_NEAR(points[n.index].y, expected.y, 5.001e-4) << n.name;
        }
    }
}

TEST(FaceMeshMapping, PresenceScoreIsTheLogistic) {
    struct Case {
        float logit;
        double score, tolerance;
    } cases[] = {{0.0f, 0.5, 0}, {-8.7f, 1.66558e-4, 1e-9}, {23.0f, 1.0, 1e-9}, {-100.0f, 0.0, 1e-43},
                 {std::log(3.0f), 0.75, 1e-7}};
    for (const Case& c : cases) EXPECT_NEAR(presence_score(c.logit), c.score, c.tolerance) << c.logit;
    // The test files give the score in binary32 (1 for every face).
    for (const MeshSource& s : kMeshCases) {
        const MeshCase c = load_mesh_case(s.name, s.source);
        EXPECT_EQ(float(presence_score(c.logit)), float(json_number(c.text, "presence_score"))) << s.name;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(SegmenterCrop, AveragesTheAreaEachTensorPixelCovers) {
    struct Case {
        const char* what;
        std::uint32_t w, h;
        PixelRect region;
        // The byte expected at tensor pixel (u, v), channel c, from the picture p (pattern of w x h).
        int (*expected)(const std::vector<std::uint8_t>& p, std::uint32_t w, std::size_t u, std::size_t v,
                        std::size_t c);
    } cases[] = {
        // 512 x 512 onto 256 x 256: the mean of each 2 x 2 block, halves up.
        {"halving", 512, 512, {0, 0, 512, 512},
         [](const std::vector<std::uint8_t>& p, std::uint32_t w, std::size_t u, std::size_t v, std::size_t c) {
             int s = 0;
             for (std::size_t dy = 0; dy < 2; ++dy)
                 for (std::size_t dx = 0; dx < 2; ++dx) s += p[((2 * v + dy) * w + 2 * u + dx) * 3 + c];
             return (2 * s + 4) / 8;
         }},
        // A 64 x 64 part of a larger picture stretched: each tensor pixel lies in one pixel.
        {"stretched part", 300, 200, {100, 50, 64, 64},
         [](const std::vector<std::uint8_t>& p, std::uint32_t w, std::size_t u, std::size_t v, std::size_t c) {
             return int(p[((50 + v / 4) * w + 100 + u / 4) * 3 + c]);
         }},
        // A region reaching 64 pixels past the top and the left: black there.
        {"past the edges", 192, 192, {-64, -64, 256, 256},
         [](const std::vector<std::uint8_t>& p, std::uint32_t w, std::size_t u, std::size_t v, std::size_t c) {
             return u < 64 || v < 64 ? 0 : int(p[((v - 64) * w + u - 64) * 3 + c]);
         }},
    };
    std::vector<float> out(kSegmenterInputSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> p = pattern(c.w, c.h, 3);
        ASSERT_TRUE(crop_for_segmenter({c.w, c.h, 3, std::size_t{c.w} * 3, p.data()}, c.region, out));
        const std::vector<int> got = bytes_of(out);
        std::size_t wrong = 0;
        for (std::size_t v = 0; v < kSegmenterSide; ++v)
            for (std::size_t u = 0; u < kSegmenterSide; ++u)
                for (std::size_t ch = 0; ch < 3; ++ch)
                    wrong += got[(v * kSegmenterSide + u) * 3 + ch] != c.expected(p, c.w, u, v, ch);
        EXPECT_EQ(wrong, 0u);
    }
    const std::vector<std::uint8_t> p = pattern(8, 8, 3);
    EXPECT_FALSE(crop_for_segmenter({8, 8, 3, 24, p.data()}, {0, 0, 0, 8}, out));
    EXPECT_FALSE(crop_for_segmenter({8, 8, 3, 24, p.data()}, {0, 0, 8, 8}, std::span(out).first(10)));
}

// The segmenter's test inputs are its test photographs area-averaged whole to 256 x 256.
TEST(SegmenterCrop, ReproducesTheModelTestInputs) {
    std::vector<float> out(kSegmenterInputSize);
    for (const MeshSource& s : kMeshCases) {
        SCOPED_TRACE(s.name);
        const img_proc::Image photo = decode_file(kPhotos + s.source);
        const img_proc::Image input = decode_file(kSegmenterData + s.name + ".input.png");
        ASSERT_EQ(input.width, kSegmenterSide);
        ASSERT_EQ(input.channels, 3u);
        ASSERT_TRUE(crop_for_segmenter(view_of(photo), {0, 0, photo.width, photo.height}, out));
        const std::vector<int> got = bytes_of(out);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < got.size(); ++i) differing += got[i] != input.pixels[i];
        EXPECT_EQ(differing, 0u);
    }
}

TEST(SegmenterMask, ReadsTheMaskAtPicturePoints) {
    // mask(i, j) = i + 1000 j: bilinear lookups give back linear values exactly between centres.
    std::vector<float> mask(kSegmenterMaskSize);
    for (std::size_t j = 0; j < kSegmenterSide; ++j)
        for (std::size_t i = 0; i < kSegmenterSide; ++i) mask[j * kSegmenterSide + i] = float(i + 1000 * j);
    // 512 x 128 pixels from (10, 20): mask pixel i is centred on picture x = 10.5 + 2 i, row j on
    // y = 20 - 0.5 + (j + 0.5) / 2.
    const PixelRect region{10, 20, 512, 128};
    struct Case {
        double x, y;
        float expected;
    } cases[] = {
        {10.5, 19.75, 0},               // first centre
        {10.5 + 2 * 7, 19.75 + 0.5 * 3, 3007},
        {11.5 + 2 * 7, 19.75 + 0.5 * 3 + 0.25, 3507.5},  // halfway in both directions
        {9.6, 19.6, 0},                 // inside the region, before the first centre: held
        {521.4, 147.4, 255255},         // near the far corner: held at the last pixel
        {9.4, 30, 0},                   // left of the region
        {100, 147.6, 0},                // below it
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(mask_value_at(mask, region, c.x, c.y), c.expected) << c.x << "," << c.y;
}

// ---------------------------------------------------------------------------------------------

// Our detector's box and eye centres for a test photograph (expected_landmarks.json). The eyes are
// read as binary64 from their decimal text, as the test files' regions were made from them.
struct Detection {
    FaceBox box;
    Point2 left_eye, right_eye;
};
bool find_detection(const std::string& file, Detection& out) {
    const std::string text = read_text(kPhotos + "expected_landmarks.json");
    const std::size_t entry = text.find("\"file\": \"" + file + "\"");
    if (entry == std::string::npos) return false;
    const std::size_t face = text.find("\"face\":", entry);
    out.box = {json_number(text, "x", face), json_number(text, "y", face), json_number(text, "w", face),
               json_number(text, "h", face)};
    const auto points = json_numbers(text.substr(text.find("\"landmarks\":", face)), "landmarks", 4);
    if (points.size() != 4) return false;
    out.left_eye = {points[0], points[1]};
    out.right_eye = {points[2], points[3]};
    return true;
}

class FaceMeshRun : public ::testing::Test {
protected:
    void SetUp() override {
        auto net = Network::load(face_mesh_model());
        ASSERT_TRUE(net) << net.error().message;
        network_.emplace(std::move(*net));
    }
    std::optional<Network> network_;
};

// The test files' crops come from three regions: the mesh authors' rule on our detector's box, then
// the tracking rule twice. Two passes of run_face_mesh and one more tracking step give the recorded
// region, and the network on its crop the recorded outputs, bit for bit.
TEST_F(FaceMeshRun, TheAuthorsRuleLeadsToTheRecordedRegionsAndOutputs) {
    std::vector<float> input(kMeshInputSize);
    for (const MeshSource& s : kMeshCases) {
        if (std::string(s.name) == "baboon") continue;  // no face, no detection
        SCOPED_TRACE(s.name);
        const MeshCase c = load_mesh_case(s.name, s.source);
        Detection d;
        ASSERT_TRUE(find_detection(s.source, d));
        const img_proc::Image photo = decode_file(kPhotos + s.source);
        auto mesh = run_face_mesh(*network_, view_of(photo), d.box, d.left_eye, d.right_eye, kMeshAuthorsRule);
        ASSERT_TRUE(mesh) << mesh.error().message;
        const FaceRoi roi = roi_from_landmarks(mesh->points);
        EXPECT_NEAR(roi.cx, c.roi.cx, 1e-9 * c.roi.side);
        EXPECT_NEAR(roi.cy, c.roi.cy, 1e-9 * c.roi.side);
        EXPECT_NEAR(roi.side, c.roi.side, 1e-9 * c.roi.side);
        EXPECT_NEAR(roi.theta, c.roi.theta, 1e-12);
        ASSERT_TRUE(crop_for_mesh(view_of(photo), roi, input));
        auto raw = network_->run(input);
        ASSERT_TRUE(raw);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < kMeshOutputSize; ++i) differing += (*raw)[i] != c.raw[i];
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(network_->output(1)[0], c.logit);
    }
}

// With our own rule for the first region, the two passes land on the points the test files record
// (made with one more pass), within a small fraction of the face.
TEST_F(FaceMeshRun, OurDetectorsRegionFindsTheRecordedPoints) {
    for (const MeshSource& s : kMeshCases) {
        if (std::string(s.name) == "baboon") continue;
        SCOPED_TRACE(s.name);
        const MeshCase c = load_mesh_case(s.name, s.source);
        Detection d;
        ASSERT_TRUE(find_detection(s.source, d));
        const img_proc::Image photo = decode_file(kPhotos + s.source);
        auto mesh = run_face_mesh(*network_, view_of(photo), d.box, d.left_eye, d.right_eye);
        ASSERT_TRUE(mesh) << mesh.error().message;
        EXPECT_GT(mesh->presence_logit, 20.0f);
        EXPECT_GT(mesh->presence_score, 0.999);
        // Measured: at most 0.012 box widths (3 px on a 260-pixel box).
        for (const NamedPoint& n : kNamedPoints) {
            const Point2 e = named_point(c.text, n.name);
            EXPECT_LT(std::hypot(mesh->points[n.index].x - e.x, mesh->points[n.index].y - e.y),
                      0.02 * d.box.width)
                << n.name;
        }
        EXPECT_GT(mesh->roi.side / d.box.width, 1.5);
        EXPECT_LT(mesh->roi.side / d.box.width, 1.7);
    }
}

TEST_F(FaceMeshRun, RefusesAnotherNetwork) {
    auto segmenter = Network::load(segmenter_model());
    ASSERT_TRUE(segmenter);
    const std::vector<std::uint8_t> rgb = pattern(64, 64, 3);
    const PictureView picture{64, 64, 3, 64 * 3, rgb.data()};
    EXPECT_FALSE(run_face_mesh(*segmenter, picture, {10, 10, 40, 40}, {20, 25}, {40, 25}));
    EXPECT_TRUE(run_face_mesh(*network_, picture, {10, 10, 40, 40}, {20, 25}, {40, 25}));
    EXPECT_FALSE(run_face_mesh(*network_, {0, 0, 3, 0, nullptr}, {10, 10, 40, 40}, {20, 25}, {40, 25}));
}

// ---------------------------------------------------------------------------------------------

}  // namespace
}  // namespace portrayer::nn
