// File operations on Win32 handles. Paths are handed to the "W" functions in their native UTF-16.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fs_ops.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

// Owns one Win32 handle and closes it when it goes out of scope. CreateFileW reports failure as
// INVALID_HANDLE_VALUE, not null, so that value stands for "nothing to close".
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    Status close_checked() {
        HANDLE handle = h;
        // Cleared first, so that the destructor does not close the handle a second time, even when
        // CloseHandle fails.
        h = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(handle)) return last_os_error();
        return {};
    }
};

// Lets others go on reading, writing, renaming and deleting the file or folder while it is open
// here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// WriteFile takes its length as a 32-bit DWORD, so long data goes out in pieces of at most 1 GiB:
// 2.5 GiB becomes 1, 1 and 0.5 GiB.
constexpr DWORD kMaxChunk = 1u << 30;

// A handle opened with FILE_FLAG_BACKUP_SEMANTICS may be a file as well as a folder.
Status require_folder(HANDLE h) {
    // The attributes are asked of the open handle, not the path, so the answer concerns the very
    // object that was opened even if the name now leads elsewhere.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_os_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return os_error(ERROR_DIRECTORY);
    return {};
}

}  // namespace

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.ok()) return last_os_error();
    std::vector<uint8_t> bytes;
    LARGE_INTEGER size{};
    // Only a hint for the reservation: when the size cannot be had or is 0, the loop below still
    // reads to the end.
    if (::GetFileSizeEx(file.h, &size) && size.QuadPart > 0)
        bytes.reserve(static_cast<size_t>(size.QuadPart));
    uint8_t buf[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.h, buf, sizeof buf, &n, nullptr)) return last_os_error();
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

Result<FileStream> open_truncated(const std::filesystem::path& path) {
    // "N": not inherited.
    FileStream file(::_wfopen(path.c_str(), L"wbN"));
    // _doserrno holds the Win32 code behind the C library's failure, the same kind of number that
    // os_error gets elsewhere in this file; errno would be from another numbering.
    if (!file) return os_error(static_cast<int>(_doserrno));
    return file;
}

Result<FileStream> open_appended(const std::filesystem::path& path) {
    FileStream file(::_wfopen(path.c_str(), L"abN"));
    if (!file) return os_error(static_cast<int>(_doserrno));
    return file;
}

Status write_file_durable(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    // Writing is not shared, so nobody else can open the file for writing until it is closed;
    // reading, renaming and deleting stay possible.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return last_os_error();
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kMaxChunk));
        DWORD n = 0;
        if (!::WriteFile(file.h, bytes.data() + done, chunk, &n, nullptr)) return last_os_error();
        // Advances by what was really written, which may be less than the chunk asked for.
        done += n;
    }
    // FlushFileBuffers needs the handle still open for writing, hence before the close.
    if (!::FlushFileBuffers(file.h)) return last_os_error();
    return file.close_checked();
}

Status write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_durable(
        path,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // No MOVEFILE_COPY_ALLOWED: a rename that would need a copy (another volume) fails.
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_os_error();
    }
    return {};
}

bool crosses_file_systems(const Error& error) {
    // Looks only at the outermost debug text, so the error must be tested as rename_replace
    // returned it, before any wrapping.
    return error.debug() == os_error(ERROR_NOT_SAME_DEVICE).debug();
}

std::optional<std::string> notice_blind_file_system(const std::filesystem::path& folder) {
    std::error_code ec;
    // A relative path names neither drive nor share; made absolute, it shows which one holds it.
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) return std::nullopt;
    const std::wstring& text = absolute.native();
    // \\server\share and \\?\UNC\server\share; not \\?\C:\ or \\.\ device paths.
    if (text.starts_with(L"\\\\?\\UNC\\") ||
        (text.starts_with(L"\\\\") && !text.starts_with(L"\\\\?\\") &&
         !text.starts_with(L"\\\\.\\"))) {
        return "UNC path";
    }
    // For Z:\photos\in this is Z:\, with the trailing backslash that GetDriveTypeW expects. A
    // mapped network drive looks like a local path and is told apart only by this call.
    const std::filesystem::path root = absolute.root_path();
    if (!root.empty() && ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) return "network drive";
    return std::nullopt;
}

Status sync_folder(const std::filesystem::path& folder) {
    const std::filesystem::path name = folder.empty() ? std::filesystem::path(L".") : folder;
    // A folder handle can be flushed only when it was opened for writing, which the system may
    // refuse; renames are written through already, so the folder's existence is what counts.
    Handle dir(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.ok()) {
        // Saved at once, before another call can overwrite it. Only a refusal of access leads to
        // the probe below; a missing folder, for example, is reported as the error it is.
        const DWORD err = ::GetLastError();
        if (err != ERROR_ACCESS_DENIED) return os_error(static_cast<int>(err));
        // Asking for no access rights still allows the attributes to be queried, so this can
        // succeed where opening for writing was refused. Without FILE_FLAG_BACKUP_SEMANTICS a
        // folder cannot be opened at all.
        Handle probe(::CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!probe.ok()) return last_os_error();
        return require_folder(probe.h);
    }
    // Checked before the flush, because a plain file would open and flush just as well; it yields
    // ERROR_DIRECTORY instead.
    if (Status st = require_folder(dir.h); !st) return st;
    ::FlushFileBuffers(dir.h);  // refused by some file systems; nothing more to do then
    return {};
}

}  // namespace portrayer::platform
