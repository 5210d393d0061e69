// The median wall time of repeated runs, for the benchmarks that print a table per picture.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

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

}  // namespace portrayer::bench
