/*
 * Loads a TFLite network into a flat list of steps and runs them in order over reused float
 * buffers. Loading walks the operators once, checks each against the shapes known so far, resolves
 * its constants and window into a Step, then plans which activations can share a buffer. Running
 * copies the input in, dispatches each step to its kernel and returns a view of the first output.
 * The checks are made at load time, so a run tests only the input's length. The buffers belong to
 * the Network and are overwritten by each run, so runs of one Network must not overlap.
 */
#include "nn/network.h"

#include <algorithm>
#include <string>
#include <utility>

#include "nn/ops.h"
#include "nn/tflite.h"

extern "C" {
// Only the addresses of these symbols are used: begin marks the first byte of a model, end the
// place one past its last.
extern const std::uint8_t portrayer_nn_segmenter_begin[];
extern const std::uint8_t portrayer_nn_segmenter_end[];
extern const std::uint8_t portrayer_nn_face_mesh_begin[];
extern const std::uint8_t portrayer_nn_face_mesh_end[];
}

namespace portrayer::nn {

// A view of bytes linked into the program; nothing is copied, and it stays valid for the program's
// whole life.
std::span<const std::uint8_t> segmenter_model() {
    return {portrayer_nn_segmenter_begin, portrayer_nn_segmenter_end};
}

std::span<const std::uint8_t> face_mesh_model() {
    return {portrayer_nn_face_mesh_begin, portrayer_nn_face_mesh_end};
}

namespace {

// One operator ready to run: its tensors' buffers and shapes resolved at load time.
struct Step {
    OpCode code{};
    // Tensor indices, not slot indices; -1 means the operand is not used.
    int in0 = -1, in1 = -1;  // activation inputs (in1: the second operand of ADD / MUL)
    int out = -1;
    // Points into the data of a tensor in State::model, so that model must live as long as the
    // step and its tensors must not be resized.
    const float* weights = nullptr;
    const float* bias = nullptr;  // also the slopes of PRELU, the broadcast operand of MUL / ADD
    std::size_t weight_count = 0, bias_count = 0;
    // Shapes of in0 and out. After a broadcast swap, `is` is the shape of the operand with the
    // pixels, not of the file's first input.
    Shape is, os;
    Window win;
    // A Shape used for amounts: rows, columns and channels added before the data.
    Shape pad_before;
    bool broadcast = false;
    std::vector<float> packed;  // CONV_2D weights for the vector kernels
};

}  // namespace

// Lives behind a unique_ptr, so moving a Network leaves the model and buffers where they are and
// the steps' raw pointers stay valid.
struct Network::State {
    Model model;
    Isa isa = Isa::best;
    std::vector<Step> steps;
    std::vector<std::vector<float>> slots;  // activation buffers, shared by tensors whose lives do not overlap
    std::vector<int> slot_of;               // tensor -> slot, -1 for constants
    std::vector<Shape> shape_of;
    std::vector<int> input_shape;

    // The tensor must have a slot: a constant's -1 would index far outside `slots`.
    float* buffer(int tensor) { return slots[static_cast<std::size_t>(slot_of[static_cast<std::size_t>(tensor)])].data(); }
    // The length comes from the tensor's shape and not from the slot, which may be larger because
    // it also serves other tensors.
    std::span<float> span(int tensor) {
        return {buffer(tensor), shape_of[static_cast<std::size_t>(tensor)].size()};
    }
};

namespace {

// Holds the model by reference and remembers why loading failed. The checks do not return an error
// themselves: they record it here, and the loop over the operators stops when it sees it.
class Loader {
public:
    explicit Loader(Model& m) : m_(m) {}

    std::optional<Error> error;
    void fail(const Operator& op, const std::string& what) {
        // The first failure is kept, since later ones may only follow from it.
        if (!error)
            error = make_error("model file: operator " + std::to_string(op.file_index) + " (" + op_name(op.code) +
                               "): " + what);
    }

