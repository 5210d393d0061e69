// Reading the EXIF Orientation tag. The container (JPEG segments, PNG chunks) is walked here; the
// EXIF block itself (a TIFF structure) is parsed by libexif.
#include <libexif/exif-data.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "img_proc/orientation.h"

namespace portrayer::img_proc {

namespace {

constexpr std::array<uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

uint32_t read_be16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | uint32_t{p[1]};
}

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool starts_with_exif_header(std::span<const uint8_t> bytes) {
    return bytes.size() >= kExifHeader.size() &&
           std::equal(kExifHeader.begin(), kExifHeader.end(), bytes.begin());
}

// The payload of the first APP1 segment that starts with "Exif\0\0", among the segments before
// the first scan. A truncated segment or a broken marker sequence ends the search.
std::optional<std::span<const uint8_t>> jpeg_exif_segment(std::span<const uint8_t> jpeg) {
    size_t pos = 2;  // after SOI
    while (pos < jpeg.size()) {
        if (jpeg[pos] != 0xFF) {
            return std::nullopt;
        }
        while (pos < jpeg.size() && jpeg[pos] == 0xFF) {  // fill bytes
            ++pos;
        }
        if (pos >= jpeg.size()) {
            return std::nullopt;
        }
        const uint8_t marker = jpeg[pos++];
        if (marker == 0xDA || marker == 0xD9) {  // start of scan, end of image
            return std::nullopt;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // TEM, RSTn, SOI: no length
            continue;
        }
        if (jpeg.size() - pos < 2) {
            return std::nullopt;
        }
        const size_t length = read_be16(&jpeg[pos]);  // counts its own two bytes
        if (length < 2 || length > jpeg.size() - pos) {
            return std::nullopt;
        }
        const std::span<const uint8_t> payload = jpeg.subspan(pos + 2, length - 2);
        if (marker == 0xE1 && starts_with_exif_header(payload)) {
            return payload;
        }
        pos += length;
    }
    return std::nullopt;
}

// The data of the eXIf chunk, when it comes before the first IDAT chunk (the only place where it
// describes the picture). A chunk that does not fit into the file ends the search.
std::optional<std::span<const uint8_t>> png_exif_chunk(std::span<const uint8_t> png) {
    size_t pos = 8;                                        // after the signature
    while (pos <= png.size() && png.size() - pos >= 12) {  // length, type, CRC
        const size_t length = read_be32(&png[pos]);
        const uint8_t* type = &png[pos + 4];
        if (length > 0x7FFFFFFF || length > png.size() - pos - 12) {  // PNG lengths are 31-bit
            return std::nullopt;
        }
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
            return std::nullopt;
        }
        if (std::memcmp(type, "eXIf", 4) == 0) {
            return png.subspan(pos + 8, length);
        }
        pos += 12 + length;
    }
    return std::nullopt;
}

struct ExifDataDeleter {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};

// `block` starts with "Exif\0\0", then the TIFF header.
Orientation orientation_of_block(std::span<const uint8_t> block) {
    std::unique_ptr<ExifData, ExifDataDeleter> data(exif_data_new());
    if (!data) {
        return Orientation::top_left;
    }
    // Read the block as it is stored: libexif's option to conform to the EXIF rules makes it add,
    // remove and convert entries.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), block.data(), static_cast<unsigned int>(block.size()));
    const ExifEntry* entry =
        exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);  // the picture's IFD
    if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components != 1 ||
        entry->data == nullptr || entry->size < 2) {
        return Orientation::top_left;
    }
    const ExifShort value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    if (value < 1 || value > 8) {
        return Orientation::top_left;
    }
    return static_cast<Orientation>(value);
}

}  // namespace

Orientation read_exif_orientation(std::span<const uint8_t> file_bytes) {
    switch (detect_format(file_bytes)) {
        case ImageFormat::jpeg:
            if (const auto segment = jpeg_exif_segment(file_bytes)) {
                return orientation_of_block(*segment);
            }
            break;
        case ImageFormat::png:
            if (const auto chunk = png_exif_chunk(file_bytes)) {
                // libexif takes the block in its JPEG form, behind the "Exif\0\0" header.
                std::vector<uint8_t> block(kExifHeader.begin(), kExifHeader.end());
                block.insert(block.end(), chunk->begin(), chunk->end());
                return orientation_of_block(block);
            }
            break;
        case ImageFormat::unknown:
            break;
    }
    return Orientation::top_left;
}

}  // namespace portrayer::img_proc
