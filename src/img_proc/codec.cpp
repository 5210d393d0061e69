#include "img_proc/codec.h"

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// After <cstdio>: libjpeg's header uses FILE and size_t without including their headers.
#include <jerror.h>
#include <jpeglib.h>

namespace portrayer::img_proc {

namespace {

constexpr std::array<uint8_t, 3> kJpegMagic = {0xFF, 0xD8, 0xFF};
constexpr std::array<uint8_t, 8> kPngMagic = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Ancillary PNG chunks (text, ICC profiles, ...) are read and thrown away; these bound what one
// hostile file can make the decoder hold.
constexpr size_t kPngChunkSizeLimit = size_t{16} << 20;
constexpr size_t kPngChunkCacheLimit = size_t{64} << 20;

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

Status check_pixel_count(uint64_t width, uint64_t height) {
    if (width * height > kMaxImagePixels) {
        return make_error(fmt::format("image too large: {} x {} pixels (the limit is {} pixels)",
                                      width, height, kMaxImagePixels));
    }
    return {};
}

// The memory a picture takes must stay in proportion to the data the file really holds: `needed`
// is the least number of bytes of image data that can encode `width` x `height` pixels, `held`
// what the file has.
Status check_data_size(uint64_t width, uint64_t height, uint64_t needed, uint64_t held) {
    if (held < needed) {
        return make_error(fmt::format(
            "image data too short: {} x {} pixels need at least {} bytes, the file holds {}", width,
            height, needed, held));
    }
    return {};
}

// ---- JPEG

// A progressive stream with an absurd number of scans is refused instead of taking minutes.
constexpr int kMaxJpegScans = 500;

// Where a libjpeg call that fails returns to, and why: its fatal errors and the warnings that end
// decoding leave the library through longjmp, back to the jpeg_protected call that was running,
// with the message.
struct JpegFailure {
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    // The data ended before the stream did: the file is cut short or still being written.
    bool cut_short = false;

    static JpegFailure& of(j_common_ptr cinfo) {
        return *static_cast<JpegFailure*>(cinfo->client_data);
    }
};

// One decompression with libjpeg.
struct JpegDecompressor {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    JpegFailure failure;

    JpegDecompressor();
    ~JpegDecompressor() { jpeg_destroy_decompress(&cinfo); }  // also after a failure
    JpegDecompressor(const JpegDecompressor&) = delete;
    JpegDecompressor& operator=(const JpegDecompressor&) = delete;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    JpegFailure& f = JpegFailure::of(cinfo);
    const int code = cinfo->err->msg_code;
    f.cut_short = code == JWRN_JPEG_EOF || code == JERR_INPUT_EOF || code == JERR_INPUT_EMPTY;
    (*cinfo->err->format_message)(cinfo, f.message);
    std::longjmp(f.jump, 1);
}

// Warnings about damaged data are accepted: the library has repaired the stream (skipped stray
// bytes, resynchronised at a restart marker, filled a corrupt run) and cameras and editors write
// such files. Running out of data is not: the data ended before the stream's end marker, so the
// file is cut short or still being written, and the library would paint the missing part grey.
void jpeg_emit_message(j_common_ptr cinfo, int level) {
    if (level < 0) {
        if (cinfo->err->msg_code == JWRN_JPEG_EOF) {
            jpeg_fail(cinfo);
        }
        ++cinfo->err->num_warnings;
    }
}

void jpeg_limit_scans(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
        JpegFailure& f = JpegFailure::of(cinfo);
        std::snprintf(f.message, sizeof f.message, "Progressive JPEG image has more than %d scans",
                      kMaxJpegScans);
        std::longjmp(f.jump, 1);
    }
}

JpegDecompressor::JpegDecompressor() {
    cinfo.err = jpeg_std_error(&errors);
    errors.error_exit = jpeg_fail;
    errors.emit_message = jpeg_emit_message;
    cinfo.client_data = &failure;  // kept by jpeg_create_decompress, like err
    progress.progress_monitor = jpeg_limit_scans;
}

Error jpeg_error(const JpegFailure& f) {
    Error error = make_error(f.message);
    if (f.cut_short) error.kind = ErrorKind::cut_short;
    return error;
}

// Runs `step`, which calls into libjpeg, under a fresh longjmp target; false when libjpeg failed
// (f.message says why). A longjmp skips destructors, so `step` must own no object that has one.
template <typename Step>
bool jpeg_protected(JpegFailure& f, Step&& step) {
    if (setjmp(f.jump) != 0) {
        return false;
    }
    step();
    return true;
}

// Converts CMYK as libjpeg delivers it (Adobe-inverted, 255 = no ink) to RGB in place, the way
// libjpeg-turbo's own tools do: R = C * K / 255, rounded.
void cmyk_to_rgb_in_place(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = p[4 * i], m = p[4 * i + 1], y = p[4 * i + 2], k = p[4 * i + 3];
        p[3 * i] = static_cast<uint8_t>((2 * c * k + 255) / 510);
        p[3 * i + 1] = static_cast<uint8_t>((2 * m * k + 255) / 510);
        p[3 * i + 2] = static_cast<uint8_t>((2 * y * k + 255) / 510);
    }
}

