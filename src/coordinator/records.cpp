/*
 * Renders the coordinator's records as nested text of the form Name { field: value } and maps an
 * outcome to its kind. The overloads build on each other: a result's text joins those of its task
 * and outcome, and a task's text takes in its configuration's. Names, digests and paths pass
 * through debug_quote.
 */
#include "coordinator/records.h"

#include "platform/path_text.h"

namespace portrayer::coordinator {

namespace {

std::string quote_path(const std::filesystem::path& p) {
    return debug_quote(platform::path_to_utf8(p));
}

}  // namespace

std::string debug_string(const Task& task) {
    std::string out = "Task { img_name: " + debug_quote(task.img_name) +
                      ", src_img_path: " + quote_path(task.src_img_path) +
                      ", dst_img_path: " + quote_path(task.dst_img_path) + ", proc_config: ";
    // A task always carries a configuration; an empty handle would be a wiring fault, shown as
    // such.
    out += task.proc_config ? debug_string(*task.proc_config) : std::string("None");
    out += " }";
    return out;
}

std::string debug_string(const TaskOutcome& outcome) {
    // std::visit compiles only when every alternative of TaskOutcome has an overload here, so a
    // new outcome needs its text added.
    struct Render {
        std::string operator()(const Skipped&) const { return "Skipped"; }
        std::string operator()(const Written& w) const {
            return "Written { tmp_img_path: " + quote_path(w.tmp_img_path) +
                   ", img_hash: " + debug_quote(w.img_hash) + " }";
        }
        std::string operator()(const NoOutput&) const { return "NoOutput"; }
        std::string operator()(const Failed&) const { return "Failed"; }
    };
    return std::visit(Render{}, outcome);
}

std::string debug_string(const TaskResult& result) {
    // The result's details and took are left out of the text.
    return "TaskResult { task: " + debug_string(result.task) +
           ", outcome: " + debug_string(result.outcome) + " }";
}

std::string debug_string(const CommitBatch& batch) {
    std::string out = "CommitBatch { list_entries: [";
    for (size_t i = 0; i < batch.list_entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += '(';
        out += debug_quote(batch.list_entries[i].img_name);
        out += ", ";
        out += debug_quote(batch.list_entries[i].img_hash);
        out += ')';
    }
    out += "], commits: [";
    for (size_t i = 0; i < batch.commits.size(); ++i) {
        if (i > 0) out += ", ";
        out += '(';
        out += quote_path(batch.commits[i].first);
        out += ", ";
        out += quote_path(batch.commits[i].second);
        out += ')';
    }
    out += "] }";
    return out;
}

OutcomeKind outcome_kind(const TaskOutcome& outcome) {
    // Indexed by the variant's position, so the order must follow the alternatives of TaskOutcome:
    // a Written has index 1 and gives OutcomeKind::written. No alternative stands for
    // not_committed, so it never comes from here.
    constexpr OutcomeKind kinds[] = {OutcomeKind::skipped, OutcomeKind::written,
                                     OutcomeKind::no_output, OutcomeKind::failed};
    return kinds[outcome.index()];
}

}  // namespace portrayer::coordinator
