// The one-shot program's counts and the texts it shows: the progress line, rewritten in place on
// a terminal, and the summary line at the end. Pure formatting; writing them is the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "coordinator/records.h"

namespace portrayer {

struct CropCounts {
    std::size_t total = 0;  // pictures the scan found
    std::size_t cropped = 0;
    std::size_t no_face = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;  // already our own output
    // With a document: the crops judged on it, those that meet it, and its name.
    std::size_t judged = 0;
    std::size_t meeting = 0;
    std::string document;

    std::size_t done() const { return cropped + no_face + failed + skipped; }
    void add(coordinator::OutcomeKind kind);
};

using Seconds = std::chrono::duration<double>;

// "3:05", "1:02:03": whole seconds, rounded up.
std::string clock_text(Seconds duration);

// "120/5000: 110 cropped, 6 no face, 2 failed, 2 skipped, 3.4 pictures/s, 23:55 left"; the
// skipped part only when there are some, the rate and the time left once a picture is done.
std::string progress_text(const CropCounts& counts, Seconds elapsed);

// "30 pictures in 12.5 s: 25 cropped, 3 no face, 1 failed, 1 skipped, 2.4 pictures/s", or after an
// interrupt "Interrupted: 12 of 30 pictures in 4.1 s: ..., 18 left, 2.9 pictures/s".
std::string summary_text(const CropCounts& counts, Seconds elapsed, bool interrupted);

// What rewrites a line of `previous_width` characters with `text` in place: a carriage return,
// the text, and blanks over what is left of the previous one.
std::string redraw_text(std::size_t previous_width, const std::string& text);

}  // namespace portrayer
