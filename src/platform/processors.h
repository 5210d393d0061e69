// How many processors this process may use: the machine's, bounded by the processors it may run
// on and by a CPU quota (a container's, a systemd unit's, a Windows job's). Sizing threads by the
// machine alone would give a container limited to one processor a worker per host processor,
// each getting a slice of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portrayer::platform {

enum class ProcessorLimit {
    machine,   // nothing narrower applied
    affinity,  // the processors the process may run on (sched_getaffinity, the affinity mask)
    quota,     // a CPU time quota (cgroup cpu.max or cpu.cfs_quota_us, a job's hard CPU rate)
};

struct UsableProcessors {
    std::size_t count = 1;    // from 1 to `machine`
    std::size_t machine = 1;  // the machine's processors
    ProcessorLimit limit = ProcessorLimit::machine;
    std::string quota_source;  // for a quota: where it was read and its value ("<file>: <value>")

    // "the machine's processors", "the processors this process may run on", or "the CPU quota, "
    // and the quota's source.
    std::string limit_text() const;
};

// Blocking (it reads a few small files on Linux); cheap enough to call at start.
UsableProcessors usable_processor_count();

// The smallest of the bounds, never more than `machine` nor less than 1; the limit named is the
// one that gave the count (the machine's when the others do not go below it).
UsableProcessors fit_processors(std::size_t machine, std::optional<std::size_t> affinity,
                                std::optional<std::size_t> quota, std::string quota_source = {});

// The processors a quota amounts to, rounded up: `quota` of CPU time per `period`.
std::size_t quota_processors(std::uint64_t quota, std::uint64_t period);

// cgroup v2's cpu.max: "<quota> <period>" or "max <period>" (no quota), a line break allowed at the
// end. Nothing for no quota or text of another form.
std::optional<std::size_t> cpu_max_processors(std::string_view text);

// cgroup v1's cpu.cfs_quota_us ("-1": no quota) and cpu.cfs_period_us. Nothing for no quota or
// text that is not a number.
std::optional<std::size_t> cfs_quota_processors(std::string_view quota, std::string_view period);

}  // namespace portrayer::platform
