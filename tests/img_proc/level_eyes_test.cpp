// Levelling the eyes: test photographs turned by a few degrees are cropped with level_eyes, and the
// aligner run again on each crop finds the eye line level; beyond max_roll the crop is left
// unturned with a warning; turned frames keep only the picture's own pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "img_proc/pipeline.h"
#include "img_proc/turn.h"
#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;

std::vector<uint8_t> jpeg_of_crop(const Result<CropOutcome>& result) {
    if (!result.ok() || !std::holds_alternative<std::vector<uint8_t>>(*result)) {
        ADD_FAILURE() << "no crop";
        return {};
    }
    return std::get<std::vector<uint8_t>>(*result);
}
using ::testing::Contains;
using ::testing::HasSubstr;

struct Upright {
    Image rgb;
    std::vector<uint8_t> gray;
};

Upright decoded(std::span<const uint8_t> bytes) {
    Result<Image> image = decode_image(bytes);
    EXPECT_TRUE(image.ok());
    if (!image) return {};
    Upright u{std::move(image).value(), {}};
    u.gray = to_gray(u.rgb);
    return u;
}

// The picture turned by `degrees` about its centre (counter-clockwise as seen for a positive
// angle), the same size; what comes from beyond the edges repeats the edge pixels.
Image turned_picture(const Image& picture, double degrees) {
    Image rgba;
    copy_rgba(picture, PixelRect{0, 0, picture.width, picture.height}, rgba);
    const double a = degrees * 3.14159265358979323846 / 180;
    const geometry::TurnedFrame whole{picture.width / 2.0,
                                      picture.height / 2.0,
                                      double(picture.width),
                                      double(picture.height),
                                      std::cos(a),
                                      std::sin(a),
                                      false};
    Image out;
    cut_turned(rgba, 0, 0, whole, picture.width, picture.height, out);
    return out;
}

struct Found {
    std::vector<face::Face> faces;
    std::optional<FacePoints> points;
};

Found find(face::FaceDetector& detector, const Upright& u) {
    Found f{detector.detect(u.gray.data(), u.rgb.width, u.rgb.height), std::nullopt};
    if (const auto chosen = choose_face(f.faces)) {
        f.points = face_points(u.gray.data(), u.rgb.width, u.rgb.height, f.faces[*chosen]);
    }
    return f;
}

TEST(LevelEyes, TurnedPhotographsGiveCropsWithLevelEyes) {
    face::FaceDetector detector = make_detector();
    ProcConfig level;
    level.level_eyes = true;
    level.output_width = 413;
    level.output_height = 531;
    ProcConfig plain = level;
    plain.level_eyes = std::nullopt;
    for (const char* name : {"portrait_330.jpg", "obama_small.jpg"}) {
        const Upright original = decoded(read_corpus(name));
        for (const double degrees : {-12.0, 10.0}) {
            SCOPED_TRACE(testing::Message() << name << " turned by " << degrees);
            Upright turned{turned_picture(original.rgb, degrees), {}};
            turned.gray = to_gray(turned.rgb);
            const Found found = find(detector, turned);
            ASSERT_TRUE(found.points);
            const double roll = found.points->eyes.roll_degrees;
            ASSERT_GT(std::fabs(roll), 3.0);
            ASSERT_LT(std::fabs(roll), 15.0);

            LogCapture log;
            const std::vector<uint8_t> jpeg = jpeg_of_crop(crop_portrait(
                turned.rgb, found.faces, name, level, Orientation::top_left, found.points));
            EXPECT_THAT(img_proc_lines(log), Contains(HasSubstr("turned by")));
            const Upright crop = decoded(jpeg);
            EXPECT_EQ(crop.rgb.width, 413u);
            EXPECT_EQ(crop.rgb.height, 531u);
            const Found again = find(detector, crop);
            ASSERT_TRUE(again.points);
            // The aligner's own eye line on the crop, as a reviewer would measure it.
            EXPECT_LT(std::fabs(eye_line(again.points->points)->roll_degrees), 1.0)
                << "roll before " << roll;

            // Without level_eyes the points change nothing.
            EXPECT_EQ(jpeg_of_crop(crop_portrait(turned.rgb, found.faces, name, plain,
                                                 Orientation::top_left, found.points)),
                      jpeg_of_crop(crop_portrait(turned.rgb, found.faces, name, plain)));
        }
    }
}

TEST(LevelEyes, BeyondMaxRollTheCropIsUnturnedWithAWarning) {
    face::FaceDetector detector = make_detector();
    const Upright original = decoded(read_corpus("portrait_330.jpg"));
    Upright turned{turned_picture(original.rgb, 12), {}};
    turned.gray = to_gray(turned.rgb);
    const Found found = find(detector, turned);
    ASSERT_TRUE(found.points);
    ProcConfig config;
    config.level_eyes = true;
    config.max_roll = 5;
    LogCapture log;
    const auto crop = jpeg_of_crop(crop_portrait(turned.rgb, found.faces, "t.jpg", config,
                                                 Orientation::top_left, found.points));
    // googletest's regular expressions under Windows have no brackets: two substrings instead.
    EXPECT_THAT(img_proc_lines(log),
                Contains(::testing::AllOf(
                    ::testing::StartsWith("warning portrayer::img_proc t.jpg head tilted by "),
                    ::testing::EndsWith(" degrees, more than max_roll 5: the crop is not turned"))));
    EXPECT_EQ(crop, jpeg_of_crop(crop_portrait(turned.rgb, found.faces, "t.jpg", ProcConfig{})));
}

// A face near a corner: the turned frame is shrunk about the face until its corners lie inside the
// picture; the measures follow the points into the crop.
TEST(LevelEyes, TurnedFrameAtTheEdgeHoldsOnlyThePicturesPixels) {
    Image picture = flat_image(400, 300, {100, 100, 100});
    const std::vector<face::Face> faces = {{20, 20, 100, 100, 1.0}};
    landmarks::Landmarks five{};
    five[landmarks::kLeftEye] = {40, 50};
    five[landmarks::kRightEye] = {100, 60};  // about 9.5 degrees
    const FacePoints points{five, *eye_line(five)};
    ProcConfig config;
    config.level_eyes = true;
    PictureReview review;
    PipelineBuffers buffers;
    LogCapture log;
    const auto result = crop_portrait(picture, faces, "c.png", config, Orientation::top_left, {},
                                      points, buffers, &review);
    ASSERT_TRUE(result.ok());
    EXPECT_THAT(img_proc_lines(log),
                Contains("warning portrayer::img_proc c.png - cropped frame doesn't fit"));
    EXPECT_TRUE(review.not_fit);
    ASSERT_TRUE(review.marks.turned_frame);
    for (const PointFx& c : *review.marks.turned_frame) {
        EXPECT_GE(c.x, -1e-9);
        EXPECT_GE(c.y, -1e-9);
        EXPECT_LE(c.x, 400 + 1e-9);
        EXPECT_LE(c.y, 300 + 1e-9);
    }
    ASSERT_TRUE(review.eyes);
    EXPECT_TRUE(review.eyes->turned);
    EXPECT_NEAR(review.eyes->roll_degrees, std::atan2(10.0, 60.0) * 180 / 3.14159265358979, 1e-4);
    EXPECT_NEAR(review.eyes->eye_distance_px, std::hypot(60.0, 10.0), 1e-4);
    // In the crop (its own pixels: no output size) the distance is the same but for the rounding
    // of the frame to whole pixels.
    EXPECT_NEAR(review.eyes->crop_eye_distance_px, std::hypot(60.0, 10.0), 0.25);
}

}  // namespace
}  // namespace portrayer::img_proc
