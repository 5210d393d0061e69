#include "img_proc/orientation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace portrayer::img_proc {

namespace {

// Where the upright picture's pixels are in the stored one: upright (x, y) is the stored pixel at
// byte offset start + x * step_x + y * step_y.
struct SourceWalk {
    ptrdiff_t start;
    ptrdiff_t step_x;
    ptrdiff_t step_y;
};

SourceWalk source_walk(const Image& stored, Orientation orientation) {
    const ptrdiff_t pixel = stored.channels;
    const ptrdiff_t row = ptrdiff_t{stored.width} * pixel;
    const ptrdiff_t last_column = (ptrdiff_t{stored.width} - 1) * pixel;
    const ptrdiff_t last_row = (ptrdiff_t{stored.height} - 1) * row;
    switch (orientation) {
        case Orientation::top_left:
            break;
        case Orientation::top_right:
            return {last_column, -pixel, row};
        case Orientation::bottom_right:
            return {last_row + last_column, -pixel, -row};
        case Orientation::bottom_left:
            return {last_row, pixel, -row};
        case Orientation::left_top:  // upright (x, y) is stored (y, x)
            return {0, row, pixel};
        case Orientation::right_top:  // stored (y, H-1-x)
            return {last_row, -row, pixel};
        case Orientation::right_bottom:  // stored (W-1-y, H-1-x)
            return {last_row + last_column, -row, -pixel};
        case Orientation::left_bottom:  // stored (W-1-y, x)
            return {last_column, row, -pixel};
    }
    return {0, pixel, row};
}

// Upright rows are written in order. When a row of the result runs down a column of the source
// (the quarter turns and diagonal mirrors), square tiles keep both sides in the cache.
template <size_t kChannels>
void copy_walk(const uint8_t* source, const SourceWalk& walk, uint8_t* out, uint32_t out_width,
               uint32_t out_height) {
    const bool along_rows =
        walk.step_x == ptrdiff_t{kChannels} || walk.step_x == -ptrdiff_t{kChannels};
    const uint32_t tile = along_rows ? out_width : 64;
    for (uint32_t tile_x = 0; tile_x < out_width; tile_x += tile) {
        const uint32_t x_end = std::min(out_width, tile_x + tile);
        for (uint32_t y = 0; y < out_height; ++y) {
            ptrdiff_t from =
                walk.start + ptrdiff_t{tile_x} * walk.step_x + ptrdiff_t{y} * walk.step_y;
            uint8_t* to = out + (size_t{y} * out_width + tile_x) * kChannels;
            for (uint32_t x = tile_x; x < x_end; ++x, from += walk.step_x, to += kChannels) {
                std::memcpy(to, source + from, kChannels);
            }
        }
    }
}

}  // namespace

Image to_upright(Image image, Orientation orientation) {
    if (orientation == Orientation::top_left) {
        return image;
    }
    const bool swaps_sides = orientation >= Orientation::left_top;
    Image upright{swaps_sides ? image.height : image.width,
                  swaps_sides ? image.width : image.height,
                  image.channels,
                  {}};
    upright.pixels.resize(size_t{upright.width} * upright.height * upright.channels);
    const SourceWalk walk = source_walk(image, orientation);
    const uint8_t* source = image.pixels.data();
    uint8_t* out = upright.pixels.data();
    switch (image.channels) {
        case 1:
            copy_walk<1>(source, walk, out, upright.width, upright.height);
            break;
        case 3:
            copy_walk<3>(source, walk, out, upright.width, upright.height);
            break;
        case 4:
            copy_walk<4>(source, walk, out, upright.width, upright.height);
            break;
        default:  // no other layout comes out of the decoders
            return image;
    }
    return upright;
}

}  // namespace portrayer::img_proc
