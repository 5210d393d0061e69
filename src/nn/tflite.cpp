/*
 * Turns the bytes of a TFLite model into a Model that owns its tensors and operators, refusing
 * whatever the kernels have no counterpart for. The walk goes through operator codes, subgraph,
 * tensors and operators in that order, since operators refer to the earlier two by index. Reads
 * pass through one Reader, which remembers the first failure and then yields zeros and empty
 * values; the walk therefore checks for failure at loop heads and before results are used as
 * indices. Weights stored as binary16 are expanded here, so their DEQUANTIZE operators do not
 * reach the Model.
 */
#include "nn/tflite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace portrayer::nn {

// The names are string literals, so the pointer stays valid for good. The question mark is reached
// only by a value outside the cases above.
const char* op_name(OpCode code) {
    switch (code) {
        case OpCode::add: return "ADD";
        case OpCode::average_pool_2d: return "AVERAGE_POOL_2D";
        case OpCode::conv_2d: return "CONV_2D";
        case OpCode::depthwise_conv_2d: return "DEPTHWISE_CONV_2D";
        case OpCode::logistic: return "LOGISTIC";
        case OpCode::max_pool_2d: return "MAX_POOL_2D";
        case OpCode::mul: return "MUL";
        case OpCode::pad: return "PAD";
        case OpCode::prelu: return "PRELU";
        case OpCode::relu: return "RELU";
        case OpCode::resize_bilinear: return "RESIZE_BILINEAR";
        case OpCode::hard_swish: return "HARD_SWISH";
        case OpCode::transpose_conv_bias: return "Convolution2DTransposeBias";
    }
    return "?";
}

