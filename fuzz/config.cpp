// Fuzz target for the configuration parser: any text gives a configuration or an error with a
// message. A configuration it gives keeps the rules the pipeline relies on: no zero where the
// frame computation divides, and an output size that the pipeline accepts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/driver.h"
#include "img_proc/pipeline.h"
#include "portrayer/config.h"

namespace portrayer::fuzz {

// The photo folder is ignored: these inputs are all written by hand. Each seed's name ends in the
// text's position, so a text put in the middle renames the later ones; new ones fit best at the
// end.
std::vector<Seed> make_seeds(const std::filesystem::path&) {
    // Backslashes doubled in a literal reach the parser as escapes for it to decode, so no text
    // holds a real NUL, which would end its string_view early. Several numbers sit one past a
    // width's limit: 4294967296 for 32 bits, 65536 for 16 and 256 for 8.
    static constexpr std::string_view kTexts[] = {
        "",
        "# only a comment\n",
        "zoom: 60\nwidth_ratio: 3\nheight_ratio: 4\nhorizontal_offset: 0\nvertical_offset: 10\n"
        "skip_existing: true\njpg_quality: 94\nfails_folder: fails\n",
        "output_width: 600\noutput_height: 800\ndpi: 300\n",
        "output_width: 600\nwidth_ratio: 3\nheight_ratio: 4\n",
        "output_width: 600\noutput_height: 800\nwidth_ratio: 1\n",
        "output_height: 65535\nwidth_ratio: 4294967295\n",
        "[60, 3, 4, 0, 10, false, 94, \"fails\"]\n",
        "- 60\n- ~\n- null\n-\n- 1\n- true\n- 100\n- x\n- 600\n",
        "zoom: \"60\"\nfails_folder: !!str 12\nskip_existing: 'true'\n",
        "zoom: 0x10\nwidth_ratio: 1e3\nheight_ratio: 0o17\nhorizontal_offset: 1.0\n",
        "zoom: 4294967296\njpg_quality: 256\ndpi: 65536\n",
        "zoom: 0\nheight_ratio: 0\n",
        "zoom: -1\nvertical_offset: +7\nhorizontal_offset: 007\n",
        "base: &b 60\nzoom: *b\nother: &m {a: 1}\nfails_folder: *m\n",
        "{zoom: 60, dpi: 300, unknown: [1, 2]}\n",
        "zoom: 60\nzoom: 61\n",
        "---\nzoom: 60\n...\n---\ndpi: 2\n",
        "zoom: [1, 2]\nfails_folder: {a: b}\nskip_existing: yes\n",
        "fails_folder: \"f\\u00e9\\x01ils\\0\"\n",
        "\xEF\xBB\xBFzoom: 60\n",
        "skip_existing: True\nfails_folder: |\n  two\n  lines\n",
        "zoom:\n  - 1\n",
        "? zoom\n: 60\n",
        "%YAML 1.2\n---\njpg_quality: 1\n",
        "zoom: 60\n  bad indent: 1\n",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
        "zoom: !!binary aGVsbG8=\n",
    };
    std::vector<Seed> seeds;
    // The texts are copied into the seeds, which own their bytes.
    add_texts(seeds, "config", kTexts);
    return seeds;
}

}  // namespace portrayer::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace portrayer;
    // The view carries the length because the fuzzer's buffer has no terminating NUL.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Result<ProcConfig> parsed = parse_proc_config(text);
    // A refusal is a valid outcome as long as it says why, so the run ends here without touching
    // the configuration.
    if (!parsed) {
        if (parsed.error().message.empty()) fuzz::fail("an error without a message");
        return 0;
    }
    const ProcConfig& config = *parsed;
    // A width ratio of 0 is not tested here, since only these two are held to the no-zero rule.
    if (config.zoom == 0u || config.height_ratio == 0u) fuzz::fail("zoom or height ratio of 0");
    if (config.output_width == 0 || config.output_height == 0 || config.dpi == 0) {
        fuzz::fail("an output field of 0");
    }
    // Only whether there is a size matters here; the size itself is dropped.
    if (!img_proc::output_size(config)) fuzz::fail("an output size the pipeline refuses");
    (void)debug_string(config);
    (void)output_debug_string(config);
    // The two strings above are built only to run their code on the accepted values.
    return 0;
}
