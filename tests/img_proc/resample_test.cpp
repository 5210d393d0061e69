#include "img_proc/resample.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;

TEST(BoxReduce, BlocksAveragedRoundedAndPartialOnesAtTheEdges) {
    // 5 x 3 gray by 2: blocks of 2 x 2, 1 x 2, 2 x 1 and 1 x 1.
    const Image gray{5, 3, 1, {0, 1, 10, 11, 50,  //
                               2, 4, 12, 12, 60,  //
                               7, 8, 20, 21, 99}};
    Image out;
    box_reduce(gray, 2, out);
    EXPECT_EQ(out.width, 3u);
    EXPECT_EQ(out.height, 2u);
    EXPECT_EQ(out.channels, 1u);
    EXPECT_EQ(std::vector<uint8_t>(out.pixels.begin(), out.pixels.begin() + 6),
              (std::vector<uint8_t>{2, 11, 55, 8, 21, 99}));  // 7/4 = 1.75 rounds to 2
}

// Every block size and channel count against the plain mean, on noise: the rounded quotient is
// taken by multiplication for blocks under 2^16 pixels and by division above.
TEST(BoxReduce, EqualsTheRoundedMeanOfEachBlock) {
    struct Case {
        uint32_t width, height, channels, k;
    } cases[] = {{7, 5, 1, 2},      {9, 6, 3, 2},       {8, 4, 4, 2},
                 {13, 11, 3, 3},    {33, 9, 4, 4},      {10, 10, 2, 7},
                 {300, 260, 1, 255}, {600, 257, 3, 256}, {521, 517, 1, 260}};
    uint32_t seed = 12345;
    for (const Case& c : cases) {
        Image source{c.width, c.height, c.channels, {}};
        source.pixels.resize(size_t{c.width} * c.height * c.channels);
        for (uint8_t& v : source.pixels) {
            seed = seed * 1103515245u + 12345u;
            v = static_cast<uint8_t>(seed >> 24 | 0xc0);  // high values: the largest sums
        }
        Image out;
        box_reduce(source, c.k, out);
        ASSERT_EQ(out.width, (c.width + c.k - 1) / c.k);
        ASSERT_EQ(out.height, (c.height + c.k - 1) / c.k);
        size_t wrong = 0;
        for (uint32_t oy = 0; oy < out.height; ++oy) {
            for (uint32_t ox = 0; ox < out.width; ++ox) {
                for (uint32_t ch = 0; ch < c.channels; ++ch) {
                    uint64_t sum = 0, count = 0;
                    for (uint32_t y = oy * c.k; y < std::min(c.height, oy * c.k + c.k); ++y) {
                        for (uint32_t x = ox * c.k; x < std::min(c.width, ox * c.k + c.k); ++x) {
                            sum += source.pixels[(size_t{y} * c.width + x) * c.channels + ch];
                            ++count;
                        }
                    }
                    const uint64_t mean = (sum + count / 2) / count;
                    wrong += out.pixels[(size_t{oy} * out.width + ox) * c.channels + ch] != mean;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << c.width << " x " << c.height << " x " << c.channels << " by "
                             << c.k;
    }
}

// The area average: each target pixel the mean of the source area it covers, whole and partial
// pixels weighted by their share; sizes it cannot make are refused.
TEST(AreaAverage, MeansOfTheCoveredAreas) {
    Image out;
    // 3 gray pixels to 2: pixel 1 is shared half and half.
    ASSERT_TRUE(area_average(Image{3, 1, 1, {0, 90, 180}}, 2, 1, out).ok());
    EXPECT_EQ(out.pixels, (std::vector<uint8_t>{30, 150}));
    // 4 x 2 RGB to 2 x 1: whole 2 x 2 blocks.
    ASSERT_TRUE(area_average(Image{4, 2, 3, {0, 0, 0, 4, 8, 12, 100, 0, 0, 101, 0, 0,  //
                                             8, 8, 8, 4, 0, 0, 102, 0, 0, 103, 0, 0}},
                             2, 1, out)
                    .ok());
    EXPECT_EQ(out.pixels, (std::vector<uint8_t>{4, 4, 5, 102, 0, 0}));
    // The same size is a copy.
    const Image noise{5, 3, 1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 20, 30, 40, 50}};
    ASSERT_TRUE(area_average(noise, 5, 3, out).ok());
    EXPECT_EQ(out.pixels, noise.pixels);
    EXPECT_FALSE(area_average(noise, 6, 3, out).ok());
    EXPECT_FALSE(area_average(noise, 0, 3, out).ok());
}

TEST(BoxReduction, OnlyFromAReductionByThreeKeepingOneAndAHalfPixelsPerPixel) {
    struct Case {
        double region_width, region_height;
        uint32_t width, height;
        uint32_t k;
    } cases[] = {
        {2049, 2732, 600, 800, 2}, {1790, 2400, 600, 800, 1}, {6000, 8000, 600, 800, 6},
        {6000, 2300, 600, 800, 1}, {6000, 2400, 600, 800, 2}, {60, 80, 600, 800, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(box_reduction(c.region_width, c.region_height, c.width, c.height), c.k)
            << c.region_width << " x " << c.region_height;
    }
}

// Where both sides shrink, resample makes its own sums: they must give the library's bytes for
// every channel count, scale (1 to 3, where no block step comes first), fractional region and
// edge; where a side grows the library's loops run.
TEST(Resample, ShrinkingGivesTheLibrarysOwnBytes) {
    struct Case {
        uint32_t width, height;
        SourceRegion region;
        uint32_t out_width, out_height;
    } cases[] = {{100, 80, {0, 0, 100, 80}, 60, 50},           // 1.67 x 1.6
                 {97, 61, {3.25, 2.5, 90.5, 55.75}, 31, 19},   // fractional edges inside
                 {205, 273, {0, 0, 205, 273}, 100, 133},       // just over 2
                 {50, 50, {0, 0, 50, 50}, 50, 50},             // the same size
                 {120, 90, {80.5, 60, 39.5, 30}, 14, 11},      // at the right and bottom edges
                 {300, 2, {0, 0, 300, 2}, 120, 1},             // one row
                 {5, 4, {0, 0, 5, 4}, 2, 2},
                 {40, 30, {0, 0, 40, 30}, 80, 20}};           // wider: the library's loops
    uint32_t seed = 99;
    for (uint32_t channels = 1; channels <= 4; ++channels) {
        for (const Case& c : cases) {
            Image source{c.width, c.height, channels, {}};
            source.pixels.resize(size_t{c.width} * c.height * channels);
            for (uint8_t& v : source.pixels) {
                seed = seed * 1103515245u + 12345u;
                v = static_cast<uint8_t>(seed >> 24);
            }
            ASSERT_EQ(box_reduction(c.region.width, c.region.height, c.out_width, c.out_height),
                      1u);
            Image ours, library{c.out_width, c.out_height, channels, {}};
            library.pixels.resize(size_t{c.out_width} * c.out_height * channels);
            ASSERT_TRUE(resample(source, c.region, c.out_width, c.out_height, ours).ok());
            ASSERT_TRUE(
                resample_with_library(source, c.region, c.out_width, c.out_height, library).ok());
            EXPECT_EQ(ours.pixels, library.pixels)
                << channels << " channels, " << c.width << " x " << c.height << " to "
                << c.out_width << " x " << c.out_height;
        }
    }
}

TEST(Resample, FlatPicturesOfEveryChannelCountKeepTheirValuesAtAnySize) {
    const std::vector<std::vector<uint8_t>> pixels = {{77}, {10, 200}, {1, 128, 255},
                                                      {90, 120, 150, 255}};
    for (const auto& pixel : pixels) {
        const Image flat = flat_image(90, 120, pixel);
        for (auto [w, h] : {std::pair{600u, 800u}, {30u, 40u}, {7u, 5u}, {1u, 1u}}) {
            Result<Image> out = resample(flat, w, h);
            ASSERT_TRUE(out.ok()) << out.error().message;
            EXPECT_EQ(out->width, w);
            EXPECT_EQ(out->height, h);
            EXPECT_EQ(out->channels, pixel.size());
            EXPECT_EQ(out->pixels, flat_image(w, h, pixel).pixels) << w << " x " << h;
        }
    }
    Image out;
    EXPECT_FALSE(resample(flat_image(4, 4, {1, 2, 3}), SourceRegion{1, 0, 4, 4}, 2, 2, out).ok());
    EXPECT_FALSE(resample(flat_image(4, 4, {1, 2, 3}), 0, 2).ok());
}

}  // namespace
}  // namespace portrayer::img_proc