// An empty shape is a scalar and counts as 1 element. The product is not checked here; read_tflite
// has bounded it for the tensors it reads.
std::size_t Tensor::element_count() const {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// Exact for finite values, since binary32 holds every binary16 number. 0x3C00 has e = 15 and f =
// 0, giving 1024 * 2^-10 = 1. The sign is applied last, so 0x8000 becomes -0.
float half_to_float(std::uint16_t h) {
    const int sign = h >> 15;
    const int e = (h >> 10) & 31;
    const int f = h & 1023;
    float v;
    if (e == 0) {
        // Zero and the subnormals have no implicit leading bit: the value is f * 2^-24.
        v = std::ldexp(static_cast<float>(f), -24);
    } else if (e == 31) {
        v = f == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    } else {
        // The implicit bit is added as 1024, and the exponent makes up for it: bias 15 plus 10
        // fraction bits is 25.
        v = std::ldexp(static_cast<float>(1024 + f), e - 25);
    }
    return sign ? -v : v;
}

namespace {

// Builtin operator codes of the schema.
constexpr int kAdd = 0, kAveragePool2d = 1, kConv2d = 3, kDepthwiseConv2d = 4, kDequantize = 6,
              kLogistic = 14, kMaxPool2d = 17, kMul = 18, kRelu = 19, kResizeBilinear = 23,
              kCustom = 32, kPad = 34, kPrelu = 54, kHardSwish = 117;
// Options union types.
constexpr int kConv2dOptions = 1, kDepthwiseConv2dOptions = 2, kPool2dOptions = 5, kAddOptions = 11,
              kResizeBilinearOptions = 15, kMulOptions = 21;
// Tensor types.
constexpr int kFloat32 = 0, kFloat16 = 1, kInt32 = 2;
constexpr std::string_view kTransposeConvBias = "Convolution2DTransposeBias";
// Nothing in our files comes near these; they keep a corrupted count from asking for gigabytes.
constexpr std::size_t kMaxRank = 4;
constexpr std::int64_t kMaxElements = std::int64_t{1} << 28;

// Reads the FlatBuffers encoding with bounds checks. The first failure is kept and later reads
// return zeros, so the walk over the schema stays straight-line; the caller checks `failed()`.
class Reader {
public:
    // Keeps only a view, so the bytes must outlive the Reader and any span taken from bytes().
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    bool failed() const { return error_.has_value(); }
    // Call only after failed() has returned true; without a stored error the dereference is
    // undefined.
    Error take_error() { return std::move(*error_); }
    void fail(std::string message) {
        // Later failures are often just consequences of the first, so they do not replace it.
        if (!error_) error_ = make_error("model file: " + std::move(message));
    }

    bool readable(std::uint64_t pos, std::uint64_t n) {
        // Subtracting from the size after pos has been checked avoids the overflow that pos + n
        // could have.
        if (pos > b_.size() || n > b_.size() - pos) {
            fail("offset " + std::to_string(pos) + " (+" + std::to_string(n) + ") lies outside the " +
                 std::to_string(b_.size()) + " bytes");
            return false;
        }
        return true;
    }
    // Copies the bytes with memcpy because pos need not be aligned for T. FlatBuffers stores
    // numbers little-endian and nothing is swapped, so the host must be little-endian too. After a
    // failure the result is zero.
    template <class T>
    T scalar(std::uint64_t pos) {
        T v{};
        if (!failed() && readable(pos, sizeof(T))) std::memcpy(&v, b_.data() + pos, sizeof(T));
        return v;
    }
    // The position a uoffset at `pos` refers to.
    std::uint64_t follow(std::uint64_t pos) {
        const std::uint32_t off = scalar<std::uint32_t>(pos);
        if (failed()) return 0;
        // An offset counts from its own position, so zero would make the field refer to itself.
        if (off == 0) {
            fail("null offset at " + std::to_string(pos));
            return 0;
        }
        const std::uint64_t target = pos + off;
        // Whatever an offset leads to, table or vector, starts with a 4-byte number, so that much
        // has to be there.
        readable(target, 4);
        return failed() ? 0 : target;
    }

    // A table whose header has been checked. The default value, with no fields, is what a failed
    // read gives, and every field of it looks absent.
    struct Table {
        std::uint64_t pos = 0;
        std::uint64_t vtable = 0;
        int fields = 0;
        int inline_size = 0;
    };
    Table table(std::uint64_t pos) {
        Table t;
        const std::int32_t s = scalar<std::int32_t>(pos);
        if (failed()) return t;
        // The table stores a signed distance that is subtracted to find its vtable: a table at 100
        // holding 20 has it at 80, and one holding -20 has it at 120.
        const std::int64_t vt = static_cast<std::int64_t>(pos) - s;
        // For an outside position readable() has already recorded its own message and this one is
        // dropped; it shows for a negative position.
        if (vt < 0 || !readable(static_cast<std::uint64_t>(vt), 4)) {
            fail("vtable of the table at " + std::to_string(pos) + " lies outside the file");
            return t;
        }
        const std::uint16_t vsize = scalar<std::uint16_t>(static_cast<std::uint64_t>(vt));
        const std::uint16_t isize = scalar<std::uint16_t>(static_cast<std::uint64_t>(vt) + 2);
        // The vtable opens with two 16-bit sizes, its own and the table's, followed by one 16-bit
        // entry per field. A size of 10 thus means (10 - 4) / 2 = 3 fields. Checking both extents
        // here lets field() compare with inline_size alone.
        if (vsize < 4 || vsize % 2 != 0 || !readable(static_cast<std::uint64_t>(vt), vsize) ||
            isize < 4 || !readable(pos, isize)) {
            fail("bad vtable for the table at " + std::to_string(pos));
            return t;
        }
        t.pos = pos;
        t.vtable = static_cast<std::uint64_t>(vt);
        t.fields = (vsize - 4) / 2;
        t.inline_size = isize;
        return t;
    }
    // The field's position, or 0 when it is absent. `size` is the bytes it occupies inline.
    std::uint64_t field(const Table& t, int id, int size) {
        // A vtable may stop before the last fields of the schema, so an id beyond its end means an
        // absent field and is no error.
        if (failed() || id >= t.fields) return 0;
        const std::uint16_t entry = scalar<std::uint16_t>(t.vtable + 4 + 2 * static_cast<unsigned>(id));
        if (entry == 0) return 0;
        if (entry + size > t.inline_size) {
            fail("field " + std::to_string(id) + " of the table at " + std::to_string(t.pos) +
                 " lies outside the table");
            return 0;
        }
        return t.pos + entry;
    }
    bool has(const Table& t, int id) { return field(t, id, 1) != 0; }
    template <class T>
    T get(const Table& t, int id, T dflt) {
        // Writers leave out fields that equal the schema's default, so dflt must be that default.
        // Position 0 can stand for absent because a present field lies at least one byte after its
        // table.
        const std::uint64_t p = field(t, id, sizeof(T));
        return p == 0 ? dflt : scalar<T>(p);
    }
    // Empty both for an absent field and after a failure; failed() tells them apart.
    std::optional<Table> subtable(const Table& t, int id) {
        const std::uint64_t p = field(t, id, 4);
        if (p == 0) return std::nullopt;
        const std::uint64_t target = follow(p);
        if (failed()) return std::nullopt;
        return table(target);
    }

    // A vector field: its element count and the position of element 0 (absent: 0 elements).
    struct Vec {
        std::uint64_t data = 0;
        std::uint32_t count = 0;
    };
    Vec vec(const Table& t, int id, int elem_size) {
        Vec v;
        const std::uint64_t p = field(t, id, 4);
        if (p == 0) return v;
        const std::uint64_t target = follow(p);
        if (failed()) return v;
        const std::uint32_t n = scalar<std::uint32_t>(target);
        // The product is taken in 64 bits and cannot overflow. Count and position are set only
        // after this check, so a failed read leaves an empty vector that callers can loop over.
        if (!readable(target + 4, std::uint64_t{n} * static_cast<std::uint64_t>(elem_size))) return v;
        v.data = target + 4;
        v.count = n;
        return v;
    }
    std::vector<std::int32_t> ints(const Table& t, int id) {
        const Vec v = vec(t, id, 4);
        // The count has been checked against the file's size, which bounds this allocation.
        std::vector<std::int32_t> out(failed() ? 0 : v.count);
        for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = scalar<std::int32_t>(v.data + 4 * i);
        return out;
    }
    // The caller keeps i below v.count. Each element is an offset relative to its own slot, not to
    // the start of the vector.
    Table table_at(const Vec& v, std::uint32_t i) { return table(follow(v.data + 4 * std::uint64_t{i})); }
    std::string string(const Table& t, int id) {
        const Vec v = vec(t, id, 1);
        if (failed() || v.count == 0) return {};
        // A FlatBuffers string is followed by a NUL that its count leaves out, hence the extra
        // byte.
        if (!readable(v.data, std::uint64_t{v.count} + 1)) return {};
        return std::string(reinterpret_cast<const char*>(b_.data() + v.data), v.count);
    }
    // A view into the file, not a copy. It takes the count as bytes, so the vector must have been
    // read with element size 1.
    std::span<const std::uint8_t> bytes(const Vec& v) {
        if (failed()) return {};
        return b_.subspan(static_cast<std::size_t>(v.data), v.count);
    }

private:
    std::span<const std::uint8_t> b_;
    std::optional<Error> error_;
};

// What the file says of a tensor, kept at the same index as in the Model's tensors. Type and
// buffer are needed again when a DEQUANTIZE looks for its binary16 source.
struct RawTensor {
    std::vector<int> shape;
    int type = 0;
    std::uint32_t buffer = 0;
    std::string name;
};

// Activation 0 is none, and an absent field reads as 0. Other values are refused by the callers,
// as an activation has to be an operator of its own.
bool fused_none(Reader& r, const Reader::Table& t, int id) { return r.get<std::int8_t>(t, id, 0) == 0; }

}  // namespace

Result<Model> read_tflite(std::span<const std::uint8_t> file) {
    Reader r(file);
    // The root offset and the file identifier take 4 bytes each; the comparison below reads up to
    // byte 8.
    if (file.size() < 8) return make_error("model file: " + std::to_string(file.size()) + " bytes is too short");
    if (std::memcmp(file.data() + 4, "TFL3", 4) != 0) return make_error("model file: not a TFLite file (no TFL3 identifier)");

    const Reader::Table root = r.table(r.follow(0));
    const std::uint32_t version = r.get<std::uint32_t>(root, 0, 0);
    if (!r.failed() && version != 3) r.fail("schema version " + std::to_string(version) + ", expected 3");

    Model m;
    m.description = r.string(root, 3);

    // Operator codes.
    struct Code {
        int builtin = 0;
        bool transpose_conv = false;
    };
    std::vector<Code> codes;
    const Reader::Vec code_vec = r.vec(root, 1, 4);
    for (std::uint32_t i = 0; i < code_vec.count && !r.failed(); ++i) {
        const Reader::Table c = r.table_at(code_vec, i);
        const int deprecated = r.get<std::int8_t>(c, 0, 0);
        const int builtin = r.get<std::int32_t>(c, 3, 0);
        // The code has two fields: an old 8-bit one and a wider one that older files lack. The
        // larger is the real code: a file with 14 in the old field only gives max(14, 0) = 14.
        Code code{std::max(deprecated, builtin), false};
        if (code.builtin == kCustom) {
            const std::string custom = r.string(c, 1);
            if (custom != kTransposeConvBias) r.fail("unsupported custom operator '" + custom + "'");
            code.transpose_conv = true;
        }
        // Each entry of the code table is checked, so a file is refused for an unsupported code
        // even if no operator uses it.
        switch (code.builtin) {
            case kAdd: case kAveragePool2d: case kConv2d: case kDepthwiseConv2d: case kDequantize:
            case kLogistic: case kMaxPool2d: case kMul: case kRelu: case kResizeBilinear:
            case kCustom: case kPad: case kPrelu: case kHardSwish: break;
            default: r.fail("unsupported operator code " + std::to_string(code.builtin));
        }
        codes.push_back(code);
    }

    // Buffers.
    const Reader::Vec buffer_vec = r.vec(root, 4, 4);
    // Returns a view of the buffer's data, empty after a failure. Index 0 is not treated specially
    // here; callers deal with it first.
    auto buffer_bytes = [&](std::uint32_t index) -> std::span<const std::uint8_t> {
        if (index >= buffer_vec.count) {
            r.fail("buffer index " + std::to_string(index) + " out of range");
            return {};
        }
        const Reader::Table b = r.table_at(buffer_vec, index);
        if (r.has(b, 1) || r.has(b, 2)) r.fail("buffer " + std::to_string(index) + " lies outside the flatbuffer");
        return r.bytes(r.vec(b, 0, 1));
    };

    const Reader::Vec subgraphs = r.vec(root, 2, 4);
    if (!r.failed() && subgraphs.count != 1)
        r.fail(std::to_string(subgraphs.count) + " subgraphs, expected 1");
    // The table below is element 0 of the vector, so the count must be known to be 1 before it is
    // read.
    if (r.failed()) return r.take_error();
    const Reader::Table sg = r.table_at(subgraphs, 0);

    // Tensors.
    std::vector<RawTensor> raw;
    const Reader::Vec tensor_vec = r.vec(sg, 0, 4);
    for (std::uint32_t i = 0; i < tensor_vec.count && !r.failed(); ++i) {
        const Reader::Table t = r.table_at(tensor_vec, i);
        RawTensor rt;
        const std::vector<std::int32_t> shape = r.ints(t, 0);
        std::int64_t elements = 1;
        if (shape.size() > kMaxRank) r.fail("tensor " + std::to_string(i) + " has rank " + std::to_string(shape.size()));
        for (std::int32_t d : shape) {
            // The bound is tested after every factor: the product so far is at most 2^28 and d is
            // below 2^31, so the next one stays below 2^59 and cannot overflow. Zero and negative
            // extents, including unknown ones written as -1, are refused.
            if (d <= 0 || (elements *= d) > kMaxElements) {
                r.fail("tensor " + std::to_string(i) + " has a bad shape");
                break;
            }
            rt.shape.push_back(d);
        }
        rt.type = r.get<std::int8_t>(t, 1, 0);
        rt.buffer = r.get<std::uint32_t>(t, 2, 0);
        rt.name = r.string(t, 3);
        // The mere presence of the field is refused, even if its table is empty.
        if (r.has(t, 4)) r.fail("tensor " + std::to_string(i) + " is quantized");
        if (rt.type != kFloat32 && rt.type != kFloat16 && rt.type != kInt32)
            r.fail("tensor " + std::to_string(i) + " has unsupported type " + std::to_string(rt.type));
        raw.push_back(std::move(rt));
    }
    if (r.failed()) return r.take_error();

    // Sized once; the operator loop fills in tensors but adds none, so indices and references stay
    // valid.
    m.tensors.resize(raw.size());
    for (std::size_t i = 0; i < raw.size() && !r.failed(); ++i) {
        Tensor& t = m.tensors[i];
        t.shape = raw[i].shape;
        t.name = raw[i].name;
        t.is_int = raw[i].type == kInt32;
        // Buffer 0 is the schema's empty buffer: the tensor has no stored value and is not
        // constant, unless a DEQUANTIZE fills it below.
        if (raw[i].buffer == 0) continue;
        const std::span<const std::uint8_t> data = buffer_bytes(raw[i].buffer);
        const std::size_t n = t.element_count();
        const std::size_t elem = raw[i].type == kFloat16 ? 2 : 4;
        if (r.failed()) break;
        // The size must match exactly. Shape [1, 3, 3, 2] has 18 elements and needs 36 bytes in
        // binary16 or 72 in binary32. An empty buffer other than 0 fails too, as there is at least
        // one element.
        if (data.size() != n * elem) {
            r.fail("tensor " + std::to_string(i) + " has " + std::to_string(data.size()) + " bytes of data for " +
                   std::to_string(n) + " elements");
            break;
        }
        if (raw[i].type == kInt32) {
            t.ints.resize(n);
            std::memcpy(t.ints.data(), data.data(), n * 4);
            t.constant = true;
        } else if (raw[i].type == kFloat32) {
            t.data.resize(n);
            std::memcpy(t.data.data(), data.data(), n * 4);
            t.constant = true;
        }
        // binary16 data wait for their DEQUANTIZE.
    }

    // The failure is kept in the reader, so callers may ignore the result as long as they check
    // failed() before indexing. The -1 that TFLite writes for an omitted optional input is refused
    // as well.
    auto tensor_index = [&](std::int32_t index) {
        if (index < 0 || static_cast<std::size_t>(index) >= m.tensors.size()) {
            r.fail("tensor index " + std::to_string(index) + " out of range");
            return false;
        }
        return true;
    };
    m.inputs = r.ints(sg, 1);
    m.outputs = r.ints(sg, 2);
    if (!r.failed() && (m.inputs.size() != 1 || m.outputs.empty())) r.fail("the subgraph needs one input and an output");
    for (int t : m.inputs) tensor_index(t);
    for (int t : m.outputs) tensor_index(t);

    // Operators.
    const Reader::Vec op_vec = r.vec(sg, 3, 4);
    for (std::uint32_t i = 0; i < op_vec.count && !r.failed(); ++i) {
        const std::string where = "operator " + std::to_string(i);
        const Reader::Table o = r.table_at(op_vec, i);
        const std::uint32_t code_index = r.get<std::uint32_t>(o, 0, 0);
        if (!r.failed() && code_index >= codes.size()) {
            r.fail(where + ": operator code index out of range");
            break;
        }
        Operator op;
        // Position in the file, which differs from the position in the Model once a DEQUANTIZE has
        // been dropped: after two of them, the third operator is at 0 with file_index 2.
        op.file_index = static_cast<int>(i);
        op.inputs = r.ints(o, 1);
        op.outputs = r.ints(o, 2);
        for (int t : op.inputs) tensor_index(t);
        for (int t : op.outputs) tensor_index(t);
        const int options_type = r.get<std::uint8_t>(o, 3, 0);
        const std::optional<Reader::Table> opts = options_type == 0 ? std::nullopt : r.subtable(o, 4);
        // Beyond this point the code index and all tensor indices of the operator are known to be
        // in range.
        if (r.failed()) break;
        if (options_type != 0 && !opts) r.fail(where + ": options missing");
        const Code code = codes[code_index];
        if (code.builtin != kCustom && r.has(o, 5)) r.fail(where + ": unexpected custom options");
        // True only if the options are there and of the expected type, so the callers can
        // dereference opts in their condition and body.
        auto expect_options = [&](int type) {
            if (options_type != type) r.fail(where + ": options of type " + std::to_string(options_type));
            return options_type == type && opts;
        };
        auto no_options = [&] {
            if (options_type != 0) r.fail(where + ": unexpected options");
        };
        auto read_padding = [&](std::int8_t p) {
            if (p != 0 && p != 1) r.fail(where + ": padding " + std::to_string(p));
            return p == 1 ? Padding::valid : Padding::same;
        };
        switch (code.builtin) {
            // Done at load time: the binary16 source is expanded into the output tensor, which
            // becomes a constant like any other.
            case kDequantize: {
                no_options();
                if (op.inputs.size() != 1 || op.outputs.size() != 1) {
                    r.fail(where + ": DEQUANTIZE needs one input and one output");
                    break;
                }
                if (r.failed()) break;
                const RawTensor& in = raw[static_cast<std::size_t>(op.inputs[0])];
                const RawTensor& out_raw = raw[static_cast<std::size_t>(op.outputs[0])];
                Tensor& out = m.tensors[static_cast<std::size_t>(op.outputs[0])];
                // The source must be stored in the file and the output must have no data yet.
                // Testing out.constant also catches a second DEQUANTIZE writing to the same
                // tensor.
                if (in.type != kFloat16 || in.buffer == 0 || out_raw.type != kFloat32 || out_raw.buffer != 0 ||
                    in.shape != out_raw.shape || out.constant) {
                    r.fail(where + ": DEQUANTIZE other than of a binary16 constant");
                    break;
                }
                const std::span<const std::uint8_t> data = buffer_bytes(in.buffer);
                // The tensor loop has matched the byte count to the source's shape, and the shapes
                // are equal, so this is the output's element count.
                out.data.resize(data.size() / 2);
                for (std::size_t k = 0; k < out.data.size(); ++k) {
                    std::uint16_t h;
                    std::memcpy(&h, data.data() + 2 * k, 2);
                    // Exponent 31 marks infinity and NaN.
                    if (((h >> 10) & 31) == 31) {
                        r.fail(where + ": infinite or NaN weight");
                        break;
                    }
                    out.data[k] = half_to_float(h);
                }
                out.constant = true;
                // Goes to the next operator of the file without adding this one to the Model.
                continue;
            }
            case kAdd:
                op.code = OpCode::add;
                if (expect_options(kAddOptions) && !fused_none(r, *opts, 0)) r.fail(where + ": fused activation");
                break;
            case kMul:
                op.code = OpCode::mul;
                if (expect_options(kMulOptions) && !fused_none(r, *opts, 0)) r.fail(where + ": fused activation");
                break;
            case kConv2d:
                op.code = OpCode::conv_2d;
                if (expect_options(kConv2dOptions)) {
                    op.padding = read_padding(r.get<std::int8_t>(*opts, 0, 0));
                    // An absent stride reads as 0 and is refused by the check after the switch.
                    op.stride_w = r.get<std::int32_t>(*opts, 1, 0);
                    op.stride_h = r.get<std::int32_t>(*opts, 2, 0);
                    if (!fused_none(r, *opts, 3)) r.fail(where + ": fused activation");
                    // Dilation defaults to 1 in the schema, so a file that leaves it out passes.
                    if (r.get<std::int32_t>(*opts, 4, 1) != 1 || r.get<std::int32_t>(*opts, 5, 1) != 1)
                        r.fail(where + ": dilation");
                }
                break;
            case kDepthwiseConv2d:
                op.code = OpCode::depthwise_conv_2d;
                if (expect_options(kDepthwiseConv2dOptions)) {
                    op.padding = read_padding(r.get<std::int8_t>(*opts, 0, 0));
                    op.stride_w = r.get<std::int32_t>(*opts, 1, 0);
                    op.stride_h = r.get<std::int32_t>(*opts, 2, 0);
                    // The default here is 0, so the multiplier has to be written in the file as 1.
                    if (r.get<std::int32_t>(*opts, 3, 0) != 1) r.fail(where + ": depth multiplier other than 1");
                    if (!fused_none(r, *opts, 4)) r.fail(where + ": fused activation");
                    if (r.get<std::int32_t>(*opts, 5, 1) != 1 || r.get<std::int32_t>(*opts, 6, 1) != 1)
                        r.fail(where + ": dilation");
                }
                break;
            case kAveragePool2d:
            case kMaxPool2d:
                // Both pools share one options table and differ only in the code.
                op.code = code.builtin == kMaxPool2d ? OpCode::max_pool_2d : OpCode::average_pool_2d;
                if (expect_options(kPool2dOptions)) {
                    op.padding = read_padding(r.get<std::int8_t>(*opts, 0, 0));
                    op.stride_w = r.get<std::int32_t>(*opts, 1, 0);
                    op.stride_h = r.get<std::int32_t>(*opts, 2, 0);
                    op.filter_w = r.get<std::int32_t>(*opts, 3, 0);
                    op.filter_h = r.get<std::int32_t>(*opts, 4, 0);
                    if (!fused_none(r, *opts, 5)) r.fail(where + ": fused activation");
                    if (op.filter_w <= 0 || op.filter_h <= 0) r.fail(where + ": bad filter size");
                }
                break;
            case kResizeBilinear:
                op.code = OpCode::resize_bilinear;
                if (expect_options(kResizeBilinearOptions)) {
                    // Both flags are only recorded; no combination is refused here.
                    op.align_corners = r.get<std::uint8_t>(*opts, 2, 0) != 0;
                    op.half_pixel_centers = r.get<std::uint8_t>(*opts, 3, 0) != 0;
                }
                break;
            case kLogistic: op.code = OpCode::logistic; no_options(); break;
            case kRelu: op.code = OpCode::relu; no_options(); break;
            case kHardSwish: op.code = OpCode::hard_swish; no_options(); break;
            case kPrelu: op.code = OpCode::prelu; no_options(); break;
            case kPad: op.code = OpCode::pad; no_options(); break;
            case kCustom: {
                op.code = OpCode::transpose_conv_bias;
                no_options();
                // MediaPipe's raw parameter struct: padding (1 SAME, 2 VALID), stride_w, stride_h.
                const std::span<const std::uint8_t> params = r.bytes(r.vec(o, 5, 1));
                if (r.failed()) break;
                // Three 32-bit integers; the exact size makes the copy below stay within the data.
                if (params.size() != 12) {
                    r.fail(where + ": custom options of " + std::to_string(params.size()) + " bytes");
                    break;
                }
                std::int32_t v[3];
                std::memcpy(v, params.data(), 12);
                if (v[0] != 1 && v[0] != 2) r.fail(where + ": padding " + std::to_string(v[0]));
                op.padding = v[0] == 2 ? Padding::valid : Padding::same;
                op.stride_w = v[1];
                op.stride_h = v[2];
                break;
            }
            default: break;
        }
        // Applies to every operator that reaches this point; those whose options carry no stride
        // are tested on the value Operator starts with.
        if (op.stride_h <= 0 || op.stride_w <= 0 || op.stride_h > 65536 || op.stride_w > 65536)
            r.fail(where + ": bad stride");
        m.operators.push_back(std::move(op));
    }
    // A failure ends the loop early with a partial operator list, so the Model is handed out only
    // after this last check.
    if (r.failed()) return r.take_error();
    return m;
}

}  // namespace portrayer::nn
