#include "img_proc/resample.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

// The implementation lives in this one file. Its folder is a system include folder for this file
// only (see CMakeLists.txt), so its own code does not meet -Werror.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace portrayer::img_proc {

uint32_t box_reduction(double region_width, double region_height, uint32_t width,
                       uint32_t height) {
    // The filter keeps at least 1.5 source pixels per target pixel to work on.
    const double scale = std::min(region_width / width, region_height / height);
    return scale >= 3 ? static_cast<uint32_t>(scale / 1.5) : 1;
}

namespace {

// Rounded quotients (n + d / 2) / d by a multiplication: exact for d below 2^16 and n up to 256
// d, which a block's sums (at most 255 per pixel) never exceed. A division per output value would
// cost more than all the additions of the block.
struct RoundedDivider {
    explicit RoundedDivider(uint32_t d) : d(d), magic(((uint64_t{1} << 40) + d - 1) / d) {}
    uint32_t operator()(uint32_t n) const {
        const uint64_t m = uint64_t{n} + d / 2;
        return d < (1u << 16) ? static_cast<uint32_t>((m * magic) >> 40)
                              : static_cast<uint32_t>(m / d);
    }
    uint32_t d;
    uint64_t magic;
};

// box_reduce for a channel count known when compiling, so the inner loops unroll: the block's rows
// are summed column by column first (a plain, vectorisable sum of rows, in 16 bits while k rows of
// 255 fit), then k columns at a time.
template <size_t channels, class Column>
void box_reduce_as(const Image& source, uint32_t k, Image& out) {
    const size_t row_values = size_t{source.width} * channels;
    std::vector<Column> columns(row_values);
    const uint32_t full = source.width / k;  // output columns with a whole block
    for (uint32_t oy = 0; oy < out.height; ++oy) {
        const uint32_t y0 = oy * k, y1 = std::min(source.height, y0 + k);
        const uint8_t* first = source.pixels.data() + size_t{y0} * row_values;
        std::copy(first, first + row_values, columns.begin());
        for (uint32_t y = y0 + 1; y < y1; ++y) {
            const uint8_t* p = source.pixels.data() + size_t{y} * row_values;
            Column* c = columns.data();
            for (size_t i = 0; i < row_values; ++i) c[i] = static_cast<Column>(c[i] + p[i]);
        }
        const uint32_t rows = y1 - y0;
        const RoundedDivider whole(k * rows);
        uint8_t* to = out.pixels.data() + size_t{oy} * out.width * channels;
        const Column* c = columns.data();
        if (k == 2 && rows == 2) {  // the commonest block: a shift divides by 4, as rounded
            for (uint32_t ox = 0; ox < full; ++ox, to += channels, c += 2 * channels) {
                for (size_t ch = 0; ch < channels; ++ch)
                    to[ch] = static_cast<uint8_t>((c[ch] + c[channels + ch] + 2u) >> 2);
            }
        }
        for (uint32_t ox = k == 2 && rows == 2 ? full : 0; ox < full; ++ox, to += channels) {
            uint32_t sum[channels] = {};
            for (uint32_t j = 0; j < k; ++j, c += channels) {
                for (size_t ch = 0; ch < channels; ++ch) sum[ch] += c[ch];
            }
            for (size_t ch = 0; ch < channels; ++ch) to[ch] = static_cast<uint8_t>(whole(sum[ch]));
        }
        if (full < out.width) {  // the right edge's partial block
            const uint32_t left = source.width - full * k;
            const RoundedDivider part(left * rows);
            uint32_t sum[channels] = {};
            for (uint32_t j = 0; j < left; ++j, c += channels) {
                for (size_t ch = 0; ch < channels; ++ch) sum[ch] += c[ch];
            }
            for (size_t ch = 0; ch < channels; ++ch) to[ch] = static_cast<uint8_t>(part(sum[ch]));
        }
    }
}

}  // namespace

