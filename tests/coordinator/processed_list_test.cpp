/*
 * Pins down the processed list, a map from picture name to content digest kept as YAML: the
 * digest, the exact bytes written, what the parser takes and refuses, and how loading from disk
 * logs its failures. Fixed tables cover the known cases, and seeded random lists are written and
 * read back, with yaml-cpp as an independent second reader. RenderedList, which is updated record
 * by record, must give the same bytes as a full serialise() at every step compared. The loading
 * tests at the end add a temporary folder and a log capture.
 */
#include "coordinator/processed_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>

#include "test_support.h"

namespace portrayer::coordinator {
namespace {

using namespace std::string_literals;

using Map = std::map<std::string, std::string, std::less<>>;
using ::testing::ElementsAre;

// Builds a list directly from a map, so the tables below can state entries without going through
// record().
ProcessedList list_of(Map entries) {
    return ProcessedList{std::move(entries)};
}

// Two values of 56 characters, the length of a digest in hex. This one contains letters in a form
// YAML reads as text, so it is written plain.
const std::string digest_a = "1f0c6e8a2b5d4c3e9f7a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2";
// Digits alone would be read as a number by YAML, so a digest like this has to be written in
// quotes.
const std::string digits_only = "01234567890123456789012345678901234567890123456789012345";

// The 224 bits make 28 bytes, hence 56 hex digits. The empty input has a digest of its own and is
// not an error.
TEST(ContentDigest, IsSha3_224InLowerCaseHex) {
    EXPECT_EQ(content_digest(std::string_view()),
              "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7");
    EXPECT_EQ(content_digest(std::string_view("abc")),
              "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf");
}

// Names are compared byte by byte: "A" is 0x41, "a" 0x61, "z" 0x7A, and "é" starts with 0xC3, so
// capitals come first and "é" last. "a.jpg" precedes "a.jpg.jpg" because a prefix sorts before the
// longer name.
TEST(ProcessedList, OrdersNamesByUtf8BytesAndKeepsCaseApart) {
    ProcessedList list;
    for (const char* name : {"é.jpg", "a.jpg.jpg", "z.jpg", "a.jpg", "B.jpg", "A.jpg"})
        list.record(name, "x");
    std::vector<std::string> names;
    for (const auto& [name, digest] : list.entries) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("A.jpg", "B.jpg", "a.jpg", "a.jpg.jpg", "z.jpg", "é.jpg"));
}

// The near misses differ from the stored name by case and by one missing character, so neither
// case folding nor a prefix match would pass.
TEST(ProcessedList, RecordReplacesAndLookupIsExact) {
    ProcessedList list;
    list.record("a.jpg", "old");
    list.record("a.jpg", "new");
    EXPECT_EQ(list.lookup("a.jpg"), "new");
    EXPECT_EQ(list.lookup("A.jpg"), std::nullopt);
    EXPECT_EQ(list.lookup("a.jp"), std::nullopt);
}

// A map and the exact file text it must give.
struct SerialiseCase {
    Map entries;
    std::string text;
};

// The bytes are part of the contract, not just the meaning: the header line, the order of the
// names and the choice of quotes are all compared.
TEST(ProcessedList, SerialisesByteForByte) {
    // An empty list is written as "{}", so the file still holds a mapping. Quotes appear where
    // plain text could be misread: leading or trailing spaces, a colon, "#", a leading "-" or ".",
    // and words or numbers such as "true", "~" and "0x1F". Control characters become escapes, as
    // in "\x07", and U+0085, stored as the bytes C2 85, becomes "\x85". A backslash alone needs no
    // quotes, so back\slash stays plain.
    const std::vector<SerialiseCase> cases = {
        {{}, "---\n{}\n"},
        {{{"a.jpg", digest_a}, {"c.jpg", digest_a}, {"b.jpg", digest_a}},
         "---\na.jpg: " + digest_a + "\nb.jpg: " + digest_a + "\nc.jpg: " + digest_a + "\n"},
        {{{"passport 2.png", digest_a}, {"Überweisung.jpg", "x"}},
         "---\npassport 2.png: " + digest_a + "\nÜberweisung.jpg: x\n"},
        {{{"n.jpg", digits_only}}, "---\nn.jpg: \"" + digits_only + "\"\n"},
        {{{"a:b.jpg", "x"}, {".hidden.jpg", "x"}, {" lead.jpg", "x"}, {"trail.jpg ", "x"}},
         "---\n\" lead.jpg\": x\n\".hidden.jpg\": x\n\"a:b.jpg\": x\n\"trail.jpg \": x\n"},
        {{{"#1.jpg", "x"}, {"it's.jpg", "x"}, {"say \"hi\".jpg", "x"}, {"-x.jpg", "x"}},
         "---\n\"#1.jpg\": x\n\"-x.jpg\": x\n\"it's.jpg\": x\n\"say \\\"hi\\\".jpg\": x\n"},
        {{{"", ""}, {"true", "null"}, {"123", "~"}, {"1e3", "0x1F"}, {"2001-12-14", ".inf"}},
         "---\n\"\": \"\"\n\"123\": \"~\"\n\"1e3\": \"0x1F\"\n\"2001-12-14\": \".inf\"\n\"true\": "
         "\"null\"\n"},
        {{{"tab\there\n.jpg", "back\\slash"}, {"bell\x07.jpg", "nel\xc2\x85"}},
         "---\n\"bell\\x07.jpg\": \"nel\\x85\"\n\"tab\\there\\n.jpg\": back\\slash\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list_of(c.entries).serialise(), c.text);
    }
}

// A YAML text and the entries it must be read as.
struct ParseCase {
    std::string text;
    Map entries;
};

// No scalar is converted to a YAML type: 1.5e3 stays "1.5e3" and ~ stays "~". Otherwise a digest
// made of digits could change on its way through the file.
TEST(ParseProcessedList, TakesEveryScalarAsItsText) {
    // Quoting, block style, flow style, tags and comments are undone by the parser, leaving the
    // text they stand for. A key without a value gives an empty string, and an alias gives the
    // text of its anchor. For repeated names the last entry wins, so a.jpg ends as "3" and not
    // "1". A byte order mark at the start and a closing "..." are accepted.
    const std::vector<ParseCase> cases = {
        {"---\n{}\n", {}},
        {"a.jpg: 123\nb.jpg: true\nc.jpg: 1.5e3\n",
         {{"a.jpg", "123"}, {"b.jpg", "true"}, {"c.jpg", "1.5e3"}}},
        {"n1: null\nn2: ~\nn3:\nNULL: x\n",
         {{"n1", "null"}, {"n2", "~"}, {"n3", ""}, {"NULL", "x"}}},
        {"'s.jpg': 'it''s'\n\"d.jpg\": \"a\\tb\\u00e9\"\nblk.jpg: |\n  line\n",
         {{"s.jpg", "it's"}, {"d.jpg", "a\tbé"}, {"blk.jpg", "line\n"}}},
        {"a.jpg: !!int 12\n", {{"a.jpg", "12"}}},
        {"# comment\na.jpg: x # trailing\n", {{"a.jpg", "x"}}},
        {"{a.jpg: x, b.jpg: y}", {{"a.jpg", "x"}, {"b.jpg", "y"}}},
        {"a.jpg: &h abc\nb.jpg: *h\n", {{"a.jpg", "abc"}, {"b.jpg", "abc"}}},
        // An alias as key repeats the name: the later entry wins.
        {"&k a.jpg: first\n*k : second\n", {{"a.jpg", "second"}}},
        {"a.jpg: 1\nb.jpg: 2\na.jpg: 3\n", {{"a.jpg", "3"}, {"b.jpg", "2"}}},
        {"A.jpg: x\na.jpg: y\n", {{"A.jpg", "x"}, {"a.jpg", "y"}}},
        {"\xef\xbb\xbf---\na.jpg: x\n...\n", {{"a.jpg", "x"}}},
    };
    for (const auto& c : cases) {
        Result<ProcessedList> parsed = parse_processed_list(c.text);
        // Fatal, since the entries can be read only from a parsed result.
        ASSERT_TRUE(parsed.ok()) << c.text << " -> " << parsed.error().debug();
        EXPECT_EQ(parsed->entries, c.entries) << c.text;
    }
}

// A text that must be refused and the full debug form of its error, position included.
struct BadCase {
    std::string text;
    std::string debug;
};

// Lines and columns count from 1. In "a.jpg: [1, 2]" the value follows seven characters, so it is
// reported at column 8. In "a: b: c" the second colon is the fifth character, hence column 5.
TEST(ParseProcessedList, RefusesWhatIsNotOneMappingOfScalars) {
    const std::vector<BadCase> cases = {
        {"", "Error(\"no YAML document in the text\")"},
        {"# only a comment\n", "Error(\"no YAML document in the text\")"},
        {"---\n", "Error(\"root is not a mapping\", line: 2, column: 1)"},
        {"just text\n", "Error(\"root is not a mapping\", line: 1, column: 1)"},
        {"- a\n- b\n", "Error(\"root is not a mapping\", line: 1, column: 1)"},
        {"a: b\n---\nc: d\n", "Error(\"more than one document\", line: 2, column: 1)"},
        {"a.jpg:\n  x: y\n", "Error(\"value is a mapping, not a scalar\", line: 2, column: 3)"},
        {"a.jpg: [1, 2]\n", "Error(\"value is a sequence, not a scalar\", line: 1, column: 8)"},
        {"? [a]\n: b\n", "Error(\"key is a sequence, not a scalar\", line: 1, column: 3)"},
        {"--- &r\na.jpg: *r\n",
         "Error(\"value is an alias of a collection, not a scalar\", line: 2, column: 8)"},
        {"a.jpg: *nope\n", "Error(\"found undefined alias\", line: 1, column: 8)"},
        {"a: b: c\n",
         "Error(\"mapping values are not allowed in this context\", line: 1, column: 5)"},
        {"a.jpg: x\nb.jpg\n",
         "Error(\"could not find expected ':', while scanning a simple key\", line: 3, column: 1)"},
    };
    for (const auto& c : cases) {
        Result<ProcessedList> parsed = parse_processed_list(c.text);
        // Fatal, because error() is read next.
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error().debug(), c.debug) << c.text;
    }
    // An empty view may hold a null pointer (found by fuzz_processed_list): read as "" is, not
    // handed to libyaml, which asserts on it.
    Result<ProcessedList> parsed = parse_processed_list(std::string_view());
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().debug(), "Error(\"no YAML document in the text\")");
}

