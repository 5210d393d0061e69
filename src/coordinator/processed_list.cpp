#include "coordinator/processed_list.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <yaml.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "img_proc/proc_config.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/path_text.h"

namespace portrayer::coordinator {

// ---- the map ---------------------------------------------------------------------------------

std::optional<std::string> ProcessedList::lookup(std::string_view name) const {
    auto it = entries.find(name);
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

void ProcessedList::record(std::string name, std::string digest) {
    entries.insert_or_assign(std::move(name), std::move(digest));
}

std::string ProcessedList::serialise() const {
    if (entries.empty()) return "---\n{}\n";
    std::string out = "---\n";
    for (const auto& [name, digest] : entries) out += render_entry(name, digest);
    return out;
}

// ---- digest ----------------------------------------------------------------------------------

std::string content_digest(std::span<const uint8_t> bytes) {
    // Fetched once: the implicit fetch behind EVP_sha3_224() would be repeated on every call.
    static EVP_MD* const sha3_224 = EVP_MD_fetch(nullptr, "SHA3-224", nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    if (sha3_224 == nullptr ||
        EVP_Digest(bytes.data(), bytes.size(), md.data(), &md_len, sha3_224, nullptr) != 1 ||
        md_len != 28) {
        // Only a broken OpenSSL installation gets here; no digest means no safe skip decision.
        std::fputs("portrayer: SHA3-224 is not available from OpenSSL\n", stderr);
        std::abort();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(md_len * 2, '0');
    for (unsigned int i = 0; i < md_len; ++i) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 0x0f];
    }
    return out;
}

std::string content_digest(std::string_view bytes) {
    return content_digest(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ---- UTF-8 -----------------------------------------------------------------------------------

namespace {

// Decodes the code point at text[i] and advances i; an ill-formed sequence gives -1 and advances
// by one byte.
int32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len;
    int32_t cp;
    int32_t min;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    if (i + len > text.size()) {
        ++i;
        return -1;
    }
    for (size_t k = 1; k < len; ++k) {
        const uint8_t b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return -1;
    }
    i += len;
    return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (next_code_point(bytes, i) < 0) return false;
    }
    return true;
}

// ---- scalar writing --------------------------------------------------------------------------

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool in_set(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

// Any form that YAML 1.1 or the 1.2 core schema resolves to an integer or a float, and some
// near-misses (quoting too much is harmless, quoting too little is not).
bool looks_like_number(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    for (std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
        if (s == special) return true;
    }
    if (s.size() > 2 && s[0] == '0' && in_set(s[1], "xXoObB")) {
        std::string_view digits = (s[1] == 'x' || s[1] == 'X')   ? "0123456789abcdefABCDEF_"
                                  : (s[1] == 'o' || s[1] == 'O') ? "01234567_"
                                                                 : "01_";
        bool all = true;
        for (char c : s.substr(2)) all = all && in_set(c, digits);
        if (all) return true;
    }
    size_t i = 0;
    size_t digits = 0;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) digits += is_digit(s[i++]);
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && (is_digit(s[i]) || s[i] == '_' || s[i] == '.'))
            digits += is_digit(s[i++]);
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// YAML 1.1 date: 2001-12-14 (timestamps with a time part hold a colon and are quoted anyway).
bool looks_like_date(std::string_view s) {
    if (s.size() < 8 || s.size() > 10) return false;
    for (size_t i = 0; i < 4; ++i)
        if (!is_digit(s[i])) return false;
    if (s[4] != '-') return false;
    size_t i = 5;
    size_t month = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++month;
    if (month < 1 || month > 2 || i >= s.size() || s[i] != '-') return false;
    ++i;
    size_t day = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++day;
    return day >= 1 && day <= 2 && i == s.size();
}

bool is_reserved_word(std::string_view s) {
    static constexpr std::string_view words[] = {
        "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
        "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
        "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
    for (std::string_view w : words)
        if (s == w) return true;
    return false;
}

// Code points that YAML does not allow raw in a scalar, or that readers treat as line breaks or
// byte-order marks.
bool needs_escape(int32_t cp) {
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xfeff || cp == 0xfffe || cp == 0xffff;
}

bool needs_quotes(std::string_view s) {
    if (s.empty()) return true;
    // Indicators at the start, "." included (a leading dot reads like ".inf" or a document end).
    if (in_set(s.front(), "-?:,[]{}#&*!|>'\"%@`.")) return true;
    if (in_set(s.front(), " \t") || in_set(s.back(), " \t")) return true;
    for (char c : s) {
        // A colon or "#" anywhere, quotes and flow indicators: never ambiguous once quoted.
        if (in_set(c, ":#'\",[]{}")) return true;
    }
    for (size_t i = 0; i < s.size();) {
        const int32_t cp = next_code_point(s, i);
        if (cp < 0 || needs_escape(cp)) return true;
    }
    return is_reserved_word(s) || looks_like_number(s) || looks_like_date(s);
}

void append_escaped(std::string& out, int32_t cp) {
    if (cp < 0x100) {
        out += fmt::format("\\x{:02x}", cp);
    } else {
        out += fmt::format("\\u{:04x}", cp);
    }
}

std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t start = i;
        const int32_t cp = next_code_point(s, i);
        if (cp < 0) {
            // Not UTF-8: the byte is written as the code point of the same number. The file stays
            // readable; such a name does not load back byte for byte.
            append_escaped(out, static_cast<uint8_t>(s[start]));
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (needs_escape(cp)) {
                    append_escaped(out, cp);
                } else {
                    out.append(s.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string yaml_scalar(std::string_view text) {
    return needs_quotes(text) ? double_quoted(text) : std::string(text);
}

// ---- rendered lines ------------------------------------------------------------------------

// YAML reads a key on the same line as its value only up to 1024 characters. A Linux file name
// stays below that once escaped (255 bytes, at most 1022 characters), but a Windows one need not
// (255 UTF-16 units of U+FEFF are 1530 characters as "\ufeff"), nor a name read from a list
// written by hand: a longer key is written as an explicit one, "? name\n: digest\n".
constexpr size_t kMaxImplicitKey = 1024;

std::string render_entry(std::string_view name, std::string_view digest) {
    const std::string key = yaml_scalar(name);
    // Counted in bytes, never fewer than the characters.
    std::string line = key.size() > kMaxImplicitKey ? "? " + key + "\n: " : key + ": ";
    line += yaml_scalar(digest);
    line += '\n';
    return line;
}

void RenderedList::record(std::string name, std::string_view digest) {
    std::string line = render_entry(name, digest);
    line_bytes += line.size();
    auto [it, inserted] = lines.try_emplace(std::move(name));
    if (!inserted) line_bytes -= it->second.size();
    it->second = std::move(line);
}

void RenderedList::erase(std::string_view name) {
    if (auto it = lines.find(name); it != lines.end()) {
        line_bytes -= it->second.size();
        lines.erase(it);
    }
}

std::string RenderedList::text() const {
    if (lines.empty()) return "---\n{}\n";
    std::string out;
    out.reserve(4 + line_bytes);
    out += "---\n";
    for (const auto& [name, line] : lines) out += line;
    return out;
}

RenderedList render_list(const ProcessedList& list) {
    RenderedList rendered;
    for (const auto& [name, digest] : list.entries) rendered.record(name, digest);
    return rendered;
}

// ---- parsing ---------------------------------------------------------------------------------

namespace {

// Error("message", line: 3, column: 5): 1-based position; without a position Error("message").
Error parse_error(std::string message, const yaml_mark_t* mark) {
    Error e = make_error(message);
    if (mark != nullptr) {
        e.debug_text = fmt::format("Error({}, line: {}, column: {})", debug_quote(message),
                                   mark->line + 1, mark->column + 1);
    } else {
        e.debug_text = fmt::format("Error({})", debug_quote(message));
    }
    return e;
}

struct YamlParser {
    yaml_parser_t parser;
    YamlParser(std::string_view text) {
        // libyaml asserts that the text is not a null pointer, which an empty view may be.
        static constexpr unsigned char kNoText[1] = {};
        const auto* start =
            text.empty() ? kNoText : reinterpret_cast<const unsigned char*>(text.data());
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, start, text.size());
    }
    ~YamlParser() { yaml_parser_delete(&parser); }
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;

    Error syntax_error() const {
        std::string message = parser.problem != nullptr ? parser.problem : "malformed YAML";
        if (parser.context != nullptr) message += fmt::format(", {}", parser.context);
        return parse_error(std::move(message), &parser.problem_mark);
    }
};

struct Event {
    yaml_event_t event;
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&event); }
};

std::string_view as_text(const yaml_char_t* s) {
    return s != nullptr ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

}  // namespace

// Walks the event stream: the root must be a mapping, and each key and value a scalar or an alias
// of a scalar. Nested collections are refused as soon as they start.
Result<ProcessedList> parse_processed_list(std::string_view text) {
    YamlParser p(text);
    ProcessedList list;
    // Anchor -> scalar text; std::nullopt for an anchored collection.
    std::map<std::string, std::optional<std::string>, std::less<>> anchors;
    std::optional<std::string> pending_key;
    int documents = 0;
    int depth = 0;  // 0 outside the root, 1 inside the root mapping
    bool root_seen = false;

    for (;;) {
        Event ev;
        if (yaml_parser_parse(&p.parser, &ev.event) == 0) return p.syntax_error();
        const yaml_event_t& e = ev.event;
        const yaml_mark_t* mark = &e.start_mark;
        const char* role = pending_key ? "value" : "key";

        // The scalar text an event stands for inside the root mapping, or an error.
        std::optional<std::string> scalar;
        switch (e.type) {
            case YAML_STREAM_START_EVENT:
            case YAML_DOCUMENT_END_EVENT:
                continue;
            case YAML_STREAM_END_EVENT:
                if (documents == 0) return parse_error("no YAML document in the text", nullptr);
                return list;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) return parse_error("more than one document", mark);
                continue;
            case YAML_MAPPING_START_EVENT:
                if (depth == 0 && !root_seen) {
                    root_seen = true;
                    depth = 1;
                    if (e.data.mapping_start.anchor != nullptr)
                        anchors.insert_or_assign(std::string(as_text(e.data.mapping_start.anchor)),
                                                 std::nullopt);
                    continue;
                }
                return parse_error(fmt::format("{} is a mapping, not a scalar", role), mark);
            case YAML_MAPPING_END_EVENT:
                depth = 0;
                continue;
            case YAML_SEQUENCE_START_EVENT:
                if (depth == 0) return parse_error("root is not a mapping", mark);
                return parse_error(fmt::format("{} is a sequence, not a scalar", role), mark);
            case YAML_SEQUENCE_END_EVENT:
                continue;  // unreachable: sequences are refused when they start
            case YAML_SCALAR_EVENT: {
                if (depth == 0) return parse_error("root is not a mapping", mark);
                scalar.emplace(reinterpret_cast<const char*>(e.data.scalar.value),
                               e.data.scalar.length);
                if (e.data.scalar.anchor != nullptr)
                    anchors.insert_or_assign(std::string(as_text(e.data.scalar.anchor)), *scalar);
                break;
            }
            case YAML_ALIAS_EVENT: {
                if (depth == 0) return parse_error("root is not a mapping", mark);
                auto it = anchors.find(as_text(e.data.alias.anchor));
                if (it == anchors.end()) return parse_error("found undefined alias", mark);
                if (!it->second)
                    return parse_error(
                        fmt::format("{} is an alias of a collection, not a scalar", role), mark);
                scalar = *it->second;
                break;
            }
            case YAML_NO_EVENT:
                return parse_error("malformed YAML", mark);
        }
        if (!pending_key) {
            pending_key = std::move(scalar);
        } else {
            list.record(std::move(*pending_key), std::move(*scalar));
            pending_key.reset();
        }
    }
}

ProcessedList load_processed_list(const std::filesystem::path& list_path) {
    Result<std::vector<uint8_t>> bytes = platform::read_file(list_path);
    if (!bytes) {
        PLOG_INFO(log_target::coordinator, "can't read processed list: {}, {}",
                  platform::path_to_utf8(list_path), bytes.error().debug());
        return {};
    }
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) {
        PLOG_INFO(log_target::coordinator, "can't read processed list: {}, {}",
                  platform::path_to_utf8(list_path),
                  "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
        return {};
    }
    Result<ProcessedList> list = parse_processed_list(text);
    if (!list) {
        PLOG_ERROR(log_target::coordinator, "can't parse processed list: {}, {}",
                   platform::path_to_utf8(list_path), list.error().debug());
        return {};
    }
    return std::move(list).value();
}

}  // namespace portrayer::coordinator
