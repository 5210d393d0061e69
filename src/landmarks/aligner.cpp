/*
 * Finds five points of a face in a grayscale picture, starting from a box around it. The face
 * region is resampled to an 80 x 80 and a 140 x 140 patch, and a mean shape is corrected in two
 * stages, one per patch. Each stage describes the window around each current point by its gradient
 * directions and feeds the five descriptors to a small neural network, whose output moves the
 * points. The second stage starts from the first one's result, so their order is fixed. The
 * arithmetic is spelled out down to the order of additions, because reordering it changes the last
 * bits of the result.
 */
#include "landmarks/aligner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Symbols defined by model_blob.S around the embedded bytes.
extern "C" const uint8_t portrayer_landmark_model_begin[];
extern "C" const uint8_t portrayer_landmark_model_end[];

namespace portrayer::landmarks {

// A view of the embedded bytes, without a copy; the end symbol marks the address just past the
// last one.
std::span<const uint8_t> builtin_model() {
    return {portrayer_landmark_model_begin, portrayer_landmark_model_end};
}

namespace {

constexpr int32_t kPoints = 5;
constexpr int32_t kDescriptor = 128;
constexpr int32_t kInputs = kPoints * kDescriptor;  // 640
constexpr int32_t kOutputs = 2 * kPoints;           // 10
constexpr int32_t kWindow = 32;
constexpr int32_t kStage1 = 80;
constexpr int32_t kStage2 = 140;
// The mean shape takes 40 bytes and each network 16 + 4 * (651 * hidden + 10), so this total fits
// only when the two hidden sizes add up to 800: 152 + 2604 * 800.
constexpr size_t kModelBytes = 2'083'352;

// Little-endian reader over the model bytes.
struct Reader {
    std::span<const uint8_t> bytes;
    size_t at = 0;

    // Relies on `at` never passing the end, as the unsigned subtraction would wrap. The read
    // methods do not check, so callers must make sure of the bytes first.
    bool has(size_t n) const { return bytes.size() - at >= n; }
    int32_t i32() {
        // Built by shifts, so the host's byte order does not matter; unsigned, so the top byte may
        // reach bit 31.
        uint32_t v = uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
                     uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
        at += 4;
        return int32_t(v);
    }
    float f32() {
        const uint32_t v = uint32_t(i32());
        float f;
        std::memcpy(&f, &v, sizeof f);
        return f;
    }
};

// Reads a header of four integers, then the hidden weights, hidden biases, output weights and
// output biases. The order of the reads is the file format.
Result<Network> read_network(Reader& in, int index) {
    const std::string which = fmt::format("landmark model network {}", index);
    if (!in.has(16)) return make_error(which + ": truncated");
    const int32_t layers = in.i32();
    if (layers != 3) return make_error(fmt::format("{}: {} layers, expected 3", which, layers));
    const int32_t inputs = in.i32();
    const int32_t hidden = in.i32();
    const int32_t outputs = in.i32();
    if (inputs != kInputs || outputs != kOutputs || hidden <= 0 || hidden > 65536) {
        return make_error(fmt::format("{}: layer sizes {}, {}, {}; expected {}, n, {}", which,
                                      inputs, hidden, outputs, kInputs, kOutputs));
    }
    // Per hidden neuron 640 input weights, one bias and 10 output weights, then the 10 output
    // biases. Checked against the bytes left before anything is allocated.
    const size_t reals = size_t(hidden) * (kInputs + 1 + kOutputs) + kOutputs;
    if (!in.has(reals * 4)) return make_error(which + ": truncated");
    Network net;
    net.hidden = hidden;
    net.hidden_weights.resize(size_t(kInputs) * size_t(hidden));
    for (int32_t j = 0; j < hidden; ++j) {
        for (int32_t k = 0; k < kInputs; ++k) {
            // The file lists the weights neuron by neuron; they are stored input by input, so that
            // run_stage can add one input to all neurons in a single pass over adjacent memory.
            net.hidden_weights[size_t(k) * size_t(hidden) + size_t(j)] = in.f32();
        }
    }
    net.hidden_bias.resize(size_t(hidden));
    for (float& b : net.hidden_bias) b = in.f32();
    net.output_weights.resize(size_t(kOutputs) * size_t(hidden));
    for (float& w : net.output_weights) w = in.f32();
    net.output_bias.resize(kOutputs);
    for (float& b : net.output_bias) b = in.f32();
    auto finite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
    };
    // An infinite or NaN weight would spread through the sums into the points, so the model is
    // refused at load time.
    if (!finite(net.hidden_weights) || !finite(net.hidden_bias) || !finite(net.output_weights) ||
        !finite(net.output_bias)) {
        return make_error(which + ": a weight is not a finite number");
    }
    return net;
}

}  // namespace

