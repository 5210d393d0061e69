// The photo rules of a document: the print size and the bands the head's height, the eye line and
// the crown's margin must fall in, in millimetres of the print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace portrayer::img_proc {

// A closed range of millimetres on the print.
struct Band {
    double min;
    double max;
    double middle() const { return (min + max) / 2; }
    bool operator==(const Band&) const = default;
};

struct DocumentRules {
    std::string name;
    double width_mm;
    double height_mm;
    uint32_t dpi = 300;
    Band head_height_mm;                  // chin to crown, the hair included
    std::optional<Band> eye_height_mm;    // the eye line above the bottom edge
    std::optional<Band> crown_margin_mm;  // the crown below the top edge
    bool operator==(const DocumentRules&) const = default;
};

}  // namespace portrayer::img_proc
