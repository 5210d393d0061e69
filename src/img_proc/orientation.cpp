#include "img_proc/orientation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace portrayer::img_proc {

namespace {

template <size_t kChannels>
void swap_pixels(uint8_t* a, uint8_t* b) {
    uint8_t held[kChannels];
    std::memcpy(held, a, kChannels);
    std::memcpy(a, b, kChannels);
    std::memcpy(b, held, kChannels);
}

// The mirrors and the half turn keep the picture's size: pixels trade places in the buffer they
// are in, and a large picture needs no second buffer.
template <size_t kChannels>
void turn_in_place(Image& image, Orientation orientation) {
    const size_t width = image.width;
    const size_t row = width * kChannels;
    uint8_t* pixels = image.pixels.data();
    switch (orientation) {
        case Orientation::top_right:  // each row reversed
            for (size_t y = 0; y < image.height; ++y) {
                uint8_t* r = pixels + y * row;
                for (size_t x = 0; x < width / 2; ++x) {
                    swap_pixels<kChannels>(r + x * kChannels, r + (width - 1 - x) * kChannels);
                }
            }
            break;
        case Orientation::bottom_right: {  // the whole pixel sequence reversed
            const size_t count = width * image.height;
            for (size_t i = 0; i < count / 2; ++i) {
                swap_pixels<kChannels>(pixels + i * kChannels,
                                       pixels + (count - 1 - i) * kChannels);
            }
            break;
        }
        case Orientation::bottom_left:  // the row order reversed
            for (size_t y = 0; y < image.height / 2; ++y) {
                std::swap_ranges(pixels + y * row, pixels + (y + 1) * row,
                                 pixels + (image.height - 1 - y) * row);
            }
            break;
        default:
            break;
    }
}

// Where the upright picture's pixels are in the stored one, for the orientations that swap width
// and height: upright (x, y) is the stored pixel at byte offset start + x * step_x + y * step_y.
struct SourceWalk {
    ptrdiff_t start;
    ptrdiff_t step_x;
    ptrdiff_t step_y;
};

SourceWalk diagonal_walk(const Image& stored, Orientation orientation) {
    const ptrdiff_t pixel = stored.channels;
    const ptrdiff_t row = ptrdiff_t{stored.width} * pixel;
    const ptrdiff_t last_column = (ptrdiff_t{stored.width} - 1) * pixel;
    const ptrdiff_t last_row = (ptrdiff_t{stored.height} - 1) * row;
    switch (orientation) {
        case Orientation::right_top:  // stored (y, H-1-x)
            return {last_row, -row, pixel};
        case Orientation::right_bottom:  // stored (W-1-y, H-1-x)
            return {last_row + last_column, -row, -pixel};
        case Orientation::left_bottom:  // stored (W-1-y, x)
            return {last_column, row, -pixel};
        default:  // left_top: stored (y, x)
            return {0, row, pixel};
    }
}

// Upright rows are written in order; each runs down a column of the stored picture, so the work
// goes in strips of 64 upright columns to keep both sides in the cache.
template <size_t kChannels>
void copy_walk(const uint8_t* source, const SourceWalk& walk, uint8_t* out, uint32_t out_width,
               uint32_t out_height) {
    constexpr uint32_t kStrip = 64;
    for (uint32_t strip_x = 0; strip_x < out_width; strip_x += kStrip) {
        const uint32_t x_end = std::min(out_width, strip_x + kStrip);
        for (uint32_t y = 0; y < out_height; ++y) {
            ptrdiff_t from =
                walk.start + ptrdiff_t{strip_x} * walk.step_x + ptrdiff_t{y} * walk.step_y;
            uint8_t* to = out + (size_t{y} * out_width + strip_x) * kChannels;
            for (uint32_t x = strip_x; x < x_end; ++x, from += walk.step_x, to += kChannels) {
                std::memcpy(to, source + from, kChannels);
            }
        }
    }
}

template <size_t kChannels>
Image turn(Image image, Orientation orientation) {
    if (orientation < Orientation::left_top) {
        turn_in_place<kChannels>(image, orientation);
        return image;
    }
    Image upright{image.height, image.width, image.channels, {}};
    upright.pixels.resize(size_t{upright.width} * upright.height * kChannels);
    copy_walk<kChannels>(image.pixels.data(), diagonal_walk(image, orientation),
                         upright.pixels.data(), upright.width, upright.height);
    return upright;
}

}  // namespace

Image to_upright(Image image, Orientation orientation) {
    if (orientation == Orientation::top_left) {
        return image;
    }
    switch (image.channels) {
        case 1:
            return turn<1>(std::move(image), orientation);
        case 3:
            return turn<3>(std::move(image), orientation);
        case 4:
            return turn<4>(std::move(image), orientation);
        default:  // no other layout comes out of the decoders
            return image;
    }
}

}  // namespace portrayer::img_proc