Result<Model> read_model(std::span<const uint8_t> bytes) {
    // The exact size also covers the ten mean shape reads below, which have no check of their own.
    if (bytes.size() != kModelBytes) {
        return make_error(
            fmt::format("landmark model: {} bytes, expected {}", bytes.size(), kModelBytes));
    }
    Reader in{bytes};
    Model model;
    for (float& v : model.mean_shape) {
        v = in.f32();
        if (!std::isfinite(v)) return make_error("landmark model: mean shape not finite");
        v = v - 1.0f;  // 1-based to 0-based
    }
    for (int s = 0; s < 2; ++s) {
        Result<Network> net = read_network(in, s + 1);
        if (!net) return net.error();
        model.stages[size_t(s)] = std::move(net).value();
    }
    // Hidden sizes that add up to less than the total allows pass both networks' checks and are
    // caught here.
    if (in.at != bytes.size()) return make_error("landmark model: bytes left over");
    return model;
}

namespace detail {

// fdlibm's reduction and rational approximation (error below one unit in the last place), written
// out so that every platform computes the same bits: C libraries' exp differ in the last place.
double exp_binary64(double x) {
    // Beyond the two limits the result overflows to infinity or vanishes to 0; returning early
    // also keeps k small enough for an int.
    if (std::isnan(x)) return x;
    if (x > 709.782712893384) return std::numeric_limits<double>::infinity();
    if (x < -745.1332191019411) return 0.0;
    // ln 2 in two parts, so that subtracting k * ln 2 loses no low bits.
    constexpr double kLn2Hi = 6.93147180369123816490e-01;
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kInvLn2 = 1.44269504088896338700e+00;
    constexpr double kP1 = 1.66666666666666019037e-01;
    constexpr double kP2 = -2.77777777770155933842e-03;
    constexpr double kP3 = 6.61375632143793436117e-05;
    constexpr double kP4 = -1.65339022054652515390e-06;
    constexpr double kP5 = 4.13813679705723846039e-08;
    int k = 0;
    double hi = x, lo = 0.0;
    if (std::fabs(x) > 0.5 * 6.93147180559945286227e-01) {
        // The nearest whole number of ln 2 in x, which leaves a remainder of at most about 0.35.
        // For x = 1, 1.4427 + 0.5 gives k = 1 and r is about 0.3069; the result is then exp(r) *
        // 2.
        k = int(std::floor(kInvLn2 * x + 0.5));
        hi = x - double(k) * kLn2Hi;  // exact: kLn2Hi has trailing zero bits
        lo = double(k) * kLn2Lo;
    }
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
    // exp(r) as 1 + hi - lo + r * c / (2 - c), grouped so that the small terms are added together
    // before the large one.
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    return std::ldexp(y, k);  // exact scaling by a power of two
}

}  // namespace detail

namespace {

// t^3 for 0 < t <= 1, correctly rounded but for the rarest halfway cases, computed exactly with
// error-free products (Dekker) rather than by a C library's pow, whose last bit varies between
// libraries.
struct Split {
    double hi, lo;
};
// Cuts a double into two halves short enough for their products to be exact. The brackets are the
// method: simplified as algebra, hi would be just a and lo zero.
Split split(double a) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double hi = c - (c - a);
    return {hi, a - hi};
}
// a * b = p + e exactly.
void two_product(double a, double b, double& p, double& e) {
    p = a * b;
    const Split sa = split(a), sb = split(b);
    // Subtracts the rounded product from the partial products, largest first, which leaves exactly
    // what rounding dropped.
    e = ((sa.hi * sb.hi - p) + sa.hi * sb.lo + sa.lo * sb.hi) + sa.lo * sb.lo;
}
double cube(double t) {
    double p, e;
    two_product(t, t, p, e);  // t^2 = p + e
    double q, f;
    two_product(p, t, q, f);  // p t = q + f
    // t^3 is q + f + e * t; the two small corrections are added to each other first, so that the
    // large q is rounded just once.
    return q + (f + e * t);
}

