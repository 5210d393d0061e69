// What every fuzz target shares: its seed corpus and the commands its binary takes besides
// libFuzzer's own.
//
// Each target defines LLVMFuzzerTestOneInput and make_seeds. Built with libFuzzer
// (PORTRAYER_LIBFUZZER) the binary fuzzes; otherwise it replays. Either way it takes:
//   <target> --seeds <photo dir>                 run the generated seed inputs once
//   <target> --write-seeds <photo dir> <out dir> write them as a starting corpus
//   <target> --replay <file or dir>...           run these inputs once (a folder: every file in it)
// and, built without libFuzzer, plain file arguments replay as with --replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace portrayer::fuzz {

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The target's starting inputs, made from the test photographs in `photos` and by hand.
std::vector<Seed> make_seeds(const std::filesystem::path& photos);

// ---- helpers for making seeds

// The file's bytes; exits with a message when it cannot be read.
std::vector<uint8_t> read_file(const std::filesystem::path& path);
std::vector<uint8_t> bytes_of(std::string_view text);
// A seed for each text, named <prefix>.<index>.
void add_texts(std::vector<Seed>& seeds, std::string_view prefix,
               std::span<const std::string_view> texts);

uint32_t crc32(std::span<const uint8_t> bytes);
void put_be32(uint8_t* p, uint32_t v);
// A whole PNG chunk: length, type, data, CRC.
std::vector<uint8_t> png_chunk(std::string_view type, std::span<const uint8_t> data);

// Stops the process with a message: a target's own check failed.
[[noreturn]] void fail(std::string_view what);

}  // namespace portrayer::fuzz
