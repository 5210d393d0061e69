// Intake: which files of the source folder become tasks, from the scan and from watcher events.
#include "portrayer/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace portrayer {
namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() /
               ("portrayer-intake-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void touch(const fs::path& path) {
    std::ofstream(path, std::ios::binary) << "x";
}

// A picture name that cannot be written as UTF-8 text: an unpaired surrogate on Windows, a byte
// that starts no UTF-8 sequence elsewhere. Both file systems accept it.
fs::path name_without_text() {
#ifdef _WIN32
    return fs::path(std::wstring(L"lone") + wchar_t(0xD800) + L".jpg");
#else
    return fs::path("lone\xFF.jpg");
#endif
}

std::vector<std::string> names_sent(runtime::Receiver<coordinator::Task>& rx) {
    std::vector<std::string> names;
    while (std::optional<coordinator::Task> task = rx.receive_blocking()) {
        names.push_back(task->img_name);
    }
    return names;
}

// Such a name is skipped without a word; it ends neither the scan nor the watcher thread, and the
// pictures around it still become tasks.
TEST(Intake, ANameThatCannotBeTextIsSkippedAndIntakeGoesOn) {
    TempDir src, dst;
    touch(src.path / "before.jpg");
    touch(src.path / name_without_text());
    touch(src.path / "after.PNG");
    touch(src.path / "notes.txt");
    const SharedProcConfig config = std::make_shared<const ProcConfig>();

    {
        auto rt = runtime::Runtime::build();
        ASSERT_TRUE(rt.ok());
        auto [task_tx, task_rx] = runtime::make_queue<coordinator::Task>();
        auto scanning = scan_source_folder(src.path, dst.path, config, task_tx);
        auto scanned = runtime::block_on(**rt, std::move(scanning));
        ASSERT_TRUE(scanned.ok());
        EXPECT_TRUE(scanned->ok()) << scanned->error().long_form();
        { auto dropped = std::move(task_tx); }
        std::vector<std::string> names = names_sent(task_rx);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"after.PNG", "before.jpg"}));
    }

    auto [event_tx, event_rx] = runtime::make_queue<platform::FsEvent>();
    auto [task_tx, task_rx] = runtime::make_queue<coordinator::Task>();
    std::thread watcher_thread(run_watcher_thread, std::move(event_rx), dst.path, config,
                               std::move(task_tx));
    for (const fs::path& name :
         {fs::path("before.jpg"), name_without_text(), fs::path("after.PNG")}) {
        (void)event_tx.send(platform::FsEvent{platform::FsEventKind::written, src.path / name});
    }
    { auto dropped = std::move(event_tx); }  // the thread ends once it has taken every event
    watcher_thread.join();
    EXPECT_EQ(names_sent(task_rx), (std::vector<std::string>{"before.jpg", "after.PNG"}));
}

}  // namespace
}  // namespace portrayer