// ---- round trip ------------------------------------------------------------------------------

std::string random_text(std::mt19937& rng) {
    // Building blocks for names that strain a YAML writer: indicators, spaces, line breaks, words
    // and numbers with a YAML meaning, and characters that need escapes. Each piece is whole
    // UTF-8, so any combination is valid text and must come back unchanged. Bytes that are not
    // UTF-8 have a test of their own.
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    "photo",
                                                    ".jpg",
                                                    ".png",
                                                    ":",
                                                    ": ",
                                                    "#",
                                                    " #",
                                                    "\"",
                                                    "'",
                                                    " ",
                                                    "\t",
                                                    "\n",
                                                    "\r",
                                                    "-",
                                                    "- ",
                                                    ".",
                                                    "..",
                                                    "---",
                                                    "...",
                                                    "?",
                                                    "? ",
                                                    "&",
                                                    "*",
                                                    "!",
                                                    "|",
                                                    ">",
                                                    "%",
                                                    "@",
                                                    "`",
                                                    ",",
                                                    "[",
                                                    "]",
                                                    "{",
                                                    "}",
                                                    "\\",
                                                    "\\n",
                                                    "true",
                                                    "False",
                                                    "null",
                                                    "NULL",
                                                    "~",
                                                    "yes",
                                                    "off",
                                                    "123",
                                                    "-4",
                                                    "+5",
                                                    "0x1F",
                                                    "0o17",
                                                    "1e3",
                                                    "1_000",
                                                    ".inf",
                                                    ".NaN",
                                                    "2001-12-14",
                                                    "<<",
                                                    "=",
                                                    "é",
                                                    "日本",
                                                    "😀",
                                                    "\xc2\x85",
                                                    "\xe2\x80\xa8",
                                                    "\xef\xbb\xbf",
                                                    "\x01",
                                                    "\x7f",
                                                    "\0"};
    std::string out;
    // Zero pieces is a wanted outcome: it gives the empty string as a name or digest.
    const int count = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int i = 0; i < count; ++i) {
        const auto& piece =
            pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
        // The table entry "\0" is built from a C string, which ends at its first NUL, so it is
        // stored as an empty string. It is the only empty piece, and comparing with an equally
        // empty string finds it and appends one real NUL byte in its place.
        out += piece == std::string("\0") ? std::string(1, '\0') : piece;
    }
    return out;
}

