// The pool's own workers: the crop pipeline with the built-in detector.
// pool.h comes first, as in pool.cpp: Asio decides between aligned_alloc and operator new by a
// library macro that is set only once a standard header has been read, and the frames this file's
// runtime frees are allocated in pool.cpp.
#include "img_proc/pool.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/runtime.h"
#include "test_support.h"

namespace portrayer::img_proc {
namespace {

using namespace test;
using ::testing::Contains;
using ::testing::Not;

asio::awaitable<Result<Reply>> send_to_pool(PoolHandle handle, std::vector<uint8_t> bytes,
                                            std::string path) {
    co_return co_await proc_task(std::move(handle), std::move(bytes), std::move(path),
                                 std::make_shared<const ProcConfig>());
}

Result<Reply> run(asio::awaitable<Result<Reply>> task) {
    runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
    auto result = runtime::block_on(rt, std::move(task));
    if (!result.ok()) throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

TEST(Pool, RealWorkersRunThePipeline) {
    LogCapture log;
    {
        ImgProcWorkersPool pool = ImgProcWorkersPool::create(1);
        PoolHandle handle = pool.handle();
        Result<Reply> text = run(send_to_pool(handle, {'h', 'i'}, "notes.jpg"));
        ASSERT_TRUE(text.ok()) << text.error().message;
        EXPECT_FALSE(text->has_value());

        std::vector<uint8_t> whole = read_corpus("portrait_200.jpg");
        // A file still being copied: no crop of the part that has arrived.
        std::vector<uint8_t> part(whole.begin(), whole.begin() + whole.size() * 6 / 10);
        Result<Reply> half = run(send_to_pool(handle, std::move(part), "half.jpg"));
        ASSERT_TRUE(half.ok()) << half.error().message;
        EXPECT_FALSE(half->has_value());

        Result<Reply> photo = run(send_to_pool(handle, std::move(whole), "portrait_200.jpg"));
        ASSERT_TRUE(photo.ok()) << photo.error().message;
        ASSERT_TRUE(photo->has_value());
        const JpegInfo info = inspect_jpeg(**photo);
        EXPECT_EQ(info.frame_marker, 0xC0);
        EXPECT_GT(info.width, 0);
        handle.reset();
        pool.close();
    }
    const std::vector<std::string> lines = img_proc_lines(log);
    // Each failure line names its picture; the half picture fails before it is measured.
    EXPECT_THAT(lines, Contains("warning portrayer::img_proc img proc worker: img proc failed: "
                                "The image format could not be determined: [notes.jpg]"));
    EXPECT_THAT(lines, Contains("warning portrayer::img_proc img proc worker: img proc failed: "
                                "Premature end of JPEG file: [half.jpg]"));
    EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("[half.jpg] "))));
    EXPECT_THAT(lines, Contains("debug portrayer::img_proc [portrait_200.jpg] size: 200 200"));
    EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("join error"))));
}

}  // namespace
}  // namespace portrayer::img_proc
