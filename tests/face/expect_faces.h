// Test helper: the detector's faces against the reference's, box for box and in order.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "corpus.h"
#include "face/detector.h"

namespace portrayer::face::testing {

inline void expect_reference_faces(const std::vector<Face>& faces,
                                   const std::vector<ExpectedFace>& expected) {
    ASSERT_EQ(faces.size(), expected.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(faces[i].x, expected[i].x);
        EXPECT_EQ(faces[i].y, expected[i].y);
        EXPECT_EQ(faces[i].width, uint32_t(expected[i].w));
        EXPECT_EQ(faces[i].height, uint32_t(expected[i].h));
        EXPECT_NEAR(faces[i].score, expected[i].score, 1e-4);
    }
}

}  // namespace portrayer::face::testing