// Draws one of three kinds with equal chance: a real digest, 56 digits that look like a number, or
// arbitrary text. The digits are needed because a real digest almost never lacks letters.
std::string random_digest(std::mt19937& rng) {
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0:
            return content_digest(std::to_string(rng()));
        case 1: {
            std::string digits;
            // The remainder 0 to 9 is added to the character '0', so 7 gives '7'.
            for (int i = 0; i < 56; ++i) digits += static_cast<char>('0' + rng() % 10);
            return digits;
        }
        default:
            return random_text(rng);
    }
}

// What a second reader (yaml-cpp) makes of the text.
Map read_with_yaml_cpp(const std::string& text) {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    // A non-fatal check, because fatal gtest assertions cannot be used in a function that returns
    // a value. The early return below then gives an empty map instead of indexing a document that
    // may not exist.
    EXPECT_EQ(docs.size(), 1u) << text;
    Map out;
    if (docs.size() != 1 || !docs[0].IsMap()) return out;
    for (const auto& kv : docs[0]) {
        EXPECT_TRUE(kv.first.IsScalar() && kv.second.IsScalar()) << text;
        // Scalar() gives the text without converting it, which matches how parse_processed_list
        // treats values.
        out[kv.first.Scalar()] = kv.second.Scalar();
    }
    return out;
}

