// Camera orientation: cameras and phones store the sensor's rows as they were read and record in
// the EXIF Orientation tag how to turn them. The pipeline works on the upright picture, so that the
// detector sees faces upright and the crop (a JPEG without EXIF) displays upright.
//
// The upright picture is never built as a whole: its grayscale copy and the RGBA copy of the crop,
// which the pipeline makes anyway, are read straight out of the stored picture in upright order.
// Turning a 12 MP picture would otherwise cost a second picture-sized buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "img_proc/codec.h"

namespace portrayer::img_proc {

// The tag's values 1 to 8, named after where the stored picture's first row and first column
// belong in the upright view.
enum class Orientation : uint8_t {
    top_left = 1,      // upright as stored
    top_right = 2,     // mirrored left to right
    bottom_right = 3,  // turned by 180 degrees
    bottom_left = 4,   // mirrored top to bottom
    left_top = 5,      // transposed (mirrored about the main diagonal)
    right_top = 6,     // needs a quarter turn clockwise
    right_bottom = 7,  // transversed (mirrored about the other diagonal)
    left_bottom = 8,   // needs a quarter turn counter-clockwise
};

// The Orientation tag of a JPEG (the first APP1 "Exif" segment before the first scan) or a PNG
// (the eXIf chunk before the image data), read from IFD0 only, as one SHORT value. Everything else
// gives top_left: no EXIF, another format, a tag elsewhere (the thumbnail's IFD, the Exif sub-IFD,
// after the image data), a value outside 1..8, a wrong type or count, a malformed or truncated
// block. Never fails and logs nothing.
Orientation read_exif_orientation(std::span<const uint8_t> file_bytes);

// The upright picture's place in the stored one: its size, and the stored pixel that upright pixel
// (x, y) is, as the byte offset start + x * step_x + y * step_y.
struct UprightWalk {
    uint32_t width;
    uint32_t height;
    ptrdiff_t start;
    ptrdiff_t step_x;
    ptrdiff_t step_y;
};
UprightWalk upright_walk(const Image& stored, Orientation orientation);

// The upright picture's grayscale copy (as to_gray makes it of an upright picture).
std::vector<uint8_t> upright_gray(const Image& stored, Orientation orientation);
// The same into the first bytes of `gray` (grow_to).
void upright_gray(const Image& stored, Orientation orientation, std::vector<uint8_t>& gray);

// One pixel of a picture with `channels` (1, 3 or 4) stored as RGB (out_channels 3) or RGBA (4):
// gray becomes equal R, G and B, alpha is 255 where the picture has none.
template <size_t out_channels>
inline void store_pixel(const uint8_t* from, uint32_t channels, uint8_t* to) {
    if (channels == 1) {
        to[0] = to[1] = to[2] = from[0];
    } else {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
    }
    if constexpr (out_channels == 4) to[3] = channels == 4 ? from[3] : 255;
}

// Pixels `left`, `top`, `width` x `height` of the upright picture (a rectangle inside it) as 8-bit
// RGBA: gray becomes equal R, G and B, alpha is 255 where the stored picture has none.
Image upright_rgba(const Image& stored, Orientation orientation, uint32_t left, uint32_t top,
                   uint32_t width, uint32_t height);
// The same into `out`, whose pixel buffer is reused (grow_to).
void upright_rgba(const Image& stored, Orientation orientation, uint32_t left, uint32_t top,
                  uint32_t width, uint32_t height, Image& out);
// The same as 8-bit RGB, any alpha left out.
void upright_rgb(const Image& stored, Orientation orientation, uint32_t left, uint32_t top,
                 uint32_t width, uint32_t height, Image& out);

}  // namespace portrayer::img_proc
