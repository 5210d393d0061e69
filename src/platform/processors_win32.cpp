// Windows: the process's affinity mask and the hard CPU rate of the job it runs in, if any.
#include <windows.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/processors.h"

namespace portrayer::platform {

namespace {

std::size_t machine_processors() {
    const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return all > 0 ? all : 1;
}

// The mask covers the process's processor group only (64 processors at most).
std::optional<std::size_t> affinity_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
        return std::nullopt;
    }
    const int count = std::popcount(static_cast<std::uint64_t>(process_mask));
    return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
}

// A hard cap's rate is in hundredths of a per cent of all the machine's processors.
std::optional<std::size_t> job_rate_processors(std::size_t machine, std::string& source) {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    // A null handle asks about the job the calling process is in.
    if (!::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate,
                                     sizeof rate, nullptr)) {
        return std::nullopt;
    }
    const DWORD wanted = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    if ((rate.ControlFlags & wanted) != wanted || rate.CpuRate == 0) return std::nullopt;
    source = "the job's CPU rate: " + std::to_string(rate.CpuRate / 100) + "." +
             std::to_string(rate.CpuRate % 100 / 10) + std::to_string(rate.CpuRate % 10) + " %";
    return quota_processors(std::uint64_t{rate.CpuRate} * machine, 10000);
}

}  // namespace

UsableProcessors usable_processor_count() {
    const std::size_t machine = machine_processors();
    std::string source;
    const std::optional<std::size_t> quota = job_rate_processors(machine, source);
    return fit_processors(machine, affinity_processors(), quota, std::move(source));
}

}  // namespace portrayer::platform
