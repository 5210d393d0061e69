// Helpers for the img_proc tests: the photo corpus, small PNG and JPEG fixtures built in memory,
// JPEG marker inspection; and the log capture (log_capture.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "face/detector.h"
#include "img_proc/codec.h"
#include "log_capture.h"

namespace portrayer::img_proc::test {

std::filesystem::path testdata_dir();
std::vector<uint8_t> read_file(const std::filesystem::path& path);
std::vector<uint8_t> read_corpus(const std::string& name);

struct ExpectedFace {
    int32_t x, y;
    uint32_t w, h;
};

// One entry of expected_faces.json.
struct CorpusEntry {
    std::string file;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string gray_sha256;
    std::vector<ExpectedFace> faces;
    int largest_index = -1;
};
std::vector<CorpusEntry> read_corpus_index();

// A detector set up as the image workers set theirs up.
face::FaceDetector make_detector();

std::string sha256_hex(std::span<const uint8_t> bytes);

// A PNG written by libspng from raw samples in the PNG's own layout (16-bit samples in host order).
struct PngLayout {
    uint32_t width;
    uint32_t height;
    uint8_t color_type;  // SPNG_COLOR_TYPE_*
    uint8_t bit_depth;
    std::vector<uint8_t> samples;
    std::vector<std::array<uint8_t, 3>> palette;  // for indexed colour
    std::vector<uint8_t> palette_alpha;           // tRNS for indexed colour
    uint8_t interlace_method = 0;                 // 1: Adam7
    std::vector<uint8_t> icc_profile = {};        // written as an iCCP chunk when not empty
};
std::vector<uint8_t> make_png(const PngLayout& layout);

// Inserts a chunk right after IHDR (or before IEND), with a correct CRC.
std::vector<uint8_t> insert_png_chunk(std::vector<uint8_t> png, const char type[4],
                                      std::span<const uint8_t> data, bool before_iend = false);
// Rewrites the IHDR width and height (CRC fixed).
std::vector<uint8_t> set_png_size(std::vector<uint8_t> png, uint32_t width, uint32_t height);
// Rewrites the SOFn width and height of a JPEG.
std::vector<uint8_t> set_jpeg_size(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height);

// A flat picture of one colour.
Image flat_image(uint32_t width, uint32_t height, std::vector<uint8_t> pixel);

// A JPEG written by TurboJPEG from an RGB picture, 4:2:0, baseline or progressive.
std::vector<uint8_t> make_jpeg(const Image& rgb, bool progressive, int quality = 90);

// Files of a few hundred bytes whose headers claim 16000 x 16000 pixels: a PNG (RGBA) and a
// baseline and a progressive JPEG, each otherwise complete (a JPEG ends with its EOI marker).
struct NamedFile {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<NamedFile> tiny_files_claiming_huge_pictures();

// What a piece of work did in a child process: how far the child's peak resident memory rose
// above its size at the fork, the time it took and the text it returned. The peak counts every
// allocation, the libraries' malloc as much as operator new. On Windows (no fork) the work runs
// in the calling process and its memory is not measured.
struct ChildRun {
    bool finished = false;  // false: the child died (a crash, an allocation that failed)
    bool memory_measured = true;
    uint64_t peak_rise_kib = 0;
    double ms = 0;
    std::string result;
};
ChildRun run_in_child(const std::function<std::string()>& work);

// What a JPEG file says about itself.
struct JpegComponent {
    int id;
    int h_sampling;
    int v_sampling;
    int quant_table;
};
struct JpegInfo {
    bool jfif = false;     // APP0 "JFIF" right after SOI
    int density_unit = -1;  // the JFIF header's: 0 none (aspect only), 1 dots per inch, 2 per cm
    int x_density = 0;
    int y_density = 0;
    struct Segment {
        size_t offset;  // of its marker
        size_t size;    // marker included
    };
    std::vector<Segment> icc_segments;  // APP2 "ICC_PROFILE", in file order
    int frame_marker = 0;  // 0xC0 baseline, 0xC2 progressive, ...
    int width = 0;
    int height = 0;
    std::vector<JpegComponent> components;
    std::vector<std::vector<int>> quant_tables;  // by table id, natural (row-major) order
};
JpegInfo inspect_jpeg(std::span<const uint8_t> jpeg);

// The example tables of the JPEG standard scaled for `quality` as the IJG rule does, in natural
// order.
std::vector<int> scaled_annex_k_table(bool chrominance, int quality);

// Decodes a JPEG with TurboJPEG to RGB, for checking encoder output.
Image decode_rgb(std::span<const uint8_t> jpeg);

}  // namespace portrayer::img_proc::test
