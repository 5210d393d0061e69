// Picture codecs: JPEG and PNG decoding (format recognised from the content), the 8-bit grayscale
// copy the face detector works on, and baseline JPEG encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace portrayer::img_proc {

// 8 bits per channel, rows top to bottom without padding. `pixels` holds the width x height x
// channels bytes of the picture first; a buffer reused from one picture to the next may hold more
// after them (see grow_to).
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;  // 1 gray, 3 RGB, 4 RGBA
    std::vector<uint8_t> pixels;
};

// Makes `buffer` hold at least `size` bytes, keeping its size when it holds more. A buffer reused
// this way for every picture of a worker is zero-filled only where it grows past its largest size
// so far, and takes fresh memory only then; its bytes are overwritten by whoever asked for them.
void grow_to(std::vector<uint8_t>& buffer, size_t size);

enum class ImageFormat { unknown, jpeg, png };

// FF D8 FF is JPEG, the 8-byte PNG signature is PNG; the file name plays no part.
ImageFormat detect_format(std::span<const uint8_t> bytes);

// Pictures that declare more pixels than this are refused before anything is allocated: a few
// bytes of header can otherwise ask for gigabytes (60000 x 60000 RGB is 10.8 GB). 2^28 pixels
// (for example 16384 x 16384) covers every camera; such a picture needs about 1 GiB decoded plus
// its grayscale copy.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 28;

inline constexpr const char* kUnknownFormatMessage = "The image format could not be determined";

// Decodes JPEG or PNG content. The pixels are as stored: no EXIF rotation, no gamma correction.
// - JPEG: accurate integer IDCT, smooth chroma upsampling. A grayscale JPEG stays gray (1 channel),
//   colour becomes RGB; CMYK/YCCK is converted to RGB as for inverted (Adobe) CMYK. Warnings about
//   damaged but complete data (stray bytes before a marker, a corrupt run) keep the picture as the
//   library repaired it. Data that ends before the end-of-image marker (a file cut short or still
//   being written) is an error, "Premature end of JPEG file", as is a fatal library error.
// - PNG: every colour type and bit depth. Gray and gray+alpha become 1 channel, everything else RGB
//   (palettes expanded). Alpha is dropped: nothing downstream uses it. 16-bit samples are reduced
//   to 8 bits rounding to nearest (v / 257). A file whose chunks do not reach IEND is cut short:
//   the error "end of stream".
// Memory stays in proportion to the data: a header that claims more pixels than the file's image
// data can encode (deflate expands at most 1032 times; Huffman-coded JPEG takes at least one bit
// per 8 x 8 block) is refused before the picture is allocated.
// Errors: "The image format could not be determined" for other content, the decoder's message when
// decoding fails, "image too large: W x H pixels (...)" beyond kMaxImagePixels, "image data too
// short: W x H pixels need at least N bytes, the file holds M" for such claims.
Result<Image> decode_image(std::span<const uint8_t> bytes);
// The same into `into`, whose pixel buffer is reused (grow_to); on failure `into` holds no picture.
Status decode_image(std::span<const uint8_t> bytes, Image& into);

// The ICC colour profile stored with a picture: a JPEG's APP2 "ICC_PROFILE" segments joined in
// their sequence order, or a PNG's iCCP chunk inflated. Only a whole profile is kept: one whose
// segments are all there, in sequence, and whose header gives its own length and the "acsp"
// signature. A damaged one is left out and the picture decodes all the same.
struct ColourProfile {
    std::vector<uint8_t> icc;  // empty: no profile, or one left out
    std::string left_out;      // why a profile the file holds was left out; empty otherwise
    // A CMYK JPEG whose profile is a CMYK one: its samples as decoded (4 per pixel, Adobe-inverted:
    // 255 is no ink), for converting through the profile. The decoded picture holds them turned
    // into RGB by plain arithmetic, which is what the face detector reads. Empty otherwise.
    std::vector<uint8_t> cmyk;
};

// decode_image that also reads the picture's colour profile into `profile` (emptied first).
Status decode_image(std::span<const uint8_t> bytes, Image& into, ColourProfile& profile);

// The checks a profile's bytes must pass to be kept; the reason it is left out otherwise.
std::optional<std::string> icc_profile_damage(std::span<const uint8_t> icc);

// The data colour space of a profile that passed those checks, as its header names it without
// the padding: "RGB", "CMYK", "GRAY", ...
std::string icc_colour_space(std::span<const uint8_t> icc);

// Rec. 709 luma of one 8-bit RGB pixel: 0.2126 R + 0.7152 G + 0.0722 B in 32-bit float, the R and
// G terms added first, truncated towards zero (13, 13, 13 gives 12).
uint8_t luma709(uint8_t r, uint8_t g, uint8_t b);

// The grayscale copy: width x height bytes. Colour pixels go through luma709 (alpha ignored), gray
// pixels are copied.
std::vector<uint8_t> to_gray(const Image& image);
// The same into the first width x height bytes of `gray` (grow_to).
void to_gray(const Image& image, std::vector<uint8_t>& gray);

// Baseline JFIF JPEG of an RGB or RGBA picture (alpha is not stored): three components numbered
// 1 to 3, all sampled 1 x 1 (no chroma subsampling), the standard's example tables scaled by the
// usual quality rule. `quality` is clamped into 1..100 (0 acts as 1). Fails with the library's
// message, for example for an empty picture or one beyond the format's size limit (65500 pixels in
// this library).
Result<std::vector<uint8_t>> encode_jpeg(const Image& image, int quality);

// What goes into the JPEG file besides the pixels.
struct JpegSettings {
    int quality = 94;                      // as for encode_jpeg
    std::span<const uint8_t> icc_profile;  // written as APP2 "ICC_PROFILE" segments when not empty
    uint16_t dpi = 0;  // the JFIF density in dots per inch; 0: the JFIF default (1:1, no unit)
};
// encode_jpeg with these settings. With no profile and no dpi the bytes are encode_jpeg's.
Result<std::vector<uint8_t>> encode_jpeg(const Image& image, const JpegSettings& settings);

}  // namespace portrayer::img_proc
