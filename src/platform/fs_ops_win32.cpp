// File operations on Win32 handles. Paths are handed to the "W" functions in their native UTF-16.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/fs_ops.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

// Owns one Win32 handle and closes it on every way out. The empty state is INVALID_HANDLE_VALUE,
// which CreateFileW returns on failure, and not null. It can be neither copied nor moved, so two
// owners never close the same handle.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    // For callers that wrote and must see a failing close. The member is cleared first, so the
    // destructor does not close the handle a second time, even after an error. Call it only while
    // ok() holds.
    Status close_checked() {
        HANDLE handle = h;
        h = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(handle)) return last_os_error();
        return {};
    }
};

// Other processes may write, rename or delete the file while we hold it open. Reading therefore
// does not keep the content still, which is why the identity is compared again afterwards.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// WriteFile takes a 32-bit length, so larger buffers go out in pieces of at most 1 GiB.
constexpr DWORD kMaxChunk = 1u << 30;

// A handle opened with FILE_FLAG_BACKUP_SEMANTICS may be a file as well as a folder.
Status require_folder(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_os_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return os_error(ERROR_DIRECTORY);
    return {};
}

}  // namespace

// The size only reserves memory; the loop reads until the end of the file, so a file that grows or
// shrinks meanwhile yields what was read. Use read_file_identified where such a change must be
// noticed.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.ok()) return last_os_error();
    std::vector<uint8_t> bytes;
    LARGE_INTEGER size{};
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

namespace {

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301; the size below is joined the same way.
    id.file_id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100-nanosecond intervals since 1601.
    const uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime;
    id.modified_ns = static_cast<int64_t>(ticks) * 100;
    return id;
}

Result<FileIdentity> identity_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_os_error();
    return identity_from(info);
}

// Returning the Handle by value works without a move constructor because the result is built
// directly in the caller's object. The caller checks ok().
Handle open_for_reading(const std::filesystem::path& path) {
    return Handle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// Reads the rest of an open file into `bytes`.
Status read_rest(HANDLE h, std::vector<uint8_t>& bytes) {
    uint8_t buf[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return last_os_error();
        if (n == 0) return {};
        bytes.insert(bytes.end(), buf, buf + n);
    }
}

// Deletes a file this process created unless told to keep it: a failed copy leaves no partial file.
struct DeleteUnlessKept {
    // A reference, so the path must outlive this guard.
    const std::filesystem::path& path;
    bool keep = false;
    ~DeleteUnlessKept() {
        if (!keep) ::DeleteFileW(path.c_str());
    }
};

}  // namespace

// The flag for backup semantics lets a folder be opened as well. Symbolic links are followed, so
// the identity is the target's.
Result<FileIdentity> identity_of(const std::filesystem::path& path) {
    // No access rights: the file's information only, whoever holds it open.
    Handle file(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.ok()) return last_os_error();
    return identity_of_handle(file.h);
}

// Both identities come from the same open handle, so a rename onto the path in between cannot mix
// two files. A change is reported in the flag and the bytes are still returned; the caller decides
// what to do with them.
Result<IdentifiedBytes> read_file_identified(const std::filesystem::path& path) {
    Handle file = open_for_reading(path);
    if (!file.ok()) return last_os_error();
    Result<FileIdentity> before = identity_of_handle(file.h);
    if (!before.ok()) return std::move(before).error();
    IdentifiedBytes read;
    read.identity = *before;
    if (read.identity.size > 0) read.bytes.reserve(static_cast<size_t>(read.identity.size));
    if (Status st = read_rest(file.h, read.bytes); !st) return std::move(st).error();
    Result<FileIdentity> after = identity_of_handle(file.h);
    if (!after.ok()) return std::move(after).error();
    // The byte count is checked too: 1200 bytes read from a file that was 1000 long at the start
    // sets the flag.
    read.changed = !(*after == read.identity) || read.bytes.size() != read.identity.size;
    return read;
}

// The file time is set after the data, then everything is flushed and the copy closed, and only
// then is the source looked at again. Each early return after the creation of the copy deletes it
// through the guard.
Result<FileIdentity> copy_file_durable(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    Handle source = open_for_reading(from);
    if (!source.ok()) return last_os_error();
    BY_HANDLE_FILE_INFORMATION before{};
    if (!::GetFileInformationByHandle(source.h, &before)) return last_os_error();
    // CREATE_NEW: `to` is ours alone, so deleting it on failure never takes another file with it.
    Handle copy(::CreateFileW(to.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!copy.ok()) return last_os_error();
    // Declared after the copy's handle, so on an early return it runs first, while that handle may
    // still be open. FILE_SHARE_DELETE above is what lets the deletion succeed then; the file goes
    // once the handle is closed.
    DeleteUnlessKept cleanup{to};
    uint64_t copied = 0;
    uint8_t buf[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(source.h, buf, sizeof buf, &n, nullptr)) return last_os_error();
        if (n == 0) break;
        // A write may take fewer bytes than asked, so the rest of the buffer is offered again.
        for (DWORD done = 0; done < n;) {
            DWORD w = 0;
            if (!::WriteFile(copy.h, buf + done, n - done, &w, nullptr)) return last_os_error();
            done += w;
        }
        copied += n;
    }
    // Set after the last write, which would move it again.
    if (!::SetFileTime(copy.h, nullptr, nullptr, &before.ftLastWriteTime)) return last_os_error();
    if (!::FlushFileBuffers(copy.h)) return last_os_error();
    if (Status closed = copy.close_checked(); !closed) return std::move(closed).error();
    Result<FileIdentity> after = identity_of_handle(source.h);
    if (!after.ok()) return std::move(after).error();
    const FileIdentity was = identity_from(before);
    // The handle is still the same file, so only size and time need comparing. The copied count
    // catches a read that ended earlier or later than the first size said.
    if (after->size != was.size || after->modified_ns != was.modified_ns || copied != was.size) {
        return Error{"changed while it was copied", {}, nullptr, ErrorKind::changed};
    }
    cleanup.keep = true;
    return was;
}

