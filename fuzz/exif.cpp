// Fuzz target for the EXIF Orientation reader: the walk over JPEG segments and PNG chunks to the
// EXIF block, and libexif's parse of it. Any bytes give one of the eight orientations.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "img_proc/orientation.h"

namespace portrayer::fuzz {

namespace {

// Shared by png_with, which writes it, and header_part, which tells PNG from JPEG by it.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Only the low 16 bits are written. 0x0112 becomes 12 01 in little-endian order and 01 12 in
// big-endian order.
void put16(std::vector<uint8_t>& out, bool little, uint32_t v) {
    const uint8_t lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
}

void put32(std::vector<uint8_t>& out, bool little, uint32_t v) {
    // The halves must swap along with the bytes inside them: 0x40000000 becomes 00 00 00 40 or 40
    // 00 00 00.
    put16(out, little, little ? v & 0xFFFF : v >> 16);
    put16(out, little, little ? v >> 16 : v & 0xFFFF);
}

// A TIFF structure with one entry, in IFD0 or (behind an empty IFD0's link) in IFD1.
struct Entry {
    // The defaults describe a well-formed entry for the upright orientation, so a seed names only
    // the fields it bends.
    uint16_t tag = 0x0112;  // Orientation
    uint16_t type = 3;      // SHORT
    uint32_t count = 1;
    uint32_t value = 1;
    bool in_ifd1 = false;
};

std::vector<uint8_t> tiff(bool little, const Entry& entry) {
    std::vector<uint8_t> out;
    // The mark II or MM tells the reader the order of every number after it, so it must agree with
    // `little`.
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    put16(out, little, 42);
    // IFD0 begins right behind this 8-byte header.
    put32(out, little, 8);
    if (entry.in_ifd1) {
        put16(out, little, 0);   // IFD0 without entries
        // 14 is the 8-byte header, the empty IFD0's 2-byte count and this 4-byte link.
        put32(out, little, 14);  // IFD1 right behind it
    }
    put16(out, little, 1);
    put16(out, little, entry.tag);
    put16(out, little, entry.type);
    put32(out, little, entry.count);
    // A SHORT sits at the front of the 4-byte value field, with padding behind it. Written as 32
    // bits in big-endian order, 6 would be 00 00 00 06 and its first two bytes would read as 0.
    if (entry.type == 3) {
        put16(out, little, entry.value);
        put16(out, little, 0);
    } else {
        put32(out, little, entry.value);
    }
    // A link of 0 ends the chain of IFDs. The structure is now 26 bytes long (8 + 2 + 12 + 4), or
    // 32 with the entry in IFD1.
    put32(out, little, 0);
    return out;
}

// JPEG's APP1 segment needs this prefix before the TIFF bytes. PNG's eXIf chunk holds them bare,
// so png_with is given the structure without it.
std::vector<uint8_t> exif_block(const std::vector<uint8_t>& tiff_bytes) {
    static constexpr uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<uint8_t> block(sizeof kHeader + tiff_bytes.size());
    std::copy(std::begin(kHeader), std::end(kHeader), block.begin());
    std::copy(tiff_bytes.begin(), tiff_bytes.end(), block.begin() + sizeof kHeader);
    return block;
}

// SOI, an APP1 segment with the block, a start of scan and the end of the image.
std::vector<uint8_t> jpeg_with(const std::vector<uint8_t>& block) {
    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1};
    // The length counts its own two bytes: a 32-byte block gives 34. JPEG lengths are big-endian
    // whatever the order inside the TIFF structure.
    put16(out, false, static_cast<uint32_t>(block.size() + 2));
    out.insert(out.end(), block.begin(), block.end());
    for (uint8_t b : {0xFF, 0xDA, 0x00, 0x02, 0x00, 0xFF, 0xD9}) out.push_back(b);
    return out;
}

// Signature, a 1 x 1 gray IHDR, the eXIf chunk (before or after IDAT), IDAT and IEND.
std::vector<uint8_t> png_with(const std::vector<uint8_t>& tiff_bytes, bool exif_first) {
    std::vector<uint8_t> out(std::begin(kPngSignature), std::end(kPngSignature));
    const uint8_t ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
    const uint8_t idat[11] = {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
    const std::vector<uint8_t> exif = png_chunk("eXIf", tiff_bytes);
    auto append = [&](const std::vector<uint8_t>& chunk) {
        out.insert(out.end(), chunk.begin(), chunk.end());
    };
    append(png_chunk("IHDR", ihdr));
    // Exactly one of the two conditional appends runs, so the file holds a single eXIf chunk.
    if (exif_first) append(exif);
    append(png_chunk("IDAT", idat));
    if (!exif_first) append(exif);
    append(png_chunk("IEND", {}));
    return out;
}

// The part of a photograph the reader looks at: a JPEG up to its first scan, a PNG up to its image
// data (then IEND).
std::vector<uint8_t> header_part(const std::vector<uint8_t>& file) {
    if (file.size() > 8 && std::memcmp(file.data(), kPngSignature, 8) == 0) {
        size_t pos = 8;
        // The loop reads a chunk only while its 12 bytes of framing fit, and stops at the first
        // IDAT.
        while (pos + 12 <= file.size() && std::memcmp(&file[pos + 4], "IDAT", 4) != 0) {
            // The step is the framing plus the declared data length: IHDR with 13 bytes moves from
            // 8 to 33.
            pos += 12 + (size_t{file[pos]} << 24 | size_t{file[pos + 1]} << 16 |
                         size_t{file[pos + 2]} << 8 | file[pos + 3]);
        }
        // A declared length can carry pos past the end, hence the clamp.
        std::vector<uint8_t> out(file.begin(), file.begin() + std::min(pos, file.size()));
        // The new IEND closes the shortened file where its image data was dropped.
        const std::vector<uint8_t> iend = png_chunk("IEND", {});
        out.insert(out.end(), iend.begin(), iend.end());
        return out;
    }
    size_t pos = 2;
    // A file without the PNG signature is walked as a JPEG. The walk ends at the start of scan, or
    // where no marker follows a segment.
    while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xDA) {
        pos += 2 + (size_t{file[pos + 2]} << 8 | file[pos + 3]);
    }
    // Four more bytes keep the start-of-scan marker and its length, so a reader still meets the
    // point where it has to stop.
    return std::vector<uint8_t>(file.begin(), file.begin() + std::min(pos + 4, file.size()));
}

}  // namespace

