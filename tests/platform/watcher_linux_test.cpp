// The inotify watcher: what only POSIX has.
#include <gtest/gtest.h>

#include "watcher_fixture.h"

namespace portrayer::platform::watcher_testing {
namespace {

TEST(WatcherLinux, WatchingADeviceFails) {
    Collected got;
    auto w = DirWatcher::create(100ms, got.sink());
    ASSERT_TRUE(w.ok());
    // The device exists, so it is refused for its type, with a message that carries no system
    // error code.
    auto device = w->watch("/dev/null");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().message, "Input watch path is neither a file nor a directory.");
    TempDir dir;
    // A path that does not exist gives the system's text instead, with ENOENT, 2, as its code.
    auto missing = w->watch(dir.path / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace portrayer::platform::watcher_testing
