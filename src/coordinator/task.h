// The per-picture job: reads the source, skips it when it is our own last output, has the image
// workers crop it, stores the JPEG in the job's temporary file and reports the outcome to the
// coordinator. It never renames files or touches the processed list.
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

// The processing flow of one picture; yields Skipped, Written or NoOutput, or the error that ended
// it. `task` is only borrowed, so the caller can hand it back whatever happens. A review that came
// with the reply goes into `details`, when given.
asio::awaitable<Result<TaskOutcome>> handle_task(const Task& task,
                                                 const std::optional<std::string>& known_hash,
                                                 const ProcessFn& process,
                                                 const std::filesystem::path& tmp_img_path,
                                                 OutcomeDetails* details = nullptr);

// The spawned job: holds one job_limiter permit while it runs handle_task, logs an error as
// "processing [{}] fail: {}" (outcome Failed), and sends the TaskResult on result_tx. With
// `details_asked` the result carries the review and the failure's text (OutcomeDetails).
asio::awaitable<void> run_task(std::shared_ptr<runtime::Semaphore> job_limiter, Task task,
                               std::optional<std::string> known_hash, ProcessFn process,
                               std::filesystem::path tmp_img_path,
                               runtime::Sender<TaskResult> result_tx, bool details_asked = false);

}  // namespace portrayer::coordinator