// The accepted text holds sequences of two, three and four bytes, and the empty string counts as
// valid. The refused ones include bytes that have the outer shape of a sequence but encode
// something UTF-8 forbids, so checking lead and continuation bytes alone is not enough.
TEST(IsValidUtf8, TellsUtf8FromOtherBytes) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("fails_folder: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("caf\xE9"));            // Latin-1
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));           // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));       // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));   // past U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));           // cut short
}

TEST(ProcessedList, SerialisedTextLoadsBackAsTheSameMap) {
    // The fixed seed makes a failing round come back when the same build is run again.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 2000; ++round) {
        ProcessedList list;
        // Up to eight records. The list may end up shorter, as a repeated name replaces its
        // earlier entry, and size 0 covers the empty list.
        const int size = std::uniform_int_distribution<int>(0, 8)(rng);
        for (int i = 0; i < size; ++i) list.record(random_text(rng), random_digest(rng));
        const std::string text = list.serialise();
        // Three separate demands on the same text: it is valid UTF-8, the project's parser
        // restores the map, and so does yaml-cpp. The last one catches a mistake that the writer
        // and the project's own parser might share.
        ASSERT_TRUE(is_valid_utf8(text)) << text;
        Result<ProcessedList> parsed = parse_processed_list(text);
        ASSERT_TRUE(parsed.ok()) << text << "\n" << parsed.error().debug();
        ASSERT_EQ(parsed->entries, list.entries) << text;
        ASSERT_EQ(read_with_yaml_cpp(text), list.entries) << text;
    }
}

