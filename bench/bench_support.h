// What the benchmarks that print a table per test photograph share: the median wall time of
// repeated runs, and their command line (`[--runs N] [PICTURE...]`, PICTUREs being corpus file
// names) with the corpus's faces.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../tests/landmarks/expected_landmarks.h"

namespace portrayer::bench {

// Runs `f` `runs` times and returns the median time of one run, in milliseconds.
template <class F>
double median_ms(int runs, F&& f) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

struct CorpusRun {
    int runs = 0;
    std::string dir;  // the test photographs
    std::vector<landmarks::testing::ExpectedLandmarks> faces;
    std::vector<std::string> only;  // empty: every photograph
    bool wanted(const std::string& file) const {
        return only.empty() || std::find(only.begin(), only.end(), file) != only.end();
    }
};

// The command line and the faces of expected_landmarks.json; nothing (after a message on standard
// error) when that file cannot be read.
inline std::optional<CorpusRun> corpus_run(int argc, char** argv, int default_runs,
                                           const std::string& dir) {
    CorpusRun run{default_runs, dir, {}, {}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            run.runs = std::max(1, std::atoi(argv[++i]));
        } else {
            run.only.push_back(arg);
        }
    }
    run.faces = landmarks::testing::load_expected_landmarks(dir + "/expected_landmarks.json");
    if (run.faces.empty()) {
        std::fprintf(stderr, "cannot read %s/expected_landmarks.json\n", dir.c_str());
        return std::nullopt;
    }
    return run;
}

}  // namespace portrayer::bench
