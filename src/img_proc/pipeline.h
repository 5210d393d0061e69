// The portrait crop pipeline: picture bytes in, identity-photo JPEG bytes out. Decode, turn upright
// by the EXIF orientation, grayscale copy, face detection, a CMYK picture's colours converted to
// sRGB through its profile, the largest face, the crop frame around it, the RGBA copy of the frame
// and JPEG encoding with the profile when it is an RGB one. Touches no files; logs with the target
// portrayer::img_proc.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "face/detector.h"
#include "geometry/geometry.h"
#include "img_proc/codec.h"
#include "img_proc/document.h"
#include "img_proc/head.h"
#include "img_proc/orientation.h"
#include "img_proc/proc_config.h"
#include "img_proc/resample.h"
#include "img_proc/thumbnail.h"
#include "img_proc/verdict.h"
#include "landmarks/aligner.h"
#include "platform/error.h"

namespace portrayer::img_proc {

// The detector found no face; nothing was encoded.
struct NoFace {
    bool operator==(const NoFace&) const = default;
};

// The JPEG file content of the crop, or no face.
using CropOutcome = std::variant<std::vector<uint8_t>, NoFace>;

// Where the chosen face's eyes are, estimated from its five points (the head's top is not found).
struct EyeMeasures {
    std::array<PointFx, 5> points;  // the five points in the upright picture (pixel centres)
    // The eye line's angle in degrees: positive when the eye on the picture's right is lower
    // (the head leans to the picture's right).
    double roll_degrees = 0;
    double eye_distance_px = 0;       // between the eye centres, in the upright picture's pixels
    double crop_eye_distance_px = 0;  // the same in the crop's pixels
    double eye_line_height = 0;  // the eye centres' midpoint above the crop's bottom / its height
    double face_height = 0;      // the face box's height / the crop's height
    bool turned = false;         // the frame was turned to level the eyes
    bool output_sized = false;   // the crop has a configured output size
    bool operator==(const EyeMeasures&) const = default;
};

// What a review of the run shows of one picture beside its crop; made only when asked for.
struct PictureReview {
    uint32_t width = 0;  // the upright picture's size; 0 when it was not decoded
    uint32_t height = 0;
    std::vector<Box> faces;        // in the detector's order
    std::optional<size_t> chosen;  // the face the frame was put around
    std::optional<Box> frame;      // rounded as the "crop:" log line shows it
    bool not_fit = false;          // the frame was moved (or shrunk) to fit the picture
    std::optional<EyeMeasures> eyes;  // when the chosen face's points were found
    ThumbnailMarks marks;             // the points and a turned frame, for the thumbnail
    Thumbnail thumbnail;           // no bytes when none could be made
    std::string error;             // why the pipeline failed on the picture, if it did
    int quality = 0;               // the crop's JPEG quality; 0 when none was encoded
    uint64_t file_bytes = 0;       // the crop's file size
    // How many times the frame was enlarged to the output size (below 1: reduced); set only with
    // an output size. `over_enlarged`: more than max_enlargement.
    std::optional<double> enlargement = {};
    bool over_enlarged = false;
    // The chosen face's head (crown, chin, mesh), when head measures were asked for.
    std::optional<HeadMeasure> head = {};
    // Whether the crop meets the configured document's rules; only with a document.
    std::optional<Verdict> verdict = {};
    bool operator==(const PictureReview&) const = default;
};

// A worker's picture-sized buffers, kept from one picture to the next: a picture no larger than
// one seen before takes no fresh memory, and none of them is zero-filled only to be overwritten.
// Each buffer only grows (grow_to), so a worker keeps the largest picture's worth.
struct PipelineBuffers {
    Image picture;              // decoded, as stored
    ColourProfile profile;      // the picture's colour profile (and a CMYK picture's samples)
    std::vector<uint8_t> gray;  // the upright grayscale copy the detector reads
    Image crop;                 // the frame as RGB (RGBA when turned), for the encoder
    Image sized;                // the crop resampled to the configured output size
    Image reduced;              // the crop's first reduction by whole blocks, for the resample
    Image around;               // the RGBA pixels around a turned frame, which it is cut from
};

// Runs the whole pipeline on one picture with this worker's detector and buffers. `name` names the
// picture in log lines only. Errors carry the decoder's or encoder's message. With `review`, also
// fills it in (all but `error`), the thumbnail made from the decoded picture. `head` are the
// worker's networks for the head's measure: with a review they measure the chosen face's head for
// it, and with a document (document_rules) the frame is set from that head; without them such a
// frame falls back to the face box. With a document and `verdict`, sets it to the written crop's
// verdict (judge_crop).
Result<CropOutcome> process_image(std::span<const uint8_t> bytes, std::string_view name,
                                  face::FaceDetector& detector, const ProcConfig& config,
                                  PipelineBuffers& buffers, PictureReview* review = nullptr,
                                  HeadNetworks* head = nullptr,
                                  std::optional<Verdict>* verdict = nullptr);
// The same with buffers of its own.
Result<CropOutcome> process_image(std::span<const uint8_t> bytes, std::string_view name,
                                  face::FaceDetector& detector, const ProcConfig& config);

// The eye line of five points: its angle in degrees (positive when the eye on the picture's right
// is lower) and the eyes' distance; std::nullopt when the eyes coincide.
struct EyeLine {
    double roll_degrees;
    double distance;
    double cos;  // the unit vector from the eye on the left to the eye on the right
    double sin;
};
std::optional<EyeLine> eye_line(const landmarks::Landmarks& points);

// A face's five points and its eye line.
struct FacePoints {
    landmarks::Landmarks points;  // on the upright picture
    // The eye line of the points, its angle refined: the aligner starts from an upright mean face
    // and falls short on a tilted head (by about a fifth of the tilt), so it is run again on a
    // view of the face turned level by its first answer, and the turns are added.
    EyeLine eyes;
};
// The five points of one alignment in the face's box, without the refinements.
std::optional<FacePoints> face_points_once(const uint8_t* gray, uint32_t width, uint32_t height,
                                           const face::Face& face);
// The points of `face` on an 8-bit gray upright picture; std::nullopt when the aligner finds none.
std::optional<FacePoints> face_points(const uint8_t* gray, uint32_t width, uint32_t height,
                                      const face::Face& face);

// The steps after detection, given the decoded picture and the detector's faces: the size line,
// the face choice, the frame, the crop (copied into buffers.crop, resampled into buffers.sized
// when the configuration sets an output size) and its encoding with `icc_profile`. The faces, the
// size and the frame are those of the upright picture; `image` is stored in `orientation`.
// `points` are the chosen face's landmarks (face_points): with level_eyes the frame is turned by
// their eye line (within max_roll). With `review`, records the size, the faces, the choice, the
// frame and the eye measures there.
// With document_rules, `head` (the chosen face's measure) sets the frame when its crown and chin
// were found (head_points); otherwise the frame is the face box's, at the print's proportions.
Result<CropOutcome> crop_portrait(const Image& image, std::span<const face::Face> faces,
                                  std::string_view name, const ProcConfig& config,
                                  Orientation orientation, std::span<const uint8_t> icc_profile,
                                  const std::optional<FacePoints>& points, PipelineBuffers& buffers,
                                  PictureReview* review = nullptr,
                                  const HeadMeasure* head = nullptr,
                                  std::optional<Verdict>* verdict = nullptr);
Result<CropOutcome> crop_portrait(const Image& image, std::span<const face::Face> faces,
                                  std::string_view name, const ProcConfig& config,
                                  Orientation orientation = Orientation::top_left,
                                  const std::optional<FacePoints>& points = {});

// The landmark aligner on the built-in model, shared by every worker (it keeps no state).
const landmarks::Aligner& builtin_aligner();

// ---- pure parts, exposed for tests and tools


// The highest quality from 1 to `top` whose encoding `fits` (true: it fits, or the encoder's
// error), on the assumption that a file grows with its quality; std::nullopt when quality 1 does
// not fit. `top` is tried first, as most pictures fit at it; then a bisection between the highest
// quality known to fit (none at first) and the lowest known not to. The answer fits, and the
// quality above it does not (or is above `top`): at most 1 + ceil(log2(top)) calls, the same calls
// for the same answers.
Result<std::optional<int>> highest_fitting_quality(
    int top, const std::function<Result<bool>(int quality)>& fits);

// A JPEG whose quality was chosen for its size.
struct FittedJpeg {
    std::vector<uint8_t> bytes;
    int quality = 0;                  // 0: not even quality 1 fits, and there are no bytes
    int encodes = 0;                  // how many encodings the search took
    uint64_t smallest_too_large = 0;  // the size at the lowest quality tried that did not fit
};

// encode_jpeg at the highest quality not above settings.quality (clamped into 1..100) whose file
// holds at most `max_bytes`, the colour profile included. Errors are the encoder's.
Result<FittedJpeg> encode_jpeg_within(const Image& image, JpegSettings settings,
                                      uint64_t max_bytes);

// The configuration values the pipeline uses, defaults in place. When both output sides are set,
// they are the frame's proportions (width_ratio and height_ratio).
struct CropSettings {
    double zoom;
    double width_ratio;
    double height_ratio;
    double horizontal_offset;
    double vertical_offset;
    int jpg_quality;
};
CropSettings crop_settings(const ProcConfig& config);

// The crop's size when the configuration fixes it.
struct OutputSize {
    uint32_t width;
    uint32_t height;

