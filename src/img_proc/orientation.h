// Camera orientation: cameras and phones store the sensor's rows as they were read and record in
// the EXIF Orientation tag how to turn them. The picture is turned upright right after decoding, so
// that the detector sees faces upright and the crop (a JPEG without EXIF) displays upright.
#pragma once

#include <cstdint>
#include <span>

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

// The upright form of a picture stored with `orientation`, in one pass over the pixels.
// Orientations 5 to 8 swap width and height. top_left hands the picture back untouched.
Image to_upright(Image image, Orientation orientation);

}  // namespace portrayer::img_proc
