/*
 * Turns the bytes of one picture into a JPEG cropped around its largest face. process_image
 * decodes, finds faces on a gray upright copy, measures the chosen face's eyes and head where
 * something uses them, and hands it all to crop_portrait, which sets the frame, cuts it, resamples
 * it to an asked size and encodes it. Faces, points and frames are in coordinates of the upright
 * picture, whatever the stored orientation. The steps share PipelineBuffers, so their order
 * matters: the gray copy must be there before the eyes are aligned, and the upright copy used for
 * measuring the head is overwritten by a turned cut. Failures travel as Result errors, while a
 * picture without a face is an ordinary outcome.
 */
#include "img_proc/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "img_proc/colour.h"
#include "img_proc/turn.h"
#include "platform/log.h"

namespace portrayer::img_proc {

namespace {

// Shared by crop_settings and output_size: the frame and the derived output side must start from
// the same proportions, or the output would trim a frame that should fit it.
constexpr uint32_t kDefaultWidthRatio = 3;
constexpr uint32_t kDefaultHeightRatio = 4;

}  // namespace

// Replaces each unset option by its default. With both output sides given, those sides are the
// ratio: 600 and 800 frame like 3 to 4. With one side given the ratio options stay in force, and
// output_size derives the other side from them.
CropSettings crop_settings(const ProcConfig& config) {
    // A fixed output size gives the frame its proportions (output_size refuses other ratios).
    const bool sized = config.output_width && config.output_height;
    // The values are matched to the fields by position, so their order here must follow the order
    // of the fields in CropSettings.
    return CropSettings{
        static_cast<double>(config.zoom.value_or(50)),
        static_cast<double>(sized ? uint32_t{*config.output_width}
                                  : config.width_ratio.value_or(kDefaultWidthRatio)),
        static_cast<double>(sized ? uint32_t{*config.output_height}
                                  : config.height_ratio.value_or(kDefaultHeightRatio)),
        static_cast<double>(config.horizontal_offset.value_or(50)),
        static_cast<double>(config.vertical_offset.value_or(42)),
        config.jpg_quality.value_or(94),
    };
}

// Gives the index of the face with the largest area, and nothing just for an empty list.
// process_image and crop_portrait each call it on the same list and rely on the same answer: the
// eyes and head measured by the one must belong to the face cropped by the other.
std::optional<size_t> choose_face(std::span<const face::Face> faces) {
    if (faces.empty()) {
        return std::nullopt;
    }
    // uint32_t * uint32_t is computed in 32 bits and wraps.
    auto area = [](const face::Face& f) -> uint32_t { return f.width * f.height; };
    size_t chosen = 0;
    for (size_t i = 1; i < faces.size(); ++i) {
        // On equal areas the later face wins: areas 100, 400, 400 give index 2.
        if (area(faces[i]) >= area(faces[chosen])) {
            chosen = i;
        }
    }
    return chosen;
}

namespace {

// Halves away from zero, without the C library's round(): MinGW-w64's gives 1 for
// 0.49999999999999994, and Windows and Linux must frame pictures alike.
double round_half_away(double value) {
    // Written as a negated comparison so that NaN is returned here too. What passes is small
    // enough for the cast to int64_t below.
    if (!(std::fabs(value) < 4503599627370496.0)) {  // 2^52 and beyond: already whole (or inf)
        return value;
    }
    // 2.5 splits into 2 and 0.5 and becomes 3; -2.5 splits into -2 and -0.5 and becomes -3;
    // 0.49999999999999994 keeps a fraction below 0.5 and becomes 0.
    const double whole = static_cast<double>(static_cast<int64_t>(value));  // toward zero
    const double fraction = value - whole;                                  // exact
    if (fraction >= 0.5) {
        return whole + 1.0;
    }
    if (fraction <= -0.5) {
        return whole - 1.0;
    }
    return whole;
}

}  // namespace

// Rounds and saturates: NaN gives 0, and values outside the range give the nearest limit. The
// limits are tested before the cast because converting an out-of-range double to an integer is
// undefined.
int64_t round_to_i64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = round_half_away(value);
    // The largest int64_t has no exact double, but 2^63 has, so the test is against that first
    // value too large.
    if (rounded >= 9223372036854775808.0) {  // 2^63
        return std::numeric_limits<int64_t>::max();
    }
    if (rounded <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(rounded);
}

// Like round_to_i64, with negative values becoming 0: -3.2 gives 0 and 5e9 gives 4294967295.
// Callers lean on this to turn odd divisions into sizes that a range check can refuse.
uint32_t round_to_u32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = round_half_away(value);
    if (rounded <= 0.0) {
        return 0;
    }
    if (rounded >= 4294967295.0) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(rounded);
}

// Has three outcomes: an empty optional when no output side is asked for, an error when the
// request contradicts itself or is out of range, and otherwise both sides. With one side given,
// the other follows from the ratio.
Result<std::optional<OutputSize>> output_size(const ProcConfig& config) {
    if (!config.output_width && !config.output_height) {
        return std::optional<OutputSize>{};
    }
    const uint64_t ratio_width = config.width_ratio.value_or(kDefaultWidthRatio);
    const uint64_t ratio_height = config.height_ratio.value_or(kDefaultHeightRatio);
    OutputSize size{};
    if (config.output_width && config.output_height) {
        size = OutputSize{*config.output_width, *config.output_height};
        // Compared by cross products in 64 bits, so no rounding enters: 600 x 800 against 3 to 4
        // gives 2400 on both sides. The check runs as soon as one ratio option is set, and the
        // other then counts with its default: a lone width ratio of 1 means 1 to 4.
        if ((config.width_ratio || config.height_ratio) &&
            ratio_width * size.height != ratio_height * size.width) {
            return make_error(fmt::format(
                "`output_width` {} and `output_height` {} have other proportions than "
                "`width_ratio` {} and `height_ratio` {}",
                size.width, size.height, ratio_width, ratio_height));
        }
    } else if (config.output_width) {
        size.width = *config.output_width;
        // A width of 413 at 3 to 4 gives 550.67, so 551. A zero ratio divides to infinity or NaN,
        // which round_to_u32 turns into its maximum or 0, leaving the refusal to the range check
        // below.
        size.height = round_to_u32(static_cast<double>(size.width) *
                                   static_cast<double>(ratio_height) /
                                   static_cast<double>(ratio_width));
    } else {
        size.height = *config.output_height;
        size.width = round_to_u32(static_cast<double>(size.height) *
                                  static_cast<double>(ratio_width) /
                                  static_cast<double>(ratio_height));
    }
    // Checked for given and derived sides alike. The product is taken in 64 bits, since two sides
    // can each be in range and still have too many pixels together.
    if (size.width < 1 || size.width > kMaxJpegSide || size.height < 1 ||
        size.height > kMaxJpegSide || uint64_t{size.width} * size.height > kMaxImagePixels) {
        return make_error(fmt::format(
            "an output of {} x {} pixels (`width_ratio` {}, `height_ratio` {}) is out of range: "
            "each side from 1 to {}, at most {} pixels",
            size.width, size.height, ratio_width, ratio_height, kMaxJpegSide, kMaxImagePixels));
    }
    return std::optional<OutputSize>{size};
}