// YAML reads a key on its value's line only up to 1024 characters; a longer written name (from a
// list written by hand, found by fuzz_processed_list, or a Windows name of 255 escaped characters)
// takes an explicit key, and the list still reads back as written. 1024 bytes stay on one line.
TEST(ProcessedList, NamesTooLongForAKeyOnOneLineReadBack) {
    std::string boms;
    // The limit applies to the name as written, not as stored: 255 marks are only 765 bytes in
    // memory, but at six characters each they take 1530 in the file, which is past 1024.
    for (int i = 0; i < 255; ++i) boms += "\xEF\xBB\xBF";  // written as "\ufeff" each
    const std::string digest(56, 'c');
    ProcessedList list;
    list.record(boms, digest);
    list.record(std::string(1100, 'a'), digest);
    list.record(std::string(1024, 'b'), digest);
    const std::string text = list.serialise();
    // Expected form of the 1100-character name: "? " before the key, then the value on a line of
    // its own after ": ".
    std::string explicit_key = "? ";
    explicit_key.append(1100, 'a').append("\n: ").append(digest).append("\n");
    // The leading line break proves that the name starts its line. Without it the search would
    // also match a key written after "? ".
    std::string one_line = "\n";
    one_line.append(1024, 'b').append(": ").append(digest).append("\n");
    EXPECT_NE(text.find(explicit_key), std::string::npos);
    EXPECT_NE(text.find(one_line), std::string::npos);
    // The line-by-line form has to make the same choice between the two ways of writing a key.
    EXPECT_EQ(render_list(list).text(), text);
    Result<ProcessedList> parsed = parse_processed_list(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    EXPECT_EQ(parsed->entries, list.entries);
    EXPECT_EQ(read_with_yaml_cpp(text), list.entries);
}

// The kept lines give the full render's bytes, entry by entry, for names and digests YAML could
// misread: after every record (inserts and replacements), and when made from a loaded list.
TEST(RenderedList, TextIsTheFullRenderByteForByte) {
    // The table holds names whose quoting depends on small details, as well as two that are not
    // UTF-8. The s suffix on the NUL entry makes a std::string of full length, where a plain
    // literal would end at the NUL.
    const std::vector<std::string> awkward = {
        "a.jpg", "", " ", " lead.jpg", "trail.jpg ", "\ttab.jpg", "a:b.jpg", "a: b.jpg",
        "key:", "#1.jpg", "a #b.jpg", "it's.jpg", "say \"hi\".jpg", "back\\slash.jpg",
        "-x.jpg", "- x", "? x", ".hidden.jpg", "[1].jpg", "{a}.jpg", "a,b.jpg", "&anchor",
        "*alias", "!tag", "|", ">", "%dir", "@at", "`tick", "true", "False", "yes", "NO", "on",
        "Off", "y", "n", "~", "null", "NULL", "<<", "=", "123", "-1", "+1", "0x1F", "0o17",
        "0b101", "1_000", "1.5", "1e3", "-1.5E+3", ".inf", "-.inf", ".NaN", "2001-12-14",
        "2001-1-1", "12:30:00", "Überweisung.jpg", "日本語.jpg", "😀.png", "é", "café.jpg",
        "caf\xe9.jpg", "\xff", "bell\x07.jpg", "nl\n.jpg", "cr\r.jpg", "nul\0.jpg"s,
        "del\x7f.jpg", "nel\xc2\x85.jpg", "ls\xe2\x80\xa8.jpg", "bom\xef\xbb\xbf.jpg",
        "---", "...", "a.jpg.jpg", "A.jpg", digest_a, digits_only};
    // Both are given the same records in the same order, so a difference in the text can come only
    // from the way they render.
    ProcessedList full;
    RenderedList kept;
    for (size_t i = 0; i < awkward.size(); ++i) {
        const std::string& name = awkward[i];
        // Values from the same table, so digests get the awkward cases too.
        const std::string& digest = i % 3 == 0 ? digest_a : awkward[awkward.size() - 1 - i];
        full.record(name, digest);
        kept.record(name, digest);
        // Compared after each step rather than once at the end, so a failure names the record that
        // caused it.
        ASSERT_EQ(kept.text(), full.serialise()) << "after " << name;
        // A replacement, by a digest of another length.
        full.record(name, digits_only);
        kept.record(name, digits_only);
        // Catches a kept line that was left stale or stored twice when its digest changed.
        ASSERT_EQ(kept.text(), full.serialise()) << "after replacing " << name;
    }
    // A list rendered in one go must agree with one built up record by record.
    EXPECT_EQ(render_list(full).text(), full.serialise());
    // Without entries there are no kept lines to join, so the empty form has to be produced
    // separately and still match.
    EXPECT_EQ(RenderedList{}.text(), ProcessedList{}.serialise());

    std::mt19937 rng(20261217);
    for (int round = 0; round < 200; ++round) {
        ProcessedList list;
        RenderedList lines;
        for (int i = 0; i < 12; ++i) {
            std::string name = random_text(rng);
            const std::string digest = random_digest(rng);
            // The copy for list comes first, because the next call moves name away.
            list.record(name, digest);
            lines.record(std::move(name), digest);
        }
        // Here the comparison comes after all twelve records, which can include replacements when
        // a short random name repeats.
        ASSERT_EQ(lines.text(), list.serialise());
    }
}

// Such a name cannot be kept as it is in a UTF-8 file. The test leaves open what it turns into,
// and requires only that the file stays readable, that the other entry survives and that neither
// of the two is lost.
TEST(ProcessedList, NameThatIsNotUtf8StillGivesAReadableFile) {
    ProcessedList list;
    list.record("caf\xe9.jpg", digest_a);
    list.record("b.jpg", digest_a);
    const std::string text = list.serialise();
    EXPECT_TRUE(is_valid_utf8(text));
    Result<ProcessedList> parsed = parse_processed_list(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().debug();
    EXPECT_EQ(parsed->lookup("b.jpg"), digest_a);
    EXPECT_EQ(parsed->entries.size(), 2u);
}

// ---- loading from disk -----------------------------------------------------------------------

struct LoadProcessedList : ::testing::Test {
    test_support::TempDir dir;
    test_support::LogCapture log;
    std::filesystem::path list_path = dir.path / "portrayer.h_processed";
};

// A missing list is an ordinary start, not a failure: the caller gets an empty list and the log an
// INFO line. The error's text comes from the test support, as it depends on the platform.
TEST_F(LoadProcessedList, MissingFileGivesTheInfoLineAndAnEmptyList) {
    EXPECT_TRUE(load_processed_list(list_path).entries.empty());
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO can't read processed list: " + list_path.string() + ", " +
                            test_support::os_error_debug(test_support::kFileMissing)));
}

