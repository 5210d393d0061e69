// The detector and the landmark aligner on the test photographs' gray pictures, as written by
// portrayer_gray_fixture on a build with image decoders: every platform must find exactly the
// reference faces and points.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "face/detector.h"
#include "face/expect_faces.h"
#include "face/model.h"
#include "landmarks/aligner.h"
#include "landmarks/expected_landmarks.h"

namespace portrayer::face {
namespace {

struct FixtureEntry {
    std::string file;
    uint32_t width = 0, height = 0;
    std::vector<testing::ExpectedFace> faces;
};

// Reads the index with whitespace-separated extraction, so line ends carry no meaning and the face
// count alone tells where one photograph's faces stop and the next photograph starts. A missing
// index gives an empty result, not an error.
std::vector<FixtureEntry> read_index(const std::string& dir) {
    std::ifstream in(dir + "/faces.txt");
    std::vector<FixtureEntry> entries;
    FixtureEntry entry;
    size_t count = 0;
    while (in >> entry.file >> entry.width >> entry.height >> count) {
        // The same entry is filled again for each photograph. Resizing drops surplus faces of the
        // one before, and the loop below overwrites those that stay.
        entry.faces.resize(count);
        for (auto& f : entry.faces) in >> f.x >> f.y >> f.w >> f.h >> f.score;
        entries.push_back(entry);
    }
    return entries;
}

TEST(FaceDetectorOnGrayFixture, FindsTheReferenceFaces) {
#ifndef PORTRAYER_GRAY_FIXTURE_DIR
    GTEST_SKIP()
        << "no gray fixture: configure with PORTRAYER_GRAY_FIXTURE_TOOL set to a native build's "
           "portrayer_gray_fixture";
#else
    const std::string dir = PORTRAYER_GRAY_FIXTURE_DIR;
    const auto entries = read_index(dir);
    // Without this count a missing or truncated index would run the loop below too few times, or
    // not at all, and still pass.
    ASSERT_EQ(entries.size(), 28u) << "fixture index " << dir << "/faces.txt";
    auto det = FaceDetector::create(builtin_model());
    ASSERT_TRUE(det);
    // The service's settings.
    det->set_min_face_size(20);
    det->set_score_thresh(2.0);
    det->set_image_pyramid_scale_factor(0.8f);
    det->set_window_step(4, 4);
    const auto landmarks_expected = landmarks::testing::load_expected_landmarks(
        std::string(PORTRAYER_TESTDATA_DIR) + "/expected_landmarks.json");
    auto aligner = landmarks::Aligner::create(landmarks::builtin_model());
    ASSERT_TRUE(aligner);
    size_t aligned = 0;
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.file);
        std::ifstream in(dir + "/" + entry.file + ".gray", std::ios::binary);
        // The parentheses around the first iterator are needed: without them this line would
        // declare a function.
        const std::vector<uint8_t> gray((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        // A picture that could not be opened has 0 bytes and stops here, before the detector is
        // told to read width x height bytes from it.
        ASSERT_EQ(gray.size(), size_t{entry.width} * entry.height);
        const auto faces = det->detect(gray.data(), entry.width, entry.height);
        testing::expect_reference_faces(faces, entry.faces);
        // The largest face's five points, bit for bit.
        const auto reference = std::find_if(landmarks_expected.begin(), landmarks_expected.end(),
                                            [&](const auto& e) { return e.file == entry.file; });
        if (reference == landmarks_expected.end()) continue;
        ++aligned;
        // The box comes from the reference, not from the detection above, so a difference in the
        // detector cannot shift the points compared here.
        const auto points = aligner->align(gray.data(), entry.width, entry.height, reference->box);
        ASSERT_TRUE(points);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ((*points)[i].x, reference->points[i].x) << "point " << i;
            EXPECT_EQ((*points)[i].y, reference->points[i].y) << "point " << i;
        }
    }
    // Photographs without reference points are skipped above. This count keeps a changed file name
    // from silently skipping more of them.
    EXPECT_EQ(aligned, 24u);
#endif
}

}  // namespace
}  // namespace portrayer::face
