// Crop geometry: the identity-photo frame around a detected face box. Pure 64-bit floating-point
// computation; the only side effect is one Debug log line.
#pragma once

#include <optional>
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

// A frame turned about the face so that its horizontal axis runs along (cos, sin) in the picture
// (y down): the eye line, for a crop that levels the eyes.
struct TurnedFrame {
    double cx;  // the frame's centre in the picture
    double cy;
    double w;  // its sides, along its own axes
    double h;
    double cos;
    double sin;
    // The frame as configured reached past the picture's edge, so it was shrunk about the face's
    // centre until its four corners are inside the picture.
    bool not_fit;
};

// The frame of compute_crop (same zoom, proportions and offsets, same order of operations for
// its size), laid along the turned axes about the face's centre, and shrunk about that centre
// when a corner would leave the W x H picture. (cos, sin) must be a unit vector. std::nullopt when
// no frame of at least one pixel fits (the face's centre outside the picture).
std::optional<TurnedFrame> turned_frame(double W, double H, const RectFx& face, double cos,
                                        double sin, double zoom, double width_ratio,
                                        double height_ratio, double horizontal_offset,
                                        double vertical_offset);

// The head's places that frame a photo by the head, in picture pixels.
struct HeadPoints {
    double crown_x, crown_y;  // the top of the head, its hair included
    double chin_x, chin_y;
    double eye_x, eye_y;  // the middle of the eye line
    double mid_x, mid_y;  // a point of the face's midline
};

// What a print asks of the head, in millimetres of the print.
struct PrintBands {
    double width_mm;
    double height_mm;
    double head_mm;                  // chin to crown
    std::optional<double> eye_mm;    // the eye line above the bottom edge
    std::optional<double> crown_mm;  // the crown below the top edge, where no eye line is asked
};

// The frame of a width_mm x height_mm print whose head, measured along the frame's vertical axis
// (the eye line's normal, (cos, sin) its horizontal axis), spans head_mm: the eye line eye_mm
// above the bottom edge, or else the crown crown_mm below the top edge, or else the print's height
// left over by the head split evenly above the crown and below the chin; centred across on the
// midline point. A frame larger than the W x H picture is shrunk about its centre to fit, then
// one that reaches past an edge is moved inside; not_fit tells either. std::nullopt when the chin
// is not below the crown or no frame of at least one pixel fits.
std::optional<TurnedFrame> head_frame(double W, double H, const HeadPoints& head,
                                      const PrintBands& bands, double cos, double sin);

}  // namespace portrayer::geometry
