#include "img_proc/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "img_proc/colour.h"
#include "platform/log.h"

namespace portrayer::img_proc {

namespace {

constexpr uint32_t kDefaultWidthRatio = 3;
constexpr uint32_t kDefaultHeightRatio = 4;

}  // namespace

CropSettings crop_settings(const ProcConfig& config) {
    // A fixed output size gives the frame its proportions (output_size refuses other ratios).
    const bool sized = config.output_width && config.output_height;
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

std::optional<size_t> choose_face(std::span<const face::Face> faces) {
    if (faces.empty()) {
        return std::nullopt;
    }
    // uint32_t * uint32_t is computed in 32 bits and wraps.
    auto area = [](const face::Face& f) -> uint32_t { return f.width * f.height; };
    size_t chosen = 0;
    for (size_t i = 1; i < faces.size(); ++i) {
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
    if (!(std::fabs(value) < 4503599627370496.0)) {  // 2^52 and beyond: already whole (or inf)
        return value;
    }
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

int64_t round_to_i64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = round_half_away(value);
    if (rounded >= 9223372036854775808.0) {  // 2^63
        return std::numeric_limits<int64_t>::max();
    }
    if (rounded <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(rounded);
}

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

Result<std::optional<OutputSize>> output_size(const ProcConfig& config) {
    if (!config.output_width && !config.output_height) {
        return std::optional<OutputSize>{};
    }
    const uint64_t ratio_width = config.width_ratio.value_or(kDefaultWidthRatio);
    const uint64_t ratio_height = config.height_ratio.value_or(kDefaultHeightRatio);
    OutputSize size{};
    if (config.output_width && config.output_height) {
        size = OutputSize{*config.output_width, *config.output_height};
        if ((config.width_ratio || config.height_ratio) &&
            ratio_width * size.height != ratio_height * size.width) {
            return make_error(fmt::format(
                "`output_width` {} and `output_height` {} have other proportions than "
                "`width_ratio` {} and `height_ratio` {}",
                size.width, size.height, ratio_width, ratio_height));
        }
    } else if (config.output_width) {
        size.width = *config.output_width;
        size.height = round_to_u32(static_cast<double>(size.width) *
                                   static_cast<double>(ratio_height) /
                                   static_cast<double>(ratio_width));
    } else {
        size.height = *config.output_height;
        size.width = round_to_u32(static_cast<double>(size.height) *
                                  static_cast<double>(ratio_width) /
                                  static_cast<double>(ratio_height));
    }
    if (size.width < 1 || size.width > kMaxJpegSide || size.height < 1 ||
        size.height > kMaxJpegSide || uint64_t{size.width} * size.height > kMaxImagePixels) {
        return make_error(fmt::format(
            "an output of {} x {} pixels (`width_ratio` {}, `height_ratio` {}) is out of range: "
            "each side from 1 to {}, at most {} pixels",
            size.width, size.height, ratio_width, ratio_height, kMaxJpegSide, kMaxImagePixels));
    }
    return std::optional<OutputSize>{size};
}

uint32_t print_pixels(double mm, uint32_t dpi) {
    return round_to_u32(mm / 25.4 * static_cast<double>(dpi));
}

SourceRegion output_region(uint32_t cut_width, uint32_t cut_height, const OutputSize& size,
                           double face_cx, double face_cy) {
    const double w = cut_width;
    const double h = cut_height;
    SourceRegion region{0, 0, w, h};
    const uint64_t wide = uint64_t{cut_width} * size.height;
    const uint64_t tall = uint64_t{cut_height} * size.width;
    // Trimmed rather than padded: the output holds only the picture's own pixels.
    if (wide > tall) {
        region.width = h * size.width / size.height;
        region.left = std::clamp(face_cx - region.width / 2, 0.0, w - region.width);
    } else if (tall > wide) {
        region.height = w * size.height / size.width;
        region.top = std::clamp(face_cy - region.height / 2, 0.0, h - region.height);
    }
    return region;
}

PixelRect pixel_rect(const geometry::RectFx& frame, uint32_t picture_width,
                     uint32_t picture_height) {
    const uint32_t left = std::min(round_to_u32(frame.x), picture_width);
    const uint32_t top = std::min(round_to_u32(frame.y), picture_height);
    const uint32_t width = std::min(picture_width - left, round_to_u32(frame.w));
    const uint32_t height = std::min(picture_height - top, round_to_u32(frame.h));
    return PixelRect{left, top, width, height};
}

void copy_rgba(const Image& image, const PixelRect& rect, Image& out) {
    out.width = rect.width;
    out.height = rect.height;
    out.channels = 4;
    grow_to(out.pixels, size_t{rect.width} * rect.height * 4);
    const size_t channels = image.channels;
    const size_t src_stride = size_t{image.width} * channels;
    uint8_t* dst = out.pixels.data();
    for (uint32_t row = 0; row < rect.height; ++row) {
        const uint8_t* src = image.pixels.data() + (size_t{rect.top} + row) * src_stride +
                             size_t{rect.left} * channels;
        switch (channels) {
            case 1:
                for (uint32_t col = 0; col < rect.width; ++col, dst += 4) {
                    dst[0] = dst[1] = dst[2] = src[col];
                    dst[3] = 255;
                }
                break;
            case 3:
                for (uint32_t col = 0; col < rect.width; ++col, dst += 4, src += 3) {
                    dst[0] = src[0];
                    dst[1] = src[1];
                    dst[2] = src[2];
                    dst[3] = 255;
                }
                break;
            default:  // RGBA
                std::copy_n(src, size_t{rect.width} * 4, dst);
                dst += size_t{rect.width} * 4;
                break;
        }
    }
}

Image copy_rgba(const Image& image, const PixelRect& rect) {
    Image out;
    copy_rgba(image, rect, out);
    return out;
}

Result<std::optional<int>> highest_fitting_quality(
    int top, const std::function<Result<bool>(int quality)>& fits) {
    top = std::clamp(top, 1, 100);
    Result<bool> fits_top = fits(top);
    if (!fits_top) return std::move(fits_top).error();
    if (*fits_top) return std::optional<int>{top};
    int fitting = 0;  // 0: none known
    int too_large = top;
    while (too_large - fitting > 1) {
        const int middle = fitting + (too_large - fitting) / 2;
        Result<bool> fits_middle = fits(middle);
        if (!fits_middle) return std::move(fits_middle).error();
        (*fits_middle ? fitting : too_large) = middle;
    }
    return fitting == 0 ? std::optional<int>{} : std::optional<int>{fitting};
}

Result<FittedJpeg> encode_jpeg_within(const Image& image, JpegSettings settings,
                                      uint64_t max_bytes) {
    FittedJpeg best;
    auto fits = [&](int quality) -> Result<bool> {
        settings.quality = quality;
        ++best.encodes;
        Result<std::vector<uint8_t>> jpeg = encode_jpeg(image, settings);
        if (!jpeg) return std::move(jpeg).error();
        if (jpeg->size() > max_bytes) {
            best.smallest_too_large = jpeg->size();
            return false;
        }
        if (quality > best.quality) {  // the search only climbs among fitting qualities
            best.bytes = std::move(jpeg).value();
            best.quality = quality;
        }
        return true;
    };
    Result<std::optional<int>> quality = highest_fitting_quality(settings.quality, fits);
    if (!quality) return std::move(quality).error();
    return best;
}

std::string box_text(int64_t x, int64_t y, int64_t w, int64_t h) {
    return fmt::format("({}, {}, {}, {})", x, y, w, h);
}

Result<CropOutcome> crop_portrait(const Image& image, std::span<const face::Face> faces,
                                  std::string_view name, const ProcConfig& config,
                                  Orientation orientation, std::span<const uint8_t> icc_profile,
                                  PipelineBuffers& buffers, PictureReview* review) {
    const UprightWalk upright = upright_walk(image, orientation);
    PLOG_DEBUG(log_target::img_proc, "[{}] size: {} {}", name, upright.width, upright.height);
    const std::optional<size_t> chosen = choose_face(faces);
    if (review) {
        review->width = upright.width;
        review->height = upright.height;
        review->faces.clear();
        for (const face::Face& f : faces) review->faces.push_back(Box{f.x, f.y, f.width, f.height});
        review->chosen = chosen;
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
    if (crop.not_fit) {
        PLOG_WARN(log_target::img_proc, "{} - cropped frame doesn't fit", name);
    }

    const PixelRect rect = pixel_rect(frame, upright.width, upright.height);
    Image& rgba = buffers.crop;
    if (orientation == Orientation::top_left) {
        copy_rgba(image, rect, rgba);
    } else {
        upright_rgba(image, orientation, rect.left, rect.top, rect.width, rect.height, rgba);
    }
    Result<std::optional<OutputSize>> size = output_size(config);
    if (!size) {
        return std::move(size).error();
    }
    const Image* encoded = &rgba;
    // An empty cut is left to the encoder, which refuses it as it does without an output size.
    if (*size && rect.width > 0 && rect.height > 0) {
        const double face_cx = face_box.x + face_box.w / 2 - rect.left;
        const double face_cy = face_box.y + face_box.h / 2 - rect.top;
        const SourceRegion region =
            output_region(rect.width, rect.height, **size, face_cx, face_cy);
        // A small face blown up to the output size makes a blurred photo an office rejects.
        const double enlargement =
            std::max((*size)->width / region.width, (*size)->height / region.height);
        const bool over_enlarged = config.max_enlargement && enlargement > *config.max_enlargement;
        if (over_enlarged) {
            PLOG_WARN(log_target::img_proc,
                      "{} - frame enlarged {:.2f} times to the output size, more than "
                      "max_enlargement {}",
                      name, enlargement, *config.max_enlargement);
        }
        if (review) {
            review->enlargement = enlargement;
            review->over_enlarged = over_enlarged;
        }
        if (Status s = resample(rgba, region, (*size)->width, (*size)->height, buffers.sized,
                                 buffers.reduced);
            !s) {
            return std::move(s).error();
        }
        encoded = &buffers.sized;
    }
    JpegSettings jpeg_settings;
    jpeg_settings.quality = settings.jpg_quality;
    jpeg_settings.icc_profile = icc_profile;
    jpeg_settings.dpi = config.dpi.value_or(0);
    FittedJpeg jpeg;
    if (config.max_file_kb) {
        const uint64_t max_bytes = uint64_t{*config.max_file_kb} * 1000;
        Result<FittedJpeg> fitted = encode_jpeg_within(*encoded, jpeg_settings, max_bytes);
        if (!fitted) {
            return std::move(fitted).error();
        }
        jpeg = std::move(fitted).value();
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
        jpeg.quality = std::clamp(settings.jpg_quality, 1, 100);
    }
    if (review) {
        review->quality = jpeg.quality;
        review->file_bytes = jpeg.bytes.size();
    }
    return CropOutcome{std::move(jpeg.bytes)};
}

Result<CropOutcome> crop_portrait(const Image& image, std::span<const face::Face> faces,
                                  std::string_view name, const ProcConfig& config,
                                  Orientation orientation) {
    PipelineBuffers buffers;
    return crop_portrait(image, faces, name, config, orientation, {}, buffers);
}

Result<CropOutcome> process_image(std::span<const uint8_t> bytes, std::string_view name,
                                  face::FaceDetector& detector, const ProcConfig& config,
                                  PipelineBuffers& buffers, PictureReview* review) {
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
    if (!crop_icc.empty()) {
        if (std::optional<std::string> reason = crop_profile_left_out(crop_icc)) {
            PLOG_DEBUG(log_target::img_proc, "[{}] colour profile left out: {}", name, *reason);
            crop_icc = {};
        }
    }
    // Everything after this works on the picture as it is meant to be seen.
    const Orientation orientation = read_exif_orientation(bytes);
    std::vector<face::Face> faces;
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
    if (!buffers.profile.cmyk.empty()) {
        if (Status converted = cmyk_to_srgb(buffers.profile.cmyk, buffers.profile.icc, image);
            !converted) {
            PLOG_DEBUG(log_target::img_proc, "[{}] CMYK colours left unconverted: {}", name,
                       converted.error().message);
        } else {
            PLOG_DEBUG(log_target::img_proc, "[{}] CMYK colours converted to sRGB by the profile",
                       name);
        }
    }
    Result<CropOutcome> outcome =
        crop_portrait(image, faces, name, config, orientation, crop_icc, buffers, review);
    if (review) {
        // A picture without a thumbnail is still reviewed by its facts.
        Result<Thumbnail> thumbnail =
            make_thumbnail(image, orientation, review->faces, review->chosen, review->frame);
        if (thumbnail) review->thumbnail = std::move(thumbnail).value();
    }
    return outcome;
}

Result<CropOutcome> process_image(std::span<const uint8_t> bytes, std::string_view name,
                                  face::FaceDetector& detector, const ProcConfig& config) {
    PipelineBuffers buffers;
    return process_image(bytes, name, detector, config, buffers);
}

}  // namespace portrayer::img_proc
