#include "img_proc/pool.h"

#include <chrono>

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "face/detector.h"
#include "face/model.h"
#include "img_proc/pipeline.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/wall_clock.h"

namespace portrayer::img_proc {

namespace {

constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A worker keeps the buffers of ordinary photos (a 24 MP one needs about 110 MB); those of a larger
// picture are given back after it rather than held by an idle worker.
constexpr size_t kKeptBufferBytes = size_t{128} << 20;

}  // namespace

Result<RequestHandler> make_pipeline_handler() {
    Result<face::FaceDetector> created = face::FaceDetector::create(face::builtin_model());
    if (!created) {
        return make_error(fmt::format("face detector init failed: {}", created.error().message));
    }
    auto detector = std::make_shared<face::FaceDetector>(std::move(created).value());
    detector->set_min_face_size(20);
    detector->set_score_thresh(2.0);
    detector->set_image_pyramid_scale_factor(0.8f);
    detector->set_window_step(4, 4);

    auto buffers = std::make_shared<PipelineBuffers>();  // this worker's, reused picture to picture
    // Loaded with the first head measured (a review's, or a document's frame): a worker that
    // measures none never reads them.
    auto head = std::make_shared<HeadNetworks>();
    return RequestHandler([detector, buffers, head](ImgProcTask& task) -> WorkerReply {
        const std::string name = path_text(task.img_path);
        const ProcConfig defaults;
        const ProcConfig& config = task.proc_config ? *task.proc_config : defaults;
        std::optional<PictureReview> review;
        if (task.review_asked) review.emplace();
        std::optional<Verdict> verdict;
        Result<CropOutcome> outcome = [&]() -> Result<CropOutcome> {
            // Running out of memory on one huge picture fails that picture, not the worker.
            try {
                return process_image(task.img_data, name, *detector, config, *buffers,
                                     review ? &*review : nullptr, head.get(), &verdict);
            } catch (const std::exception& e) {
                return make_error(e.what());
            }
        }();
        if (buffers->picture.pixels.capacity() + buffers->gray.capacity() +
                buffers->crop.pixels.capacity() >
            kKeptBufferBytes) {
            *buffers = PipelineBuffers{};
        }
        if (!outcome) {
            PLOG_WARN(log_target::img_proc, "img proc worker: img proc failed: {}: [{}]",
                      outcome.error().message, name);
            if (review) review->error = outcome.error().message;
            WorkerReply reply(std::nullopt, std::move(review));
            reply.cut_short = outcome.error().kind == ErrorKind::cut_short;
            return reply;
        }
        if (auto* jpeg = std::get_if<std::vector<uint8_t>>(&*outcome)) {
            if (verdict && !verdict->meets) {
                PLOG_WARN(log_target::img_proc, "crop does not meet {}: [{}]: {}",
                          verdict->document, name, failed_rules_text(*verdict));
            }
            if (review) review->verdict = verdict;
            WorkerReply reply(std::move(*jpeg), std::move(review));
            reply.verdict = std::move(verdict);
            return reply;
        }
        return WorkerReply(std::nullopt, std::move(review));  // no face: the pipeline has warned
    });
}

namespace {

// The body of a worker thread. Returns false when the worker could not start.
bool worker_loop(runtime::Receiver<ImgProcTask> requests, const HandlerFactory& make_handler,
                 const std::atomic<bool>& abandoned, std::atomic<int64_t>* busy_since) {
    Result<RequestHandler> handler = make_handler();
    if (!handler) {
        // A thread has no caller to report to: the error is logged, and close() reports the
        // abnormal end. Requests sent to this worker fail from now on.
        PLOG_ERROR(log_target::img_proc, "{}", handler.error().long_form());
        return false;
    }
    for (;;) {
        std::optional<ImgProcTask> task = requests.receive_blocking();
        if (!task || abandoned.load()) {
            // An abandoned pool answers nothing more: its jobs are gone or going, and the requests
            // still queued go with `requests`.
            PLOG_DEBUG(log_target::img_proc, "img proc worker closed");
            return true;  // the handler, and with it the detector, goes here
        }
        if (busy_since) busy_since->store(platform::unix_ms_now(), std::memory_order_relaxed);
        WorkerReply reply = (*handler)(*task);
        if (busy_since) busy_since->store(0, std::memory_order_relaxed);
        std::move(*task).send_res(std::move(reply));
    }
}

}  // namespace

void ImgProcTask::send_res(WorkerReply reply) && {
    if (std::optional<WorkerReply> unsent = res_sender.send(std::move(reply))) {
        PLOG_ERROR(log_target::img_proc, "ImgProcTask: send_res failed: {}",
                   reply_debug_text(unsent->crop));
    }
    // Release the request now, not when the caller drops the moved-from record.
    img_data = {};
    img_path.clear();
    proc_config.reset();
}

ImgProcWorkersPool ImgProcWorkersPool::create(size_t workers) {
    return create(workers, make_pipeline_handler);
}

ImgProcWorkersPool ImgProcWorkersPool::create(size_t workers, HandlerFactory make_handler,
                                              std::span<std::atomic<int64_t>> busy_since) {
    ImgProcWorkersPool pool;
    auto senders = std::make_shared<WorkerSenders>();
    for (size_t i = 0; i < workers; ++i) {
        auto [tx, rx] = runtime::make_queue<ImgProcTask>();
        auto ended_abnormally = std::make_unique<bool>(false);
        try {
            std::atomic<int64_t>* busy = i < busy_since.size() ? &busy_since[i] : nullptr;
            std::thread thread([rx = std::move(rx), make_handler, flag = ended_abnormally.get(),
                                abandoned = senders->abandoned, busy]() mutable {
                try {
                    *flag = !worker_loop(std::move(rx), make_handler, *abandoned, busy);
                } catch (...) {
                    // The request in work is dropped unanswered (its job sees "worker waiting
                    // failed"), the queue goes with this thread.
                    *flag = true;
                }
            });
            pool.workers_.push_back(PoolWorker{std::move(thread), std::move(ended_abnormally)});
            senders->senders.push_back(std::move(tx));
        } catch (const std::system_error& e) {
            PLOG_ERROR(log_target::img_proc, "ImgProcWorkersPool: worker thread start failed: {}",
                       e.what());
        }
    }
    pool.senders_ = std::move(senders);
    return pool;
}

ImgProcWorkersPool& ImgProcWorkersPool::operator=(ImgProcWorkersPool&& other) noexcept {
    if (this != &other) {
        close();
        workers_ = std::move(other.workers_);
        senders_ = std::move(other.senders_);
    }
    return *this;
}

ImgProcWorkersPool::~ImgProcWorkersPool() {
    if (!senders_) {
        return;  // closed already, or moved from
    }
    // Waiting here for the other handles could wait forever: see the header.
    senders_->abandoned->store(true);
    senders_->orphans = std::move(workers_);
    senders_.reset();
}

WorkerSenders::~WorkerSenders() {
    senders.clear();  // the last handle is gone: every request queue closes
    for (PoolWorker& worker : orphans) {
        worker.thread.join();
    }
}

void ImgProcWorkersPool::close() {
    if (!senders_ && workers_.empty()) {
        return;  // closed already, or moved from
    }
    if (senders_.use_count() > 1) {
        PLOG_WARN(log_target::img_proc, "ImgProcWorkersPool: close on active users");
    }
    senders_.reset();  // with the last reference every request queue closes
    for (PoolWorker& worker : workers_) {
        worker.thread.join();
        if (*worker.ended_abnormally) {
            PLOG_ERROR(log_target::img_proc, "ImgProcWorkersPool: close thread join error: {}",
                       "Any { .. }");
        }
    }
    workers_.clear();
}

asio::awaitable<Result<Reply>> proc_task(PoolHandle handle, std::vector<uint8_t> bytes,
                                         std::filesystem::path src_img_path,
                                         SharedProcConfig proc_config) {
    auto sending = proc_task(std::move(handle), std::move(bytes), std::move(src_img_path),
                             std::move(proc_config), false);
    Result<WorkerReply> reply = co_await std::move(sending);
    if (!reply) co_return std::move(reply).error();
    co_return std::move(reply->crop);
}

asio::awaitable<Result<WorkerReply>> proc_task(PoolHandle handle, std::vector<uint8_t> bytes,
                                               std::filesystem::path src_img_path,
                                               SharedProcConfig proc_config, bool review_asked) {
    auto reply_channel = runtime::make_oneshot<WorkerReply>();
    runtime::OneShotSender<WorkerReply> res_sender = std::move(reply_channel.first);
    runtime::OneShotReceiver<WorkerReply> res_receiver = std::move(reply_channel.second);
    std::optional<ImgProcTask> unsent;
    {
        auto guard = co_await handle->mutex.lock();
        std::vector<runtime::Sender<ImgProcTask>>& senders = handle->senders;
        ImgProcTask task{std::move(bytes), src_img_path, std::move(proc_config),
                         std::move(res_sender), review_asked};
        if (senders.empty()) {
            unsent.emplace(std::move(task));  // a pool without workers cannot take it
        } else {
            const uint32_t pick = static_cast<uint32_t>(handle->random());
            unsent = senders[pick % senders.size()].send(std::move(task));
        }
    }
    if (unsent) {
        unsent.reset();  // drops the request and the reply channel
        co_return wrap_error(
            fmt::format("proc_task: send to worker failed for: {}", path_text(src_img_path)),
            make_error("sending on a closed channel"));
    }
    std::optional<WorkerReply> reply = co_await res_receiver.receive();
    if (!reply) {
        co_return make_error(
            fmt::format("proc_task: worker waiting failed for: {}", path_text(src_img_path)));
    }
    co_return std::move(*reply);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Continuation bytes needed, and the range allowed for the first of them (which rules out
        // overlong forms, surrogates and values above U+10FFFF).
        size_t needed = 0;
        unsigned char first_low = 0x80, first_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2, first_low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2, first_high = 0x9F;
        } else if (lead == 0xF0) {
            needed = 3, first_low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3, first_high = 0x8F;
        } else {
            out += kReplacementCharacter;
            ++i;
            continue;
        }
        size_t next = i + 1;
        size_t taken = 0;
        while (taken < needed && next < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[next]);
            const unsigned char low = taken == 0 ? first_low : 0x80;
            const unsigned char high = taken == 0 ? first_high : 0xBF;
            if (byte < low || byte > high) break;
            ++taken;
            ++next;
        }
        if (taken == needed) {
            out.append(bytes.substr(i, next - i));
        } else {
            out += kReplacementCharacter;  // the maximal invalid subpart; the offending byte stays
        }
        i = next;
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return lossy_utf8(platform::path_to_utf8(path));
}

std::string reply_debug_text(const Reply& reply) {
    if (!reply) {
        return "None";
    }
    return fmt::format("Some([{}])", fmt::join(*reply, ", "));
}

}  // namespace portrayer::img_proc
