#include "coordinator/task.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "coordinator/processed_list.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "runtime/runtime.h"

namespace portrayer::coordinator {

asio::awaitable<Result<TaskOutcome>> handle_task(const Task& task, const JobInput& input,
                                                 const ProcessFn& process,
                                                 const platform::FileEnv& env, SourceFacts& facts,
                                                 OutcomeDetails* details) {
    // Awaitables are made in a statement of their own: GCC 12 destroys some temporaries of a
    // co_await full-expression twice.
    std::optional<Result<platform::FileIdentity>> looked;
    if (input.unchanged_since || input.source_budget) {
        auto looking = runtime::run_blocking(
            [&env, path = task.src_img_path] { return env.identity_of(path); });
        looked.emplace(co_await std::move(looking));
    }
    if (input.unchanged_since && looked->ok() && **looked == *input.unchanged_since) {
        facts.identity = **looked;
        PLOG_DEBUG(log_target::coordinator, "unchanged since its last look, skip: {}",
                   task.img_name);
        co_return TaskOutcome{Skipped{}};
    }
    // Held until the worker has answered, when it has let go of the source bytes. A file that
    // cannot be looked at takes nothing: its read fails with the reason. One that grows between
    // the look and the read is found changed and let go at once.
    runtime::Permit source_bytes;
    if (input.source_budget) {
        const uint64_t size = looked->ok() ? (*looked)->size : 0;
        auto budgeting = input.source_budget->acquire(
            static_cast<std::size_t>(std::min<uint64_t>(size, SIZE_MAX)));
        source_bytes = co_await std::move(budgeting);
    }
    auto reading = runtime::run_blocking(
        [&env, path = task.src_img_path] { return env.read_file(path); });
    Result<platform::IdentifiedBytes> source = co_await std::move(reading);
    if (!source.ok()) co_return std::move(source).error();
    facts.identity = source->identity;
    if (source->changed) {
        // Still being written: judged once it has held still.
        facts.changed = true;
        co_return TaskOutcome{NoOutput{true}};
    }

    std::string source_digest = content_digest(source->bytes);
    if (input.known_hash) {
        if (*input.known_hash == source_digest) {
            PLOG_INFO(log_target::coordinator, "hash match, skip processing: {}", task.img_name);
            co_return TaskOutcome{Skipped{}};
        }
        PLOG_INFO(log_target::coordinator, "known hash don't match, re-processing: {}",
                  task.img_name);
    }

    // The source bytes move into the request; this job holds no copy while the workers run.
    auto processing = process(std::move(source->bytes), task.src_img_path, task.proc_config);
    Result<ProcessReply> reply = co_await std::move(processing);
    source_bytes.release();
    if (!reply.ok()) co_return std::move(reply).error();
    if (details && reply->review) details->review = std::move(reply->review);
    if (!reply->crop) co_return TaskOutcome{NoOutput{reply->cut_short}};

    std::vector<uint8_t> jpeg = std::move(*reply->crop);
    // Flushed to the disk before the commiter can rename it into place.
    const std::filesystem::path& tmp_img_path = input.tmp_img_path;
    auto writing = runtime::run_blocking([&env, &jpeg, &tmp_img_path] {
        Status written = env.write_file_durable(tmp_img_path, std::span<const uint8_t>(jpeg));
        // A part written on a full disk would hold its space until the next start.
        if (!written.ok()) (void)env.remove_file(tmp_img_path);
        return written;
    });
    Status written = co_await std::move(writing);
    if (!written.ok()) {
        facts.write_failed = true;
        co_return wrap_error(
            "writing the crop to " + platform::path_to_utf8(tmp_img_path) + " failed",
            std::move(written).error());
    }
    co_return TaskOutcome{Written{tmp_img_path, content_digest(jpeg), std::move(reply->verdict)}};
}

asio::awaitable<void> run_task(std::shared_ptr<runtime::Semaphore> job_limiter, Task task,
                               JobInput input, ProcessFn process, platform::SharedFileEnv env,
                               runtime::Sender<Report> reports) {
    runtime::Permit permit = co_await job_limiter->acquire();
    const auto started = std::chrono::steady_clock::now();

    OutcomeDetails details;
    SourceFacts facts;
    std::optional<Result<TaskOutcome>> handled;
    try {
        handled.emplace(co_await handle_task(task, input, process, *env, facts,
                                             input.details_asked ? &details : nullptr));
    } catch (const std::exception& e) {
        // The coordinator keeps the picture in work until its result comes: every job reports.
        handled.emplace(make_error(std::string("unexpected failure: ") + e.what()));
    }
    TaskOutcome outcome = Failed{};
    std::optional<Error> error;
    if (handled->ok()) {
        outcome = std::move(handled->value());
    } else {
        PLOG_ERROR(log_target::coordinator, "processing [{}] fail: {}", task.img_name,
                   handled->error().long_form());
        if (input.details_asked) details.failure = handled->error().long_form();
        error = std::move(handled->error());
    }

    TaskResult result{std::move(task), std::move(outcome), std::move(details)};
    result.took = std::chrono::steady_clock::now() - started;
    result.source = facts.identity;
    result.source_changed = facts.changed;
    result.write_failed = facts.write_failed;
    result.error = std::move(error);
    result.attempt = input.attempt;
    if (reports.send(Report{std::move(result)})) {
        PLOG_ERROR(log_target::coordinator, "coordinator: can't send result back");
    }
    // The permit, the report sender and the job's pool handle go here.
}

}  // namespace portrayer::coordinator