// Whether the stream's header holds an APP2 segment marked as a piece of an ICC profile.
bool has_icc_segment(j_decompress_ptr cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 2 && m->data_length >= 14 &&
            std::memcmp(m->data, "ICC_PROFILE", 12) == 0) {  // with its NUL
            return true;
        }
    }
    return false;
}

// The profile of a stream whose header was read with its APP2 segments saved.
void read_jpeg_profile(JpegDecompressor& d, ColourProfile& profile) {
    if (!has_icc_segment(&d.cinfo)) {
        return;
    }
    JOCTET* data = nullptr;  // malloc'ed by the library
    unsigned int length = 0;
    boolean whole = FALSE;
    const bool read = jpeg_protected(
        d.failure, [&] { whole = jpeg_read_icc_profile(&d.cinfo, &data, &length); });
    std::unique_ptr<JOCTET, void (*)(void*)> owned(data, std::free);
    if (!read) {
        profile.left_out = d.failure.message;
        return;
    }
    if (!whole || data == nullptr) {  // the library checks the sequence numbers and the count
        profile.left_out = "its APP2 segments are incomplete or out of sequence";
        return;
    }
    const std::span<const uint8_t> icc(data, length);
    if (std::optional<std::string> damage = icc_profile_damage(icc)) {
        profile.left_out = std::move(*damage);
        return;
    }
    profile.icc.assign(icc.begin(), icc.end());
}