Result<FileStream> open_truncated(const std::filesystem::path& path) {
    // "N": not inherited.
    FileStream file(::_wfopen(path.c_str(), L"wbN"));
    // The C runtime leaves the Windows error code in _doserrno, and os_error is given Windows
    // codes throughout this code; errno would hold a different numbering.
    if (!file) return os_error(static_cast<int>(_doserrno));
    return file;
}

Result<FileStream> open_appended(const std::filesystem::path& path) {
    FileStream file(::_wfopen(path.c_str(), L"abN"));
    if (!file) return os_error(static_cast<int>(_doserrno));
    return file;
}

// Others may read or delete the file during the call but not open it for writing. Empty input
// skips the loop and still leaves an empty, flushed file.
Status write_file_durable(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return last_os_error();
    size_t done = 0;
    while (done < bytes.size()) {
        // 2.5 GiB go out as requests of 1, 1 and 0.5 GiB when each is written in full.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kMaxChunk));
        DWORD n = 0;
        if (!::WriteFile(file.h, bytes.data() + done, chunk, &n, nullptr)) return last_os_error();
        done += n;
    }
    // Flushed before the close, because closing a handle does not by itself force the data to the
    // disk.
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

// An Error carries no numeric code, so the debug texts are compared. An error wrapped by
// wrap_error has its own message there and no longer matches; test it before wrapping.
bool crosses_file_systems(const Error& error) {
    return error.debug() == os_error(ERROR_NOT_SAME_DEVICE).debug();
}

bool file_not_found(const Error& error) {
    // Windows tells a missing file from a missing folder on the way to it; both count here.
    return error.debug() == os_error(ERROR_FILE_NOT_FOUND).debug() ||
           error.debug() == os_error(ERROR_PATH_NOT_FOUND).debug();
}

namespace {

// The path the system resolves `path` to, every reparse point on the way followed.
Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
    // Reading attributes is enough to ask for the name, and backup semantics allow folders, which
    // the root passed by link_leads_outside is.
    Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) return last_os_error();
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(h.h, text.data(), static_cast<DWORD>(text.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return last_os_error();
        // On success n leaves out the terminator and is below the buffer size; when the buffer is
        // too small, n is the size needed with it. A path of 300 characters first gives 301
        // against 260, then 300 against 301, and is cut to 300.
        if (n < text.size()) {
            text.resize(n);
            return std::filesystem::path(text);
        }
        text.resize(n);
    }
}

}  // namespace

// Compares whole path components, not characters: with the folder "drop", a target in "dropped"
// differs at that component and counts as outside. The result is false only when every component
// of the folder begins the target.
Result<bool> link_leads_outside(const std::filesystem::path& file,
                                const std::filesystem::path& folder) {
    // These are the attributes of the link itself, not of its target, so an ordinary file is
    // answered without being opened.
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_os_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    // Other reparse points (a cloud file's placeholder, deduplicated data) resolve to themselves.
    Result<std::filesystem::path> target = final_path(file);
    if (!target.ok()) return std::move(target).error();
    Result<std::filesystem::path> root = final_path(folder.empty() ? L"." : folder);
    if (!root.ok()) return std::move(root).error();
    // Both come normalised from the same call, so their names compare as they are.
    return std::mismatch(root->begin(), root->end(), target->begin(), target->end()).first !=
           root->end();
}

std::optional<std::string> notice_blind_file_system(const std::filesystem::path& folder) {
    std::error_code ec;
    // A relative folder has no drive or share in its text, so it is made absolute first.
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec) return std::nullopt;
    const std::wstring& text = absolute.native();
    // \\server\share and \\?\UNC\server\share; not \\?\C:\ or \\.\ device paths.
    if (text.starts_with(L"\\\\?\\UNC\\") ||
        (text.starts_with(L"\\\\") && !text.starts_with(L"\\\\?\\") &&
         !text.starts_with(L"\\\\.\\"))) {
        return "UNC path";
    }
    const std::filesystem::path root = absolute.root_path();
    // Catches shares mapped to a drive letter, which look local by name. The root path keeps the
    // trailing backslash that GetDriveTypeW expects.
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
        // Saved at once, before another system call can replace it.
        const DWORD err = ::GetLastError();
        // Only a refusal of write access leads to the existence check; a missing folder, for one,
        // is reported as it is.
        if (err != ERROR_ACCESS_DENIED) return os_error(static_cast<int>(err));
        Handle probe(::CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!probe.ok()) return last_os_error();
        return require_folder(probe.h);
    }
    // The open also succeeds on a plain file, which must fail here with ERROR_DIRECTORY.
    if (Status st = require_folder(dir.h); !st) return st;
    ::FlushFileBuffers(dir.h);  // refused by some file systems; nothing more to do then
    return {};
}

}  // namespace portrayer::platform
