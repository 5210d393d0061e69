// The file operations the coordinator's tasks act through. Every job, the commiter and the mover
// take one FileEnv; the service's is real_file_env(), and tests wrap it to fail chosen calls
// (ENOSPC, EIO, a file changed under them) without real faulty hardware. All blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "platform/error.h"
#include "platform/fs_ops.h"

namespace portrayer::platform {

struct FileEnv {
    std::function<Result<IdentifiedBytes>(const std::filesystem::path&)> read_file;
    std::function<Result<FileIdentity>(const std::filesystem::path&)> identity_of;
    std::function<Status(const std::filesystem::path&, std::span<const uint8_t>)>
        write_file_durable;
    std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>
        rename_replace;
    // Removes a file; a file that is already gone is an error too (the caller decides).
    std::function<Status(const std::filesystem::path&)> remove_file;
    std::function<Status(const std::filesystem::path&)> sync_folder;
    // Copies the file `from` names, through one open handle, to the new file `to` (permission
    // bits, and owner and group where the process may set them, and the modification time kept),
    // flushed to the disk; returns the identity of `from` as it was copied. Fails, removing `to`,
    // when `from` changed while it was copied.
    std::function<Result<FileIdentity>(const std::filesystem::path& from,
                                       const std::filesystem::path& to)>
        copy_durable;
};

using SharedFileEnv = std::shared_ptr<const FileEnv>;

// The operating system's own operations.
SharedFileEnv real_file_env();

}  // namespace portrayer::platform
