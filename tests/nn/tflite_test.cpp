// The model reader: what it reads from the real files, and what it refuses in corrupted copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nn/network.h"
#include "nn/tflite.h"

namespace portrayer::nn {
namespace {

// Checks the model reader against the two real models and against damaged copies of one of them.
// The first test pins the tensor and operator counts, the inputs and the outputs, then looks
// closely at two operators of the segmenter. The second compares binary16 conversions bit for bit.
// The last makes one change at a time in a fresh copy of the segmenter file, at a position that
// Walk finds by following the file's own offsets, and expects loading to fail with a message that
// names that damage.
TEST(Tflite, ReadsBothModels) {
    struct Case {
        std::span<const std::uint8_t> file;
        std::size_t tensors, operators;  // operators without the DEQUANTIZE ones
        std::vector<int> outputs;
    };
    const Case cases[] = {
        {segmenter_model(), 360, 136, {249}},
        {face_mesh_model(), 327, 97, {213, 210}},
    };
    for (const Case& c : cases) {
        Result<Model> m = read_tflite(c.file);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(m->tensors.size(), c.tensors);
        EXPECT_EQ(m->operators.size(), c.operators);
        EXPECT_EQ(m->inputs, std::vector<int>{0});
        EXPECT_EQ(m->outputs, c.outputs);
    }
    Result<Model> seg = read_tflite(segmenter_model());
    ASSERT_TRUE(seg);
    // The stem convolution's weights are converted from binary16 and bound to the DEQUANTIZE
    // output it names; the custom operator's raw parameters are SAME, stride 2.
    const Operator& stem = seg->operators.front();
    EXPECT_EQ(stem.code, OpCode::conv_2d);
    EXPECT_EQ(stem.inputs[1], 318);
    EXPECT_TRUE(seg->tensors[318].constant);
    // 432 weights: the size counts converted values, not the 864 bytes they take as binary16.
    EXPECT_EQ(seg->tensors[318].data.size(), 16u * 3 * 3 * 3);
    // The index counts operators without the DEQUANTIZE ones, so 134 is the last but one of 136.
    const Operator& up = seg->operators[134];
    EXPECT_EQ(up.code, OpCode::transpose_conv_bias);
    EXPECT_EQ(up.padding, Padding::same);
    EXPECT_EQ(up.stride_h, 2);
    EXPECT_EQ(up.stride_w, 2);
}

TEST(Tflite, ConvertsBinary16Exactly) {
    // Both zeros, the smallest and largest subnormals (0x0001, 0x03ff), the smallest normal
    // (0x0400) and the largest finite value (0x7bff) are here. 0x4fcc has exponent bits 19 and
    // fraction 972, which gives 2^(19-15) * (1 + 972/1024) = 31.1875.
    const struct {
        std::uint16_t h;
        float v;
    } cases[] = {
        {0x0000, 0.0f},          {0x8000, -0.0f},           {0x3c00, 1.0f},
        {0xc000, -2.0f},         {0x0001, 0x1p-24f},        {0x03ff, 1023 * 0x1p-24f},
        {0x0400, 0x1p-14f},      {0x7bff, 65504.0f},        {0x4fcc, 31.1875f},
    };
    for (const auto& c : cases) {
        const float got = half_to_float(c.h);
        // Compares bits because == takes -0.0f and 0.0f as equal, which would hide a lost sign.
        EXPECT_EQ(std::memcmp(&got, &c.v, 4), 0) << std::hex << c.h << " gave " << got;
    }
}

// Finds positions in a copy of a model file by the same encoding the reader decodes.
struct Walk {
    // A reference, so that put32 changes the caller's copy of the file.
    std::vector<std::uint8_t>& b;
    // Copies the bytes out, as a position need not be aligned for a direct read. Nothing is
    // checked against the end, so p must come from a part of the file that is still intact.
    std::uint32_t u32(std::size_t p) const {
        std::uint32_t v;
        std::memcpy(&v, b.data() + p, 4);
        return v;
    }
    void put32(std::size_t p, std::uint32_t v) { std::memcpy(b.data() + p, &v, 4); }
    // An offset counts from the place where it is stored, not from the start of the file.
    std::size_t follow(std::size_t p) const { return p + u32(p); }
    // The position of a table's field, 0 when absent.
    std::size_t field(std::size_t table, int id) const {
        std::int32_t s;
        std::memcpy(&s, b.data() + table, 4);
        // The table stores how far back its vtable lies. The distance is signed: with -20 at
        // position 100, the unsigned subtraction wraps round to 120.
        const std::size_t vt = table - static_cast<std::size_t>(s);
        std::uint16_t size, entry = 0;
        std::memcpy(&size, b.data() + vt, 2);
        // Two 16-bit sizes precede the entries, and a vtable may end before later fields. With
        // size 8 it holds fields 0 and 1; for id 2, 8 < 8 fails and the entry stays 0, meaning
        // absent.
        if (4 + 2 * id < size) std::memcpy(&entry, b.data() + vt + 4 + 2 * id, 2);
        return entry == 0 ? 0 : table + entry;
    }
    std::size_t root() const { return follow(0); }
    // Element i of the vector of tables in field `id`.
    std::size_t element(std::size_t table, int id, std::uint32_t i) const {
        const std::size_t vec = follow(field(table, id));
        // The 4 skips the vector's element count. Each slot holds an offset relative to itself, so
        // element 2 is followed from vec + 12.
        return follow(vec + 4 + 4 * i);
    }
    std::size_t subgraph() const { return element(root(), 2, 0); }
};

TEST(Tflite, RefusesCorruptedFiles) {
    const std::vector<std::uint8_t> original(segmenter_model().begin(), segmenter_model().end());
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> corrupt;
        const char* message;  // part of the error
    };
    // Field numbers are those of the TFLite schema: in the root, 0 is the version, 1 the operator
    // codes, 2 the subgraphs and 4 the buffers; in a subgraph, 0 is the tensors and 3 the
    // operators. A + 4 after follow skips a vector's or string's length, so + 8 reaches the second
    // dimension of a shape. Taking 2 from a buffer's length removes one binary16 value.
    const Case cases[] = {
        {"cut to its header", [](auto& b) { b.resize(6); }, "too short"},
        {"cut in half", [](auto& b) { b.resize(b.size() / 2); }, "outside"},
        {"another identifier", [](auto& b) { b[7] = '2'; }, "TFL3"},
        {"root offset past the end", [](auto& b) { Walk{b}.put32(0, 0x7ffffff0); }, "outside"},
        {"vtable before the file", [](auto& b) { Walk w{b}; w.put32(w.root(), 0x7ffffff0); }, "vtable"},
        {"schema version 4", [](auto& b) { Walk w{b}; w.put32(w.field(w.root(), 0), 4); }, "version"},
        {"two subgraphs",
         [](auto& b) { Walk w{b}; w.put32(w.follow(w.field(w.root(), 2)), 2); }, "2 subgraphs"},
        {"unknown operator code",
         [](auto& b) { Walk w{b}; w.put32(w.field(w.element(w.root(), 1, 0), 3), 99); }, "operator code 99"},
        {"other custom operator",
         [](auto& b) { Walk w{b}; b[w.follow(w.field(w.element(w.root(), 1, 9), 1)) + 4] = 'X'; }, "custom operator"},
        {"tensor type UINT8",
         [](auto& b) { Walk w{b}; b[w.field(w.element(w.subgraph(), 0, 1), 1)] = 3; }, "type 3"},
        {"buffer index out of range",
         [](auto& b) { Walk w{b}; w.put32(w.field(w.element(w.subgraph(), 0, 1), 2), 5000); }, "buffer index"},
        {"weights one element short",
         [](auto& b) { Walk w{b}; const auto v = w.follow(w.field(w.element(w.root(), 4, 1), 0)); w.put32(v, w.u32(v) - 2); },
         "bytes of data"},
        {"tensor index out of range",
         [](auto& b) { Walk w{b}; w.put32(w.follow(w.field(w.element(w.subgraph(), 3, 2), 1)) + 4, 100000); },
         "tensor index"},
        {"operator code index out of range",
         [](auto& b) { Walk w{b}; w.put32(w.field(w.element(w.subgraph(), 3, 1), 0), 11); }, "code index"},
        {"activation of another shape",
         [](auto& b) { Walk w{b}; w.put32(w.follow(w.field(w.element(w.subgraph(), 0, 3), 0)) + 8, 127); },
         "another shape"},
        {"input read before it is computed",
         [](auto& b) { Walk w{b}; w.put32(w.follow(w.field(w.element(w.subgraph(), 3, 2), 1)) + 4, 4); },
         "not computed"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> copy = original;
        c.corrupt(copy);
        // Guards against a change that writes the value already there, which would leave a valid
        // file.
        ASSERT_NE(copy, original) << c.what;
        Result<Network> net = Network::load(copy);
        ASSERT_FALSE(net) << c.what;
        // Requires the expected reason, so a file refused for some other fault still fails the
        // test.
        EXPECT_NE(net.error().message.find(c.message), std::string::npos) << c.what << ": " << net.error().message;
    }
}

}  // namespace
}  // namespace portrayer::nn
