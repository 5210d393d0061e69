// pipeline_bench [--reps N] [--orientation-only | --resample-only | --thumbnail-only |
//                 --file-size-only | --document-only] [photo dir]
//
// Median thread CPU time of each step of process_image per test photograph: decode, grayscale
// copy, detection, crop (face choice, frame, RGBA copy) and encode, and the whole process_image
// call. The goal: everything but detection costs at most 15 % of the detection time (median over
// the photographs).
//
// Then the EXIF orientation on a 12 MP picture (couple.jpg resampled to 4000 x 3000): reading the
// tag, and what turning the picture upright adds to the grayscale copy and the crop's copy in each
// orientation, against detecting faces on it. The goal: at most 5 % of the detection time for
// every orientation.
//
// Then the fixed output size on the same 12 MP picture, as a JPEG file: the resample of its
// crop's frame to 600 x 800 against the picture's whole processing with that output size. The
// goal: under 3 %.
//
// Then the review thumbnail (portrayer-crop --report), made from the decoded picture: its time
// against the whole process_image call, per test photograph and on the 12 MP picture. The goal:
// under 5 %.
//
// Then the file-size ceiling: max_file_kb 240 and 50 on 600 x 800 crops of the test photographs,
// the encodings the quality search takes per picture and its share of the processing time.
//
// Then a document (eu-passport, us-passport): the whole processing of each test photograph with
// `document`, its head measured and the frame set from it, against the same output size and dpi
// without one. The goal: under 25 % more over the photographs.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "face/detector.h"
#include "face/model.h"
#include "geometry/geometry.h"
#include "img_proc/codec.h"
#include "img_proc/orientation.h"
#include "img_proc/pipeline.h"
#include "img_proc/resample.h"
#include "img_proc/thumbnail.h"