// The detector's bilinear resampler: the region of `sw` x `sh` pixels at `src` (row stride
// `stride`) to `dw` x `dh`, extrapolating past the last pixel and keeping the low byte.
void resample(const uint8_t* src, size_t stride, int32_t sw, int32_t sh, uint8_t* dst, int32_t dw,
              int32_t dh) {
    // The general path would give the same bytes here, with every weight 0 or 1; this merely saves
    // the work.
    if (sw == dw && sh == dh) {
        for (int32_t y = 0; y < dh; ++y) {
            std::memcpy(dst + size_t(y) * size_t(dw), src + size_t(y) * stride, size_t(dw));
        }
        return;
    }
    // Fixed tables, so dw and dh must not exceed kStage2.
    int32_t ix[kStage2], iy[kStage2];
    double ax[kStage2], ay[kStage2];
    const double rx = double(sw) / double(dw);
    const double ry = double(sh) / double(dh);
    for (int32_t x = 0; x < dw; ++x) {
        const double f = rx * double(x);
        // Stops one short of the last pixel, because i + 1 is read too; this needs sw >= 2, which
        // align ensures. With sw 70 and dw 140, x = 139 gives f = 69.5, index 68 and weight 1.5,
        // an extrapolation.
        ix[x] = std::min(int32_t(f), sw - 2);
        ax[x] = f - double(ix[x]);
    }
    for (int32_t y = 0; y < dh; ++y) {
        const double f = ry * double(y);
        iy[y] = std::min(int32_t(f), sh - 2);
        ay[y] = f - double(iy[y]);
    }
    for (int32_t y = 0; y < dh; ++y) {
        const uint8_t* r0 = src + size_t(iy[y]) * stride;
        const uint8_t* r1 = r0 + stride;
        for (int32_t x = 0; x < dw; ++x) {
            const double a = ax[x];
            const int32_t i = ix[x];
            const double top = (1.0 - a) * double(r0[i]) + a * double(r0[i + 1]);
            const double bottom = (1.0 - a) * double(r1[i]) + a * double(r1[i + 1]);
            const double v = (1.0 - ay[y]) * top + ay[y] * bottom;
            // Truncated, then wrapped rather than clamped: with weight 1.5, neighbours 0 and 200
            // give 300, stored as 44.
            dst[size_t(y) * size_t(dw) + size_t(x)] = uint8_t(uint32_t(int32_t(v)) & 0xffu);
        }
    }
}

// Sampled derivative of a Gaussian (sigma 1), the columns of the horizontal kernel from left to
// right; the vertical kernel is its transpose.
constexpr double kC1 = 0.0284161904936934;
constexpr double kC2 = 0.0260724940559495;
constexpr double kC3 = 0.127352530356230;
constexpr double kC4 = 0.116848811647003;
constexpr double kC5 = 0.209968825675801;
constexpr double kC6 = 0.192651121218447;
// Applied without flipping, so gx is positive where the window is brighter on the left, and gy
// where it is brighter at the top.
constexpr double kKx[5][5] = {
    {kC1, kC2, 0, -kC2, -kC1}, {kC3, kC4, 0, -kC4, -kC3}, {kC5, kC6, 0, -kC6, -kC5},
    {kC3, kC4, 0, -kC4, -kC3}, {kC1, kC2, 0, -kC2, -kC1},
};
constexpr double kDiag = 0.7071;  // as the model was trained, not the square root of one half
constexpr double kCos[8] = {1, kDiag, 0, -kDiag, -1, -kDiag, 0, kDiag};
constexpr double kSin[8] = {0, kDiag, 1, kDiag, 0, -kDiag, -1, -kDiag};
// Keeps both divisions in window_descriptor away from zero: an all-black window yields 128 zeros.
constexpr double kTiny = 1e-6;

}  // namespace

