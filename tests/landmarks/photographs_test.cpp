// The aligner on the test photographs: the reference's points for the largest face of each, given
// the reference's box, and the same points from the service's own detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "expected_landmarks.h"
#include "face/detector.h"
#include "face/model.h"
#include "img_proc/codec.h"
#include "landmarks/aligner.h"

namespace portrayer::landmarks {
namespace {

TEST(LandmarkAligner, FindsTheReferencePointsOnEveryTestPhotograph) {
    const std::string dir = PORTRAYER_TESTDATA_DIR;
    const auto expected = testing::load_expected_landmarks(dir + "/expected_landmarks.json");
    ASSERT_EQ(expected.size(), 24u);
    const Aligner aligner = std::move(Aligner::create(builtin_model())).value();
    auto detector = face::FaceDetector::create(face::builtin_model());
    ASSERT_TRUE(detector);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        std::ifstream in(dir + "/" + e.file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        auto image = img_proc::decode_image(bytes);
        ASSERT_TRUE(image);
        const std::vector<uint8_t> gray = img_proc::to_gray(*image);
        const auto points = aligner.align(gray.data(), image->width, image->height, e.box);
        ASSERT_TRUE(points);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ((*points)[i].x, e.points[i].x) << "point " << i;
            EXPECT_EQ((*points)[i].y, e.points[i].y) << "point " << i;
        }
        // The largest of the detector's faces (the last among equal areas) is the same box.
        const auto faces = detector->detect(gray.data(), image->width, image->height);
        ASSERT_FALSE(faces.empty());
        const face::Face* largest = &faces[0];
        for (const auto& f : faces) {
            if (uint64_t{f.width} * f.height >= uint64_t{largest->width} * largest->height) {
                largest = &f;
            }
        }
        EXPECT_EQ(largest->x, e.box.x);
        EXPECT_EQ(largest->y, e.box.y);
        EXPECT_EQ(int32_t(largest->width), e.box.width);
    }
}

}  // namespace
}  // namespace portrayer::landmarks
