// The per-picture job: reads the source (noting which file it read), skips it when it is our own
// last output, has the image workers crop it, stores the JPEG in the job's temporary file and
// reports the outcome to the coordinator. It never renames user files or touches the processed
// list.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/records.h"
#include "img_proc/pool.h"
#include "img_proc/proc_config.h"
#include "platform/error.h"
#include "platform/file_env.h"
#include "runtime/queue.h"
#include "runtime/semaphore.h"

namespace portrayer::coordinator {

// The JPEG bytes of the crop, or nothing (no face, or the pipeline failed on the picture); with the
// picture's review when one was asked for.
using ProcessReply = img_proc::WorkerReply;

// Has one picture processed: (source bytes, source path, configuration) -> reply or error. In the
// service this is the image worker pool's proc_task bound to a pool handle; tests put a stand-in
// here. Each job holds its own copy (and with it its own pool handle).
using ProcessFn = std::function<asio::awaitable<Result<ProcessReply>>(
    std::vector<uint8_t>, std::filesystem::path, SharedProcConfig)>;

// What one job is given besides its task.
struct JobInput {
    std::optional<std::string> known_hash;
    std::filesystem::path tmp_img_path;
    uint64_t attempt = 0;
    // A second look at a picture whose last look ended in place: when the source is still this
    // file, unchanged, it is skipped without being read.
    std::optional<platform::FileIdentity> unchanged_since;
    bool details_asked = false;
    // Bytes of source the jobs may hold at once: taken for the file's size before it is read and
    // given back once the image worker has answered. None: no limit beyond the job count.
    std::shared_ptr<runtime::Semaphore> source_budget = {};
};

// What a job learnt of its source, whatever the outcome.
struct SourceFacts {
    std::optional<platform::FileIdentity> identity;
    bool changed = false;  // it was being written while it was read
    bool write_failed = false;  // the crop could not be written to its temporary file
};

// The processing flow of one picture; yields Skipped, Written or NoOutput, or the error that ended
// it. `task` is only borrowed, so the caller can hand it back whatever happens. A review that came
// with the reply goes into `details`, when given. A source that changed while it was read yields
// NoOutput{cut_short} with facts.changed, unprocessed. A failed write removes its temporary file.
asio::awaitable<Result<TaskOutcome>> handle_task(const Task& task, const JobInput& input,
                                                 const ProcessFn& process,
                                                 const platform::FileEnv& env, SourceFacts& facts,
                                                 OutcomeDetails* details = nullptr);

// The spawned job: holds one job_limiter permit while it runs handle_task, logs an error as
// "processing [{}] fail: {}" (outcome Failed), and sends the TaskResult on `reports`.
asio::awaitable<void> run_task(std::shared_ptr<runtime::Semaphore> job_limiter, Task task,
                               JobInput input, ProcessFn process, platform::SharedFileEnv env,
                               runtime::Sender<Report> reports);

}  // namespace portrayer::coordinator
