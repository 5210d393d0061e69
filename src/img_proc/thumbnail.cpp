/*
 * Turns a decoded picture into a small upright JPEG with boxes, lines and dots drawn on it.
 * make_thumbnail picks the size, shrinks the stored pixels if needed, turns them into an upright
 * RGBA buffer, draws on that buffer and encodes it. Marks arrive in pixels of the full upright
 * picture, so the drawing functions take one scale per axis and can run only after the turn. They
 * overwrite pixels in place, so later marks cover earlier ones.
 */
#include "img_proc/thumbnail.h"

#include <algorithm>
#include <cmath>

#include "img_proc/resample.h"

namespace portrayer::img_proc {

// A 4000 x 3000 picture at long_side 320 gives 320 x 240. A zero side comes back as 1, so callers
// must test for an empty picture themselves.
PixelSize thumbnail_size(uint32_t width, uint32_t height, uint32_t long_side) {
    const uint32_t longer = std::max(width, height);
    if (longer <= long_side) return {std::max(width, 1u), std::max(height, 1u)};
    auto scaled = [&](uint32_t side) {
        // The product is formed in double, so large sides cannot overflow 32 bits. For 4000 x 5
        // the short side is 0.4, which rounds to 0 and is raised to 1.
        const double exact = static_cast<double>(side) * long_side / longer;
        return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(exact)));
    };
    return width >= height ? PixelSize{long_side, scaled(height)}
                           : PixelSize{scaled(width), long_side};
}

void draw_outline(Image& rgba, const Box& box, double scale_x, double scale_y, Rgb colour,
                  uint32_t thickness) {
    if (rgba.width == 0 || rgba.height == 0 || box.w <= 0 || box.h <= 0) return;
    // Edges in thumbnail pixels, the far ones inclusive; may lie outside the picture.
    const auto left = static_cast<int64_t>(std::floor(static_cast<double>(box.x) * scale_x));
    const auto top = static_cast<int64_t>(std::floor(static_cast<double>(box.y) * scale_y));
    // The ceiling less one is the last pixel the box touches: x = 10, w = 10 at scale 0.25 spans
    // 2.5 to 5, so pixels 2 to 4.
    const int64_t right = std::max(
        left, static_cast<int64_t>(std::ceil(static_cast<double>(box.x + box.w) * scale_x)) - 1);
    const int64_t bottom = std::max(
        top, static_cast<int64_t>(std::ceil(static_cast<double>(box.y + box.h) * scale_y)) - 1);
    const int64_t t = thickness;
    auto fill = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {  // inclusive
        // Clamping happens here, after the edges are placed, so a box partly outside shows only
        // its visible sides. A strip wholly outside ends up with an empty range and draws nothing.
        x0 = std::max<int64_t>(x0, 0);
        y0 = std::max<int64_t>(y0, 0);
        x1 = std::min<int64_t>(x1, int64_t{rgba.width} - 1);
        y1 = std::min<int64_t>(y1, int64_t{rgba.height} - 1);
        for (int64_t y = y0; y <= y1; ++y) {
            for (int64_t x = x0; x <= x1; ++x) {
                uint8_t* p = rgba.pixels.data() +
                             (static_cast<size_t>(y) * rgba.width + static_cast<size_t>(x)) * 4;
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
                p[3] = 255;
            }
        }
    };
    // Each strip is limited by the opposite edge, so a box thinner than the thickness is filled
    // rather than overdrawn beyond its bounds.
    fill(left, top, right, std::min(bottom, top + t - 1));     // top edge
    fill(left, std::max(top, bottom - t + 1), right, bottom);  // bottom edge
    fill(left, top, std::min(right, left + t - 1), bottom);    // left edge
    fill(std::max(left, right - t + 1), top, right, bottom);   // right edge
}