Status decode_jpeg(std::span<const uint8_t> bytes, Image& image, ColourProfile* profile) {
    JpegDecompressor d;
    j_decompress_ptr cinfo = &d.cinfo;
    const bool header_read = jpeg_protected(d.failure, [&] {
        jpeg_create_decompress(cinfo);
        cinfo->progress = &d.progress;
        jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
        if (profile != nullptr) {
            jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);
        }
        jpeg_read_header(cinfo, TRUE);  // a stream of tables only is an error
    });
    if (!header_read) {
        return jpeg_error(d.failure);
    }
    const uint32_t width = cinfo->image_width;
    const uint32_t height = cinfo->image_height;
    if (Status s = check_pixel_count(width, height); !s) {
        return std::move(s).error();
    }
    // Every block of the most finely sampled component costs at least one bit after the first
    // scan header: the Huffman code of its DC coefficient in its first (or only) scan. So a file
    // holds at most 8 blocks (512 pixels) per byte, and a header that claims more is refused
    // before the library allocates the picture (and, for a progressive stream, its coefficients).
    // Only arithmetic coding can go below a bit per block, and only on featureless content.
    const uint64_t blocks = (uint64_t{width} + 7) / 8 * ((uint64_t{height} + 7) / 8);
    if (Status s = check_data_size(width, height, (blocks + 7) / 8, cinfo->src->bytes_in_buffer);
        !s) {
        return std::move(s).error();
    }
    if (profile != nullptr) {
        read_jpeg_profile(d, *profile);
    }

    uint32_t channels = 3;
    cinfo->out_color_space = JCS_RGB;
    if (cinfo->jpeg_color_space == JCS_GRAYSCALE) {
        cinfo->out_color_space = JCS_GRAYSCALE;
        channels = 1;
    } else if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
        cinfo->out_color_space = JCS_CMYK;  // the library converts neither to RGB
        channels = 4;
    }
    // The library's defaults otherwise: accurate integer IDCT, smooth chroma upsampling, block
    // smoothing of progressive pictures.
    if (!jpeg_protected(d.failure, [&] { jpeg_calc_output_dimensions(cinfo); })) {
        return jpeg_error(d.failure);
    }
    if (cinfo->output_width != width || cinfo->output_height != height ||
        cinfo->output_components != static_cast<int>(channels)) {
        return make_error("JPEG decoding: unexpected output layout");
    }
    image.width = width;
    image.height = height;
    image.channels = channels;
    grow_to(image.pixels, size_t{width} * height * channels);
    std::vector<JSAMPROW> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        rows[y] = image.pixels.data() + size_t{y} * width * channels;
    }
    const bool decoded = jpeg_protected(d.failure, [&] {
        jpeg_start_decompress(cinfo);
        while (cinfo->output_scanline < cinfo->output_height) {
            jpeg_read_scanlines(cinfo, rows.data() + cinfo->output_scanline,
                                cinfo->output_height - cinfo->output_scanline);
        }
        jpeg_finish_decompress(cinfo);  // reads on to the end marker
    });
    if (!decoded) {
        return jpeg_error(d.failure);
    }
    if (channels == 4) {
        if (profile != nullptr && !profile->icc.empty() &&
            icc_colour_space(profile->icc) == "CMYK") {
            profile->cmyk.assign(image.pixels.data(),
                                 image.pixels.data() + size_t{width} * height * 4);
        }
        cmyk_to_rgb_in_place(image.pixels.data(), size_t{width} * height);
        image.channels = 3;
    }
    return {};
}

// ---- PNG

struct SpngCtxDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngCtxDeleter>;

Error spng_error(int code) {
    Error error = make_error(spng_strerror(code));
    if (code == SPNG_EOF) error.kind = ErrorKind::cut_short;
    return error;
}

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// libspng 0.7.3 reads out of bounds on an empty eXIf chunk (fixed in 0.7.4). Such a chunk is
// invalid anyway (eXIf data starts with a 4-byte TIFF header), so the file is refused before the
// library parses it. Walks the chunk list as far as the buffer holds whole chunk headers.
bool has_empty_exif_chunk(std::span<const uint8_t> png) {
    size_t pos = kPngMagic.size();
    while (pos <= png.size() && png.size() - pos >= 12) {  // length, type, CRC
        const uint32_t length = read_be32(&png[pos]);
        const uint8_t* type = &png[pos + 4];
        if (length == 0 && std::memcmp(type, "eXIf", 4) == 0) {
            return true;
        }
        if (std::memcmp(type, "IEND", 4) == 0 || length > png.size() - pos - 12) {
            break;
        }
        pos += 12 + size_t{length};
    }
    return false;
}

// What the chunk list of a PNG holds, walked as far as the buffer holds whole chunks.
struct PngChunkList {
    uint64_t idat_bytes = 0;  // the compressed image data
    bool has_iccp = false;    // an iCCP chunk (a colour profile), whole or not
    bool complete = false;    // the list reaches the IEND chunk: the file is not cut short
};

