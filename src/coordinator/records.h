// The records that travel on the coordinator's queues. Each record has one owner at a time and is
// moved from sender to receiver.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "img_proc/pipeline.h"
#include "img_proc/proc_config.h"

namespace portrayer::coordinator {

// One picture to process, from intake to the routing of its outcome.
struct Task {
    // The picture's file name with extension: the key of the duplicate guards and of the
    // processed list.
    std::string img_name;
    std::filesystem::path src_img_path;
    // Destination folder joined with img_name.
    std::filesystem::path dst_img_path;
    // The configuration in effect when intake made the task; shared by every task.
    SharedProcConfig proc_config;
};

// The source bytes carry the digest the list already holds: nothing was processed.
struct Skipped {
    bool operator==(const Skipped&) const = default;
};
// The crop's JPEG bytes are in tmp_img_path; img_hash is their content_digest.
struct Written {
    std::filesystem::path tmp_img_path;
    std::string img_hash;
    bool operator==(const Written&) const = default;
};
// The image workers gave no result (no face, or the pipeline failed on the picture).
struct NoOutput {
    bool operator==(const NoOutput&) const = default;
};
// An error ended the job; it was logged where it happened.
struct Failed {
    bool operator==(const Failed&) const = default;
};

using TaskOutcome = std::variant<Skipped, Written, NoOutput, Failed>;

// What a review of the run learns of one picture beyond its outcome; gathered only when the
// coordinator's observer asks for it (CoordinatorOptions::details), empty otherwise.
struct OutcomeDetails {
    // The image worker's account: faces, frame, thumbnail, or why it failed on the picture.
    std::optional<img_proc::PictureReview> review;
    // The error that ended the job (outcome Failed), in its long form.
    std::string failure;
    bool operator==(const OutcomeDetails&) const = default;
};

struct TaskResult {
    Task task;
    TaskOutcome outcome;
    OutcomeDetails details{};
    // How long the job worked on the picture, from its permit to its result.
    std::chrono::steady_clock::duration took{};
};

// What became of one picture, as the coordinator tells an observer when it routes the result.
// not_committed comes later, from the commiter, for a picture already told as written whose crop
// could not be put in place (details.failure says why): it corrects that written.
enum class OutcomeKind { skipped, written, no_output, failed, not_committed };
struct RoutedOutcome {
    std::string img_name;
    OutcomeKind kind;
    OutcomeDetails details{};
    bool operator==(const RoutedOutcome&) const = default;
};
OutcomeKind outcome_kind(const TaskOutcome& outcome);

// One entry the coordinator recorded in the processed list.
struct ListEntry {
    std::string img_name;
    std::string img_hash;
    bool operator==(const ListEntry&) const = default;
};

// What one routed batch of results asks the commiter to make visible.
struct CommitBatch {
    // The processed-list entries this batch recorded, in record order. The commiter keeps the
    // list's text and applies them to it, so the list it writes holds this batch's digests.
    std::vector<ListEntry> list_entries;
    // (tmp_img_path, dst_img_path), in batch order; never empty. Each temporary file's data is on
    // disk already (written with write_file_durable).
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> commits;
};

// Task { img_name: "a.jpg", src_img_path: "/src/a.jpg", dst_img_path: "/dst/a.jpg",
//        proc_config: ProcConfig { ... } }
std::string debug_string(const Task& task);
// Skipped | Written { tmp_img_path: "...", img_hash: "..." } | NoOutput | Failed
std::string debug_string(const TaskOutcome& outcome);
// TaskResult { task: Task { ... }, outcome: Written { ... } }
std::string debug_string(const TaskResult& result);
// CommitBatch { list_entries: [("a.jpg", "1f0c...")], commits: [("/dst/.x.prtyrtmp", "/dst/a.jpg")] }
std::string debug_string(const CommitBatch& batch);

}  // namespace portrayer::coordinator
