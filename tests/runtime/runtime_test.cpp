#include "runtime/runtime.h"

#include <gtest/gtest.h>

namespace portrayer::runtime {
namespace {

asio::awaitable<int> answer() { co_return 42; }

TEST(Runtime, BlockOnSmoke) {
    Runtime rt;
    auto [tx, rx] = make_queue<int>();
    auto r = block_on(rt, [](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<int> {
        (void)tx.send(1);
        auto h = spawn(current()->executor(), answer());
        auto v = co_await h.join();
        auto got = co_await rx.receive();
        co_return *v + *got + co_await run_blocking([] { return 1; });
    }(std::move(tx), std::move(rx)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 44);
}

}  // namespace
}  // namespace portrayer::runtime
