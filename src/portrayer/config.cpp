/*
 * Turns the YAML configuration in a source folder into a ProcConfig, or into an error that gives
 * the position in the text where one is known. load_proc_config reads the bytes and passes them to
 * parse_proc_config, which loads the documents and goes by the top node: a mapping is read by
 * field name, a sequence by position. Both store values through read_field, whose readers classify
 * a node first and take null as "not given". A mapping then passes checks across fields, and their
 * order matters: sizes derived from a document or from millimetres must be in place before the
 * final size check.
 */
#include "portrayer/config.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <vector>

#include "coordinator/processed_list.h"
#include "img_proc/pipeline.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/path_text.h"

namespace portrayer {

namespace {

// ---- values --------------------------------------------------------------------------------

// What a YAML value is, for type checks and error texts.
enum class ValueKind { null, boolean, integer, floating, string, sequence, map };

// The result of classify. `text` stays empty for null, sequence and map; for a scalar it is the
// source text, so error messages can show the value as the user wrote it.
struct Value {
    ValueKind kind;
    std::string text;  // the scalar's text
};

// yaml-cpp gives an untagged plain scalar the tag "?" and a quoted one "!", so this one comparison
// tells `60` from `"60"`.
bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

// The whole string must match, so a match has at least one digit, which parse_integer relies on. A
// sign goes with decimal only: `-0x1` does not match and ends up as a string. A leading zero does
// not mean octal: `012` is decimal 12.
bool looks_like_integer(const std::string& s) {
    static const std::regex re("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
    return std::regex_match(s, re);
}

// Also matches plain decimal integers such as `12`, because the fraction and the exponent are both
// optional. classify therefore has to try looks_like_integer first.
bool looks_like_float(const std::string& s) {
    static const std::regex re(
        "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|"
        "\\.(nan|NaN|NAN)");
    return std::regex_match(s, re);
}

// Sorts a node by its type, then a plain scalar by its spelling, with the narrower patterns first:
// `12` is an integer, `12.` and `1e3` are floating, and what matches nothing is a string. An
// undefined node counts as null, so the readers take it as a field not given.
Value classify(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: return {ValueKind::null, {}};
        case YAML::NodeType::Sequence: return {ValueKind::sequence, {}};
        case YAML::NodeType::Map: return {ValueKind::map, {}};
        case YAML::NodeType::Scalar: break;
    }
    const std::string& s = node.Scalar();
    // A quoted or explicitly tagged scalar is text, whatever it looks like.
    if (!is_plain(node)) return {ValueKind::string, s};
    // Just these two lowercase spellings are booleans. `True` or `yes` falls through to a string,
    // which read_bool then rejects.
    if (s == "true" || s == "false") return {ValueKind::boolean, s};
    if (looks_like_integer(s)) return {ValueKind::integer, s};
    if (looks_like_float(s)) return {ValueKind::floating, s};
    return {ValueKind::string, s};
}

std::string quoted(const std::string& s) { return debug_quote(s); }

// "string \"60\"", "integer `256`", "sequence", ...
std::string unexpected(const Value& v) {
    switch (v.kind) {
        case ValueKind::null: return "unit value";
        case ValueKind::boolean: return fmt::format("boolean `{}`", v.text);
        case ValueKind::integer: return fmt::format("integer `{}`", v.text);
        case ValueKind::floating: return fmt::format("floating point `{}`", v.text);
        case ValueKind::string: return fmt::format("string {}", quoted(v.text));
        case ValueKind::sequence: return "sequence";
        case ValueKind::map: return "map";
    }
    // Reached by no enumerator, since each one returns above; it gives the function a result on
    // the remaining path.
    return "value";
}

std::string at(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

Error invalid_type(const Value& v, std::string_view expected, const YAML::Mark& mark) {
    return make_error(fmt::format("invalid type: {}, expected {}{}", unexpected(v), expected, at(mark)));
}

// Parses a YAML 1.2 integer (decimal, 0o octal, 0x hex). The magnitude and sign are returned
// separately so that any value can be checked against an unsigned range; nullopt on overflow.
struct ParsedInteger {
    bool negative;
    uint64_t magnitude;
};

// Expects text that looks_like_integer has accepted; other characters are not detected here. The
// prefix chooses the base, and a sign is looked for only without a prefix, matching what that
// pattern allows.
std::optional<ParsedInteger> parse_integer(const std::string& s) {
    size_t i = 0;
    bool negative = false;
    unsigned base = 10;
    if (s.compare(0, 2, "0o") == 0) {
        base = 8;
        i = 2;
    } else if (s.compare(0, 2, "0x") == 0) {
        base = 16;
        i = 2;
    } else if (s[0] == '-' || s[0] == '+') {
        negative = s[0] == '-';
        i = 1;
    }
    uint64_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            // What is left at this point is A to F, because the pattern admits no other character.
            digit = static_cast<unsigned>(c - 'A' + 10);
        }
        // Tested before the multiplication, as unsigned arithmetic would wrap silently. With base
        // 10 and value 1844674407370955161, the digit 5 passes and gives the largest 64-bit
        // number, while for the digit 6 the limit drops to 1844674407370955160 and the result is
        // nullopt.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    // The sign is dropped for zero, so `-0` is treated as 0 and is not rejected as a negative
    // number.
    return ParsedInteger{negative && value != 0, value};
}

// Reads an unsigned field of width T. Null gives an empty optional, which leaves the field unset;
// a wrong kind, a number outside T and a forbidden zero are separate errors. For T = uint8_t, 255
// is accepted and 256 is "invalid value: integer `256`, expected u8".
template <class T>
Result<std::optional<T>> read_unsigned(const YAML::Node& node, std::string_view type_name,
                                       bool zero_allowed) {
    const Value v = classify(node);
    if (v.kind == ValueKind::null) return std::optional<T>{};
    if (v.kind != ValueKind::integer) return invalid_type(v, type_name, node.Mark());
    const auto parsed = parse_integer(v.text);
    if (!parsed) {
        // On overflow there is no magnitude to print, so the message takes the source text.
        return make_error(fmt::format("invalid value: integer `{}`, expected {}{}", v.text,
                                      type_name, at(node.Mark())));
    }
    // The number is shown in decimal whatever its notation was: `0x100` given for a u8 is reported
    // as 256.
    const std::string shown =
        parsed->negative ? fmt::format("-{}", parsed->magnitude) : fmt::format("{}", parsed->magnitude);
    // The sign needs its own test because the magnitude of `-5` would fit. Once both tests have
    // passed, the cast to T at the end loses nothing.
    if (parsed->negative || parsed->magnitude > std::numeric_limits<T>::max()) {
        return make_error(fmt::format("invalid value: integer `{}`, expected {}{}", shown,
                                      type_name, at(node.Mark())));
    }
    if (!zero_allowed && parsed->magnitude == 0) {
        return make_error(fmt::format("invalid value: integer `0`, expected a non-zero {}{}",
                                      type_name, at(node.Mark())));
    }
    return std::optional<T>{static_cast<T>(parsed->magnitude)};
}

// A number above zero (from zero with `zero_allowed`), integer or not (decimal only): a size in
// millimetres, a factor.
Result<std::optional<double>> read_number(const YAML::Node& node, bool zero_allowed) {
    const std::string_view expected = zero_allowed ? "a number from 0" : "a positive number";
    const Value v = classify(node);
    if (v.kind == ValueKind::null) return std::optional<double>{};
    // Both kinds are let through because a whole number such as `35` is classified as an integer,
    // not as floating.
    if (v.kind != ValueKind::integer && v.kind != ValueKind::floating) {
        return invalid_type(v, expected, node.Mark());
    }
    // std::from_chars accepts a leading minus but no leading plus, so the plus is cut off first.
    // The view points into `v.text`, and `v` outlives it.
    const std::string_view text =
        v.text.starts_with('+') ? std::string_view(v.text).substr(1) : std::string_view(v.text);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check demands that the whole text was used: for `0x10` the conversion stops after
    // the `0`, so hex and octal are refused here. `1e999` fails through `ec` as out of range. With
    // zero allowed, `0` passes but `-0` does not, because its value equals 0 and only the text
    // shows the sign.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        !(value > 0 || (zero_allowed && value == 0 && !text.starts_with('-')))) {
        return make_error(fmt::format("invalid value: {}, expected {}{}", unexpected(v), expected,
                                      at(node.Mark())));
    }
    return std::optional<double>{value};
}

Result<std::optional<double>> read_positive(const YAML::Node& node) {
    return read_number(node, false);
}

// `[min, max]`: two numbers of millimetres, min at most max; a head's height above 0, the other
// bands from 0 (a crown on the top edge).
Result<std::optional<img_proc::Band>> read_band(const YAML::Node& node, bool zero_allowed) {
    const Value v = classify(node);
    if (v.kind == ValueKind::null) return std::optional<img_proc::Band>{};
    const std::string_view expected = "a band [min, max] of millimetres";
    if (v.kind != ValueKind::sequence) return invalid_type(v, expected, node.Mark());
    if (node.size() != 2) {
        return make_error(fmt::format("invalid length {}, expected {}{}", node.size(), expected,
                                      at(node.Mark())));
    }
    double ends[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        Result<std::optional<double>> mm = read_number(node[i], zero_allowed);
        if (!mm) return std::move(mm).error();
        // read_number reports null as an absent value, which is fine for a whole field but not for
        // one end of a band: `[~, 36]` is an error.
        if (!*mm) return invalid_type(classify(node[i]), expected, node[i].Mark());
        ends[i] = **mm;
    }
    // Equal ends are accepted, so `[34, 34]` is a band of one exact value, while `[36, 32]` is
    // refused and not swapped.
    if (ends[0] > ends[1]) {
        return make_error(fmt::format("invalid value: band [{}, {}], expected min at most max{}",
                                      ends[0], ends[1], at(node.Mark())));
    }
    return std::optional<img_proc::Band>{img_proc::Band{ends[0], ends[1]}};
}

Result<std::optional<bool>> read_bool(const YAML::Node& node) {
    const Value v = classify(node);
    if (v.kind == ValueKind::null) return std::optional<bool>{};
    if (v.kind != ValueKind::boolean) return invalid_type(v, "a boolean", node.Mark());
    // The kind is already known to be boolean, so the text is either "true" or "false" and one
    // comparison decides.
    return std::optional<bool>{v.text == "true"};
}

// Takes any scalar that is not null and keeps its source text, so an unquoted `2024` or `true`
// given as a folder name arrives unchanged as "2024" or "true".
Result<std::optional<std::string>> read_text(const YAML::Node& node) {
    const Value v = classify(node);
    if (v.kind == ValueKind::null) return std::optional<std::string>{};
    if (v.kind == ValueKind::sequence || v.kind == ValueKind::map) {
        return invalid_type(v, "a string", node.Mark());
    }
    return std::optional<std::string>{v.text};
}

// ---- fields --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 25> kFieldNames = {
    "zoom",          "width_ratio",    "height_ratio",    "horizontal_offset", "vertical_offset",
    "skip_existing", "jpg_quality",    "fails_folder",    "output_width",      "output_height",
    "dpi",           "print_width_mm", "print_height_mm", "max_file_kb",       "max_enlargement",
    "rescan_interval", "status_listen", "level_eyes",     "max_roll",          "log_max_mb",
    "document",      "head_height_mm", "eye_height_mm",   "crown_margin_mm",   "memory_budget_mb"};