void draw_line(Image& rgba, PointFx a, PointFx b, double scale_x, double scale_y, Rgb colour,
               uint32_t thickness) {
    if (rgba.width == 0 || rgba.height == 0) return;
    const double ax = a.x * scale_x, ay = a.y * scale_y;
    const double bx = b.x * scale_x, by = b.y * scale_y;
    // Two samples per pixel along the longer axis leave no gaps. The added 1 keeps the division by
    // steps valid when both ends coincide.
    const double steps = std::ceil(std::max(std::fabs(bx - ax), std::fabs(by - ay)) * 2) + 1;
    // The negated test also rejects a NaN step count, and the limit bounds the loop below.
    if (!(steps < 1e6)) return;  // not a line a thumbnail can show
    // The square stamped at each sample starts half before its pixel: thickness 2 covers cx - 1 to
    // cx, thickness 4 covers cx - 2 to cx + 1.
    const int64_t half = int64_t{thickness} / 2;
    for (double i = 0; i <= steps; ++i) {
        const double x = ax + (bx - ax) * (i / steps), y = ay + (by - ay) * (i / steps);
        const auto cx = static_cast<int64_t>(std::floor(x)),
                   cy = static_cast<int64_t>(std::floor(y));
        for (int64_t py = cy - half; py < cy - half + int64_t{thickness}; ++py) {
            for (int64_t px = cx - half; px < cx - half + int64_t{thickness}; ++px) {
                if (px < 0 || py < 0 || px >= int64_t{rgba.width} || py >= int64_t{rgba.height})
                    continue;
                uint8_t* p = rgba.pixels.data() +
                             (static_cast<size_t>(py) * rgba.width + static_cast<size_t>(px)) * 4;
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
                p[3] = 255;
            }
        }
    }
}

Result<Thumbnail> make_thumbnail(const Image& stored, Orientation orientation,
                                 std::span<const Box> faces, std::optional<size_t> chosen,
                                 const std::optional<Box>& frame, const ThumbnailMarks& marks) {
    const UprightWalk upright = upright_walk(stored, orientation);
    if (upright.width == 0 || upright.height == 0) return make_error("empty picture");
    const PixelSize size = thumbnail_size(upright.width, upright.height);
    // Shrunk as stored, then turned: turning the small picture is the cheap way round.
    const bool across = upright.width != stored.width;
    // A picture that already fits is taken as it is.
    const bool fits = size.width == upright.width && size.height == upright.height;
    Image small;
    if (!fits) {
        // area_average works along the stored axes, so a quarter turn swaps the target's sides:
        // stored 4000 x 3000, upright 3000 x 4000, has size 240 x 320 and is shrunk to 320 x 240.
        if (Status s = across ? area_average(stored, size.height, size.width, small)
                              : area_average(stored, size.width, size.height, small);
            !s) {
            return std::move(s).error();
        }
    }
    Image rgba;
    upright_rgba(fits ? stored : small, orientation, 0, 0, size.width, size.height, rgba);

    // Rounding the short side can make the scales differ slightly: 1000 x 333 becomes 320 x 107,
    // giving 0.32 and about 0.3213.
    const double scale_x = static_cast<double>(size.width) / upright.width;
    const double scale_y = static_cast<double>(size.height) / upright.height;
    for (size_t i = 0; i < faces.size(); ++i) {
        // An empty chosen differs from every index, so all faces are then drawn in this colour.
        if (i != chosen) draw_outline(rgba, faces[i], scale_x, scale_y, kOtherFaceColour, 2);
    }
    if (chosen && *chosen < faces.size())
        draw_outline(rgba, faces[*chosen], scale_x, scale_y, kChosenColour, 2);
    if (marks.turned_frame) {
        const auto& c = *marks.turned_frame;
        // The modulo joins the last corner back to the first.
        for (size_t i = 0; i < 4; ++i) {
            draw_line(rgba, c[i], c[(i + 1) % 4], scale_x, scale_y, kChosenColour, 2);
        }
    } else if (frame) {
        draw_outline(rgba, *frame, scale_x, scale_y, kChosenColour, 2);
    }
    for (const auto& [from, to] : marks.head_lines) {
        draw_line(rgba, from, to, scale_x, scale_y, kLandmarkColour, 2);
    }
    for (const PointFx& p : marks.points) {  // a dot of 4 x 4 thumbnail pixels
        draw_line(rgba, p, p, scale_x, scale_y, kLandmarkColour, 4);
    }

    Result<std::vector<uint8_t>> jpeg = encode_jpeg(rgba, kThumbnailQuality);
    if (!jpeg) return std::move(jpeg).error();
    return Thumbnail{std::move(jpeg).value(), size};
}

}  // namespace portrayer::img_proc