void box_reduce(const Image& source, uint32_t k, Image& out) {
    out.width = (source.width + k - 1) / k;
    out.height = (source.height + k - 1) / k;
    out.channels = source.channels;
    grow_to(out.pixels, size_t{out.width} * out.height * out.channels);
    if (k <= 257) {  // 257 x 255 < 2^16
        switch (source.channels) {
            case 1: return box_reduce_as<1, uint16_t>(source, k, out);
            case 2: return box_reduce_as<2, uint16_t>(source, k, out);
            case 3: return box_reduce_as<3, uint16_t>(source, k, out);
            default: return box_reduce_as<4, uint16_t>(source, k, out);
        }
    }
    switch (source.channels) {
        case 1: return box_reduce_as<1, uint32_t>(source, k, out);
        case 2: return box_reduce_as<2, uint32_t>(source, k, out);
        case 3: return box_reduce_as<3, uint32_t>(source, k, out);
        default: return box_reduce_as<4, uint32_t>(source, k, out);
    }
}

namespace {

// For each target pixel along one side: its first source pixel and the weights of the source pixels
// it covers (their shares of it, summing to 1).
struct AreaAxis {
    std::vector<uint32_t> first, count, offset;
    std::vector<float> weights;
};

AreaAxis area_axis(uint32_t source, uint32_t target) {
    AreaAxis axis;
    const double scale = static_cast<double>(source) / target;
    for (uint32_t o = 0; o < target; ++o) {
        const double lo = o * scale, hi = (o + 1) * scale;
        const auto first = static_cast<uint32_t>(lo);
        const uint32_t end = std::min(source, static_cast<uint32_t>(std::ceil(hi)));
        axis.first.push_back(first);
        axis.count.push_back(end - first);
        axis.offset.push_back(static_cast<uint32_t>(axis.weights.size()));
        for (uint32_t i = first; i < end; ++i) {
            const double cover = std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i));
            axis.weights.push_back(static_cast<float>(cover / scale));
        }
    }
    return axis;
}

}  // namespace

Status area_average(const Image& source, uint32_t width, uint32_t height, Image& out) {
    if (source.channels < 1 || source.channels > 4 || width == 0 || height == 0 ||
        width > source.width || height > source.height ||
        source.pixels.size() < size_t{source.width} * source.height * source.channels) {
        return make_error(fmt::format("shrinking {} x {} pixels to {} x {} is not possible",
                                      source.width, source.height, width, height));
    }
    const AreaAxis columns = area_axis(source.width, width);
    const AreaAxis rows = area_axis(source.height, height);
    const size_t channels = source.channels;
    const size_t row_values = size_t{source.width} * channels;
    out.width = width;
    out.height = height;
    out.channels = source.channels;
    grow_to(out.pixels, size_t{width} * height * channels);
    // Each target row: its source rows weighted into one row, then that row's columns.
    std::vector<float> row(row_values);
    for (uint32_t oy = 0; oy < height; ++oy) {
        std::fill(row.begin(), row.end(), 0.0f);
        for (uint32_t j = 0; j < rows.count[oy]; ++j) {
            const float w = rows.weights[rows.offset[oy] + j];
            const uint8_t* p = source.pixels.data() + (size_t{rows.first[oy]} + j) * row_values;
            float* r = row.data();
            for (size_t i = 0; i < row_values; ++i) r[i] += w * p[i];
        }
        uint8_t* to = out.pixels.data() + size_t{oy} * width * channels;
        for (uint32_t ox = 0; ox < width; ++ox) {
            const float* w = columns.weights.data() + columns.offset[ox];
            const float* from = row.data() + size_t{columns.first[ox]} * channels;
            for (size_t c = 0; c < channels; ++c) {
                float sum = 0.0f;
                for (uint32_t i = 0; i < columns.count[ox]; ++i) sum += w[i] * from[i * channels + c];
                to[ox * channels + c] = static_cast<uint8_t>(std::clamp(sum + 0.5f, 0.0f, 255.0f));
            }
        }
    }
    return {};
}

Status resample(const Image& source, const SourceRegion& region, uint32_t width, uint32_t height,
                Image& out) {
    Image scratch;
    return resample(source, region, width, height, out, scratch);
}