PngChunkList walk_png_chunks(std::span<const uint8_t> png) {
    PngChunkList list;
    size_t pos = kPngMagic.size();
    while (pos <= png.size() && png.size() - pos >= 12) {  // length, type, CRC
        const uint32_t length = read_be32(&png[pos]);
        const uint8_t* type = &png[pos + 4];
        if (length > png.size() - pos - 12) {
            break;
        }
        if (std::memcmp(type, "IDAT", 4) == 0) {
            list.idat_bytes += length;
        } else if (std::memcmp(type, "iCCP", 4) == 0) {
            list.has_iccp = true;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            list.complete = true;
            break;
        }
        pos += 12 + size_t{length};
    }
    return list;
}

// The filtered image data a PNG header announces, before compression: every row of every
// interlace pass, with its filter byte.
uint64_t png_filtered_size(const spng_ihdr& ihdr) {
    uint64_t samples = 1;  // per pixel
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_TRUECOLOR:
            samples = 3;
            break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            samples = 2;
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            samples = 4;
            break;
        default:  // gray, palette index
            break;
    }
    const uint64_t bits_per_pixel = samples * ihdr.bit_depth;
    auto pass_size = [&](uint64_t x0, uint64_t y0, uint64_t dx, uint64_t dy) -> uint64_t {
        const uint64_t width = ihdr.width > x0 ? (ihdr.width - x0 + dx - 1) / dx : 0;
        const uint64_t height = ihdr.height > y0 ? (ihdr.height - y0 + dy - 1) / dy : 0;
        return width == 0 ? 0 : height * (1 + (width * bits_per_pixel + 7) / 8);
    };
    if (ihdr.interlace_method == 0) {
        return pass_size(0, 0, 1, 1);
    }
    // Adam7: the seven passes' origins and steps.
    return pass_size(0, 0, 8, 8) + pass_size(4, 0, 8, 8) + pass_size(0, 4, 4, 8) +
           pass_size(2, 0, 4, 4) + pass_size(0, 2, 2, 4) + pass_size(1, 0, 2, 2) +
           pass_size(0, 1, 1, 2);
}

// Deflate expands data at most 1032 times: a match of 258 bytes costs at least two bits (a
// length and a distance code of one bit each), a literal byte at least one.
constexpr uint64_t kDeflateMaxRatio = 1032;

// 16-bit sample to 8 bits, rounded to nearest: v / 257 (65535 -> 255, 32896 -> 128).
uint8_t reduce16(uint16_t v) {
    return static_cast<uint8_t>((uint32_t{v} + 128) / 257);
}

// The profile of a decoded PNG that holds an iCCP chunk. The library drops a chunk whose CRC does
// not match.
void read_png_profile(spng_ctx* ctx, ColourProfile& profile) {
    spng_iccp iccp{};
    if (int rc = spng_get_iccp(ctx, &iccp); rc != 0) {
        profile.left_out = rc == SPNG_ECHUNKAVAIL ? "its iCCP chunk is damaged" : spng_strerror(rc);
        return;
    }
    const std::span<const uint8_t> icc(reinterpret_cast<const uint8_t*>(iccp.profile),
                                       iccp.profile_len);
    if (std::optional<std::string> damage = icc_profile_damage(icc)) {
        profile.left_out = std::move(*damage);
        return;
    }
    profile.icc.assign(icc.begin(), icc.end());
}

