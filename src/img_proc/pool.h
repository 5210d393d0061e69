// The image worker pool: plain threads, each with its own face detector and its own unbounded
// request queue, running the crop pipeline apart from the asynchronous runtime. A per-picture job
// hands a picture to a worker chosen at random with proc_task and awaits the reply without
// blocking its runtime thread.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <span>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "img_proc/pipeline.h"
#include "img_proc/proc_config.h"
#include "platform/error.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/semaphore.h"

namespace portrayer::img_proc {

// A worker's reply: the JPEG crop, or no output (no face, or the pipeline failed; the worker has
// logged which).
using Reply = std::optional<std::vector<uint8_t>>;

// What travels back to the job: the reply, and the picture's review when the request asked for
// one (its `error` tells a failed picture from one without a face).
struct WorkerReply {
    Reply crop;
    std::optional<PictureReview> review;
    // No crop because the picture's data ended early (cut short, or still being written).
    bool cut_short = false;
    // The crop's verdict on the configured document; none without a document.
    std::optional<Verdict> verdict = {};

    WorkerReply() = default;
    WorkerReply(Reply reply) : crop(std::move(reply)) {}  // implicit: a plain reply converts
    WorkerReply(Reply reply, std::optional<PictureReview> made)
        : crop(std::move(reply)), review(std::move(made)) {}
    bool operator==(const WorkerReply&) const = default;
};

// One picture on its way from a job to a worker; owned by the job, then the queue, then the worker.
struct ImgProcTask {
    std::vector<uint8_t> img_data;  // the source file's content, moved in
    std::filesystem::path img_path;
    SharedProcConfig proc_config;
    runtime::OneShotSender<WorkerReply> res_sender;
    // The job wants the picture's review with the reply (portrayer-crop --report).
    bool review_asked = false;

    // Sends the reply to the waiting job and releases the request. When the job is gone the reply
    // is logged ("ImgProcTask: send_res failed: None" or "... Some([255, 216, ...])") and dropped.
    void send_res(WorkerReply reply) &&;
};

// One worker thread and how it ended.
struct PoolWorker {
    std::thread thread;
    // Written by the worker before it ends, read after join.
    std::unique_ptr<bool> ended_abnormally;
};

// The request senders, one per worker in creation order, shared by the pool and every handle.
struct WorkerSenders {
    runtime::AsyncMutex mutex;  // guards `senders` and `random`
    std::vector<runtime::Sender<ImgProcTask>> senders;
    std::mt19937 random{std::random_device{}()};  // uniform 32-bit numbers

    // Set once the pool is destroyed without close(): the workers then answer nothing more, and
    // whoever drops the last handle closes the request queues and joins them (`orphans`).
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    std::vector<PoolWorker> orphans;

    WorkerSenders() = default;
    WorkerSenders(const WorkerSenders&) = delete;
    WorkerSenders& operator=(const WorkerSenders&) = delete;
    ~WorkerSenders();
};
using PoolHandle = std::shared_ptr<WorkerSenders>;

// How a worker answers one request. The pool's own handler runs the crop pipeline with the worker's
// detector; tests give their own. An exception escaping it ends the worker abnormally.
using RequestHandler = std::function<WorkerReply(ImgProcTask&)>;
// Runs first on each worker thread (the detector is created there); an error ends that worker.
using HandlerFactory = std::function<Result<RequestHandler>()>;

// The pool's own request handler: the crop pipeline with a detector of its own, set up as every
// worker's, and buffers kept from one picture to the next.
Result<RequestHandler> make_pipeline_handler();

class ImgProcWorkersPool {
public:
    // Starts `workers` threads, each creating its detector from the built-in model with minimum
    // face size 20, score threshold 2.0, pyramid scale factor 0.8 and window step 4 x 4. A thread
    // that cannot be started is logged at Error and left out.
    static ImgProcWorkersPool create(size_t workers);
    // With `busy_since`, worker i keeps its slot (for i below the span's size) at the Unix time in
    // milliseconds when it began the picture it is on, 0 while it waits for one.
    static ImgProcWorkersPool create(size_t workers, HandlerFactory make_handler,
                                     std::span<std::atomic<int64_t>> busy_since = {});

    ImgProcWorkersPool(ImgProcWorkersPool&&) noexcept = default;
    ImgProcWorkersPool& operator=(ImgProcWorkersPool&& other) noexcept;
    ImgProcWorkersPool(const ImgProcWorkersPool&) = delete;
    ImgProcWorkersPool& operator=(const ImgProcWorkersPool&) = delete;
    // Without close(), abandons the pool: never waits for handles held elsewhere, since their
    // holders may be destroyed only after it (a runtime disposing of its abandoned tasks destroys
    // their frames in no set order). The workers finish the request in hand, drop the ones still
    // queued unanswered and are joined by whoever releases the last handle.
    ~ImgProcWorkersPool();

    // A new shared reference to the request senders, for one job.
    PoolHandle handle() const { return senders_; }

    // Drops the pool's reference to the senders and joins every worker in creation order, blocking
    // the caller. Workers end once every handle is gone and their queues are drained; so close
    // waits for handles still held elsewhere (and warns about them). Later calls do nothing.
    void close();

private:
    ImgProcWorkersPool() = default;

    std::vector<PoolWorker> workers_;
    PoolHandle senders_;
};

// Gives one picture to one worker chosen at random and yields its reply. Errors:
// "proc_task: send to worker failed for: {path}" (cause "sending on a closed channel") when that
// worker has ended or the pool has no worker; "proc_task: worker waiting failed for: {path}" when
// the worker dropped the request without answering.
asio::awaitable<Result<Reply>> proc_task(PoolHandle handle, std::vector<uint8_t> bytes,
                                         std::filesystem::path src_img_path,
                                         SharedProcConfig proc_config);
// The same, the worker also making the picture's review when `review_asked`.
asio::awaitable<Result<WorkerReply>> proc_task(PoolHandle handle, std::vector<uint8_t> bytes,
                                               std::filesystem::path src_img_path,
                                               SharedProcConfig proc_config, bool review_asked);

// ---- helpers, exposed for tests

// A path as text, with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string path_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

// A reply in debug form: "None", or "Some([255, 216, 255])" with every byte in decimal.
std::string reply_debug_text(const Reply& reply);

}  // namespace portrayer::img_proc
