// Fuzz target for picture decoding: any bytes must end as a decoded picture or an error, never as a
// crash, a hang or a memory fault. The decoded picture's layout and its grayscale copy are checked.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "img_proc/codec.h"

namespace portrayer::fuzz {

namespace {

using img_proc::decode_image;
using img_proc::Image;

// The PNG's IHDR rewritten to claim width x height.
std::vector<uint8_t> png_claiming(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
    // The offsets count from the file's start: 8 bytes of signature, 4 of chunk length and 4 of
    // type put the width at 16 and the height at 20. The 13 data bytes end at 29, where the CRC
    // begins.
    put_be32(&png[16], width);
    put_be32(&png[20], height);
    // The CRC covers type and data, 4 + 13 = 17 bytes from offset 12. With the old one left in
    // place, a decoder that checks it would stop there and not reach the claimed size.
    put_be32(&png[29], crc32(std::span<const uint8_t>(&png[12], 17)));
    return png;
}

// The JPEG's frame header rewritten to claim width x height.
std::vector<uint8_t> jpeg_claiming(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
    // The walk starts behind the two-byte SOI. The bound keeps every byte up to i + 8 readable,
    // and a byte other than 0xFF where a marker should be ends the walk.
    for (size_t i = 2; i + 9 < jpeg.size() && jpeg[i] == 0xFF;) {
        const int marker = jpeg[i + 1];
        // Frame headers use the markers C0 to CF, baseline and progressive alike, except C4, C8
        // and CC, which mean other things.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            // The height comes before the width, behind the marker, the length and one precision
            // byte. 60000 is 0xEA60, so it is stored as EA 60.
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            break;
        }
        // A segment's length counts its own two bytes but not the marker: a length of 16 moves the
        // walk on by 18.
        i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
    }
    // If no frame header was found, the bytes come back unchanged.
    return jpeg;
}

// A PNG with an empty eXIf chunk inserted at `at` (a chunk boundary).
std::vector<uint8_t> with_empty_exif(std::vector<uint8_t> png, size_t at) {
    // Without data the chunk is still 12 bytes: a length of 0, the type and the CRC.
    const std::vector<uint8_t> chunk = png_chunk("eXIf", {});
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
    return png;
}

}  // namespace

std::vector<Seed> make_seeds(const std::filesystem::path& photos) {
    const char* pictures[] = {"portrait_200.jpg",     "portrait_560_progressive.jpg",
                              "happyfish.jpg",        "portrait_gray.jpg",
                              "portrait_palette.png", "portrait_alpha.png",
                              "alex-lacamoire.png"};
    std::vector<Seed> seeds;
    for (const char* name : pictures) {
        const std::vector<uint8_t> whole = read_file(photos / name);
        // The floor of 1000 bytes keeps the fixed cuts and flips below, up to offset 500, inside
        // the file and n - 3 from wrapping around.
        if (whole.size() < 1000) fail(std::string("too small for a seed: ") + name);
        const size_t n = whole.size();
        // The cuts fall inside the signature or first marker, inside the headers, at 33 where a
        // PNG's IHDR ends, and then in the image data up to the last byte.
        for (size_t cut :
             {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{16}, size_t{33},
              size_t{100}, size_t{500}, n / 4, n / 2, n * 3 / 4, n - 2, n - 1}) {
            seeds.push_back({std::string(name) + ".cut" + std::to_string(cut),
                             std::vector<uint8_t>(
                                 whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))});
        }
        for (size_t at : {size_t{5}, size_t{20}, size_t{40}, size_t{200}, n / 3, n / 2, n - 3}) {
            std::vector<uint8_t> flipped = whole;
            // The XOR inverts four of the eight bits, so the byte always changes.
            flipped[at] ^= 0xA5;
            seeds.push_back({std::string(name) + ".flip" + std::to_string(at), std::move(flipped)});
        }
        if (whole[0] == 0x89) {  // PNG
            // Offset 33 is right behind IHDR (8 + 12 + 13). The late one goes in at n - 12, in
            // front of an IEND that closes the file.
            seeds.push_back({std::string(name) + ".exif-early", with_empty_exif(whole, 33)});
            seeds.push_back({std::string(name) + ".exif-late", with_empty_exif(whole, n - 12)});
            // 60000 x 60000 is 3.6 billion pixels, which still fits in 32 bits; three channels of
            // it do not.
            seeds.push_back({std::string(name) + ".huge", png_claiming(whole, 60000, 60000)});
            seeds.push_back({std::string(name) + ".wide", png_claiming(whole, 0x7fffffff, 1)});
            seeds.push_back({std::string(name) + ".zero", png_claiming(whole, 0, 0)});
        } else {
            // The claim must fit in 16 bits here, so there is no counterpart to the PNG's wide
            // seed.
            seeds.push_back({std::string(name) + ".huge", jpeg_claiming(whole, 60000, 60000)});
            seeds.push_back({std::string(name) + ".zero", jpeg_claiming(whole, 0, 0)});
            seeds.push_back({std::string(name) + ".bigger", jpeg_claiming(whole, 4000, 3000)});
        }
    }
    return seeds;
}

}  // namespace portrayer::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace portrayer;
    Result<img_proc::Image> image = img_proc::decode_image(std::span<const uint8_t>(data, size));
    if (!image) {
        if (image.error().message.empty()) fuzz::fail("decode failed without a message");
        return 0;
    }
    const img_proc::Image& picture = *image;
    // Starting from size_t carries the whole product in that type, so a big picture's size is not
    // first cut to 32 bits.
    const bool layout_ok =
        (picture.channels == 1 || picture.channels == 3 || picture.channels == 4) &&
        picture.width > 0 && picture.height > 0 &&
        picture.pixels.size() == size_t{picture.width} * picture.height * picture.channels;
    if (!layout_ok) {
        // The numbers go out first because fail does not return.
        std::fprintf(stderr, "%u x %u x %u, %zu bytes\n", picture.width, picture.height,
                     picture.channels, picture.pixels.size());
        fuzz::fail("inconsistent picture");
    }
    // The layout was checked before this call, so to_gray starts from a buffer that matches its
    // dimensions.
    const std::vector<uint8_t> gray = img_proc::to_gray(picture);
    if (gray.size() != size_t{picture.width} * picture.height) fuzz::fail("wrong gray size");
    return 0;
}
