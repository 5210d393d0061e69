// The review thumbnail: its size, the outlines, the picture turned upright with the boxes where
// the upright picture has them, and the pipeline's review of corpus photos.
#include "img_proc/thumbnail.h"
#include "img_proc/resample.h"

#include <gtest/gtest.h>

#include <map>

#include "img_proc/pipeline.h"
#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;

// The longer side is brought down to 320 and the shorter follows in proportion, rounded to the
// nearest pixel: 2280 x 1588 gives 1588 * 320 / 2280 = 222.9, so 223.
TEST(Thumbnail, SizeKeepsTheProportionsAndNeverGrows) {
    struct Case {
        uint32_t width, height;
        PixelSize size;
    };
    // Edge cases: a longer side of exactly 320 stays as it is, smaller pictures are not enlarged,
    // and 100000 x 10 would come to a height of 0.03, which is held at 1 so that the thumbnail
    // never has an empty side.
    const Case cases[] = {
        {4000, 3000, {320, 240}}, {3000, 4000, {240, 320}}, {2280, 1588, {320, 223}},
        {320, 100, {320, 100}},   {200, 150, {200, 150}},   {100000, 10, {320, 1}},
        {1, 1, {1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thumbnail_size(c.width, c.height), c.size) << c.width << " x " << c.height;
}

// Fills every channel with the same value, so a 4-channel picture made with 0 has alpha 0 as well.
Image plain(uint32_t width, uint32_t height, uint32_t channels, uint8_t value) {
    return Image{width, height, channels,
                 std::vector<uint8_t>(size_t{width} * height * channels, value)};
}

// Where the outline is: 'X' for the colour, '.' for the untouched picture.
std::string drawn(const Image& rgba, Rgb colour) {
    std::string rows;
    for (uint32_t y = 0; y < rgba.height; ++y) {
        for (uint32_t x = 0; x < rgba.width; ++x) {
            // Four bytes a pixel are assumed, so the picture must be RGBA; alpha plays no part in
            // the comparison.
            const uint8_t* p = &rgba.pixels[(size_t{y} * rgba.width + x) * 4];
            rows += p[0] == colour.r && p[1] == colour.g && p[2] == colour.b ? 'X' : '.';
        }
        rows += '\n';
    }
    return rows;
}

TEST(Thumbnail, OutlinesAreScaledAndCutAtThePictureEdge) {
    Image rgba = plain(8, 6, 4, 0);
    // Halved, the box spans 4..12 x 2..8 -> 2..6 x 1..4. The far ends are exclusive, so the last
    // outlined column is 5 and the last row 3.
    draw_outline(rgba, Box{4, 2, 8, 6}, 0.5, 0.5, kChosenColour, 1);  // 2..5 x 1..3
    Image cut = plain(8, 6, 4, 0);
    // The box runs from -3 to 3 both ways. Its left and top lines lie outside the picture and must
    // be dropped, not moved to the border; the right and bottom lines fall on column 2 and row 2.
    draw_outline(cut, Box{-3, -3, 6, 6}, 1.0, 1.0, kOtherFaceColour, 1);  // far edges only
    Image thick = plain(8, 6, 4, 0);
    // A thickness of 2 grows inwards from the box edge: the box fills the picture, yet both lines
    // of each side are visible.
    draw_outline(thick, Box{0, 0, 8, 6}, 1.0, 1.0, kChosenColour, 2);
    EXPECT_EQ(drawn(rgba, kChosenColour),
              "........\n"
              "..XXXX..\n"
              "..X..X..\n"
              "..XXXX..\n"
              "........\n"
              "........\n");
    EXPECT_EQ(drawn(thick, kChosenColour),
              "XXXXXXXX\n"
              "XXXXXXXX\n"
              "XX....XX\n"
              "XX....XX\n"
              "XXXXXXXX\n"
              "XXXXXXXX\n");
    EXPECT_EQ(drawn(cut, kOtherFaceColour),
              "..X.....\n"
              "..X.....\n"
              "XXX.....\n"
              "........\n"
              "........\n"
              "........\n");
    Image untouched = plain(4, 4, 4, 0);
    draw_outline(untouched, Box{1, 1, 0, 5}, 1.0, 1.0, kChosenColour, 1);  // empty box
    EXPECT_EQ(untouched.pixels, plain(4, 4, 4, 0).pixels);
}

TEST(Thumbnail, ShrinkKeepsAPlainColourAndTheLayout) {
    // Gray, RGB and RGBA go through the same call, and the channel count has to come out
    // unchanged.
    for (uint32_t channels : {1u, 3u, 4u}) {
        Result<Image> shrunk = resample(plain(1000, 700, channels, 77), 320, 224);
        ASSERT_TRUE(shrunk.ok());
        const Image& small = shrunk.value();
        EXPECT_EQ(small.width, 320u);
        EXPECT_EQ(small.height, 224u);
        EXPECT_EQ(small.channels, channels);
        // Equality is exact: averaging equal pixels must give 77 again, also at the borders, so
        // filter weights that do not add up to one would show here.
        EXPECT_EQ(small.pixels, std::vector<uint8_t>(size_t{320} * 224 * channels, 77));
    }
}

// A picture stored on its side (a quarter turn clockwise needed): the thumbnail is upright and the
// boxes, given in the upright picture, land on the bright patch that is there.
TEST(Thumbnail, TurnedUprightWithTheBoxesWhereTheUprightPictureHasThem) {
    // Stored 800 x 400; upright it is 400 x 800, with a white patch at 100..299 x 200..399.
    Image stored = plain(800, 400, 3, 40);
    // The walk gives the index of the upright picture's first pixel in the stored buffer, and how
    // far that index moves for one upright step right or down. The steps are in bytes, channels
    // included.
    const UprightWalk walk = upright_walk(stored, Orientation::right_top);
    ASSERT_EQ(walk.width, 400u);
    // The coordinates are signed because a step can be negative. In this quarter turn, going right
    // in the upright picture goes up in the stored one: upright (100, 200) is stored at x = 200, y
    // = 299.
    for (ptrdiff_t uy = 200; uy < 400; ++uy) {
        for (ptrdiff_t ux = 100; ux < 300; ++ux) {
            std::fill_n(&stored.pixels[walk.start + ux * walk.step_x + uy * walk.step_y], 3,
                        uint8_t{250});
        }
    }
    const Box patch{100, 200, 200, 200};
    const Box other{0, 600, 80, 80};
    // Index 1 makes the patch the chosen face, although it comes second in the list; the box at
    // index 0 gets the other colour. No crop frame is passed.
    Result<Thumbnail> thumb = make_thumbnail(stored, Orientation::right_top,
                                             std::vector<Box>{other, patch}, 1, std::nullopt);
    ASSERT_TRUE(thumb.ok()) << thumb.error().message;
    // The upright height of 800 is the longer side, so the scale is 320 / 800 = 0.4. Sizing from
    // the stored 800 x 400 would give 320 x 160.
    EXPECT_EQ(thumb->size, (PixelSize{160, 320}));
    Result<Image> image = decode_image(thumb->jpeg);
    ASSERT_TRUE(image.ok());
    ASSERT_EQ(image->width, 160u);
    ASSERT_EQ(image->height, 320u);
    // The row length of 160 is written in, which holds because the width was asserted above; three
    // channels are assumed.
    auto at = [&](uint32_t x, uint32_t y) { return &image->pixels[(size_t{y} * 160 + x) * 3]; };
    // JPEG is lossy and shifts colours next to sharp edges, so the outline colours are recognised
    // by wide limits instead of exact values.
    auto green = [](const uint8_t* p) { return p[1] > 150 && p[0] < 110 && p[2] < 110; };
    auto magenta = [](const uint8_t* p) { return p[0] > 150 && p[2] > 150 && p[1] < 110; };
    // The patch is 40..119 x 80..159 in the thumbnail: its outline, and white inside.
    EXPECT_TRUE(green(at(80, 80)));
    EXPECT_TRUE(green(at(40, 120)));
    EXPECT_TRUE(green(at(119, 120)));
    EXPECT_TRUE(green(at(80, 159)));
    EXPECT_GT(at(80, 120)[0], 200);
    // At 0.4 the other box covers 0..31 x 240..271. These two points lie on its top and left
    // lines.
    EXPECT_TRUE(magenta(at(16, 240)));
    EXPECT_TRUE(magenta(at(0, 260)));
    EXPECT_LT(at(80, 40)[0], 80);  // the background, untouched
}

TEST(PictureReview, CorpusPhotosAreReviewedWithoutChangingTheirCrops) {
    face::FaceDetector detector = make_detector();
    std::map<std::string, CorpusEntry> index;
    // std::move is just a cast here, so e.file is still intact when it is read as the key; the
    // entry is emptied afterwards by the assignment.
    for (CorpusEntry& e : read_corpus_index()) index[e.file] = std::move(e);
    for (const std::string name : {"couple.jpg", "obama_partial_face.jpg", "fruits.jpg",
                                   "portrait_gray.jpg", "portrait_alpha.png"}) {
        SCOPED_TRACE(name);
        const CorpusEntry& e = index.at(name);
        const std::vector<uint8_t> bytes = read_corpus(name);
        PipelineBuffers buffers;
        PictureReview review;
        // Two runs with equal input and settings, one filling a review and one not: asking for a
        // review must have no effect on the outcome.
        Result<CropOutcome> reviewed =
            process_image(bytes, name, detector, ProcConfig{}, buffers, &review);
        Result<CropOutcome> plain_run = process_image(bytes, name, detector, ProcConfig{});
        ASSERT_TRUE(reviewed.ok() && plain_run.ok());
        EXPECT_TRUE(*reviewed == *plain_run);  // byte for byte

        EXPECT_EQ(review.width, e.width);
        EXPECT_EQ(review.height, e.height);
        // The sizes must agree before the loop indexes both lists; the order of the faces is
        // compared too.
        ASSERT_EQ(review.faces.size(), e.faces.size());
        for (size_t i = 0; i < e.faces.size(); ++i) {
            EXPECT_EQ(review.faces[i],
                      (Box{e.faces[i].x, e.faces[i].y, e.faces[i].w, e.faces[i].h}));
        }
        EXPECT_EQ(review.error, "");
        const PixelSize size = thumbnail_size(e.width, e.height);
        EXPECT_EQ(review.thumbnail.size, size);
        Result<Image> thumb = decode_image(review.thumbnail.jpeg);
        ASSERT_TRUE(thumb.ok());
        EXPECT_EQ(thumb->width, size.width);
        EXPECT_EQ(thumb->height, size.height);
        // Without a largest face there is no choice and no frame to compare, but the size, faces
        // and thumbnail above are still checked.
        if (e.largest_index < 0) {
            EXPECT_FALSE(review.chosen);
            EXPECT_FALSE(review.frame);
            continue;
        }
        EXPECT_EQ(review.chosen, static_cast<size_t>(e.largest_index));
        const ExpectedFace& f = e.faces[e.largest_index];
        // The frame is worked out again from the corpus entry. The pipeline ran on a default
        // ProcConfig, so the numbers passed here have to give the same frame as its defaults do.
        const geometry::Crop crop = geometry::compute_crop(
            e.width, e.height, {double(f.x), double(f.y), double(f.w), double(f.h)}, 50, 3, 4, 50,
            42);
        // Position and size are rounded separately; the width is not the difference of two rounded
        // edges.
        EXPECT_EQ(review.frame, (Box{round_to_i64(crop.frame.x), round_to_i64(crop.frame.y),
                                     round_to_i64(crop.frame.w), round_to_i64(crop.frame.h)}));
        EXPECT_EQ(review.not_fit, crop.not_fit);
    }
}

}  // namespace
}  // namespace portrayer::img_proc
