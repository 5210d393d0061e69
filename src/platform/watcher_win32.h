// A piece of the directory watcher on ReadDirectoryChangesW, exposed for tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace portrayer::platform {

// A change notice may name a file by its 8.3 short name (PORTRA~1.JPG) when that is how it was
// opened. The file's long name in `folder` when `name` is such a short name of an existing file;
// `name` as it is otherwise (a long name, or a file that is gone already).
std::wstring long_file_name(const std::filesystem::path& folder, std::wstring_view name);

// One change record of ReadDirectoryChangesW (FILE_NOTIFY_INFORMATION): what happened, to which
// name (relative to the watched folder, as the record has it).
struct ChangeRecord {
    DWORD action = 0;
    std::wstring name;
    bool operator==(const ChangeRecord&) const = default;
};

// The records in the first `bytes.size()` bytes a read returned. The records may come from a
// network share's server: nothing is read outside `bytes`, and a record whose header or name
// would end past them, or whose next offset does not lead to a further record inside them, makes
// the whole buffer untrustworthy (nullopt; the caller rescans the folder instead).
std::optional<std::vector<ChangeRecord>> parse_change_records(std::span<const uint8_t> bytes);

}  // namespace portrayer::platform
