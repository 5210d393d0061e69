#include "geometry/geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace portrayer::geometry {

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // fmt's default gives the shortest round-trip digits, in fixed form for 1e-5 <= |v| < 1e16.
    std::string text = fmt::format("{}", value);
    const auto e = text.find('e');
    if (e == std::string::npos) {
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16".
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    std::string sign;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        if (exponent[0] == '-') sign = "-";
        exponent.erase(0, 1);
    }
    const auto first_digit = exponent.find_first_not_of('0');
    exponent = first_digit == std::string::npos ? "0" : exponent.substr(first_digit);
    return mantissa + "e" + sign + exponent;
}

std::string to_string(const RectFx& r) {
    return "RectFx { x: " + format_double(r.x) + ", y: " + format_double(r.y) +
           ", w: " + format_double(r.w) + ", h: " + format_double(r.h) + " }";
}

namespace {

// Intersection with the picture (0, 0, W, H); fmax/fmin ignore a NaN operand.
struct Clipped {
    RectFx rect;
    bool empty;
};

Clipped intersect_with_picture(const RectFx& r, double W, double H) {
    const double x1 = std::fmax(r.x, 0.0);
    const double y1 = std::fmax(r.y, 0.0);
    const double x2 = std::fmin(r.x + r.w, W);
    const double y2 = std::fmin(r.y + r.h, H);
    const RectFx out{x1, y1, x2 - x1, y2 - y1};
    return {out, out.w < 0.0 || out.h < 0.0};
}

constexpr double kInf = INFINITY;
constexpr double kMinSide = 5.0;

}  // namespace

Crop compute_crop(double W, double H, const RectFx& face, double zoom, double width_ratio,
                  double height_ratio, double horizontal_offset, double vertical_offset) {
    const double fx = face.x;
    const double fy = face.y;
    const double fw = face.w;
    const double fh = face.h;

    // Frame sized from the face, centred on the face box.
    const double mv = ((-100.0 * fh) / zoom + fh) * (-0.5);
    double ch = fh + (mv + mv);
    const double r = width_ratio / height_ratio;
    const double mh = (fw - ch * r) * (-0.5);
    double x0 = fx - mh;
    double y0 = fy - mv;
    double cw = (mh + mh) + fw;

    // Too wide: shrink about the centre to the picture width, keeping the aspect ratio.
    if (cw > W) {
        const double dx = (W - cw) * 0.5;
        const double dy = (W / r - ch) * 0.5;
        x0 = x0 - dx;
        y0 = y0 - dy;
        cw = cw + (dx + dx);
        ch = ch + (dy + dy);
    }

    const double face_cx = fx + 0.5 * fw;
    const double face_cy = fy + 0.5 * fh;

    // Too tall (tested after the width): shrink about the centre to the picture height.
    if (ch > H) {
        const double dx = (r * H - cw) * 0.5;
        const double dy = (H - ch) * 0.5;
        x0 = x0 - dx;
        y0 = y0 - dy;
        cw = cw + (dx + dx);
        ch = ch + (dy + dy);
    }

    // Offsets: the horizontal one is measured from the frame's right edge, the vertical one from
    // its top edge.
    const double kx = (100.0 - horizontal_offset) + (-50.0);
    const double ky = vertical_offset + (-50.0);
    const double tx = face_cx + kx * (cw / 100.0);
    const double ty = face_cy + ky * (ch / 100.0);
    const double nx = ((0.5 * cw + x0) - tx) + x0;
    const double ny = ((0.5 * ch + y0) - ty) + y0;

    // Fit test with a one-pixel margin on every side.
    const RectFx margin{nx + (-1.0), ny + (-1.0), cw + 2.0, ch + 2.0};
    const bool not_fit = margin.x < 0.0 || margin.w + margin.x > W || margin.y < 0.0 ||
                         margin.h + margin.y > H;
    PLOG_DEBUG(log_target::geometry, "not_fit res: {}, {}, {}", not_fit,
               to_string(RectFx{0.0, 0.0, W, H}), to_string(margin));

    // Move (not shrink) the frame into the picture.
    RectFx f{nx, ny, cw, ch};
    if (f.x < 0.0) f.x = 0.0;
    if (f.w + f.x >= W) f.x = f.x + (W - (f.w + f.x));
    if (f.x < 0.0) {
        // Wider than the picture through rounding: keep only the part inside it.
        const Clipped c = intersect_with_picture(f, W, H);
        f = c.empty ? RectFx{kInf, kInf, -kInf, -kInf} : c.rect;
    } else if (f.y < 0.0) {
        f.y = 0.0;
    }
    if (f.h + f.y >= H) f.y = f.y + (H - (f.h + f.y));
    if (f.y < 0.0) {
        const Clipped c = intersect_with_picture(f, W, H);
        if (c.empty) return {RectFx{kInf, kInf, kMinSide, kMinSide}, not_fit};
        f = c.rect;
    }

    // Minimum size, applied after placing: such a frame may reach past the right or bottom edge.
    if (f.w < kMinSide) f.w = kMinSide;
    if (f.h < kMinSide) f.h = kMinSide;
    return {f, not_fit};
}

