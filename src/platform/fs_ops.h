// Blocking file operations with errors as values (operating-system errors). Callers on the runtime
// run them through runtime::run_blocking.
//
// Durable commit, as used for every output and list: write_file_durable(tmp) -> rename_replace(tmp,
// final) -> sync_folder(final's folder). Data reaches the disk before the name that exposes it, so
// a power cut never leaves an empty or partial file under a final name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace portrayer::platform {

// The whole content of a file.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// One version of one file: the file itself (device and file number; on Windows the volume serial
// number and the file index) and its size and last write time. A rename onto the name changes the
// file, a rewrite in place its size or time, so a step that is about to replace, move or remove a
// user's picture compares the identity it read with the one there now.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file_id = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;  // since the platform's epoch; compared, never shown
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file a path names now (a symbolic link counts as its target).
Result<FileIdentity> identity_of(const std::filesystem::path& path);

// A file's whole content with the identity of the open file before it was read; `changed` when
// the file's size or time differed after reading (it was being written meanwhile).
struct IdentifiedBytes {
    std::vector<uint8_t> bytes;
    FileIdentity identity;
    bool changed = false;
};
Result<IdentifiedBytes> read_file_identified(const std::filesystem::path& path);

// Copies the file `from` names, read through one open handle, to the new file `to`: its bytes,
// permission bits, owner and group where the process may set them, and its modification time;
// flushed to the disk. Returns the identity of `from` as it was copied. When `from` changed while
// it was copied (size or time), fails with "changed while it was copied" and removes `to`; on
// any other failure `to` is removed too.
Result<FileIdentity> copy_file_durable(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

struct FileStreamCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using FileStream = std::unique_ptr<std::FILE, FileStreamCloser>;

// Opens a file for writing as a stdio stream, creating it or emptying an existing one; the stream
// is not inherited by child processes. Bytes are written as given (no newline translation).
Result<FileStream> open_truncated(const std::filesystem::path& path);
// The same, keeping an existing file's content: every write goes to its end.
Result<FileStream> open_appended(const std::filesystem::path& path);

// Creates or truncates the file, writes all bytes and flushes them to the disk (fsync,
// FlushFileBuffers) before returning. A file left by a failed call may be partial; it is never
// under a final name.
Status write_file_durable(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Status write_file_durable(const std::filesystem::path& path, std::string_view bytes);

// Renames a file, replacing an existing file of the target name in one step; never copies, so a
// target on another volume fails. On Windows the rename is written through to the disk before the
// call returns.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// True when `error` is rename_replace's refusal to cross file systems (EXDEV, or on Windows
// ERROR_NOT_SAME_DEVICE): the move has to be a copy then.
bool crosses_file_systems(const Error& error);

// True when `error` says that the file, or a folder on its path, does not exist (ENOENT; on
// Windows ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
bool file_not_found(const Error& error);

// True when `file` is a symbolic link (on Windows any reparse point) whose final target lies
// outside `folder` and the folders below it: a drop folder must not hand over what its writers
// could not read themselves. False for a file that is no link, or a link that stays within.
// Fails when the link cannot be followed (it was removed or changed meanwhile).
Result<bool> link_leads_outside(const std::filesystem::path& file,
                                const std::filesystem::path& folder);

// The kind of file system holding `folder` when it is one whose change notices miss changes made
// elsewhere (from another machine, or under a FUSE mount): "NFS", "SMB", "CIFS", "SMB2", "FUSE"
// (virtiofs too), "9p", "Ceph", "AFS", "kAFS", "Lustre", "NCP", "Coda", "vboxsf", "GFS2",
// "OCFS2", "GPFS" by the Linux file system's magic number; on Windows "UNC path" or "network
// drive". Nothing for a local file system, or when it cannot be told.
std::optional<std::string> notice_blind_file_system(const std::filesystem::path& folder);

// Flushes a folder's entries (creations, renames) to the disk. An empty path means the working
// folder. On Windows, where renames are written through already, the folder is flushed when the
// system allows it, and only its existence is checked otherwise.
Status sync_folder(const std::filesystem::path& folder);

// The folder holding a file path; the working folder (".") for a bare file name.
inline std::filesystem::path folder_of(const std::filesystem::path& file_path) {
    std::filesystem::path parent = file_path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace portrayer::platform
