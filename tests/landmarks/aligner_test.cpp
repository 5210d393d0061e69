// The aligner without image decoding: the model reader, the descriptor on fixed windows and whole
// alignments on synthetic pictures, against the reference's values.
#include "landmarks/aligner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace portrayer::landmarks {
namespace {

// Built on the first call and then shared by the tests below, so the model is read once for them.
// It is const, and no test can alter it for the next.
const Aligner& aligner() {
    static const Aligner a = std::move(Aligner::create(builtin_model())).value();
    return a;
}

TEST(LandmarkModel, ReadsTheBuiltInModelAndRejectsDamagedCopies) {
    Result<Model> model = read_model(builtin_model());
    ASSERT_TRUE(model) << model.error().message;
    // The floats are compared exactly: reading the model must not round or rescale the stored
    // values.
    EXPECT_EQ(model->mean_shape[0], 25.678295135498047f);
    EXPECT_EQ(model->mean_shape[9], 56.57813262939453f);
    EXPECT_EQ(model->stages[0].hidden, 400);
    // Check values: first hidden weight (input-major here) and last output bias of each network.
    EXPECT_EQ(model->stages[0].hidden_weights[0], 0.03156014904379845f);
    EXPECT_EQ(model->stages[1].output_bias[9], -0.25766390562057495f);
    // The sum takes in the whole weight array, where the checks above look at single elements. It
    // is added up in double to keep rounding far below the tolerance.
    double sum = 0;
    for (float w : model->stages[1].output_weights) sum += w;
    EXPECT_NEAR(sum, 7.305535874886, 1e-9);

    // The built-in model is read-only to the test, so the damage is done to copies of this vector.
    const std::vector<uint8_t> good(builtin_model().begin(), builtin_model().end());
    struct Damage {
        const char* what;
        void (*apply)(std::vector<uint8_t>&);
    };
    // The length cases miss by a single byte in either direction, so a reader that merely checks
    // for enough bytes would fail on the longer one.
    const Damage cases[] = {
        {"truncated", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"one byte more", [](std::vector<uint8_t>& b) { b.push_back(0); }},
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
        {"four layers", [](std::vector<uint8_t>& b) { b[40] = 4; }},
        {"second network's input size", [](std::vector<uint8_t>& b) { b[1041700] = 0; }},
        {"a NaN weight",
         [](std::vector<uint8_t>& b) {
             // The bit pattern of a quiet NaN in binary32. The file keeps its length and layout,
             // so the reader has to look at the values themselves to refuse it.
             const uint32_t nan = 0x7fc00000;
             std::memcpy(&b[1000], &nan, 4);
         }},
    };
    for (const Damage& d : cases) {
        std::vector<uint8_t> bytes = good;
        // A fresh copy for each case, so that one kind of damage cannot hide behind another.
        d.apply(bytes);
        // Both ways in must refuse the bytes: the reader itself and the aligner built on top of
        // it.
        EXPECT_FALSE(read_model(bytes)) << d.what;
        EXPECT_FALSE(Aligner::create(bytes)) << d.what;
    }
}

// Windows given straight to the descriptor: every value must be the reference's to the last bit,
// including the rounding residues of flat areas.
TEST(LandmarkDescriptor, MatchesTheReferenceOnFixedWindows) {
    // What is compared for each window: the first four values, the position and size of the
    // largest, and the sum, which brings in the remaining values without listing them.
    struct Case {
        const char* name;
        uint8_t (*pixel)(int u, int v);
        double d0[4];
        size_t largest;
        double largest_value;
        double sum;
    };
    // The polynomial wraps at 256 and so has sharp jumps as well as slopes: u = v = 10 gives 1080,
    // stored as 56.
    const Case cases[] = {
        {"polynomial",
         [](int u, int v) {
             return uint8_t((u * u + 3 * v * v + 5 * u * v + 7 * u + 11 * v) % 256);
         },
         {0.01840932739927684, 0.033963508773268487, 0.022066779788856662, 0.027893645506879963},
         112,
         0.20380248819288455,
         9.9174852840717236},
        {"flat",
         [](int, int) { return uint8_t{128}; },
         {0, 3.0888717546373975e-18, 3.5786342461796012e-17, 0.038341669156462262},
         70,
         0.24354900231811275,
         6.5899392097474498},
        {"square",
         [](int u, int v) { return uint8_t(u >= 10 && u <= 21 && v >= 8 && v <= 19 ? 200 : 40); },
         {5.0658197731847415e-21, 0, 1.7741679340153408e-51, 0.0069295555092422833},
         90,
         0.25609708887397215,
         7.2129791914211685},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Row by row, 32 bytes each, with u running along the row and v down the rows.
        uint8_t window[32 * 32];
        for (int v = 0; v < 32; ++v)
            for (int u = 0; u < 32; ++u) window[v * 32 + u] = c.pixel(u, v);
        const auto d = detail::window_descriptor(window);
        // EXPECT_EQ on doubles is exact equality, with no tolerance.
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(d[k], c.d0[k]) << k;
        size_t largest = 0;
        double sum = 0;
        for (size_t k = 0; k < d.size(); ++k) {
            // Added in index order. Floating-point sums depend on the order, so another order
            // could miss the expected sum by its last bits.
            sum += d[k];
            // The strict comparison keeps the first of several equal maxima.
            if (d[k] > d[largest]) largest = k;
        }
        EXPECT_EQ(largest, c.largest);
        EXPECT_EQ(d[largest], c.largest_value);
        EXPECT_EQ(sum, c.sum);
    }
    // A black window has no gradient and no brightness to scale by. The result must be plain
    // zeros; a NaN from dividing by zero would fail this comparison.
    uint8_t dark[32 * 32] = {};
    for (double v : detail::window_descriptor(dark)) EXPECT_EQ(v, 0.0);
}

TEST(LandmarkExp, IsWithinOneUnitOfTheLastPlace) {
    for (double x :
         {-745.0, -700.5, -20.25, -1.0, -0.3, -1e-9, 0.0, 1e-9, 0.3, 1.0, 20.25, 700.5}) {
        const double mine = detail::exp_binary64(x), libm = std::exp(x);
        // The allowed error is the distance from the library's result to the next double above it.
        // At -745 the result is subnormal and that distance is the smallest positive double.
        EXPECT_LE(std::fabs(mine - libm), std::nextafter(libm, INFINITY) - libm) << x;
    }
    // The largest finite double is about exp(709.78), so 710 overflows to infinity; below about
    // -745.13 the result rounds to 0, as it must for -746.
    EXPECT_EQ(detail::exp_binary64(710.0), INFINITY);
    EXPECT_EQ(detail::exp_binary64(-746.0), 0.0);
    EXPECT_EQ(detail::exp_binary64(0.0), 1.0);
}

// Gray pixels, one byte each, rows stored without padding.
struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> pixels;
};