Status decode_png(std::span<const uint8_t> bytes, Image& image, ColourProfile* profile) {
    if (has_empty_exif_chunk(bytes)) {
        return spng_error(SPNG_EEXIF);
    }
    SpngCtx ctx(spng_ctx_new(0));
    if (!ctx) {
        return spng_error(SPNG_EMEM);
    }
    // No side may exceed the pixel limit; the product is checked below.
    constexpr uint32_t kSideLimit =
        static_cast<uint32_t>(std::min<uint64_t>(kMaxImagePixels, 0x7fffffff));
    if (int rc = spng_set_image_limits(ctx.get(), kSideLimit, kSideLimit); rc != 0) {
        return spng_error(rc);
    }
    if (int rc = spng_set_chunk_limits(ctx.get(), kPngChunkSizeLimit, kPngChunkCacheLimit);
        rc != 0) {
        return spng_error(rc);
    }
    if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); rc != 0) {
        return spng_error(rc);
    }
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
        return spng_error(rc);
    }
    if (Status s = check_pixel_count(ihdr.width, ihdr.height); !s) {
        return std::move(s).error();
    }
    // A file cut short (or still being written) is refused before the picture is allocated, even
    // when its image data happens to be complete: chunks after the image data belong to the
    // picture too.
    const PngChunkList chunks = walk_png_chunks(bytes);
    if (!chunks.complete) {
        return spng_error(SPNG_EOF);
    }
    // So is a header that claims more than its image data can inflate to: a few bytes can
    // otherwise ask for a gigabyte.
    const uint64_t least_compressed =
        (png_filtered_size(ihdr) + kDeflateMaxRatio - 1) / kDeflateMaxRatio;
    if (Status s = check_data_size(ihdr.width, ihdr.height, least_compressed, chunks.idat_bytes);
        !s) {
        return std::move(s).error();
    }

    const bool gray = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                      ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    const bool has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                           ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    const bool wide = ihdr.bit_depth == 16;
    image.width = ihdr.width;
    image.height = ihdr.height;
    image.channels = gray ? 1u : 3u;
    const size_t pixel_count = size_t{image.width} * image.height;

    // The decoded layout: libspng's own 8-bit conversions where they fit (palette expansion, low
    // bit depths scaled up, alpha stripped from colour), the stored samples otherwise.
    int format = SPNG_FMT_RGB8;
    uint32_t stored_channels = 3;
    if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !wide) {
        format = SPNG_FMT_G8;
        stored_channels = 1;
    } else if (wide || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
        // As stored: 16-bit samples in host order (reduced below with rounding), or 8-bit gray +
        // alpha.
        format = SPNG_FMT_PNG;
        stored_channels = (gray ? 1 : 3) + (has_alpha ? 1 : 0);
    }

    size_t decoded_size = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), format, &decoded_size); rc != 0) {
        return spng_error(rc);
    }
    // Decoded straight into the picture when the layouts agree, through a buffer of its own
    // otherwise.
    const bool direct = !wide && stored_channels == image.channels;
    std::vector<uint8_t> decoded;
    uint8_t* target = nullptr;
    if (direct) {
        grow_to(image.pixels, decoded_size);
        target = image.pixels.data();
    } else {
        decoded.resize(decoded_size);
        target = decoded.data();
    }
    // No SPNG_DECODE_GAMMA and no SPNG_DECODE_TRNS: samples as stored.
    if (int rc = spng_decode_image(ctx.get(), target, decoded_size, format, 0); rc != 0) {
        return spng_error(rc);
    }
    if (profile != nullptr && chunks.has_iccp) {
        read_png_profile(ctx.get(), *profile);
    }
    if (direct) {
        return {};
    }
    grow_to(image.pixels, pixel_count * image.channels);
    uint8_t* out = image.pixels.data();
    if (wide) {
        const uint8_t* in = decoded.data();
        for (size_t i = 0; i < pixel_count; ++i, in += 2 * stored_channels) {
            for (uint32_t c = 0; c < image.channels; ++c) {
                uint16_t sample;
                std::memcpy(&sample, in + 2 * c, sizeof sample);
                *out++ = reduce16(sample);
            }
        }
    } else {  // 8-bit gray + alpha: keep the gray
        for (size_t i = 0; i < pixel_count; ++i) {
            out[i] = decoded[2 * i];
        }
    }
    return {};
}

}  // namespace

ImageFormat detect_format(std::span<const uint8_t> bytes) {
    if (starts_with(bytes, kJpegMagic)) {
        return ImageFormat::jpeg;
    }
    if (starts_with(bytes, kPngMagic)) {
        return ImageFormat::png;
    }
    return ImageFormat::unknown;
}

void grow_to(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() < size) {
        buffer.resize(size);
    }
}

