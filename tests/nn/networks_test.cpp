// Both embedded networks reproduce their published test vectors bit for bit, on both kernel paths
// (avx2 falls back to scalar on a processor without it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "img_proc/codec.h"
#include "nn/network.h"

namespace portrayer::nn {
namespace {

// Prefix of every fixture path. The tests append strings that start with a slash, such as
// "/segmenter/testdata/", so the macro needs no trailing one.
const std::string kShared = PORTRAYER_SHARED_DIR;
// File stems shared by both networks. A new name needs four files: .input.png and .mask.f32 for
// the segmenter, .input.png and .expected.json for the face mesh.
const char* const kPictures[] = {"portrait_gray", "portrait_200", "two_people", "obama_partial_face",
                                 "lin-manuel-miranda", "baboon"};

// A file that cannot be opened gives an empty vector instead of an error, so the failure shows up
// later, in decoding or in the size comparison.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The network input of an 8-bit RGB picture: byte / 255, correctly rounded.
std::vector<float> input_tensor(const std::string& png) {
    const std::vector<std::uint8_t> bytes = read_file(png);
    Result<img_proc::Image> image = img_proc::decode_image(bytes);
    if (!image) {
        // Recorded without a fatal ASSERT, which gtest allows only in functions returning void.
        // The caller goes on with an empty tensor.
        ADD_FAILURE() << png << ": " << image.error().message;
        return {};
    }
    EXPECT_EQ(image->channels, 3u) << png;
    const std::size_t n = std::size_t{image->width} * image->height * image->channels;
    std::vector<float> x(n);
    // Both operands are exact in binary32, so the division rounds once. Multiplying by a
    // precomputed 1/255 would round twice and could change the last bit.
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(image->pixels[i]) / 255.0f;
    return x;
}

// Comparing patterns instead of values tells -0 from +0 and lets identical NaNs match.
std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// The values of a JSON array of numbers named `key` (exact binary32 values written as decimals).
std::vector<float> json_numbers(const std::string& text, const std::string& key) {
    std::vector<float> out;
    std::size_t p = text.find("\"" + key + "\"");
    if (p == std::string::npos) return out;
    // Skips the key and its two quotes, 16 characters for presence_logit, then stops at an opening
    // bracket or at the first character of a bare number.
    p = text.find_first_of("[0123456789-", p + key.size() + 2);
    const bool array = text[p] == '[';
    const char* c = text.c_str() + p + (array ? 1 : 0);
    for (;;) {
        char* end = nullptr;
        const double v = std::strtod(c, &end);
        // strtod consumes nothing at the closing bracket, which ends the list; an empty array ends
        // here at once.
        if (end == c) break;
        out.push_back(static_cast<float>(v));
        if (!array) break;
        c = end;
        while (*c == ',' || *c == ' ' || *c == '\n') ++c;
    }
    return out;
}

// Counts the values whose bits differ, reporting the first.
std::size_t differences(std::span<const float> got, std::span<const float> want, const std::string& what) {
    if (got.size() != want.size()) {
        ADD_FAILURE() << what << ": " << got.size() << " values, expected " << want.size();
        // This is 0 when the expected data is empty, so the failure recorded above, not the count,
        // is what fails the test then.
        return want.size();
    }
    std::size_t n = 0;
    // The counter advances only on a mismatch, so all are counted but only the first is printed.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (bits(got[i]) != bits(want[i]) && n++ == 0)
            ADD_FAILURE() << what << ": value " << i << " is " << got[i] << ", expected " << want[i];
    return n;
}

class Networks : public testing::TestWithParam<Isa> {};

TEST_P(Networks, SegmenterMasksMatchBitForBit) {
    Result<Network> net = Network::load(segmenter_model(), GetParam());
    ASSERT_TRUE(net) << net.error().message;
    ASSERT_EQ(net->input_size(), 256u * 256u * 3u);
    ASSERT_EQ(net->output_count(), 1u);
    for (const char* name : kPictures) {
        const std::string dir = kShared + "/segmenter/testdata/" + name;
        const std::vector<float> x = input_tensor(dir + ".input.png");
        const std::vector<std::uint8_t> raw = read_file(dir + ".mask.f32");
        // Four raw bytes per value, copied in the host's byte order.
        std::vector<float> want(raw.size() / 4);
        std::memcpy(want.data(), raw.data(), want.size() * 4);
        Result<std::span<const float>> mask = net->run(x);
        ASSERT_TRUE(mask) << mask.error().message;
        EXPECT_EQ(differences(*mask, want, name), 0u) << name;
    }
}

TEST_P(Networks, FaceMeshOutputsMatchBitForBit) {
    Result<Network> net = Network::load(face_mesh_model(), GetParam());
    ASSERT_TRUE(net) << net.error().message;
    ASSERT_EQ(net->input_size(), 192u * 192u * 3u);
    ASSERT_EQ(net->output_count(), 2u);
    EXPECT_EQ(net->output_shape(0).back(), 1404);
    // The same network object for every picture: nothing of one run leaks into the next.
    for (const char* name : kPictures) {
        const std::string dir = kShared + "/facemesh/testdata/" + name;
        const std::vector<float> x = input_tensor(dir + ".input.png");
        const std::vector<std::uint8_t> json = read_file(dir + ".expected.json");
        const std::string text(json.begin(), json.end());
        Result<std::span<const float>> landmarks = net->run(x);
        ASSERT_TRUE(landmarks) << landmarks.error().message;
        EXPECT_EQ(differences(*landmarks, json_numbers(text, "landmarks"), name), 0u) << name;
        // Read after run() so that it belongs to this picture. The parser returns one element
        // whether the logit is a bare number or a one-element array.
        EXPECT_EQ(differences(net->output(1), json_numbers(text, "presence_logit"), name), 0u) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Networks, testing::Values(Isa::scalar, Isa::avx2),
                         [](const testing::TestParamInfo<Isa>& info) {
                             // Suffix of the test names, which gtest requires to be unique; a
                             // third Isa value would need its own branch here.
                             return std::string(info.param == Isa::scalar ? "scalar" : "avx2");
                         });

TEST(Network, RefusesAnInputOfAnotherSize) {
    Result<Network> net = Network::load(face_mesh_model());
    ASSERT_TRUE(net) << net.error().message;
    // One value short of a full input, 110591 instead of 110592, so only the length can be the
    // reason for refusal.
    const std::vector<float> x(net->input_size() - 1, 0.5f);
    EXPECT_FALSE(net->run(x));
}

}  // namespace
}  // namespace portrayer::nn