// A sequence gives the first eight fields only: the output fields came later and are named.
constexpr size_t kSequenceFields = 8;
// Positions in kFieldNames, which read_field also uses as its case numbers. A name inserted in the
// middle of that list shifts the ones after it, so these constants and the cases must move with
// it; the first eight positions are also the order of the sequence form.
constexpr size_t kZoom = 0, kWidthRatio = 1, kHeightRatio = 2, kVerticalOffset = 4,
                 kOutputWidth = 8, kOutputHeight = 9, kDpi = 10, kPrintWidth = 11,
                 kPrintHeight = 12, kDocument = 20, kHeadHeight = 21, kEyeHeight = 22,
                 kCrownMargin = 23;

// Joins a reader to its field: an error is passed on and leaves the field as it was, while a null
// value succeeds and leaves the field empty.
template <class T>
Status assign(std::optional<T>& field, Result<std::optional<T>> value) {
    if (!value) return std::move(value).error();
    field = std::move(*value);
    return {};
}

// Stores `node` as the value of field number `index`.
Status read_field(ProcConfig& config, size_t index, const YAML::Node& node) {
    switch (index) {
        // zoom and height_ratio divide the frame computation; 0 could only give empty crops.
        case 0: return assign(config.zoom, read_unsigned<uint32_t>(node, "u32", false));
        case 1: return assign(config.width_ratio, read_unsigned<uint32_t>(node, "u32", true));
        case 2: return assign(config.height_ratio, read_unsigned<uint32_t>(node, "u32", false));
        case 3:
            return assign(config.horizontal_offset, read_unsigned<uint32_t>(node, "u32", true));
        case 4: return assign(config.vertical_offset, read_unsigned<uint32_t>(node, "u32", true));
        case 5: return assign(config.skip_existing, read_bool(node));
        case 6: return assign(config.jpg_quality, read_unsigned<uint8_t>(node, "u8", true));
        case 7: return assign(config.fails_folder, read_text(node));
        // A JPEG's sides and its JFIF density are 16-bit fields.
        case 8: return assign(config.output_width, read_unsigned<uint16_t>(node, "u16", false));
        case 9: return assign(config.output_height, read_unsigned<uint16_t>(node, "u16", false));
        case 10:
            return assign(config.dpi, read_unsigned<uint16_t>(node, "u16", false));
        case 11:
            return assign(config.print_width_mm, read_positive(node));
        case 12:
            return assign(config.print_height_mm, read_positive(node));
        case 13:
            return assign(config.max_file_kb, read_unsigned<uint32_t>(node, "u32", false));
        case 14:
            return assign(config.max_enlargement, read_positive(node));
        // 0 turns the sweeps off.
        case 15:
            return assign(config.rescan_interval, read_unsigned<uint32_t>(node, "u32", true));
        case 16: return assign(config.status_listen, read_text(node));
        case 17: return assign(config.level_eyes, read_bool(node));
        // Degrees; 0 turns only a head that is exactly level already, that is none.
        case 18: return assign(config.max_roll, read_unsigned<uint8_t>(node, "u8", true));
        // A limit of 0 would start a new file for every line.
        case 19: return assign(config.log_max_mb, read_unsigned<uint32_t>(node, "u32", false));
        case kDocument: {
            Result<std::optional<std::string>> name = read_text(node);
            if (!name) return std::move(name).error();
            // The name is checked here, while the node's position is at hand. check_head_framing
            // looks the same name up again and uses the result without testing it, so an unknown
            // name must not get past this point.
            if (*name && !img_proc::find_document(**name)) {
                return make_error(fmt::format("unknown document {}, expected one of {}{}",
                                              debug_quote(**name), img_proc::document_names(),
                                              at(node.Mark())));
            }
            config.document = std::move(*name);
            return {};
        }
        case kHeadHeight: return assign(config.head_height_mm, read_band(node, false));
        case kEyeHeight: return assign(config.eye_height_mm, read_band(node, true));
        case kCrownMargin: return assign(config.crown_margin_mm, read_band(node, true));
        // A budget of 0 would admit no picture.
        default:
            // The default stands for the last index, 24. A field added to kFieldNames needs a case
            // of its own, or its value would land in the memory budget.
            return assign(config.memory_budget_mb, read_unsigned<uint32_t>(node, "u32", false));
    }
}