std::optional<std::string> icc_profile_damage(std::span<const uint8_t> icc) {
    constexpr size_t kHeaderSize = 128;
    if (icc.size() < kHeaderSize) {
        return fmt::format("it is shorter ({} bytes) than a profile header", icc.size());
    }
    if (read_be32(icc.data()) != icc.size()) {
        return fmt::format("its header gives {} bytes, the file holds {}", read_be32(icc.data()),
                           icc.size());
    }
    if (std::memcmp(icc.data() + 36, "acsp", 4) != 0) {
        return "its header lacks the profile signature";
    }
    return std::nullopt;
}

std::string icc_colour_space(std::span<const uint8_t> icc) {
    if (icc.size() < 20) {
        return "";
    }
    std::string space(reinterpret_cast<const char*>(icc.data()) + 16, 4);
    while (!space.empty() && space.back() == ' ') {
        space.pop_back();
    }
    return space;
}

namespace {

Status decode_any(std::span<const uint8_t> bytes, Image& into, ColourProfile* profile) {
    if (profile != nullptr) {
        profile->icc.clear();
        profile->left_out.clear();
        profile->cmyk.clear();  // keeps its memory for the next CMYK picture
    }
    Status decoded = make_error(kUnknownFormatMessage);
    switch (detect_format(bytes)) {
        case ImageFormat::jpeg:
            decoded = decode_jpeg(bytes, into, profile);
            break;
        case ImageFormat::png:
            decoded = decode_png(bytes, into, profile);
            break;
        case ImageFormat::unknown:
            break;
    }
    if (!decoded) {
        into.width = into.height = into.channels = 0;
        if (profile != nullptr) {
            profile->icc.clear();
            profile->cmyk.clear();
        }
    }
    return decoded;
}

}  // namespace

Status decode_image(std::span<const uint8_t> bytes, Image& into) {
    return decode_any(bytes, into, nullptr);
}

Status decode_image(std::span<const uint8_t> bytes, Image& into, ColourProfile& profile) {
    return decode_any(bytes, into, &profile);
}

Result<Image> decode_image(std::span<const uint8_t> bytes) {
    Image image;
    if (Status s = decode_image(bytes, image); !s) {
        return std::move(s).error();
    }
    return image;
}

// One operation per statement; the library is also built without floating-point contraction, so no
// compiler fuses these into a multiply-add with a different rounding.
uint8_t luma709(uint8_t r, uint8_t g, uint8_t b) {
    const float red = 0.2126f * static_cast<float>(r);
    const float green = 0.7152f * static_cast<float>(g);
    const float blue = 0.0722f * static_cast<float>(b);
    const float red_green = red + green;
    const float luma = red_green + blue;
    return static_cast<uint8_t>(luma);  // at most 255.00002: truncation stays in range
}

