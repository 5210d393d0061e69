// The photo rules of the documents the program knows by name: the print size and the bands the
// head's height, the eye line and the crown's margin must fall in, in millimetres of the print.
// Pure data and look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
    Band head_height_mm;                   // chin to crown, the hair included
    std::optional<Band> eye_height_mm;     // the eye line above the bottom edge
    std::optional<Band> crown_margin_mm;   // the crown below the top edge
    bool operator==(const DocumentRules&) const = default;
};

// The documents shipped, in the order the error text lists them.
std::span<const DocumentRules> known_documents();

// The rules of the document called `name` (exact spelling); std::nullopt for any other name.
std::optional<DocumentRules> find_document(std::string_view name);

// "eu-passport, uk-passport, ...": the names, for an error text.
std::string document_names();

}  // namespace portrayer::img_proc
