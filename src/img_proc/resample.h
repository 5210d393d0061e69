// Resampling a picture to another size with a proper filter: no aliasing when shrinking, smooth
// when enlarging. Pure computation on pixel buffers.
#pragma once

#include <cstdint>

#include "img_proc/codec.h"
#include "platform/error.h"

namespace portrayer::img_proc {

// A part of a picture in pixels, fractional edges allowed: what a resample reads.
struct SourceRegion {
    double left;
    double top;
    double width;
    double height;
};

// Resamples `region` of `source` (1 to 4 channels of 8 bits; a fourth channel is alpha and weights
// the colours) to exactly `width` x `height` pixels into `out`, whose pixel buffer is reused
// (grow_to). Mitchell-Netravali filter where a side shrinks, Catmull-Rom where it grows; the filter
// reads the source's pixels around the region where there are some and repeats its edge pixels
// beyond its border. Values are filtered as stored, without gamma decoding. The region must lie in
// the source and have a positive size, like the source and the target.
Status resample(const Image& source, const SourceRegion& region, uint32_t width, uint32_t height,
                Image& out);
// The whole picture.
Status resample(const Image& source, uint32_t width, uint32_t height, Image& out);
Result<Image> resample(const Image& source, uint32_t width, uint32_t height);

}  // namespace portrayer::img_proc
