// The face test photographs and their expected detections (expected_faces.json), for tests and the
// benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace portrayer::face::testing {

struct ExpectedFace {
    int32_t x, y, w, h;
    double score;
};

struct CorpusEntry {
    std::string file;
    uint32_t width = 0, height = 0;
    std::string gray_sha256;
    std::vector<ExpectedFace> faces;
};

// Parses expected_faces.json; an empty list when it cannot be read or parsed (the error in *error).
std::vector<CorpusEntry> load_corpus(const std::string& dir, std::string* error);

// Reads a whole file; false when it cannot be read.
bool read_file(const std::string& path, std::vector<uint8_t>& out);

std::string sha256_hex(const uint8_t* data, size_t size);

}  // namespace portrayer::face::testing