namespace {

#if defined(__SSE2__)
// luma709 of four pixels at once: the same single-precision operations in the same order, each
// rounded as the scalar code rounds it, so the bytes are identical.
__m128i luma709x4(__m128i r, __m128i g, __m128i b) {
    const __m128 red = _mm_mul_ps(_mm_set1_ps(0.2126f), _mm_cvtepi32_ps(r));
    const __m128 green = _mm_mul_ps(_mm_set1_ps(0.7152f), _mm_cvtepi32_ps(g));
    const __m128 blue = _mm_mul_ps(_mm_set1_ps(0.0722f), _mm_cvtepi32_ps(b));
    const __m128 red_green = _mm_add_ps(red, green);
    const __m128 luma = _mm_add_ps(red_green, blue);
    return _mm_cvttps_epi32(luma);
}

// Sixteen lumas (0 to 255 each, in four vectors of four) as sixteen bytes.
void store_lumas(uint8_t* out, __m128i l0, __m128i l1, __m128i l2, __m128i l3) {
    const __m128i low = _mm_packs_epi32(l0, l1);
    const __m128i high = _mm_packs_epi32(l2, l3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
}

// One round of the byte deinterleaving network: four rounds turn 16 RGB pixels (48 bytes in three
// vectors) into 16 R, 16 G and 16 B bytes. SSE2 alone, without byte shuffles.
void deinterleave_round(__m128i& a, __m128i& b, __m128i& c) {
    const __m128i x = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
    const __m128i y = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
    const __m128i z = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
    a = x;
    b = y;
    c = z;
}

// Pixels done: a multiple of 16, the rest is left to the scalar loop.
size_t rgb_to_gray_sse2(const uint8_t* p, uint8_t* out, size_t count) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= count; i += 16, p += 48) {
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        for (int round = 0; round < 4; ++round) {
            deinterleave_round(r, g, b);
        }
        const __m128i r_low = _mm_unpacklo_epi8(r, zero), r_high = _mm_unpackhi_epi8(r, zero);
        const __m128i g_low = _mm_unpacklo_epi8(g, zero), g_high = _mm_unpackhi_epi8(g, zero);
        const __m128i b_low = _mm_unpacklo_epi8(b, zero), b_high = _mm_unpackhi_epi8(b, zero);
        store_lumas(out + i,
                    luma709x4(_mm_unpacklo_epi16(r_low, zero), _mm_unpacklo_epi16(g_low, zero),
                              _mm_unpacklo_epi16(b_low, zero)),
                    luma709x4(_mm_unpackhi_epi16(r_low, zero), _mm_unpackhi_epi16(g_low, zero),
                              _mm_unpackhi_epi16(b_low, zero)),
                    luma709x4(_mm_unpacklo_epi16(r_high, zero), _mm_unpacklo_epi16(g_high, zero),
                              _mm_unpacklo_epi16(b_high, zero)),
                    luma709x4(_mm_unpackhi_epi16(r_high, zero), _mm_unpackhi_epi16(g_high, zero),
                              _mm_unpackhi_epi16(b_high, zero)));
    }
    return i;
}
#endif

}  // namespace

void to_gray(const Image& image, std::vector<uint8_t>& gray) {
    const size_t count = size_t{image.width} * image.height;
    grow_to(gray, count);
    if (image.channels == 1) {
        std::copy_n(image.pixels.data(), count, gray.data());
        return;
    }
    const size_t step = image.channels;  // 3 or 4; a fourth (alpha) channel is skipped
    const uint8_t* p = image.pixels.data();
    uint8_t* out = gray.data();
    size_t i = 0;
#if defined(__SSE2__)
    if (step == 3) {  // what decoding gives; RGBA takes the scalar loop
        i = rgb_to_gray_sse2(p, out, count);
        p += i * step;
    }
#endif
    for (; i < count; ++i, p += step) {
        out[i] = luma709(p[0], p[1], p[2]);
    }
}

std::vector<uint8_t> to_gray(const Image& image) {
    std::vector<uint8_t> gray;
    to_gray(image, gray);
    return gray;
}

namespace {

// libjpeg's destination: a growing vector. A longjmp out of the library leaves it to its owner.
struct VectorDestination {
    jpeg_destination_mgr manager{};
    std::vector<uint8_t>* out = nullptr;

    static VectorDestination& of(j_compress_ptr cinfo) {
        return *reinterpret_cast<VectorDestination*>(cinfo->dest);  // `manager` comes first
    }
    static void init(j_compress_ptr cinfo) {
        VectorDestination& d = of(cinfo);
        grow(cinfo, 64 * 1024);
        d.manager.next_output_byte = d.out->data();
        d.manager.free_in_buffer = d.out->size();
    }
    static boolean empty(j_compress_ptr cinfo) {  // the whole buffer is full
        VectorDestination& d = of(cinfo);
        const size_t used = d.out->size();
        grow(cinfo, 2 * used);
        d.manager.next_output_byte = d.out->data() + used;
        d.manager.free_in_buffer = d.out->size() - used;
        return TRUE;
    }
    static void term(j_compress_ptr cinfo) {
        VectorDestination& d = of(cinfo);
        d.out->resize(d.out->size() - d.manager.free_in_buffer);
    }
    // No exception may cross the library's C frames, and the library's error exit (a longjmp)
    // must not leave a catch block: that skips the end of the handler, and the exception is never
    // freed. So the failure is only noted in the handler and reported after it.
    static void grow(j_compress_ptr cinfo, size_t size) {
        bool out_of_memory = false;
        try {
            of(cinfo).out->resize(size);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        if (out_of_memory) {
            ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
        }
    }
};

// One compression with libjpeg; failures as for decompression.
struct JpegCompressor {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    JpegFailure failure;
    VectorDestination destination;

