#include "coordinator/mover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "runtime/runtime.h"
#include "test_support.h"

namespace portrayer::coordinator {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct Mover : ::testing::Test {
    runtime::Runtime rt{runtime::RuntimeOptions{2, 8}};
    test_support::TempDir dir;
    test_support::LogCapture log;
    fs::path src = dir.path / "src";

    void SetUp() override { fs::create_directories(src); }

    // A picture in the source folder and its task under a configuration naming `fails_folder`.
    Task picture(const std::string& name, const std::string& content,
                 std::optional<std::string> fails_folder) {
        test_support::write_text(src / name, content);
        ProcConfig config;
        config.fails_folder = std::move(fails_folder);
        return Task{name, src / name, dir.path / "dst" / name,
                    std::make_shared<const ProcConfig>(config)};
    }

    void run(std::vector<Task> tasks) {
        auto [tx, rx] = runtime::make_queue<Task>();
        for (auto& t : tasks) ASSERT_FALSE(tx.send(std::move(t)));
        { auto drop = std::move(tx); }
        auto body = [](asio::any_io_executor ex,
                       runtime::Receiver<Task> rx) -> asio::awaitable<void> {
            auto handle = runtime::spawn(ex, run_unprocessed_mover(std::move(rx)));
            Status ended = co_await handle.join();
            EXPECT_TRUE(ended.ok());
        };
        ASSERT_TRUE(runtime::block_on(rt, body(rt.executor(), std::move(rx))).ok());
    }
};

TEST_F(Mover, WithoutFailsFolderThePictureStaysAndNothingIsLogged) {
    run({picture("a.jpg", "a", std::nullopt)});
    EXPECT_TRUE(fs::exists(src / "a.jpg"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Mover, MovesIntoAnExistingFolderReplacingAFileOfTheSameName) {
    const fs::path fails = dir.path / "fails";
    fs::create_directory(fails);
    test_support::write_text(fails / "a.jpg", "older");
    Task first = picture("a.jpg", "first", fails.string());
    run({std::move(first)});
    EXPECT_EQ(test_support::read_text(fails / "a.jpg"), "first");
    // A second picture of the same name replaces the first.
    run({picture("a.jpg", "second", fails.string())});
    EXPECT_EQ(test_support::read_text(fails / "a.jpg"), "second");
    EXPECT_FALSE(fs::exists(src / "a.jpg"));
    const std::string line = "INFO move uprocessed file: " + (src / "a.jpg").string() + " -> " +
                             (fails / "a.jpg").string();
    EXPECT_THAT(log.lines(), ElementsAre(line, line));
}

TEST_F(Mover, MissingFolderIsNeitherCreatedNorFatal) {
    const fs::path fails = dir.path / "no-such-folder";
    run({picture("a.jpg", "a", fails.string()), picture("b.jpg", "b", fails.string())});
    EXPECT_TRUE(fs::exists(src / "a.jpg"));
    EXPECT_TRUE(fs::exists(src / "b.jpg"));
    EXPECT_FALSE(fs::exists(fails));
    auto failed = [&](const char* name) {
        return "ERROR move uprocessed file failed: " + (src / name).string() + " -> " +
               (fails / name).string() + " [" +
               test_support::os_error_text(test_support::kFolderMissing) + "]";
    };
    EXPECT_THAT(log.lines(), ElementsAre(failed("a.jpg"), failed("b.jpg")));
}

TEST_F(Mover, RelativeFailsFolderCountsFromTheWorkingFolder) {
    const fs::path work = dir.path / "work";
    fs::create_directories(work / "fails");
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    run({picture("a.jpg", "a", "fails")});
    fs::current_path(previous);
    EXPECT_EQ(test_support::read_text(work / "fails" / "a.jpg"), "a");
    EXPECT_THAT(log.lines(), ElementsAre("INFO move uprocessed file: " + (src / "a.jpg").string() +
                                         " -> " + (fs::path("fails") / "a.jpg").string()));
}

}  // namespace
}  // namespace portrayer::coordinator
