/*
 * Keeps at most one waiting event per path in an ordered map, together with the time it falls due.
 * Reported changes insert, postpone, move or erase entries; take_due later removes those whose
 * time has come, and next_deadline gives the earliest time left, which wait_time turns into a
 * length to sleep. The clock is not read here: the caller passes the time in, and since the map
 * has no lock, calls must not overlap.
 */
#include "platform/debounce.h"

#include <algorithm>

namespace portrayer::platform {

namespace fs = std::filesystem;

void DebouncedEvents::created(const fs::path& path, int watch, Clock::time_point now) {
    waiting[path] = Waiting{FsEventKind::created, now + delay, watch};
}

void DebouncedEvents::written(const fs::path& path, int watch, Clock::time_point now) {
    auto it = waiting.find(path);
    if (it != waiting.end()) {
        // Only the deadline moves; the entry keeps its watch too, even when a different one
        // reports the write.
        it->second.deadline = now + delay;  // a created file stays "created"
    } else {
        waiting[path] = Waiting{FsEventKind::written, now + delay, watch};
    }
}

void DebouncedEvents::removed(const fs::path& path) {
    waiting.erase(path);
}

std::optional<FsEventKind> DebouncedEvents::renamed_from(const fs::path& path) {
    auto it = waiting.find(path);
    if (it == waiting.end()) return std::nullopt;
    const FsEventKind kind = it->second.kind;
    waiting.erase(it);
    return kind;
}

void DebouncedEvents::renamed_to(const fs::path& path, std::optional<FsEventKind> carried,
                                 int watch, Clock::time_point now) {
    // Replaces whatever waited under the new name. With nothing carried, an event already waiting
    // there stays untouched, deadline included.
    if (carried) waiting[path] = Waiting{*carried, now + delay, watch};
}

void DebouncedEvents::drop_watch(int watch) {
    std::erase_if(waiting, [&](const auto& kv) { return kv.second.watch == watch; });
}

std::vector<DebouncedEvents::Due> DebouncedEvents::take_due(Clock::time_point now) {
    std::vector<std::pair<Clock::time_point, Due>> due;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->second.deadline <= now) {
            // The path is copied out before the erase below destroys the key it comes from.
            due.push_back({it->second.deadline, Due{it->second.kind, it->first, it->second.watch}});
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    // The map was walked in path order, so the events are sorted by deadline here; equal deadlines
    // keep their path order.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Due> out;
    out.reserve(due.size());
    for (auto& [deadline, event] : due) out.push_back(std::move(event));
    return out;
}

std::optional<DebouncedEvents::Clock::time_point> DebouncedEvents::next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [path, w] : waiting) {
        if (!next || w.deadline < *next) next = w.deadline;
    }
    return next;
}

std::chrono::milliseconds wait_time(std::chrono::steady_clock::time_point deadline,
                                    std::chrono::steady_clock::time_point now) {
    if (deadline <= now) return std::chrono::milliseconds(0);
    // With 1.2 ms left this gives 2 ms; with 90 s left it gives 60,000 ms, so the caller can wake
    // with nothing due yet.
    return std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                    std::chrono::milliseconds(std::chrono::minutes(1)));
}

}  // namespace portrayer::platform