// The largest value before the remainder, at x = y = 199, is 359991, which fits an int easily.
Picture polynomial200() {
    Picture p{200, 200, std::vector<uint8_t>(200 * 200)};
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            p.pixels[size_t(y * 200 + x)] =
                uint8_t((x * x + 3 * y * y + 5 * x * y + 7 * x + 11 * y) % 256);
    return p;
}

// A linear congruential generator with a fixed seed, so the noise is the same on every run and
// platform. The first state is 1103527590, and 1103527590 / 65536 % 256 makes the first pixel 198.
Picture noise640() {
    Picture p{640, 480, std::vector<uint8_t>(640 * 480)};
    uint32_t v = 1;
    for (auto& px : p.pixels) {
        v = uint32_t((1103515245ull * v + 12345) % 2147483648ull);
        px = uint8_t((v / 65536) % 256);
    }
    return p;
}

std::vector<float> floats(const char* text) {
    std::vector<float> out;
    char* end = nullptr;
    for (const char* at = text;; at = end) {
        const float v = std::strtof(at, &end);
        // strtof skips leading blanks and leaves end at its starting point when no number follows;
        // that is how the end of the text is noticed.
        if (end == at) break;
        out.push_back(v);
    }
    return out;
}

// Whole alignments on synthetic pictures: clipped, non-square, tiny (the patches extrapolate and
// wrap), windows reaching past the patch, a black and a flat picture.
TEST(LandmarkAligner, MatchesTheReferenceOnSyntheticPictures) {
    const Picture s200 = polynomial200();
    const Picture z100{100, 100, std::vector<uint8_t>(100 * 100, 0)};
    const Picture c100{100, 100, std::vector<uint8_t>(100 * 100, 200)};
    const Picture r640 = noise640();
    struct Case {
        const Picture* picture;
        Box box;
        // Ten numbers, x and y in turn for the five points. Nine significant digits are enough to
        // get a binary32 value back exactly.
        const char* expected;
    };
    // The second box has 70 x 80 of its 100 x 100 pixels inside the picture, the third 50 x 40 of
    // its 80 x 80.
    const Case cases[] = {
        {&s200,
         {50, 40, 100, 100},
         "78.7739716 71.7947693 116.046722 78.8115082 96.7700348 97.0767517 73.6117249 "
         "109.710396 111.404976 115.564201"},
        {&s200,
         {-30, -20, 100, 100},
         "24.2953568 27.8859959 49.601963 35.7851067 35.0366211 49.6003227 21.9024944 "
         "62.3431892 44.2271996 69.5441055"},
        {&s200,
         {150, 160, 80, 80},
         "165.452103 172.095581 182.767258 175.613968 173.694595 180.524231 161.164261 "
         "186.756836 177.467773 189.663864"},
        {&s200,
         {20, 30, 120, 80},
         "51.7561951 58.1615715 91.7705154 55.5357361 74.394989 70.2901001 58.4187889 "
         "86.2902679 97.7061539 83.972435"},
        {&s200,
         {90, 90, 20, 20},
         "95.5437775 94.8478546 103.253952 97.2808762 98.0727158 100.129852 93.9212952 "
         "103.195503 102.314171 104.805214"},
        {&s200,
         {199, 198, 1, 2},
         "198.766251 198.873291 199.48996 198.887985 199.175964 199.428177 198.878525 "
         "199.739212 199.389267 199.660629"},
        {&s200,
         {41, 0, 2, 2},
         "41.0934258 0.755445182 42.119915 0.45122835 41.8882675 1.19355452 41.7136192 "
         "1.64380455 42.4227753 1.36447299"},
        {&s200,
         {41, 111, 23, 23},
         "49.6063614 121.780922 59.0583076 117.247009 57.6809769 126.320572 54.2018127 "
         "133.468842 63.6496582 129.751022"},
        {&s200,
         {0, 0, 200, 200},
         "62.769268 70.1914368 123.073318 66.1182556 98.7752686 104.937538 69.0322342 "
         "142.103378 130.284332 139.633163"},
        {&z100,
         {10, 10, 80, 80},
         "24.1104832 32.9885597 66.3174438 32.9898834 40.568821 61.8122826 37.857193 "
         "81.1185226 55.7737846 80.4035873"},
        {&c100,
         {10, 10, 80, 80},
         "36.2151794 32.0340767 68.0972366 33.7197151 57.3297729 58.3492508 38.9221153 "
         "72.4158173 62.4096413 73.0245972"},
        {&r640,
         {100, 100, 200, 200},
         "159.739471 177.185699 225.809952 174.465607 195.954865 214.694916 164.236542 "
         "251.676437 229.636765 248.673691"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "box " << c.box.x << "," << c.box.y << " " << c.box.width
                                        << "x" << c.box.height);
        const auto points =
            aligner().align(c.picture->pixels.data(), c.picture->width, c.picture->height, c.box);
        ASSERT_TRUE(points);
        const std::vector<float> expected = floats(c.expected);
        ASSERT_EQ(expected.size(), 10u);
        for (size_t i = 0; i < 5; ++i) {
            // Exact again: any change in the order of the arithmetic may move a last bit and fail
            // here.
            EXPECT_EQ((*points)[i].x, expected[2 * i]) << i;
            EXPECT_EQ((*points)[i].y, expected[2 * i + 1]) << i;
        }
    }
}

// Boxes whose region is under 2 x 2 pixels give no landmarks rather than garbage.
TEST(LandmarkAligner, RefusesRegionsBelowTwoPixels) {
    const Picture s200 = polynomial200();
    // The picture is a valid one, so a refusal can come from the box alone. The last x is so far
    // out that doubling it would overflow 32 bits.
    const Box boxes[] = {
        {300, 10, 50, 50},         // right of the picture
        {-80, -90, 50, 50},        // above and left
        {10, 10, 0, 40},           // no width
        {10, 10, 40, -5},          // negative height
        {10, 199, 40, 1},          // one row at the bottom
        {-2000000000, 0, 10, 10},  // far to the left
    };
    for (const Box& b : boxes) {
        EXPECT_FALSE(aligner().align(s200.pixels.data(), 200, 200, b)) << b.x << "," << b.y;
    }
    // Here the box covers the whole picture, but the picture itself is one pixel wide.
    const uint8_t column[10] = {};
    EXPECT_FALSE(aligner().align(column, 1, 10, {0, 0, 1, 10}));
}

}  // namespace
}  // namespace portrayer::landmarks
