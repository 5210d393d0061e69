/*
 * Fills each output pixel by turning its centre into a place in the source and blending the 4 x 4
 * pixels around that place with cubic weights. The 16 taps do not spread when the frame is larger
 * than the output, so a strong reduction would skip source pixels. `out` is resized and written
 * while `source` is read, so they must be different images.
 */
#include "img_proc/turn.h"

#include <algorithm>
#include <cmath>

namespace portrayer::img_proc {

namespace {

// Catmull-Rom weights of the four taps around a position t (0 <= t < 1) past the second.
void cubic_weights(double t, double w[4]) {
    // The weights sum to 1, so flat areas keep their value. At t = 0 they are 0, 1, 0, 0; at t =
    // 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
    const double t2 = t * t, t3 = t2 * t;
    w[0] = 0.5 * (-t3 + 2.0 * t2 - t);
    w[1] = 0.5 * (3.0 * t3 - 5.0 * t2 + 2.0);
    w[2] = 0.5 * (-3.0 * t3 + 4.0 * t2 + t);
    w[3] = 0.5 * (t3 - t2);
}

}  // namespace

void cut_turned(const Image& source, double left, double top, const geometry::TurnedFrame& frame,
                uint32_t width, uint32_t height, Image& out) {
    out.width = width;
    out.height = height;
    out.channels = 4;
    grow_to(out.pixels, size_t{width} * height * 4);
    if (source.width == 0 || source.height == 0) {
        std::fill_n(out.pixels.begin(), size_t{width} * height * 4, uint8_t{0});
        return;
    }
    const int64_t last_x = int64_t{source.width} - 1, last_y = int64_t{source.height} - 1;
    const double step_u = frame.w / width, step_v = frame.h / height;
    uint8_t* dst = out.pixels.data();
    for (uint32_t j = 0; j < height; ++j) {
        // Measured from the frame's centre, about which it turns: 100 rows over a height of 50
        // start at 0.25 - 25 = -24.75.
        const double v = (j + 0.5) * step_v - 0.5 * frame.h;
        for (uint32_t i = 0; i < width; ++i, dst += 4) {
            const double u = (i + 0.5) * step_u - 0.5 * frame.w;
            // The place in source pixel-centre coordinates.
            const double x = frame.cx + (u * frame.cos - v * frame.sin) - left - 0.5;
            // The last 0.5 makes whole numbers fall on pixel centres: position 10.5 is the centre
            // of pixel 10.
            const double y = frame.cy + (u * frame.sin + v * frame.cos) - top - 0.5;
            const double fx = std::floor(x), fy = std::floor(y);
            double wx[4], wy[4];
            cubic_weights(x - fx, wx);
            cubic_weights(y - fy, wy);
            int64_t cols[4], rows[4];
            for (int k = 0; k < 4; ++k) {
                cols[k] = std::clamp(static_cast<int64_t>(fx) - 1 + k, int64_t{0}, last_x);
                rows[k] = std::clamp(static_cast<int64_t>(fy) - 1 + k, int64_t{0}, last_y);
            }
            double sum[4] = {0, 0, 0, 0};
            for (int b = 0; b < 4; ++b) {
                const uint8_t* row =
                    source.pixels.data() + static_cast<size_t>(rows[b]) * source.width * 4;
                double line[4] = {0, 0, 0, 0};
                for (int a = 0; a < 4; ++a) {
                    const uint8_t* p = row + static_cast<size_t>(cols[a]) * 4;
                    for (int c = 0; c < 4; ++c) line[c] += wx[a] * p[c];
                }
                for (int c = 0; c < 4; ++c) sum[c] += wy[b] * line[c];
            }
            for (int c = 0; c < 4; ++c) {
                // Negative weights can push a sum below 0 or above 255, so it is clamped before
                // the cast.
                dst[c] = static_cast<uint8_t>(std::clamp(std::floor(sum[c] + 0.5), 0.0, 255.0));
            }
        }
    }
}

}  // namespace portrayer::img_proc