// An inch is 25.4 mm: 35 mm at 300 dpi is 413.39 dots, so 413 pixels.
uint32_t print_pixels(double mm, uint32_t dpi) {
    return round_to_u32(mm / 25.4 * static_cast<double>(dpi));
}

// Finds the print rules in force: those of a named document, or custom ones when a head height and
// dpi are given. Nothing is returned for a name find_document does not know, and the crop then
// goes on as without a document.
std::optional<DocumentRules> document_rules(const ProcConfig& config) {
    std::optional<DocumentRules> rules;
    if (config.document) {
        rules = find_document(*config.document);
        if (!rules) return std::nullopt;
        if (config.dpi) rules->dpi = *config.dpi;
    } else if (config.head_height_mm && config.dpi) {
        // Custom rules need an output size, from which missing print sides are derived: 600 pixels
        // at 300 dpi are 600 * 25.4 / 300 = 50.8 mm. An error is dropped here without a word,
        // because crop_portrait calls output_size again and reports it.
        const Result<std::optional<OutputSize>> size = output_size(config);
        if (!size || !*size) return std::nullopt;
        const double dpi = *config.dpi;
        rules = DocumentRules{"custom",
                              config.print_width_mm.value_or((*size)->width * 25.4 / dpi),
                              config.print_height_mm.value_or((*size)->height * 25.4 / dpi),
                              *config.dpi,
                              *config.head_height_mm,
                              std::nullopt,
                              std::nullopt};
    } else {
        return std::nullopt;
    }
    // Applied last, so that the bands in the config win over those of a named document.
    if (config.head_height_mm) rules->head_height_mm = *config.head_height_mm;
    if (config.eye_height_mm) rules->eye_height_mm = *config.eye_height_mm;
    if (config.crown_margin_mm) rules->crown_margin_mm = *config.crown_margin_mm;
    return rules;
}

// The output size when the config asks for none. Each side is rounded on its own: 35 x 45 mm at
// 300 dpi gives 413 x 531 pixels.
OutputSize print_size(const DocumentRules& rules) {
    return OutputSize{print_pixels(rules.width_mm, rules.dpi),
                      print_pixels(rules.height_mm, rules.dpi)};
}

// Gives the places a frame can be set from, or nothing unless the whole head was measured: both
// heights known, the crown not cut, a full mesh and enough presence. The negated comparison also
// refuses a NaN presence.
std::optional<geometry::HeadPoints> head_points(const HeadMeasure& head) {
    if (!head.crown_y || !head.chin_y || head.crown_cut || head.mesh.size() != mesh_point_count ||
        !(head.presence >= min_mesh_presence)) {
        return std::nullopt;
    }
    // The fixed mesh indices here and below rely on the size test above.
    const MeshPoint& forehead = head.mesh[mesh_forehead];
    const MeshPoint& chin = head.mesh[mesh_chin];
    // The corners of both eyes: a steadier eye line than either eye's centre.
    double ex = 0, ey = 0;
    // Each corner adds a quarter of itself, so the sums end as the mean of the four.
    for (const std::size_t i : {33, 133, 263, 362}) {
        ex += head.mesh[i].x / 4;
        ey += head.mesh[i].y / 4;
    }
    // Adding 0.5 moves from pixel centres to coordinates counted from the picture's left and top
    // edges, which the frame uses. The crown and chin heights come from the head measure, while
    // their x comes from the mesh. The last pair is the midpoint between forehead and chin.
    return geometry::HeadPoints{forehead.x + 0.5, *head.crown_y + 0.5,
                                chin.x + 0.5,     *head.chin_y + 0.5,
                                ex + 0.5,         ey + 0.5,
                                (forehead.x + chin.x) / 2 + 0.5, (forehead.y + chin.y) / 2 + 0.5};
}

// Finds the largest part of the cut with the output's proportions, placed around the face as far
// as the cut's edges allow. A 400 x 400 cut for a 300 x 400 output keeps a width of 300: a face
// centred at x 250 puts the left side at 100, one at x 100 puts it at 0.
SourceRegion output_region(uint32_t cut_width, uint32_t cut_height, const OutputSize& size,
                           double face_cx, double face_cy) {
    const double w = cut_width;
    const double h = cut_height;
    SourceRegion region{0, 0, w, h};
    // The proportions are compared as whole numbers in 64 bits. When they are equal neither branch
    // runs, and the full cut is kept without a sliver lost to rounding.
    const uint64_t wide = uint64_t{cut_width} * size.height;
    const uint64_t tall = uint64_t{cut_height} * size.width;
    // Trimmed rather than padded: the output holds only the picture's own pixels.
    if (wide > tall) {
        region.width = h * size.width / size.height;
        // The upper bound cannot be negative, as std::clamp requires, because wide > tall makes
        // the trimmed width smaller than the cut's.
        region.left = std::clamp(face_cx - region.width / 2, 0.0, w - region.width);
    } else if (tall > wide) {
        region.height = w * size.height / size.width;
        region.top = std::clamp(face_cy - region.height / 2, 0.0, h - region.height);
    }
    return region;
}

// Rounds a frame to whole pixels that lie inside the picture. In a picture 1000 wide, a frame at
// 700.6 with width 300.2 starts at 701 and is held to 299 pixels.
PixelRect pixel_rect(const geometry::RectFx& frame, uint32_t picture_width,
                     uint32_t picture_height) {
    // The left and top sides are limited first: the unsigned subtractions for width and height
    // below would wrap if a side lay beyond the picture.
    const uint32_t left = std::min(round_to_u32(frame.x), picture_width);
    const uint32_t top = std::min(round_to_u32(frame.y), picture_height);
    const uint32_t width = std::min(picture_width - left, round_to_u32(frame.w));
    const uint32_t height = std::min(picture_height - top, round_to_u32(frame.h));
    return PixelRect{left, top, width, height};
}

namespace {

// copy_rgba (4) and copy_rgb (3).
template <size_t out_channels>
void copy_pixels(const Image& image, const PixelRect& rect, Image& out) {
    // The size fields of out are overwritten before those of image are read, so the two must be
    // different objects. A reused buffer may come in with any earlier size.
    out.width = rect.width;
    out.height = rect.height;
    out.channels = out_channels;
    grow_to(out.pixels, size_t{rect.width} * rect.height * out_channels);
    const size_t channels = image.channels;
    // Offsets are computed in size_t, since the byte count of a large picture can pass 32 bits.
    const size_t src_stride = size_t{image.width} * channels;
    uint8_t* dst = out.pixels.data();
    for (uint32_t row = 0; row < rect.height; ++row) {
        // The rectangle is not checked here: it must lie inside the picture, which pixel_rect and
        // the clamping in crop_portrait see to.
        const uint8_t* src = image.pixels.data() + (size_t{rect.top} + row) * src_stride +
                             size_t{rect.left} * channels;
        // With equal channel counts a row is copied in one go. Otherwise store_pixel converts
        // pixel by pixel, and src and dst advance by their own channel counts.
        if (channels == out_channels) {
            std::copy_n(src, size_t{rect.width} * out_channels, dst);
            dst += size_t{rect.width} * out_channels;
            continue;
        }
        for (uint32_t col = 0; col < rect.width; ++col, dst += out_channels, src += channels) {
            store_pixel<out_channels>(src, static_cast<uint32_t>(channels), dst);
        }
    }
}

}  // namespace

