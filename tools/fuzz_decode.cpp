// Fuzz target for picture decoding: any bytes must end as a decoded picture or an error, never as a
// crash, a hang or a memory fault.
//
// With Clang the file is a libFuzzer target (built with -fsanitize=fuzzer, PORTRAYER_LIBFUZZER):
//   fuzz_decode -max_len=300000 <corpus dir>
// Otherwise (and with Clang too, through the same entry point) it is a replay tool:
//   fuzz_decode <file>...               decode each file
//   fuzz_decode --seeds <photo dir>     decode generated hostile inputs (truncations, flipped
//   bytes,
//                                       an empty eXIf chunk, absurd declared sizes)
//   fuzz_decode --write-seeds <photo dir> <out dir>   write those inputs as a starting corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "img_proc/codec.h"
#include "platform/path_text.h"

namespace {

using portrayer::img_proc::decode_image;
using portrayer::img_proc::Image;

// Decodes one input and checks what came out; returns whether it decoded.
bool exercise(std::span<const uint8_t> bytes) {
    portrayer::Result<Image> image = decode_image(bytes);
    if (!image) {
        if (image.error().message.empty()) {
            std::fputs("decode failed without a message\n", stderr);
            std::abort();
        }
        return false;
    }
    const Image& picture = *image;
    const bool layout_ok =
        (picture.channels == 1 || picture.channels == 3 || picture.channels == 4) &&
        picture.width > 0 && picture.height > 0 &&
        picture.pixels.size() == size_t{picture.width} * picture.height * picture.channels;
    if (!layout_ok) {
        std::fprintf(stderr, "inconsistent picture: %u x %u x %u, %zu bytes\n", picture.width,
                     picture.height, picture.channels, picture.pixels.size());
        std::abort();
    }
    const std::vector<uint8_t> gray = portrayer::img_proc::to_gray(picture);
    if (gray.size() != size_t{picture.width} * picture.height) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exercise(std::span<const uint8_t>(data, size));
    return 0;
}

#ifndef PORTRAYER_LIBFUZZER

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A PNG with an empty eXIf chunk inserted at `at` (a chunk boundary).
std::vector<uint8_t> with_empty_exif(std::vector<uint8_t> png, size_t at) {
    uint8_t chunk[12] = {0, 0, 0, 0, 'e', 'X', 'I', 'f', 0, 0, 0, 0};
    put_be32(chunk + 8, crc32(std::span<const uint8_t>(chunk + 4, 4)));
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(at), chunk, chunk + 12);
    return png;
}

// The PNG's IHDR rewritten to claim width x height.
std::vector<uint8_t> png_claiming(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
    put_be32(&png[16], width);
    put_be32(&png[20], height);
    put_be32(&png[29], crc32(std::span<const uint8_t>(&png[12], 17)));
    return png;
}

// The JPEG's frame header rewritten to claim width x height.
std::vector<uint8_t> jpeg_claiming(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 2; i + 9 < jpeg.size() && jpeg[i] == 0xFF;) {
        const int marker = jpeg[i + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            break;
        }
        i += 2 + (size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
    }
    return jpeg;
}

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Hostile inputs made from a few small pictures of the photo folder.
std::vector<Seed> make_seeds(const std::filesystem::path& photos) {
    const char* pictures[] = {"portrait_200.jpg",     "portrait_560_progressive.jpg",
                              "happyfish.jpg",        "portrait_gray.jpg",
                              "portrait_palette.png", "portrait_alpha.png",
                              "alex-lacamoire.png"};
    std::vector<Seed> seeds;
    for (const char* name : pictures) {
        const std::vector<uint8_t> whole = read_file(photos / name);
        if (whole.size() < 64) {
            std::fprintf(stderr, "fuzz_decode: cannot read %s\n",
                         portrayer::platform::path_to_utf8(photos / name).c_str());
            std::exit(2);
        }
        const size_t n = whole.size();
        for (size_t cut :
             {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{16}, size_t{33},
              size_t{100}, size_t{500}, n / 4, n / 2, n * 3 / 4, n - 2, n - 1}) {
            seeds.push_back({std::string(name) + ".cut" + std::to_string(cut),
                             std::vector<uint8_t>(
                                 whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))});
        }
        for (size_t at : {size_t{5}, size_t{20}, size_t{40}, size_t{200}, n / 3, n / 2, n - 3}) {
            std::vector<uint8_t> flipped = whole;
            flipped[at] ^= 0xA5;
            seeds.push_back({std::string(name) + ".flip" + std::to_string(at), std::move(flipped)});
        }
        if (whole[0] == 0x89) {  // PNG
            seeds.push_back({std::string(name) + ".exif-early", with_empty_exif(whole, 33)});
            seeds.push_back({std::string(name) + ".exif-late", with_empty_exif(whole, n - 12)});
            seeds.push_back({std::string(name) + ".huge", png_claiming(whole, 60000, 60000)});
            seeds.push_back({std::string(name) + ".wide", png_claiming(whole, 0x7fffffff, 1)});
            seeds.push_back({std::string(name) + ".zero", png_claiming(whole, 0, 0)});
        } else {
            seeds.push_back({std::string(name) + ".huge", jpeg_claiming(whole, 60000, 60000)});
            seeds.push_back({std::string(name) + ".zero", jpeg_claiming(whole, 0, 0)});
            seeds.push_back({std::string(name) + ".bigger", jpeg_claiming(whole, 4000, 3000)});
        }
    }
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--seeds") {
        size_t decoded = 0;
        const std::vector<Seed> seeds = make_seeds(argv[2]);
        for (const Seed& seed : seeds) decoded += exercise(seed.bytes) ? 1 : 0;
        std::printf("replayed %zu generated inputs: %zu decoded, %zu refused\n", seeds.size(),
                    decoded, seeds.size() - decoded);
        return 0;
    }
    if (argc >= 4 && std::string(argv[1]) == "--write-seeds") {
        const std::filesystem::path out = argv[3];
        std::filesystem::create_directories(out);
        for (const Seed& seed : make_seeds(argv[2])) {
            std::ofstream(out / seed.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(seed.bytes.data()),
                       static_cast<std::streamsize>(seed.bytes.size()));
        }
        return 0;
    }
    if (argc < 2) {
        std::fputs(
            "usage: fuzz_decode <file>... | --seeds <photo dir> | --write-seeds <photo dir> <out "
            "dir>\n",
            stderr);
        return 2;
    }
    size_t decoded = 0;
    for (int i = 1; i < argc; ++i) decoded += exercise(read_file(argv[i])) ? 1 : 0;
    std::printf("replayed %d files: %zu decoded\n", argc - 1, decoded);
    return 0;
}

#endif  // PORTRAYER_LIBFUZZER