namespace {

// Per target pixel along one side: the source pixels that reach it (margin included, so -margin
// to size + margin - 1) and their weights, in ascending source order: the library's order of
// adding. Turned around from the library's contributors, which list per source pixel the targets
// it reaches.
struct Taps {
    std::vector<uint32_t> start;  // target o's taps are [start[o], start[o + 1])
    std::vector<int32_t> source;
    std::vector<float> weight;
};

Taps taps_of(const stbir__contributors* contributors, const float* coefficients,
             int coefficient_width, int sources, int margin, int targets) {
    Taps taps;
    taps.start.assign(size_t(targets) + 1, 0);
    for (int x = 0; x < sources; ++x) {
        for (int o = contributors[x].n0; o <= contributors[x].n1; ++o) ++taps.start[size_t(o) + 1];
    }
    for (int o = 0; o < targets; ++o) taps.start[size_t(o) + 1] += taps.start[size_t(o)];
    std::vector<uint32_t> at(taps.start.begin(), taps.start.end() - 1);
    taps.source.resize(taps.start.back());
    taps.weight.resize(taps.start.back());
    for (int x = 0; x < sources; ++x) {
        const float* w = coefficients + size_t(coefficient_width) * x;
        for (int o = contributors[x].n0; o <= contributors[x].n1; ++o) {
            taps.source[at[size_t(o)]] = x - margin;
            taps.weight[at[size_t(o)]++] = w[o - contributors[x].n0];
        }
    }
    return taps;
}

// The filter's own loops read and write every value through memory, one source pixel at a time
// (each adds into several target pixels), and divide each source value by 255. Where both sides
// shrink, the same sums are made here target by target, from the library's own weights and in the
// library's own order (a float sum depends on its order), so the bytes are the library's: decoded
// values from a table of the same quotients, each target's row sum started at zero and added to in
// ascending source order, each target row likewise, and the same rounding at the end.
template <int channels>
void downsample_rows(const stbir__info& info, const uint8_t* pixels, uint8_t* out) {
    const int in_w = info.input_w, in_h = info.input_h, out_w = info.output_w;
    const int out_h = info.output_h;
    std::array<float, 256> decoded;
    for (int v = 0; v < 256; ++v) decoded[v] = float(v) / stbir__max_uint8_as_float;

    // Per target column: the source columns (edge repeated) and weights that reach it.
    const Taps columns = taps_of(info.horizontal_contributors, info.horizontal_coefficients,
                                 info.horizontal_coefficient_width,
                                 in_w + 2 * info.horizontal_filter_pixel_margin,
                                 info.horizontal_filter_pixel_margin, out_w);
    std::vector<uint32_t> col_offset(columns.source.size());
    for (size_t i = 0; i < col_offset.size(); ++i)
        col_offset[i] = uint32_t(std::clamp(columns.source[i], 0, in_w - 1)) * channels;
    const std::vector<uint32_t>& col_start = columns.start;
    // Per target row, likewise.
    const int v_margin = info.vertical_filter_pixel_margin;
    const Taps rows = taps_of(info.vertical_contributors, info.vertical_coefficients,
                              info.vertical_coefficient_width, in_h + 2 * v_margin, v_margin,
                              out_h);
    const std::vector<uint32_t>& row_start = rows.start;
    const std::vector<int32_t>& row_source = rows.source;
    const std::vector<float>& row_weight = rows.weight;

    // Rows filtered across, kept in a ring while target rows still read them (a source row is read
    // by the few target rows around it, in ascending order).
    const size_t row_values = size_t(out_w) * channels;
    int span = 1;
    for (int o = 0; o < out_h; ++o) {
        const uint32_t first = row_start[size_t(o)], end = row_start[size_t(o) + 1];
        if (end > first) span = std::max(span, row_source[end - 1] - row_source[first] + 1);
    }
    const auto ring_rows = size_t(span) + 1;
    std::vector<float> ring(ring_rows * row_values);
    std::vector<int32_t> ring_source(ring_rows, std::numeric_limits<int32_t>::min());
    std::vector<float> sums(row_values);
    const float* weights = columns.weight.data();
    const uint32_t* offsets = col_offset.data();
    auto across = [&](int32_t y) -> const float* {
        const size_t slot = size_t(y + v_margin) % ring_rows;  // y >= -v_margin
        float* row = ring.data() + slot * row_values;
        if (ring_source[slot] == y) return row;
        ring_source[slot] = y;
        const uint8_t* in = pixels + size_t(std::clamp(y, 0, in_h - 1)) * info.input_stride_bytes;
        for (int o = 0; o < out_w; ++o) {
            float sum[channels] = {};
            for (uint32_t i = col_start[size_t(o)]; i < col_start[size_t(o) + 1]; ++i) {
                const uint8_t* p = in + offsets[i];
                for (int ch = 0; ch < channels; ++ch) sum[ch] += decoded[p[ch]] * weights[i];
            }
            for (int ch = 0; ch < channels; ++ch) row[size_t(o) * channels + ch] = sum[ch];
        }
        return row;
    };
    for (int o = 0; o < out_h; ++o) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (uint32_t i = row_start[size_t(o)]; i < row_start[size_t(o) + 1]; ++i) {
            const float* row = across(row_source[i]);
            const float w = row_weight[i];
            for (size_t v = 0; v < row_values; ++v) sums[v] += row[v] * w;
        }
        uint8_t* to = out + size_t(o) * info.output_stride_bytes;
        for (size_t v = 0; v < row_values; ++v) {
            to[v] = static_cast<uint8_t>(
                static_cast<int>(stbir__saturate(sums[v]) * stbir__max_uint8_as_float + 0.5));
        }
    }
}

}  // namespace