void copy_rgba(const Image& image, const PixelRect& rect, Image& out) {
    copy_pixels<4>(image, rect, out);
}

void copy_rgb(const Image& image, const PixelRect& rect, Image& out) {
    copy_pixels<3>(image, rect, out);
}

// Allocates a new picture on each call, where the overload above writes into one the caller can
// reuse.
Image copy_rgba(const Image& image, const PixelRect& rect) {
    Image out;
    copy_rgba(image, rect, out);
    return out;
}

// Finds the highest quality from 1 to top that fits, by bisection, assuming that whatever fits at
// one quality also fits at a lower one. The result is empty when even quality 1 is too large, and
// an error from fits ends the search at once. With top 10 and 6 the highest that fits, it tries
// 10, 5, 7 and 6.
Result<std::optional<int>> highest_fitting_quality(
    int top, const std::function<Result<bool>(int quality)>& fits) {
    top = std::clamp(top, 1, 100);
    // The top is tried first, so a picture that fits as asked costs a single call.
    Result<bool> fits_top = fits(top);
    if (!fits_top) return std::move(fits_top).error();
    if (*fits_top) return std::optional<int>{top};
    // From here on, fitting is a quality known to fit or 0, and too_large is one known not to. The
    // loop narrows the gap between them to 1.
    int fitting = 0;  // 0: none known
    int too_large = top;
    while (too_large - fitting > 1) {
        // The gap is at least 2 here, so the middle lies strictly between the two: quality 0 is
        // never tried and each step makes progress.
        const int middle = fitting + (too_large - fitting) / 2;
        Result<bool> fits_middle = fits(middle);
        if (!fits_middle) return std::move(fits_middle).error();
        (*fits_middle ? fitting : too_large) = middle;
    }
    return fitting == 0 ? std::optional<int>{} : std::optional<int>{fitting};
}

// Runs the quality search with real encodings and keeps the best bytes as it goes, so the winner
// is not encoded a second time. Finding nothing that fits is not an error: the result then has
// quality 0, which the caller must test. The settings are a copy, so the caller's quality stays as
// it was.
Result<FittedJpeg> encode_jpeg_within(const Image& image, JpegSettings settings,
                                      uint64_t max_bytes) {
    FittedJpeg best;
    auto fits = [&](int quality) -> Result<bool> {
        settings.quality = quality;
        ++best.encodes;
        Result<std::vector<uint8_t>> jpeg = encode_jpeg(image, settings);
        if (!jpeg) return std::move(jpeg).error();
        if (jpeg->size() > max_bytes) {
            // Each failure is at a lower quality than the one before it, so the last size stored
            // is that of the lowest failing quality. When nothing fits, that is quality 1.
            best.smallest_too_large = jpeg->size();
            return false;
        }
        if (quality > best.quality) {  // the search only climbs among fitting qualities
            best.bytes = std::move(jpeg).value();
            best.quality = quality;
        }
        return true;
    };
    // The quality found is used just for its error, since best already holds the matching bytes
    // and number.
    Result<std::optional<int>> quality = highest_fitting_quality(settings.quality, fits);
    if (!quality) return std::move(quality).error();
    return best;
}

std::string box_text(int64_t x, int64_t y, int64_t w, int64_t h) {
    return fmt::format("({}, {}, {}, {})", x, y, w, h);
}

// Built on the first call and kept until the program ends, so the reference can be held. C++
// guards the initialisation of a function's static, so first calls from several threads build it
// once.
const landmarks::Aligner& builtin_aligner() {
    // The built-in model is checked when the build embeds it: parsing it cannot fail.
    static const landmarks::Aligner aligner =
        std::move(landmarks::Aligner::create(landmarks::builtin_model())).value();
    return aligner;
}

std::optional<EyeLine> eye_line(const landmarks::Landmarks& points) {
    const double dx = double(points[landmarks::kRightEye].x) - points[landmarks::kLeftEye].x;
    const double dy = double(points[landmarks::kRightEye].y) - points[landmarks::kLeftEye].y;
    const double distance = std::sqrt(dx * dx + dy * dy);
    // Eyes at the same place have no direction, and dividing by the distance would give NaN. The
    // negated test also catches a NaN distance.
    if (!(distance > 0.0) || !std::isfinite(distance)) return std::nullopt;
    // The turn itself takes only the (correctly rounded) square root and divisions, the same on
    // every platform; the angle in degrees is for the logs, the report and the max_roll test.
    return EyeLine{std::atan2(dy, dx) * (180.0 / 3.14159265358979323846), distance, dx / distance,
                   dy / distance};
}

namespace {

// In degrees, to either side: beyond it crop_portrait leaves the crop unturned, unless the config
// sets another limit.
constexpr uint8_t kDefaultMaxRoll = 15;
// Counts the passes after the first alignment. The last of them averages over the framings, so
// raising the number adds cheap passes before it.
constexpr int kRefinements = 3;
constexpr uint32_t kViewSide = 320;  // pixels of the levelled view, which spans twice the face

// The face's box in the levelled view: its size as a share of the face's, and its shift as a
// share of the face's sides. The eye line the aligner finds moves with the box it is given (by half
// a degree, at times two, for a box 3 % smaller), so the last refinement takes the mean over these.
struct Framing {
    double size, dx, dy;
};
// The plain box must stay first, because the earlier passes use just that entry. The others come
// in opposed pairs, larger with smaller and left with right, so that their biases tend to cancel
// in the mean.
constexpr Framing kFramings[] = {
    {1.0, 0, 0},      {0.9, 0, 0},     {1.1, 0, 0},      {1.0, 0, -0.05},  {1.0, 0, 0.05},
    {1.0, -0.05, 0},  {1.0, 0.05, 0},  {0.95, 0, -0.03}, {1.05, 0, 0.03},
};

// The gray view of a `side` x `side` square centred on (cx, cy) whose axes run along (c, s),
// `scale` picture pixels per view pixel; each view pixel the mean of four bilinear samples (the
// picture's edge pixels repeated beyond it).
std::vector<uint8_t> levelled_view(const uint8_t* gray, uint32_t width, uint32_t height, double cx,
                                   double cy, double c, double s, double scale, uint32_t side) {
    // The gray picture needs at least one row and one column: the last valid indices below are its
    // sides less one.
    std::vector<uint8_t> view(size_t{side} * side);
    const double last_x = width - 1.0, last_y = height - 1.0;
    auto at = [&](double x, double y) {
        // Clamping before the floor is what repeats the edge pixels, and it also keeps the casts
        // to size_t away from negative numbers.
        x = std::clamp(x, 0.0, last_x);
        y = std::clamp(y, 0.0, last_y);
        const double fx = std::floor(x), fy = std::floor(y);
        const auto x0 = static_cast<size_t>(fx), y0 = static_cast<size_t>(fy);
        // On the last column or row the neighbour is the pixel itself. Its weight is 0 there, but
        // it is still read, so the index must be valid.
        const size_t x1 = std::min<size_t>(x0 + 1, width - 1),
                     y1 = std::min<size_t>(y0 + 1, height - 1);
        const double ax = x - fx, ay = y - fy;
        const double top = gray[y0 * width + x0] * (1 - ax) + gray[y0 * width + x1] * ax;
        const double bottom = gray[y1 * width + x0] * (1 - ax) + gray[y1 * width + x1] * ax;
        return top * (1 - ay) + bottom * ay;
    };
    for (uint32_t j = 0; j < side; ++j) {
        for (uint32_t i = 0; i < side; ++i) {
            double sum = 0;
            for (const double dv : {0.25, 0.75}) {
                for (const double du : {0.25, 0.75}) {
                    // The offset from the view's centre in picture pixels: with side 320 and scale
                    // 2, the first sample lies at (0.25 - 160) * 2 = -319.5.
                    const double u = (i + du - side / 2.0) * scale;
                    const double v = (j + dv - side / 2.0) * scale;
                    // The offset is turned along the axes and added to the centre. Subtracting 0.5
                    // goes from edge coordinates to pixel indices, where a whole number is a
                    // pixel's centre.
                    sum += at(cx + (u * c - v * s) - 0.5, cy + (u * s + v * c) - 0.5);
                }
            }
            // A mean of gray values stays between 0 and 255, so adding a half and flooring rounds
            // to nearest within a byte.
            view[size_t{j} * side + i] = static_cast<uint8_t>(std::floor(sum / 4 + 0.5));
        }
    }
    return view;
}

// The turned frame's corners in the upright picture, clockwise from the top left.
std::array<PointFx, 4> corners(const geometry::TurnedFrame& f) {
    std::array<PointFx, 4> out;
    const double su[4] = {-0.5, 0.5, 0.5, -0.5}, sv[4] = {-0.5, -0.5, 0.5, 0.5};
    for (size_t i = 0; i < 4; ++i) {
        // Takes each corner from the centre along the frame's own axes, by the same turn
        // levelled_view uses. The in_cut step of crop_portrait is its inverse.
        const double u = su[i] * f.w, v = sv[i] * f.h;
        out[i] = {f.cx + (u * f.cos - v * f.sin), f.cy + (u * f.sin + v * f.cos)};
    }
    return out;
}

}  // namespace

