// Win32 error codes as error values, and UTF-8 text at the Win32 boundary.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "platform/fs_ops.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/program_args.h"
#include "platform/terminal.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace portrayer::platform {
namespace {

using test_support::TempDir;

// Several codes may share one kind, as codes 2 and 3 do with NotFound, and a code with no kind of
// its own, such as a sharing or lock violation, gives Uncategorized. A new mapping needs its row
// here.
TEST(OsErrorWin32, KindsOfWin32Codes) {
    struct Case {
        DWORD code;
        const char* kind;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "NotFound"},
        {ERROR_PATH_NOT_FOUND, "NotFound"},
        {ERROR_ACCESS_DENIED, "PermissionDenied"},
        {ERROR_ALREADY_EXISTS, "AlreadyExists"},
        {ERROR_FILE_EXISTS, "AlreadyExists"},
        {ERROR_SHARING_VIOLATION, "Uncategorized"},
        {ERROR_DIRECTORY, "NotADirectory"},
        {ERROR_DIR_NOT_EMPTY, "DirectoryNotEmpty"},
        {ERROR_NOT_SAME_DEVICE, "CrossesDevices"},
        {ERROR_DISK_FULL, "StorageFull"},
        {ERROR_INVALID_PARAMETER, "InvalidInput"},
        {ERROR_WRITE_PROTECT, "ReadOnlyFilesystem"},
        {ERROR_FILENAME_EXCED_RANGE, "InvalidFilename"},
        {ERROR_LOCK_VIOLATION, "Uncategorized"},
    };
    // The code is printed on a mismatch because the loop gives no other hint of which row failed.
    for (const auto& c : cases) EXPECT_EQ(os_error_kind(int(c.code)), c.kind) << c.code;
}

// Plain "<system message> (os error <code>)", debug Os { code, kind, message }; the message is the
// system's, without its line break.
void expect_forms(const Error& e, int code, const char* kind) {
    // The expected text is built around the message the system gives now, so the checks hold in
    // whatever language Windows speaks. For code 2 the plain form must end in " (os error 2)" and
    // the debug form must start with "Os { code: 2, kind: NotFound".
    const std::string msg = os_error_message(code);
    // Must stop here when empty, since back() on an empty string is undefined. The assertion
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(msg.empty());
    EXPECT_NE(msg.back(), '\n');
    EXPECT_NE(msg.back(), '\r');
    // rfind from position 0 can match only at the start, so npos means the text does not begin
    // with that placeholder.
    EXPECT_EQ(msg.rfind("OS Error", 0), std::string::npos)
        << "no system message for " << code << ": " << msg;
    EXPECT_EQ(e.plain(), msg + " (os error " + std::to_string(code) + ")");
    EXPECT_EQ(e.debug(), "Os { code: " + std::to_string(code) + ", kind: " + kind +
                             ", message: \"" + msg + "\" }");
}

TEST(OsErrorWin32, FormsOfAMissingFileAndADeniedAccess) {
    TempDir dir;
    // The parent folder exists and only the last name is missing, which makes this code 2 rather
    // than ERROR_PATH_NOT_FOUND.
    auto missing = read_file(dir.path / "missing.jpg");
    ASSERT_FALSE(missing.ok());
    expect_forms(missing.error(), ERROR_FILE_NOT_FOUND, "NotFound");

    // A folder cannot be opened as a file for writing.
    fs::create_directory(dir.path / "folder");
    auto denied = write_file_durable(dir.path / "folder", std::string_view("x"));
    ASSERT_FALSE(denied.ok());
    expect_forms(denied.error(), ERROR_ACCESS_DENIED, "PermissionDenied");

    // A file held open without sharing cannot be opened again.
    ASSERT_TRUE(write_file_durable(dir.path / "held.jpg", std::string_view("x")).ok());
    // Share mode 0 refuses every further open while this handle lives, so it has to stay open
    // across the read_file call. It is closed before the result is asserted, so a failed assertion
    // cannot leave the file locked when the folder is cleaned up.
    HANDLE held = ::CreateFileW((dir.path / "held.jpg").c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto shared = read_file(dir.path / "held.jpg");
    ::CloseHandle(held);
    ASSERT_FALSE(shared.ok());
    expect_forms(shared.error(), ERROR_SHARING_VIOLATION, "Uncategorized");
}

TEST(OsErrorWin32, FromStandardErrorCodes) {
    // An error code in the system category already holds a Win32 number, here 5, and keeps it. The
    // errno case after it arrives in the generic category, where ENOENT is 2, the same number as
    // ERROR_FILE_NOT_FOUND.
    expect_forms(from_error_code(std::error_code(ERROR_ACCESS_DENIED, std::system_category())),
                 ERROR_ACCESS_DENIED, "PermissionDenied");
    // MinGW's std::filesystem reports errno values.
    expect_forms(from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)),
                 ERROR_FILE_NOT_FOUND, "NotFound");
    std::error_code ec;
    (void)fs::file_size(fs::temp_directory_path() / "portrayer-surely-missing", ec);
    ASSERT_TRUE(ec);
    // A prefix check: whichever category the standard library chose for ec, code and kind must
    // come out the same. The message is left open.
    EXPECT_EQ(from_error_code(ec).debug().rfind("Os { code: 2, kind: NotFound", 0), 0u)
        << from_error_code(ec).debug();
}