// stb_image_resize with its own loops, for any scale; `resample` takes it where a side grows.
Status resample_with_library(const Image& from, const SourceRegion& area, uint32_t width,
                             uint32_t height, Image& out) {
    const int channels = static_cast<int>(from.channels);
    // The region as fractions of the source's sides.
    const float s0 = static_cast<float>(area.left / from.width);
    const float t0 = static_cast<float>(area.top / from.height);
    const float s1 = static_cast<float>((area.left + area.width) / from.width);
    const float t1 = static_cast<float>((area.top + area.height) / from.height);
    const int done = stbir_resize_region(
        from.pixels.data(), static_cast<int>(from.width), static_cast<int>(from.height),
        static_cast<int>(from.width * from.channels), out.pixels.data(),
        static_cast<int>(width), static_cast<int>(height), static_cast<int>(width * from.channels),
        STBIR_TYPE_UINT8, channels, STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT,
        STBIR_COLORSPACE_LINEAR, nullptr, s0, t0, s1, t1);
    if (done == 0) {
        return make_error("resampling failed: out of memory");
    }
    return {};
}

namespace {

// The same result as resample_with_library where both sides shrink, by downsample_rows; false
// where a side grows (the library's other loops apply).
bool resample_shrinking(const Image& from, const SourceRegion& area, uint32_t width,
                        uint32_t height, Image& out) {
    stbir__info info{};
    stbir__setup(&info, static_cast<int>(from.width), static_cast<int>(from.height),
                 static_cast<int>(width), static_cast<int>(height),
                 static_cast<int>(from.channels));
    stbir__calculate_transform(&info, static_cast<float>(area.left / from.width),
                               static_cast<float>(area.top / from.height),
                               static_cast<float>((area.left + area.width) / from.width),
                               static_cast<float>((area.top + area.height) / from.height),
                               nullptr);
    stbir__choose_filter(&info, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT);
    if (stbir__use_upsampling(info.horizontal_scale) ||
        stbir__use_upsampling(info.vertical_scale)) {
        return false;
    }
    (void)stbir__calculate_memory(&info);  // the contributors' counts
    info.horizontal_coefficient_width =
        stbir__get_coefficient_width(info.horizontal_filter, info.horizontal_scale);
    info.vertical_coefficient_width =
        stbir__get_coefficient_width(info.vertical_filter, info.vertical_scale);
    info.horizontal_filter_pixel_margin =
        stbir__get_filter_pixel_margin(info.horizontal_filter, info.horizontal_scale);
    info.vertical_filter_pixel_margin =
        stbir__get_filter_pixel_margin(info.vertical_filter, info.vertical_scale);
    std::vector<stbir__contributors> h_contributors(size_t(info.horizontal_num_contributors));
    std::vector<stbir__contributors> v_contributors(size_t(info.vertical_num_contributors));
    std::vector<float> h_coefficients(size_t(stbir__get_total_horizontal_coefficients(&info)));
    std::vector<float> v_coefficients(size_t(stbir__get_total_vertical_coefficients(&info)));
    info.horizontal_contributors = h_contributors.data();
    info.horizontal_coefficients = h_coefficients.data();
    info.vertical_contributors = v_contributors.data();
    info.vertical_coefficients = v_coefficients.data();
    stbir__calculate_filters(info.horizontal_contributors, info.horizontal_coefficients,
                             info.horizontal_filter, info.horizontal_scale, info.horizontal_shift,
                             info.input_w, info.output_w);
    stbir__calculate_filters(info.vertical_contributors, info.vertical_coefficients,
                             info.vertical_filter, info.vertical_scale, info.vertical_shift,
                             info.input_h, info.output_h);
    info.input_stride_bytes = static_cast<int>(from.width * from.channels);
    info.output_stride_bytes = static_cast<int>(width * from.channels);
    switch (from.channels) {
        case 1: downsample_rows<1>(info, from.pixels.data(), out.pixels.data()); break;
        case 2: downsample_rows<2>(info, from.pixels.data(), out.pixels.data()); break;
        case 3: downsample_rows<3>(info, from.pixels.data(), out.pixels.data()); break;
        default: downsample_rows<4>(info, from.pixels.data(), out.pixels.data()); break;
    }
    return true;
}

}  // namespace

