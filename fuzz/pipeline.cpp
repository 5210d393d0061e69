// Fuzz target for the whole picture path as an image worker runs it: decode, orientation, grayscale
// copy, detection, crop and encoding, with one detector and one set of buffers kept across inputs.
// Inputs of even length go through with the default configuration, odd ones with a fixed output
// size and resolution and a review (as portrayer-crop --report asks for).
//
// Pictures that declare more than kMaxFuzzPixels are left out: detection costs time in proportion
// to the pixels, and the decoding target covers the decoder's size checks up to its own limit.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "img_proc/codec.h"
#include "img_proc/pool.h"

namespace portrayer::fuzz {

namespace {

constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 20;

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// The pixels the picture's header declares; 0 when no header is found.
uint64_t declared_pixels(std::span<const uint8_t> bytes) {
    switch (img_proc::detect_format(bytes)) {
        case img_proc::ImageFormat::png:
            return bytes.size() >= 24 ? uint64_t{be32(&bytes[16])} * be32(&bytes[20]) : 0;
        case img_proc::ImageFormat::jpeg:
            for (size_t i = 2; i + 9 < bytes.size() && bytes[i] == 0xFF;) {
                const uint32_t marker = bytes[i + 1];
                if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                    marker != 0xCC) {
                    return uint64_t{be16(&bytes[i + 5])} * be16(&bytes[i + 7]);
                }
                i += 2 + be16(&bytes[i + 2]);
            }
            return 0;
        case img_proc::ImageFormat::unknown:
            return 0;
    }
    return 0;
}

ProcConfig sized_config() {
    ProcConfig config;
    config.output_width = 300;
    config.output_height = 400;
    config.dpi = 300;
    config.jpg_quality = 80;
    return config;
}

}  // namespace

std::vector<Seed> make_seeds(const std::filesystem::path& photos) {
    // Small photographs whole and cut short, each in both configurations (a byte added), and a few
    // pictures without a face.
    std::vector<Seed> seeds;
    for (const char* name : {"portrait_200.jpg", "happyfish.jpg", "portrait_560_progressive.jpg",
                             "obama_small.jpg", "portrait_330.jpg", "obama-240p.jpg"}) {
        std::vector<uint8_t> whole = read_file(photos / name);
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(
                                                                    whole.size() * 3 / 4));
        seeds.push_back({std::string(name) + ".cut", cut});
        seeds.push_back({std::string(name), whole});
        whole.push_back(0);
        seeds.push_back({std::string(name) + ".sized", std::move(whole)});
    }
    return seeds;
}

}  // namespace portrayer::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace portrayer;
    using img_proc::WorkerReply;
    static img_proc::RequestHandler* handler = [] {
        Result<img_proc::RequestHandler> made = img_proc::make_pipeline_handler();
        if (!made) fuzz::fail(made.error().message);
        return new img_proc::RequestHandler(std::move(made).value());
    }();
    static const SharedProcConfig plain = std::make_shared<const ProcConfig>();
    static const SharedProcConfig sized = std::make_shared<const ProcConfig>(fuzz::sized_config());

    const std::span<const uint8_t> bytes(data, size);
    if (fuzz::declared_pixels(bytes) > fuzz::kMaxFuzzPixels) return 0;
    const bool with_size = size % 2 == 1;
    auto [sender, receiver] = runtime::make_oneshot<WorkerReply>();
    img_proc::ImgProcTask task{.img_data = std::vector<uint8_t>(bytes.begin(), bytes.end()),
                               .img_path = "fuzz input.jpg",
                               .proc_config = with_size ? sized : plain,
                               .res_sender = std::move(sender),
                               .review_asked = with_size};
    const WorkerReply reply = (*handler)(task);

    if (reply.review.has_value() != with_size) fuzz::fail("review given without being asked");
    if (reply.review) {
        const img_proc::PictureReview& review = *reply.review;
        if (review.chosen && *review.chosen >= review.faces.size()) fuzz::fail("chosen no face");
        if (reply.crop && (!review.chosen || !review.frame)) fuzz::fail("crop without a face");
        if (!reply.crop && review.chosen && review.error.empty()) fuzz::fail("face lost");
    }
    if (reply.crop) {
        Result<img_proc::Image> crop = img_proc::decode_image(*reply.crop);
        if (!crop) fuzz::fail("the crop does not decode: " + crop.error().message);
        if (with_size && (crop->width != 300 || crop->height != 400)) {
            std::fprintf(stderr, "%u x %u\n", crop->width, crop->height);
            fuzz::fail("the crop is not of the configured size");
        }
    }
    return 0;
}
