// The cost of one sweep of a big source folder: a listing and a stat per entry, in steady state
// (every picture already handed over). Prints the median CPU and wall time of a sweep and the
// share of one core that sweeps take at the default interval.
//
//   sweep_bench [folder] [pictures]
// Without a folder, one is made in the temporary folder (the listing then comes from the page
// cache, as it does on a share the system caches); it is removed at the end.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "portrayer/intake.h"
#include "runtime/queue.h"

namespace fs = std::filesystem;
using namespace portrayer;

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool made = argc < 2;
    const fs::path folder = made ? fs::temp_directory_path() / "portrayer-sweep-bench" : argv[1];
    const size_t pictures = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50'000;
    if (made) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (size_t i = 0; i < pictures; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "p%06zu.jpg", i);
            std::ofstream(folder / name, std::ios::binary) << "not a real picture";
        }
    }
    auto [task_tx, task_rx] = runtime::make_queue<coordinator::Task>();
    WatcherIntake intake{
        folder, folder, std::make_shared<const ProcConfig>(), {}, std::chrono::milliseconds(0)};
    SweepState state;
    // The first sweep sees every picture, the second hands them over; then nothing is new.
    for (int i = 0; i < 2; ++i) {
        if (Status swept = sweep_source_folder(intake, task_tx, state); !swept.ok()) {
            std::fprintf(stderr, "sweep failed: %s\n", swept.error().message.c_str());
            return 1;
        }
    }
    size_t handed = 0;
    for (auto t = task_rx.try_take(); t.has_item(); t = task_rx.try_take()) ++handed;

    std::vector<double> cpu, wall;
    for (int i = 0; i < 11; ++i) {
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_seconds();
        Status swept = sweep_source_folder(intake, task_tx, state);
        cpu.push_back(thread_cpu_seconds() - cpu_start);
        wall.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
        if (!swept.ok()) return 1;
    }
    const double interval = 60.0;
    std::printf(
        "sweep of %zu pictures (%zu handed over at first): median CPU %.1f ms, wall %.1f ms; "
        "every %.0f s: %.3f %% of a core\n",
        pictures, handed, median(cpu) * 1e3, median(wall) * 1e3, interval,
        100.0 * median(cpu) / interval);
    if (made) fs::remove_all(folder);
    return 0;
}
