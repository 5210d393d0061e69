// decode_memory_bench [--write DIR]
//
// Peak memory and time of decoding one file as portrayer-detect does before detection
// (decode_image and the grayscale copy), each file in a child process of its own: small files whose
// headers claim 16000 x 16000 pixels; flat pictures, the most memory per byte that a file can
// rightly ask for; test photographs for comparison. The peak is the rise of the child's peak
// resident memory, so it counts the libraries' own allocations too. The goal: a file of a few
// hundred bytes is refused within a few MiB; a picture takes what its pixels need.
// With --write DIR the small files are also written there, to be tried on the tools themselves.
#include <fmt/format.h>
#include <spng.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/img_proc/test_support.h"
#include "img_proc/codec.h"

namespace {

using namespace portrayer::img_proc;

std::string decode_and_gray(const std::vector<uint8_t>& bytes) {
    portrayer::Result<Image> image = decode_image(bytes);
    if (!image) {
        return "error: " + image.error().message;
    }
    const std::vector<uint8_t> gray = to_gray(*image);
    return fmt::format("{} x {}, gray {} bytes", image->width, image->height, gray.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path write_dir;
    if (argc == 3 && std::string(argv[1]) == "--write") {
        write_dir = argv[2];
        std::filesystem::create_directories(write_dir);
    } else if (argc != 1) {
        std::fputs("usage: decode_memory_bench [--write DIR]\n", stderr);
        return 2;
    }

    std::vector<test::NamedFile> files = test::tiny_files_claiming_huge_pictures();
    // Flat pictures compress best: the most memory per byte a file can rightly ask for.
    std::vector<uint8_t> zeros(size_t{4096} * 4096 * 4);
    const test::PngLayout rgba{4096, 4096, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, zeros, {}, {}};
    files.push_back({"png-rgba-flat-4096", test::make_png(rgba)});
    const Image flat = test::flat_image(4096, 4096, {90, 90, 90});
    files.push_back({"jpeg-progressive-flat-4096", test::make_jpeg(flat, true)});
    for (const char* photo : {"portrait_2048.jpg", "portrait_2048_progressive.jpg",
                              "lin-manuel-miranda.png", "portrait_alpha.png"}) {
        files.push_back({photo, test::read_corpus(photo)});
    }

    std::printf("%-30s %10s %12s %10s  %s\n", "file", "bytes", "peak MiB", "ms", "result");
    for (const test::NamedFile& file : files) {
        if (!write_dir.empty() && file.name.find('.') == std::string::npos &&
            file.name.find("flat") == std::string::npos) {
            const std::string name = file.name + (file.name.starts_with("png") ? ".png" : ".jpg");
            std::ofstream(write_dir / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(file.bytes.data()),
                       static_cast<std::streamsize>(file.bytes.size()));
        }
        const test::ChildRun run = test::run_in_child([&] { return decode_and_gray(file.bytes); });
        if (!run.finished) {
            std::printf("%-30s %10zu %12s %10s  the child died\n", file.name.c_str(),
                        file.bytes.size(), "-", "-");
            continue;
        }
        std::printf("%-30s %10zu %12.1f %10.1f  %s\n", file.name.c_str(), file.bytes.size(),
                    static_cast<double>(run.peak_rise_kib) / 1024.0, run.ms, run.result.c_str());
    }
    return 0;
}
