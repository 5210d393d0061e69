// Temporary output files: every output picture and every list version is written under a fresh
// temporary name in the destination folder and renamed into place; leftovers of an interrupted run
// are recognised by their extension and deleted at the next start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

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

}  // namespace portrayer::coordinator