// A single alignment without refinement, for when the eyes help to measure the head but do not
// turn the frame. Nothing is returned when the aligner finds no points or the eyes coincide.
std::optional<FacePoints> face_points_once(const uint8_t* gray, uint32_t width, uint32_t height,
                                           const face::Face& face) {
    const std::optional<landmarks::Landmarks> points = builtin_aligner().align(
        gray, width, height,
        {face.x, face.y, static_cast<int32_t>(face.width), static_cast<int32_t>(face.height)});
    if (!points) return std::nullopt;
    const std::optional<EyeLine> line = eye_line(*points);
    if (!line) return std::nullopt;
    return FacePoints{*points, *line};
}

// Aligns the face once, then levels a view of it by the angle found, aligns again in that view and
// adds the turn that is left. The points and the eye distance stay those of the first alignment:
// the passes refine just the direction.
std::optional<FacePoints> face_points(const uint8_t* gray, uint32_t width, uint32_t height,
                                      const face::Face& face) {
    const landmarks::Aligner& aligner = builtin_aligner();
    const std::optional<landmarks::Landmarks> points = aligner.align(
        gray, width, height,
        {face.x, face.y, static_cast<int32_t>(face.width), static_cast<int32_t>(face.height)});
    if (!points) return std::nullopt;
    std::optional<EyeLine> line = eye_line(*points);
    if (!line) return std::nullopt;
    double c = line->cos, s = line->sin;
    const double cx = face.x + face.width / 2.0, cy = face.y + face.height / 2.0;
    const double span = 2.0 * std::max(face.width, face.height);
    // The view is never finer than the picture. A face of 100 pixels spans 200 and gets a view of
    // 200 at scale 1; one of 400 spans 800 and gets 320 at scale 2.5, where its box measures 160.
    const uint32_t side = std::min<uint32_t>(kViewSide, static_cast<uint32_t>(std::ceil(span)));
    const double scale = span / side;
    const double bw = face.width / scale, bh = face.height / scale;
    for (int pass = 0; pass < kRefinements; ++pass) {
        const std::vector<uint8_t> view =
            levelled_view(gray, width, height, cx, cy, c, s, scale, side);
        // The mean of the eye lines found in the face's box at a few sizes and places; the
        // passes before the last come near enough with the box alone.
        const size_t framings = pass + 1 == kRefinements ? std::size(kFramings) : 1;
        // Unit vectors are summed rather than angles: the direction of the sum is the mean turn.
        double sum_cos = 0, sum_sin = 0;
        for (const Framing& f : std::span(kFramings, framings)) {
            const auto w = static_cast<int32_t>(round_to_i64(bw * f.size));
            const auto h = static_cast<int32_t>(round_to_i64(bh * f.size));
            // The box is centred in the view, where the face's centre lies, and then shifted by
            // the framing's share of its sides.
            const landmarks::Box box{static_cast<int32_t>(side / 2) - w / 2 +
                                         static_cast<int32_t>(round_to_i64(bw * f.dx)),
                                     static_cast<int32_t>(side / 2) - h / 2 +
                                         static_cast<int32_t>(round_to_i64(bh * f.dy)),
                                     w, h};
            const std::optional<landmarks::Landmarks> again =
                aligner.align(view.data(), side, side, box);
            const std::optional<EyeLine> rest = again ? eye_line(*again) : std::nullopt;
            // A framing without an eye line is left out of the mean instead of failing the face.
            if (!rest) continue;
            sum_cos += rest->cos;
            sum_sin += rest->sin;
        }
        const double length = std::sqrt(sum_cos * sum_cos + sum_sin * sum_sin);
        // No framing gave an eye line, so the refinement stops and the axes reached by the passes
        // before it are used.
        if (!(length > 0)) break;
        // This turn is measured against the view's axes, so it is what remains after c and s: a
        // view levelled by 10 degrees with 1 degree left gives 11.
        const double rest_cos = sum_cos / length, rest_sin = sum_sin / length;
        // The turns added: the product of the two unit vectors, made unit again.
        const double nc = c * rest_cos - s * rest_sin, ns = s * rest_cos + c * rest_sin;
        const double norm = std::sqrt(nc * nc + ns * ns);
        c = nc / norm;
        s = ns / norm;
    }
    line->cos = c;
    line->sin = s;
    line->roll_degrees = std::atan2(s, c) * (180.0 / 3.14159265358979323846);
    return FacePoints{*points, *line};
}

