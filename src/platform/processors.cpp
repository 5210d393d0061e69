// The pure part of the processor count: the bounds combined, the quota files' texts read.
#include "platform/processors.h"

#include <algorithm>
#include <charconv>

namespace portrayer::platform {

namespace {

// Trailing line breaks and spaces go, but only spaces at the front; a tab or carriage return stays
// and makes whole_number refuse the text. The result is a view into the caller's characters, not a
// copy.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first non-digit without an error, so the end check is what refuses
    // "100x". Empty text, a sign and a value beyond 64 bits also give nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

std::string UsableProcessors::limit_text() const {
    switch (limit) {
        case ProcessorLimit::machine: return "the machine's processors";
        case ProcessorLimit::affinity: return "the processors this process may run on";
        case ProcessorLimit::quota: return "the CPU quota, " + quota_source;
    }
    return {};
}

UsableProcessors fit_processors(std::size_t machine, std::optional<std::size_t> affinity,
                                std::optional<std::size_t> quota, std::string quota_source) {
    UsableProcessors usable;
    usable.machine = std::max<std::size_t>(machine, 1);
    usable.count = usable.machine;
    // Zero counts as no bound, and the strict comparison lets the earlier bound keep its name on a
    // tie: machine 8, affinity 4 and quota 4 give 4, limited by affinity.
    if (affinity && *affinity > 0 && *affinity < usable.count) {
        usable.count = *affinity;
        usable.limit = ProcessorLimit::affinity;
    }
    if (quota && *quota > 0 && *quota < usable.count) {
        usable.count = *quota;
        usable.limit = ProcessorLimit::quota;
        usable.quota_source = std::move(quota_source);
    }
    return usable;
}

std::size_t quota_processors(std::uint64_t quota, std::uint64_t period) {
    if (period == 0) return 1;
    // Rounds up by the remainder, because adding period - 1 to a huge quota first could wrap
    // around. 150000 per 100000 gives 1 + 1 = 2.
    const std::uint64_t whole = quota / period + (quota % period != 0 ? 1 : 0);
    // A quota of 0 still gives one processor.
    return static_cast<std::size_t>(std::max<std::uint64_t>(whole, 1));
}

std::optional<std::size_t> cpu_max_processors(std::string_view text) {
    text = trimmed(text);
    // Trimming came first, so this space separates the two fields and is not a trailing one.
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> quota = whole_number(text.substr(0, space));
    const std::optional<std::uint64_t> period = whole_number(trimmed(text.substr(space + 1)));
    if (!quota || !period || *period == 0) return std::nullopt;  // "max": no quota
    return quota_processors(*quota, *period);
}

std::optional<std::size_t> cfs_quota_processors(std::string_view quota, std::string_view period) {
    // "-1" is no quota; from_chars into an unsigned refuses it like any other text.
    const std::optional<std::uint64_t> q = whole_number(trimmed(quota));
    const std::optional<std::uint64_t> p = whole_number(trimmed(period));
    if (!q || !p || *p == 0) return std::nullopt;
    return quota_processors(*q, *p);
}

}  // namespace portrayer::platform