TEST(PathText, Utf8NamesReachTheFileSystemAsUtf16) {
    const std::string name =
        "portr\xC3\xA4t \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7.jpg";  // "porträt 日本 📷.jpg"
    const fs::path p = path_from_utf8(name);
    // wchar_t has 16 bits on Windows, so U+1F4F7 is held as the surrogate pair D83D DCF7 while its
    // UTF-8 form takes four bytes.
    EXPECT_TRUE(p.native() == L"portr\u00e4t \u65e5\u672c \U0001F4F7.jpg");
    EXPECT_EQ(path_to_utf8(p), name);

    TempDir dir;
    ASSERT_TRUE(write_file_durable(dir.path / p, std::string_view("x")).ok());
    size_t found = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        EXPECT_EQ(path_to_utf8(entry.path().filename()), name);
        ++found;
    }
    // Without this count, an empty listing would pass, as the loop's check would never run.
    EXPECT_EQ(found, 1u);
}

TEST(PathText, AnUnpairedSurrogateHasNoExactText) {
    const fs::path lone_high(std::wstring(L"photo") + wchar_t(0xD83D) + L".jpg");
    const fs::path lone_low(std::wstring(L"photo") + wchar_t(0xDC37) + L".jpg");
    EXPECT_FALSE(path_to_utf8_exact(lone_high).has_value());
    EXPECT_FALSE(path_to_utf8_exact(lone_low).has_value());
    // The lossy form still gives text, for messages.
    EXPECT_EQ(path_to_utf8(lone_high), "photo\xEF\xBF\xBD.jpg");
    EXPECT_EQ(path_to_utf8_exact(fs::path(L"M\u00fcller \U0001F4F7.jpg")),
              "M\xC3\xBCller \xF0\x9F\x93\xB7.jpg");
    EXPECT_EQ(path_to_utf8_exact(fs::path()), "");
}

TEST(ProgramArgs, Utf16ArgumentsBecomeUtf8WithoutTheProgramName) {
    std::wstring program = L"portrayer.exe", verbose = L"--verbose",
                 src = L"C:\\Fotos\\M\u00fcller", dst = L"D:\\\u65e5\u672c";
    // The pointers borrow the buffers of the strings above, which must outlive the calls, and the
    // array ends in a null like a real argv.
    wchar_t* argv[] = {program.data(), verbose.data(), src.data(), dst.data(), nullptr};
    EXPECT_EQ(utf8_arguments(4, argv),
              (std::vector<std::string>{"--verbose", "C:\\Fotos\\M\xC3\xBCller",
                                        "D:\\\xE6\x97\xA5\xE6\x9C\xAC"}));
    EXPECT_TRUE(utf8_arguments(1, argv).empty());
    // With argc 0 there is not even a program name to skip, and argc - 1 would be negative.
    EXPECT_TRUE(utf8_arguments(0, argv).empty());
}

TEST(TerminalColours, OnAConsoleVirtualTerminalProcessingIsTurnedOn) {
    TempDir dir;
    Result<FileStream> file = open_truncated(dir.path / "out.txt");
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(enable_terminal_colours(file->get()));
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    // The descriptor takes over the pipe handle and the stream takes over the descriptor, so only
    // the read end is closed by hand.
    FileStream pipe(::_fdopen(::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0), "w"));
    ASSERT_TRUE(pipe);
    EXPECT_FALSE(enable_terminal_colours(pipe.get()));
    ::CloseHandle(read_end);

    // The test's console (its standard output when that is one), with virtual-terminal processing
    // off to begin with.
    DWORD mode = 0;
    // This fails when standard output is redirected. A process can have only one console, so the
    // old one is given up before a new one is allocated.
    if (!::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        ::FreeConsole();
        ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    }
    // CONOUT$ reaches the console even when standard output goes elsewhere. Read access is needed
    // as well, because the mode calls below require it.
    const HANDLE handle =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << ::GetLastError();
    FileStream console(::_fdopen(::_open_osfhandle(reinterpret_cast<intptr_t>(handle), 0), "w"));
    ASSERT_TRUE(console);
    if (!::GetConsoleMode(handle, &mode)) {
        // wine without a terminal gives a console that answers no mode requests: no colours then.
        EXPECT_FALSE(enable_terminal_colours(console.get()));
        GTEST_SKIP() << "this console has no modes (wine without a terminal)";
    }
    // Clearing the flag first makes sure that finding it set afterwards is the work of
    // enable_terminal_colours.
    ASSERT_TRUE(::SetConsoleMode(handle, mode & ~DWORD(ENABLE_VIRTUAL_TERMINAL_PROCESSING)));
    EXPECT_TRUE(enable_terminal_colours(console.get()));
    // Read back from the console, so that a return of true alone does not pass.
    ASSERT_TRUE(::GetConsoleMode(handle, &mode));
    EXPECT_NE(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    EXPECT_TRUE(enable_terminal_colours(console.get()));  // already on
    ::SetConsoleMode(handle, mode);
}

}  // namespace
}  // namespace portrayer::platform