namespace {

using namespace portrayer;
// CPU time of this thread: the machine running the benchmark may be shared, and waiting for a core
// is not the pipeline's cost.
struct Clock {
    using time_point = double;  // milliseconds
    static time_point now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
};

double ms_since(Clock::time_point start) {
    return Clock::now() - start;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Nearest-neighbour resampling, enough to make a large picture with real content.
img_proc::Image resampled(const img_proc::Image& from, uint32_t width, uint32_t height) {
    img_proc::Image out{width, height, from.channels, {}};
    out.pixels.resize(size_t{width} * height * from.channels);
    uint8_t* to = out.pixels.data();
    for (uint32_t y = 0; y < height; ++y) {
        const size_t from_y = size_t{y} * from.height / height;
        for (uint32_t x = 0; x < width; ++x, to += from.channels) {
            const size_t from_x = size_t{x} * from.width / width;
            std::copy_n(&from.pixels[(from_y * from.width + from_x) * from.channels], from.channels,
                        to);
        }
    }
    return out;
}

int bench_orientation(face::FaceDetector& detector, const std::filesystem::path& photo, int reps) {
    const std::vector<uint8_t> bytes = read_file(photo);
    Result<img_proc::Image> decoded = img_proc::decode_image(bytes);
    if (!decoded) {
        std::fprintf(stderr, "%s: %s\n", photo.c_str(), decoded.error().message.c_str());
        return 1;
    }
    const img_proc::Image picture = resampled(*decoded, 4000, 3000);

    std::vector<double> read_times;
    for (int rep = 0; rep < 1000; ++rep) {
        const auto start = Clock::now();
        const img_proc::Orientation orientation = img_proc::read_exif_orientation(bytes);
        read_times.push_back(ms_since(start));
        if (orientation != img_proc::Orientation::top_left) return 1;
    }
    std::vector<double> detect_times;
    for (int rep = 0; rep < std::min(reps, 3); ++rep) {
        const std::vector<uint8_t> gray = img_proc::to_gray(picture);
        const auto start = Clock::now();
        (void)detector.detect(gray.data(), picture.width, picture.height);
        detect_times.push_back(ms_since(start));
    }
    const double detect = median(detect_times);
    std::printf("\nEXIF orientation on %s resampled to %u x %u RGB, median of %d runs\n",
                photo.filename().c_str(), picture.width, picture.height, reps);
    std::printf("  detection: %.1f ms\n", detect);
    std::printf("  reading the tag (%s, %zu bytes): %.4f ms\n", photo.filename().c_str(),
                bytes.size(), median(read_times));
    // Turning costs no buffer of its own: the grayscale copy and the crop's RGBA copy, made in any
    // case, read the stored picture in upright order. Their times against those of the picture
    // stored upright are the cost. The crop: a 1050 x 1400 frame in the middle.
    auto median_of = [reps](auto&& step) {
        std::vector<double> times;
        for (int rep = 0; rep < reps; ++rep) {
            const auto start = Clock::now();
            step();
            times.push_back(ms_since(start));
        }
        return median(times);
    };
    constexpr uint32_t kFrameWidth = 1050, kFrameHeight = 1400;
    auto steps = [&](img_proc::Orientation orientation) {
        const img_proc::UprightWalk walk = img_proc::upright_walk(picture, orientation);
        const uint32_t left = (walk.width - kFrameWidth) / 2,
                       top = (walk.height - kFrameHeight) / 2;
        if (orientation == img_proc::Orientation::top_left) {
            return median_of([&] { (void)img_proc::to_gray(picture); }) + median_of([&] {
                       (void)img_proc::copy_rgba(picture, {left, top, kFrameWidth, kFrameHeight});
                   });
        }
        return median_of([&] { (void)img_proc::upright_gray(picture, orientation); }) +
               median_of([&] {
                   (void)img_proc::upright_rgba(picture, orientation, left, top, kFrameWidth,
                                                kFrameHeight);
               });
    };
    const double as_stored = steps(img_proc::Orientation::top_left);
    std::printf("  gray copy and crop copy, stored upright: %.2f ms\n", as_stored);
    double worst = 0;
    for (int value = 2; value <= 8; ++value) {
        const double turned = steps(img_proc::Orientation(value));
        const double cost = turned - as_stored;
        worst = std::max(worst, cost);
        std::printf("  orientation %d: %7.2f ms, turning costs %6.2f ms, %5.2f%% of detection\n",
                    value, turned, cost, 100.0 * cost / detect);
    }
    std::printf("worst orientation: %.2f%% of detection time; goal at most 5%%\n",
                100.0 * worst / detect);
    return 0;
}

int bench_resample(face::FaceDetector& detector, const std::filesystem::path& photo, int reps) {
    Result<img_proc::Image> decoded = img_proc::decode_image(read_file(photo));
    if (!decoded) {
        std::fprintf(stderr, "%s: %s\n", photo.c_str(), decoded.error().message.c_str());
        return 1;
    }
    const img_proc::Image picture = resampled(*decoded, 4000, 3000);
    Result<std::vector<uint8_t>> jpeg = img_proc::encode_jpeg(picture, 94);
    if (!jpeg) return 1;
    ProcConfig config;
    config.output_width = 600;
    config.output_height = 800;

    // The frame the pipeline cuts, from the face it chooses.
    const std::vector<uint8_t> gray = img_proc::to_gray(picture);
    const std::vector<face::Face> faces = detector.detect(gray.data(), picture.width, picture.height);
    const auto chosen = img_proc::choose_face(faces);
    if (!chosen) {
        std::fprintf(stderr, "no face in the 12 MP picture\n");
        return 1;
    }
    const face::Face& f = faces[*chosen];
    const img_proc::CropSettings s = img_proc::crop_settings(config);
    const geometry::Crop crop = geometry::compute_crop(
        picture.width, picture.height, {double(f.x), double(f.y), double(f.width), double(f.height)},
        s.zoom, s.width_ratio, s.height_ratio, s.horizontal_offset, s.vertical_offset);
    const img_proc::PixelRect rect = img_proc::pixel_rect(crop.frame, picture.width, picture.height);
    img_proc::Image cut;  // as the pipeline cuts an upright frame
    img_proc::copy_rgb(picture, rect, cut);
    const img_proc::SourceRegion region =
        img_proc::output_region(rect.width, rect.height, {600, 800},
                                f.x + f.width / 2.0 - rect.left, f.y + f.height / 2.0 - rect.top);

    std::vector<double> resample_times, whole_times;
    img_proc::Image out, scratch;  // kept from one run to the next, as a worker keeps them
    for (int rep = 0; rep < reps; ++rep) {
        auto start = Clock::now();
        (void)img_proc::resample(cut, region, 600, 800, out, scratch);
        resample_times.push_back(ms_since(start));
    }
    img_proc::PipelineBuffers buffers;  // as a worker keeps them
    for (int rep = 0; rep < std::min(reps, 3); ++rep) {
        const auto start = Clock::now();
        (void)img_proc::process_image(*jpeg, "12mp.jpg", detector, config, buffers);
        whole_times.push_back(ms_since(start));
    }
    const double resample = median(resample_times), whole = median(whole_times);
    std::printf("\nfixed output size on %s resampled to %u x %u (a %zu-byte JPEG)\n",
                photo.filename().c_str(), picture.width, picture.height, jpeg->size());
    std::printf("  frame %u x %u resampled to 600 x 800: %.2f ms (median of %d)\n", rect.width,
                rect.height, resample, reps);
    std::printf("  whole processing with output 600 x 800: %.1f ms (median of %d)\n", whole,
                std::min(reps, 3));
    std::printf("resample: %.2f%% of the whole processing; goal under 3%%\n", 100.0 * resample / whole);
    return 0;
}

// The thumbnail of one decoded picture as the worker makes it: faces, choice and frame as the
// pipeline finds them.
double thumbnail_ms(face::FaceDetector& detector, const std::vector<uint8_t>& bytes, int reps,
                    double* whole_ms) {
    const ProcConfig config;
    img_proc::PipelineBuffers buffers;
    img_proc::PictureReview review;
    std::vector<double> whole;
    for (int rep = 0; rep < reps; ++rep) {
        const auto start = Clock::now();
        (void)img_proc::process_image(bytes, "bench", detector, config, buffers);
        whole.push_back(ms_since(start));
    }
    *whole_ms = median(whole);
    // Once with the review, for its faces and frame; the decoded picture stays in the buffers.
    (void)img_proc::process_image(bytes, "bench", detector, config, buffers, &review);
    const img_proc::Orientation orientation = img_proc::read_exif_orientation(bytes);
    std::vector<double> times;
    for (int rep = 0; rep < std::max(reps, 5); ++rep) {
        const auto start = Clock::now();
        (void)img_proc::make_thumbnail(buffers.picture, orientation, review.faces, review.chosen,
                                       review.frame);
        times.push_back(ms_since(start));
    }
    return median(times);
}

int bench_thumbnail(face::FaceDetector& detector, const std::vector<std::filesystem::path>& photos,
                    const std::filesystem::path& large, int reps) {
    std::printf("\nreview thumbnail (%u px long side), median thread CPU time in ms\n",
                img_proc::kThumbnailLongSide);
    std::printf("%-30s %11s %9s %10s %7s\n", "photo", "size", "thumbnail", "process", "share");
    double sum_thumb = 0, sum_whole = 0, worst = 0;
    std::vector<double> shares;
    auto row = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        Result<img_proc::Image> image = img_proc::decode_image(bytes);
        if (!image) return false;
        double whole = 0;
        const double thumb = thumbnail_ms(detector, bytes, reps, &whole);
        const double share = 100.0 * thumb / whole;
        std::printf("%-30s %5u x %4u %9.2f %10.2f %6.2f%%\n", name.c_str(), image->width,
                    image->height, thumb, whole, share);
        shares.push_back(share);
        worst = std::max(worst, share);
        sum_thumb += thumb;
        sum_whole += whole;
        return true;
    };
    for (const auto& path : photos) {
        if (!row(path.filename().string(), read_file(path))) return 1;
    }
    std::printf("corpus: median %.2f%%, worst %.2f%%, all photographs together %.2f%%\n",
                median(shares), worst, 100.0 * sum_thumb / sum_whole);

    // 12 MP: the large photograph resampled to 4000 x 3000 and stored as a JPEG of quality 94.
    Result<img_proc::Image> decoded = img_proc::decode_image(read_file(large));
    if (!decoded) return 1;
    Result<std::vector<uint8_t>> big = img_proc::encode_jpeg(resampled(*decoded, 4000, 3000), 94);
    if (!big) return 1;
    shares.clear();
    sum_thumb = sum_whole = 0;
    if (!row(large.filename().string() + " at 12 MP", *big)) return 1;
    std::printf("goal: under 5%% of the picture's processing\n");
    return 0;
}

// The file-size ceiling on 600 x 800 crops of each test photograph with a face: how many encodings
// the quality search takes and what it adds to the whole process_image call. 240 kB (the US visa
// form's limit) and 50 kB (the low end of the portals' limits).
int bench_file_size(face::FaceDetector& detector, const std::vector<std::filesystem::path>& photos,
                    int reps, uint32_t max_file_kb) {
    ProcConfig plain;
    plain.output_width = 600;
    plain.output_height = 800;
    ProcConfig capped = plain;
    capped.max_file_kb = max_file_kb;
    std::printf("\nmax_file_kb %u on 600 x 800 crops, median thread CPU time in ms\n", max_file_kb);
    std::printf("%-30s %8s %10s %8s %9s %10s %10s %7s\n", "photo", "quality", "exhaustive", "bytes",
                "encodings", "plain", "capped", "extra");
    double sum_plain = 0, sum_capped = 0;
    int pictures = 0, encodes = 0, worst_gap = 0;
    img_proc::PipelineBuffers buffers;
    for (const auto& path : photos) {
        const std::vector<uint8_t> bytes = read_file(path);
        auto time_of = [&](const ProcConfig& config) {
            std::vector<double> times;
            for (int rep = 0; rep < reps; ++rep) {
                const auto start = Clock::now();
                (void)img_proc::process_image(bytes, "bench", detector, config, buffers);
                times.push_back(ms_since(start));
            }
            return median(times);
        };
        img_proc::PictureReview review;
        Result<img_proc::CropOutcome> outcome =
            img_proc::process_image(bytes, "bench", detector, capped, buffers, &review);
        if (!outcome || !std::holds_alternative<std::vector<uint8_t>>(*outcome)) continue;
        // The search again on the crop the pipeline left in its buffers, to count its encodings.
        img_proc::JpegSettings settings;
        settings.icc_profile = buffers.profile.icc;
        Result<img_proc::FittedJpeg> fitted =
            img_proc::encode_jpeg_within(buffers.sized, settings, uint64_t{max_file_kb} * 1000);
        if (!fitted) return 1;
        // Every quality, for the highest that fits: the search must come within 2 of it.
        int exhaustive = 0;
        for (int q = 1; q <= 94; ++q) {
            settings.quality = q;
            Result<std::vector<uint8_t>> jpeg = img_proc::encode_jpeg(buffers.sized, settings);
            if (jpeg && jpeg->size() <= uint64_t{max_file_kb} * 1000) exhaustive = q;
        }
        worst_gap = std::max(worst_gap, exhaustive - review.quality);
        const double plain_ms = time_of(plain);
        const double capped_ms = time_of(capped);
        std::printf("%-30s %8d %10d %8llu %9d %10.2f %10.2f %6.1f%%\n", path.filename().c_str(),
                    review.quality, exhaustive, static_cast<unsigned long long>(review.file_bytes),
                    fitted->encodes, plain_ms, capped_ms,
                    100.0 * (capped_ms - plain_ms) / capped_ms);
        sum_plain += plain_ms;
        sum_capped += capped_ms;
        encodes += fitted->encodes;
        ++pictures;
    }
    std::printf(
        "%d crops: %.2f encodings per picture; the search adds %.1f%% of the whole "
        "processing time (%.1f ms of %.1f ms)\n",
        pictures, pictures ? double(encodes) / pictures : 0.0,
        100.0 * (sum_capped - sum_plain) / sum_capped, sum_capped - sum_plain, sum_capped);
    std::printf("the search's quality is at most %d below the highest that fits (goal: 2)\n",
                worst_gap);
    return worst_gap > 2 ? 1 : 0;
}

// The whole process_image with a document against without, at the document's print size.
int bench_document(face::FaceDetector& detector, const std::vector<std::filesystem::path>& photos,
                   int reps, const std::string& name) {
    const std::optional<img_proc::DocumentRules> rules = img_proc::find_document(name);
    if (!rules) return 1;
    const img_proc::OutputSize size = img_proc::print_size(*rules);
    ProcConfig plain;
    plain.output_width = static_cast<uint16_t>(size.width);
    plain.output_height = static_cast<uint16_t>(size.height);
    plain.dpi = static_cast<uint16_t>(rules->dpi);
    ProcConfig document;
    document.document = name;
    document.output_width = plain.output_width;
    document.output_height = plain.output_height;
    std::printf("\n%s, %u x %u: %-21s %10s %10s %7s\n", name.c_str(), size.width, size.height,
                "photograph", "plain ms", "doc ms", "more");
    img_proc::PipelineBuffers buffers;
    img_proc::HeadNetworks networks;
    double sum_plain = 0, sum_document = 0;
    for (const auto& path : photos) {
        const std::vector<uint8_t> bytes = read_file(path);
        auto time_of = [&](const ProcConfig& config) {
            std::vector<double> times;
            for (int rep = 0; rep < reps; ++rep) {
                const auto start = Clock::now();
                (void)img_proc::process_image(bytes, "bench", detector, config, buffers, nullptr,
                                              &networks);
                times.push_back(ms_since(start));
            }
            return median(times);
        };
        (void)time_of(document);  // the networks loaded before timing
        const double plain_ms = time_of(plain);
        const double document_ms = time_of(document);
        std::printf("%-30s %10.2f %10.2f %6.1f%%\n", path.filename().c_str(), plain_ms,
                    document_ms, 100.0 * (document_ms - plain_ms) / plain_ms);
        sum_plain += plain_ms;
        sum_document += document_ms;
    }
    const double more = 100.0 * (sum_document - sum_plain) / sum_plain;
    std::printf("%s: %.1f ms with the document against %.1f ms without: %.1f%% more (goal: "
                "under 25%%)\n",
                name.c_str(), sum_document, sum_plain, more);
    return more < 25.0 ? 0 : 1;
}

struct StepTimes {
    std::vector<double> decode, gray, detect, crop, encode, whole;
};

}  // namespace

