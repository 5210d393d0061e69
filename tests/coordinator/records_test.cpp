/*
 * Fixes the debug text of the coordinator's records, which debug_string() renders as nested names,
 * fields and values. The expectations are complete strings, so renaming, reordering or adding a
 * field shows up here.
 */
#include "coordinator/records.h"

#include <gtest/gtest.h>

#include <memory>

namespace portrayer::coordinator {
namespace {

// Quotes inside names and paths come out escaped. Optional settings show as Some(...) when set and
// None when not, so a setting of zoom = 60 reads "Some(60)".
TEST(Records, TaskDebugRenderingQuotesTextAndPathsAndShowsTheConfiguration) {
    ProcConfig config;
    config.zoom = 60;
    config.fails_folder = "fails";
    Task task{"a \"b\".jpg", "/src/a \"b\".jpg", "/dst/a \"b\".jpg",
              std::make_shared<const ProcConfig>(config)};
    EXPECT_EQ(
        debug_string(task),
        "Task { img_name: \"a \\\"b\\\".jpg\", src_img_path: \"/src/a \\\"b\\\".jpg\", "
        "dst_img_path: \"/dst/a \\\"b\\\".jpg\", proc_config: ProcConfig { zoom: Some(60), "
        "width_ratio: None, height_ratio: None, horizontal_offset: None, vertical_offset: None, "
        "skip_existing: None, jpg_quality: None, fails_folder: Some(\"fails\") } }");
}

TEST(Records, CommitBatchDebugRenderingShowsEntriesAndPairsInOrder) {
    // The first list pairs names with digests, the second temporary paths with final ones. Both
    // must keep their order.
    CommitBatch batch{{{"a.jpg", "x"}, {"b \"2\".jpg", "y"}},
                      {{"/d/.1.prtyrtmp", "/d/a.jpg"}, {"/d/.2.prtyrtmp", "/d/b.jpg"}}};
    EXPECT_EQ(debug_string(batch),
              "CommitBatch { list_entries: [(\"a.jpg\", \"x\"), (\"b \\\"2\\\".jpg\", \"y\")], commits: "
              "[(\"/d/.1.prtyrtmp\", \"/d/a.jpg\"), (\"/d/.2.prtyrtmp\", \"/d/b.jpg\")] }");
}

// Outcomes without data print as their bare name, while Written also shows its temporary path and
// digest.
TEST(Records, OutcomeDebugRenderings) {
    EXPECT_EQ(debug_string(TaskOutcome{Skipped{}}), "Skipped");
    EXPECT_EQ(debug_string(TaskOutcome{NoOutput{}}), "NoOutput");
    EXPECT_EQ(debug_string(TaskOutcome{Failed{}}), "Failed");
    EXPECT_EQ(debug_string(TaskOutcome{Written{"/d/.t.prtyrtmp", "ab"}}),
              "Written { tmp_img_path: \"/d/.t.prtyrtmp\", img_hash: \"ab\" }");
}

}  // namespace
}  // namespace portrayer::coordinator
