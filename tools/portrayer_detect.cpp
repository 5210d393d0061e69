// portrayer-detect [--threads N] [--landmarks] [--head] <image>...
//
// Runs the service's face detection on pictures and prints one JSON line per picture, in argument
// order: the file, the picture size, the faces in the detector's list order and the detection time:
//   {"file": "a.jpg", "width": 550, "height": 694, "faces": [{"x": 164, "y": 219, "w": 220,
//    "h": 220, "score": 18.40939152240753}], "detect_ms": 41.237}
// With --landmarks the largest face (the last of equal areas) also has its five points, in picture
// coordinates (eye on the left, eye on the right, nose tip, mouth corners left and right):
//   ..."score": 18.40939152240753, "landmarks": [[218.544067, 320.488464], ...]}], ...
// With --head the largest face also has its head, in picture pixels: the crown (the top of the
// head with its hair; null when it is cut off by the picture's top or cannot be told), the chin,
// whether the head runs on above the picture's top, the 468 points of the face mesh and the mesh's
// face-presence score (0 to 1); a face whose presence is below 0.5 has neither crown nor chin:
//   ..."head": {"crown_y": 96.5, "chin_y": 452.25, "crown_cut": false, "mesh": [[x, y, z], ...],
//   "presence": 1, "background": {"mean": 212.5, "spread": 6.25}}}], ... (the background behind
//   the head, null when too little of it shows)
// A picture that cannot be read or decoded gives {"file": ..., "error": "..."} and exit status 1.
// With --threads N the pictures are spread over N threads, each with its own detector.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "face/detector.h"
#include "face/model.h"
#include "img_proc/codec.h"
#include "img_proc/pool.h"
#include "img_proc/head.h"
#include "landmarks/aligner.h"

namespace {

using portrayer::Result;
using portrayer::face::Face;
using portrayer::face::FaceDetector;

constexpr const char* kUsage =
    "usage: portrayer-detect [--threads N] [--landmarks] [--head] <image>...\n";

// JSON string literal; invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text) {
    const std::string valid = portrayer::img_proc::lossy_utf8(text);
    std::string out = "\"";
    for (unsigned char c : valid) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// The detector exactly as an image worker sets it up.
Result<FaceDetector> make_detector() {
    Result<FaceDetector> detector = FaceDetector::create(portrayer::face::builtin_model());
    if (detector) {
        detector->set_min_face_size(20);
        detector->set_score_thresh(2.0);
        detector->set_image_pyramid_scale_factor(0.8f);
        detector->set_window_step(4, 4);
    }
    return detector;
}

// One output line; `ok` is false for an error line.
struct Line {
    std::string text;
    bool ok;
};

// Shortest text that reads back as the same binary32 value.
std::string float_text(float v) {
    return fmt::format("{}", v);
}

std::string optional_text(const std::optional<double>& v) {
    return v ? fmt::format("{}", *v) : std::string("null");
}

// The "head" member of a face, or an "head_error" member when the networks failed.
std::string head_json(portrayer::img_proc::HeadNetworks& networks,
                      const portrayer::img_proc::Image& image, const Face& f,
                      const portrayer::landmarks::Landmarks& points) {
    using namespace portrayer::img_proc;
    const Box box{f.x, f.y, f.width, f.height};
    Result<HeadMeasure> head =
        find_head(networks, image, box, {points[0].x, points[0].y}, {points[1].x, points[1].y});
    if (!head) return fmt::format(", \"head_error\": {}", json_string(head.error().message));
    std::string mesh;
    for (const MeshPoint& p : head->mesh) {
        if (!mesh.empty()) mesh += ", ";
        mesh += fmt::format("[{}, {}, {}]", p.x, p.y, p.z);
    }
    const std::string background =
        head->background ? fmt::format("{{\"mean\": {}, \"spread\": {}}}", head->background->mean,
                                       head->background->spread)
                         : std::string("null");
    return fmt::format(
        ", \"head\": {{\"crown_y\": {}, \"chin_y\": {}, \"crown_cut\": {}, \"mesh\": [{}], "
        "\"presence\": {}, \"background\": {}}}",
        optional_text(head->crown_y), optional_text(head->chin_y),
        head->crown_cut ? "true" : "false", mesh, head->presence, background);
}

Line detect_one(const std::string& path, const FaceDetector& detector,
                const portrayer::landmarks::Aligner* aligner,
                portrayer::img_proc::HeadNetworks* head, bool landmarks_shown) {
    const std::string file = json_string(path);
    std::optional<std::vector<uint8_t>> bytes = read_file(path);
    if (!bytes) {
        return {fmt::format("{{\"file\": {}, \"error\": \"cannot read the file\"}}", file), false};
    }
    Result<portrayer::img_proc::Image> image = portrayer::img_proc::decode_image(*bytes);
    if (!image) {
        return {fmt::format("{{\"file\": {}, \"error\": {}}}", file,
                            json_string(image.error().message)),
                false};
    }
    const std::vector<uint8_t> gray = portrayer::img_proc::to_gray(*image);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Face> faces = detector.detect(gray.data(), image->width, image->height);
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;

    const Face* largest = nullptr;
    for (const Face& f : faces) {
        if (!largest ||
            uint64_t{f.width} * f.height >= uint64_t{largest->width} * largest->height) {
            largest = &f;
        }
    }
    std::string list;
    for (const Face& f : faces) {
        if (!list.empty()) list += ", ";
        list += fmt::format("{{\"x\": {}, \"y\": {}, \"w\": {}, \"h\": {}, \"score\": {}", f.x, f.y,
                            f.width, f.height, f.score);
        if (aligner && &f == largest) {
            const auto points = aligner->align(gray.data(), image->width, image->height,
                                               {f.x, f.y, int32_t(f.width), int32_t(f.height)});
            if (points && landmarks_shown) {
                std::string pairs;
                for (const auto& p : *points) {
                    if (!pairs.empty()) pairs += ", ";
                    pairs += fmt::format("[{}, {}]", float_text(p.x), float_text(p.y));
                }
                list += fmt::format(", \"landmarks\": [{}]", pairs);
            }
            if (points && head) list += head_json(*head, *image, f, *points);
        }
        list += "}";
    }
    return {fmt::format("{{\"file\": {}, \"width\": {}, \"height\": {}, \"faces\": [{}], "
                        "\"detect_ms\": {:.3f}}}",
                        file, image->width, image->height, list, elapsed.count()),
            true};
}

// Lines finish in any order and are printed in argument order as soon as they can be.
struct OrderedPrinter {
    std::mutex mutex;
    std::vector<std::optional<Line>> lines;
    size_t next = 0;
    bool all_ok = true;

