// A piece of the directory watcher on ReadDirectoryChangesW, exposed for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace portrayer::platform {

// A change notice may name a file by its 8.3 short name (PORTRA~1.JPG) when that is how it was
// opened. The file's long name in `folder` when `name` is such a short name of an existing file;
// `name` as it is otherwise (a long name, or a file that is gone already).
std::wstring long_file_name(const std::filesystem::path& folder, std::wstring_view name);

}  // namespace portrayer::platform
