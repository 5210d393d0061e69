// The worker pool with stand-in request handlers (no codec, no detector), and its path texts.
#include "img_proc/pool.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "log_capture.h"
#include "runtime/runtime.h"

namespace portrayer::img_proc {
namespace {

using namespace test;
using ::testing::Contains;
using ::testing::ElementsAre;

// A worker that answers with the request's own bytes and notes what it saw.
struct EchoLog {
    // Guards the three containers below, which several worker threads may fill at once. The tests
    // read them without the lock, but after close() has returned, when the workers have ended.
    std::mutex mutex;
    std::vector<std::string> paths;
    // A set, so its size is the number of distinct workers that handled at least one request.
    std::set<std::thread::id> threads;
    // Kept for comparing addresses, not for reading through: the buffers may be freed by the time
    // a test looks.
    std::vector<const uint8_t*> data_pointers;
};

// The handler holds a reference to the log, so the log must outlive the workers. The tests declare
// it before the pool, which is then destroyed first.
HandlerFactory echo_handler(EchoLog& log) {
    return [&log]() -> Result<RequestHandler> {
        return RequestHandler([&log](ImgProcTask& task) -> Reply {
            std::lock_guard lock(log.mutex);
            log.paths.push_back(task.img_path.string());
            log.threads.insert(std::this_thread::get_id());
            log.data_pointers.push_back(task.img_data.data());
            // Copies the bytes, since task is a reference. The address noted above is therefore
            // that of the request's buffer, not of the reply's.
            return task.img_data;
        });
    };
}

// Runs one coroutine to its end on a runtime made for this call. A failure of block_on itself is
// thrown and fails the test; when T is a Result, an error inside it is returned for the caller to
// check.
template <class T>
T run(asio::awaitable<T> task) {
    runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
    auto result = runtime::block_on(rt, std::move(task));
    if (!result.ok()) throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

// Starts every request before any reply is awaited, then collects the replies in order.
asio::awaitable<std::vector<Result<Reply>>> send_all(PoolHandle handle, int count) {
    // The jobs are spawned on the executor this coroutine already runs on, so they belong to the
    // runtime that run() created.
    auto executor = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<Result<Reply>>> jobs;
    for (int i = 0; i < count; ++i) {
        // Each job gets its own copy of the handle and carries its index both as its single byte
        // and in its path, so a reply can be matched to its request. The byte would wrap from
        // count 257 on; the tests stay at 60 or below. The null config does no harm because the
        // echo handler does not look at it.
        jobs.push_back(runtime::spawn(executor, proc_task(handle, {static_cast<uint8_t>(i)},
                                                          fmt::format("p{}", i), nullptr)));
    }
    std::vector<Result<Reply>> replies;
    // Joined in spawn order, so replies[i] belongs to request i even if a later job finished
    // first.
    for (auto& job : jobs) {
        Result<Result<Reply>> joined = co_await job.join();
        // Flattens two levels of failure: a job that could not be joined takes its place in the
        // list as an error, which keeps the indexes aligned.
        replies.push_back(joined.ok() ? std::move(joined).value() : joined.error());
    }
    co_return replies;
}

// Everything is taken by value, so it lives in the coroutine's frame for as long as the request is
// pending. The bytes are moved on from there, which keeps their buffer address.
asio::awaitable<Result<Reply>> send_one(PoolHandle handle, std::vector<uint8_t> bytes,
                                        std::string path) {
    co_return co_await proc_task(std::move(handle), std::move(bytes), std::move(path),
                                 std::make_shared<const ProcConfig>());
}

// Polls because a worker closes its queue on its own thread, some time after it fails. The
// deadline turns a hang into a test failure.
void wait_until_closed(const PoolHandle& handle, size_t worker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!handle->senders[worker].is_closed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asks the queue again, since the loop may have ended by the deadline instead. A failure here
    // leaves this helper but not the calling test, which goes on to its next line.
    ASSERT_TRUE(handle->senders[worker].is_closed());
}

TEST(Pool, OneWorkerAnswersEveryRequestInSendingOrder) {
    EchoLog seen;
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(1, echo_handler(seen));
    std::vector<Result<Reply>> replies = run(send_all(pool.handle(), 20));
    pool.close();
    ASSERT_EQ(replies.size(), 20u);
    std::vector<std::string> expected_paths;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(replies[i].ok()) << replies[i].error().message;
        EXPECT_EQ(*replies[i], (Reply{{static_cast<uint8_t>(i)}}));
        expected_paths.push_back(fmt::format("p{}", i));
    }
    EXPECT_EQ(seen.paths, expected_paths);
}

// A worker keeps its slot at the time it began the picture it is on, and clears it when done:
// what the health check reads to tell a stuck worker.
TEST(Pool, AWorkerShowsSinceWhenItIsOnAPicture) {
    // Two slots for one worker: the second shows that a slot without a worker stays at zero, the
    // value for idle.
    std::array<std::atomic<int64_t>, 2> busy_since{};
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HandlerFactory blocking = [&]() -> Result<RequestHandler> {
        return RequestHandler([&](ImgProcTask& task) -> Reply {
            // A promise can be set once, so this handler is good for a single request.
            started.set_value();
            released.wait();
            return task.img_data;
        });
    };
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(1, blocking, busy_since);
    // Taken before the request is sent, in milliseconds of the system clock, so that it compares
    // directly with the slot. Both may fall in the same millisecond, hence the "greater or equal"
    // below.
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // run() blocks until the reply comes, and the reply waits for release, so the request needs a
    // thread of its own.
    std::thread asker([&] { (void)run(send_one(pool.handle(), {1}, "p")); });
    started.get_future().wait();
    EXPECT_GE(busy_since[0].load(), before);
    EXPECT_EQ(busy_since[1].load(), 0);  // no second worker
    release.set_value();
    asker.join();
    // The worker is still alive here and the reply has just arrived, so this holds only if the
    // slot is cleared before the reply is sent.
    EXPECT_EQ(busy_since[0].load(), 0);
    pool.close();
}

// Each reply must carry its own index, which catches replies swapped between workers. The thread
// count at the end rests on chance: 3 * (2/3)^60 is roughly 8 in 100 billion.
TEST(Pool, RequestsSpreadOverTheWorkersAndEachGetsItsOwnReply) {
    EchoLog seen;
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(3, echo_handler(seen));
    std::vector<Result<Reply>> replies = run(send_all(pool.handle(), 60));
    pool.close();
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(replies[i].ok());
        EXPECT_EQ(*replies[i], (Reply{{static_cast<uint8_t>(i)}}));
    }
    // Uniform choice: a worker left out of 60 picks has a chance of about 3 * (2/3)^60.
    EXPECT_EQ(seen.threads.size(), 3u);
}

TEST(Pool, PictureBytesAreMovedToTheWorkerNotCopied) {
    EchoLog seen;
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(1, echo_handler(seen));
    std::vector<uint8_t> bytes(100000, 7);
    // Moving a vector hands over its buffer, so the same address seen in the handler proves that
    // no step on the way made a copy.
    const uint8_t* original = bytes.data();
    Result<Reply> reply = run(send_one(pool.handle(), std::move(bytes), "big.jpg"));
    pool.close();
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(seen.data_pointers.size(), 1u);
    EXPECT_EQ(seen.data_pointers[0], original);
}

TEST(Pool, WorkerThatCannotStartRefusesItsRequests) {
    LogCapture log;
    {
        ImgProcWorkersPool pool = ImgProcWorkersPool::create(1, []() -> Result<RequestHandler> {
            return make_error("face detector init failed: no model");
        });
        PoolHandle handle = pool.handle();
        // Without this wait the request could get into the queue before the worker gives up, and
        // then fail in another way than the refused send checked below.
        wait_until_closed(handle, 0);
        Result<Reply> reply = run(send_one(handle, {1, 2, 3}, "/in/a.jpg"));
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().long_form(),
                  "proc_task: send to worker failed for: /in/a.jpg\n\nCaused by:\n    sending on a "
                  "closed channel");
        // close() warns about handles still held and waits for them. Keeping this one would add a
        // log line and block the test on its own handle.
        handle.reset();
        pool.close();
    }
    EXPECT_THAT(
        img_proc_lines(log),
        ElementsAre(
            "error portrayer::img_proc face detector init failed: no model",
            "error portrayer::img_proc ImgProcWorkersPool: close thread join error: Any { .. }"));
}

