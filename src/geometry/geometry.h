// Crop geometry: the identity-photo frame around a detected face box. Pure 64-bit floating-point
// computation; the only side effect is one Debug log line.
#pragma once

#include <string>

namespace portrayer::geometry {

// Rectangle in pixels, origin at the top left, y growing downwards.
struct RectFx {
    double x;
    double y;
    double w;
    double h;

    bool operator==(const RectFx&) const = default;
};

// "RectFx { x: 0.0, y: 0.0, w: 640.0, h: 480.0 }"
std::string to_string(const RectFx& rect);

// Shortest decimal text that reads back to the same double, always with a fractional part in the
// fixed form ("0.0", "640.0", "-1.5", "231.65999999999997"); "inf", "-inf", "NaN"; magnitudes below
// 1e-5 or from 1e16 up in exponent form without a plus sign or padding ("1e16", "1.5e-7").
std::string format_double(double value);

struct Crop {
    RectFx frame;
    // The frame as configured did not fit into the picture with a one-pixel margin, so it was
    // shrunk and/or moved.
    bool not_fit;
};

// The frame to cut out of a W x H picture around `face`. zoom: face height as a percentage of the
// frame height; width_ratio : height_ratio: the frame's aspect ratio; horizontal_offset: percentage
// of the frame width between the face centre and the frame's right edge; vertical_offset:
// percentage of the frame height between the face centre and the frame's top edge.
// The order of the floating-point operations is fixed so that results are reproducible bit for bit.
Crop compute_crop(double W, double H, const RectFx& face, double zoom, double width_ratio,
                  double height_ratio, double horizontal_offset, double vertical_offset);

}  // namespace portrayer::geometry
