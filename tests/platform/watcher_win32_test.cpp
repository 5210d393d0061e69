// The directory watcher on ReadDirectoryChangesW: what only Windows has (copies by the system,
// short names, the system's event buffer overflowing).
#include "platform/watcher_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "watcher_fixture.h"

namespace portrayer::platform::watcher_testing {
namespace {

TEST_F(WatcherTest, CopiedInAndMovedInAreCreated) {
    write_file(outside.path / "copy.jpg", std::string(256 * 1024, 'c'));
    write_file(outside.path / "move.jpg", "m");
    ASSERT_TRUE(
        ::CopyFileW((outside.path / "copy.jpg").c_str(), (dir.path / "copy.jpg").c_str(), TRUE));
    ASSERT_TRUE(
        ::MoveFileExW((outside.path / "move.jpg").c_str(), (dir.path / "move.jpg").c_str(), 0));
    auto events = summary(settle());
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Expected{{FsEventKind::created, dir.path / "copy.jpg"},
                                {FsEventKind::created, dir.path / "move.jpg"}}));
}

// While the sink holds the watcher's thread, far more changes happen than the system's buffer
// holds: the next read reports the overflow, and the watcher reads on.
TEST(WatcherWin32, OverflowedBufferIsReportedAndWatchingGoesOn) {
    TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::vector<FsEvent> events;
    auto w = DirWatcher::create(std::chrono::milliseconds(kDelay), [&](FsEvent ev) {
        std::unique_lock lock(mu);
        const bool first = events.empty();
        events.push_back(std::move(ev));
        cv.notify_all();
        if (first) {
            holding = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
    });
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->watch(dir.path).ok());
    write_file(dir.path / "first.jpg", "x");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return holding; }));
    }
    // About 230 bytes of notice per file: some 230 kB for 64 kB of buffer.
    const std::string stem(100, 'n');
    for (int i = 0; i < 1000; ++i) write_file(dir.path / (stem + std::to_string(i) + ".jpg"), "");
    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    std::unique_lock lock(mu);
    // The overflow is reported first; a change after it is reported again.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] {
        return std::any_of(events.begin(), events.end(),
                           [](const FsEvent& e) { return e.kind == FsEventKind::rescan; });
    }));
    lock.unlock();
    write_file(dir.path / "after.jpg", "x");
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] {
        return std::any_of(events.begin(), events.end(),
                           [&](const FsEvent& e) { return e.path == dir.path / "after.jpg"; });
    }));
}

TEST(WatcherWin32, ShortNamesOfNoticesBecomeLongNames) {
    TempDir dir;
    const std::wstring long_name = L"portrait of M\u00fcller.jpeg";
    write_file(dir.path / long_name, "x");
    std::wstring short_path(MAX_PATH, L'\0');
    const DWORD n =
        ::GetShortPathNameW((dir.path / long_name).c_str(), short_path.data(), MAX_PATH);
    ASSERT_GT(n, 0u) << ::GetLastError();
    short_path.resize(n);
    const std::wstring short_name = fs::path(short_path).filename().native();
    ASSERT_NE(short_name, long_name);
    ASSERT_NE(short_name.find(L'~'), std::wstring::npos) << fs::path(short_name);

    EXPECT_EQ(long_file_name(dir.path, short_name), long_name);
    EXPECT_EQ(long_file_name(dir.path, long_name), long_name);
    // Gone already (removed, or renamed away): the name as the notice gave it.
    EXPECT_EQ(long_file_name(dir.path, L"GONE~1.JPG"), L"GONE~1.JPG");
}

// Change records as a read returns them, built by hand: the header (next offset, action, name
// length in bytes), the UTF-16 name, padding to a DWORD.
struct RecordBytes {
    std::vector<uint8_t> bytes;

    // Appends a record; `next` is its NextEntryOffset as written (0 for the last).
    size_t add(DWORD next, DWORD action, std::wstring_view name,
               std::optional<DWORD> name_bytes = std::nullopt) {
        const size_t at = bytes.size();
        const DWORD length = name_bytes.value_or(static_cast<DWORD>(name.size() * sizeof(wchar_t)));
        for (DWORD v : {next, action, length}) append(&v, sizeof v);
        append(name.data(), name.size() * sizeof(wchar_t));
        while (bytes.size() % sizeof(DWORD) != 0) bytes.push_back(0);
        return at;
    }
    // The NextEntryOffset of the record at `at` pointing to the record after it.
    void link(size_t at) {
        const DWORD next = static_cast<DWORD>(bytes.size() - at);
        std::memcpy(bytes.data() + at, &next, sizeof next);
    }
    void append(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};

TEST(WatcherWin32, ChangeRecordsAreReadWithinTheBytesReturned) {
    RecordBytes good;
    const size_t first = good.add(0, FILE_ACTION_RENAMED_OLD_NAME, L"a.jpg");
    good.link(first);
    const size_t second = good.add(0, FILE_ACTION_RENAMED_NEW_NAME, L"b\u00e9.jpg");
    good.link(second);
    good.add(0, FILE_ACTION_ADDED, L"");
    EXPECT_EQ(parse_change_records(good.bytes),
              (std::vector<ChangeRecord>{{FILE_ACTION_RENAMED_OLD_NAME, L"a.jpg"},
                                         {FILE_ACTION_RENAMED_NEW_NAME, L"b\u00e9.jpg"},
                                         {FILE_ACTION_ADDED, L""}}));

    // Each buffer below is refused whole. It lies at the end of a page followed by one that may
    // not be read, so a read past its end would end the test.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back(
        {"a header cut short", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + 8)});
    {
        RecordBytes b;
        b.add(0, FILE_ACTION_ADDED, L"x.jpg", 0xFFFFFFF0);
        cases.push_back({"a name longer than the bytes", b.bytes});
    }
    {
        RecordBytes b;
        b.add(0, FILE_ACTION_ADDED, L"x.jpg", 14);
        cases.push_back({"a name two bytes past the end", b.bytes});
    }
    {
        RecordBytes b;
        b.add(static_cast<DWORD>(-4), FILE_ACTION_ADDED, L"x.jpg");
        cases.push_back({"a next offset that would wrap", b.bytes});
    }
    {
        RecordBytes b;
        const size_t at = b.add(0, FILE_ACTION_ADDED, L"x.jpg");
        b.link(at);  // points at the end: no record there
        cases.push_back({"a next offset at the end", b.bytes});
    }
    {
        RecordBytes b;
        b.add(4, FILE_ACTION_ADDED, L"x.jpg");
        b.add(0, FILE_ACTION_ADDED, L"y.jpg");
        cases.push_back({"a next offset inside the record's own name", b.bytes});
    }
    {
        std::vector<uint8_t> cut = good.bytes;
        cut.resize(cut.size() - 8);  // the last record's header, cut short
        cases.push_back({"a last record cut short", cut});
    }
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    auto* pages = static_cast<uint8_t*>(
        ::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old_protection = 0;
    ASSERT_TRUE(::VirtualProtect(pages + page, page, PAGE_NOACCESS, &old_protection));
    for (const Case& c : cases) {
        uint8_t* at = pages + page - c.bytes.size();
        std::copy(c.bytes.begin(), c.bytes.end(), at);
        EXPECT_EQ(parse_change_records(std::span(at, c.bytes.size())), std::nullopt) << c.what;
    }
    ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace portrayer::platform::watcher_testing
