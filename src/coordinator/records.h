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
#include "platform/error.h"
#include "platform/fs_ops.h"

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
    // The crop's verdict on the configured document; none without one.
    std::optional<img_proc::Verdict> verdict = {};
    bool operator==(const Written&) const = default;
};
// The image workers gave no result (no face, or the pipeline failed on the picture).
// `cut_short`: the picture's data ended early (still being written, or truncated).
struct NoOutput {
    bool cut_short = false;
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
    // The source as the job read it; empty when it could not be read. `source_changed`: it was
    // being written while it was read.
    std::optional<platform::FileIdentity> source{};
    bool source_changed = false;
    // The crop could not be written to the destination folder: the first step of its commit.
    bool write_failed = false;
    // The error that ended a Failed job (its kind tells a picture that is gone from others).
    std::optional<Error> error{};
    // Which admission of the picture this is (the coordinator's count).
    uint64_t attempt = 0;
};

// What became of one picture, as the coordinator tells an observer once, when the picture's
// commit or move has happened or failed: written means the crop is in place; failed covers a crop
// that could not be put in place (details.failure says why).
enum class OutcomeKind { skipped, written, no_output, failed };
struct RoutedOutcome {
    std::string img_name;
    OutcomeKind kind;
    OutcomeDetails details{};
    // A crop put in place: its verdict on the configured document, when one is set.
    std::optional<img_proc::Verdict> verdict{};
    bool operator==(const RoutedOutcome&) const = default;
};
OutcomeKind outcome_kind(const TaskOutcome& outcome);

// One entry the coordinator recorded in the processed list; an empty img_hash removes the name.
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
    // Per commit, in the same order: the picture's name and admission, and its source as the job
    // read it. Before a crop is renamed into place (in place: onto the source itself) the source
    // is checked to be the file that was read.
    struct Origin {
        std::string img_name;
        uint64_t attempt = 0;
        std::filesystem::path src_img_path;
        platform::FileIdentity source;
        bool operator==(const Origin&) const = default;
    };
    std::vector<Origin> origins = {};
};

// What became of one commit of a CommitBatch, as the commiter tells the coordinator.
enum class CommitState {
    committed,       // renamed into place
    failed,          // the list write or the rename failed; the temporary file is removed
    source_changed,  // the source is no longer the file that was read; nothing was replaced
};
struct CommitReport {
    std::string img_name;
    uint64_t attempt = 0;
    CommitState state = CommitState::committed;
    std::optional<Error> error{};
    // The crop as it lies under its final name, once committed (in place: the source's new file).
    std::optional<platform::FileIdentity> placed{};
};

// A picture that gave no output, for the mover.
struct MoveRequest {
    Task task;
    uint64_t attempt = 0;
    // The source as its job read it: the file moved must still be that one.
    platform::FileIdentity source;
};
enum class MoveState {
    moved,           // in the fails folder now
    not_configured,  // no fails folder: it stays where it is
    failed,          // it stays where it was (error says why)
    source_changed,  // the source is no longer the file that was read: not moved
};
struct MoveReport {
    std::string img_name;
    uint64_t attempt = 0;
    MoveState state = MoveState::moved;
    std::optional<Error> error{};
};

// Everything that reaches the coordinator apart from new tasks: the jobs' results, the commiter's
// and the mover's reports, and the ticks of its clock (retries and re-looks that have come due).
struct Tick {};
using Report = std::variant<TaskResult, std::vector<CommitReport>, MoveReport, Tick>;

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
