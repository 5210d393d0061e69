// Face detector benchmark: for each test photograph, the median single-thread detection time over
// several runs and the peak heap memory of one detection, plus a 12-megapixel enlargement.
//   bench_detector [--runs N] [--filter TEXT] [--no-large] [--isa sse2|avx2] [PICTURE...]
// PICTUREs are corpus file names, measured in the order given (default: the whole corpus). --isa
// runs the detection with that instruction set's kernels (default: the best this processor has).
// Peak memory is counted by this program's global operator new/delete: the most bytes held at once
// during the first detection of a new detector, above what was held before it was made (the
// picture itself is not counted, the model and the detector's working memory are).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "../tests/face/corpus.h"
#include "face/detector.h"
#include "face/internal.h"
#include "face/kernels.h"
#include "face/model.h"
#include "face/model_reader.h"
#include "img_proc/codec.h"

namespace {

std::atomic<size_t> g_current{0};
std::atomic<size_t> g_peak{0};

void note_alloc(size_t n) {
    const size_t now = g_current.fetch_add(n) + n;
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Each block carries its size in a 16-byte header so that delete can count it.
void* operator new(size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    note_alloc(n);
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    g_current.fetch_sub(*reinterpret_cast<size_t*>(base));
    std::free(base);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
void* operator new[](size_t n) {
    return operator new(n);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace portrayer;
using Clock = std::chrono::steady_clock;

face::FaceDetector make_detector() {
    auto det = face::FaceDetector::create(face::builtin_model());
    if (!det) {
        std::fprintf(stderr, "detector: %s\n", det.error().long_form().c_str());
        std::exit(1);
    }
    det->set_min_face_size(20);
    det->set_score_thresh(2.0);
    det->set_image_pyramid_scale_factor(0.8f);
    det->set_window_step(4, 4);
    return std::move(det).value();
}

// CPU time of the calling thread: steadier than wall time on a machine shared with other work.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The instruction set asked for on the command line; `best` is the detector as the service uses it.
face::detail::Isa g_isa = face::detail::Isa::best;

// One detection with the service's settings, through the chosen kernels.
std::vector<face::Face> detect(const face::FaceDetector& det, const uint8_t* gray, uint32_t w,
                               uint32_t h) {
    if (g_isa == face::detail::Isa::best) return det.detect(gray, w, h);
    static const face::Model model = std::move(face::read_model(face::builtin_model())).value();
    static face::detail::Scratch scratch;
    const auto list =
        face::detail::run_detection(model, {20, 0.8f, 4, 4, g_isa}, gray, w, h, nullptr, &scratch);
    std::vector<face::Face> faces;
    for (const auto& c : list) {
        if (c.score < 2.0) break;
        faces.push_back(face::Face{c.x, c.y, uint32_t(c.w), uint32_t(c.h), c.score});
    }
    return faces;
}

struct Measure {
    double median_ms;
    double median_cpu_ms;
    double peak_mb;
    std::vector<face::Face> faces;
};

Measure measure(const face::FaceDetector& det, const std::vector<uint8_t>& gray, uint32_t w,
                uint32_t h, int runs) {
    Measure m{};
    {
        // The first detection of a new detector: its working memory, which it keeps for the next
        // picture, is counted.
        const size_t base = g_current.load();
        g_peak.store(base);
        const auto fresh = make_detector();
        m.faces = detect(fresh, gray.data(), w, h);
        m.peak_mb = double(g_peak.load() - base) / (1024.0 * 1024.0);
    }
    std::vector<double> times, cpu_times;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_ms();
        auto faces = detect(det, gray.data(), w, h);
        cpu_times.push_back(thread_cpu_ms() - c0);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    m.median_ms = times.empty() ? 0.0 : times[times.size() / 2];
    m.median_cpu_ms = cpu_times.empty() ? 0.0 : cpu_times[cpu_times.size() / 2];
    return m;
}

bool same_faces(const std::vector<face::Face>& got,
                const std::vector<face::testing::ExpectedFace>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].x != want[i].x || got[i].y != want[i].y || got[i].width != uint32_t(want[i].w) ||
            got[i].height != uint32_t(want[i].h) || std::abs(got[i].score - want[i].score) > 1e-4) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string filter;
    bool large = true;
    std::vector<std::string> pictures;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc)
            filter = argv[++i];
        else if (!std::strcmp(argv[i], "--no-large"))
            large = false;
        else if (!std::strcmp(argv[i], "--isa") && i + 1 < argc &&
                 !std::strcmp(argv[i + 1], "sse2")) {
            g_isa = face::detail::Isa::sse2;
            ++i;
        } else if (!std::strcmp(argv[i], "--isa") && i + 1 < argc &&
                   !std::strcmp(argv[i + 1], "avx2")) {
            if (face::detail::best_isa() != face::detail::Isa::avx2) {
                std::fprintf(stderr, "this processor has no AVX2\n");
                return 2;
            }
            g_isa = face::detail::Isa::avx2;
            ++i;
        } else if (argv[i][0] != '-')
            pictures.push_back(argv[i]);
        else {
            std::fprintf(stderr,
                         "usage: bench_detector [--runs N] [--filter TEXT] [--no-large] "
                         "[--isa sse2|avx2] [PICTURE...]\n");
            return 2;
        }
    }
    std::string error;
    auto corpus = face::testing::load_corpus(PORTRAYER_TESTDATA_DIR, &error);
    if (corpus.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!pictures.empty()) {
        std::vector<face::testing::CorpusEntry> chosen;
        for (const auto& name : pictures) {
            auto it = std::find_if(corpus.begin(), corpus.end(),
                                   [&](const auto& e) { return e.file == name; });
            if (it == corpus.end()) {
                std::fprintf(stderr, "%s is not a corpus picture\n", name.c_str());
                return 2;
            }
            chosen.push_back(*it);
        }
        corpus = std::move(chosen);
    }
    const auto det = make_detector();
    std::printf("%-32s %11s %6s %10s %10s %8s %s\n", "picture", "size", "faces", "median ms",
                "(cpu ms)", "peak MB", "result");
    double total_ms = 0, total_cpu_ms = 0, max_peak = 0;
    int mismatches = 0, count = 0;
    std::vector<uint8_t> large_source;
    uint32_t large_w = 0, large_h = 0;
    for (const auto& entry : corpus) {
        const bool wanted = filter.empty() || entry.file.find(filter) != std::string::npos;
        if (!wanted && !(large && entry.file == "obama-1080p.jpg")) continue;
        std::vector<uint8_t> bytes;
        if (!face::testing::read_file(std::string(PORTRAYER_TESTDATA_DIR) + "/" + entry.file,
                                      bytes)) {
            std::fprintf(stderr, "cannot read %s\n", entry.file.c_str());
            return 1;
        }
        auto image = img_proc::decode_image(bytes);
        if (!image) {
            std::fprintf(stderr, "%s: %s\n", entry.file.c_str(), image.error().long_form().c_str());
            return 1;
        }
        auto gray = img_proc::to_gray(*image);
        if (entry.file == "obama-1080p.jpg") {
            large_source = gray;
            large_w = image->width;
            large_h = image->height;
        }
        if (!wanted) continue;
        const auto m = measure(det, gray, image->width, image->height, runs);
        const bool ok = same_faces(m.faces, entry.faces);
        mismatches += ok ? 0 : 1;
        ++count;
        total_ms += m.median_ms;
        total_cpu_ms += m.median_cpu_ms;
        max_peak = std::max(max_peak, m.peak_mb);
        std::printf("%-32s %5ux%-5u %6zu %10.1f %10.1f %8.1f %s\n", entry.file.c_str(),
                    image->width, image->height, m.faces.size(), m.median_ms, m.median_cpu_ms,
                    m.peak_mb, ok ? "ok" : "MISMATCH");
        std::fflush(stdout);
    }
    std::printf("%-32s %11s %6s %10.1f %10.1f %8.1f %d of %d match\n",
                "total (sum of medians, max peak)", "", "", total_ms, total_cpu_ms, max_peak,
                count - mismatches, count);
    if (large && !large_source.empty()) {
        // A 12-megapixel picture: the 1080p portrait enlarged to 4000 x 3000.
        const uint32_t w = 4000, h = 3000;
        std::vector<uint8_t> big(size_t(w) * h);
        face::detail::resize(large_source.data(), int32_t(large_w), int32_t(large_h), big.data(),
                             int32_t(w), int32_t(h));
        const auto m = measure(det, big, w, h, std::max(1, runs / 2));
        std::printf("%-32s %5ux%-5u %6zu %10.1f %10.1f %8.1f\n", "obama-1080p enlarged", w, h,
                    m.faces.size(), m.median_ms, m.median_cpu_ms, m.peak_mb);
    }
    return mismatches == 0 ? 0 : 1;
}
