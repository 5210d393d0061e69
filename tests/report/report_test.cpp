// The report's text: URL and HTML escaping, CSV quoting, the page's groups and links, and the
// files.
#include "report/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace portrayer::report {
namespace {

namespace fs = std::filesystem;
using coordinator::OutcomeKind;
using coordinator::RoutedOutcome;

// Letters, digits, '-', '_', '.' and '~' pass unchanged, and the other bytes tried here become '%'
// with two uppercase hex digits. The work goes by byte, not by character: the two UTF-8 bytes C3
// BC of one letter give %C3%BC. '%' itself must become %25, or a name holding "%20" would decode
// to a different name.
TEST(ReportText, PercentEncodingKeepsOnlyUnreservedBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain-name_1.~x.jpg", "plain-name_1.~x.jpg"},
        {"a b.jpg", "a%20b.jpg"},
        {"#1.jpg", "%231.jpg"},
        {"100%.jpg", "100%25.jpg"},
        {"why?.jpg", "why%3F.jpg"},
        {"a,b\"c'.jpg", "a%2Cb%22c%27.jpg"},
        {"a/b\\c:d", "a%2Fb%5Cc%3Ad"},  // a separator inside a segment is not one
        {"M\xC3\xBCller \xE6\x9D\x8E.jpg", "M%C3%BCller%20%E6%9D%8E.jpg"},
        {"&<>+=;@", "%26%3C%3E%2B%3D%3B%40"},
        {"", ""},
    };
    // The input is printed on a mismatch, since the line number is the same for the whole table.
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(ReportText, HrefsEncodeEachSegmentAndMakeAbsolutePathsFileUrls) {
    EXPECT_EQ(href_of("../crops/a b#1.jpg"), "../crops/a%20b%231.jpg");
    EXPECT_EQ(href_of("thumbs/why?.jpg.jpg"), "thumbs/why%3F.jpg.jpg");
    EXPECT_EQ(href_of("x.jpg"), "x.jpg");
    EXPECT_EQ(href_of("/srv/my crops/a.jpg"), "file:///srv/my%20crops/a.jpg");
#ifdef _WIN32
    EXPECT_EQ(href_of("D:/my crops/a.jpg"), "file:///D:/my%20crops/a.jpg");
    EXPECT_EQ(href_of("D:a.jpg"), "file:///D:/a.jpg");
#else
    // Names, not drives: a relative reference with the colon encoded.
    EXPECT_EQ(href_of("a:b.jpg"), "a%3Ab.jpg");
    EXPECT_EQ(href_of("D:/my crops/a.jpg"), "D%3A/my%20crops/a.jpg");
#endif
}

// The first argument is the folder the link starts from, the second the file it leads to. Shared
// leading folders drop out and what remains of the first turns into "..": from /w/report only
// "report" remains, so one step up and then "crops". The result is plain text with its spaces
// kept; encoding is left to href_of.
TEST(ReportText, RelativePathsBetweenFolders) {
    EXPECT_EQ(relative_path("/w/report", "/w/crops/a b.jpg"), "../crops/a b.jpg");
    EXPECT_EQ(relative_path("/w/crops/report", "/w/crops/a.jpg"), "../a.jpg");
    EXPECT_EQ(relative_path("/w", "/w/crops/a.jpg"), "crops/a.jpg");
    // ".jpg" is added after the whole name instead of replacing the extension, so "a.png" and
    // "a.jpg" keep separate thumbnails.
    EXPECT_EQ(thumb_path("a #1.png"), "thumbs/a #1.png.jpg");
}

// Both kinds of quote are escaped along with '<', '>' and '&', so the result fits inside a quoted
// attribute as well as in running text.
TEST(ReportText, HtmlEscapingAndCsvQuoting) {
    EXPECT_EQ(html_escape("<a href=\"x\">Tom & Jerry's</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    // Quotes appear around a field that holds a comma, a quote, a CR or an LF, or that has spaces
    // at its ends; an inner quote is doubled. Semicolons, '#', '%' and UTF-8 bytes do not call for
    // them. A character that would start a formula matters just in first place, so "a=b-c.jpg"
    // stays bare.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"", ""},
        {"a,b.jpg", "\"a,b.jpg\""},
        {"say \"cheese\".jpg", "\"say \"\"cheese\"\".jpg\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {" padded ", "\" padded \""},
        {"M\xC3\xBCller;#%?.jpg", "M\xC3\xBCller;#%?.jpg"},
        {"(1, 2, 3, 4)", "\"(1, 2, 3, 4)\""},
        // What a spreadsheet would run as a formula gets a single quote before it, inside quotes.
        {"=1+2.jpg", "\"'=1+2.jpg\""},
        {"+1.jpg", "\"'+1.jpg\""},
        {"-1.jpg", "\"'-1.jpg\""},
        {"@SUM(A1).jpg", "\"'@SUM(A1).jpg\""},
        {"\tx.jpg", "\"'\tx.jpg\""},
        {"\rx.jpg", "\"'\rx.jpg\""},
        {"=HYPERLINK(\"x\",\"a\").jpg", "\"'=HYPERLINK(\"\"x\"\",\"\"a\"\").jpg\""},
        // A quote of its own is kept the same way, so dropping one leading quote is always right.
        {"'=x.jpg", "\"''=x.jpg\""},
        {"'s.jpg", "\"''s.jpg\""},
        {"a=b-c.jpg", "a=b-c.jpg"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csv_field(in), out) << in;
}

// Builds what the pipeline would report for one picture, without running it. `chosen` is an index
// into `faces`, empty when no face was picked; it is not checked here, so a caller must pass one
// that is in range.
img_proc::PictureReview review_of(std::vector<img_proc::Box> faces, std::optional<size_t> chosen,
                                  std::optional<img_proc::Box> frame, bool not_fit) {
    img_proc::PictureReview review;
    review.width = 1000;
    review.height = 800;
    review.faces = std::move(faces);
    review.chosen = chosen;
    review.frame = frame;
    review.not_fit = not_fit;
    // Just the two bytes that open a JPEG. The entry tests look at the thumbnail's size and path
    // and do not decode it.
    review.thumbnail.jpeg = {0xFF, 0xD8};
    // 1000 x 800 scaled by 0.32 gives 320 x 256, so the thumbnail has the picture's proportions.
    review.thumbnail.size = {320, 256};
    return review;
}

// The defaults, no review and no failure text, suit a skipped picture. A written one needs a
// review, and a failed one its reason in `failure`.
RoutedOutcome routed(std::string name, OutcomeKind kind,
                     std::optional<img_proc::PictureReview> review = std::nullopt,
                     std::string failure = "") {
    return RoutedOutcome{std::move(name), kind,
                         coordinator::OutcomeDetails{std::move(review), std::move(failure)}};
}

// The report folder and the crops folder are siblings, which is why the crop paths expected below
// start with "../crops/".
const Places kPlaces{"/w/report", "/w/crops"};

TEST(ReportEntries, OutcomesBecomeEntriesAndGroups) {
    const img_proc::Box a{10, 20, 100, 100}, b{500, 20, 50, 50};
    const img_proc::Box frame{-5, 0, 150, 200};

    // The last argument of entry_of tells whether the thumbnail was written. The name holds a
    // comma, a space and quotes to show that an entry keeps its paths raw: escaping and encoding
    // come later, when the page or the table is rendered.
    Entry two = entry_of(
        routed("two, \"faces\".jpg", OutcomeKind::written, review_of({a, b}, 0, frame, true)),
        kPlaces, true);
    EXPECT_EQ(two.outcome, Outcome::cropped);
    EXPECT_EQ(two.faces, 2u);
    // The face of the entry is the one at index `chosen`, here the first of the two.
    EXPECT_EQ(two.face, a);
    EXPECT_EQ(two.frame, frame);
    EXPECT_TRUE(two.not_fit);
    EXPECT_EQ(two.crop_path, "../crops/two, \"faces\".jpg");
    EXPECT_EQ(two.thumb_path, "thumbs/two, \"faces\".jpg.jpg");
    EXPECT_EQ(two.thumb_size, (img_proc::PixelSize{320, 256}));
    // A picture belongs to all the groups that apply, in the order of the page. Group::others is
    // the fallback and stands alone.
    EXPECT_EQ(groups_of(two), (std::vector<Group>{Group::not_fit, Group::several_faces}));

    Entry one = entry_of(routed("one.jpg", OutcomeKind::written, review_of({a}, 0, frame, false)),
                         kPlaces, false);  // its thumbnail could not be written
    // An empty path is how an entry says it has no thumbnail, even though the review carried one.
    EXPECT_EQ(one.thumb_path, "");
    EXPECT_EQ(groups_of(one), std::vector<Group>{Group::others});

    Entry none = entry_of(routed("none.jpg", OutcomeKind::no_output,
                                 review_of({}, std::nullopt, std::nullopt, false)),
                          kPlaces, true);
    EXPECT_EQ(none.outcome, Outcome::no_face);
    // No crop was written, so there is no path that a link could lead to.
    EXPECT_EQ(none.crop_path, "");
    EXPECT_EQ(groups_of(none), std::vector<Group>{Group::no_face});

    // The pipeline's error: no output for the coordinator, a failure with its reason here.
    img_proc::PictureReview undecodable;
    undecodable.error = "The image format could not be determined";
    Entry bad = entry_of(routed("bad.jpg", OutcomeKind::no_output, undecodable), kPlaces, false);
    EXPECT_EQ(bad.outcome, Outcome::failed);
    EXPECT_EQ(bad.reason, "The image format could not be determined");
    EXPECT_EQ(groups_of(bad), std::vector<Group>{Group::failed});

    // Here there is no review at all, so the reason comes from the outcome's own failure text
    // instead of the review's error.
    Entry gone = entry_of(routed("gone.jpg", OutcomeKind::failed, std::nullopt,
                                 "No such file or directory (os error 2)"),
                          kPlaces, false);
    EXPECT_EQ(gone.outcome, Outcome::failed);
    EXPECT_EQ(gone.reason, "No such file or directory (os error 2)");

    Entry skipped = entry_of(routed("own.jpg", OutcomeKind::skipped), kPlaces, false);
    EXPECT_EQ(skipped.outcome, Outcome::skipped);
    EXPECT_EQ(skipped.crop_path, "../crops/own.jpg");  // its own earlier crop
    EXPECT_EQ(groups_of(skipped), std::vector<Group>{Group::others});
}

// A head tilted beyond 8 degrees in the crop, and eyes closer than 90 pixels in a crop of a fixed
// output size (a crop of the picture's own pixels is not judged by its pixels).
TEST(ReportEntries, EyeMeasuresGroupTiltedHeadsAndCloseEyes) {
    // `turned` means the crop was rotated to level the eyes, and `sized` that it was scaled to a
    // fixed output size. Each switches one of the two rules: a turned crop is not judged by its
    // roll, and an unsized one not by its eye distance.
    struct Case {
        double roll;
        bool turned;
        double crop_eye_distance;
        bool sized;
        std::vector<Group> groups;
    };
    // Both limits are strict: exactly 8.0 degrees and exactly 90.0 pixels pass, 89.9 does not. The
    // sign of the roll does not matter, as -8.5 shows, and a crop that breaks both rules is in
    // both groups.
    const Case cases[] = {
        {8.0, false, 90.0, true, {Group::others}},
        {-8.5, false, 120.0, true, {Group::head_tilted}},
        {12.0, true, 120.0, true, {Group::others}},  // levelled in the crop
        {2.0, false, 89.9, true, {Group::eyes_close}},
        {2.0, false, 40.0, false, {Group::others}},
        {-9.0, false, 40.0, true, {Group::head_tilted, Group::eyes_close}},
    };
    for (const Case& c : cases) {
        img_proc::PictureReview review =
            review_of({{10, 20, 100, 100}}, 0, img_proc::Box{0, 0, 150, 200}, false);
        img_proc::EyeMeasures eyes;
        eyes.roll_degrees = c.roll;
        eyes.turned = c.turned;
        eyes.crop_eye_distance_px = c.crop_eye_distance;
        eyes.output_sized = c.sized;
        review.eyes = eyes;
        const Entry e = entry_of(routed("e.jpg", OutcomeKind::written, review), kPlaces, false);
        EXPECT_EQ(groups_of(e), c.groups) << c.roll << " " << c.crop_eye_distance;
    }
}

// A head above the crop's top edge, or above the picture's, is in its own group; the head's
// height and place in the frame follow the review's crown and chin.
TEST(ReportEntries, AHeadCutByTheTopEdgeIsGrouped) {
    // `cut` covers a head whose crown lies outside the picture: the crown is then unknown, so
    // height and margin stay empty, yet the crop is still grouped as cut.
    struct Case {
        std::optional<double> crown, chin;
        bool cut;
        std::vector<Group> groups;
        std::optional<double> height, margin;
    };
    // The frame runs from row 0 to 200.
    const Case cases[] = {
        {19.5, 149.5, false, {Group::others}, 130.0, 0.1},
        {-10.5, 149.5, false, {Group::head_cut}, 160.0, -0.05},
        {std::nullopt, 149.5, true, {Group::head_cut}, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, false, {Group::others}, std::nullopt, std::nullopt},
    };
    // Rows count pixel centres, so the crown's edge is half a pixel further on: a crown at 19.5
    // gives (19.5 + 0.5) / 200 = 0.1, and one at -10.5 gives -10 / 200 = -0.05, where the negative
    // margin means above the frame. The height is chin minus crown, 149.5 - 19.5 = 130.
    for (const Case& c : cases) {
        img_proc::PictureReview review =
            review_of({{10, 20, 100, 100}}, 0, img_proc::Box{0, 0, 150, 200}, false);
        review.head = img_proc::HeadMeasure{c.crown, c.chin, c.cut};
        const Entry e = entry_of(routed("e.jpg", OutcomeKind::written, review), kPlaces, false);
        EXPECT_EQ(groups_of(e), c.groups) << c.crown.value_or(-1);
        const HeadPlacement placed = head_placement(e);
        EXPECT_EQ(placed.head_height_px, c.height);
        // Stops the test when only one side has a value, so the dereference below cannot touch an
        // empty optional.
        ASSERT_EQ(placed.crown_margin.has_value(), c.margin.has_value());
        if (c.margin) {
            EXPECT_DOUBLE_EQ(*placed.crown_margin, *c.margin);
        }
    }
}

// With a document, each rule that some crop fails has its group, before "All others", listing
// the crops that fail it; a crop that meets the document is in none of them.
TEST(ReportRendering, EachFailedRuleHasItsGroup) {
    // Makes a measured verdict from pairs of rule name and result. `meets` starts true and is
    // combined with each result, so one failed rule settles it whatever follows.
    auto verdict = [](std::vector<std::pair<std::string, bool>> rules) {
        img_proc::Verdict v;
        v.document = "eu-passport";
        v.measured = v.meets = true;
        for (const auto& [rule, pass] : rules) {
            img_proc::RuleResult r;
            r.rule = rule;
            r.pass = pass;
            v.rules.push_back(r);
            v.meets = v.meets && pass;
        }
        return v;
    };
    Entry tilted;
    tilted.file_name = "tilted.jpg";
    tilted.outcome = Outcome::cropped;
    tilted.verdict = verdict({{"roll", false}, {"mouth closed", false}, {"yaw", true}});
    Entry smiling;
    smiling.file_name = "smiling.jpg";
    smiling.outcome = Outcome::cropped;
    smiling.verdict = verdict({{"roll", true}, {"mouth closed", false}});
    Entry good;
    good.file_name = "good.jpg";
    good.outcome = Outcome::cropped;
    good.verdict = verdict({{"roll", true}, {"mouth closed", true}});
    const std::vector<Entry> entries{tilted, smiling, good};
    RunInfo run;
    run.total = 3;
    const std::string page = render_html(entries, run);
    // Cuts one group out of the page, from its opening tag to the next closing one; this needs
    // groups that are not nested. The quote after the id keeps it from matching a longer id with
    // the same start. A missing group gives an empty string, in which no file name can be found.
    const auto section = [&](const std::string& id) {
        const size_t from = page.find("<details id=\"" + id + "\"");
        if (from == std::string::npos) return std::string();
        return page.substr(from, page.find("</details>", from) - from);
    };
    EXPECT_NE(section("rule-roll").find("tilted.jpg"), std::string::npos);
    EXPECT_EQ(section("rule-roll").find("smiling.jpg"), std::string::npos);
    // The rule "mouth closed" gets the id "rule-mouth-closed", its space turned into a hyphen. The
    // tilted picture fails two rules and so has to appear in both groups.
    EXPECT_NE(section("rule-mouth-closed").find("smiling.jpg"), std::string::npos);
    EXPECT_NE(section("rule-mouth-closed").find("tilted.jpg"), std::string::npos);
    // One crop was tested for yaw and passed. A rule that no crop fails gets no group, not an
    // empty one.
    EXPECT_EQ(section("rule-yaw"), "");
    for (const char* id : {"rule-roll", "rule-mouth-closed"}) {
        EXPECT_EQ(section(id).find("good.jpg"), std::string::npos) << id;
        EXPECT_LT(page.find(std::string("id=\"") + id), page.find("id=\"others\"")) << id;
    }
}

TEST(ReportRendering, CsvRowsQuoteAsRfc4180) {
    // The fields are filled by position, so a member added in the middle of Entry, or two that
    // swap places, must be followed here and in the entries below.
    Entry cropped{"a,b \"c\".jpg",
                  Outcome::cropped,
                  2,
                  img_proc::Box{1, 2, 3, 4},
                  img_proc::Box{0, 0, 30, 40},
                  true,
                  "",
                  "../crops/a,b \"c\".jpg",
                  "t",
                  {}};
    Entry failed{"M\xC3\xBCller.jpg",
                 Outcome::failed,
                 0,
                 std::nullopt,
                 std::nullopt,
                 false,
                 "read failed:\nNo such file",
                 "",
                 "",
                 {}};
    // Its face count is 0 like that of the failed entry, but the rows differ: the failed one
    // prints 0 and the skipped one leaves the column empty.
    Entry skipped{
        "own.jpg", Outcome::skipped, 0, std::nullopt, std::nullopt, false, "", "own.jpg", "", {}};
    // Starts as a copy of the skipped entry, so the crop path "own.jpg" comes along and shows up
    // in the last row. With the outcome changed to cropped, the face count is printed as 0.
    Entry sized = skipped;
    sized.file_name = "sized.jpg";
    sized.outcome = Outcome::cropped;
    sized.quality = 87;
    sized.file_bytes = 239871;
    sized.enlargement = 2.0 / 3;
    img_proc::EyeMeasures eyes;
    // The measures carry more digits than the table prints: -9.4623 becomes -9.46, 60.8276 becomes
    // 60.8, 121.6552 becomes 121.7, 0.62349 becomes 0.623 and 0.5116 becomes 0.512.
    eyes.roll_degrees = -9.4623;
    eyes.eye_distance_px = 60.8276;
    eyes.crop_eye_distance_px = 121.6552;
    eyes.eye_line_height = 0.62349;
    eyes.face_height = 0.5116;
    cropped.eyes = eyes;
    // The head in pixel centres: crown 4.5 below the frame's top edge of a 40-pixel frame (a
    // tenth of it, the 0.5 counting the centre), chin 8 above its bottom.
    cropped.head = Entry::Head{3.5, 31.5, false};
    const std::vector<Entry> entries{cropped, failed, skipped, sized};
    // The last three numbers of the first row come from crown 3.5, chin 31.5 and a frame 40 high:
    // 31.5 - 3.5 = 28, (3.5 + 0.5) / 40 = 0.1 and (40 - 32) / 40 = 0.2. Rows end in CRLF, while
    // the LF inside the quoted reason stays as it is. Unknown values still keep their commas, so
    // the columns line up.
    EXPECT_EQ(render_csv(entries),
              "file,outcome,faces,face_box,crop_frame,not_fit,reason,crop,quality,file_size,"
              "enlargement,roll_degrees,eye_distance_px,crop_eye_distance_px,eye_line_height,"
              "face_height,head_height_px,crown_margin,chin_height\r\n"
              "\"a,b \"\"c\"\".jpg\",cropped,2,\"(1, 2, 3, 4)\",\"(0, 0, 30, 40)\",yes,,"
              "\"../crops/a,b \"\"c\"\".jpg\",,,,-9.46,60.8,121.7,0.623,0.512,28.000,0.100,"
              "0.200\r\n"
              "M\xC3\xBCller.jpg,failed,0,,,,\"read failed:\nNo such file\",,,,,,,,,,,,\r\n"
              "own.jpg,skipped,,,,,,own.jpg,,,,,,,,,,,\r\n"
              "sized.jpg,cropped,0,,,,,own.jpg,87,239871,0.67,,,,,,,,\r\n");
}

TEST(ReportRendering, PageListsWhatNeedsALookFirstWithEncodedLinks) {
    const img_proc::Box a{10, 20, 100, 100}, b{500, 20, 50, 50};
    const std::vector<Entry> entries{
        entry_of(routed("ok <1>.jpg", OutcomeKind::written, review_of({a}, 0, a, false)), kPlaces,
                 true),
        entry_of(routed("both #%?.jpg", OutcomeKind::written, review_of({a, b}, 0, a, true)),
                 kPlaces, true),
        entry_of(routed("gone.jpg", OutcomeKind::failed, std::nullopt, "can't read <it>"), kPlaces,
                 false),
    };
    const std::string page = render_html(entries, RunInfo{"in", "out & about", 5, true});

    // Sections in order, each with its count; the picture in two groups is in both.
    const size_t failed = page.find("<details id=\"failed\" open>\n<summary>Failed: 1<");
    // A standing group like this one is shown even when empty, with a count of 0. The '<' after
    // the number makes the count exact, since "1<" does not match "12<".
    const size_t no_face = page.find("<details id=\"no-face\" open>\n<summary>No face: 0<");
    const size_t not_fit =
        page.find("<details id=\"not-fit\" open>\n<summary>Frame did not fit: 1<");
    const size_t several =
        page.find("<details id=\"several-faces\" open>\n<summary>Several faces: 1<");
    const size_t others = page.find("<details id=\"others\" open>\n<summary>All others: 1<");
    ASSERT_NE(others, std::string::npos) << page;
    // npos is the largest size_t, so this strict chain, together with the assertion that `others`
    // was found, also proves that none of the earlier groups is missing.
    EXPECT_TRUE(failed < no_face && no_face < not_fit && not_fit < several && several < others);
    const std::string both_thumb = "src=\"thumbs/both%20%23%25%3F.jpg.jpg\"";
    // The first hit must lie in the not-fit group and the next one after the start of the
    // several-faces group, which shows that the picture is listed twice.
    const size_t first = page.find(both_thumb);
    EXPECT_TRUE(first > not_fit && first < several);
    EXPECT_TRUE(page.find(both_thumb, first + 1) > several);
    EXPECT_NE(page.find("href=\"../crops/both%20%23%25%3F.jpg\""), std::string::npos);
    EXPECT_NE(page.find("loading=\"lazy\""), std::string::npos);

    // Text is escaped; the reason is shown; the interruption is told.
    EXPECT_NE(page.find("<b>ok &lt;1&gt;.jpg</b>"), std::string::npos);
    EXPECT_NE(page.find("can&#39;t read &lt;it&gt;"), std::string::npos);
    EXPECT_NE(page.find("out &amp; about"), std::string::npos);
    EXPECT_NE(page.find("Interrupted: 2 of 5 pictures"), std::string::npos);
    EXPECT_EQ(page.find("http"), std::string::npos);  // nothing from a network
}

TEST(ReportRendering, CropsEnlargedTooMuchHaveAGroupWhenTheLimitIsSet) {
    const img_proc::Box a{10, 20, 40, 40};
    img_proc::PictureReview blown_up = review_of({a}, 0, a, false);
    blown_up.quality = 90;
    blown_up.file_bytes = 123456;
    blown_up.enlargement = 10.5;
    // The flag alone decides the group: groups_of gets no RunInfo and so cannot compare the factor
    // with a limit.
    blown_up.over_enlarged = true;
    img_proc::PictureReview fine = blown_up;
    fine.enlargement = 0.25;
    fine.over_enlarged = false;
    const std::vector<Entry> entries{
        entry_of(routed("small.jpg", OutcomeKind::written, blown_up), kPlaces, false),
        entry_of(routed("large.jpg", OutcomeKind::written, fine), kPlaces, false)};
    EXPECT_EQ(entries[0].quality, 90);
    EXPECT_EQ(entries[0].file_bytes, 123456u);
    EXPECT_EQ(groups_of(entries[0]), std::vector<Group>{Group::enlarged});
    EXPECT_EQ(groups_of(entries[1]), std::vector<Group>{Group::others});

    // The fifth value is the limit of the run. It goes into the group's title, and its presence
    // decides whether the page has that group.
    RunInfo run{"in", "out", 2, false, 2.5};
    const std::string page = render_html(entries, run);
    const size_t enlarged =
        page.find("<details id=\"enlarged\" open>\n<summary>Enlarged more than 2.5\u00d7: 1<");
    ASSERT_NE(enlarged, std::string::npos) << page;
    const size_t small = page.find("<b>small.jpg</b>");
    EXPECT_TRUE(small > enlarged && small < page.find("<details id=\"others\""));
    EXPECT_NE(page.find("quality 90 &middot; 123456 bytes &middot; <span class=\"warn\">enlarged "
                        "10.50&times;</span>"),
              std::string::npos);
    EXPECT_NE(page.find("enlarged 0.25&times;"), std::string::npos);
    // The first entry is still flagged as over-enlarged, but without a limit in the run the page
    // has no such group.
    run.max_enlargement.reset();
    EXPECT_EQ(render_html(entries, run).find("Enlarged more than"), std::string::npos);
}

TEST(ReportFiles, PageTableAndThumbnailsAreWrittenWhole) {
    test_support::TempDir dir;
    const fs::path report_dir = dir / "the report";
    // One call makes the report folder and its "thumbs" folder, and it has to come before
    // write_thumbnail and write_report use them.
    ASSERT_TRUE(prepare_folder(report_dir).ok());
    EXPECT_TRUE(fs::is_directory(report_dir / "thumbs"));
    const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
    // The path is the entry's raw thumb_path, relative to the report folder. The '#' and the space
    // go to the file system as they are, not percent-encoded.
    ASSERT_TRUE(write_thumbnail(report_dir, "thumbs/a #1.jpg.jpg", jpeg).ok());
    EXPECT_EQ(fs::file_size(report_dir / "thumbs" / "a #1.jpg.jpg"), 4u);

    std::vector<Entry> entries(2);
    entries[0].file_name = "b.jpg";
    entries[1].file_name = "a.jpg";
    ASSERT_TRUE(write_report(report_dir, entries, RunInfo{"s", "d", 2, false}).ok());
    // Binary mode keeps the CRLF line ends as written; text mode on Windows would turn them into
    // LF and the search below would fail.
    std::ifstream csv(report_dir / "results.csv", std::ios::binary);
    const std::string table((std::istreambuf_iterator<char>(csv)), {});
    EXPECT_EQ(table.find("a.jpg"), table.find("\r\n") + 2);  // sorted by name
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(report_dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The list is compared as a whole, so a temporary file left behind by the writing would show
    // up as an extra name. It was sorted first because a directory iterator has no fixed order.
    EXPECT_EQ(names, (std::vector<std::string>{"index.html", "results.csv", "thumbs"}));

    // A folder that cannot be made is an error naming it.
    std::ofstream(dir / "file") << "x";
    // "file" is a regular file, so no folder can be made beneath it, whatever rights the test runs
    // with.
    Status refused = prepare_folder(dir / "file" / "report");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("report folder creation failed: "));
}

}  // namespace
}  // namespace portrayer::report

namespace portrayer::report {
namespace {

TEST(ReportRendering, CsvHasTheVerdictColumnsOnlyWithADocument) {
    Entry plain;
    plain.file_name = "a.jpg";
    plain.outcome = Outcome::cropped;
    const std::string without = render_csv(std::vector<Entry>{plain});
    EXPECT_EQ(without.find("meets_document"), std::string::npos);

    Entry met = plain, failed = plain, unmeasured = plain;
    using img_proc::Band;
    using img_proc::RuleResult;
    // A rule result reads: name, measured value, allowed band, passed, unit. In the verdict the
    // two flags after the document are `measured` and `meets`.
    met.verdict = img_proc::Verdict{"eu-passport", true, true,
                                    {RuleResult{"head height", 34.25, Band{32, 36}, true, "mm"},
                                     RuleResult{"mouth closed", 0.03, Band{0, 0.14}, true, ""}}};
    failed.file_name = "b.jpg";
    // The verdict is copied by value, so the changes that follow leave `met` as it was. `meets` is
    // set by hand because nothing here works it out from the rules.
    failed.verdict = met.verdict;
    failed.verdict->meets = false;
    failed.verdict->rules[1] = RuleResult{"mouth closed", 0.31, Band{0, 0.14}, false, ""};
    failed.verdict->rules.push_back(RuleResult{"yaw", 12, Band{-5, 5}, false, "degrees"});
    unmeasured.file_name = "c.jpg";
    // Not measured is a third state beside yes and no: `meets` is false here too, but the row must
    // say "not measured" and name no failed rule.
    unmeasured.verdict = img_proc::Verdict{"eu-passport", false, false,
                                           {RuleResult{"head not measured", 0, std::nullopt,
                                                       false, ""}}};
    const std::string csv = render_csv(std::vector<Entry>{met, failed, unmeasured});
    const std::string header = csv.substr(0, csv.find("\r\n"));
    // chin_height ends the table that has no document, so the verdict columns come after it and
    // the earlier columns keep their places.
    EXPECT_NE(header.find(",chin_height,head_height_mm,eye_height_mm,crown_margin_mm,"),
              std::string::npos);
    EXPECT_TRUE(header.ends_with(",meets_document,failed_rules")) << header;
    for (const char* column : {"yaw_degrees", "pitch_degrees", "eyes_open", "mouth_closed",
                               "background_plain", "roll_degrees"}) {
        EXPECT_NE(header.find(column), std::string::npos) << column;
    }
    std::vector<std::string> rows;
    // Splits the table after its header. This needs CRLF at the end of each row, the last one
    // included, and no CRLF within a field.
    for (std::size_t at = csv.find("\r\n") + 2; at < csv.size();) {
        const std::size_t end = csv.find("\r\n", at);
        rows.push_back(csv.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_NE(rows[0].find(",34.25,"), std::string::npos) << rows[0];
    EXPECT_TRUE(rows[0].ends_with(",yes,")) << rows[0];
    // Failed rules are joined with "; ", which holds no comma, so the field needs no quotes. The
    // passed head height is left out.
    EXPECT_TRUE(rows[1].ends_with(",no,mouth closed; yaw")) << rows[1];
    EXPECT_TRUE(rows[2].ends_with(",not measured,")) << rows[2];
}

}  // namespace
}  // namespace portrayer::report
