// Temporary files: every output picture, list version and report file is written under a fresh
// temporary name in the folder of its final name and renamed into place (a rename cannot cross file
// systems, so the temporary file must live beside its final name); leftovers of an interrupted run
// are recognised by their extension and deleted at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_env.h"

namespace portrayer::coordinator {

inline constexpr std::string_view temp_extension = "prtyrtmp";

// "." + 20 lower-case hexadecimal digits from 10 random bytes + ".prtyrtmp" (30 characters).
// Safe on any thread.
std::string temp_name();

// True when the file name's extension (the text after its last dot, where that dot is not the
// name's first character) is exactly "prtyrtmp".
bool has_temp_extension(std::string_view file_name);

// Deletes every regular file (symbolic links count by their target) with the temporary extension
// directly in the folder, logging Warn "found temp file: {}" for each before deleting it. The first
// failure (listing, reading the next entry, deleting) ends the clean-up and is returned.
// Blocking: run it off the scheduler threads.
Status clean_temp_files(const std::filesystem::path& dst_folder);

// The one commit sequence for a file written whole: a fresh temporary file beside `final_path`,
// flushed to the disk, renamed onto final_path (replacing it) and its folder flushed, so a power
// cut leaves either the old file or the new one, never a partial one. On failure the first error
// is returned and the temporary file is removed when it still can be (what stays is removed by the
// next start's clean-up). Blocking.
Status commit_file(const std::filesystem::path& final_path, std::span<const uint8_t> bytes);
// The same through `env` (failures name the final path).
Status commit_file(const platform::FileEnv& env, const std::filesystem::path& final_path,
                   std::span<const uint8_t> bytes);
Status commit_file(const std::filesystem::path& final_path, std::string_view bytes);

}  // namespace portrayer::coordinator
