// Cutting a turned frame out of a picture: each crop pixel interpolated from the picture's pixels
// around its place along the frame's turned axes. Pure computation on pixel buffers.
#pragma once

#include <cstdint>

#include "geometry/geometry.h"
#include "img_proc/codec.h"

namespace portrayer::img_proc {

// The `frame` (in pixels of a picture of which `source`, 8-bit RGBA, is the part whose top-left
// corner is at left, top) as a width x height RGBA picture into `out` (grow_to): the frame's
// pixel (i, j) is interpolated at its centre, with the Catmull-Rom cubic of the crops' resampler
// when it enlarges, from the 4 x 4 source pixels around it (the edge pixels repeated beyond the
// source's border). The frame should lie inside the source, so that only real pixels are read.
void cut_turned(const Image& source, double left, double top, const geometry::TurnedFrame& frame,
                uint32_t width, uint32_t height, Image& out);

}  // namespace portrayer::img_proc
