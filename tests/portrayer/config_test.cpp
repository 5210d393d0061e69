/*
 * Checks how YAML text becomes a ProcConfig and how each kind of bad text is refused. Most tests
 * are tables: a text goes through parse_proc_config, and the result is compared either as a whole
 * struct or, on failure, as the exact error wording with its line and column. The LoadProcConfig
 * fixture adds the file around it: a test writes portrayer.yaml into a folder of its own, starts a
 * LogCapture, calls load_proc_config and compares both the result and the log records. The capture
 * has to exist before the load, or the records would be missed. Two smaller tests cover the status
 * address override and the list of folders that may hold temporary files.
 */
#include "portrayer/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace portrayer {
namespace {

namespace fs = std::filesystem;

// The values are given by position, so they depend on the declaration order of ProcConfig's first
// eight members: zoom, width_ratio, height_ratio, horizontal_offset, vertical_offset,
// skip_existing, jpg_quality, fails_folder. The YAML sequence [60, 3, 4, 50, 42, true, 94, fails]
// is read in the same order, so a new member must not be put among these eight.
ProcConfig all_set() {
    return ProcConfig{60, 3, 4, 50, 42, true, 94, "fails"};
}

// The expected value is a whole ProcConfig, so a case also fails when parsing sets a field that
// the text did not mention.
struct ValidCase {
    const char* yaml;
    ProcConfig expected;
};

TEST(ParseProcConfig, AcceptsValidTexts) {
    ProcConfig example;
    example.zoom = 60;
    example.width_ratio = 3;
    example.height_ratio = 4;
    example.skip_existing = true;
    example.fails_folder = "fails";

    // The ends of the accepted ranges: 4294967295 is the largest u32 and 255 the largest u8. Zero
    // is valid for width_ratio and the offsets, while the rejecting test below shows it refused
    // for zoom and height_ratio.
    ProcConfig ranges;
    ranges.width_ratio = 0;
    ranges.horizontal_offset = 0;
    ranges.vertical_offset = 4294967295u;
    ranges.jpg_quality = 255;

    // In single-quoted YAML the backslash and the double quotes are ordinary characters, so the
    // value is a "b" \c, with one backslash.
    ProcConfig text_values;
    text_values.fails_folder = "a \"b\" \\c";

    // An unquoted 5 is taken as the text "5" because the field is a string. The reverse does not
    // hold: a quoted "60" is refused for a number.
    ProcConfig scalar_as_text;
    scalar_as_text.skip_existing = false;
    scalar_as_text.fails_folder = "5";

    // An empty sequence item is null and leaves its field unset, but it still takes up a position:
    // in 1, empty, 3 the 3 goes to height_ratio and not to width_ratio.
    ProcConfig sequence_gap;
    sequence_gap.zoom = 1;
    sequence_gap.height_ratio = 3;

    // Expected from three texts: one with an unknown key given twice, which is no duplicate error,
    // one with document markers around it, and one that starts with a UTF-8 byte order mark.
    ProcConfig zoom_only;
    zoom_only.zoom = 5;

    // 413 x 531 is not 3:4, the default ratio, and is still accepted. The proportions are compared
    // only when the text gives a ratio itself.
    ProcConfig output;
    output.output_width = 413;
    output.output_height = 531;
    output.dpi = 300;
    // With ratios given, the sizes must agree with them: 413 x 45 and 531 x 35 are both 18585, so
    // 413:531 equals 35:45 exactly.
    ProcConfig output_in_ratio = output;
    output_in_ratio.width_ratio = 35;
    output_in_ratio.height_ratio = 45;
    // Only one side is given, and output_height stays unset in the parsed config instead of being
    // filled in from the ratio. 65535 is the largest dpi a u16 holds.
    ProcConfig output_width_only;
    output_width_only.output_width = 600;
    output_width_only.width_ratio = 1;
    output_width_only.dpi = 65535;

    // Zero is kept as a set value, distinct from the unset field that "rescan_interval: ~" gives.
    ProcConfig sweeps_off;
    sweeps_off.rescan_interval = 0;
    ProcConfig sweeps_every_hour;
    sweeps_every_hour.rescan_interval = 3600;
    ProcConfig status_on;
    status_on.status_listen = "127.0.0.1:9464";
    // A print size is the output size in pixels at the print resolution.
    ProcConfig print_size = output;
    // The parsed config holds the millimetres and the pixels worked out from them, hence the copy
    // of output: 35 / 25.4 x 300 = 413.4 gives 413, and 45 / 25.4 x 300 = 531.5 gives 531.
    print_size.print_width_mm = 35;
    print_size.print_height_mm = 45;
    // 50.8 / 25.4 x 600 = 1200 pixels. The text also has "output_width: ~", which shows that a
    // null key does not count as giving the size a second time. The height stays unset, as no
    // print height is given.
    ProcConfig print_width_only;
    print_width_only.print_width_mm = 50.8;  // 2 inches
    print_width_only.dpi = 600;
    print_width_only.output_width = 1200;
    ProcConfig limits;
    limits.max_file_kb = 240;
    limits.max_enlargement = 2.5;
    ProcConfig level;
    level.level_eyes = true;
    level.max_roll = 20;
    ProcConfig small_log;
    small_log.log_max_mb = 1;
    ProcConfig small_budget;
    small_budget.memory_budget_mb = 400;

    // The text writes these numbers as +60, 0x10 and 0o10: a leading plus, hexadecimal 16 and
    // octal 8.
    ProcConfig other_notations;
    other_notations.zoom = 60;
    other_notations.width_ratio = 16;
    other_notations.height_ratio = 8;

    // The second text holds near misses of real keys: "Zoom" with a capital and "jpg quality" with
    // a space. Both are ignored as unknown, and their values, a sequence and a word, are not
    // checked against any type. The third goes through the spellings of null, each of which leaves
    // its field unset.
    const ValidCase cases[] = {
        {"zoom: 60\nwidth_ratio: 3\nheight_ratio: 4\nskip_existing: true\nfails_folder: fails\n",
         example},
        {"other: 1\nZoom: [1, 2]\n\"jpg quality\": x\n", ProcConfig{}},
        {"zoom: ~\nwidth_ratio: null\nheight_ratio:\nfails_folder: ~\nskip_existing:\n",
         ProcConfig{}},
        {"width_ratio: 0\nhorizontal_offset: 0\nvertical_offset: 4294967295\njpg_quality: 255\n",
         ranges},
        {"fails_folder: 'a \"b\" \\c'\n", text_values},
        {"skip_existing: false\nfails_folder: 5\n", scalar_as_text},
        {"[60, 3, 4, 50, 42, true, 94, fails]", all_set()},
        {"- 1\n-\n- 3\n", sequence_gap},
        {"x: 1\nx: 2\nzoom: 5\n", zoom_only},
        {"---\nzoom: 5\n...\n", zoom_only},
        {"\xEF\xBB\xBFzoom: 5\n", zoom_only},
        {"zoom: +60\nwidth_ratio: 0x10\nheight_ratio: 0o10\n", other_notations},
        {"output_width: 413\noutput_height: 531\ndpi: 300\n", output},
        {"width_ratio: 35\nheight_ratio: 45\noutput_width: 413\noutput_height: 531\ndpi: 300\n",
         output_in_ratio},
        {"output_width: 600\nwidth_ratio: 1\ndpi: 65535\noutput_height: ~\n", output_width_only},
        {"rescan_interval: 0\n", sweeps_off},
        {"rescan_interval: 3600\n", sweeps_every_hour},
        {"rescan_interval: ~\n", ProcConfig{}},
        {"status_listen: 127.0.0.1:9464\n", status_on},
        {"status_listen: ~\n", ProcConfig{}},
        {"print_width_mm: 35\nprint_height_mm: 45.0\ndpi: 300\n", print_size},
        {"print_width_mm: +50.8\ndpi: 600\noutput_width: ~\n", print_width_only},
        {"max_file_kb: 240\nmax_enlargement: 2.5\n", limits},
        {"level_eyes: true\nmax_roll: 20\n", level},
        {"log_max_mb: 1\n", small_log},
        {"memory_budget_mb: 400\nlog_max_mb: ~\n", small_budget},
    };
    for (const auto& c : cases) {
        // The parsed value may be read only after ok() holds, so the check is an ASSERT: a failure
        // ends the test at that text and the later ones are not tried. The streamed parts are
        // evaluated only when a check fails, so error() is not called on a good result.
        Result<ProcConfig> parsed = parse_proc_config(c.yaml);
        ASSERT_TRUE(parsed.ok()) << c.yaml << "\n" << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.yaml << "\n" << debug_string(*parsed);
    }
}

// The return value tells whether the address was replaced. nullptr stands for an unset variable,
// as getenv reports it, and an empty string is treated the same way. Both are tried before the
// real value, so the check between them shows that the file's address survived.
TEST(StatusListenVariable, ASetValueTakesTheFilesPlaceAnUnsetOrEmptyOneDoesNot) {
    ProcConfig config;
    config.status_listen = "127.0.0.1:9464";
    EXPECT_FALSE(apply_status_listen_variable(config, nullptr));
    EXPECT_FALSE(apply_status_listen_variable(config, ""));
    EXPECT_EQ(config.status_listen, "127.0.0.1:9464");
    EXPECT_TRUE(apply_status_listen_variable(config, "0.0.0.0:9100"));
    EXPECT_EQ(config.status_listen, "0.0.0.0:9100");
}

// The coordinator cleans these of leftover temporary files at start; a relative fails folder is
// where the mover puts pictures, in the working folder.
TEST(TempFolders, TheFailsFolderAndTheReportFolderFromTheWorkingFolder) {
    const fs::path here = fs::current_path();
    // Built from the root of the current path so that it is absolute on every platform, drive
    // letter included where there is one. An absolute fails folder must come back unchanged, not
    // joined to the working folder.
    const fs::path elsewhere = here.root_path() / "srv" / "fails";
    // An unset fails folder and an empty report folder each add nothing to the list. The lists are
    // compared as vectors, so the order counts too: the fails folder first, then the report
    // folder.
    struct Case {
        std::optional<std::string> fails_folder;
        std::string report_dir;
        std::vector<fs::path> folders;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", {}},
        {"fails", "", {here / "fails"}},
        {elsewhere.string(), "", {elsewhere}},
        {std::nullopt, "review", {here / "review"}},
        {"fails", "out/review", {here / "fails", here / "out" / "review"}},
    };
    for (const Case& c : cases) {
        ProcConfig config;
        config.fails_folder = c.fails_folder;
        EXPECT_EQ(temp_folders_of(config, c.report_dir), c.folders)
            << c.fails_folder.value_or("(none)") << " " << c.report_dir;
    }
}

// Positions count from 1. A wrong type or value is placed at the value: in "width_ratio: '3'" the
// key, colon and blank take 13 columns, so the error is at column 14. Duplicates and conflicts
// between fields are placed at a key, so they end in column 1. A text without any value has no
// position.
TEST(ParseProcConfig, RejectsInvalidTextsNamingTheProblem) {
    // Several messages show defaults and derived numbers. With only height_ratio 3 given,
    // width_ratio counts as 3, and with only width_ratio 0 given, height_ratio counts as 4, so a
    // height of 800 derives a width of 0. A print width of 0.01 mm at 300 dpi is 0.12 pixels and
    // rounds to 0, while 25400 mm at 65535 dpi is 1000 inches, or 65535000 pixels.
    struct Case {
        const char* yaml;
        const char* error;
    } cases[] = {
        {"zoom: \"60\"\n", "invalid type: string \"60\", expected u32 at line 1 column 7"},
        {"zoom: 60\nwidth_ratio: '3'\n",
         "invalid type: string \"3\", expected u32 at line 2 column 14"},
        {"jpg_quality: 256\n", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"jpg_quality: -1\n", "invalid value: integer `-1`, expected u8 at line 1 column 14"},
        {"zoom: 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 7"},
        {"zoom: 99999999999999999999999\n",
         "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 7"},
        {"zoom: 1.5\n", "invalid type: floating point `1.5`, expected u32 at line 1 column 7"},
        {"zoom: true\n", "invalid type: boolean `true`, expected u32 at line 1 column 7"},
        {"zoom: [1]\n", "invalid type: sequence, expected u32 at line 1 column 7"},
        {"skip_existing: yes\n",
         "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"skip_existing: True\n",
         "invalid type: string \"True\", expected a boolean at line 1 column 16"},
        {"skip_existing: 'true'\n",
         "invalid type: string \"true\", expected a boolean at line 1 column 16"},
        {"skip_existing: 1\n", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
        {"fails_folder: {a: 1}\n", "invalid type: map, expected a string at line 1 column 15"},
        {"level_eyes: 1\n", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {"max_roll: 256\n", "invalid value: integer `256`, expected u8 at line 1 column 11"},
        {"zoom: 60\nzoom: 70\n", "duplicate field `zoom` at line 2 column 1"},
        {"fails_folder: a\nzoom: 1\nfails_folder: b\n",
         "duplicate field `fails_folder` at line 3 column 1"},
        {"zoom: ~\nzoom: 70\n", "duplicate field `zoom` at line 2 column 1"},
        {"", "EOF while parsing a value"},
        {"# nothing but a comment\n", "EOF while parsing a value"},
        {"zoom: 1\n---\nzoom: 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"~\n", "invalid type: unit value, expected struct ProcConfig at line 1 column 1"},
        {"just text\n",
         "invalid type: string \"just text\", expected struct ProcConfig at line 1 column 1"},
        {"[1, 2, 3, 4, 5, 6, 7, 8, 9]",
         "invalid length 9, expected a sequence of at most 8 elements at line 1 column 1"},
        {"[\"60\"]", "invalid type: string \"60\", expected u32 at line 1 column 2"},
        {"zoom: [1\n", "end of sequence flow not found at line 2 column 1"},
        {"zoom: 60\n  bad indent: 1\n", "illegal map value at line 2 column 13"},
        // A ',' outside a flow collection, first or after the top value: the YAML library would
        // start empty documents on it without end (found by fuzz_config).
        {",x: 1\n", "unexpected ',' outside a flow collection at line 1 column 1"},
        {"{zoom: 60},\n", "unexpected ',' outside a flow collection at line 1 column 11"},
        {"\"text\" ,\n", "unexpected ',' outside a flow collection at line 1 column 8"},
        // zoom and height_ratio divide the frame computation.
        {"zoom: 0\n", "invalid value: integer `0`, expected a non-zero u32 at line 1 column 7"},
        {"height_ratio: 0\n",
         "invalid value: integer `0`, expected a non-zero u32 at line 1 column 15"},
        {"[0]", "invalid value: integer `0`, expected a non-zero u32 at line 1 column 2"},
        // The output's size and resolution: 16-bit, not zero, and the frame's proportions.
        {"output_width: 0\n",
         "invalid value: integer `0`, expected a non-zero u16 at line 1 column 15"},
        {"output_height: 65536\n",
         "invalid value: integer `65536`, expected u16 at line 1 column 16"},
        {"dpi: -300\n", "invalid value: integer `-300`, expected u16 at line 1 column 6"},
        {"dpi: '300'\n", "invalid type: string \"300\", expected u16 at line 1 column 6"},
        {"rescan_interval: -1\n", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {"rescan_interval: 1.5\n",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 18"},
        // A limit of 0 would start a new log file for every line.
        {"log_max_mb: 0\n",
         "invalid value: integer `0`, expected a non-zero u32 at line 1 column 13"},
        // A budget of 0 would admit no picture.
        {"memory_budget_mb: 0\n",
         "invalid value: integer `0`, expected a non-zero u32 at line 1 column 19"},
        {"memory_budget_mb: 1.5\n",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
        {"output_width: 600\noutput_width: 600\n",
         "duplicate field `output_width` at line 2 column 1"},
        {"width_ratio: 4\nheight_ratio: 5\noutput_width: 600\noutput_height: 800\n",
         "`output_width` 600 and `output_height` 800 have other proportions than `width_ratio` 4 "
         "and `height_ratio` 5 at line 4 column 1"},
        {"output_height: 800\noutput_width: 600\nheight_ratio: 3\nzoom: 60\n",
         "`output_width` 600 and `output_height` 800 have other proportions than `width_ratio` 3 "
         "and `height_ratio` 3 at line 3 column 1"},
        {"output_height: 800\nwidth_ratio: 0\n",
         "an output of 0 x 800 pixels (`width_ratio` 0, `height_ratio` 4) is out of range: each "
         "side from 1 to 65500, at most 268435456 pixels at line 2 column 1"},
        {"output_width: 65535\noutput_height: 65535\nwidth_ratio: 1\nheight_ratio: 1\n",
         "an output of 65535 x 65535 pixels (`width_ratio` 1, `height_ratio` 1) is out of range: "
         "each side from 1 to 65500, at most 268435456 pixels at line 4 column 1"},
        // A print size: a positive number, with dpi, instead of the size in pixels.
        {"print_width_mm: 35\nprint_height_mm: 45\n",
         "`print_width_mm` and `print_height_mm` need `dpi` at line 2 column 1"},
        {"dpi: 300\nprint_width_mm: 35\noutput_height: 531\n",
         "the output size is given twice: `print_width_mm` / `print_height_mm` and "
         "`output_width` / `output_height` are alternatives at line 3 column 1"},
        {"output_width: 413\ndpi: 300\nprint_height_mm: 45\n",
         "the output size is given twice: `print_width_mm` / `print_height_mm` and "
         "`output_width` / `output_height` are alternatives at line 3 column 1"},
        {"print_width_mm: 0\n",
         "invalid value: integer `0`, expected a positive number at line 1 column 17"},
        {"print_height_mm: -45\n",
         "invalid value: integer `-45`, expected a positive number at line 1 column 18"},
        {"print_height_mm: .nan\n",
         "invalid value: floating point `.nan`, expected a positive number at line 1 column 18"},
        {"print_width_mm: '35'\n",
         "invalid type: string \"35\", expected a positive number at line 1 column 17"},
        {"print_width_mm: 0.01\ndpi: 300\n",
         "`print_width_mm` 0.01 at `dpi` 300 gives 0 pixels, expected 1 to 65500 at line 1 column "
         "1"},
        {"dpi: 65535\nprint_height_mm: 25400\n",
         "`print_height_mm` 25400 at `dpi` 65535 gives 65535000 pixels, expected 1 to 65500 at "
         "line 2 column 1"},
        {"print_width_mm: 35\nprint_height_mm: 35\ndpi: 300\nwidth_ratio: 3\n",
         "`output_width` 413 and `output_height` 413 have other proportions than `width_ratio` 3 "
         "and `height_ratio` 4 at line 4 column 1"},
        {"max_file_kb: 0\n",
         "invalid value: integer `0`, expected a non-zero u32 at line 1 column 14"},
        {"max_enlargement: 0\n",
         "invalid value: integer `0`, expected a positive number at line 1 column 18"},
        // A sequence gives the first eight fields only.
        {"[60, 3, 4, 50, 42, true, 94, fails, 600]",
         "invalid length 9, expected a sequence of at most 8 elements at line 1 column 1"},
    };
    // The whole text is compared, so rewording a message or shifting a position in the parser
    // needs the same change in the table.
    for (const auto& c : cases) {
        Result<ProcConfig> parsed = parse_proc_config(c.yaml);
        ASSERT_FALSE(parsed.ok()) << c.yaml << "\n" << debug_string(*parsed);
        EXPECT_EQ(parsed.error().long_form(), c.error) << c.yaml;
    }
}

// A document sets the output size from its print size at `dpi` (its own 300 when absent); the
// bands are read over it, or alone with a print size and dpi.
TEST(ParseProcConfig, DocumentsAndBandsSetThePrintAndTheHeadsBands) {
    struct Case {
        std::string yaml;
        std::optional<std::string> document;
        // Plain numbers compared with optional fields: an unset field equals no number, so these
        // checks also fail when the parser leaves the size out.
        uint16_t width, height;
        // Empty where the text has no dpi. The pixel size is then worked out at 300, but the
        // config's dpi stays unset.
        std::optional<uint16_t> dpi;
        // Only bands written in the text are expected here. A document alone leaves all three
        // unset in the parsed config.
        std::optional<img_proc::Band> head, eyes, crown;
    };
    // Sizes round to the nearest pixel: at 600 dpi, 50 mm is 1181.1 and 70 mm is 1653.5, giving
    // 1181 x 1654. The uk-passport case holds two limits of a band: eye heights may start at 0,
    // and min may equal max, as in [2, 2].
    const Case cases[] = {
        {"document: eu-passport\n", "eu-passport", 413, 531, {}, {}, {}, {}},
        {"document: us-passport\n", "us-passport", 600, 600, {}, {}, {}, {}},
        {"document: canada-passport\ndpi: 600\n", "canada-passport", 1181, 1654, 600, {}, {}, {}},
        {"document: china-visa\n", "china-visa", 390, 567, {}, {}, {}, {}},
        {"document: id-card\nhead_height_mm: [25, 27.5]\n", "id-card", 354, 472, {},
         img_proc::Band{25, 27.5}, {}, {}},
        {"document: uk-passport\neye_height_mm: [0, 30]\ncrown_margin_mm: [2, 2]\n",
         "uk-passport", 413, 531, {}, {}, img_proc::Band{0, 30}, img_proc::Band{2, 2}},
        // Without a document, the bands with a print size of their own.
        {"head_height_mm: [30, 34]\nprint_width_mm: 35\nprint_height_mm: 45\ndpi: 300\n", {},
         413, 531, 300, img_proc::Band{30, 34}, {}, {}},
        {"output_width: 600\noutput_height: 600\ndpi: 300\nhead_height_mm: [25, 35]\n"
         "eye_height_mm: [28, 35]\n",
         {}, 600, 600, 300, img_proc::Band{25, 35}, img_proc::Band{28, 35}, {}},
    };
    for (const Case& c : cases) {
        Result<ProcConfig> parsed = parse_proc_config(c.yaml);
        ASSERT_TRUE(parsed.ok()) << c.yaml << "\n" << parsed.error().message;
        EXPECT_EQ(parsed->document, c.document) << c.yaml;
        EXPECT_EQ(parsed->output_width, c.width) << c.yaml;
        EXPECT_EQ(parsed->output_height, c.height) << c.yaml;
        EXPECT_EQ(parsed->dpi, c.dpi) << c.yaml;
        EXPECT_EQ(parsed->head_height_mm, c.head) << c.yaml;
        EXPECT_EQ(parsed->eye_height_mm, c.eyes) << c.yaml;
        EXPECT_EQ(parsed->crown_margin_mm, c.crown) << c.yaml;
        // This tests whether the fields are set, not their values, so a zero filled in by the
        // parser would fail as well.
        EXPECT_FALSE(parsed->zoom || parsed->vertical_offset) << c.yaml;
    }
}

TEST(ParseProcConfig, RefusesDocumentsAndBandsThatConflictNamingTheLine) {
    struct Case {
        std::string yaml;
        std::string error;
    };
    // The shared start of the message; each case appends its own position, because the place
    // depends on the order of the keys.
    const std::string framed =
        "`zoom` and `vertical_offset` cannot be given with `document`: the frame is set from the "
        "head";
    const std::string banded =
        "`zoom` and `vertical_offset` cannot be given with `head_height_mm`, `eye_height_mm` and "
        "`crown_margin_mm`: the frame is set from the head";
    // The text with eye_height_mm and vertical_offset breaks two rules, as it also lacks
    // head_height_mm. The expected message fixes which is reported: the clash with the frame
    // fields comes first. In a band, a bad number is placed at that number and a bad length or
    // order at the bracket, so [0, 30] fails at column 18 and [34, 30] at column 17.
    const Case cases[] = {
        {"document: passport\n",
         "unknown document \"passport\", expected one of eu-passport, uk-passport, us-passport, "
         "canada-passport, china-visa, id-card at line 1 column 11"},
        {"document: EU-Passport\n",
         "unknown document \"EU-Passport\", expected one of eu-passport, uk-passport, "
         "us-passport, canada-passport, china-visa, id-card at line 1 column 11"},
        // The conflict is named at the last of its keys, whichever comes first.
        {"document: eu-passport\nzoom: 60\n", framed + " at line 2 column 1"},
        {"vertical_offset: 40\njpg_quality: 90\ndocument: eu-passport\n",
         framed + " at line 3 column 1"},
        {"zoom: 60\nhead_height_mm: [30, 34]\ndpi: 300\nprint_width_mm: 35\n",
         banded + " at line 2 column 1"},
        {"eye_height_mm: [28, 35]\nvertical_offset: 42\n", banded + " at line 2 column 1"},
        {"document: eu-passport\noutput_width: 413\n",
         "the output size is given twice: `document` sets it, so `output_width`, "
         "`output_height`, `print_width_mm` and `print_height_mm` cannot be given with it at "
         "line 2 column 1"},
        {"print_height_mm: 45\ndocument: china-visa\n",
         "the output size is given twice: `document` sets it, so `output_width`, "
         "`output_height`, `print_width_mm` and `print_height_mm` cannot be given with it at "
         "line 2 column 1"},
        {"document: us-passport\nwidth_ratio: 3\n",
         "`output_width` 600 and `output_height` 600 have other proportions than `width_ratio` 3 "
         "and `height_ratio` 4 at line 2 column 1"},
        {"document: canada-passport\ndpi: 65535\n",
         "`document` canada-passport at `dpi` 65535 gives 129006 x 180608 pixels, expected 1 to "
         "65500 each way at line 2 column 1"},
        // The bands alone need the head's and the print's size.
        {"crown_margin_mm: [3, 5]\nprint_width_mm: 33\ndpi: 300\n",
         "`eye_height_mm` and `crown_margin_mm` without `document` need `head_height_mm` at line "
         "1 column 1"},
        {"head_height_mm: [30, 34]\ndpi: 300\n",
         "`head_height_mm` without `document` needs `dpi` and the print size (`print_width_mm` / "
         "`print_height_mm` or `output_width` / `output_height`) at line 1 column 1"},
        {"head_height_mm: [30, 34]\noutput_width: 600\n",
         "`head_height_mm` without `document` needs `dpi` and the print size (`print_width_mm` / "
         "`print_height_mm` or `output_width` / `output_height`) at line 1 column 1"},
        // A band's own form.
        {"document: eu-passport\nhead_height_mm: 34\n",
         "invalid type: integer `34`, expected a band [min, max] of millimetres at line 2 column "
         "17"},
        {"document: eu-passport\nhead_height_mm: [30, 32, 34]\n",
         "invalid length 3, expected a band [min, max] of millimetres at line 2 column 17"},
        {"document: eu-passport\nhead_height_mm: [34, 30]\n",
         "invalid value: band [34, 30], expected min at most max at line 2 column 17"},
        {"document: eu-passport\nhead_height_mm: [0, 30]\n",
         "invalid value: integer `0`, expected a positive number at line 2 column 18"},
        {"document: eu-passport\ncrown_margin_mm: [-1, 3]\n",
         "invalid value: integer `-1`, expected a number from 0 at line 2 column 19"},
        {"document: eu-passport\neye_height_mm: ['28', 35]\n",
         "invalid type: string \"28\", expected a number from 0 at line 2 column 17"},
    };
    for (const Case& c : cases) {
        Result<ProcConfig> parsed = parse_proc_config(c.yaml);
        ASSERT_FALSE(parsed.ok()) << c.yaml << "\n" << debug_string(*parsed);
        EXPECT_EQ(parsed.error().long_form(), c.error) << c.yaml;
    }
}

// Gives each test a folder of its own, named after the process and the test, so that test
// processes running side by side do not overwrite each other's portrayer.yaml.
class LoadProcConfig : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("portrayer_config_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a folder left by an interrupted run may have the
        // same name. An old portrayer.yaml in it would break the case that expects no file.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps the bytes as given, which the Latin-1 case and the column numbers rely on.
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the loader opens it. A second call replaces the earlier content.
    void write_config(const std::string& bytes) {
        std::ofstream(dir_ / "portrayer.yaml", std::ios::binary) << bytes;
    }
    std::string config_path() const { return (dir_ / "portrayer.yaml").string(); }

    fs::path dir_;
};

TEST_F(LoadProcConfig, MissingUnreadableOrNonUtf8FileMeansDefaults) {
    // An ASSERT inside the lambda leaves only the lambda, so the remaining situations are still
    // tried after a failure. Each call has its own LogCapture, which keeps the count of one record
    // per load exact.
    const auto expect_defaults = [&](const char* what) {
        test_support::LogCapture log;
        Result<ProcConfig> config = load_proc_config(dir_.string());
        ASSERT_TRUE(config.ok()) << what;
        EXPECT_EQ(*config, ProcConfig{}) << what;
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << what;
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        EXPECT_EQ(records[0].target, "portrayer");
        EXPECT_EQ(records[0].message,
                  "config file not found in [" + config_path() + "], using defaults");
    };
    expect_defaults("no file");
    // 0xE9 opens a three-byte sequence in UTF-8, but a line feed follows, so the file is not valid
    // UTF-8. The zoom before it is dropped too: the result is the plain defaults, with the same
    // "not found" warning as for an absent file.
    write_config("zoom: 60\nfails_folder: caf\xE9\n");
    expect_defaults("Latin-1 file");
    // The file has to go first, since a folder cannot be created under a name that a file holds.
    fs::remove(dir_ / "portrayer.yaml");
    fs::create_directory(dir_ / "portrayer.yaml");
    expect_defaults("a folder in its place");
}

TEST_F(LoadProcConfig, ValidFileIsLoggedInDebugRendering) {
    struct Case {
        const char* yaml;
        const char* rendering;
    } cases[] = {
        {"zoom: 60\nfails_folder: fails\n",
         "ProcConfig { zoom: Some(60), width_ratio: None, height_ratio: None, horizontal_offset: "
         "None, vertical_offset: None, skip_existing: None, jpg_quality: None, fails_folder: "
         "Some(\"fails\") }"},
        {"unrelated: key\n",
         "ProcConfig { zoom: None, width_ratio: None, height_ratio: None, horizontal_offset: None, "
         "vertical_offset: None, skip_existing: None, jpg_quality: None, fails_folder: None }"},
    };
    for (const auto& c : cases) {
        write_config(c.yaml);
        test_support::LogCapture log;
        Result<ProcConfig> config = load_proc_config(dir_.string());
        ASSERT_TRUE(config.ok()) << c.yaml;
        EXPECT_EQ(debug_string(*config), c.rendering);
        const auto records = log.records();
        // Exactly one record: with no output or document field set, the extra Debug lines are left
        // out.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::debug);
        EXPECT_EQ(records[0].message,
                  "config data from [" + config_path() + "]: " + c.rendering);
    }
}

// The output fields keep out of the eight-field rendering and get a Debug line of their own.
TEST_F(LoadProcConfig, OutputFieldsGetADebugLineOfTheirOwn) {
    write_config("zoom: 60\noutput_width: 413\ndpi: 300\n");
    test_support::LogCapture log;
    Result<ProcConfig> config = load_proc_config(dir_.string());
    ASSERT_TRUE(config.ok());
    const auto records = log.records();
    // The general line comes first and the output line second. There is no document line, as none
    // of its fields is set.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              "config data from [" + config_path() +
                  "]: ProcConfig { zoom: Some(60), width_ratio: None, height_ratio: None, "
                  "horizontal_offset: None, vertical_offset: None, skip_existing: None, "
                  "jpg_quality: None, fails_folder: None }");
    EXPECT_EQ(records[1].level, spdlog::level::debug);
    EXPECT_EQ(records[1].message, "config output from [" + config_path() +
                                      "]: output_width: Some(413), output_height: None, "
                                      "dpi: Some(300)");
}

TEST_F(LoadProcConfig, DocumentFieldsGetADebugLineOfTheirOwn) {
    write_config("document: us-passport\neye_height_mm: [29, 34.5]\n");
    test_support::LogCapture log;
    Result<ProcConfig> config = load_proc_config(dir_.string());
    ASSERT_TRUE(config.ok());
    const auto records = log.records();
    // The document sets the output size, so the output line appears although the text has no
    // output key. It shows 600 x 600 with "dpi: None", since the 300 used for the pixels is not
    // stored. Whole numbers in a band are printed without decimals: 29 next to 34.5.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].message, "config output from [" + config_path() +
                                      "]: output_width: Some(600), output_height: Some(600), "
                                      "dpi: None");
    EXPECT_EQ(records[2].level, spdlog::level::debug);
    EXPECT_EQ(records[2].message, "config document from [" + config_path() +
                                      "]: document: Some(\"us-passport\"), head_height_mm: None, "
                                      "eye_height_mm: Some([29, 34.5]), crown_margin_mm: None");
}

// Unlike a missing or unreadable file, which falls back to defaults with a warning, a file that
// can be read but not parsed stops the load. The path is in the outer message and the parser's own
// message is listed below it as the cause. The loader logs nothing, so telling the user is left to
// its caller.
TEST_F(LoadProcConfig, InvalidFileIsAnErrorNamingThePathAndNothingIsLogged) {
    write_config("zoom: \"60\"\n");
    test_support::LogCapture log;
    Result<ProcConfig> config = load_proc_config(dir_.string());
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().long_form(),
              "wrong config data at: " + config_path() +
                  "\n\nCaused by:\n    invalid type: string \"60\", expected u32 at line 1 column 7");
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace portrayer
