/*
 * Makes and recognises temporary file names, clears leftovers from a folder and writes whole files
 * through a temporary one. The commit overloads end in the one that takes an environment, which
 * draws a fresh name, writes, renames and then flushes the folder. The clean-up finds what an
 * interrupted commit left by the extension that the name maker appends, so both must keep using
 * the same constant.
 */
#include "coordinator/temp_files.h"

#include "platform/file_env.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include "platform/fs_ops.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/path_text.h"

namespace portrayer::coordinator {

namespace {

void random_bytes(std::array<uint8_t, 10>& out) {
    // OpenSSL keeps one generator per thread, seeded from the operating system.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
    // Unreachable in practice; the operating system's source still gives unpredictable bytes.
    thread_local std::random_device device;
    for (auto& b : out) b = static_cast<uint8_t>(device());
}

}  // namespace

std::string temp_name() {
    std::array<uint8_t, 10> bytes{};
    random_bytes(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".";
    for (uint8_t b : bytes) {
        // High half first: byte 0xa7 gives index 10, 'a', then index 7, '7'.
        name += hex[b >> 4];
        name += hex[b & 0x0f];
    }
    name += '.';
    name += temp_extension;
    return name;
}

bool has_temp_extension(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    // A generated name passes although it starts with a dot, because its last dot is at index 21;
    // a bare ".prtyrtmp" has its only dot at 0 and is refused.
    if (dot == std::string_view::npos || dot == 0) return false;
    return file_name.substr(dot + 1) == temp_extension;
}

Status clean_temp_files(const std::filesystem::path& dst_folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dst_folder, ec);
    if (ec) return platform::from_error_code(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return platform::from_error_code(ec);
        const fs::path path = dst_folder / it->path().filename();
        if (!has_temp_extension(platform::path_to_utf8(path.filename()))) continue;
        std::error_code kind_ec;
        // status() follows symbolic links; an undeterminable kind counts as not a regular file.
        const fs::file_status status = fs::status(path, kind_ec);
        if (kind_ec || !fs::is_regular_file(status)) continue;
        PLOG_WARN(log_target::coordinator, "found temp file: {}", platform::path_to_utf8(path));
        // A file that has vanished meanwhile makes remove return false with no error, and the
        // clean-up goes on.
        if (!fs::remove(path, ec) && ec) return platform::from_error_code(ec);
    }
    // A failed increment turns the iterator into the end one, so the loop stops before its own
    // check; without this test a listing cut short would pass as success.
    if (ec) return platform::from_error_code(ec);
    return {};
}

// A failed folder flush is reported after the rename, so an error does not prove that the old file
// is still in place.
Status commit_file(const platform::FileEnv& env, const std::filesystem::path& final_path,
                   std::span<const uint8_t> bytes) {
    const std::filesystem::path folder = platform::folder_of(final_path);
    const std::filesystem::path tmp_path = folder / temp_name();
    Status status = env.write_file_durable(tmp_path, bytes);
    if (status.ok()) status = env.rename_replace(tmp_path, final_path);
    if (!status.ok()) {
        (void)env.remove_file(tmp_path);
        return wrap_error("writing " + platform::path_to_utf8(final_path) + " failed",
                          std::move(status).error());
    }
    // Until the folder is flushed the new name may not survive a power cut.
    return env.sync_folder(folder);
}

Status commit_file(const std::filesystem::path& final_path, std::span<const uint8_t> bytes) {
    return commit_file(*platform::real_file_env(), final_path, bytes);
}

Status commit_file(const std::filesystem::path& final_path, std::string_view bytes) {
    return commit_file(
        final_path,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace portrayer::coordinator