    explicit JpegCompressor(std::vector<uint8_t>& out) {
        cinfo.err = jpeg_std_error(&errors);
        errors.error_exit = jpeg_fail;
        cinfo.client_data = &failure;
        destination.manager.init_destination = VectorDestination::init;
        destination.manager.empty_output_buffer = VectorDestination::empty;
        destination.manager.term_destination = VectorDestination::term;
        destination.out = &out;
    }
    ~JpegCompressor() { jpeg_destroy_compress(&cinfo); }
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;
};

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const Image& image, const JpegSettings& settings) {
    J_COLOR_SPACE colour_space = JCS_UNKNOWN;
    switch (image.channels) {
        case 3:
            colour_space = JCS_RGB;
            break;
        case 4:
            colour_space = JCS_EXT_RGBA;
            break;
        default:
            return make_error(fmt::format("JPEG encoding needs RGB or RGBA pixels, not {} channels",
                                          image.channels));
    }
    if (image.pixels.size() < size_t{image.width} * image.height * image.channels) {
        return make_error("JPEG encoding: the pixel buffer is smaller than the picture");
    }
    std::vector<uint8_t> jpeg;
    JpegCompressor c(jpeg);
    j_compress_ptr cinfo = &c.cinfo;
    const size_t stride = size_t{image.width} * image.channels;
    // The settings TurboJPEG's one-call compression makes for 4:4:4 with the accurate DCT, so a
    // crop without profile and density has the bytes it always had: the library's defaults
    // (baseline, standard Huffman tables, JFIF header), the quality rule on the example tables,
    // YCbCr at full resolution. The accurate DCT: the library's default when compressing is the
    // fast one, which loses detail at the high qualities used here.
    const bool encoded = jpeg_protected(c.failure, [&] {
        jpeg_create_compress(cinfo);
        cinfo->dest = &c.destination.manager;
        cinfo->image_width = image.width;
        cinfo->image_height = image.height;
        cinfo->in_color_space = colour_space;
        cinfo->input_components = static_cast<int>(image.channels);
        jpeg_set_defaults(cinfo);
        jpeg_set_quality(cinfo, std::clamp(settings.quality, 1, 100), TRUE);
        cinfo->dct_method = JDCT_ISLOW;
        jpeg_set_colorspace(cinfo, JCS_YCbCr);
        for (int i = 0; i < cinfo->num_components; ++i) {
            cinfo->comp_info[i].h_samp_factor = 1;
            cinfo->comp_info[i].v_samp_factor = 1;
        }
        if (settings.dpi != 0) {
            cinfo->density_unit = 1;  // dots per inch
            cinfo->X_density = settings.dpi;
            cinfo->Y_density = settings.dpi;
        }
        jpeg_start_compress(cinfo, TRUE);
        if (!settings.icc_profile.empty()) {
            jpeg_write_icc_profile(cinfo, settings.icc_profile.data(),
                                   static_cast<unsigned int>(settings.icc_profile.size()));
        }
        while (cinfo->next_scanline < cinfo->image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo->next_scanline * stride);
            jpeg_write_scanlines(cinfo, &row, 1);
        }
        jpeg_finish_compress(cinfo);
    });
    if (!encoded) {
        return make_error(c.failure.message);
    }
    return jpeg;
}

Result<std::vector<uint8_t>> encode_jpeg(const Image& image, int quality) {
    JpegSettings settings;
    settings.quality = quality;
    return encode_jpeg(image, settings);
}

}  // namespace portrayer::img_proc