std::vector<Seed> make_seeds(const std::filesystem::path& photos) {
    std::vector<Seed> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(photos)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        // The comparison is case-sensitive, so names ending in .JPG are passed over.
        if (ext != ".jpg" && ext != ".png") continue;
        seeds.push_back({name + ".head", header_part(read_file(entry.path()))});
    }
    for (bool little : {true, false}) {
        const std::string order = little ? "le" : "be";
        // 0, 9 and 0xFFFF are outside the valid 1 to 8, and the reader must still answer with a
        // valid orientation.
        for (uint32_t value : {0u, 1u, 3u, 6u, 8u, 9u, 0xFFFFu}) {
            const std::vector<uint8_t> t = tiff(little, Entry{.value = value});
            seeds.push_back({"jpeg." + order + ".orientation" + std::to_string(value),
                             jpeg_with(exif_block(t))});
            seeds.push_back({"png." + order + ".orientation" + std::to_string(value),
                             png_with(t, true)});
        }
        // Each of these bends one thing about an entry for orientation 6: its type, its count or
        // the IFD it is in.
        const std::vector<uint8_t> long_type = tiff(little, Entry{.type = 4, .value = 6});
        const std::vector<uint8_t> two = tiff(little, Entry{.count = 2, .value = 6});
        const std::vector<uint8_t> ifd1 = tiff(little, Entry{.value = 6, .in_ifd1 = true});
        // This many SHORTs take 2 GiB, far more than the value field holds, so the field reads as
        // an offset: 6 in little-endian order, 393216 in big-endian order.
        const std::vector<uint8_t> far = tiff(little, Entry{.count = 0x40000000, .value = 6});
        seeds.push_back({"jpeg." + order + ".long", jpeg_with(exif_block(long_type))});
        seeds.push_back({"jpeg." + order + ".count2", jpeg_with(exif_block(two))});
        seeds.push_back({"jpeg." + order + ".ifd1", jpeg_with(exif_block(ifd1))});
        seeds.push_back({"jpeg." + order + ".far", jpeg_with(exif_block(far))});
        seeds.push_back({"png." + order + ".after-idat", png_with(tiff(little, Entry{.value = 6}),
                                                                  false)});
        std::vector<uint8_t> cut = exif_block(tiff(little, Entry{.value = 6}));
        // Of the 32 bytes 23 stay, 17 of them TIFF, so the entry breaks off inside its count. The
        // cut comes before jpeg_with, so the segment's length still matches its contents.
        cut.resize(cut.size() - 9);
        seeds.push_back({"jpeg." + order + ".cut", jpeg_with(cut)});
    }
    return seeds;
}

}  // namespace portrayer::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using portrayer::img_proc::Orientation;
    // The call has no error result: bytes without EXIF, or with a broken block, must come back as
    // an orientation too.
    const Orientation orientation =
        portrayer::img_proc::read_exif_orientation(std::span<const uint8_t>(data, size));
    // As unsigned, a negative value would turn into a large one and fail the upper bound.
    const auto value = static_cast<unsigned>(orientation);
    if (value < 1 || value > 8) portrayer::fuzz::fail("orientation outside 1..8");
    return 0;
}
