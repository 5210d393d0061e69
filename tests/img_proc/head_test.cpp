#include "img_proc/head.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace portrayer::img_proc {
namespace {

// A level face: forehead landmark at (cx, top), chin 100 pixels below, cheeks 100 apart.
std::vector<MeshPoint> level_face(double cx, double top) {
    std::vector<MeshPoint> mesh(mesh_point_count, MeshPoint{cx, top + 50, 0});
    mesh[mesh_forehead] = {cx, top, 0};
    mesh[mesh_chin] = {cx, top + 100, 0};
    mesh[mesh_cheek_left] = {cx - 50, top + 50, 0};
    mesh[mesh_cheek_right] = {cx + 50, top + 50, 0};
    return mesh;
}

// The mask of `region` on a 256 × 256 grid: a cell is the person where `person(x, y)` holds for
// its centre.
RegionMask mask_of(const Region& region, const std::function<bool(double, double)>& person) {
    RegionMask mask{region, 256, 256, std::vector<float>(256 * 256)};
    for (int row = 0; row < 256; ++row) {
        for (int col = 0; col < 256; ++col) {
            const double x = region.left + (col + 0.5) * region.width / 256;
            const double y = region.top + (row + 0.5) * region.height / 256;
            mask.person[row * 256 + col] = person(x, y) ? 1.0F : 0.0F;
        }
    }
    return mask;
}

// A head of hair: a disc about the face whose top is at `crown`.
std::function<bool(double, double)> head(double cx, double crown, double radius = 75) {
    return [=](double x, double y) { return std::hypot(x - cx, y - (crown + radius)) <= radius; };
}

TEST(HeadRegion, IsASquareReachingWellAboveTheForeheadAndBelowTheChin) {
    const Region r = head_region(level_face(200, 300));
    EXPECT_DOUBLE_EQ(r.top, 300 - 130);
    EXPECT_DOUBLE_EQ(r.height, 300);
    EXPECT_DOUBLE_EQ(r.width, r.height);
    EXPECT_DOUBLE_EQ(r.left + r.width / 2, 200);
}

// Moved into the picture where it fits, so that the segmenter sees the picture and not a black
// border; a region larger than the picture stays where it was on that axis.
TEST(HeadRegion, IsMovedIntoThePictureWhereItFits) {
    struct Case {
        Region region, fitted;
    };
    const Case cases[] = {
        {{10, 20, 100, 100}, {10, 20, 100, 100}},
        {{-30, -50, 100, 100}, {0, 0, 100, 100}},
        {{250, 180, 100, 100}, {200, 100, 100, 100}},
        {{-30, -50, 400, 100}, {-30, 0, 400, 100}},
    };
    for (const Case& c : cases) EXPECT_EQ(fit_region(c.region, 300, 200), c.fitted);
}

TEST(MeasureHead, CrownFromTheMaskAndChinFromTheMesh) {
    const double cell = 300.0 / 256;  // the mask's resolution on this face
    struct Case {
        const char* what;
        double face_top;  // the forehead landmark's row
        std::function<bool(double, double)> person;
        std::optional<double> crown;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"plain background", 300, head(200, 240), 240, false},
        // One strand standing up over the middle is not the head's top.
        {"a stray hair", 300,
         [](double x, double y) { return head(200, 240)(x, y) || (std::abs(x - 200) < 2 && y > 200); },
         240, false},
        // A gap of a cell or two in the hair is a hole, not the background.
        {"a hole in the hair", 300,
         [](double x, double y) { return head(200, 240)(x, y) && !(y > 260 && y < 262.5); }, 240,
         false},
        // The head runs on above the picture: the mask reaches its top edge.
        {"head above the picture", 60, head(200, -30), std::nullopt, true},
        {"crown just inside the picture", 80, head(200, 20), 20, false},
        // A mask that does not see the head, or does not end before the region's top.
        {"nothing seen", 300, [](double, double) { return false; }, std::nullopt, false},
        {"no background", 300, [](double, double) { return true; }, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<MeshPoint> mesh = level_face(200, c.face_top);
        const HeadMeasure m = measure_head(mesh, 0.99, mask_of(head_region(mesh), c.person));
        ASSERT_TRUE(m.chin_y.has_value());
        EXPECT_DOUBLE_EQ(*m.chin_y, c.face_top + 100);
        EXPECT_EQ(m.crown_cut, c.cut);
        EXPECT_EQ(m.crown_y.has_value(), c.crown.has_value());
        if (m.crown_y && c.crown) {
            EXPECT_NEAR(*m.crown_y, *c.crown, cell);
        }
        EXPECT_EQ(m.mesh.size(), mesh_point_count);
    }
}

TEST(MeasureHead, AMeshThatIsNoFaceMeasuresNothing) {
    const std::vector<MeshPoint> mesh = level_face(200, 300);
    const RegionMask mask = mask_of(head_region(mesh), head(200, 240));
    const HeadMeasure m = measure_head(mesh, 0.2, mask);
    EXPECT_FALSE(m.crown_y);
    EXPECT_FALSE(m.chin_y);
    EXPECT_FALSE(m.crown_cut);
    EXPECT_EQ(m.mesh.size(), mesh_point_count);  // shown, for what it is worth
    EXPECT_DOUBLE_EQ(m.presence, 0.2);
}

}  // namespace
}  // namespace portrayer::img_proc