namespace detail {

// Describes a 32 x 32 window by 128 numbers: 4 x 4 overlapping blocks with the gradient energy in
// eight directions each. Dividing by the brightest pixel and later by the vector's length makes
// the result nearly independent of brightness scale and contrast.
std::array<double, 128> window_descriptor(const uint8_t* window) {
    constexpr int32_t n = kWindow;
    double m = kTiny;
    for (int32_t i = 0; i < n * n; ++i) m = std::max(m, double(window[i]));
    std::vector<double> in(size_t(n * n));
    for (int32_t i = 0; i < n * n; ++i) in[size_t(i)] = double(window[i]) / m;

    // Orientation energies, direction-major.
    std::vector<double> energy(size_t(8 * n * n), 0.0);
    for (int32_t v = 0; v < n; ++v) {
        for (int32_t u = 0; u < n; ++u) {
            double gx = 0.0, gy = 0.0;
            // Kernel rows outer, columns inner; zero taps and taps outside the window add +0.
            for (int32_t a = 0; a < 5; ++a) {
                const int32_t yy = v + a - 2;
                if (yy < 0 || yy >= n) continue;
                for (int32_t b = 0; b < 5; ++b) {
                    const int32_t xx = u + b - 2;
                    if (xx < 0 || xx >= n) continue;
                    const double p = in[size_t(yy * n + xx)];
                    if (kKx[a][b] != 0.0) gx += p * kKx[a][b];
                    if (kKx[b][a] != 0.0) gy += p * kKx[b][a];
                }
            }
            const double mag = std::sqrt(gx * gx + gy * gy);
            const double cs = gx / mag, sn = gy / mag;  // NaN for a zero gradient: no energy
            for (int32_t o = 0; o < 8; ++o) {
                // The cosine of the angle between the gradient and direction o. Cubing it narrows
                // the response: a gradient along direction 0 gives that one its full magnitude,
                // the two neighbours about 0.354 of it and the rest nothing.
                const double t = cs * kCos[o] + sn * kSin[o];
                // The negated test drops NaN as well as directions facing away.
                if (!(t > 0.0)) continue;
                const double p = cube(t);
                if (p > 0.0) energy[size_t((o * n + v) * n + u)] = p * mag;
            }
        }
    }

    // Plain sums over 16 x 16 blocks, clipped by the window, at 4 x 4 samples.
    std::array<double, 128> d{};
    for (int32_t c = 0; c < 4; ++c) {
        // Blocks start 8 apart and span 16, so neighbours share 8 columns: 0 to 8, 1 to 16, 9 to
        // 24 and 17 to 31 after clipping.
        const int32_t u0 = std::max(0, c * 8 - 7), u1 = std::min(n - 1, c * 8 + 8);
        for (int32_t r = 0; r < 4; ++r) {
            const int32_t v0 = std::max(0, r * 8 - 7), v1 = std::min(n - 1, r * 8 + 8);
            for (int32_t o = 0; o < 8; ++o) {
                double s = 0.0;
                for (int32_t v = v0; v <= v1; ++v) {
                    const double* row = &energy[size_t((o * n + v) * n)];
                    for (int32_t u = u0; u <= u1; ++u) s += row[u];
                }
                // Column first, then row, then direction: c = 1, r = 2, o = 3 lands at 51. The
                // network's weights depend on this order.
                d[size_t(32 * c + 8 * r + o)] = s;
            }
        }
    }
    double q = kTiny;
    for (double v : d) q += v * v;
    const double f = 1.0 / std::sqrt(q);
    for (double& v : d) v *= f;
    return d;
}

}  // namespace detail

namespace {

// One stage: descriptors around the five points of `shape` in the `size` x `size` patch, the
// network, and the points moved by its output.
void run_stage(const Network& net, const uint8_t* patch, int32_t size,
               std::array<float, 10>& shape) {
    std::vector<float> x(kInputs);
    uint8_t window[kWindow * kWindow];
    for (int32_t i = 0; i < kPoints; ++i) {
        // Rounded half up (floor of the point plus one half).
        const int64_t cx = int64_t(std::floor(double(shape[size_t(2 * i)]) + 0.5));
        const int64_t cy = int64_t(std::floor(double(shape[size_t(2 * i + 1)]) + 0.5));
        for (int32_t v = 0; v < kWindow; ++v) {
            // The point sits at index 15 of the window, which reaches from 15 pixels before it to
            // 16 after it. Places outside the patch read as mid-gray 128.
            const int64_t py = cy - 15 + v;
            for (int32_t u = 0; u < kWindow; ++u) {
                const int64_t px = cx - 15 + u;
                window[v * kWindow + u] = (px >= 0 && px < size && py >= 0 && py < size)
                                              ? patch[size_t(py) * size_t(size) + size_t(px)]
                                              : uint8_t{128};
            }
        }
        const std::array<double, 128> d = detail::window_descriptor(window);
        for (int32_t k = 0; k < kDescriptor; ++k) {
            const float v = float(d[size_t(k)]);
            // Interleaved by point: component k of all five points lies together, so k = 2 of
            // point 3 is input 13.
            x[size_t(kPoints * k + i)] = std::isnan(v) ? 0.0f : v;
        }
    }

    // Hidden layer: each neuron's sum strictly in input order (the neurons side by side).
    const size_t hidden = size_t(net.hidden);
    std::vector<float> z(hidden, 0.0f);
    for (size_t k = 0; k < size_t(kInputs); ++k) {
        const float xk = x[k];
        const float* w = &net.hidden_weights[k * hidden];
        // Gives each neuron the same additions in the same order as a loop over its own inputs
        // would, hence the same rounding.
        for (size_t j = 0; j < hidden; ++j) z[j] = z[j] + xk * w[j];
    }
    std::vector<float> h(hidden);
    for (size_t j = 0; j < hidden; ++j) {
        // The sigmoid of z + bias: a sum of 0 gives 0.5, and a very negative sum makes the
        // exponential infinite and the output 0.
        const float u = -z[j] - net.hidden_bias[j];
        h[j] = float(1.0 / (1.0 + detail::exp_binary64(double(u))));
    }
    for (size_t j = 0; j < size_t(kOutputs); ++j) {
        float s = 0.0f;
        const float* w = &net.output_weights[j * hidden];
        for (size_t k = 0; k < hidden; ++k) s = s + h[k] * w[k];
        // The output is a shift in pixels of this patch, added to the point; the bias joins the
        // sum before the shape does.
        shape[j] = shape[j] + (s + net.output_bias[j]);
    }
}

}  // namespace

