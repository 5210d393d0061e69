/*
 * Fills one table of callables with the platform's file operations, built on the first call and
 * shared read-only by later callers.
 */
#include "platform/file_env.h"

#include <system_error>

#include "platform/os_error.h"

namespace portrayer::platform {

SharedFileEnv real_file_env() {
    static const SharedFileEnv env = [] {
        auto made = std::make_shared<FileEnv>();
        made->read_file = read_file_identified;
        made->identity_of = identity_of;
        // The name has two overloads, so a lambda picks the one taking a byte span.
        made->write_file_durable = [](const std::filesystem::path& path,
                                      std::span<const uint8_t> bytes) {
            return platform::write_file_durable(path, bytes);
        };
        made->rename_replace = rename_replace;
        made->remove_file = [](const std::filesystem::path& path) -> Status {
            std::error_code ec;
            // remove returns false with ec clear when nothing was there; that case becomes an
            // error too.
            if (!std::filesystem::remove(path, ec)) {
                if (ec) return from_error_code(ec);
                return from_error_code(std::make_error_code(std::errc::no_such_file_or_directory));
            }
            return {};
        };
        made->sync_folder = sync_folder;
        made->copy_durable = copy_file_durable;
        return SharedFileEnv(std::move(made));
    }();
    return env;
}

}  // namespace portrayer::platform