// The byte E9 followed by "." is no UTF-8 sequence. This counts as a failure to read, so it is
// logged at INFO with the "can't read" wording and not as a parse error.
TEST_F(LoadProcessedList, FileThatIsNotUtf8GivesTheInfoLine) {
    test_support::write_text(list_path, "---\ncaf\xe9.jpg: x\n");
    EXPECT_TRUE(load_processed_list(list_path).entries.empty());
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO can't read processed list: " + list_path.string() +
                            ", Error { kind: InvalidData, message: \"stream did not contain valid "
                            "UTF-8\" }"));
}

// Valid text with the wrong structure is logged at ERROR, with the parser's position. The file
// must keep its content, so that its owner can still repair it.
TEST_F(LoadProcessedList, UnparsableFileGivesTheErrorLineAndStaysOnDisk) {
    test_support::write_text(list_path, "- a.jpg\n");
    EXPECT_TRUE(load_processed_list(list_path).entries.empty());
    EXPECT_THAT(log.lines(), ElementsAre("ERROR can't parse processed list: " + list_path.string() +
                                         ", Error(\"root is not a mapping\", line: 1, column: 1)"));
    EXPECT_EQ(test_support::read_text(list_path), "- a.jpg\n");
}

TEST_F(LoadProcessedList, WrittenListLoadsBackSilently) {
    ProcessedList list;
    list.record("a.jpg", digest_a);
    // The digest of digits shows that the quotes written by serialise() are undone on loading.
    list.record("1.jpg", digits_only);
    test_support::write_text(list_path, list.serialise());
    EXPECT_EQ(load_processed_list(list_path), list);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace portrayer::coordinator