// Compares the exact, case-sensitive text of the key. A key that is not a scalar, or is not in the
// list, gives nullopt, and read_mapping skips that entry without an error.
std::optional<size_t> field_index(const YAML::Node& key) {
    if (!key.IsScalar()) return std::nullopt;
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (key.Scalar() == kFieldNames[i]) return i;
    }
    return std::nullopt;
}

using FieldMarks = std::array<YAML::Mark, kFieldNames.size()>;
using FieldsSeen = std::array<bool, kFieldNames.size()>;

// A document, or the bands alone, set the frame from the head and the print size from its
// millimetres: the fields that set them otherwise cannot be given too. A document's print size
// becomes the output size here, at `dpi` or the document's own.
Status check_head_framing(ProcConfig& config, const FieldsSeen& seen, const FieldMarks& marks) {
    const bool bands = config.head_height_mm || config.eye_height_mm || config.crown_margin_mm;
    if (!config.document && !bands) return {};
    auto last_of = [&](std::initializer_list<size_t> fields) {
        YAML::Mark last = YAML::Mark::null_mark();
        for (size_t i : fields) {
            if (seen[i] && (last.is_null() || marks[i].pos > last.pos)) last = marks[i];
        }
        return last;
    };
    const std::string_view framing =
        config.document ? "`document`" : "`head_height_mm`, `eye_height_mm` and `crown_margin_mm`";
    // Applies with a document as well as with bands alone. The ratios and the horizontal offset
    // are not refused here.
    if (config.zoom || config.vertical_offset) {
        return make_error(fmt::format(
            "`zoom` and `vertical_offset` cannot be given with {}: the frame is set from the "
            "head{}",
            framing,
            at(last_of({kZoom, kVerticalOffset, kDocument, kHeadHeight, kEyeHeight,
                        kCrownMargin}))));
    }
    // Bands without a document: the head's height is required, then `dpi` and at least one side of
    // the size. For example, `head_height_mm: [32, 36]`, `dpi: 300` and `print_width_mm: 35` pass;
    // the millimetres are turned into pixels afterwards in read_mapping.
    if (!config.document) {
        if (!config.head_height_mm) {
            return make_error(fmt::format(
                "`eye_height_mm` and `crown_margin_mm` without `document` need `head_height_mm`{}",
                at(last_of({kEyeHeight, kCrownMargin}))));
        }
        const bool sized = config.output_width || config.output_height ||
                           config.print_width_mm || config.print_height_mm;
        if (!sized || !config.dpi) {
            return make_error(fmt::format(
                "`head_height_mm` without `document` needs `dpi` and the print size "
                "(`print_width_mm` / `print_height_mm` or `output_width` / `output_height`){}",
                at(marks[kHeadHeight])));
        }
        return {};
    }
    // Has to come before the assignments at the end of this function, which would otherwise
    // overwrite a size the user gave without a word.
    if (config.output_width || config.output_height || config.print_width_mm ||
        config.print_height_mm) {
        return make_error(fmt::format(
            "the output size is given twice: `document` sets it, so `output_width`, "
            "`output_height`, `print_width_mm` and `print_height_mm` cannot be given with it{}",
            at(last_of({kOutputWidth, kOutputHeight, kPrintWidth, kPrintHeight, kDocument}))));
    }
    const std::optional<img_proc::DocumentRules> rules = img_proc::find_document(*config.document);
    // `dpi` may be given along with a document and then takes precedence over the document's own
    // value. The value used stays local: `config.dpi` is not filled in when it was absent.
    const uint32_t dpi = config.dpi.value_or(static_cast<uint16_t>(rules->dpi));
    const uint32_t width = img_proc::print_pixels(rules->width_mm, dpi);
    const uint32_t height = img_proc::print_pixels(rules->height_mm, dpi);
    // Checked while the sides are still 32 bits wide. The casts below would wrap a larger number:
    // 70000 pixels would be stored as 4464.
    if (width < 1 || width > img_proc::kMaxJpegSide || height < 1 ||
        height > img_proc::kMaxJpegSide) {
        return make_error(fmt::format(
            "`document` {} at `dpi` {} gives {} x {} pixels, expected 1 to {} each way{}",
            *config.document, dpi, width, height, img_proc::kMaxJpegSide,
            at(last_of({kDocument, kDpi}))));
    }
    config.output_width = static_cast<uint16_t>(width);
    config.output_height = static_cast<uint16_t>(height);
    return {};
}

