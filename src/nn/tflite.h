// A reader of the TFLite files we embed: the FlatBuffers encoding, and the part of the schema that
// our two networks use. Everything else is refused, so a model we cannot run exactly never loads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace portrayer::nn {

// The operators we run. DEQUANTIZE is not among them: the reader converts its binary16 constants to
// float once and binds them to its output.
enum class OpCode {
    add,
    average_pool_2d,
    conv_2d,
    depthwise_conv_2d,
    logistic,
    max_pool_2d,
    mul,
    pad,
    prelu,
    relu,
    resize_bilinear,
    hard_swish,
    transpose_conv_bias,  // MediaPipe's Convolution2DTransposeBias
};

const char* op_name(OpCode code);

enum class Padding { same, valid };

struct Tensor {
    std::vector<int> shape;
    bool is_int = false;    // INT32 (sizes, paddings); else float32
    bool constant = false;  // has data: weights (converted), biases, sizes
    std::vector<float> data;
    std::vector<std::int32_t> ints;
    std::string name;

    std::size_t element_count() const;
};

struct Operator {
    OpCode code{};
    std::vector<int> inputs;
    std::vector<int> outputs;
    // Convolutions and pools.
    Padding padding = Padding::same;
    int stride_h = 1, stride_w = 1;
    int filter_h = 0, filter_w = 0;  // pools only
    // RESIZE_BILINEAR.
    bool align_corners = false, half_pixel_centers = false;
    int file_index = 0;  // position in the file's operator list (diagnostics)
};

struct Model {
    std::string description;
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;  // execution order, DEQUANTIZE left out
    std::vector<int> inputs;
    std::vector<int> outputs;
};

// Reads a .tflite file. Checks every offset against the bytes, the identifier, the schema version,
// one subgraph, the operators, option values and tensor types we support, and the sizes of the
// constant data. Shapes are checked by the network that runs the model.
Result<Model> read_tflite(std::span<const std::uint8_t> file);

// The exact binary32 value of a binary16 bit pattern (subnormals kept).
float half_to_float(std::uint16_t h);

}  // namespace portrayer::nn