int main(int argc, char** argv) {
    int reps = 7;
    bool orientation_only = false;
    bool resample_only = false;
    bool thumbnail_only = false;
    bool file_size_only = false;
    bool document_only = false;
    std::filesystem::path dir = PORTRAYER_TESTDATA_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--orientation-only") {
            orientation_only = true;
        } else if (arg == "--resample-only") {
            resample_only = true;
        } else if (arg == "--thumbnail-only") {
            thumbnail_only = true;
        } else if (arg == "--file-size-only") {
            file_size_only = true;
        } else if (arg == "--document-only") {
            document_only = true;
        } else {
            dir = arg;
        }
    }

    spdlog::set_level(spdlog::level::off);  // the pipeline's log lines would only add noise
    Result<face::FaceDetector> created = face::FaceDetector::create(face::builtin_model());
    if (!created) {
        std::fprintf(stderr, "face detector init failed: %s\n", created.error().message.c_str());
        return 1;
    }
    face::FaceDetector& detector = *created;
    detector.set_min_face_size(20);
    detector.set_score_thresh(2.0);
    detector.set_image_pyramid_scale_factor(0.8f);
    detector.set_window_step(4, 4);

    std::vector<std::filesystem::path> photos;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".jpg" || ext == ".png") photos.push_back(entry.path());
    }
    std::sort(photos.begin(), photos.end());
    if (photos.empty()) {
        std::fprintf(stderr, "no photographs in %s\n", dir.c_str());
        return 1;
    }

    const std::filesystem::path large = dir / "couple.jpg";
    if (orientation_only) {
        return bench_orientation(detector, large, reps);
    }
    if (resample_only) {
        return bench_resample(detector, large, reps);
    }
    if (thumbnail_only) {
        return bench_thumbnail(detector, photos, large, reps);
    }
    if (file_size_only) {
        if (int failed = bench_file_size(detector, photos, reps, 240); failed != 0) return failed;
        return bench_file_size(detector, photos, reps, 50);
    }
    if (document_only) {
        const int eu = bench_document(detector, photos, reps, "eu-passport");
        return bench_document(detector, photos, reps, "us-passport") | eu;
    }

    const ProcConfig config;
    std::printf("median thread CPU time in ms of %d runs\n", reps);
    std::printf("%-30s %11s %8s %8s %8s %8s %8s %8s %9s\n", "photo", "size", "decode", "gray",
                "detect", "crop", "encode", "whole", "non-det%");
    std::vector<double> overhead_ratios;
    double sum_detect = 0, sum_other = 0;
    for (const auto& path : photos) {
        const std::vector<uint8_t> bytes = read_file(path);
        StepTimes t;
        uint32_t width = 0, height = 0;
        for (int rep = 0; rep < reps; ++rep) {
            auto start = Clock::now();
            Result<img_proc::Image> image = img_proc::decode_image(bytes);
            t.decode.push_back(ms_since(start));
            if (!image) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), image.error().message.c_str());
                return 1;
            }
            width = image->width;
            height = image->height;

            start = Clock::now();
            const std::vector<uint8_t> gray = img_proc::to_gray(*image);
            t.gray.push_back(ms_since(start));

            start = Clock::now();
            const std::vector<face::Face> faces =
                detector.detect(gray.data(), image->width, image->height);
            t.detect.push_back(ms_since(start));

            // Crop and encode as the pipeline does (without its log lines).
            start = Clock::now();
            img_proc::Image cropped;
            if (const auto chosen = img_proc::choose_face(faces)) {
                const face::Face& f = faces[*chosen];
                const img_proc::CropSettings s = img_proc::crop_settings(config);
                const geometry::Crop crop = geometry::compute_crop(
                    image->width, image->height,
                    {double(f.x), double(f.y), double(f.width), double(f.height)}, s.zoom,
                    s.width_ratio, s.height_ratio, s.horizontal_offset, s.vertical_offset);
                cropped = img_proc::copy_rgba(
                    *image, img_proc::pixel_rect(crop.frame, image->width, image->height));
            }
            t.crop.push_back(ms_since(start));

            start = Clock::now();
            if (cropped.width > 0) (void)img_proc::encode_jpeg(cropped, 94);
            t.encode.push_back(ms_since(start));

            start = Clock::now();
            (void)img_proc::process_image(bytes, path.filename().string(), detector, config);
            t.whole.push_back(ms_since(start));
        }
        const double detect = median(t.detect);
        const double other = median(t.decode) + median(t.gray) + median(t.crop) + median(t.encode);
        const double ratio = detect > 0 ? 100.0 * other / detect : 0.0;
        overhead_ratios.push_back(ratio);
        sum_detect += detect;
        sum_other += other;
        std::printf("%-30s %5u x %4u %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.1f%%\n",
                    path.filename().c_str(), width, height, median(t.decode), median(t.gray),
                    detect, median(t.crop), median(t.encode), median(t.whole), ratio);
    }
    std::printf(
        "\nnon-detection time as a share of detection time: median %.1f%% over %zu photographs "
        "(all photographs together: %.1f%%); goal at most 15%%\n",
        median(overhead_ratios), overhead_ratios.size(), 100.0 * sum_other / sum_detect);

    if (!std::filesystem::exists(large)) {
        std::fprintf(stderr, "no %s: orientation not measured\n", large.c_str());
        return 0;
    }
    if (int failed = bench_orientation(detector, large, reps); failed != 0) return failed;
    if (int failed = bench_resample(detector, large, reps); failed != 0) return failed;
    if (int failed = bench_thumbnail(detector, photos, large, reps); failed != 0) return failed;
    if (int failed = bench_file_size(detector, photos, reps, 240); failed != 0) return failed;
    if (int failed = bench_file_size(detector, photos, reps, 50); failed != 0) return failed;
    const int eu = bench_document(detector, photos, reps, "eu-passport");
    return bench_document(detector, photos, reps, "us-passport") | eu;
}
