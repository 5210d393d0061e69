#include "img_proc/resample.h"

#include <fmt/format.h>

#include <algorithm>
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
        for (uint32_t ox = 0; ox < full; ++ox, to += channels) {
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
    const int channels = static_cast<int>(source.channels);
    // The region as fractions of the source's sides.
    const float s0 = static_cast<float>(area.left / from->width);
    const float t0 = static_cast<float>(area.top / from->height);
    const float s1 = static_cast<float>((area.left + area.width) / from->width);
    const float t1 = static_cast<float>((area.top + area.height) / from->height);
    const int done = stbir_resize_region(
        from->pixels.data(), static_cast<int>(from->width), static_cast<int>(from->height),
        static_cast<int>(from->width * from->channels), out.pixels.data(),
        static_cast<int>(width), static_cast<int>(height), static_cast<int>(width * from->channels),
        STBIR_TYPE_UINT8, channels, STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT,
        STBIR_COLORSPACE_LINEAR, nullptr, s0, t0, s1, t1);
    if (done == 0) {
        return make_error("resampling failed: out of memory");
    }
    return {};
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
