// Runs one of the embedded networks (the person segmenter, the face mesh) with our own kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"

namespace portrayer::nn {

// The bytes of the embedded model files.
std::span<const std::uint8_t> segmenter_model();
std::span<const std::uint8_t> face_mesh_model();

// Which kernels run the heavy operators; every choice gives the same bits. `best` is the widest
// the processor has; `scalar` is there for the tests, which compare both paths.
enum class Isa { best, scalar, avx2 };

struct Model;

// A loaded network with its activation buffers, allocated once and reused by every run. One
// network belongs to one thread at a time (each image worker keeps its own).
class Network {
public:
    // Reads and checks a model file; the bytes are copied (the weights converted to float).
    static Result<Network> load(std::span<const std::uint8_t> model_file, Isa isa = Isa::best);

    Network(Network&&) noexcept;
    Network& operator=(Network&&) noexcept;
    ~Network();

    // The input tensor's shape (NHWC, batch 1) and element count.
    std::span<const int> input_shape() const;
    std::size_t input_size() const;

    // Runs the network on `input` (input_size() floats, NHWC, row-major) and returns output 0.
    // An input of another size is refused. The returned span, like output(i), stays valid until
    // the next run.
    Result<std::span<const float>> run(std::span<const float> input);

    // The outputs of the last run, in the file's order (the face mesh: 0 = the 1404 landmark
    // values, 1 = the face-presence logit; the segmenter: 0 = the 256x256 mask).
    std::size_t output_count() const;
    std::span<const float> output(std::size_t index) const;
    std::span<const int> output_shape(std::size_t index) const;

private:
    struct State;
    explicit Network(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace portrayer::nn
