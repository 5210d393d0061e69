// The encoder when memory runs out: its output buffer cannot grow. This program replaces the global
// operator new so that large requests can be refused on demand; it holds nothing else, since every
// allocation of the process goes through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

#include "img_proc/codec.h"

namespace {

// Requests of at least this many bytes fail.
std::atomic<size_t> g_refused_from{std::numeric_limits<size_t>::max()};

}  // namespace

void* operator new(size_t size) {
    if (size >= g_refused_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace portrayer::img_proc {
namespace {

using ::testing::HasSubstr;

// Noise compresses badly: its JPEG outgrows the encoder's first 64 KiB buffer.
Image noise(uint32_t side) {
    Image image{side, side, 3, std::vector<uint8_t>(size_t{side} * side * 3)};
    std::mt19937 random(7);
    for (uint8_t& byte : image.pixels) byte = static_cast<uint8_t>(random());
    return image;
}

// The failure is an error for that picture (the library's message), and nothing is left behind:
// under LeakSanitizer an exception object abandoned by a jump out of its handler is a leak.
TEST(EncodeOutOfMemory, AnOutputBufferThatCannotGrowFailsThatPictureOnly) {
    const Image image = noise(256);
    const size_t first_buffer = 64 * 1024;
    for (const size_t refused_from : {first_buffer, 2 * first_buffer}) {
        g_refused_from = refused_from;
        Result<std::vector<uint8_t>> refused = encode_jpeg(image, 94);
        g_refused_from = std::numeric_limits<size_t>::max();
        ASSERT_FALSE(refused.ok()) << refused_from;
        EXPECT_THAT(refused.error().message, HasSubstr("Insufficient memory")) << refused_from;
    }
    Result<std::vector<uint8_t>> after = encode_jpeg(image, 94);
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_GT(after->size(), 2 * first_buffer);
}

}  // namespace
}  // namespace portrayer::img_proc
