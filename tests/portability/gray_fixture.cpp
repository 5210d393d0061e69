// Writes the face test photographs as 8-bit gray pictures, with their expected detections, for
// test builds that have no image decoders (the Windows cross build):
//   portrayer_gray_fixture <test photographs folder> <output folder>
// Output: <file>.gray (width x height bytes, rows top to bottom) per photograph, and faces.txt,
// written last: per photograph a line "<file> <width> <height> <face count>", then one line
// "<x> <y> <w> <h> <score>" per expected face, in the detector's order.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../face/corpus.h"
#include "img_proc/codec.h"

namespace fs = std::filesystem;
using namespace portrayer;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "use: %s <test photographs folder> <output folder>\n", argv[0]);
        return 2;
    }
    const std::string in_dir = argv[1];
    const fs::path out_dir = argv[2];
    std::string error;
    const auto corpus = face::testing::load_corpus(in_dir, &error);
    if (corpus.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    std::string index;
    for (const auto& entry : corpus) {
        std::vector<uint8_t> bytes;
        if (!face::testing::read_file(in_dir + "/" + entry.file, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", entry.file.c_str());
            return 1;
        }
        auto image = img_proc::decode_image(bytes);
        if (!image) {
            std::fprintf(stderr, "%s: %s\n", entry.file.c_str(), image.error().long_form().c_str());
            return 1;
        }
        const auto gray = img_proc::to_gray(*image);
        // The gray picture must be the one the expected detections were made on.
        if (image->width != entry.width || image->height != entry.height ||
            face::testing::sha256_hex(gray.data(), gray.size()) != entry.gray_sha256) {
            std::fprintf(stderr, "%s: gray picture differs from the expected one\n",
                         entry.file.c_str());
            return 1;
        }
        std::ofstream out(out_dir / (entry.file + ".gray"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(gray.data()), std::streamsize(gray.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s.gray\n", entry.file.c_str());
            return 1;
        }
        char line[256];
        std::snprintf(line, sizeof line, "%s %u %u %zu\n", entry.file.c_str(), entry.width,
                      entry.height, entry.faces.size());
        index += line;
        for (const auto& f : entry.faces) {
            std::snprintf(line, sizeof line, "%d %d %d %d %.17g\n", f.x, f.y, f.w, f.h, f.score);
            index += line;
        }
    }
    std::ofstream out(out_dir / "faces.txt", std::ios::binary | std::ios::trunc);
    out << index;
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write faces.txt\n");
        return 1;
    }
    return 0;
}