    bool operator==(const OutputSize&) const = default;
};

// The largest side a JPEG file can have in the encoder.
inline constexpr uint32_t kMaxJpegSide = 65500;

// std::nullopt when neither output_width nor output_height is set: the crop keeps the frame's
// pixels. Both set: that size. One set: the other follows the frame's proportions, width_ratio :
// height_ratio (defaults in place), rounded half away from zero. Errors: both set along with a
// width_ratio or height_ratio of other proportions; a side that comes out below 1 or above
// kMaxJpegSide, or an output of more than kMaxImagePixels pixels.
Result<std::optional<OutputSize>> output_size(const ProcConfig& config);

// A print size in millimetres at `dpi` as pixels: mm / 25.4 x dpi, rounded half away from zero
// (35 mm at 300 dpi: 413). Saturates like round_to_u32.
uint32_t print_pixels(double mm, uint32_t dpi);

// The rules the crops follow: the document's, its dpi replaced by `dpi` and its bands by the
// band fields that are set; without a document, rules named "custom" from head_height_mm and the
// other bands, with the print size of print_width_mm / print_height_mm or of the output size at
// `dpi`. std::nullopt with neither a document nor head_height_mm (or with an unknown document, or
// without a print size, which the file's reader refuses).
std::optional<DocumentRules> document_rules(const ProcConfig& config);

// The crop's size in pixels for `rules`: its print size at its dpi (print_pixels).
OutputSize print_size(const DocumentRules& rules);

// The places of a measured head that frame it (geometry::head_frame), from pixel centres to the
// frame's pixel edges: the crown on the face's forehead column, the mesh's chin, the eye line's
// middle (the mean of the mesh's eye corners) and the midline (forehead and chin). std::nullopt
// when the head cannot frame the crop: the crown or chin not found, the crown cut by the
// picture's top, no mesh or one of a presence below min_mesh_presence.
std::optional<geometry::HeadPoints> head_points(const HeadMeasure& head);

// The part of a cut_width x cut_height crop (in its own pixels) that is resampled to `size`: the
// whole crop when it has the output's proportions; otherwise the crop trimmed to them, the trimmed
// side centred on the face's centre (face_cx, face_cy) as far as the crop allows. The face is then
// scaled alike in both directions, never stretched.
SourceRegion output_region(uint32_t cut_width, uint32_t cut_height, const OutputSize& size,
                           double face_cx, double face_cy);

// The largest face by width x height as an unsigned 32-bit product (wrapping); among equal areas
// the last one in the list. std::nullopt for an empty list.
std::optional<size_t> choose_face(std::span<const face::Face> faces);

// Round to nearest, halves away from zero, then convert with saturation; not-a-number gives 0.
int64_t round_to_i64(double value);
uint32_t round_to_u32(double value);

// A rectangle of whole pixels inside the picture; may be empty.
struct PixelRect {
    uint32_t left;
    uint32_t top;
    uint32_t width;
    uint32_t height;

    bool operator==(const PixelRect&) const = default;
};

// The frame as whole pixels, clamped into a picture_width x picture_height picture.
PixelRect pixel_rect(const geometry::RectFx& frame, uint32_t picture_width,
                     uint32_t picture_height);

// A copy of `rect` (inside the picture) as 8-bit RGBA; gray becomes equal R, G and B, alpha is 255
// where the source has none.
Image copy_rgba(const Image& image, const PixelRect& rect);
// The same into `out`, whose pixel buffer is reused (grow_to).
void copy_rgba(const Image& image, const PixelRect& rect, Image& out);
// The same as 8-bit RGB, any alpha left out: what an upright crop needs, as the encoder ignores
// alpha (a quarter less to copy and to resample).
void copy_rgb(const Image& image, const PixelRect& rect, Image& out);

// "(x, y, w, h)" as the log lines show a box.
std::string box_text(int64_t x, int64_t y, int64_t w, int64_t h);

}  // namespace portrayer::img_proc