TEST(Pool, WorkerEndingInTheMiddleOfARequest) {
    LogCapture log;
    {
        ImgProcWorkersPool pool = ImgProcWorkersPool::create(1, []() -> Result<RequestHandler> {
            return RequestHandler([](ImgProcTask&) -> Reply { throw std::runtime_error("boom"); });
        });
        PoolHandle handle = pool.handle();
        // This request is accepted and its handler throws, so the reply sender goes away unused.
        // The error then speaks of waiting, not sending, and has no cause beneath it.
        Result<Reply> first = run(send_one(handle, {1}, "first.jpg"));
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error().long_form(), "proc_task: worker waiting failed for: first.jpg");

        // The asker can learn of the lost reply before the queue is closed; the second request
        // must find it closed to be refused at sending.
        wait_until_closed(handle, 0);
        Result<Reply> second = run(send_one(handle, {2}, "second.jpg"));
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message, "proc_task: send to worker failed for: second.jpg");
        handle.reset();
        pool.close();
    }
    EXPECT_THAT(
        img_proc_lines(log),
        ElementsAre(
            "error portrayer::img_proc ImgProcWorkersPool: close thread join error: Any { .. }"));
}

TEST(Pool, ReplyToAJobThatWentAwayIsLoggedAndTheWorkerGoesOn) {
    LogCapture log;
    EchoLog seen;
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(1, echo_handler(seen));
    PoolHandle handle = pool.handle();
    {
        // A request whose job is gone before the reply: its reply receiver is already dropped.
        auto [res_sender, res_receiver] = runtime::make_oneshot<WorkerReply>();
        { auto dropped = std::move(res_receiver); }
        // Built by hand and put straight into the queue, because proc_task would keep the receiver
        // until the reply came.
        ImgProcTask orphan{{255, 216, 255}, "gone.jpg", nullptr, std::move(res_sender)};
        // An empty result means that the queue took the task.
        ASSERT_FALSE(handle->senders[0].send(std::move(orphan)).has_value());
    }
    // There is one worker and one queue, so this answer shows both that the orphan has been dealt
    // with and that the worker survived it.
    Result<Reply> next = run(send_one(handle, {9}, "next.jpg"));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, (Reply{{9}}));
    handle.reset();
    pool.close();
    EXPECT_THAT(img_proc_lines(log),
                Contains("error portrayer::img_proc ImgProcTask: send_res failed: "
                         "Some([255, 216, 255])"));
}