// Reads the entries in the order of the text, so the first bad one is the error reported. Checks
// that involve several fields wait until the loop is done, because the keys may come in any order.
Result<ProcConfig> read_mapping(const YAML::Node& map) {
    ProcConfig config;
    FieldsSeen seen{};
    FieldMarks marks{};
    // Iterated by hand: the map keeps every entry of a repeated key, and lookup by key would
    // silently take the first.
    for (auto it = map.begin(); it != map.end(); ++it) {
        const auto index = field_index(it->first);
        if (!index) continue;
        // `seen` records the key and not its value, so a key repeated after a null, as in `zoom:
        // ~` and then `zoom: 60`, is a duplicate too.
        if (seen[*index]) {
            return make_error(
                fmt::format("duplicate field `{}`{}", kFieldNames[*index], at(it->first.Mark())));
        }
        seen[*index] = true;
        // The position of the key is kept, not that of the value, so that the later checks can
        // point at the field itself.
        marks[*index] = it->first.Mark();
        if (Status s = read_field(config, *index, it->second); !s) return std::move(s).error();
    }
    auto last_of = [&](std::initializer_list<size_t> fields) {
        YAML::Mark last = YAML::Mark::null_mark();
        for (size_t i : fields) {
            if (seen[i] && (last.is_null() || marks[i].pos > last.pos)) last = marks[i];
        }
        return last;
    };
    // Runs before the print size is converted: its test for a size given twice must see what the
    // user wrote, not derived values. With a document it fills the output size, and the block
    // below is then skipped because the print fields are empty.
    if (Status s = check_head_framing(config, seen, marks); !s) return std::move(s).error();
    // A print size becomes the output size in pixels at the print resolution.
    if (config.print_width_mm || config.print_height_mm) {
        // After the conversion below, a given output size could no longer be told from a derived
        // one, so the two are compared first.
        if (config.output_width || config.output_height) {
            return make_error(fmt::format(
                "the output size is given twice: `print_width_mm` / `print_height_mm` and "
                "`output_width` / `output_height` are alternatives{}",
                at(last_of({kOutputWidth, kOutputHeight, kPrintWidth, kPrintHeight}))));
        }
        if (!config.dpi) {
            return make_error(fmt::format("`print_width_mm` and `print_height_mm` need `dpi`{}",
                                          at(last_of({kPrintWidth, kPrintHeight}))));
        }
        const std::pair<std::optional<double>, size_t> sides[] = {
            {config.print_width_mm, kPrintWidth}, {config.print_height_mm, kPrintHeight}};
        for (const auto& [mm, index] : sides) {
            // One side alone is enough; the other output side then stays unset.
            if (!mm) continue;
            const uint32_t pixels = img_proc::print_pixels(*mm, *config.dpi);
            // read_positive guarantees only a size above 0, so very small or very large
            // millimetres may still fall outside the pixel range. The check also protects the
            // narrowing to 16 bits that follows.
            if (pixels < 1 || pixels > img_proc::kMaxJpegSide) {
                return make_error(fmt::format(
                    "`{}` {} at `dpi` {} gives {} pixels, expected 1 to {}{}", kFieldNames[index],
                    *mm, *config.dpi, pixels, img_proc::kMaxJpegSide, at(marks[index])));
            }
            (index == kPrintWidth ? config.output_width : config.output_height) =
                static_cast<uint16_t>(pixels);
        }
    }
    // The output size against the frame's proportions, at the last of the keys involved.
    if (Result<std::optional<img_proc::OutputSize>> size = img_proc::output_size(config); !size) {
        return make_error(std::move(size).error().message +
                          at(last_of({kWidthRatio, kHeightRatio, kOutputWidth, kOutputHeight,
                                      kPrintWidth, kPrintHeight})));
    }
    return config;
}

