/*
 * Reads a stored picture in upright order without building the turned picture first. upright_walk
 * reduces an orientation to a start offset and two signed byte steps, walk_rect visits a rectangle
 * with them, and its callers differ only in what they write per pixel: one gray byte, RGB or RGBA.
 * Output rows are packed without padding. A reused buffer may be longer than the picture in it, so
 * readers must go by width, height and channels, not by the buffer's size.
 */
#include "img_proc/orientation.h"

#include <algorithm>

namespace portrayer::img_proc {

namespace {

// Calls write(x, y, stored pixel) for every pixel of the upright rectangle, row by row. When an
// upright row runs down a column of the stored picture (orientations 5 to 8), the work goes in
// strips of 64 columns so that the stored rows it reads stay in the cache.
template <typename Write>
void walk_rect(const Image& stored, const UprightWalk& walk, uint32_t left, uint32_t top,
               uint32_t width, uint32_t height, Write&& write) {
    const ptrdiff_t pixel = stored.channels;
    // A step of one pixel means that upright rows follow stored rows, forwards or backwards, so
    // one strip as wide as the rectangle is enough.
    const bool along_rows = walk.step_x == pixel || walk.step_x == -pixel;
    const uint32_t strip = along_rows ? std::max(width, 1u) : 64;
    const uint8_t* source = stored.pixels.data();
    for (uint32_t strip_x = 0; strip_x < width; strip_x += strip) {
        const uint32_t x_end = std::min(width, strip_x + strip);
        for (uint32_t y = 0; y < height; ++y) {
            // The arithmetic is signed because either step may be negative. The offset is worked
            // out afresh for each piece of a row, so nothing carries over from strip to strip.
            // Callers must keep the rectangle inside the upright picture, as the offsets are used
            // unchecked.
            ptrdiff_t from = walk.start + ptrdiff_t{left + strip_x} * walk.step_x +
                             ptrdiff_t{top + y} * walk.step_y;
            for (uint32_t x = strip_x; x < x_end; ++x, from += walk.step_x) {
                write(x, y, source + from);
            }
        }
    }
}

}  // namespace

// Example: a 4 x 3 RGB picture has pixel 3, row 12 and last_row 24. For right_top the upright size
// is 3 x 4, start 24, step_x -12 and step_y 3, so upright (2, 1) is byte 24 - 24 + 3 = 3, which is
// stored pixel (1, 0).
UprightWalk upright_walk(const Image& stored, Orientation orientation) {
    const uint32_t w = stored.width, h = stored.height;
    const ptrdiff_t pixel = stored.channels;
    const ptrdiff_t row = ptrdiff_t{w} * pixel;
    const ptrdiff_t last_column = (ptrdiff_t{w} - 1) * pixel;
    const ptrdiff_t last_row = (ptrdiff_t{h} - 1) * row;
    switch (orientation) {
        case Orientation::top_left:
            break;
        case Orientation::top_right:  // upright (x, y) is stored (W-1-x, y)
            return {w, h, last_column, -pixel, row};
        case Orientation::bottom_right:  // stored (W-1-x, H-1-y)
            return {w, h, last_row + last_column, -pixel, -row};
        case Orientation::bottom_left:  // stored (x, H-1-y)
            return {w, h, last_row, pixel, -row};
        case Orientation::left_top:  // stored (y, x)
            return {h, w, 0, row, pixel};
        case Orientation::right_top:  // stored (y, H-1-x)
            return {h, w, last_row, -row, pixel};
        case Orientation::right_bottom:  // stored (W-1-y, H-1-x)
            return {h, w, last_row + last_column, -row, -pixel};
        case Orientation::left_bottom:  // stored (W-1-y, x)
            return {h, w, last_column, row, -pixel};
    }
    // Reached by top_left, and by a value that is none of the enumerators, which is thus read as
    // stored.
    return {w, h, 0, pixel, row};
}

void upright_gray(const Image& stored, Orientation orientation, std::vector<uint8_t>& gray) {
    const UprightWalk walk = upright_walk(stored, orientation);
    // The product is taken in size_t so that a large picture does not wrap in 32 bits.
    grow_to(gray, size_t{walk.width} * walk.height);
    uint8_t* out = gray.data();
    const size_t out_width = walk.width;
    if (stored.channels == 1) {
        walk_rect(stored, walk, 0, 0, walk.width, walk.height,
                  [&](uint32_t x, uint32_t y, const uint8_t* p) { out[y * out_width + x] = p[0]; });
    } else {  // RGB or RGBA: alpha is ignored
        walk_rect(stored, walk, 0, 0, walk.width, walk.height,
                  [&](uint32_t x, uint32_t y, const uint8_t* p) {
                      out[y * out_width + x] = luma709(p[0], p[1], p[2]);
                  });
    }
}

std::vector<uint8_t> upright_gray(const Image& stored, Orientation orientation) {
    std::vector<uint8_t> gray;
    upright_gray(stored, orientation, gray);
    return gray;
}

namespace {

// upright_rgba (4) and upright_rgb (3).
template <size_t out_channels>
void upright_pixels(const Image& stored, Orientation orientation, uint32_t left, uint32_t top,
                    uint32_t width, uint32_t height, Image& out) {
    // The output's fields are set before the stored picture is read, so `out` must not be the same
    // Image as `stored`.
    out.width = width;
    out.height = height;
    out.channels = out_channels;
    grow_to(out.pixels, size_t{width} * height * out_channels);
    uint8_t* pixels = out.pixels.data();
    const UprightWalk walk = upright_walk(stored, orientation);
    walk_rect(stored, walk, left, top, width, height,
              [&, channels = stored.channels](uint32_t x, uint32_t y, const uint8_t* p) {
                  store_pixel<out_channels>(p, channels,
                                            pixels + (size_t{y} * width + x) * out_channels);
              });
}

}  // namespace

void upright_rgba(const Image& stored, Orientation orientation, uint32_t left, uint32_t top,
                  uint32_t width, uint32_t height, Image& out) {
    upright_pixels<4>(stored, orientation, left, top, width, height, out);
}

void upright_rgb(const Image& stored, Orientation orientation, uint32_t left, uint32_t top,
                 uint32_t width, uint32_t height, Image& out) {
    upright_pixels<3>(stored, orientation, left, top, width, height, out);
}

Image upright_rgba(const Image& stored, Orientation orientation, uint32_t left, uint32_t top,
                   uint32_t width, uint32_t height) {
    Image out;
    upright_rgba(stored, orientation, left, top, width, height, out);
    return out;
}

}  // namespace portrayer::img_proc