    // A 4-D activation shape [1, H, W, C] (a 1-D constant of C values is not an activation).
    std::optional<Shape> nhwc(int t) {
        const std::vector<int>& s = m_.tensors[static_cast<std::size_t>(t)].shape;
        // Only a batch of one is accepted; the batch is then dropped, and Shape carries height,
        // width and channels.
        if (s.size() != 4 || s[0] != 1) return std::nullopt;
        return Shape{s[1], s[2], s[3]};
    }
    const Tensor& tensor(int t) { return m_.tensors[static_cast<std::size_t>(t)]; }

private:
    Model& m_;
};

// Shared by convolutions and pools. Without `same` padding the pads keep Window's defaults.
Window conv_window(const Operator& op, Shape is, int kh, int kw) {
    Window w;
    w.kh = kh;
    w.kw = kw;
    w.stride_h = op.stride_h;
    w.stride_w = op.stride_w;
    if (op.padding == Padding::same) {
        w.pad_top = same_pad_before(is.h, kh, op.stride_h);
        w.pad_left = same_pad_before(is.w, kw, op.stride_w);
    }
    return w;
}

// With `same` padding the kernel size plays no part in the extent, only the input and the stride
// do.
Shape window_output(const Operator& op, Shape is, int kh, int kw, int c) {
    if (op.padding == Padding::same) return {same_extent(is.h, op.stride_h), same_extent(is.w, op.stride_w), c};
    return {valid_extent(is.h, kh, op.stride_h), valid_extent(is.w, kw, op.stride_w), c};
}

}  // namespace

// The move operations and the destructor are defined here because unique_ptr needs the complete
// State to destroy it.
Network::Network(std::unique_ptr<State> state) : state_(std::move(state)) {}
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;
Network::~Network() = default;

// Fails with an error instead of giving a partly built network: the state is handed over only
// after all checks have passed and the buffers exist.
Result<Network> Network::load(std::span<const std::uint8_t> model_file, Isa isa) {
    Result<Model> read = read_tflite(model_file);
    if (!read) return std::move(read).error();
    auto st = std::make_unique<State>();
    // Moved to its final place before the steps take pointers into its tensors.
    st->model = std::move(read).value();
    st->isa = isa;
    Model& m = st->model;
    Loader L(m);
    const std::size_t n_tensors = m.tensors.size();
    st->shape_of.assign(n_tensors, Shape{});
    // Also enforces the order of operators: a tensor can be read only after an earlier step wrote
    // it. Constants are never marked.
    std::vector<bool> ready(n_tensors, false);  // activation tensors computed so far

    const int input = m.inputs[0];
    const std::optional<Shape> in_shape = L.nhwc(input);
    if (!in_shape || L.tensor(input).constant) return make_error("model file: the input is not an activation tensor [1, H, W, C]");
    st->shape_of[static_cast<std::size_t>(input)] = *in_shape;
    ready[static_cast<std::size_t>(input)] = true;
    st->input_shape = L.tensor(input).shape;

    for (const Operator& op : m.operators) {
        Step s;
        s.code = op.code;
        // Gives the tensor index of input k, or records an error and returns -1. Callers must look
        // at the error before using the index.
        auto activation = [&](std::size_t k) -> int {
            if (k >= op.inputs.size()) {
                L.fail(op, "too few inputs");
                return -1;
            }
            const int t = op.inputs[k];
            if (!ready[static_cast<std::size_t>(t)]) {
                L.fail(op, "input tensor " + std::to_string(t) + " is not computed before it is used");
                return -1;
            }
            return t;
        };
        // Gives input k's values when it is a float constant of exactly `count` values. On failure
        // it returns null and records an error, which is tested after the switch, so code in
        // between must tolerate the null.
        auto constant = [&](std::size_t k, std::size_t count) -> const float* {
            if (k >= op.inputs.size()) {
                L.fail(op, "too few inputs");
                return nullptr;
            }
            const Tensor& t = L.tensor(op.inputs[k]);
            if (!t.constant || t.is_int || t.data.size() != count) {
                L.fail(op, "input " + std::to_string(k) + " is not a float constant of " + std::to_string(count) + " values");
                return nullptr;
            }
            return t.data.data();
        };
        // The exact count is checked first, so the cases below can index op.inputs[1] and
        // op.outputs[0] directly.
        const std::size_t expected_inputs = [&]() -> std::size_t {
            switch (op.code) {
                case OpCode::conv_2d: case OpCode::depthwise_conv_2d: case OpCode::transpose_conv_bias: return 3;
                case OpCode::add: case OpCode::mul: case OpCode::prelu: case OpCode::pad:
                case OpCode::resize_bilinear: return 2;
                default: return 1;
            }
        }();
        if (op.inputs.size() != expected_inputs || op.outputs.size() != 1) {
            L.fail(op, std::to_string(op.inputs.size()) + " inputs and " + std::to_string(op.outputs.size()) + " outputs");
            // Leaves the loop over the operators; the recorded error is returned right after it.
            break;
        }
        s.in0 = activation(0);
        if (L.error) break;
        s.is = st->shape_of[static_cast<std::size_t>(s.in0)];
        const Shape is = s.is;
        // Operators that keep their input's shape leave this as it is.
        Shape os = is;
        switch (op.code) {
            case OpCode::conv_2d:
            case OpCode::depthwise_conv_2d:
            case OpCode::transpose_conv_bias: {
                const std::vector<int>& ws = L.tensor(op.inputs[1]).shape;
                if (ws.size() != 4) {
                    L.fail(op, "weights are not 4-D");
                    // Leaves only the switch; the error test after the switch then ends the loop.
                    break;
                }
                const bool dw = op.code == OpCode::depthwise_conv_2d;
                const int cout = dw ? ws[3] : ws[0];
                // Depthwise weights are [1, KH, KW, C] with one filter per input channel; the
                // other two kinds are [Cout, KH, KW, Cin].
                if ((dw && (ws[0] != 1 || ws[3] != is.c)) || (!dw && ws[3] != is.c)) {
                    L.fail(op, "weights do not fit the input's channels");
                    break;
                }
                s.weight_count = static_cast<std::size_t>(ws[0]) * ws[1] * ws[2] * ws[3];
                s.weights = constant(1, s.weight_count);
                s.bias_count = static_cast<std::size_t>(cout);
                s.bias = constant(2, s.bias_count);
                if (op.code == OpCode::transpose_conv_bias) {
                    const int kh = ws[1], kw = ws[2];
                    int ph = 0, pw = 0;
                    if (op.padding == Padding::same) {
                        // The rows a transposed convolution cuts from its full output. With 16
                        // input rows, a kernel of 3 and stride 2: 3 - (15 % 2) - 1 = 1 row is cut,
                        // leaving 2 * 15 + 3 - 1 = 32. Halving rounds down, so the pad before is 0
                        // and the odd row is cut at the end.
                        ph = std::max(0, kh - ((is.h - 1) % op.stride_h) - 1);
                        pw = std::max(0, kw - ((is.w - 1) % op.stride_w) - 1);
                    }
                    s.win = Window{kh, kw, op.stride_h, op.stride_w, ph / 2, pw / 2};
                    os = Shape{op.stride_h * (is.h - 1) + kh - ph, op.stride_w * (is.w - 1) + kw - pw, cout};
                } else {
                    s.win = conv_window(op, is, ws[1], ws[2]);
                    os = window_output(op, is, ws[1], ws[2], cout);
                    // Packed once here instead of in each run. The weights are null when their
                    // check failed, hence the test.
                    if (op.code == OpCode::conv_2d && s.weights)
                        s.packed = pack_conv_weights({s.weights, s.weight_count}, os, s.win, is, isa);
                }
                break;
            }
            case OpCode::average_pool_2d:
            case OpCode::max_pool_2d:
                s.win = conv_window(op, is, op.filter_h, op.filter_w);
                os = window_output(op, is, op.filter_h, op.filter_w, is.c);
                break;
            case OpCode::add:
            case OpCode::mul: {
                const Tensor& b = L.tensor(op.inputs[1]);
                // Both operands must be activations; a constant first operand was already refused
                // by activation(0).
                if (b.constant) {
                    L.fail(op, "a constant operand");
                    break;
                }
                s.in1 = activation(1);
                if (L.error) break;
                const Shape bs = st->shape_of[static_cast<std::size_t>(s.in1)];
                // Equal shapes need no broadcast: the operands are combined value by value.
                if (bs == is) break;
                // One operand [1, 1, 1, C] broadcast over the other's pixels.
                if (bs.h == 1 && bs.w == 1 && bs.c == is.c) {
                    s.broadcast = true;
                } else if (is.h == 1 && is.w == 1 && is.c == bs.c) {
                    // The kernels take the operand with the pixels first and the one value per
                    // channel second. Swapping is allowed because addition and multiplication do
                    // not depend on the order.
                    std::swap(s.in0, s.in1);
                    s.is = bs;
                    os = bs;
                    s.broadcast = true;
                } else {
                    L.fail(op, "operand shapes do not match");
                }
                break;
            }
            case OpCode::prelu: {
                const std::vector<int>& as = L.tensor(op.inputs[1]).shape;
                std::size_t n = 1;
                for (int d : as) n *= static_cast<std::size_t>(d);
                // The slopes may have leading dimensions of 1: for 32 channels [32] and [1, 1, 32]
                // pass, while slopes that differ between pixels are refused.
                if (as.empty() || as.back() != is.c || n != static_cast<std::size_t>(is.c)) {
                    L.fail(op, "slopes are not one per channel");
                    break;
                }
                s.bias_count = n;
                s.bias = constant(1, n);
                break;
            }
            case OpCode::pad: {
                const Tensor& p = L.tensor(op.inputs[1]);
                if (!p.constant || !p.is_int || p.shape != std::vector<int>{4, 2}) {
                    L.fail(op, "paddings are not a constant int32 [4, 2]");
                    break;
                }
                const std::vector<std::int32_t>& v = p.ints;
                // The values are (before, after) pairs for batch, height, width and channels. The
                // batch cannot be padded, and the upper bound keeps the sums below small.
                if (v[0] != 0 || v[1] != 0 || std::any_of(v.begin(), v.end(), [](std::int32_t x) { return x < 0 || x > 4096; })) {
                    L.fail(op, "bad paddings");
                    break;
                }
                s.pad_before = Shape{v[2], v[4], v[6]};
                // For example, paddings 0 0, 0 1, 0 1, 0 0 turn 64x64x16 into 65x65x16 with
                // nothing added before the data.
                os = Shape{is.h + v[2] + v[3], is.w + v[4] + v[5], is.c + v[6] + v[7]};
                break;
            }
            case OpCode::resize_bilinear: {
                const Tensor& sz = L.tensor(op.inputs[1]);
                if (!sz.constant || !sz.is_int || sz.ints.size() != 2 || sz.ints[0] <= 0 || sz.ints[1] <= 0 ||
                    sz.ints[0] > 8192 || sz.ints[1] > 8192) {
                    L.fail(op, "size is not a constant int32 [2]");
                    break;
                }
                if (op.align_corners || !op.half_pixel_centers) {
                    L.fail(op, "only half-pixel centres are supported");
                    break;
                }
                // The constant holds the height first, then the width.
                os = Shape{sz.ints[0], sz.ints[1], is.c};
                break;
            }
            case OpCode::relu:
            case OpCode::hard_swish:
            case OpCode::logistic: break;
        }
        // Catches what failed inside the switch, before a half-filled step can be stored.
        if (L.error) break;
        s.os = os;
        const int out = op.outputs[0];
        const std::optional<Shape> stored = L.nhwc(out);
        // One writer per tensor: the buffer plan below gives a tensor a single slot and a single
        // lifetime. The network's input counts as written, so no operator can replace it.
        if (L.tensor(out).constant || ready[static_cast<std::size_t>(out)]) {
            L.fail(op, "output tensor " + std::to_string(out) + " is written twice");
            break;
        }
        // The file's own shape must agree with the computed one. The kernels and buffer sizes use
        // the computed shape, while output_shape() reports the file's.
        if (!stored || !(*stored == os) || os.size() == 0) {
            L.fail(op, "output tensor " + std::to_string(out) + " has another shape than the operator gives");
            break;
        }
        s.out = out;
        st->shape_of[static_cast<std::size_t>(out)] = os;
        ready[static_cast<std::size_t>(out)] = true;
        st->steps.push_back(std::move(s));
    }
    if (L.error) return std::move(*L.error);
    for (int t : m.outputs)
        if (!ready[static_cast<std::size_t>(t)]) return make_error("model file: output tensor " + std::to_string(t) + " is never computed");

    // Buffers: a tensor's buffer is free again after its last reader; the graph's outputs keep theirs.
    std::vector<int> last_use(n_tensors, -1);
    // Later steps overwrite earlier entries, so the last reader's index remains.
    for (std::size_t i = 0; i < st->steps.size(); ++i) {
        const Step& s = st->steps[i];
        last_use[static_cast<std::size_t>(s.in0)] = static_cast<int>(i);
        if (s.in1 >= 0) last_use[static_cast<std::size_t>(s.in1)] = static_cast<int>(i);
    }
    // No step has this index, so an output's slot is never released and its values survive to the
    // end of the run.
    for (int t : m.outputs) last_use[static_cast<std::size_t>(t)] = static_cast<int>(st->steps.size());
    st->slot_of.assign(n_tensors, -1);
    std::vector<std::size_t> slot_size;
    std::vector<int> free_slots;
    // Picks the smallest free slot that is large enough. With free slots of 100, 400 and 900
    // values, a need of 300 takes the 400 one; a need of 1000 grows the 900 one to 1000. Only
    // sizes are planned here, so growing moves no data.
    auto acquire = [&](int t) {
        const std::size_t need = st->shape_of[static_cast<std::size_t>(t)].size();
        auto best = free_slots.end();
        for (auto it = free_slots.begin(); it != free_slots.end(); ++it)
            if (slot_size[static_cast<std::size_t>(*it)] >= need &&
                (best == free_slots.end() || slot_size[static_cast<std::size_t>(*it)] < slot_size[static_cast<std::size_t>(*best)]))
                best = it;
        int slot;
        if (best != free_slots.end()) {
            slot = *best;
            free_slots.erase(best);
        } else {
            // No free buffer is large enough: grow the largest free one rather than add another.
            auto largest = std::max_element(free_slots.begin(), free_slots.end(), [&](int a, int b) {
                return slot_size[static_cast<std::size_t>(a)] < slot_size[static_cast<std::size_t>(b)];
            });
            if (largest != free_slots.end()) {
                slot = *largest;
                free_slots.erase(largest);
                slot_size[static_cast<std::size_t>(slot)] = need;
            } else {
                slot = static_cast<int>(slot_size.size());
                slot_size.push_back(need);
            }
        }
        st->slot_of[static_cast<std::size_t>(t)] = slot;
    };
    acquire(input);
    if (last_use[static_cast<std::size_t>(input)] < 0) last_use[static_cast<std::size_t>(input)] = 0;
    for (std::size_t i = 0; i < st->steps.size(); ++i) {
        const Step& s = st->steps[i];
        acquire(s.out);  // before the inputs are released: no operator writes over its input
        // A step may read one tensor twice, as in x + x; the search keeps its slot from entering
        // the free list twice, which would hand it to two live tensors.
        for (int t : {s.in0, s.in1})
            if (t >= 0 && last_use[static_cast<std::size_t>(t)] == static_cast<int>(i) &&
                std::find(free_slots.begin(), free_slots.end(), st->slot_of[static_cast<std::size_t>(t)]) == free_slots.end())
                free_slots.push_back(st->slot_of[static_cast<std::size_t>(t)]);
    }
    // Allocated once at the final sizes and not resized afterwards, so running allocates no
    // activation buffers.
    st->slots.resize(slot_size.size());
    for (std::size_t i = 0; i < slot_size.size(); ++i) st->slots[i].assign(slot_size[i], 0.0f);
    return Network(std::move(st));
}

// The full [1, H, W, C] as stored in the file.
std::span<const int> Network::input_shape() const { return state_->input_shape; }

// The number of floats run() expects: height times width times channels.
std::size_t Network::input_size() const {
    return state_->shape_of[static_cast<std::size_t>(state_->model.inputs[0])].size();
}

std::size_t Network::output_count() const { return state_->model.outputs.size(); }

// A view into the network's own buffer: the next run overwrites it, so copy what must be kept. An
// index out of range gives an empty span.
std::span<const float> Network::output(std::size_t index) const {
    if (index >= output_count()) return {};
    return state_->span(state_->model.outputs[index]);
}

std::span<const int> Network::output_shape(std::size_t index) const {
    if (index >= output_count()) return {};
    return state_->model.tensors[static_cast<std::size_t>(state_->model.outputs[index])].shape;
}

// Refuses an input of the wrong length before touching any buffer. The returned span follows the
// same rule as output().
Result<std::span<const float>> Network::run(std::span<const float> input) {
    State& st = *state_;
    if (input.size() != input_size())
        return make_error("network input of " + std::to_string(input.size()) + " values, expected " +
                          std::to_string(input_size()));
    // Needed for each run, because the input's slot may be reused by later steps once its last
    // reader is done.
    std::copy(input.begin(), input.end(), st.buffer(st.model.inputs[0]));
    for (const Step& s : st.steps) {
        const std::span<const float> in = st.span(s.in0);
        const std::span<float> out = st.span(s.out);
        // Steps without weights or bias have a null pointer and a count of 0, which makes an empty
        // span.
        const std::span<const float> w(s.weights, s.weight_count);
        const std::span<const float> b(s.bias, s.bias_count);
        switch (s.code) {
            case OpCode::conv_2d: conv_2d(in, s.is, w, b, s.win, out, s.os, st.isa, s.packed); break;
            case OpCode::depthwise_conv_2d: depthwise_conv_2d(in, s.is, w, b, s.win, out, s.os, st.isa); break;
            case OpCode::transpose_conv_bias: transpose_conv_bias(in, s.is, w, b, s.win, out, s.os); break;
            case OpCode::average_pool_2d: average_pool_2d(in, s.is, s.win, out, s.os); break;
            case OpCode::max_pool_2d: max_pool_2d(in, s.is, s.win, out, s.os); break;
            case OpCode::relu: relu(in, out); break;
            case OpCode::hard_swish: hard_swish(in, out); break;
            case OpCode::logistic: logistic(in, out); break;
            case OpCode::prelu: prelu(in, b, out); break;
            case OpCode::pad: pad(in, s.is, s.pad_before, out, s.os); break;
            case OpCode::resize_bilinear: resize_bilinear(in, s.is, out, s.os); break;
            case OpCode::add:
            case OpCode::mul: {
                // For a broadcast this is the operand with one value per channel, as arranged at
                // load time.
                const std::span<const float> other = st.span(s.in1);
                if (s.code == OpCode::add)
                    s.broadcast ? add_channels(in, other, out) : add(in, other, out);
                else
                    s.broadcast ? mul_channels(in, other, out) : mul(in, other, out);
                break;
            }
        }
    }
    // Any further outputs of the same run are read through output(index).
    return output(0);
}

}  // namespace portrayer::nn
