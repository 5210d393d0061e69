/*
 * Feeds inputs to a target's LLVMFuzzerTestOneInput from the command line and supplies the byte
 * helpers that targets build their seeds with. Either entry point silences logging and hands its
 * arguments to run_command, which takes inputs from make_seeds or from files and passes them on
 * one by one in this process. A failed check aborts in the middle of that loop, so the closing
 * count is printed only when every input went through. When the arguments are no command,
 * libFuzzer takes over in its build and the usage text is printed in the other.
 */
#include "fuzz/driver.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/path_text.h"

namespace portrayer::fuzz {

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    // Binary mode keeps line ends and other control bytes as they are in the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", platform::path_to_utf8(path).c_str());
        // Status 2 sets an unreadable input apart from a failed check, which aborts.
        std::exit(2);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The length comes from the view, so NUL bytes inside are kept and no terminator is added.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

void add_texts(std::vector<Seed>& seeds, std::string_view prefix,
               std::span<const std::string_view> texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
        seeds.push_back({std::string(prefix) + "." + std::to_string(i), bytes_of(texts[i])});
    }
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        // The mask replaces a branch: 0 - 1 is all ones and lets the constant through when the low
        // bit is set, while 0 - 0 blocks it. Bits are taken lowest first, as PNG's CRC needs.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    // Empty input gives 0, the inverse of the starting value.
    return ~crc;
}

// The caller provides four writable bytes. 60000 becomes 00 00 EA 60.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> png_chunk(std::string_view type, std::span<const uint8_t> data) {
    // The 12 extra bytes are length, type and CRC, four each. The type must be exactly four
    // characters, since its copy below is not bounded.
    std::vector<uint8_t> chunk(12 + data.size());
    put_be32(chunk.data(), static_cast<uint32_t>(data.size()));
    std::copy(type.begin(), type.end(), chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    // The CRC starts at the type and leaves out the length field.
    put_be32(chunk.data() + 8 + data.size(),
             crc32(std::span<const uint8_t>(chunk.data() + 4, 4 + data.size())));
    return chunk;
}

void fail(std::string_view what) {
    // A string_view need not end in NUL, so its length is passed along.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    // The abort signal is what libFuzzer records as a crash, keeping the input that led to it.
    std::abort();
}

namespace {

void run_one(std::span<const uint8_t> bytes) { LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); }

// Runs each file, or each file in a folder (in name order); returns how many.
size_t replay(const std::filesystem::path& path) {
    // A path that does not exist also comes this way and ends the process in read_file.
    if (!std::filesystem::is_directory(path)) {
        run_one(read_file(path));
        return 1;
    }
    std::vector<std::filesystem::path> files;
    // Subfolders are not entered.
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // The listing comes in no fixed order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) run_one(read_file(file));
    return files.size();
}

// Carries out one of the commands of driver.h; std::nullopt when the arguments are none of them.
std::optional<int> run_command(int argc, char** argv, bool plain_files) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "--seeds" && argc == 3) {
        const std::vector<Seed> seeds = make_seeds(argv[2]);
        for (const Seed& seed : seeds) run_one(seed.bytes);
        std::printf("replayed %zu generated inputs\n", seeds.size());
        return 0;
    }
    if (command == "--write-seeds" && argc == 4) {
        const std::filesystem::path out = argv[3];
        std::filesystem::create_directories(out);
        const std::vector<Seed> seeds = make_seeds(argv[2]);
        for (const Seed& seed : seeds) {
            // The seed's name is the file name, so two seeds of one name would leave one file.
            std::ofstream file(out / seed.name, std::ios::binary);
            file.write(reinterpret_cast<const char*>(seed.bytes.data()),
                       static_cast<std::streamsize>(seed.bytes.size()));
            // This catches a failed open as well, because writing to an unopened stream leaves it
            // failed.
            if (!file) {
                std::fprintf(stderr, "cannot write %s\n",
                             platform::path_to_utf8(out / seed.name).c_str());
                return 1;
            }
        }
        std::printf("wrote %zu seed inputs\n", seeds.size());
        return 0;
    }
    // An unknown option begins with a dash and so is not mistaken for a file.
    const bool replaying = command == "--replay" || (plain_files && argc >= 2 && command[0] != '-');
    if (replaying) {
        size_t count = 0;
        // The paths start behind --replay, or at the first argument when there is no command word.
        for (int i = command == "--replay" ? 2 : 1; i < argc; ++i) count += replay(argv[i]);
        std::printf("replayed %zu inputs\n", count);
        return 0;
    }
    return std::nullopt;
}

// The code under test logs through the process-wide logger; a fuzzer has no use for the lines.
void silence_logging() { spdlog::set_level(spdlog::level::off); }

}  // namespace

}  // namespace portrayer::fuzz

#ifdef PORTRAYER_LIBFUZZER

// libFuzzer calls this before it reads its own flags: the binary's own commands run here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    portrayer::fuzz::silence_logging();
    // Leaving here keeps fuzzing from starting after a command. The false leaves plain paths to
    // libFuzzer, which reads them as its corpus.
    if (const auto status = portrayer::fuzz::run_command(*argc, *argv, false)) std::exit(*status);
    return 0;
}

#else

int main(int argc, char** argv) {
    portrayer::fuzz::silence_logging();
    if (const auto status = portrayer::fuzz::run_command(argc, argv, true)) return *status;
    std::fputs(
        "usage: <target> --seeds <photo dir> | --write-seeds <photo dir> <out dir> | [--replay] "
        "<file or dir>...\n",
        stderr);
    return 2;
}

#endif