Status resample(const Image& source, const SourceRegion& region, uint32_t width, uint32_t height,
                Image& out, Image& scratch) {
    constexpr uint32_t kIntMax = static_cast<uint32_t>(std::numeric_limits<int>::max());
    if (source.channels < 1 || source.channels > 4) {
        return make_error(fmt::format("resampling needs 1 to 4 channels, not {}", source.channels));
    }
    if (source.width == 0 || source.height == 0 || width == 0 || height == 0 ||
        source.width > kIntMax / source.channels || width > kIntMax / source.channels ||
        source.height > kIntMax || height > kIntMax) {
        return make_error(fmt::format("resampling from {} x {} to {} x {} pixels is not possible",
                                      source.width, source.height, width, height));
    }
    if (!(region.left >= 0 && region.top >= 0 && region.width > 0 && region.height > 0 &&
          region.left + region.width <= source.width &&
          region.top + region.height <= source.height)) {
        return make_error("resampling: the region does not lie in the picture");
    }
    if (source.pixels.size() < size_t{source.width} * source.height * source.channels) {
        return make_error("resampling: the pixel buffer is smaller than the picture");
    }
    const uint32_t k = box_reduction(region.width, region.height, width, height);
    const Image* from = &source;
    SourceRegion area = region;
    if (k > 1) {
        box_reduce(source, k, scratch);
        from = &scratch;
        area = SourceRegion{region.left / k, region.top / k, region.width / k, region.height / k};
        // The last block may be partial: the region stays inside the reduced picture.
        area.width = std::min(area.width, scratch.width - area.left);
        area.height = std::min(area.height, scratch.height - area.top);
    }
    out.width = width;
    out.height = height;
    out.channels = source.channels;
    grow_to(out.pixels, size_t{width} * height * source.channels);
    if (resample_shrinking(*from, area, width, height, out)) return {};
    return resample_with_library(*from, area, width, height, out);
}

Status resample(const Image& source, uint32_t width, uint32_t height, Image& out) {
    return resample(source, SourceRegion{0, 0, double(source.width), double(source.height)}, width,
                    height, out);
}

Result<Image> resample(const Image& source, uint32_t width, uint32_t height) {
    Image out;
    if (Status s = resample(source, width, height, out); !s) {
        return std::move(s).error();
    }
    return out;
}

}  // namespace portrayer::img_proc
