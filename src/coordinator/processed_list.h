// The processed list: picture name -> digest of the JPEG last written under that name, and its
// file format. A source whose bytes carry the recorded digest is our own output and is skipped.
//
// File layout, byte for byte:
//   ---
//   IMG_0001.jpg: 1f0c...
//   passport 2.png: 9ab3...
// one "name: digest" line per entry in ascending byte order of the names, a final "\n" (a name
// longer than 1024 bytes as written, which no Linux file name is, takes two lines:
// "? name\n: digest\n");
// an empty list is "---\n{}\n". A scalar is written plain unless a YAML reader could read it back
// as other text or as another type; then it is double-quoted with backslash escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace portrayer::coordinator {

// File name of the list in the source folder.
inline constexpr std::string_view processed_list_file_name = "portrayer.h_processed";

struct ProcessedList {
    // std::string compares bytes as unsigned chars: UTF-8 byte order, a proper prefix first.
    std::map<std::string, std::string, std::less<>> entries;

    // The digest recorded for exactly this name.
    std::optional<std::string> lookup(std::string_view name) const;
    // Inserts or replaces the entry for name.
    void record(std::string name, std::string digest);
    void erase(std::string_view name) {
        if (auto it = entries.find(name); it != entries.end()) entries.erase(it);
    }
    // The file text for the current content.
    std::string serialise() const;

    bool operator==(const ProcessedList&) const = default;
};

// SHA3-224 of the bytes as 56 lower-case hexadecimal characters.
std::string content_digest(std::span<const uint8_t> bytes);
std::string content_digest(std::string_view bytes);

// The text of one scalar as the list file writes it: plain when it reads back as the same text,
// else double-quoted.
std::string yaml_scalar(std::string_view text);

// The line of one entry as the list file writes it: "name: digest\n", each scalar as yaml_scalar
// writes it.
std::string render_entry(std::string_view name, std::string_view digest);

// The list file's text kept as one rendered line per entry: an entry is rendered once, when it is
// recorded, and the whole text is a concatenation of the lines in name order. For the same
// entries text() is byte for byte ProcessedList::serialise(). The commiter keeps one, so that a
// list of tens of thousands of names costs a copy per write rather than a YAML render.
struct RenderedList {
    // name -> render_entry(name, digest), ordered as ProcessedList::entries.
    std::map<std::string, std::string, std::less<>> lines;
    // Total size of the lines, so text() allocates once.
    std::size_t line_bytes = 0;

    // Inserts or replaces the entry for name.
    void record(std::string name, std::string_view digest);
    void erase(std::string_view name);
    std::string text() const;
};

// The rendered form of every entry of the list.
RenderedList render_list(const ProcessedList& list);

// Parses list text: one document whose root is a mapping of scalars to scalars, every scalar taken
// as its text whatever its style, aliases followed, the last duplicate key winning.
// The error's debug form: Error("did not find expected key", line: 3, column: 1) (1-based
// position; the position part is left out when there is none).
Result<ProcessedList> parse_processed_list(std::string_view text);

// Loads the list file; never fails. An unreadable or non-UTF-8 file logs the Info line
// "can't read processed list: {}, {}", an unparsable one the Error line
// "can't parse processed list: {}, {}"; both give an empty list. Blocking: run it off the
// scheduler threads.
ProcessedList load_processed_list(const std::filesystem::path& list_path);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace portrayer::coordinator