// Covers the difference between no picture, written None, and a picture of zero bytes, written
// Some([]).
TEST(SendRes, UnsentReplyInDebugForm) {
    struct Case {
        Reply reply;
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, "error portrayer::img_proc ImgProcTask: send_res failed: None"},
        {Reply{{255, 216, 255, 0, 17}},
         "error portrayer::img_proc ImgProcTask: send_res failed: Some([255, 216, 255, 0, 17])"},
        {Reply{std::vector<uint8_t>{}},
         "error portrayer::img_proc ImgProcTask: send_res failed: Some([])"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so the exact match below sees the line of that case
        // alone.
        LogCapture log;
        auto [res_sender, res_receiver] = runtime::make_oneshot<WorkerReply>();
        { auto dropped = std::move(res_receiver); }
        ImgProcTask task{{1, 2}, "x.jpg", nullptr, std::move(res_sender)};
        std::move(task).send_res(c.reply);
        EXPECT_TRUE(task.img_data.empty());  // released either way
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
    }
    // Delivered: nothing to log.
    LogCapture log;
    // Here the receiver stays in scope until the test ends, so the reply can be delivered.
    auto [res_sender, res_receiver] = runtime::make_oneshot<WorkerReply>();
    ImgProcTask task{{1, 2}, "x.jpg", nullptr, std::move(res_sender)};
    std::move(task).send_res(Reply{{1}});
    EXPECT_TRUE(log.lines().empty());
}

TEST(Pool, CloseWithoutUsersLogsOnlyTheWorkersEnd) {
    LogCapture log;
    EchoLog seen;
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(3, echo_handler(seen));
    pool.close();
    pool.close();  // a second close does nothing
    // One line for each of the three workers; a fourth would mean that the second close had done
    // something.
    EXPECT_THAT(img_proc_lines(log),
                ElementsAre("debug portrayer::img_proc img proc worker closed",
                            "debug portrayer::img_proc img proc worker closed",
                            "debug portrayer::img_proc img proc worker closed"));
}

TEST(Pool, CloseWithActiveUsersWarnsAndWaitsForThem) {
    LogCapture log;
    EchoLog seen;
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(2, echo_handler(seen));
    PoolHandle held = pool.handle();
    // The handle goes once close() has found it held (or after a while, for the test to fail
    // rather than hang).
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The first line to appear has to be the warning: while the handle is held the queues stay
        // open, and no worker logs its end.
        while (img_proc_lines(log).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held.reset();
    });
    pool.close();  // returns once `held` is gone and both workers have ended
    releaser.join();
    EXPECT_THAT(img_proc_lines(log),
                ElementsAre("warning portrayer::img_proc ImgProcWorkersPool: close on active users",
                            "debug portrayer::img_proc img proc worker closed",
                            "debug portrayer::img_proc img proc worker closed"));
}