// The numbers are copied out of `model`, so its bytes need not outlive the call.
Result<Aligner> Aligner::create(std::span<const uint8_t> model) {
    Result<Model> m = read_model(model);
    if (!m) return m.error();
    return Aligner(std::make_shared<const Model>(std::move(m).value()));
}

std::optional<Landmarks> Aligner::align(const uint8_t* gray, uint32_t width, uint32_t height,
                                        Box box) const {
    // Up to 2^24 every whole number is exact in a float, so the edges below convert without
    // rounding.
    if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24)) return std::nullopt;
    // The face region, in binary32 as the model was trained: f32(0.05 * 20) is exactly 1.
    const float e = 0.05f;
    const float e2 = e + e;
    const int64_t right = int64_t(box.x) + box.width - 1;
    const int64_t bottom = int64_t(box.y) + box.height - 1;
    // Widens the box by 5% of its width on both sides and 10% of its height below, with nothing
    // added above. In a large enough picture, x 100, y 50, 100 x 200 becomes columns 95 to 204 and
    // rows 50 to 269, so 110 x 220.
    const float margin_x = e * float(box.width);
    const float margin_y = e2 * float(box.height);
    const int64_t lx = std::max<int64_t>(int64_t(std::floor(float(box.x) - margin_x)), 0);
    const int64_t rx =
        std::min<int64_t>(int64_t(std::floor(float(right) + margin_x)), int64_t(width) - 1);
    const int64_t ly = std::max<int64_t>(box.y, 0);
    const int64_t ry =
        std::min<int64_t>(int64_t(std::floor(float(bottom) + margin_y)), int64_t(height) - 1);
    const int64_t fw = rx - lx + 1, fh = ry - ly + 1;
    // Also catches a box wholly outside the picture, where clipping leaves a size of zero or less.
    if (fw < 2 || fh < 2) return std::nullopt;

    // Rows are taken as `width` bytes apart, so `gray` must have no padding.
    const uint8_t* region = gray + size_t(ly) * width + size_t(lx);
    uint8_t p80[kStage1 * kStage1];
    std::vector<uint8_t> p140(size_t(kStage2 * kStage2));
    resample(region, width, int32_t(fw), int32_t(fh), p80, kStage1, kStage1);
    // Resampled from the picture again, not from the smaller patch, which has already lost detail.
    resample(region, width, int32_t(fw), int32_t(fh), p140.data(), kStage2, kStage2);

    std::array<float, 10> shape = model_->mean_shape;
    run_stage(model_->stages[0], p80, kStage1, shape);
    const float kappa = float(kStage1) / float(kStage2);
    // Carries the points from the 80 to the 140 patch: 40 / (80 / 140) = 70.
    for (float& s : shape) s = s / kappa;
    run_stage(model_->stages[1], p140.data(), kStage2, shape);

    // Back to picture pixels, with a scale per axis because the region was stretched to a square:
    // with fw 110 and lx 95, x = 70 becomes 55 + 95 = 150.
    const float kx = float(kStage2) / float(fw);
    const float ky = float(kStage2) / float(fh);
    Landmarks out;
    for (size_t i = 0; i < 5; ++i) {
        out[i] = {shape[2 * i] / kx + float(lx), shape[2 * i + 1] / ky + float(ly)};
    }
    return out;
}

}  // namespace portrayer::landmarks
