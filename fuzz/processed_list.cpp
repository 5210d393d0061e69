// Fuzz target for the processed-list parser: any UTF-8 text (what the loader hands it) gives a
// list or an error with a message. A list it gives is written back as the commiter writes it, and
// that text must read back as the same list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/processed_list.h"
#include "fuzz/driver.h"

namespace portrayer::fuzz {

std::vector<Seed> make_seeds(const std::filesystem::path& photos) {
    using coordinator::ProcessedList;
    // The list a folder of the test photographs leaves behind, and the same with the names a
    // YAML reader would take for other text or types.
    ProcessedList list;
    for (const auto& entry : std::filesystem::directory_iterator(photos)) {
        if (!entry.is_regular_file()) continue;
        list.record(entry.path().filename().string(),
                    coordinator::content_digest(read_file(entry.path())));
    }
    std::vector<Seed> seeds = {{"photos", bytes_of(list.serialise())},
                               {"empty", bytes_of(ProcessedList{}.serialise())}};
    const std::string digest(list.entries.begin()->second);
    ProcessedList odd;
    for (std::string_view name :
         {"null", "~", "true", "0x1F", "1e3", "- a", "a: b", "#c", "'q'", "\"dq\"", " lead",
          "trail ", "tab\there", "new\nline", "back\\slash", "caf\xC3\xA9.jpg", "\xF0\x9F\x98\x80",
          "", "[x]", "{y}", "&anchor", "*alias", "!tag", "%dir", "@at", "`tick", "? q", ": c",
          "---", "...", "\x7F", "\xC2\x85", "\xE2\x80\xA8", "\xEF\xBB\xBF"}) {
        odd.record(std::string(name), digest);
    }
    odd.record(std::string("nul\0byte", 8), digest);
    seeds.push_back({"quoted", bytes_of(odd.serialise())});
    static constexpr std::string_view kTexts[] = {
        "---\n{}\n",
        "a.jpg: 1f\nb.jpg: 2e\na.jpg: 3d\n",
        "x: &d 1f0c\ny: *d\n&k z: w\n",
        "{a.jpg: 1f, \"b\\tc\": '2e'}\n",
        "%YAML 1.1\n---\na: b\n...\n",
        "---\na: b\n---\nc: d\n",
        "- a\n- b\n",
        "a:\n  b: c\n",
        "a: [b]\n",
        "? |\n  block\n  key\n: >\n  folded\n  value\n",
        "a: b # comment\n# only a comment\n",
        "\"\\u00e9\\x41\\U0001F600\\0\\N\\_\\L\\P\": \"\\e\\a\"\n",
        "a: !!str 1\n!!binary b: c\n",
        "a: b\n  c: d\n",
        "*unknown : x\n",
        "",
    };
    add_texts(seeds, "list", kTexts);
    return seeds;
}

}  // namespace portrayer::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace portrayer::coordinator;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) return 0;  // the loader refuses such a file before parsing
    const portrayer::Result<ProcessedList> parsed = parse_processed_list(text);
    if (!parsed) {
        if (parsed.error().message.empty()) portrayer::fuzz::fail("an error without a message");
        return 0;
    }
    const std::string written = parsed->serialise();
    if (render_list(*parsed).text() != written) portrayer::fuzz::fail("two renderings differ");
    const portrayer::Result<ProcessedList> reread = parse_processed_list(written);
    if (!reread) portrayer::fuzz::fail("the written list does not parse: " + reread.error().message);
    if (*reread != *parsed) portrayer::fuzz::fail("the written list reads back otherwise");
    return 0;
}