// Cuts, sizes and encodes the portrait of the chosen face. The faces, the found points and the
// head must be in upright coordinates, and the last two must belong to the face choose_face picks
// from the same list. The review, head and verdict may be null. The review is filled step by step,
// so after an error it holds what was known until then. The verdict is written just when rules
// apply and the crop has an area, so a caller who reuses it must reset it first.
Result<CropOutcome> crop_portrait(const Image& image, std::span<const face::Face> faces,
                                  std::string_view name, const ProcConfig& config,
                                  Orientation orientation, std::span<const uint8_t> icc_profile,
                                  const std::optional<FacePoints>& found, PipelineBuffers& buffers,
                                  PictureReview* review, const HeadMeasure* head,
                                  std::optional<Verdict>* verdict) {
    const landmarks::Landmarks* points = found ? &found->points : nullptr;
    const UprightWalk upright = upright_walk(image, orientation);
    PLOG_DEBUG(log_target::img_proc, "[{}] size: {} {}", name, upright.width, upright.height);
    const std::optional<size_t> chosen = choose_face(faces);
    // Cleared before the early return below, so that a reused review does not show the faces or
    // marks of the picture before.
    if (review) {
        review->width = upright.width;
        review->height = upright.height;
        review->faces.clear();
        for (const face::Face& f : faces) review->faces.push_back(Box{f.x, f.y, f.width, f.height});
        review->chosen = chosen;
        review->eyes.reset();
        review->marks = {};
    }
    if (!chosen) {
        PLOG_WARN(log_target::img_proc, "{} face not found", name);
        return CropOutcome{NoFace{}};
    }
    const face::Face& face = faces[*chosen];
    const geometry::RectFx face_box{static_cast<double>(face.x), static_cast<double>(face.y),
                                    static_cast<double>(face.width),
                                    static_cast<double>(face.height)};
    PLOG_DEBUG(log_target::img_proc, "[{}] face: {}", name,
               box_text(face.x, face.y, face.width, face.height));

    const CropSettings settings = crop_settings(config);
    const EyeLine* eyes = found ? &found->eyes : nullptr;
    // The frame's axes along the eye line, when the eyes are to be levelled and can be.
    std::optional<std::pair<double, double>> level_axes;
    // The axes stay unset, and the crop upright, when levelling is off, the eyes were not found or
    // the head tilts too far to either side. The last two are logged, since the user asked for a
    // turn.
    if (config.level_eyes.value_or(false)) {
        const uint8_t max_roll = config.max_roll.value_or(kDefaultMaxRoll);
        if (!eyes) {
            PLOG_WARN(log_target::img_proc, "{} eyes not found: the crop is not turned", name);
        } else if (std::fabs(eyes->roll_degrees) > max_roll) {
            PLOG_WARN(log_target::img_proc,
                      "{} head tilted by {:.1f} degrees, more than max_roll {}: the crop is not "
                      "turned",
                      name, eyes->roll_degrees, max_roll);
        } else {
            level_axes = std::pair{eyes->cos, eyes->sin};
        }
    }
    // With a document, the frame from the measured head where it was measured.
    const std::optional<DocumentRules> rules = document_rules(config);
    std::optional<geometry::TurnedFrame> by_head;
    if (rules) {
        const std::optional<geometry::HeadPoints> places =
            head ? head_points(*head) : std::nullopt;
        if (places) {
            // The frame aims at the middle of each allowed band, leaving room for measuring errors
            // on both sides. Bands the rules do not have are passed on as absent.
            const geometry::PrintBands bands{
                rules->width_mm, rules->height_mm, rules->head_height_mm.middle(),
                rules->eye_height_mm ? std::optional<double>{rules->eye_height_mm->middle()}
                                     : std::nullopt,
                rules->crown_margin_mm ? std::optional<double>{rules->crown_margin_mm->middle()}
                                       : std::nullopt};
            // Without levelling the axes are (1, 0), an upright frame.
            const auto [c, s] = level_axes.value_or(std::pair{1.0, 0.0});
            by_head = geometry::head_frame(static_cast<double>(upright.width),
                                           static_cast<double>(upright.height), *places, bands, c,
                                           s);
        }
        if (!by_head) {
            PLOG_DEBUG(log_target::img_proc,
                       "[{}] head not measured: the frame follows the face box", name);
        }
    }
    // Set just when the crop is to be turned. Three ways lead on from here: a turned frame from
    // the head or the face box, an upright frame from the head, and an upright frame from the face
    // box.
    std::optional<geometry::TurnedFrame> turned;
    if (level_axes) {
        turned = by_head ? by_head
                         : geometry::turned_frame(static_cast<double>(upright.width),
                                                  static_cast<double>(upright.height), face_box,
                                                  level_axes->first, level_axes->second,
                                                  settings.zoom, settings.width_ratio,
                                                  settings.height_ratio,
                                                  settings.horizontal_offset,
                                                  settings.vertical_offset);
    }
    // The part of the cut that is the frame, for a frame set from the head: it lies on fractions
    // of pixels, which the resampling keeps.
    std::optional<SourceRegion> frame_in_cut;

    // The cut: the frame's own pixels, upright or turned.
    Image& cut = buffers.crop;  // RGB when upright, RGBA when turned
    uint32_t cut_width = 0, cut_height = 0;
    PixelRect rect{};  // an upright frame's place in the picture
    bool frame_moved = false;  // the frame was moved (or shrunk) to lie inside the picture
    // An upright frame's whole pixels as the cut.
    const auto cut_upright = [&](const PixelRect& r) {
        // The rectangle is in upright coordinates, which match the stored pixels just for this
        // orientation. For the others upright_rgb turns the wanted part alone, which spares
        // turning the whole picture.
        if (orientation == Orientation::top_left) {
            copy_rgb(image, r, cut);
        } else {
            upright_rgb(image, orientation, r.left, r.top, r.width, r.height, cut);
        }
        cut_width = r.width;
        cut_height = r.height;
    };
    // A turned frame implies level_axes, which implies that the eyes were found, so they can be
    // read below without a test.
    if (turned) {
        frame_moved = turned->not_fit;
        // A rounded box of the frame's centre and sides, as if it were not turned. It serves the
        // log and the review, and the pixels are cut from the exact frame.
        const Box frame_box{round_to_i64(turned->cx - turned->w / 2),
                            round_to_i64(turned->cy - turned->h / 2), round_to_i64(turned->w),
                            round_to_i64(turned->h)};
        PLOG_DEBUG(log_target::img_proc, "[{}] crop: {} turned by {:.2f} degrees", name,
                   box_text(frame_box.x, frame_box.y, frame_box.w, frame_box.h),
                   eyes->roll_degrees);
        const std::array<PointFx, 4> c = corners(*turned);
        if (review) {
            review->frame = frame_box;
            review->not_fit = turned->not_fit;
            review->marks.turned_frame = c;
        }
        if (turned->not_fit) {
            PLOG_WARN(log_target::img_proc, "{} - cropped frame doesn't fit", name);
        }
        // The pixels the cubic reads: the corners' bounds and two more on every side.
        double x0 = c[0].x, x1 = c[0].x, y0 = c[0].y, y1 = c[0].y;
        for (const PointFx& p : c) {
            x0 = std::min(x0, p.x);
            x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y);
            y1 = std::max(y1, p.y);
        }
        // Limits the value before the cast, since converting a negative double to an unsigned
        // integer is undefined.
        const auto clamp_to = [](double v, uint32_t side) {
            return static_cast<uint32_t>(std::clamp(v, 0.0, static_cast<double>(side)));
        };
        // Corners between x 100.3 and 299.6 give 100 - 2 = 98 on the left and 300 + 2 = 302 on the
        // right.
        const uint32_t left = clamp_to(std::floor(x0) - 2, upright.width);
        const uint32_t top = clamp_to(std::floor(y0) - 2, upright.height);
        const uint32_t right = clamp_to(std::ceil(x1) + 2, upright.width);
        const uint32_t bottom = clamp_to(std::ceil(y1) + 2, upright.height);
        const PixelRect around{left, top, right - left, bottom - top};
        // Overwrites the upright copy that measuring the head may have left in this buffer, so the
        // head must be measured before this function runs.
        if (orientation == Orientation::top_left) {
            copy_rgba(image, around, buffers.around);
        } else {
            upright_rgba(image, orientation, around.left, around.top, around.width, around.height,
                         buffers.around);
        }
        // Rounded to whole pixels but never to none. The small difference from the exact sides is
        // made up for wherever cut_width / turned->w appears below.
        cut_width = std::max<uint32_t>(1, round_to_u32(turned->w));
        cut_height = std::max<uint32_t>(1, round_to_u32(turned->h));
        // The frame is in coordinates of the full picture while the buffer holds just its
        // surroundings, so their left and top go along.
        cut_turned(buffers.around, around.left, around.top, *turned, cut_width, cut_height, cut);
        if (by_head) {
            frame_in_cut = SourceRegion{0, 0, static_cast<double>(cut_width),
                                        static_cast<double>(cut_height)};
        }
    } else if (by_head) {
        const geometry::RectFx frame{by_head->cx - by_head->w / 2, by_head->cy - by_head->h / 2,
                                     by_head->w, by_head->h};
        const Box frame_box{round_to_i64(frame.x), round_to_i64(frame.y), round_to_i64(frame.w),
                            round_to_i64(frame.h)};
        PLOG_DEBUG(log_target::img_proc, "[{}] crop: {}", name,
                   box_text(frame_box.x, frame_box.y, frame_box.w, frame_box.h));
        if (review) {
            review->frame = frame_box;
            review->not_fit = by_head->not_fit;
        }
        frame_moved = by_head->not_fit;
        if (by_head->not_fit) {
            PLOG_WARN(log_target::img_proc, "{} - cropped frame doesn't fit", name);
        }
        // The whole pixels the frame touches.
        const auto clamp_to = [](double v, uint32_t side) {
            return static_cast<uint32_t>(std::clamp(v, 0.0, static_cast<double>(side)));
        };
        // Rounded outwards, so that partly covered pixels are cut too. A frame at 10.4 with width
        // 100 takes pixels 10 to 111, and the frame then starts 0.4 into the cut.
        const uint32_t left = clamp_to(std::floor(frame.x), upright.width);
        const uint32_t top = clamp_to(std::floor(frame.y), upright.height);
        const uint32_t right = clamp_to(std::ceil(frame.x + frame.w), upright.width);
        const uint32_t bottom = clamp_to(std::ceil(frame.y + frame.h), upright.height);
        rect = PixelRect{left, top, right - left, bottom - top};
        cut_upright(rect);
        // The limits keep the region inside the cut where the frame reaches past the picture's
        // edge and the clamping above has taken pixels away.
        const double fx = std::max(0.0, frame.x - left), fy = std::max(0.0, frame.y - top);
        frame_in_cut = SourceRegion{fx, fy, std::min(frame.w, cut_width - fx),
                                    std::min(frame.h, cut_height - fy)};
    } else {
        const geometry::Crop crop = geometry::compute_crop(
            static_cast<double>(upright.width), static_cast<double>(upright.height), face_box,
            settings.zoom, settings.width_ratio, settings.height_ratio, settings.horizontal_offset,
            settings.vertical_offset);
        const geometry::RectFx& frame = crop.frame;
        const Box frame_box{round_to_i64(frame.x), round_to_i64(frame.y), round_to_i64(frame.w),
                            round_to_i64(frame.h)};
        PLOG_DEBUG(log_target::img_proc, "[{}] crop: {}", name,
                   box_text(frame_box.x, frame_box.y, frame_box.w, frame_box.h));
        if (review) {
            review->frame = frame_box;
            review->not_fit = crop.not_fit;
        }
        frame_moved = crop.not_fit;
        if (crop.not_fit) {
            PLOG_WARN(log_target::img_proc, "{} - cropped frame doesn't fit", name);
        }
        // This frame is rounded to whole pixels and frame_in_cut stays unset, so for an output
        // size output_region trims the cut to the right proportions.
        rect = pixel_rect(frame, upright.width, upright.height);
        cut_upright(rect);
    }
    // A place in the upright picture (left edge at 0) in the cut's pixels.
    const auto in_cut = [&](double x, double y) {
        if (!turned) return PointFx{x - rect.left, y - rect.top};
        // The inverse of the turn in corners: the distance from the frame's centre is measured
        // along the frame's axes, counted from its top left corner and scaled to the cut's whole
        // pixels.
        const double dx = x - turned->cx, dy = y - turned->cy;
        const double u = dx * turned->cos + dy * turned->sin;
        const double v = -dx * turned->sin + dy * turned->cos;
        return PointFx{(u + turned->w / 2) * (cut_width / turned->w),
                       (v + turned->h / 2) * (cut_height / turned->h)};
    };

    // An error in the asked size surfaces here, document_rules having passed over it silently.
    Result<std::optional<OutputSize>> size = output_size(config);
    if (!size) {
        return std::move(size).error();
    }
    // A size from the config wins over the print size of the document.
    if (rules && !*size) *size = print_size(*rules);
    // Points at the cut until a resize succeeds, then at the sized picture. Both live in the
    // caller's buffers, so the pointer holds through the encoding.
    const Image* encoded = &cut;
    SourceRegion region{0, 0, static_cast<double>(cut_width), static_cast<double>(cut_height)};
    uint32_t out_width = cut_width, out_height = cut_height;
    double enlargement_done = 1;
    // An empty cut is left to the encoder, which refuses it as it does without an output size.
    if (*size && cut_width > 0 && cut_height > 0) {
        const PointFx face_centre =
            in_cut(face_box.x + face_box.w / 2, face_box.y + face_box.h / 2);
        // A frame set from the head is resampled whole, because trimming it would change the
        // head's share of the print. A frame from the face box is trimmed around the face.
        region = frame_in_cut ? *frame_in_cut
                              : output_region(cut_width, cut_height, **size, face_centre.x,
                                              face_centre.y);
        // A small face blown up to the output size makes a blurred photo an office rejects.
        const double enlargement =
            std::max((*size)->width / region.width, (*size)->height / region.height);
        // Passing the limit warns and marks the review, but the crop is still made. The larger of
        // the two axes counts: an output 600 wide from a region 200 wide is enlarged 3 times.
        const bool over_enlarged = config.max_enlargement && enlargement > *config.max_enlargement;
        if (over_enlarged) {
            PLOG_WARN(log_target::img_proc,
                      "{} - frame enlarged {:.2f} times to the output size, more than "
                      "max_enlargement {}",
                      name, enlargement, *config.max_enlargement);
        }
        enlargement_done = enlargement;
        if (review) {
            review->enlargement = enlargement;
            review->over_enlarged = over_enlarged;
        }
        if (Status s = resample(cut, region, (*size)->width, (*size)->height, buffers.sized,
                                buffers.reduced);
            !s) {
            return std::move(s).error();
        }
        encoded = &buffers.sized;
        out_width = (*size)->width;
        out_height = (*size)->height;
    }
    if (review && points && eyes && out_width > 0 && out_height > 0) {
        // Points are pixel centres: pixel k spans k to k + 1.
        const auto in_crop = [&](const landmarks::Point& p) {
            // A point goes from the upright picture to the cut, then to the region within it, and
            // last to output pixels. The review's measures thus describe the finished crop.
            const PointFx c = in_cut(p.x + 0.5, p.y + 0.5);
            return PointFx{(c.x - region.left) * (out_width / region.width),
                           (c.y - region.top) * (out_height / region.height)};
        };
        EyeMeasures m;
        for (size_t i = 0; i < 5; ++i) m.points[i] = {(*points)[i].x, (*points)[i].y};
        m.roll_degrees = eyes->roll_degrees;
        m.eye_distance_px = eyes->distance;
        const PointFx l = in_crop((*points)[landmarks::kLeftEye]);
        const PointFx r = in_crop((*points)[landmarks::kRightEye]);
        m.crop_eye_distance_px = std::hypot(r.x - l.x, r.y - l.y);
        // A share of the output's height counted from the bottom: eyes at a mean y of 180 in a
        // crop 600 high give 1 - 0.3 = 0.7.
        m.eye_line_height = 1.0 - ((l.y + r.y) / 2) / out_height;
        // The face box's height as a share of the output's. A face 200 high in a region 400 high
        // fills 0.5, whatever the output size. For a turned cut the height is first scaled to the
        // cut's rounded pixels.
        m.face_height = face_box.h * (out_height / region.height) *
                        (turned ? cut_height / turned->h : 1.0) / out_height;
        m.turned = turned.has_value();
        m.output_sized = size->has_value();
        review->eyes = m;
        // The marks count from the pixels' edges, as the head's lines do, while the points in the
        // measures stay pixel centres.
        for (const PointFx& p : m.points) review->marks.points.push_back({p.x + 0.5, p.y + 0.5});
    }
    if (rules && verdict && out_width > 0 && out_height > 0 && region.width > 0 &&
        region.height > 0) {
        // What the crop shows, in the upright picture: the part `region` of the cut.
        CropFacts facts;
        if (head) facts.head = *head;
        if (turned) {
            // A copy for its axes, which hold for the part shown too. Its centre and sides are
            // replaced below.
            geometry::TurnedFrame shown = *turned;
            const double scale_x = turned->w / cut_width, scale_y = turned->h / cut_height;
            // The distance of the region's centre from the frame's centre along the frame's axes,
            // back in picture pixels. When the region is the whole cut this is 0, and the shown
            // frame equals the turned one.
            const double u = (region.left + region.width / 2) * scale_x - turned->w / 2;
            const double v = (region.top + region.height / 2) * scale_y - turned->h / 2;
            shown.cx = turned->cx + u * turned->cos - v * turned->sin;
            shown.cy = turned->cy + u * turned->sin + v * turned->cos;
            shown.w = region.width * scale_x;
            shown.h = region.height * scale_y;
            facts.frame = crop_frame(shown);
        } else {
            facts.frame = crop_frame(geometry::RectFx{rect.left + region.left, rect.top + region.top,
                                                      region.width, region.height});
        }
        facts.moved_inside = frame_moved;
        facts.output_width = out_width;
        facts.output_height = out_height;
        facts.dpi = rules->dpi;
        // Stays 1 when no resampling was done.
        facts.enlargement = enlargement_done;
        if (points) {
            facts.left_eye = {(*points)[landmarks::kLeftEye].x, (*points)[landmarks::kLeftEye].y};
            facts.right_eye = {(*points)[landmarks::kRightEye].x,
                               (*points)[landmarks::kRightEye].y};
        }
        *verdict = judge_crop(*rules, facts);
    }
    JpegSettings jpeg_settings;
    jpeg_settings.quality = settings.jpg_quality;
    jpeg_settings.icc_profile = icc_profile;
    // The rules' dpi already includes one set in the config, so it goes first. 0 stands for no dpi
    // given.
    jpeg_settings.dpi = rules ? static_cast<uint16_t>(rules->dpi) : config.dpi.value_or(0);
    FittedJpeg jpeg;
    if (config.max_file_kb) {
        // A kB is 1000 bytes here: a limit of 240 allows 240000 bytes.
        const uint64_t max_bytes = uint64_t{*config.max_file_kb} * 1000;
        Result<FittedJpeg> fitted = encode_jpeg_within(*encoded, jpeg_settings, max_bytes);
        if (!fitted) {
            return std::move(fitted).error();
        }
        jpeg = std::move(fitted).value();
        // A large profile (a camera's or an editor's can take hundreds of kB) must not fail a
        // photo whose pixels fit: its colours are then read as sRGB, close for most photos.
        if (jpeg.quality == 0 && !jpeg_settings.icc_profile.empty()) {
            // The whole search is run again without the profile, since the bytes saved may allow a
            // much higher quality than the lowest.
            JpegSettings bare = jpeg_settings;
            bare.icc_profile = {};
            Result<FittedJpeg> without = encode_jpeg_within(*encoded, bare, max_bytes);
            if (!without) {
                return std::move(without).error();
            }
            // If this does not fit either, the first result stays, and the test for quality 0
            // below reports the failure.
            if (without->quality != 0) {
                PLOG_WARN(log_target::img_proc,
                          "{} - the crop fits in max_file_kb {} only without its colour profile "
                          "({} bytes): written without it",
                          name, *config.max_file_kb, jpeg_settings.icc_profile.size());
                // Adds the encodings of the first search, so the log shows the full cost.
                without->encodes += jpeg.encodes;
                jpeg = std::move(without).value();
            }
        }
        if (jpeg.quality == 0) {
            return make_error(fmt::format(
                "the crop does not fit in max_file_kb {} ({} bytes): it takes {} bytes even at "
                "JPEG quality 1",
                *config.max_file_kb, max_bytes, jpeg.smallest_too_large));
        }
        PLOG_DEBUG(log_target::img_proc, "[{}] crop quality: {}, {} bytes ({} encodings)", name,
                   jpeg.quality, jpeg.bytes.size(), jpeg.encodes);
    } else {
        Result<std::vector<uint8_t>> encoded_jpeg = encode_jpeg(*encoded, jpeg_settings);
        if (!encoded_jpeg) {
            return std::move(encoded_jpeg).error();
        }
        jpeg.bytes = std::move(encoded_jpeg).value();
        // Recorded within 1 to 100, the range the search under a size limit also keeps to.
        jpeg.quality = std::clamp(settings.jpg_quality, 1, 100);
    }
    // The size is read before the bytes are moved into the outcome below.
    if (review) {
        review->quality = jpeg.quality;
        review->file_bytes = jpeg.bytes.size();
    }
    return CropOutcome{std::move(jpeg.bytes)};
}