// Item i is field i, and a shorter sequence leaves the rest unset: `[~, 4, 5]` sets width_ratio to
// 4 and height_ratio to 5 and leaves zoom out. The checks across fields in read_mapping are not
// needed, since the document, band, print and output fields lie beyond the first eight.
Result<ProcConfig> read_sequence(const YAML::Node& seq) {
    if (seq.size() > kSequenceFields) {
        return make_error(fmt::format("invalid length {}, expected a sequence of at most {} elements{}",
                                      seq.size(), kSequenceFields, at(seq.Mark())));
    }
    ProcConfig config;
    for (size_t i = 0; i < seq.size(); ++i) {
        if (Status s = read_field(config, i, seq[i]); !s) return std::move(s).error();
    }
    return config;
}

// ---- documents -----------------------------------------------------------------------------

// Counts the documents of a text without building them, and notes where the last one began.
struct DocumentCounter : YAML::EventHandler {
    size_t documents = 0;
    YAML::Mark last_start;

    // The one event that does any work. The other handlers are empty because the interface
    // declares them pure virtual.
    void OnDocumentStart(const YAML::Mark& mark) override {
        ++documents;
        last_start = mark;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The text's documents. yaml-cpp's parser never consumes a ',' outside a flow collection: it
// starts one empty document after another on it, and YAML::LoadAll fills memory with them (",x: 1"
// is enough). Every real document takes at least one byte of the text, so a first pass that counts
// documents stops there and reports the spot; only a text that ends normally is loaded.
Result<std::vector<YAML::Node>> load_documents(const std::string& text) {
    std::istringstream input(text);
    YAML::Parser parser(input);
    DocumentCounter counter;
    while (parser.HandleNextDocument(counter)) {
        // For ",x: 1", which is 5 bytes long, the pass stops at the seventh empty document, as 7
        // is more than 5 + 1.
        if (counter.documents > text.size() + 1) {
            return make_error(fmt::format("unexpected ',' outside a flow collection{}",
                                          at(counter.last_start)));
        }
    }
    // The counting pass has used up its stream, so the text is parsed a second time, now building
    // the nodes. Syntax errors leave either pass as exceptions, which parse_proc_config catches.
    return YAML::LoadAll(text);
}

}  // namespace

// Reports failures as an Error, including the exceptions yaml-cpp throws while loading or while
// nodes are read. Exactly one document is required, and its top must be a mapping or a sequence:
// the text `42` gives "invalid type: integer `42`, expected struct ProcConfig" with its position.
Result<ProcConfig> parse_proc_config(std::string_view text) {
    std::vector<YAML::Node> documents;
    try {
        Result<std::vector<YAML::Node>> loaded = load_documents(std::string(text));
        if (!loaded) return std::move(loaded).error();
        documents = std::move(loaded).value();
    } catch (const YAML::Exception& e) {
        return make_error(fmt::format("{}{}", e.msg, at(e.mark)));
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
    if (documents.empty()) return make_error("EOF while parsing a value");
    if (documents.size() > 1) {
        return make_error(
            "deserializing from YAML containing more than one document is not supported");
    }
    const YAML::Node& top = documents.front();
    try {
        if (top.IsMap()) return read_mapping(top);
        if (top.IsSequence()) return read_sequence(top);
        return invalid_type(classify(top), "struct ProcConfig", top.Mark());
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

// A non-empty value replaces the one from the file, and the result tells whether it did; null or
// empty leaves the config alone. Call it on the loaded config, since load_proc_config returns a
// fresh one. The text is copied, so `value` need not outlive the call.
bool apply_status_listen_variable(ProcConfig& config, const char* value) {
    if (value == nullptr || *value == '\0') return false;
    config.status_listen = value;
    return true;
}

// An absent file and a bad one are treated differently: without readable text the defaults are
// returned with a warning, but text that does not parse is an error carrying the file's path, so a
// typing mistake does not silently turn into defaults.
Result<ProcConfig> load_proc_config(const std::string& source_dir) {
    const auto path = platform::path_from_utf8(source_dir) / kConfigFileName;
    const std::string path_text = platform::path_to_utf8(path);
    Result<std::vector<uint8_t>> bytes = platform::read_file(path);
    // A view into `bytes`, not a copy, so `bytes` must stay in place until parsing is done.
    const std::string_view text =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
              : std::string_view();
    // Whatever the reason (missing, unreadable, not UTF-8), the file counts as absent.
    if (!bytes || !coordinator::is_valid_utf8(text)) {
        PLOG_WARN(log_target::app, "config file not found in [{}], using defaults", path_text);
        return ProcConfig{};
    }
    Result<ProcConfig> config = parse_proc_config(text);
    if (!config) {
        return wrap_error(fmt::format("wrong config data at: {}", path_text),
                          std::move(config).error());
    }
    // The three optional lines that follow are written only when their function returns a text for
    // this config.
    PLOG_DEBUG(log_target::app, "config data from [{}]: {}", path_text, debug_string(*config));
    if (std::optional<std::string> output = output_debug_string(*config)) {
        PLOG_DEBUG(log_target::app, "config output from [{}]: {}", path_text, *output);
    }
    if (std::optional<std::string> level = level_debug_string(*config)) {
        PLOG_DEBUG(log_target::app, "config eyes from [{}]: {}", path_text, *level);
    }
    if (std::optional<std::string> document = document_debug_string(*config)) {
        PLOG_DEBUG(log_target::app, "config document from [{}]: {}", path_text, *document);
    }
    return config;
}

namespace {

// A relative path resolved against the working folder, where the mover's moves go too. Left as
// given when the working folder cannot be read: every file operation still takes it from there.
std::filesystem::path from_working_folder(const std::filesystem::path& path) {
    // With an error_code, a failure to read the working folder is reported here instead of thrown.
    // The path does not have to exist, so a folder that is created later can be resolved too.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute;
}

}  // namespace

// Returns the fails folder and then the report folder, each only if it is set, so the list may be
// empty. Equal folders are not merged. Relative paths are fixed to the working folder at the time
// of the call.
std::vector<std::filesystem::path> temp_folders_of(const ProcConfig& config,
                                                   const std::string& report_dir) {
    std::vector<std::filesystem::path> folders;
    if (config.fails_folder) {
        folders.push_back(from_working_folder(platform::path_from_utf8(*config.fails_folder)));
    }
    if (!report_dir.empty()) {
        folders.push_back(from_working_folder(platform::path_from_utf8(report_dir)));
    }
    return folders;
}

}  // namespace portrayer