// A pool destroyed without close() must not wait for handles held elsewhere: when a runtime
// abandons its tasks, the coordinator's frame (holding the pool) may go before the jobs' frames
// (holding handles). The worker finishes the request in hand, drops the queued one unanswered,
// and the last handle to go joins it.
TEST(Pool, DestroyedWithoutCloseAbandonsTheWorkers) {
    LogCapture log;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> handled;
    bool release = false;
    HandlerFactory gate = [&]() -> Result<RequestHandler> {
        return RequestHandler([&](ImgProcTask& task) -> Reply {
            std::unique_lock lock(mutex);
            handled.push_back(task.img_path.string());
            changed.notify_all();
            // Waiting gives up the mutex, so the test thread can read the list and set the flag.
            // Both sides share one condition variable, each with its own predicate.
            changed.wait(lock, [&] { return release; });
            return std::nullopt;
        });
    };
    // Held in an optional so that the pool can be destroyed at a chosen moment and from another
    // thread.
    std::optional<ImgProcWorkersPool> pool(ImgProcWorkersPool::create(1, gate));
    PoolHandle held = pool->handle();
    std::vector<runtime::OneShotReceiver<WorkerReply>> replies;
    for (const char* name : {"a.jpg", "b.jpg"}) {
        auto [reply_tx, reply_rx] = runtime::make_oneshot<WorkerReply>();
        ImgProcTask task{{1}, name, nullptr, std::move(reply_tx)};
        ASSERT_FALSE(held->senders[0].send(std::move(task)));
        replies.push_back(std::move(reply_rx));
    }
    {
        std::unique_lock lock(mutex);
        // Makes sure the worker is inside the handler with a.jpg before the pool goes; otherwise
        // it might be abandoned before it took any request.
        changed.wait(lock, [&] { return !handled.empty(); });  // a.jpg in hand, b.jpg queued
    }

    std::promise<void> destroyed;
    std::future<void> destroyed_seen = destroyed.get_future();
    // On a separate thread, so that a destructor that waits for the handle shows up as a timeout
    // instead of hanging the test.
    std::thread destroyer([&] {
        pool.reset();
        destroyed.set_value();
    });
    // Waiting longer than this means waiting for `held`, which only this thread releases.
    const bool returned =
        destroyed_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "destroying the pool waited for a handle held elsewhere";
    {
        // The gate opens after the wait for the pool's destruction, so the worker comes back from
        // a.jpg to find itself abandoned and must leave b.jpg alone. The flag is set under the
        // mutex so that the wakeup cannot be missed.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // Comes before destroyer.join(): had the destructor been waiting for this handle, the join
    // would otherwise block for good. The worker has ended after this line, so the list is read
    // below without the lock.
    held.reset();  // the last handle: closes the queue and joins the worker
    destroyer.join();

    EXPECT_EQ(handled, std::vector<std::string>{"a.jpg"});
    // Two levels of optional: here a reply did arrive and it says "no picture", while the empty
    // outer value below means that no reply was sent at all.
    EXPECT_EQ(replies[0].receive_blocking(), std::optional<Reply>(Reply{}));
    EXPECT_EQ(replies[1].receive_blocking(), std::nullopt);  // dropped unanswered
    EXPECT_THAT(img_proc_lines(log),
                ElementsAre("debug portrayer::img_proc img proc worker closed"));
}

// With no workers there is no queue to choose, and the request has to come back as a failed send
// instead of waiting for a reply.
TEST(Pool, NoWorkersMeansNoProcessing) {
    EchoLog seen;
    ImgProcWorkersPool pool = ImgProcWorkersPool::create(0, echo_handler(seen));
    Result<Reply> reply = run(send_one(pool.handle(), {1}, "a.jpg"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, "proc_task: send to worker failed for: a.jpg");
}

TEST(PathText, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Valid text passes unchanged; EF BF BD is the replacement character U+FFFD. A cut-off but
    // well-begun sequence gives one replacement: E2 82 becomes one. Where the second byte cannot
    // follow the first, each byte is replaced by itself: ED A0 80 becomes three. The literals
    // around "b" are split because \xFF would otherwise take the b as another hex digit.
    const Case cases[] = {
        {"C:\\photos\\a b.jpg", "C:\\photos\\a b.jpg"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80.png", "caf\xC3\xA9 \xF0\x9F\x98\x80.png"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82.jpg", "\xEF\xBF\xBD.jpg"},                      // truncated sequence: one
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the raw bytes, so a failure message stays readable for invalid
        // input.
        EXPECT_EQ(lossy_utf8(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    }
#ifdef _WIN32
    // A Windows name is UTF-16; what UTF-8 cannot hold is an unpaired surrogate.
    EXPECT_EQ(path_text(std::filesystem::path(L"dir") / L"x\xD800.jpg"), "dir\\x\xEF\xBF\xBD.jpg");
#else
    // Here a path holds plain bytes, so the stray FF reaches path_text as it is and is replaced
    // there.
    EXPECT_EQ(path_text(std::filesystem::path("dir") / "x\xFF.jpg"), "dir/x\xEF\xBF\xBD.jpg");
#endif
}

}  // namespace
}  // namespace portrayer::img_proc
