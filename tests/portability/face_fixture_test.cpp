// The detector on the test photographs' gray pictures, as written by portrayer_gray_fixture on a
// build with image decoders: every platform must find exactly the reference faces.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "face/detector.h"
#include "face/expect_faces.h"
#include "face/model.h"

namespace portrayer::face {
namespace {

struct FixtureEntry {
    std::string file;
    uint32_t width = 0, height = 0;
    std::vector<testing::ExpectedFace> faces;
};

std::vector<FixtureEntry> read_index(const std::string& dir) {
    std::ifstream in(dir + "/faces.txt");
    std::vector<FixtureEntry> entries;
    FixtureEntry entry;
    size_t count = 0;
    while (in >> entry.file >> entry.width >> entry.height >> count) {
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
    ASSERT_EQ(entries.size(), 28u) << "fixture index " << dir << "/faces.txt";
    auto det = FaceDetector::create(builtin_model());
    ASSERT_TRUE(det);
    // The service's settings.
    det->set_min_face_size(20);
    det->set_score_thresh(2.0);
    det->set_image_pyramid_scale_factor(0.8f);
    det->set_window_step(4, 4);
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.file);
        std::ifstream in(dir + "/" + entry.file + ".gray", std::ios::binary);
        const std::vector<uint8_t> gray((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        ASSERT_EQ(gray.size(), size_t{entry.width} * entry.height);
        const auto faces = det->detect(gray.data(), entry.width, entry.height);
        testing::expect_reference_faces(faces, entry.faces);
    }
#endif
}

}  // namespace
}  // namespace portrayer::face