    explicit OrderedPrinter(size_t count) : lines(count) {}

    void finish(size_t index, Line line) {
        std::lock_guard lock(mutex);
        lines[index] = std::move(line);
        while (next < lines.size() && lines[next]) {
            std::fputs(lines[next]->text.c_str(), stdout);
            std::fputc('\n', stdout);
            all_ok = all_ok && lines[next]->ok;
            lines[next].reset();
            ++next;
        }
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    size_t threads = 1;
    bool landmarks = false;
    bool head = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--threads") {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            const std::string value = argv[++i];
            size_t used = 0;
            unsigned long n = 0;
            try {
                n = std::stoul(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != value.size() || n == 0 || n > 1024) {
                std::fprintf(stderr,
                             "portrayer-detect: --threads wants a number from 1 to 1024, not %s\n",
                             value.c_str());
                return 2;
            }
            threads = n;
        } else if (arg == "--landmarks") {
            landmarks = true;
        } else if (arg == "--head") {
            head = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::puts("portrayer-detect, version: " PORTRAYER_VERSION);
            return 0;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    threads = std::min(threads, paths.size());

    OrderedPrinter printer(paths.size());
    std::atomic<size_t> next_picture{0};
    std::atomic<bool> detector_failed{false};
    std::optional<portrayer::landmarks::Aligner> aligner;
    if (landmarks || head) {
        auto created = portrayer::landmarks::Aligner::create(portrayer::landmarks::builtin_model());
        if (!created) {
            std::fprintf(stderr, "portrayer-detect: landmark aligner init failed: %s\n",
                         created.error().message.c_str());
            return 1;
        }
        aligner = std::move(created).value();
    }
    auto work = [&] {
        Result<FaceDetector> detector = make_detector();
        if (!detector) {
            std::fprintf(stderr, "portrayer-detect: face detector init failed: %s\n",
                         detector.error().message.c_str());
            detector_failed = true;
            return;
        }
        // Each thread runs its own networks.
        std::optional<portrayer::img_proc::HeadNetworks> networks;
        if (head) networks.emplace();
        for (size_t i = next_picture++; i < paths.size() && !detector_failed; i = next_picture++) {
            printer.finish(i, detect_one(paths[i], *detector, aligner ? &*aligner : nullptr,
                                         networks ? &*networks : nullptr, landmarks));
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();

    if (detector_failed) {
        return 1;
    }
    return printer.all_ok ? 0 : 1;
}
