#include "img_proc/thumbnail.h"

#include <algorithm>
#include <cmath>

// The resampler is compiled here, once, with its own code kept from the warnings of ours.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace portrayer::img_proc {

PixelSize thumbnail_size(uint32_t width, uint32_t height, uint32_t long_side) {
    const uint32_t longer = std::max(width, height);
    if (longer <= long_side) return {std::max(width, 1u), std::max(height, 1u)};
    auto scaled = [&](uint32_t side) {
        const double exact = static_cast<double>(side) * long_side / longer;
        return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(exact)));
    };
    return width >= height ? PixelSize{long_side, scaled(height)}
                           : PixelSize{scaled(width), long_side};
}

namespace {

// The mean of every `factor` x `factor` block; the last columns and rows that make no whole block
// are left out (less than `factor` pixels of a picture many times larger than the result).
template <uint32_t Channels>
Image box_reduce(const Image& image, uint32_t factor) {
    const uint32_t width = image.width / factor, height = image.height / factor;
    Image out{width, height, Channels, {}};
    out.pixels.resize(size_t{width} * height * Channels);
    std::vector<uint32_t> sums(size_t{width} * Channels);
    const size_t stride = size_t{image.width} * Channels;
    const uint32_t area = factor * factor;
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint32_t r = 0; r < factor; ++r) {
            const uint8_t* row = image.pixels.data() + (size_t{y} * factor + r) * stride;
            uint32_t* sum = sums.data();
            for (uint32_t x = 0; x < width; ++x, sum += Channels) {
                for (uint32_t k = 0; k < factor; ++k, row += Channels) {
                    for (uint32_t c = 0; c < Channels; ++c) sum[c] += row[c];
                }
            }
        }
        uint8_t* to = out.pixels.data() + size_t{y} * width * Channels;
        for (size_t i = 0; i < sums.size(); ++i)
            to[i] = static_cast<uint8_t>((sums[i] + area / 2) / area);
    }
    return out;
}

Image box_reduce(const Image& image, uint32_t factor) {
    switch (image.channels) {
        case 1:
            return box_reduce<1>(image, factor);
        case 3:
            return box_reduce<3>(image, factor);
        default:
            return box_reduce<4>(image, factor);
    }
}

}  // namespace

Image shrink(const Image& image, uint32_t width, uint32_t height) {
    if (width == image.width && height == image.height) {
        Image same{width, height, image.channels, {}};
        same.pixels.assign(image.pixels.begin(),
                           image.pixels.begin() + size_t{width} * height * image.channels);
        return same;
    }
    // The resampler reads every pixel at some 20 ns: a whole-number box mean first brings a large
    // picture down to less than twice the size asked for, at a fraction of that.
    const uint32_t factor = std::max(
        1u, std::min(image.width / std::max(width, 1u), image.height / std::max(height, 1u)));
    const Image reduced = factor > 1 ? box_reduce(image, factor) : Image{};
    const Image& from = factor > 1 ? reduced : image;

    Image out{width, height, image.channels, {}};
    out.pixels.resize(size_t{width} * height * image.channels);
    const int alpha = image.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
    // Linear weights on the stored values: a thumbnail is for looking at, and this is the cheaper
    // path.
    stbir_resize_uint8_generic(from.pixels.data(), static_cast<int>(from.width),
                               static_cast<int>(from.height), 0, out.pixels.data(),
                               static_cast<int>(width), static_cast<int>(height), 0,
                               static_cast<int>(image.channels), alpha, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

void draw_outline(Image& rgba, const Box& box, double scale_x, double scale_y, Rgb colour,
                  uint32_t thickness) {
    if (rgba.width == 0 || rgba.height == 0 || box.w <= 0 || box.h <= 0) return;
    // Edges in thumbnail pixels, the far ones inclusive; may lie outside the picture.
    const auto left = static_cast<int64_t>(std::floor(static_cast<double>(box.x) * scale_x));
    const auto top = static_cast<int64_t>(std::floor(static_cast<double>(box.y) * scale_y));
    const int64_t right = std::max(
        left, static_cast<int64_t>(std::ceil(static_cast<double>(box.x + box.w) * scale_x)) - 1);
    const int64_t bottom = std::max(
        top, static_cast<int64_t>(std::ceil(static_cast<double>(box.y + box.h) * scale_y)) - 1);
    const int64_t t = thickness;
    auto fill = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {  // inclusive
        x0 = std::max<int64_t>(x0, 0);
        y0 = std::max<int64_t>(y0, 0);
        x1 = std::min<int64_t>(x1, int64_t{rgba.width} - 1);
        y1 = std::min<int64_t>(y1, int64_t{rgba.height} - 1);
        for (int64_t y = y0; y <= y1; ++y) {
            for (int64_t x = x0; x <= x1; ++x) {
                uint8_t* p = rgba.pixels.data() +
                             (static_cast<size_t>(y) * rgba.width + static_cast<size_t>(x)) * 4;
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
                p[3] = 255;
            }
        }
    };
    fill(left, top, right, std::min(bottom, top + t - 1));     // top edge
    fill(left, std::max(top, bottom - t + 1), right, bottom);  // bottom edge
    fill(left, top, std::min(right, left + t - 1), bottom);    // left edge
    fill(std::max(left, right - t + 1), top, right, bottom);   // right edge
}

Result<Thumbnail> make_thumbnail(const Image& stored, Orientation orientation,
                                 std::span<const Box> faces, std::optional<size_t> chosen,
                                 const std::optional<Box>& frame) {
    const UprightWalk upright = upright_walk(stored, orientation);
    if (upright.width == 0 || upright.height == 0) return make_error("empty picture");
    const PixelSize size = thumbnail_size(upright.width, upright.height);
    // Shrunk as stored, then turned: turning the small picture is the cheap way round.
    const bool across = upright.width != stored.width;
    const Image small =
        across ? shrink(stored, size.height, size.width) : shrink(stored, size.width, size.height);
    Image rgba;
    upright_rgba(small, orientation, 0, 0, size.width, size.height, rgba);

    const double scale_x = static_cast<double>(size.width) / upright.width;
    const double scale_y = static_cast<double>(size.height) / upright.height;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (i != chosen) draw_outline(rgba, faces[i], scale_x, scale_y, kOtherFaceColour, 2);
    }
    if (chosen && *chosen < faces.size())
        draw_outline(rgba, faces[*chosen], scale_x, scale_y, kChosenColour, 2);
    if (frame) draw_outline(rgba, *frame, scale_x, scale_y, kChosenColour, 2);

    Result<std::vector<uint8_t>> jpeg = encode_jpeg(rgba, kThumbnailQuality);
    if (!jpeg) return std::move(jpeg).error();
    return Thumbnail{std::move(jpeg).value(), size};
}

}  // namespace portrayer::img_proc