Result<CropOutcome> crop_portrait(const Image& image, std::span<const face::Face> faces,
                                  std::string_view name, const ProcConfig& config,
                                  Orientation orientation,
                                  const std::optional<FacePoints>& points) {
    // Fresh buffers for a single crop, and no colour profile. A caller with many pictures gains by
    // the overload that takes its own buffers.
    PipelineBuffers buffers;
    return crop_portrait(image, faces, name, config, orientation, {}, points, buffers);
}

namespace {

// The head of the face `box` on the upright picture. A network that fails leaves it unmeasured (a
// Debug line says why).
std::optional<HeadMeasure> measure_chosen_head(const Image& image, Orientation orientation,
                                               std::string_view name, const Box& face,
                                               const FacePoints& points, HeadNetworks& networks,
                                               PipelineBuffers& buffers) {
    // The network is shown the picture the right way up, because the face box and eyes given with
    // it are in upright coordinates. A turned picture is copied whole into buffers.around, which a
    // turned crop overwrites later.
    const Image* upright = &image;
    if (orientation != Orientation::top_left) {
        const UprightWalk walk = upright_walk(image, orientation);
        upright_rgb(image, orientation, 0, 0, walk.width, walk.height, buffers.around);
        upright = &buffers.around;
    }
    const auto& left = points.points[landmarks::kLeftEye];
    const auto& right = points.points[landmarks::kRightEye];
    Result<HeadMeasure> found =
        find_head(networks, *upright, face, {left.x, left.y}, {right.x, right.y});
    if (!found) {
        PLOG_DEBUG(log_target::img_proc, "[{}] head not measured: {}", name,
                   found.error().message);
        return std::nullopt;
    }
    return std::move(found).value();
}

// The head in the review, with its crown and chin as two lines for the thumbnail.
void review_head(HeadMeasure head, PictureReview& review) {
    // Needs a chosen face in the review, which the caller checks. It must come after
    // crop_portrait, which clears the marks.
    const Box& face = review.faces[*review.chosen];
    const double from = static_cast<double>(face.x), to = static_cast<double>(face.x + face.w);
    // The mesh's points are pixel centres; the thumbnail's marks count from the pixels' edges.
    for (const std::optional<double>& y : {head.crown_y, head.chin_y}) {
        if (y) review.marks.head_lines.push_back({PointFx{from, *y + 0.5}, PointFx{to, *y + 0.5}});
    }
    review.head = std::move(head);
}

}  // namespace

