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

// Resamples `region` of `source` (1 to 4 channels of 8 bits, each filtered alike: pictures here
// carry no transparency) to exactly `width` x `height` pixels into `out`, whose pixel buffer is
// reused (grow_to). Mitchell-Netravali filter where a side shrinks, Catmull-Rom where it grows; the
// filter reads the source's pixels around the region where there are some and repeats its edge
// pixels beyond its border. Values are filtered as stored, without gamma decoding. A reduction by
// 3 or more first averages whole k x k blocks (an exact area average, into `scratch`), so that
// the filter, whose cost grows with the pixels it reads, works on a picture 1.5 to 3 times the
// target's size. The region must lie in the source and have a positive size, like the source and
// the target.
Status resample(const Image& source, const SourceRegion& region, uint32_t width, uint32_t height,
                Image& out, Image& scratch);
Status resample(const Image& source, const SourceRegion& region, uint32_t width, uint32_t height,
                Image& out);
// The whole picture.
Status resample(const Image& source, uint32_t width, uint32_t height, Image& out);
Result<Image> resample(const Image& source, uint32_t width, uint32_t height);

// The resample of a region by stb_image_resize's own loops, without the block step: `resample`
// makes the same bytes faster where both sides shrink, and uses it where a side grows. The same
// requirements as `resample`; `out` must hold width x height pixels of the source's channels.
Status resample_with_library(const Image& from, const SourceRegion& area, uint32_t width,
                             uint32_t height, Image& out);

// The block size of that first step for a region of region_width x region_height resampled to
// width x height: 1 (none) below a reduction by 3 on either side.
uint32_t box_reduction(double region_width, double region_height, uint32_t width,
                       uint32_t height);

// `source` (1 to 4 channels) shrunk to `width` x `height` (at most its own size) by the mean of the
// source area under each target pixel, into `out`: a plain box filter, cheaper than `resample` and
// good enough for a review's thumbnail. Fails only on sizes it cannot make.
Status area_average(const Image& source, uint32_t width, uint32_t height, Image& out);

// `source` reduced by `k` on both sides (rounded up) into `out`: each pixel the rounded mean of a
// k x k block, of the pixels it has at the right and bottom edges.
void box_reduce(const Image& source, uint32_t k, Image& out);

}  // namespace portrayer::img_proc
