// The one-shot program's texts and its command line.
#include "portrayer/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portrayer/crop.h"

namespace portrayer {
namespace {

using coordinator::OutcomeKind;

// Pins the exact wording of the one-shot program's progress and summary lines, and how its
// arguments are parsed. The text tests build a CropCounts through this helper, pass it with an
// elapsed time to the formatting function, and compare the whole string, so a changed space or
// comma fails. The parser tests run tables of argument lists, checking success first and then
// either the usage error or the parsed fields. The tests share no state and can run in any order.
CropCounts counts(std::size_t total, std::size_t cropped, std::size_t no_face, std::size_t failed,
                  std::size_t skipped) {
    // Fields without a parameter here, such as judged, meeting and document, stay as CropCounts
    // initialises them; the summary rows below expect no "crops meet" ending in that state.
    CropCounts c;
    c.total = total;
    c.cropped = cropped;
    c.no_face = no_face;
    c.failed = failed;
    c.skipped = skipped;
    return c;
}

// Feeds five outcomes, with written twice, so a kind landing in the wrong counter shows up. The
// sum 2 + 1 + 1 + 1 also proves that no_output, failed and skipped count as done.
TEST(CropCounts, EachOutcomeCountsOnceAndTowardsDone) {
    CropCounts c;
    for (OutcomeKind kind : {OutcomeKind::written, OutcomeKind::written, OutcomeKind::no_output,
                             OutcomeKind::failed, OutcomeKind::skipped})
        c.add(kind);
    EXPECT_EQ(c.cropped, 2u);
    EXPECT_EQ(c.no_face, 1u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.skipped, 1u);
    EXPECT_EQ(c.done(), 5u);
}

// Rounding happens before the split into minutes: 59.5 becomes 60 and shows as 1:00, not 0:60.
// Hours appear only when needed, and a negative time is held at 0:00.
TEST(Progress, ClockTextRoundsUpToWholeSeconds) {
    EXPECT_EQ(clock_text(Seconds(0)), "0:00");
    EXPECT_EQ(clock_text(Seconds(5.2)), "0:06");
    EXPECT_EQ(clock_text(Seconds(59.5)), "1:00");
    EXPECT_EQ(clock_text(Seconds(3723)), "1:02:03");
    EXPECT_EQ(clock_text(Seconds(-3)), "0:00");
}

TEST(Progress, ProgressLine) {
    struct Case {
        // This member shares its name with the helper function, but only inside the struct; the
        // table below is outside it, so counts(...) there still calls the helper.
        CropCounts counts;
        double elapsed;
        std::string expected;
    };
    // The rate is done pictures over elapsed time, and the time left is the remainder over that
    // rate: 4 done in 8 s gives 0.5 pictures/s, and the 6 left need 12 s. Skipped pictures count
    // as done here but are named only when there are some. With 4900 left at 1.0 per second the
    // clock reads 1:21:40.
    const std::vector<Case> cases = {
        // Nothing done yet: no rate and no time left to tell.
        {counts(10, 0, 0, 0, 0), 3, "0/10: 0 cropped, 0 no face, 0 failed"},
        {counts(10, 3, 1, 0, 0), 8,
         "4/10: 3 cropped, 1 no face, 0 failed, 0.5 pictures/s, 0:12 left"},
        {counts(10, 1, 0, 1, 2), 2,
         "4/10: 1 cropped, 0 no face, 1 failed, 2 skipped, 2.0 pictures/s, 0:03 left"},
        {counts(5000, 100, 0, 0, 0), 100,
         "100/5000: 100 cropped, 0 no face, 0 failed, 1.0 pictures/s, 1:21:40 left"},
        // All done: nothing left.
        {counts(4, 3, 1, 0, 0), 2, "4/4: 3 cropped, 1 no face, 0 failed, 2.0 pictures/s"},
        {counts(0, 0, 0, 0, 0), 0, "0/0: 0 cropped, 0 no face, 0 failed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_text(c.counts, Seconds(c.elapsed)), c.expected) << c.expected;
}

TEST(Progress, SummaryLine) {
    struct Case {
        CropCounts counts;
        double elapsed;
        bool interrupted;
        std::string expected;
    };
    // Unlike the progress line, the summary names skipped pictures even when there are none. The
    // rate uses the pictures done, not the total: 250 of 300 in 125 s gives 2.0. It is left out
    // when nothing was done, which also avoids a meaningless 0.0. Only an interrupted run reports
    // "4 of 10" and the number left.
    const std::vector<Case> cases = {
        {counts(10, 7, 1, 1, 1), 12.5, false,
         "10 pictures in 12.5 s: 7 cropped, 1 no face, 1 failed, 1 skipped, 0.8 pictures/s"},
        {counts(1, 1, 0, 0, 0), 0.5, false,
         "1 picture in 0.5 s: 1 cropped, 0 no face, 0 failed, 0 skipped, 2.0 pictures/s"},
        {counts(0, 0, 0, 0, 0), 0.01, false,
         "0 pictures in 0.0 s: 0 cropped, 0 no face, 0 failed, 0 skipped"},
        {counts(300, 250, 0, 0, 0), 125, false,
         "300 pictures in 2:05: 250 cropped, 0 no face, 0 failed, 0 skipped, 2.0 pictures/s"},
        {counts(10, 3, 1, 0, 0), 8, true,
         "Interrupted: 4 of 10 pictures in 8.0 s: 3 cropped, 1 no face, 0 failed, 0 skipped, 6 "
         "left, 0.5 pictures/s"},
        {counts(10, 0, 0, 0, 0), 0.5, true,
         "Interrupted: 0 of 10 pictures in 0.5 s: 0 cropped, 0 no face, 0 failed, 0 skipped, 10 "
         "left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary_text(c.counts, Seconds(c.elapsed), c.interrupted), c.expected)
            << c.expected;
}

// The document part is a suffix after a semicolon, built from meeting and judged, and leaves the
// rest of the summary as it was.
TEST(Progress, SummaryLineSaysHowManyCropsMeetTheDocument) {
    CropCounts c = counts(10, 8, 2, 0, 0);
    c.judged = 8;
    c.meeting = 6;
    c.document = "eu-passport";
    EXPECT_EQ(summary_text(c, Seconds(5), false),
              "10 pictures in 5.0 s: 8 cropped, 2 no face, 0 failed, 0 skipped, 2.0 pictures/s; "
              "6 of 8 crops meet eu-passport");
}

// The first argument is the length of the line already on screen. A carriage return goes back to
// its start without erasing, so a shorter text needs padding: "ab" over 6 characters gets 4
// spaces.
TEST(Progress, RedrawCoversTheWholePreviousLine) {
    EXPECT_EQ(redraw_text(0, "abc"), "\rabc");
    EXPECT_EQ(redraw_text(3, "xyz"), "\rxyz");
    EXPECT_EQ(redraw_text(6, "ab"), "\rab    ");
}

TEST(CropCommandLine, ArgumentsByPosition) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string source, destination;
        // Zero stands for "not given"; an explicit "--threads 0" is refused, so the two can't be
        // confused.
        std::size_t threads;
        // The defaults on these last two members let rows that use neither option leave them out.
        std::string report = "";
        bool verbose = false;
    };
    // Options are read until the first folder; from there on each argument is a folder name, so "A
    // --verbose" has a destination called "--verbose" and "A --report R" fails with three folders.
    // A single folder serves as both source and destination. An option takes the next argument as
    // its value whatever it is: "--report A" leaves no source. Thread counts run from 1 to 1024 in
    // plain digits, and a repeated option is refused.
    const std::vector<Case> cases = {
        {{"A"}, true, "A", "A", 0},
        {{"--verbose", "A"}, true, "A", "A", 0, "", true},
        {{"--threads", "2", "--verbose", "--report", "R", "A", "B"}, true, "A", "B", 2, "R", true},
        {{"A", "--verbose"}, true, "A", "--verbose", 0},
        {{"--verbose", "--verbose", "A"}, false, "", "", 0},
        {{"--verbose"}, false, "", "", 0},
        {{"A", "B"}, true, "A", "B", 0},
        {{"--threads", "3", "A"}, true, "A", "A", 3},
        {{"--threads", "1024", "A", "B"}, true, "A", "B", 1024},
        {{"B", "--threads"}, true, "B", "--threads", 0},  // options come first only
        {{"--report", "R", "A"}, true, "A", "A", 0, "R"},
        {{"--threads", "2", "--report", "my report", "A", "B"}, true, "A", "B", 2, "my report"},
        {{"--report", "R", "--threads", "2", "A"}, true, "A", "A", 2, "R"},
        {{"A", "--report", "R"}, false, "", "", 0},
        {{}, false, "", "", 0},
        {{"A", "B", "C"}, false, "", "", 0},
        {{"--threads"}, false, "", "", 0},
        {{"--threads", "2"}, false, "", "", 0},
        {{"--threads", "0", "A"}, false, "", "", 0},
        {{"--threads", "1025", "A"}, false, "", "", 0},
        {{"--threads", "-1", "A"}, false, "", "", 0},
        {{"--threads", "+2", "A"}, false, "", "", 0},
        {{"--threads", "2x", "A"}, false, "", "", 0},
        {{"--threads", "", "A"}, false, "", "", 0},
        {{"--threads=2", "A"}, false, "", "", 0},
        {{"--threads", "2", "A", "B", "C"}, false, "", "", 0},
        {{"--report", "A"}, false, "", "", 0},
        {{"--report", "", "A"}, false, "", "", 0},
        {{"--report=R", "A"}, false, "", "", 0},
        {{"--report", "R", "--report", "S", "A"}, false, "", "", 0},
        {{"--threads", "2", "--threads", "3", "A"}, false, "", "", 0},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets keep an empty argument, or one with a space in it, recognisable in a
        // failure message.
        for (const auto& a : c.args) shown += "[" + a + "] ";
        Result<CropCommandLine> cl = parse_crop_command_line(c.args, "APP INFO");
        // Must be an ASSERT: the lines below read either the error or the value, depending on
        // c.ok, and a mismatch would read the one that isn't there.
        ASSERT_EQ(cl.ok(), c.ok) << shown;
        if (!c.ok) {
            // Refused rows all yield the same usage text, followed by a blank line and the
            // caller's application info; the expected folders in those rows are never compared.
            EXPECT_EQ(cl.error().long_form(),
                      "Use: portrayer-crop [--verbose] [--threads N] [--report <folder>] "
                      "<source dir> "
                      "[<destination dir>]\n\n"
                      "APP INFO")
                << shown;
            continue;
        }
        EXPECT_EQ(cl->source_dir, c.source) << shown;
        EXPECT_EQ(cl->destination_dir, c.destination) << shown;
        EXPECT_EQ(cl->threads, c.threads) << shown;
        EXPECT_EQ(cl->report_dir, c.report) << shown;
        EXPECT_EQ(cl->verbose, c.verbose) << shown;
        EXPECT_FALSE(cl->help || cl->version) << shown;
    }
}

// --help and --version among the options answer whatever follows them; after a folder they are
// folder names.
TEST(CropCommandLine, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        bool help, version;
    };
    // The third and fourth rows would be refused without the flag, one for three folders and one
    // for a missing thread count, so they show that parsing stops at --help or --version.
    const std::vector<Case> cases = {
        {{"--help"}, true, false},
        {{"--version"}, false, true},
        {{"--threads", "2", "--help", "A", "B", "C"}, true, false},
        {{"--verbose", "--version", "--threads"}, false, true},
        {{"A", "--help"}, false, false},
    };
    for (const Case& c : cases) {
        Result<CropCommandLine> cl = parse_crop_command_line(c.args, "APP INFO");
        // The message calls back() on the arguments, so each row needs at least one.
        ASSERT_TRUE(cl.ok()) << c.args.back();
        EXPECT_EQ(cl->help, c.help) << c.args.back();
        EXPECT_EQ(cl->version, c.version) << c.args.back();
    }
}

}  // namespace
}  // namespace portrayer
