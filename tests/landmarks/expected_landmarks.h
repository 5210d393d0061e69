// The reference's landmarks for the largest face of each test photograph
// (expected_landmarks.json), for tests and the benchmark.
#pragma once

#include <string>
#include <vector>

#include "landmarks/aligner.h"

namespace portrayer::landmarks::testing {

struct ExpectedLandmarks {
    std::string file;
    Box box{};
    Landmarks points{};
};

// One entry per line of the file, as it is written; an empty list when it cannot be read.
inline std::vector<ExpectedLandmarks> load_expected_landmarks(const std::string& path);

}  // namespace portrayer::landmarks::testing

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace portrayer::landmarks::testing {

inline std::vector<ExpectedLandmarks> load_expected_landmarks(const std::string& path) {
    std::vector<ExpectedLandmarks> out;
    std::ifstream in(path);
    std::string line;
    auto number_after = [](const std::string& s, size_t& at, const char* key) {
        at = s.find(key, at) + std::char_traits<char>::length(key);
        return std::strtod(s.c_str() + at, nullptr);
    };
    while (std::getline(in, line)) {
        const size_t file = line.find("\"file\": \"");
        if (file == std::string::npos) continue;
        ExpectedLandmarks e;
        const size_t begin = file + 9;
        e.file = line.substr(begin, line.find('"', begin) - begin);
        size_t at = 0;
        e.box.x = int32_t(number_after(line, at, "\"x\": "));
        e.box.y = int32_t(number_after(line, at, "\"y\": "));
        e.box.width = int32_t(number_after(line, at, "\"w\": "));
        e.box.height = int32_t(number_after(line, at, "\"h\": "));
        at = line.find("[[", line.find("\"landmarks\"", at));
        for (Point& p : e.points) {
            // Nine significant digits identify a binary32 value: strtof gives it back exactly.
            at = line.find('[', at + 1);
            char* end = nullptr;
            p.x = std::strtof(line.c_str() + at + 1, &end);
            p.y = std::strtof(std::strchr(end, ',') + 1, nullptr);
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace portrayer::landmarks::testing
