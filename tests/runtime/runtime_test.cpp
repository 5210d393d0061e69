/*
 * Exercises the coroutine runtime on top of Asio: queues, one-shots, the semaphore and mutex,
 * blocking calls, and spawned tasks with their joins. The usual pattern is to make a channel or a
 * lock, run a coroutine with spawn or block_on, wake it from a plain thread, then join and check
 * what it saw. Ownership drives much of it: moving an endpoint into a local that ends at once
 * drops it, which is how a test closes a channel. Coroutines often take references to objects of
 * the test, so they must be joined before those objects go. Threads are joined before a fatal
 * assertion may leave the test, since destroying a joinable std::thread ends the program.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace portrayer::runtime {
namespace {

using namespace std::chrono_literals;

// Lets other tasks run before going on.
asio::awaitable<void> yield_once() {
    auto executor = co_await asio::this_coro::executor;
    // Posting puts the continuation behind the work already queued on the executor, so even an
    // executor with one thread runs other tasks before this one goes on.
    co_await asio::post(executor, asio::use_awaitable);
}

// A record that says who sent it and in which order.
struct Rec {
    int sender;
    // Counts from 0 for each sender. Records of different senders may mix freely, so the tests
    // check the order per sender and not across the queue.
    int seq;
};

// ---------------------------------------------------------------------------------------------
// Queue

struct DrainCase {
    const char* name;
    int senders;
    int per_sender;
    // false: every record is queued and every sender dropped before receiving starts
    bool concurrent;
};

// Collects records until receive gives an empty optional, which means both closed and drained. The
// receiver is taken by reference and must outlive the task, so callers join before it leaves
// scope. The extra receive after the end must return at once; if it waited instead, the join would
// not come back.
asio::awaitable<std::vector<Rec>> receive_all(Receiver<Rec>& rx) {
    std::vector<Rec> got;
    for (;;) {
        std::optional<Rec> rec = co_await rx.receive();
        if (!rec) {
            break;
        }
        got.push_back(*rec);
    }
    // "Closed" is final.
    std::optional<Rec> again = co_await rx.receive();
    EXPECT_FALSE(again.has_value());
    co_return got;
}

TEST(Queue, EveryRecordArrivesInOrderBeforeClosed) {
    const DrainCase cases[] = {
        {"five queued, then the last sender dropped", 1, 5, false},
        {"four senders dropped while their records wait", 4, 250, false},
        {"one sender, receiver already waiting", 1, 2000, true},
        {"four senders on plain threads, receiver running", 4, 2000, true},
    };
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_queue<Rec>();
        // The queue closes when its last sender goes, so the number of live senders has to be
        // exact: one less than c.senders is copied from `tx`, and `tx` itself is moved in as the
        // last. A copy left over in the test would keep the receiver waiting.
        std::vector<Sender<Rec>> senders;
        for (int who = 1; who < c.senders; ++who) {
            senders.push_back(tx);
        }
        senders.push_back(std::move(tx));

        // The sender is taken by value and dies when the function returns, so finishing the sends
        // is also what drops it. In the queued cases all senders are therefore gone before the
        // receiver starts.
        auto send_all = [&](int who, Sender<Rec> sender) {
            for (int i = 0; i < c.per_sender; ++i) {
                // send returns an empty optional when the record was queued, and the record itself
                // when the receiver is gone.
                ASSERT_FALSE(sender.send(Rec{who, i}).has_value());
            }
        };
        std::vector<std::thread> threads;
        if (!c.concurrent) {
            for (int who = 0; who < c.senders; ++who) {
                send_all(who, std::move(senders[who]));
            }
        }
        JoinHandle<std::vector<Rec>> receiver = spawn(rt.executor(), receive_all(rx));
        if (c.concurrent) {
            for (int who = 0; who < c.senders; ++who) {
                // The thread copies the closure, but the closure refers to `c` of this loop, so
                // the threads have to end within the same iteration.
                threads.emplace_back(send_all, who, std::move(senders[who]));
            }
        }
        senders.clear();
        // The receiver ends once the threads have dropped their senders, so it can be joined
        // first. The checks that may leave the test come after the threads are joined as well.
        Result<std::vector<Rec>> got = receiver.join_blocking();
        for (auto& t : threads) {
            t.join();
        }
        ASSERT_TRUE(got.ok()) << got.error().message;

        ASSERT_EQ(got->size(), static_cast<size_t>(c.senders * c.per_sender));
        // Holds the sequence number expected next from each sender. With the total size checked
        // above, a gap, a repeat or a swap makes one comparison fail.
        std::vector<int> next(c.senders, 0);
        for (const Rec& r : *got) {
            ASSERT_EQ(r.seq, next[r.sender]) << "sender " << r.sender << " out of order";
            ++next[r.sender];
        }
        EXPECT_TRUE(rx.try_take().is_closed());
    }
}

// try_take has three answers: an item, empty for now, or closed for good. Closed comes only when
// the last sender is gone and the queue has been drained.
TEST(Queue, TryTakeTellsEmptyFromClosed) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_TRUE(rx.try_take().is_empty());

    ASSERT_FALSE(tx.send(1).has_value());
    ASSERT_FALSE(tx.send(2).has_value());
    // The copy counts as a sender of its own, so dropping `tx` below does not close the queue.
    Sender<int> copy = tx;
    TryTake<int> first = rx.try_take();
    ASSERT_TRUE(first.has_item());
    EXPECT_EQ(*first.item, 1);

    { Sender<int> gone = std::move(tx); }
    EXPECT_TRUE(rx.try_take().has_item()) << "a copy still sends: not closed";
    EXPECT_TRUE(rx.try_take().is_empty());

    ASSERT_FALSE(copy.send(3).has_value());
    { Sender<int> gone = std::move(copy); }
    TryTake<int> last = rx.try_take();
    ASSERT_TRUE(last.has_item()) << "the last record comes before closed";
    EXPECT_EQ(*last.item, 3);
    EXPECT_TRUE(rx.try_take().is_closed());
    // Asked twice because closed must stay closed and not be used up by the first answer.
    EXPECT_TRUE(rx.try_take().is_closed());
}

// Shared pointers serve as probes: a weak pointer shows when a queued record is freed, and the raw
// address shows whether a refused record comes back as the same object.
TEST(Queue, SendToAGoneReceiverHandsTheRecordBack) {
    auto [tx, rx] = make_queue<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    std::weak_ptr<int> queued_watch = queued;
    ASSERT_FALSE(tx.send(std::move(queued)).has_value());
    EXPECT_FALSE(tx.is_closed());

    { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
    // The queue held the last strong reference, as `queued` was moved into it, so the weak pointer
    // expires exactly when the record is destroyed. The sender is still alive at this point.
    EXPECT_TRUE(queued_watch.expired()) << "records still queued are dropped with the receiver";
    EXPECT_TRUE(tx.is_closed());

    auto record = std::make_shared<int>(2);
    int* address = record.get();
    std::optional<std::shared_ptr<int>> back = tx.send(std::move(record));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get(), address);
    EXPECT_EQ(**back, 2);
}

// A plain thread takes with receive_blocking while a coroutine on the runtime sends, so the two
// sides wait in different ways on one queue.
TEST(Queue, ReceiveBlockingServesAPlainThread) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto [tx, rx] = make_queue<int>();
    constexpr int count = 1000;

    std::vector<int> got;
    bool closed_seen = false;
    std::thread consumer([&, rx = std::move(rx)]() mutable {
        // The condition tests whether there is a value and not the value itself, so the first
        // record, 0, does not end the loop. The empty optional at the close does.
        while (std::optional<int> v = rx.receive_blocking()) {
            got.push_back(*v);
        }
        closed_seen = rx.try_take().is_closed();
    });
    // The lambda captures nothing and gets the sender as a parameter. Parameters are moved into
    // the coroutine frame, whereas captures would stay in the closure and have to outlive the
    // task.
    auto produce = [](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            (void)tx.send(i);
            // A pause after every tenth record lets the consumer catch up now and then, so it
            // meets both an empty queue and a filled one.
            if (i % 10 == 0) {
                co_await yield_once();
            }
        }
    };
    // When the coroutine ends, its frame drops the only sender. That closes the queue and lets the
    // consumer's loop end, so the thread can be joined next.
    Status produced = spawn(rt.executor(), produce(std::move(tx))).join_blocking();
    consumer.join();
    ASSERT_TRUE(produced.ok());

    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(got[i], i);
    }
    EXPECT_TRUE(closed_seen);
}

TEST(Queue, ReceiveBlockingUntilGivesUpAtTheDeadline) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_TRUE(rx.receive_blocking_until(std::chrono::steady_clock::now() + 10ms).is_empty());
    ASSERT_FALSE(tx.send(5).has_value());
    // The long deadline is just an upper bound: the record is already queued, so the call has no
    // need to wait. The same goes for the closed queue below.
    TryTake<int> got = rx.receive_blocking_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(got.has_item());
    EXPECT_EQ(*got.item, 5);
    { Sender<int> gone = std::move(tx); }
    EXPECT_TRUE(rx.receive_blocking_until(std::chrono::steady_clock::now() + 10s).is_closed());
}

// Every waiting operation resumes its coroutine on the coroutine's own executor, not inline on the
// thread that woke it. Here the coroutine runs on the main thread (block_on) and a plain thread
// wakes it.
TEST(Waiting, ResumesOnTheAwaitingThreadWhenWokenFromAPlainThread) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    // block_on runs the coroutine on the calling thread, so this is the id it must still see after
    // it was woken.
    const std::thread::id main_thread = std::this_thread::get_id();

    struct Case {
        const char* name;
        // Returns the coroutine to await, after handing the waking action to `wake`.
        std::function<asio::awaitable<void>(std::function<void()>& wake)> wait;
    };
    const Case cases[] = {
        {"queue receive",
         [](std::function<void()>& wake) -> asio::awaitable<void> {
             // This outer lambda is a plain function and not a coroutine: it runs at once, fills
             // `wake` and returns a coroutine that has not started yet. `wake` is therefore ready
             // before the waking thread is made.
             auto [tx, rx] = make_queue<int>();
             wake = [tx = std::move(tx)]() mutable { (void)tx.send(1); };
             // The receiver goes in as a parameter and so lives in the coroutine's frame, after
             // the function that made the queue has returned.
             return [](Receiver<int> rx) -> asio::awaitable<void> {
                 std::optional<int> v = co_await rx.receive();
                 EXPECT_EQ(v, 1);
             }(std::move(rx));
         }},
        {"queue closed by the last sender",
         [](std::function<void()>& wake) -> asio::awaitable<void> {
             auto [tx, rx] = make_queue<int>();
             // std::function needs a callable that can be copied. Sharing the sender through a
             // pointer allows that, and copies of the closure still refer to one sender, so
             // emptying it drops the last one.
             auto held = std::make_shared<Sender<int>>(std::move(tx));
             // Moves the sender out of the shared pointer into a local that ends at once. The
             // sender is dropped at this moment, however long the closure itself lives.
             wake = [held]() { Sender<int> gone = std::move(*held); };
             return [](Receiver<int> rx) -> asio::awaitable<void> {
                 std::optional<int> v = co_await rx.receive();
                 EXPECT_FALSE(v.has_value());
             }(std::move(rx));
         }},
        {"wait_either",
         [](std::function<void()>& wake) -> asio::awaitable<void> {
             auto [tx_a, rx_a] = make_queue<int>();
             auto [tx_b, rx_b] = make_queue<int>();
             wake = [tx_b = std::move(tx_b)]() mutable { (void)tx_b.send(2); };
             return
                 [](Receiver<int> a, Receiver<int> b, Sender<int> keep_a) -> asio::awaitable<void> {
                     // `keep_a` holds the other queue open for the whole wait. Without it queue a
                     // would be closed, which counts as ready, and the wait could end before
                     // anything arrived on b.
                     co_await wait_either(a, b);
                     EXPECT_TRUE(b.try_take().has_item());
                     (void)keep_a;
                 }(std::move(rx_a), std::move(rx_b), std::move(tx_a));
         }},
        {"one-shot receive",
         [](std::function<void()>& wake) -> asio::awaitable<void> {
             auto [tx, rx] = make_oneshot<int>();
             auto held = std::make_shared<OneShotSender<int>>(std::move(tx));
             wake = [held]() { (void)held->send(3); };
             return [](OneShotReceiver<int> rx) -> asio::awaitable<void> {
                 std::optional<int> v = co_await rx.receive();
                 EXPECT_EQ(v, 3);
             }(std::move(rx));
         }},
        {"semaphore acquire",
         [](std::function<void()>& wake) -> asio::awaitable<void> {
             auto sem = std::make_shared<Semaphore>(1);
             // Takes the only permit, so the acquire below has to wait until `wake` gives it back.
             // The dereference relies on the semaphore being new and having one free.
             auto held = std::make_shared<Permit>(*sem->try_acquire());
             wake = [held]() { held->release(); };
             // The semaphore moves into the frame through its shared pointer, so it lives until
             // the waiting coroutine has finished.
             return [](std::shared_ptr<Semaphore> sem) -> asio::awaitable<void> {
                 Permit p = co_await sem->acquire();
                 EXPECT_TRUE(static_cast<bool>(p));
             }(std::move(sem));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::function<void()> wake;
        asio::awaitable<void> waiting = c.wait(wake);
        // The thread uses `wake` by reference; it is joined below before `wake` goes out of scope.
        std::thread waker([&] {
            // Usually lets the coroutine park first; either order is valid.
            std::this_thread::sleep_for(20ms);
            wake();
        });
        auto check = [](asio::awaitable<void> waiting,
                        std::thread::id main_thread) -> asio::awaitable<void> {
            co_await std::move(waiting);
            // Runs right after the resumption, so it sees the thread on which the coroutine went
            // on. If the waker had resumed it inline, this would be the waker's id.
            EXPECT_EQ(std::this_thread::get_id(), main_thread);
        };
        Status done = block_on(rt, check(std::move(waiting), main_thread));
        waker.join();
        EXPECT_TRUE(done.ok());
    }
}

// wait_either says only that one of the queues has something to tell, a record or its close. Which
// one it was is found out with try_take afterwards.
TEST(WaitEither, WakesForEitherQueueWithoutTakingTheRecord) {
    enum class Event { record_on_a, record_on_b, a_closed, b_closed };
    const std::pair<const char*, Event> cases[] = {
        {"record on a", Event::record_on_a},
        {"record on b", Event::record_on_b},
        {"a closed", Event::a_closed},
        {"b closed", Event::b_closed},
    };
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    for (const auto& [name, event] : cases) {
        SCOPED_TRACE(name);
        auto [tx_a, rx_a] = make_queue<int>();
        auto [tx_b, rx_b] = make_queue<int>();
        // Named init-captures: Clang 14 cannot capture structured bindings themselves.
        std::thread waker([&tx_a = tx_a, &tx_b = tx_b, event = event] {
            std::this_thread::sleep_for(10ms);
            switch (event) {
                case Event::record_on_a:
                    (void)tx_a.send(1);
                    break;
                case Event::record_on_b:
                    (void)tx_b.send(2);
                    break;
                case Event::a_closed: {
                    // Closes queue a while the sender of b stays alive in the test, so b must
                    // later answer empty and not closed.
                    Sender<int> gone = std::move(tx_a);
                } break;
                case Event::b_closed: {
                    Sender<int> gone = std::move(tx_b);
                } break;
            }
        });
        // The receivers may be taken by reference here, since block_on does not return before the
        // coroutine has ended.
        auto wait = [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<void> {
            co_await wait_either(a, b);
        };
        Status woke = block_on(rt, wait(rx_a, rx_b));
        waker.join();
        ASSERT_TRUE(woke.ok());

        // Both queues are asked after the wait. The one that woke it still has its record or
        // reports its close, and the other is open and empty, so the wait itself took nothing.
        TryTake<int> a = rx_a.try_take();
        TryTake<int> b = rx_b.try_take();
        switch (event) {
            case Event::record_on_a:
                EXPECT_TRUE(a.has_item());
                EXPECT_TRUE(b.is_empty());
                break;
            case Event::record_on_b:
                EXPECT_TRUE(a.is_empty());
                EXPECT_TRUE(b.has_item());
                break;
            case Event::a_closed:
                EXPECT_TRUE(a.is_closed());
                EXPECT_TRUE(b.is_empty());
                break;
            case Event::b_closed:
                EXPECT_TRUE(a.is_empty());
                EXPECT_TRUE(b.is_closed());
                break;
        }
    }
}

// The coordinator's pattern: wait on two queues, then take starting from a random one. Many
// concurrent senders on both; every record must be seen exactly once and in each sender's order.
TEST(WaitEither, LosesNoRecordUnderManyConcurrentSenders) {
    constexpr int threads_per_queue = 4;
    constexpr int per_thread = 10000;
    Runtime rt;

    auto [tx_a, rx_a] = make_queue<Rec>();
    auto [tx_b, rx_b] = make_queue<Rec>();
    std::vector<std::thread> threads;
    for (int q = 0; q < 2; ++q) {
        for (int t = 0; t < threads_per_queue; ++t) {
            // Each thread owns a copy, and the originals are dropped after the loop. The queue
            // thus closes when its four threads have ended, and that is what finally stops the
            // coordinator.
            Sender<Rec> sender = q == 0 ? tx_a : tx_b;
            threads.emplace_back([sender = std::move(sender), t]() mutable {
                for (int i = 0; i < per_thread; ++i) {
                    ASSERT_FALSE(sender.send(Rec{t, i}).has_value());
                }
            });
        }
    }
    { auto gone_a = std::move(tx_a), gone_b = std::move(tx_b); }

    // next[q][t] is the sequence number expected from sender t of queue q. Sender numbers repeat
    // between the queues, so they are kept apart by queue.
    struct Seen {
        std::vector<std::vector<int>> next =
            std::vector<std::vector<int>>(2, std::vector<int>(threads_per_queue, 0));
        int out_of_order = 0;
        int total = 0;
    };
    auto coordinator = [](Receiver<Rec>& a, Receiver<Rec>& b) -> asio::awaitable<Seen> {
        Seen seen;
        // The fixed seed repeats the series of random choices from run to run; the timing of the
        // threads still varies.
        std::mt19937 random(12345);
        bool a_open = true;
        bool b_open = true;
        auto note = [&](int q, const Rec& r) {
            if (seen.next[q][r.sender] != r.seq) {
                ++seen.out_of_order;
            }
            // Goes on from the number that was seen, so one missing record counts as one fault and
            // does not mark all the later ones too.
            seen.next[q][r.sender] = r.seq + 1;
            ++seen.total;
        };
        while (a_open || b_open) {
            if (!(a_open && b_open)) {
                // One queue left: a closed queue stays ready, so wait on the other alone.
                const bool use_a = a_open;
                std::optional<Rec> r = co_await (use_a ? a : b).receive();
                if (r) {
                    note(use_a ? 0 : 1, *r);
                } else {
                    (use_a ? a_open : b_open) = false;
                }
                continue;
            }
            // Used only while both queues are open. A closed queue would make this return at once
            // each time, and the loop would spin instead of waiting.
            co_await wait_either(a, b);
            const bool a_first = (random() & 1) != 0;
            for (int k = 0; k < 2; ++k) {
                // Visits both queues in the chosen order: with a_first true, k = 0 takes a and k =
                // 1 takes b; with false it is the other way round.
                const bool use_a = (k == 0) == a_first;
                TryTake<Rec> t = (use_a ? a : b).try_take();
                if (t.has_item()) {
                    note(use_a ? 0 : 1, *t.item);
                    // One record at most is taken per wait, and then the order is drawn anew, so a
                    // busy queue cannot always go first.
                    break;
                }
                // A closed queue is only marked here. The loop goes on to the other queue, and the
                // next round uses the branch for a single one.
                if (t.is_closed()) {
                    (use_a ? a_open : b_open) = false;
                }
            }
        }
        co_return seen;
    };
    Result<Seen> seen = spawn(rt.executor(), coordinator(rx_a, rx_b)).join_blocking();
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(seen.ok());
    // 2 queues x 4 threads x 10000 records = 80000. With no record out of order and each sender
    // ending at 10000, nothing was lost or seen twice.
    EXPECT_EQ(seen->total, 2 * threads_per_queue * per_thread);
    EXPECT_EQ(seen->out_of_order, 0);
    for (int q = 0; q < 2; ++q) {
        for (int t = 0; t < threads_per_queue; ++t) {
            EXPECT_EQ(seen->next[q][t], per_thread) << "queue " << q << " sender " << t;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One-shot

TEST(OneShot, DeliversOnceOrTellsWhoIsGone) {
    // The runtime is shared by all the cases, while each case makes its own one-shot and uses up
    // its endpoints.
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    enum class Act { send_first, drop_sender, drop_receiver, send_from_thread, send_twice };
    const std::pair<const char*, Act> cases[] = {
        {"value sent before receive", Act::send_first},
        {"sender dropped unused", Act::drop_sender},
        {"receiver dropped: value handed back", Act::drop_receiver},
        {"sent from a plain thread", Act::send_from_thread},
        {"second send hands the value back", Act::send_twice},
    };
    for (const auto& [name, act] : cases) {
        SCOPED_TRACE(name);
        auto [tx, rx] = make_oneshot<std::string>();
        // Takes the receiver by value, so the coroutine owns it for the whole wait. An empty
        // result means that the sender went away without sending.
        auto receive =
            [](OneShotReceiver<std::string> rx) -> asio::awaitable<std::optional<std::string>> {
            std::optional<std::string> v = co_await rx.receive();
            co_return v;
        };
        switch (act) {
            case Act::send_first: {
                EXPECT_FALSE(tx.send("reply").has_value());
                Result<std::optional<std::string>> got = block_on(rt, receive(std::move(rx)));
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(*got, std::optional<std::string>("reply"));
                break;
            }
            case Act::drop_sender: {
                // The thread's closure owns the sender and does nothing but sleep, so the sender
                // is dropped unused when the thread ends, usually while the receiver is already
                // waiting.
                std::thread dropper(
                    [tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
                Result<std::optional<std::string>> got = block_on(rt, receive(std::move(rx)));
                dropper.join();
                ASSERT_TRUE(got.ok());
                EXPECT_FALSE(got->has_value());
                break;
            }
            case Act::drop_receiver: {
                {
                    OneShotReceiver<std::string> gone = std::move(rx);
                }
                EXPECT_TRUE(tx.is_closed());
                // The value comes back to the caller instead of being lost, as with a queue whose
                // receiver is gone.
                EXPECT_EQ(tx.send("reply"), std::optional<std::string>("reply"));
                break;
            }
            case Act::send_from_thread: {
                std::thread sender([tx = std::move(tx)]() mutable {
                    std::this_thread::sleep_for(10ms);
                    EXPECT_FALSE(tx.send("from a thread").has_value());
                });
                Result<std::optional<std::string>> got = block_on(rt, receive(std::move(rx)));
                sender.join();
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(*got, std::optional<std::string>("from a thread"));
                break;
            }
            case Act::send_twice: {
                EXPECT_FALSE(tx.send("first").has_value());
                // The second value is refused although nobody has received the first yet. The
                // first must stay in place, as the receive below confirms.
                EXPECT_EQ(tx.send("second"), std::optional<std::string>("second"));
                Result<std::optional<std::string>> got = block_on(rt, receive(std::move(rx)));
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(*got, std::optional<std::string>("first"));
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Semaphore and mutex

TEST(Semaphore, ServesWaitersInArrivalOrder) {
    asio::io_context ctx;  // one thread: coroutines start and resume in posting order
    Semaphore sem(1);
    std::optional<Permit> holder = sem.try_acquire();
    ASSERT_TRUE(holder.has_value());

    std::vector<int> order;
    auto waiter = [](Semaphore& sem, int index, std::vector<int>& order) -> asio::awaitable<void> {
        Permit p = co_await sem.acquire();
        order.push_back(index);
        // While the coroutine is suspended here the other waiters could run, so a permit handed
        // out twice would disturb the order. The permit goes back when the frame ends.
        co_await yield_once();  // hold it across a suspension
    };
    constexpr int waiters = 10;
    for (int i = 0; i < waiters; ++i) {
        asio::co_spawn(ctx, waiter(sem, i, order), asio::detached);
    }
    // poll runs what is ready and returns without waiting, so all ten coroutines have started and
    // are queued at the semaphore by then.
    ctx.poll();
    ASSERT_TRUE(order.empty()) << "everybody waits for the holder";

    holder.reset();
    // The waiter has not run yet, since nothing has driven the context after the release. The
    // permit already belongs to it, so none counts as available in between.
    EXPECT_EQ(sem.available(), 0u) << "the permit went straight to the first waiter";
    EXPECT_FALSE(sem.try_acquire().has_value()) << "a newcomer cannot overtake the waiters";
    // From here it is a chain: each waiter that ends gives its permit to the next, until all ten
    // are done and the context has no work left.
    ctx.run();

    std::vector<int> expected(waiters);
    for (int i = 0; i < waiters; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
    constexpr size_t permits = 3;
    constexpr int tasks = 64;
    constexpr int rounds = 20;
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    Semaphore sem(permits);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};

    // The shared objects come in as reference parameters and not as captures. They belong to the
    // test, which waits for all tasks before they go.
    auto task = [](Semaphore& sem, std::atomic<int>& holders,
                   std::atomic<int>& most) -> asio::awaitable<void> {
        for (int r = 0; r < rounds; ++r) {
            Permit p = co_await sem.acquire();
            // fetch_add gives the count before the addition, so the 1 added here includes this
            // task.
            const int now = holders.fetch_add(1) + 1;
            int seen = most.load();
            // Raises `most` to `now` unless it is already as high. A failed exchange loads the
            // current value into `seen`, so the loop compares again with what another task stored.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            co_await yield_once();
            // Counts down while the permit is still held, as `p` ends only with the loop body. The
            // other way round, a new holder could be counted beside one that had already left.
            holders.fetch_sub(1);
        }
    };
    auto all = [&]() -> asio::awaitable<void> {
        // All tasks are spawned before the first is joined; joining inside the first loop would
        // run them one after another and nothing would compete.
        std::vector<JoinHandle<void>> handles;
        for (int i = 0; i < tasks; ++i) {
            handles.push_back(spawn(rt.executor(), task(sem, holders, most)));
        }
        for (auto& h : handles) {
            Status s = co_await h.join();
            EXPECT_TRUE(s.ok());
        }
    };
    ASSERT_TRUE(block_on(rt, all()).ok());
    EXPECT_LE(most.load(), static_cast<int>(permits));
    // Shows that holders were counted at all. Reaching 3 is not demanded, since that depends on
    // scheduling.
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(sem.available(), permits);
}

TEST(Semaphore, APermitGoesBackExactlyOnce) {
    auto sem = std::make_unique<Semaphore>(2);
    std::optional<Permit> a = sem->try_acquire();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(sem->available(), 1u);

    // The optional still contains a permit after this, but an empty one. Resetting it below runs
    // that permit's destructor, which must not give anything back.
    Permit moved = std::move(*a);
    a.reset();
    EXPECT_EQ(sem->available(), 1u) << "a moved-from permit gives nothing back";
    moved.release();
    // The second release has to do nothing. If it counted again, a semaphore of 2 would have more
    // free permits than it was made with.
    moved.release();
    EXPECT_EQ(sem->available(), 2u);

    // A permit may outlive its semaphore.
    std::optional<Permit> late = sem->try_acquire();
    sem.reset();
    // The destructor of the permit runs here, when the semaphore it came from has already been
    // destroyed.
    late.reset();
}

// Requests of many permits (a budget of bytes): served in arrival order, each when what it asks for
// is free, a request beyond the whole taking all of it.
struct ManyPermitsCase {
    const char* name;
    size_t permits;
    size_t held;  // by a holder from the start
    std::vector<size_t> requests;
    // Both lists hold indices into `requests`, not sizes. The second repeats what the first has,
    // because served requests stay on the list.
    std::vector<size_t> served_while_held;  // in order
    std::vector<size_t> served_once_let_go;  // after the holder, the others still held
};

TEST(Semaphore, ServesRequestsOfManyPermitsInArrivalOrder) {
    // In the first case 10 - 3 = 7 are free: 4 and 3 use them up and 1 waits. In the second 4 are
    // free, and the 1 would fit but stands behind the 8; after the release 8 + 1 fit together. In
    // the third, 25 is cut to 10, so it waits for the holder and then leaves nothing for the 1
    // behind it.
    const ManyPermitsCase cases[] = {
        {"requests that fit are served at once", 10, 3, {4, 3, 1}, {0, 1}, {0, 1, 2}},
        {"a large request holds back the small ones behind it", 10, 6, {8, 1}, {}, {0, 1}},
        {"a request beyond the whole waits for all of it and holds it alone", 10, 3, {25, 1}, {},
         {0}},
        {"a request for none is served at once", 10, 10, {0}, {0}, {0}},
        {"a semaphore of none serves only requests for none", 0, 0, {1, 0}, {}, {}},
    };
    for (const ManyPermitsCase& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;  // one thread: coroutines start and resume in posting order
        Semaphore sem(c.permits);
        // In the last case this asks a semaphore of none for no permits, which succeeds while
        // nobody is waiting.
        std::optional<Permit> holder = sem.try_acquire(c.held);
        ASSERT_TRUE(holder.has_value());

        std::vector<size_t> served;
        std::vector<Permit> kept;
        auto waiter = [](Semaphore& sem, size_t index, size_t count, std::vector<size_t>& served,
                         std::vector<Permit>& kept) -> asio::awaitable<void> {
            Permit p = co_await sem.acquire(count);
            // A permit counts what was really granted: a request for 25 from a whole of 10 counts
            // 10.
            EXPECT_EQ(p.count(), sem.capacity() == 0 ? count : std::min(count, sem.capacity()));
            served.push_back(index);
            // Moved out of the frame, so the permits stay held after the coroutine has ended and
            // are given back only when the test takes them off the list.
            kept.push_back(std::move(p));
        };
        for (size_t i = 0; i < c.requests.size(); ++i) {
            asio::co_spawn(ctx, waiter(sem, i, c.requests[i], served, kept), asio::detached);
        }
        ctx.poll();
        EXPECT_EQ(served, c.served_while_held);
        if (served.size() < c.requests.size()) {
            // Even a request for none is refused while somebody waits, although it would take
            // nothing away: the order of arrival goes before the size.
            EXPECT_FALSE(sem.try_acquire(0).has_value())
                << "a newcomer cannot overtake the waiters";
        }

        holder.reset();
        ctx.poll();
        EXPECT_EQ(served, c.served_once_let_go);

        // Let go one by one: everybody is served, in arrival order, and every permit comes back.
        while (!kept.empty()) {
            // Takes the oldest permit off the list, which gives it back. Polling then lets waiters
            // that now fit run and add their own permits to `kept`, so the loop lasts until nobody
            // is left.
            kept.erase(kept.begin());
            ctx.poll();
        }
        if (c.permits == 0) {
            ctx.stop();  // the request for one stays parked
            continue;
        }
        std::vector<size_t> all(c.requests.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        EXPECT_EQ(served, all);
        EXPECT_EQ(sem.available(), c.permits);
    }
}

TEST(Semaphore, NeverMoreHeldThanThereAre) {
    constexpr size_t permits = 1000;
    constexpr int tasks = 32;
    constexpr int rounds = 20;
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    Semaphore sem(permits);
    std::atomic<size_t> held{0};
    std::atomic<size_t> most{0};

    // Sizes from none to twice the whole.
    auto task = [](Semaphore& sem, int seed, std::atomic<size_t>& held,
                   std::atomic<size_t>& most) -> asio::awaitable<void> {
        // Each task draws its own series. The 1 added keeps the seed from being 0, which this
        // generator replaces by 1, so tasks 0 and 1 would otherwise draw the same sizes.
        std::minstd_rand random(static_cast<unsigned>(seed) + 1);
        for (int r = 0; r < rounds; ++r) {
            // The remainder by 2001 gives sizes from 0 to 2000. Anything from 1000 up takes the
            // whole semaphore.
            Permit p = co_await sem.acquire(random() % (2 * permits + 1));
            // Adds what was granted and not what was asked for: a request for 1500 holds 1000, and
            // counting 1500 would break the limit checked below.
            const size_t now = held.fetch_add(p.count()) + p.count();
            size_t seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            co_await yield_once();
            held.fetch_sub(p.count());
        }
    };
    auto all = [&]() -> asio::awaitable<void> {
        std::vector<JoinHandle<void>> handles;
        for (int i = 0; i < tasks; ++i) {
            handles.push_back(spawn(rt.executor(), task(sem, i, held, most)));
        }
        for (auto& h : handles) {
            Status s = co_await h.join();
            EXPECT_TRUE(s.ok());
        }
    };
    ASSERT_TRUE(block_on(rt, all()).ok());
    EXPECT_LE(most.load(), permits);
    // About half of the sizes drawn are 1000 or more and take everything, so a peak above 500 is
    // expected of a semaphore that really hands out large requests.
    EXPECT_GT(most.load(), permits / 2);
    EXPECT_EQ(sem.available(), permits);
}

TEST(AsyncMutex, ExcludesAcrossSuspensions) {
    constexpr int tasks = 8;
    constexpr int rounds = 500;
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    AsyncMutex mutex;
    int counter = 0;  // plain int: only the lock protects it (ThreadSanitizer checks this)
    bool inside = false;
    int overlaps = 0;

    auto task = [](AsyncMutex& mutex, int& counter, bool& inside,
                   int& overlaps) -> asio::awaitable<void> {
        for (int r = 0; r < rounds; ++r) {
            // The guard lasts until the end of the loop body, so the lock is held across the
            // yield. The task may go on there on another worker thread, which a lock bound to its
            // thread would not allow.
            AsyncMutex::Guard guard = co_await mutex.lock();
            // The flag is cleared before the guard ends, so finding it set means that another task
            // is still between its lock and its unlock.
            if (inside) {
                ++overlaps;
            }
            inside = true;
            // Reading, pausing and then writing back makes an overlap visible: two tasks that both
            // read 7 would both write 8 and lose a step. Without any, the counter ends at 8 x 500
            // = 4000.
            const int before = counter;
            co_await yield_once();
            counter = before + 1;
            inside = false;
        }
    };
    auto all = [&]() -> asio::awaitable<void> {
        std::vector<JoinHandle<void>> handles;
        for (int i = 0; i < tasks; ++i) {
            handles.push_back(spawn(rt.executor(), task(mutex, counter, inside, overlaps)));
        }
        for (auto& h : handles) {
            Status s = co_await h.join();
            EXPECT_TRUE(s.ok());
        }
    };
    ASSERT_TRUE(block_on(rt, all()).ok());
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(counter, tasks * rounds);
}

// ---------------------------------------------------------------------------------------------
// run_blocking, spawn and the runtime

TEST(RunBlocking, RunsOffTheSchedulerAndResumesOnIt) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    // The starting values are the opposite of what is expected, so a step that never ran fails its
    // check instead of passing by default.
    struct Seen {
        bool blocking_on_scheduler = true;
        bool resumed_on_scheduler = false;
        int value = 0;
        bool void_ran = false;
        std::string exception;
        int move_only = 0;
    };
    auto task = [](Runtime& rt) -> asio::awaitable<Seen> {
        // Lambdas are named before co_await: g++ 12 destroys a closure temporary inside a co_await
        // expression twice (see runtime.h).
        Seen seen;
        // Refers to `seen` in the coroutine's frame. That works from another thread because the
        // coroutine is suspended, and its frame stays in place until the result is back.
        auto compute = [&] {
            seen.blocking_on_scheduler = rt.on_scheduler_thread();
            return 41 + 1;
        };
        seen.value = co_await run_blocking(std::move(compute));
        seen.resumed_on_scheduler = rt.on_scheduler_thread();
        auto no_result = [&] { seen.void_ran = true; };
        co_await run_blocking(std::move(no_result));
        auto fails = []() -> int { throw std::runtime_error("disk on fire"); };
        try {
            // The exception is thrown on a blocking thread and comes out of the co_await here, so
            // the coroutine can catch it like one of its own.
            co_await run_blocking(std::move(fails));
        } catch (const std::runtime_error& e) {
            seen.exception = e.what();
        }
        // The closure owns a unique_ptr and cannot be copied, so run_blocking has to move it all
        // the way to the blocking thread.
        auto move_only = [boxed = std::make_unique<int>(7)] { return *boxed; };
        seen.move_only = co_await run_blocking(std::move(move_only));
        co_return seen;
    };
    Result<Seen> seen = spawn(rt.executor(), task(rt)).join_blocking();
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    EXPECT_FALSE(seen->blocking_on_scheduler);
    EXPECT_TRUE(seen->resumed_on_scheduler);
    EXPECT_EQ(seen->value, 42);
    EXPECT_TRUE(seen->void_ran);
    EXPECT_EQ(seen->exception, "disk on fire");
    EXPECT_EQ(seen->move_only, 7);

    // From the main thread's block_on, it resumes on the main thread.
    const std::thread::id main_thread = std::this_thread::get_id();
    auto from_main = [](std::thread::id main_thread) -> asio::awaitable<bool> {
        auto thread_id = [] { return std::this_thread::get_id(); };
        std::thread::id blocking_thread = co_await run_blocking(thread_id);
        // Two conditions in one result: the work ran on some other thread, and the coroutine came
        // back to the thread that called block_on.
        co_return blocking_thread != main_thread&& std::this_thread::get_id() == main_thread;
    };
    Result<bool> main_ok = block_on(rt, from_main(main_thread));
    ASSERT_TRUE(main_ok.ok());
    EXPECT_TRUE(*main_ok);
}

// Ends without ever suspending, so its result may be ready before anyone joins.
asio::awaitable<int> gives(int v) {
    co_return v;
}
asio::awaitable<int> throws_int() {
    co_await yield_once();
    // Thrown after a suspension, so the exception leaves the task while the executor is running it
    // and must reach the joiner through the handle.
    throw std::runtime_error("boom");
}
asio::awaitable<void> finishes() {
    co_await yield_once();
}
asio::awaitable<void> throws_void() {
    co_await yield_once();
    throw std::logic_error("bad state");
}

TEST(Spawn, JoinReportsTheValueOrAnAbnormalEndAsAnError) {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    struct Case {
        const char* name;
        std::function<asio::awaitable<std::string>()> run;  // "ok:<value>" or "error:<message>"
    };
    // Turns a result into one string, so that values and errors, with or without a type, fit in
    // the same table.
    auto describe_int = [](Result<int> r) {
        return r.ok() ? "ok:" + std::to_string(*r) : "error:" + r.error().message;
    };
    auto describe_void = [](Status s) {
        return s.ok() ? std::string("ok") : "error:" + s.error().message;
    };
    // These lambdas are coroutines that capture by reference, so their closures must outlive the
    // run. The table holds them until the end of the test, and block_on finishes each one before
    // the next starts.
    const std::pair<Case, std::string> cases[] = {
        {{"value",
          [&]() -> asio::awaitable<std::string> {
              // The handle is a temporary; it lives until the whole co_await expression is done,
              // and so for the entire join.
              Result<int> r = co_await spawn(rt.executor(), gives(5)).join();
              co_return describe_int(std::move(r));
          }},
         "ok:5"},
        {{"exception",
          [&]() -> asio::awaitable<std::string> {
              Result<int> r = co_await spawn(rt.executor(), throws_int()).join();
              co_return describe_int(std::move(r));
          }},
         "error:task ended abnormally: boom"},
        {{"void",
          [&]() -> asio::awaitable<std::string> {
              Status s = co_await spawn(rt.executor(), finishes()).join();
              co_return describe_void(std::move(s));
          }},
         "ok"},
        {{"void with exception",
          [&]() -> asio::awaitable<std::string> {
              Status s = co_await spawn(rt.executor(), throws_void()).join();
              co_return describe_void(std::move(s));
          }},
         "error:task ended abnormally: bad state"},
    };
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(c.name);
        Result<std::string> got = block_on(rt, c.run());
        // Covers the outer coroutine only. The fate of the spawned task is in the string compared
        // next.
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, expected);
    }

    // block_on reports an escaping exception the same way.
    Result<int> direct = block_on(rt, throws_int());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message, "task ended abnormally: boom");
}

// Destroying the runtime abandons tasks still waiting (no hang) and frees them: their frames are
// destroyed, so what they held is released, and a later send from a plain thread is harmless.
TEST(Runtime, DestructionAbandonsWaitingTasks) {
    auto [queue_tx, queue_rx] = make_queue<int>();
    auto [timer_alive_tx, timer_alive_rx] = make_oneshot<int>();
    auto [queue_alive_tx, queue_alive_rx] = make_oneshot<int>();
    auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
    // While it exists, the runtime can be found through current(); after the reset below that
    // gives null.
    EXPECT_EQ(current(), rt.get());
    EXPECT_EQ(rt->worker_threads(), 2u);

    // The one-shot sender tells of the frame's end: it is a parameter, so destroying the abandoned
    // frame drops it unused, and the receiver in the test learns of that.
    auto on_timer = [](OneShotSender<int> alive) -> asio::awaitable<void> {
        // An hour is far longer than the test, so the task is still waiting when the runtime goes.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        (void)alive.send(1);
    };
    auto on_queue = [](Receiver<int> rx, OneShotSender<int> alive) -> asio::awaitable<void> {
        std::optional<int> v = co_await rx.receive();
        (void)alive.send(v.value_or(-1));
    };
    JoinHandle<void> timer_task = spawn(rt->executor(), on_timer(std::move(timer_alive_tx)));
    JoinHandle<void> queue_task =
        spawn(rt->executor(), on_queue(std::move(queue_rx), std::move(queue_alive_tx)));
    auto parked = [](Semaphore& never) -> asio::awaitable<void> {
        co_await yield_once();
        Permit p = co_await never.acquire();
    };
    // It has no permits and gets none, so the task that acquires from it cannot finish by itself.
    // It is an object of the test and outlives the frame that refers to it.
    Semaphore never(0);
    JoinHandle<void> permit_task = spawn(rt->executor(), parked(never));
    std::this_thread::sleep_for(20ms);  // let them reach their waits (not needed for correctness)

    // Returns although three tasks are still waiting on a timer, a queue and a semaphore. The
    // checks below depend on their frames being destroyed by the time it is done.
    rt.reset();
    EXPECT_EQ(current(), nullptr);

    // The abandoned frames are gone: the queue's receiver with them, the one-shots unsent.
    EXPECT_EQ(queue_tx.send(5), std::optional<int>(5));
    // The runtime is gone, so a plain context drives the last coroutine. One-shot receivers and
    // join handles can still be awaited there.
    asio::io_context ctx;
    auto check = [](OneShotReceiver<int> a, OneShotReceiver<int> b,
                    JoinHandle<void> h) -> asio::awaitable<void> {
        std::optional<int> va = co_await a.receive();
        std::optional<int> vb = co_await b.receive();
        EXPECT_FALSE(va.has_value());
        EXPECT_FALSE(vb.has_value());
        // A task that was abandoned ends its join with an error, so somebody who waits for it is
        // not left hanging.
        Status s = co_await h.join();
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(s.ok() ? "" : s.error().message, "task was dropped before it ended");
    };
    asio::co_spawn(
        ctx, check(std::move(timer_alive_rx), std::move(queue_alive_rx), std::move(permit_task)),
        asio::detached);
    // Runs until `check` has ended, so its expectations have been evaluated before the test
    // returns even though it was started detached.
    ctx.run();
    (void)timer_task;
    (void)queue_task;
}

}  // namespace
}  // namespace portrayer::runtime