// Runs one picture from its bytes to its crop. The buffers are overwritten on each call, so calls
// running at the same time need their own. Review, head and verdict may be null: without head
// networks the frame follows the face box even when a document is set.
Result<CropOutcome> process_image(std::span<const uint8_t> bytes, std::string_view name,
                                  face::FaceDetector& detector, const ProcConfig& config,
                                  PipelineBuffers& buffers, PictureReview* review,
                                  HeadNetworks* head, std::optional<Verdict>* verdict) {
    // Done before anything can fail, so a caller never reads the verdict of an earlier picture.
    if (verdict) verdict->reset();
    Image& image = buffers.picture;
    if (Status decoded = decode_image(bytes, image, buffers.profile); !decoded) {
        return std::move(decoded).error();
    }
    if (!buffers.profile.left_out.empty()) {
        PLOG_DEBUG(log_target::img_proc, "[{}] colour profile left out: {}", name,
                   buffers.profile.left_out);
    }
    // The crop is an RGB JPEG: it carries only a profile of RGB colours.
    std::span<const uint8_t> crop_icc = buffers.profile.icc;
    // A profile that does not suit the crop is dropped with a Debug line, and the crop is written
    // without one.
    if (!crop_icc.empty()) {
        if (std::optional<std::string> reason = crop_profile_left_out(crop_icc)) {
            PLOG_DEBUG(log_target::img_proc, "[{}] colour profile left out: {}", name, *reason);
            crop_icc = {};
        }
    }
    // Everything after this works on the picture as it is meant to be seen.
    const Orientation orientation = read_exif_orientation(bytes);
    std::vector<face::Face> faces;
    // Leaves the gray upright picture in buffers.gray, except for a stored upright picture of one
    // channel, whose own pixels serve. The alignment below must make the same choice.
    if (orientation != Orientation::top_left) {
        upright_gray(image, orientation, buffers.gray);
        const UprightWalk upright = upright_walk(image, orientation);
        faces = detector.detect(buffers.gray.data(), upright.width, upright.height);
    } else if (image.channels == 1) {  // already the grayscale copy
        faces = detector.detect(image.pixels.data(), image.width, image.height);
    } else {
        to_gray(image, buffers.gray);  // needed for detection only
        faces = detector.detect(buffers.gray.data(), image.width, image.height);
    }
    // Faces are found in the colours the detector always read; the crop and the thumbnail show
    // the picture's real ones. The crop then carries no profile: viewers read one without as sRGB.
    // A picture without a face is moved aside as it is: its profile costs nothing.
    if (!buffers.profile.cmyk.empty() && choose_face(faces)) {
        // A failed conversion does not stop the picture: the crop goes on with the colours as
        // decoded.
        if (Status converted = cmyk_to_srgb(buffers.profile.cmyk, buffers.profile.icc, image);
            !converted) {
            PLOG_DEBUG(log_target::img_proc, "[{}] CMYK colours left unconverted: {}", name,
                       converted.error().message);
        } else {
            PLOG_DEBUG(log_target::img_proc, "[{}] CMYK colours converted to sRGB by the profile",
                       name);
        }
    }
    // The chosen face's five points, when something uses them.
    const bool by_head = document_rules(config).has_value();
    // The same call crop_portrait makes on the same list, so the points and the head measured
    // below belong to the face it crops.
    const std::optional<size_t> chosen = choose_face(faces);
    std::optional<FacePoints> points;
    if (config.level_eyes.value_or(false) || review || by_head) {
        if (chosen) {
            const UprightWalk upright = upright_walk(image, orientation);
            // For a one-channel upright picture this call has not filled buffers.gray, which may
            // still hold an earlier picture.
            const uint8_t* gray = orientation == Orientation::top_left && image.channels == 1
                                      ? image.pixels.data()
                                      : buffers.gray.data();
            // A frame set from the head needs the eyes only to place the face mesh, which finds
            // its own: one alignment does (the refinements cost some 15 ms a face); turned
            // level, the frame follows the refined eye line as without a document.
            points = by_head && !config.level_eyes.value_or(false)
                         ? face_points_once(gray, upright.width, upright.height, faces[*chosen])
                         : face_points(gray, upright.width, upright.height, faces[*chosen]);
        }
    }
    // The chosen face's head: for the review, and for the frame with a document.
    std::optional<HeadMeasure> measured;
    // Points exist just when a face was chosen, so the index below needs no test of its own.
    if ((review || by_head) && head && points) {
        const face::Face& f = faces[*chosen];
        measured = measure_chosen_head(image, orientation, name, Box{f.x, f.y, f.width, f.height},
                                       *points, *head, buffers);
    }
    // The head is passed by pointer and is moved into the review afterwards, so that move must
    // stay below this call.
    Result<CropOutcome> outcome = crop_portrait(image, faces, name, config, orientation, crop_icc,
                                                points, buffers, review,
                                                measured ? &*measured : nullptr, verdict);
    // The review keeps its own copy, and the caller's verdict stays usable.
    if (review && verdict && *verdict) review->verdict = **verdict;
    if (review && measured && review->chosen) review_head(std::move(*measured), *review);
    // Runs whatever the outcome was, so a picture without a face, or one whose crop failed, still
    // gets its thumbnail.
    if (review) {
        // A picture without a thumbnail is still reviewed by its facts.
        Result<Thumbnail> thumbnail = make_thumbnail(image, orientation, review->faces,
                                                     review->chosen, review->frame, review->marks);
        if (thumbnail) review->thumbnail = std::move(thumbnail).value();
    }
    return outcome;
}

Result<CropOutcome> process_image(std::span<const uint8_t> bytes, std::string_view name,
                                  face::FaceDetector& detector, const ProcConfig& config) {
    // Fresh buffers for a single picture, with neither review nor verdict. For many pictures the
    // overload above can reuse its buffers and head networks.
    PipelineBuffers buffers;
    HeadNetworks head;  // loaded only when a document asks for the head
    return process_image(bytes, name, detector, config, buffers, nullptr, &head);
}

}  // namespace portrayer::img_proc
