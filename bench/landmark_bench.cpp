// Landmark benchmark: for each test photograph with a face, the median single-thread time of the
// five-point alignment of its largest face (once, and with the pipeline's refinements on
// levelled views) against the detector's time on the same picture, and
// the cost of level_eyes: the median time of crop_portrait (frame, cut, resample to 600 x 800,
// encode) with and without it, given the same faces and points.
//   landmark_bench [--runs N] [PICTURE...]
// PICTUREs are corpus file names (default: every photograph of expected_landmarks.json).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/landmarks/expected_landmarks.h"
#include "bench_support.h"
#include "face/detector.h"
#include "face/model.h"
#include "img_proc/codec.h"
#include "img_proc/pipeline.h"
#include "landmarks/aligner.h"

namespace {

using namespace portrayer;

using bench::median_ms;

}  // namespace

int main(int argc, char** argv) {
    const std::optional<bench::CorpusRun> corpus =
        bench::corpus_run(argc, argv, 15, PORTRAYER_TESTDATA_DIR);
    if (!corpus) return 1;
    const int runs = corpus->runs;
    const std::string& dir = corpus->dir;
    const auto& expected = corpus->faces;
    auto detector = face::FaceDetector::create(face::builtin_model());
    if (!detector) return 1;
    detector->set_min_face_size(20);
    detector->set_score_thresh(2.0);
    detector->set_image_pyramid_scale_factor(0.8f);
    detector->set_window_step(4, 4);
    const landmarks::Aligner& aligner = img_proc::builtin_aligner();

    ProcConfig plain;
    plain.output_width = 600;
    plain.output_height = 800;
    ProcConfig level = plain;
    level.level_eyes = true;

    std::printf("%-30s %6s %9s %10s %8s %9s %9s %7s\n", "picture", "face", "align ms", "points ms",
                "detect", "crop ms", "level ms", "roll");
    std::vector<double> align_all, extra_all;
    for (const auto& e : expected) {
        if (!corpus->wanted(e.file)) continue;
        std::ifstream in(dir + "/" + e.file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        auto image = img_proc::decode_image(bytes);
        if (!image) continue;
        const std::vector<uint8_t> gray = img_proc::to_gray(*image);
        std::vector<face::Face> faces;
        const double detect = median_ms(std::max(1, runs / 5), [&] {
            faces = detector->detect(gray.data(), image->width, image->height);
        });
        std::optional<landmarks::Landmarks> five;
        const double align = median_ms(
            runs, [&] { five = aligner.align(gray.data(), image->width, image->height, e.box); });
        // With the refinement on levelled views, as the pipeline finds them.
        std::optional<img_proc::FacePoints> points;
        const face::Face largest{e.box.x, e.box.y, uint32_t(e.box.width), uint32_t(e.box.height),
                                 0};
        const double refined = median_ms(runs, [&] {
            points = img_proc::face_points(gray.data(), image->width, image->height, largest);
        });
        img_proc::PipelineBuffers buffers;
        auto crop = [&](const ProcConfig& config) {
            return median_ms(runs, [&] {
                (void)img_proc::crop_portrait(*image, faces, e.file, config,
                                              img_proc::Orientation::top_left, {}, points, buffers);
            });
        };
        const double crop_plain = crop(plain);
        const double crop_level = crop(level);
        const double roll = points ? points->eyes.roll_degrees : 0;
        std::printf("%-30s %6d %9.3f %10.3f %8.1f %9.2f %9.2f %7.2f\n", e.file.c_str(), e.box.width,
                    align, refined, detect, crop_plain, crop_level, roll);
        align_all.push_back(align);
        extra_all.push_back(crop_level - crop_plain);
    }
    if (align_all.empty()) return 1;
    std::sort(align_all.begin(), align_all.end());
    std::sort(extra_all.begin(), extra_all.end());
    std::printf(
        "median alignment %.3f ms per face; median cost of level_eyes at 600 x 800 %.2f ms "
        "per picture\n",
        align_all[align_all.size() / 2], extra_all[extra_all.size() / 2]);
    return 0;
}
