// Single-thread rate of the crop pipeline: the yardstick for the service benchmark.
//   pipeline_rate [--rounds R] <picture>...
// Runs process_image on every picture with one detector set up as an image worker sets up its
// own, R times (default 5), and prints the median pictures per second over the rounds.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "face/detector.h"
#include "face/model.h"
#include "img_proc/pipeline.h"

using namespace portrayer;

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);  // the pipeline's own log lines are not wanted here
    int rounds = 5;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        std::ifstream in(arg, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", arg.c_str());
            return 1;
        }
        pictures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        names.push_back(arg);
    }
    if (pictures.empty()) {
        std::fprintf(stderr, "usage: pipeline_rate [--rounds R] <picture>...\n");
        return 1;
    }

    auto detector = face::FaceDetector::create(face::builtin_model());
    if (!detector.ok()) {
        std::fprintf(stderr, "face detector init failed: %s\n", detector.error().message.c_str());
        return 1;
    }
    detector->set_min_face_size(20);
    detector->set_score_thresh(2.0);
    detector->set_image_pyramid_scale_factor(0.8f);
    detector->set_window_step(4, 4);
    const ProcConfig config;

    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < pictures.size(); ++i) {
            auto outcome = img_proc::process_image(pictures[i], names[i], *detector, config);
            if (!outcome.ok())
                std::fprintf(stderr, "%s: %s\n", names[i].c_str(), outcome.error().message.c_str());
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rates.push_back(static_cast<double>(pictures.size()) / took.count());
    }
    std::sort(rates.begin(), rates.end());
    std::printf("pictures: %zu, rounds: %d, median single-thread rate: %.3f pictures/s\n",
                pictures.size(), rounds, rates[rates.size() / 2]);
    return 0;
}
