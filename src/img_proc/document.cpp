#include "img_proc/document.h"

#include <array>

namespace portrayer::img_proc {

namespace {

// The authorities' own figures; the README cites where each comes from.
const std::array<DocumentRules, 6> kDocuments = {{
    {"eu-passport", 35, 45, 300, {32, 36}, std::nullopt, std::nullopt},
    {"uk-passport", 35, 45, 300, {29, 34}, std::nullopt, std::nullopt},
    // 2 x 2 inches.
    {"us-passport", 50.8, 50.8, 300, {25, 35}, Band{28, 35}, std::nullopt},
    {"canada-passport", 50, 70, 300, {31, 36}, std::nullopt, std::nullopt},
    {"china-visa", 33, 48, 300, {28, 33}, std::nullopt, Band{3, 5}},
    // The common 3 : 4 card photo of schools and employers; no authority behind it.
    {"id-card", 30, 40, 300, {24, 28}, std::nullopt, std::nullopt},
}};

}  // namespace

std::span<const DocumentRules> known_documents() { return kDocuments; }

std::optional<DocumentRules> find_document(std::string_view name) {
    for (const DocumentRules& d : kDocuments) {
        if (d.name == name) return d;
    }
    return std::nullopt;
}

std::string document_names() {
    std::string out;
    for (const DocumentRules& d : kDocuments) {
        if (!out.empty()) out += ", ";
        out += d.name;
    }
    return out;
}

}  // namespace portrayer::img_proc
