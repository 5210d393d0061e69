#include "coordinator/task.h"

#include <chrono>
#include <exception>
#include <utility>

#include "coordinator/processed_list.h"
#include "platform/fs_ops.h"
#include "platform/log.h"
#include "runtime/runtime.h"

namespace portrayer::coordinator {

asio::awaitable<Result<TaskOutcome>> handle_task(const Task& task,
                                                 const std::optional<std::string>& known_hash,
                                                 const ProcessFn& process,
                                                 const std::filesystem::path& tmp_img_path,
                                                 OutcomeDetails* details) {
    // Awaitables are made in a statement of their own: GCC 12 destroys some temporaries of a
    // co_await full-expression twice.
    auto reading =
        runtime::run_blocking([path = task.src_img_path] { return platform::read_file(path); });
    Result<std::vector<uint8_t>> source = co_await std::move(reading);
    if (!source.ok()) co_return std::move(source).error();

    std::string source_digest = content_digest(*source);
    if (known_hash) {
        if (*known_hash == source_digest) {
            PLOG_INFO(log_target::coordinator, "hash match, skip processing: {}", task.img_name);
            co_return TaskOutcome{Skipped{}};
        }
        PLOG_INFO(log_target::coordinator, "known hash don't match, re-processing: {}",
                  task.img_name);
    }

    // The source bytes move into the request; this job holds no copy while the workers run.
    auto processing = process(std::move(source).value(), task.src_img_path, task.proc_config);
    Result<ProcessReply> reply = co_await std::move(processing);
    if (!reply.ok()) co_return std::move(reply).error();
    if (details && reply->review) details->review = std::move(reply->review);
    if (!reply->crop) co_return TaskOutcome{NoOutput{}};

    std::vector<uint8_t> jpeg = std::move(*reply->crop);
    // Flushed to the disk before the commiter can rename it into place.
    auto writing = runtime::run_blocking([&jpeg, &tmp_img_path] {
        return platform::write_file_durable(tmp_img_path, std::span<const uint8_t>(jpeg));
    });
    Status written = co_await std::move(writing);
    if (!written.ok()) co_return std::move(written).error();
    co_return TaskOutcome{Written{tmp_img_path, content_digest(jpeg)}};
}

asio::awaitable<void> run_task(std::shared_ptr<runtime::Semaphore> job_limiter, Task task,
                               std::optional<std::string> known_hash, ProcessFn process,
                               std::filesystem::path tmp_img_path,
                               runtime::Sender<TaskResult> result_tx, bool details_asked) {
    runtime::Permit permit = co_await job_limiter->acquire();
    const auto started = std::chrono::steady_clock::now();

    OutcomeDetails details;
    std::optional<Result<TaskOutcome>> handled;
    try {
        handled.emplace(co_await handle_task(task, known_hash, process, tmp_img_path,
                                             details_asked ? &details : nullptr));
    } catch (const std::exception& e) {
        // The coordinator clears its guards only on a result, so every job must report one.
        handled.emplace(make_error(std::string("unexpected failure: ") + e.what()));
    }
    TaskOutcome outcome = Failed{};
    if (handled->ok()) {
        outcome = std::move(handled->value());
    } else {
        PLOG_ERROR(log_target::coordinator, "processing [{}] fail: {}", task.img_name,
                   handled->error().long_form());
        if (details_asked) details.failure = handled->error().long_form();
    }

    const auto took = std::chrono::steady_clock::now() - started;
    if (result_tx.send(TaskResult{std::move(task), std::move(outcome), std::move(details), took})) {
        PLOG_ERROR(log_target::coordinator, "coordinator: can't send result back");
    }
    // The permit, the result sender and the job's pool handle go here.
}

}  // namespace portrayer::coordinator