std::optional<TurnedFrame> turned_frame(double W, double H, const RectFx& face, double cos,
                                        double sin, double zoom, double width_ratio,
                                        double height_ratio, double horizontal_offset,
                                        double vertical_offset) {
    const double fh = face.h;
    const double mv = ((-100.0 * fh) / zoom + fh) * (-0.5);
    const double ch = fh + (mv + mv);
    const double r = width_ratio / height_ratio;
    const double mh = (face.w - ch * r) * (-0.5);
    const double cw = (mh + mh) + face.w;
    const double face_cx = face.x + 0.5 * face.w;
    const double face_cy = face.y + 0.5 * face.h;
    // The frame's centre from the face's centre, along the frame's axes.
    const double ox = -((100.0 - horizontal_offset) + (-50.0)) * (cw / 100.0);
    const double oy = -(vertical_offset + (-50.0)) * (ch / 100.0);

    // The largest scale (at most 1) about the face's centre that keeps every corner inside.
    double scale = 1.0;
    for (const double su : {-0.5, 0.5}) {
        for (const double sv : {-0.5, 0.5}) {
            const double u = ox + su * cw;
            const double v = oy + sv * ch;
            const double dx = u * cos - v * sin;
            const double dy = u * sin + v * cos;
            if (dx > 0.0) scale = std::fmin(scale, (W - face_cx) / dx);
            if (dx < 0.0) scale = std::fmin(scale, face_cx / -dx);
            if (dy > 0.0) scale = std::fmin(scale, (H - face_cy) / dy);
            if (dy < 0.0) scale = std::fmin(scale, face_cy / -dy);
        }
    }
    if (!(scale > 0.0) || !(cw * scale >= 1.0) || !(ch * scale >= 1.0)) return std::nullopt;
    const double sx = ox * scale, sy = oy * scale;
    return TurnedFrame{face_cx + (sx * cos - sy * sin),
                       face_cy + (sx * sin + sy * cos),
                       cw * scale,
                       ch * scale,
                       cos,
                       sin,
                       scale < 1.0};
}

std::optional<TurnedFrame> head_frame(double W, double H, const HeadPoints& head,
                                      const PrintBands& bands, double cos, double sin) {
    // A place along the frame's axes: u across, v down.
    const auto u_of = [&](double x, double y) { return x * cos + y * sin; };
    const auto v_of = [&](double x, double y) { return -x * sin + y * cos; };
    const double crown_v = v_of(head.crown_x, head.crown_y);
    const double head_px = v_of(head.chin_x, head.chin_y) - crown_v;
    if (!(head_px > 0.0) || !std::isfinite(head_px) || !(bands.head_mm > 0.0)) {
        return std::nullopt;
    }
    const double px_per_mm = head_px / bands.head_mm;
    double h = bands.height_mm * px_per_mm;
    double w = bands.width_mm * px_per_mm;
    double top = 0;
    if (bands.eye_mm) {
        top = v_of(head.eye_x, head.eye_y) - (bands.height_mm - *bands.eye_mm) * px_per_mm;
    } else if (bands.crown_mm) {
        top = crown_v - *bands.crown_mm * px_per_mm;
    } else {
        top = crown_v - (bands.height_mm - bands.head_mm) / 2 * px_per_mm;
    }
    const double cu = u_of(head.mid_x, head.mid_y);
    const double cv = top + h / 2;
    double cx = cu * cos - cv * sin;
    double cy = cu * sin + cv * cos;

    // Half the extent of the frame's corners along the picture's axes.
    const auto half_x = [&] { return (std::fabs(w * cos) + std::fabs(h * sin)) / 2; };
    const auto half_y = [&] { return (std::fabs(w * sin) + std::fabs(h * cos)) / 2; };
    const double scale = std::fmin(1.0, std::fmin(W / (2 * half_x()), H / (2 * half_y())));
    if (!(scale > 0.0) || !(w * scale >= 1.0) || !(h * scale >= 1.0)) return std::nullopt;
    w *= scale;
    h *= scale;
    const double ex = half_x(), ey = half_y();
    // max, then min: a shrunk frame may exceed the picture by a rounding error.
    const double fx = std::min(std::max(cx, ex), W - ex);
    const double fy = std::min(std::max(cy, ey), H - ey);
    const bool moved = fx != cx || fy != cy;
    return TurnedFrame{fx, fy, w, h, cos, sin, scale < 1.0 || moved};
}

}  // namespace portrayer::geometry
