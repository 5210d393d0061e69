// The processor count: the quota files' texts, the bounds combined, and the count of this process.
#include "platform/processors.h"

#include <gtest/gtest.h>

#include <thread>

namespace portrayer::platform {
namespace {

// Checks how the number of usable processors is worked out, from the text of the cgroup quota
// files to the final count. The first two tests parse the v2 and v1 forms of the quota, where no
// result means no limit. The third combines machine, affinity and quota into one count and the
// name of the bound that set it. The last asks for the real count of this process, so it can check
// only ranges.
TEST(Processors, CgroupV2CpuMax) {
    // The text is quota, then period, and the result is their quotient rounded up: 150000 / 100000
    // gives 2. "max", a missing or zero period, a negative quota and stray characters all give no
    // bound.
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {"max 100000\n", std::nullopt},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},  // a processor and a half: rounded up
        {"50000 100000", 1},     // less than one: still one
        {"400000 100000\n", 4},
        {"1000 1000000\n", 1},
        {"", std::nullopt},
        {"150000\n", std::nullopt},
        {"150000 0\n", std::nullopt},
        {"-1 100000\n", std::nullopt},
        {"15x 100000\n", std::nullopt},
    };
    for (const auto& [text, processors] : cases) {
        EXPECT_EQ(cpu_max_processors(text), processors) << text;
    }
}

TEST(Processors, CgroupV1CfsQuota) {
    struct Case {
        const char* quota;
        const char* period;
        std::optional<std::size_t> processors;
    };
    // Here quota and period come from separate files, and -1 stands for no quota. 250000 / 100000
    // is 2.5 and gives 3.
    const Case cases[] = {
        {"-1\n", "100000\n", std::nullopt},
        {"200000\n", "100000\n", 2},
        {"250000\n", "100000\n", 3},
        {"20000\n", "100000\n", 1},
        {"200000\n", "0\n", std::nullopt},
        {"\n", "100000\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cfs_quota_processors(c.quota, c.period), c.processors) << c.quota;
    }
}

TEST(Processors, TheSmallestBoundAppliesAndIsNamed) {
    struct Case {
        std::size_t machine;
        std::optional<std::size_t> affinity, quota;
        std::size_t count;
        ProcessorLimit limit;
    };
    // A bound is named only when it is strictly below those before it, in the order machine,
    // affinity, quota; hence 8, 2, 2 names the affinity. A machine count of 0 still gives one
    // processor.
    const Case cases[] = {
        {8, std::nullopt, std::nullopt, 8, ProcessorLimit::machine},
        {8, 8, std::nullopt, 8, ProcessorLimit::machine},
        {8, 2, std::nullopt, 2, ProcessorLimit::affinity},
        {8, 4, 2, 2, ProcessorLimit::quota},
        {8, 2, 4, 2, ProcessorLimit::affinity},
        {8, 2, 2, 2, ProcessorLimit::affinity},  // the quota does not narrow it further
        {4, std::nullopt, 16, 4, ProcessorLimit::machine},  // never more than the machine has
        {4, 16, std::nullopt, 4, ProcessorLimit::machine},
        {0, std::nullopt, std::nullopt, 1, ProcessorLimit::machine},
        {8, 0, 0, 8, ProcessorLimit::machine},  // a bound that cannot be is none
    };
    for (const Case& c : cases) {
        const UsableProcessors usable = fit_processors(c.machine, c.affinity, c.quota, "q: 1");
        EXPECT_EQ(usable.count, c.count) << c.machine << " " << c.affinity.value_or(0) << " "
                                         << c.quota.value_or(0);
        EXPECT_EQ(usable.limit, c.limit) << usable.limit_text();
    }
    // The text passed in for the quota comes back unchanged in the description of the limit.
    EXPECT_EQ(fit_processors(8, std::nullopt, 2, "cpu.max: 150000 100000").limit_text(),
              "the CPU quota, cpu.max: 150000 100000");
}

TEST(Processors, ThisProcessHasAtLeastOneAndNoMoreThanTheMachine) {
    const UsableProcessors usable = usable_processor_count();
    EXPECT_GE(usable.count, 1u);
    EXPECT_LE(usable.count, usable.machine);
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    EXPECT_LE(usable.count, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_FALSE(usable.limit_text().empty());
}

}  // namespace
}  // namespace portrayer::platform
