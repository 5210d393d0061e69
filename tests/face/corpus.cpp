/*
 * Loads the expected detections for the face tests and offers helpers to read a file and hash
 * bytes. load_corpus reads the JSON file into memory, Parser turns the text into a tree of Json
 * values, and the tree is then copied into CorpusEntry records. Parsing is strict about structure,
 * but the copying step is lenient: a missing or wrongly typed field becomes zero, an empty string
 * or an empty list.
 */
#include "corpus.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <variant>

namespace portrayer::face::testing {
namespace {

// A minimal JSON reader: enough for the expected-faces file (objects, arrays, strings without
// escapes beyond \", numbers, null, true, false).
struct Json {
    // nullptr_t comes first, so a default-constructed Json is null.
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>,
                 std::map<std::string, Json>>
        v;
    // Returns null when this value is not an object or lacks the key. The pointer refers into the
    // map, so it lasts only as long as this Json is alive and unchanged.
    const Json* get(const std::string& key) const {
        const auto* obj = std::get_if<std::map<std::string, Json>>(&v);
        if (!obj) return nullptr;
        auto it = obj->find(key);
        return it == obj->end() ? nullptr : &it->second;
    }
    double number() const { return std::holds_alternative<double>(v) ? std::get<double>(v) : 0.0; }
    std::string text() const {
        return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
    }
    const std::vector<Json>* array() const { return std::get_if<std::vector<Json>>(&v); }
};

// A recursive-descent parser in which each method reads at i_ and moves it past what it accepted.
// After a false result the position and any partial output are of no use. The source string is
// held by reference and must outlive the parser.
class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}
    bool parse(Json& out) {
        if (!value(out)) return false;
        ws();
        // Anything but white space after the top-level value makes the parse fail.
        return i_ == s_.size();
    }

private:
    void ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
            ++i_;
    }
    // The position moves only on a match, so value() can try one word after another from the same
    // place.
    bool lit(const char* word) {
        const std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    bool string(std::string& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            // The backslash is dropped and the next character taken as it is, so an escaped quote
            // does not end the string.
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
            out += s_[i_++];
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }
    bool value(Json& out) {
        ws();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            std::map<std::string, Json> obj;
            ws();
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
            } else {
                for (;;) {
                    ws();
                    std::string key;
                    if (!string(key)) return false;
                    ws();
                    // The test also steps past the colon.
                    if (i_ >= s_.size() || s_[i_++] != ':') return false;
                    Json v;
                    if (!value(v)) return false;
                    // emplace does not overwrite, so the first of two equal keys wins.
                    obj.emplace(std::move(key), std::move(v));
                    ws();
                    if (i_ >= s_.size()) return false;
                    if (s_[i_] == ',') {
                        // After a comma another key is required, so {"a":1,} fails in string().
                        ++i_;
                        continue;
                    }
                    if (s_[i_] == '}') {
                        ++i_;
                        break;
                    }
                    return false;
                }
            }
            out.v = std::move(obj);
            return true;
        }
        if (c == '[') {
            ++i_;
            std::vector<Json> arr;
            ws();
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
            } else {
                for (;;) {
                    Json v;
                    if (!value(v)) return false;
                    arr.push_back(std::move(v));
                    ws();
                    if (i_ >= s_.size()) return false;
                    if (s_[i_] == ',') {
                        // After a comma another value is required: in [1,] the closing bracket
                        // reaches strtod, which converts nothing.
                        ++i_;
                        continue;
                    }
                    if (s_[i_] == ']') {
                        ++i_;
                        break;
                    }
                    return false;
                }
            }
            out.v = std::move(arr);
            return true;
        }
        if (c == '"') {
            std::string str;
            if (!string(str)) return false;
            out.v = std::move(str);
            return true;
        }
        if (lit("null")) {
            out.v = nullptr;
            return true;
        }
        if (lit("true")) {
            out.v = true;
            return true;
        }
        if (lit("false")) {
            out.v = false;
            return true;
        }
        // Numbers come last because they have no single opening character. strtod stops at the
        // first character it cannot use, and end == begin means there was no number.
        const char* begin = s_.c_str() + i_;
        char* end = nullptr;
        const double d = std::strtod(begin, &end);
        if (end == begin) return false;
        i_ += size_t(end - begin);
        out.v = d;
        return true;
    }

    const std::string& s_;
    size_t i_ = 0;
};

}  // namespace

// A file that cannot be opened leaves out untouched; otherwise its old contents are replaced.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// An empty result can also come from a valid empty array; *error is written only on failure. error
// may be null.
std::vector<CorpusEntry> load_corpus(const std::string& dir, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!read_file(dir + "/expected_faces.json", bytes)) {
        if (error) *error = "cannot read " + dir + "/expected_faces.json";
        return {};
    }
    const std::string text(bytes.begin(), bytes.end());
    Json root;
    if (!Parser(text).parse(root) || !root.array()) {
        if (error) *error = "cannot parse expected_faces.json";
        return {};
    }
    std::vector<CorpusEntry> out;
    for (const Json& e : *root.array()) {
        CorpusEntry entry;
        entry.file = e.get("file") ? e.get("file")->text() : "";
        entry.width = e.get("width") ? uint32_t(e.get("width")->number()) : 0;
        entry.height = e.get("height") ? uint32_t(e.get("height")->number()) : 0;
        entry.gray_sha256 = e.get("gray_sha256") ? e.get("gray_sha256")->text() : "";
        // An entry without a faces array is kept with an empty list.
        if (const Json* faces = e.get("faces"); faces && faces->array()) {
            for (const Json& f : *faces->array()) {
                // Coordinates pass through double and are cut to whole numbers, while the score
                // keeps its fraction.
                auto num = [&](const char* k) { return f.get(k) ? f.get(k)->number() : 0.0; };
                entry.faces.push_back({int32_t(num("x")), int32_t(num("y")), int32_t(num("w")),
                                       int32_t(num("h")), num("score")});
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Writes each digest byte as two lowercase digits, high half first, so 0x3c becomes "3c" and the
// 32 bytes of SHA-256 give 64 characters.
std::string sha256_hex(const uint8_t* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace portrayer::face::testing
