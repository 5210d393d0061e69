/*
 * Counts the outcomes of pictures and turns the counts and the elapsed time into the progress and
 * summary texts. Outcomes enter through add; progress_text and summary_text then read the counts
 * and build on the same helpers, so counts and rate look alike in both. redraw_text prepares a
 * text for overwriting the one before it. The only state is the CropCounts object the caller
 * holds, and nothing here locks it.
 */
#include "portrayer/progress.h"

#include <fmt/format.h>

#include <cmath>

namespace portrayer {

// Raises one counter per outcome, so done() grows by one with each call. total, judged and meeting
// are left alone.
void CropCounts::add(coordinator::OutcomeKind kind) {
    switch (kind) {
        case coordinator::OutcomeKind::written:
            ++cropped;
            break;
        case coordinator::OutcomeKind::no_output:
            ++no_face;
            break;
        case coordinator::OutcomeKind::failed:
            ++failed;
            break;
        case coordinator::OutcomeKind::skipped:
            ++skipped;
            break;
    }
}

namespace {

std::string counts_text(const CropCounts& c, bool always_skipped) {
    std::string text =
        fmt::format("{} cropped, {} no face, {} failed", c.cropped, c.no_face, c.failed);
    if (always_skipped || c.skipped > 0) text += fmt::format(", {} skipped", c.skipped);
    return text;
}

// Pictures per second, or nothing before the first one is done.
std::string rate_text(const CropCounts& c, Seconds elapsed) {
    // Also keeps the division below from a zero time. 12 pictures in 5 s give "2.4 pictures/s".
    if (c.done() == 0 || elapsed.count() <= 0) return {};
    return fmt::format(", {:.1f} pictures/s", static_cast<double>(c.done()) / elapsed.count());
}

std::string pictures(std::size_t n) {
    return fmt::format("{} picture{}", n, n == 1 ? "" : "s");
}

std::string elapsed_text(Seconds elapsed) {
    // 12.5 gives "12.5 s", while 60.2 goes to clock_text and gives "1:01".
    if (elapsed.count() < 60) return fmt::format("{:.1f} s", elapsed.count());
    return clock_text(elapsed);
}

}  // namespace

std::string clock_text(Seconds duration) {
    // Negative durations become 0 before the cast to an unsigned type. 3725.2 s is rounded to 3726
    // and shown as "1:02:06".
    const double rounded = std::ceil(std::max(duration.count(), 0.0));
    const auto total = static_cast<unsigned long long>(rounded);
    const unsigned long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
    if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
    return fmt::format("{}:{:02}", minutes, seconds);
}

std::string progress_text(const CropCounts& counts, Seconds elapsed) {
    std::string text = fmt::format("{}/{}: {}{}", counts.done(), counts.total,
                                   counts_text(counts, false), rate_text(counts, elapsed));
    // The estimate assumes the average pace so far: 10 of 30 done in 5 s is 0.5 s each, so 20 more
    // take "0:10". The last condition also keeps the unsigned subtraction from wrapping.
    if (counts.done() > 0 && elapsed.count() > 0 && counts.done() < counts.total) {
        const double per_picture = elapsed.count() / static_cast<double>(counts.done());
        const auto remaining = static_cast<double>(counts.total - counts.done());
        text += fmt::format(", {} left", clock_text(Seconds(per_picture * remaining)));
    }
    return text;
}

std::string summary_text(const CropCounts& counts, Seconds elapsed, bool interrupted) {
    // Unsigned, so a done count above total must give 0 rather than wrap.
    const std::size_t left = counts.total > counts.done() ? counts.total - counts.done() : 0;
    std::string text =
        interrupted ? fmt::format("Interrupted: {} of {}", counts.done(), pictures(counts.total))
                    : pictures(counts.total);
    text += fmt::format(" in {}: {}", elapsed_text(elapsed), counts_text(counts, true));
    if (interrupted) text += fmt::format(", {} left", left);
    text += rate_text(counts, elapsed);
    if (counts.judged > 0) {
        text += fmt::format("; {} of {} crops meet {}", counts.meeting, counts.judged,
                            counts.document);
    }
    return text;
}

std::string redraw_text(std::size_t previous_width, const std::string& text) {
    std::string out = "\r" + text;
    // Going from 40 characters to 35 adds 5 blanks; without them the end of the longer text would
    // stay visible.
    if (previous_width > text.size()) out.append(previous_width - text.size(), ' ');
    return out;
}

}  // namespace portrayer
