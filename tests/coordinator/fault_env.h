// A file env for tests: the real operations, with a hook before each call that can fail it (a
// full disk, an I/O error) or change files under the caller, and an optional rename of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/file_env.h"
#include "platform/os_error.h"

namespace portrayer::test_support {

struct FaultHooks {
    // Called with the operation's name ("read_file", "identity_of", "write_file_durable",
    // "rename_replace", "remove_file", "sync_folder", "copy_durable") and its first path; an
    // error returned is that call's result.
    std::function<std::optional<Error>(std::string_view, const std::filesystem::path&)> before;
    std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

inline Error os_failure(std::errc code) {
    return platform::from_error_code(std::make_error_code(code));
}

inline platform::SharedFileEnv fault_env(std::shared_ptr<FaultHooks> hooks) {
    const platform::SharedFileEnv real = platform::real_file_env();
    auto env = std::make_shared<platform::FileEnv>(*real);
    auto check = [hooks](std::string_view op, const std::filesystem::path& path) {
        return hooks->before ? hooks->before(op, path) : std::nullopt;
    };
    env->read_file = [real, check](const std::filesystem::path& p)
        -> Result<platform::IdentifiedBytes> {
        if (auto e = check("read_file", p)) return *e;
        return real->read_file(p);
    };
    env->identity_of = [real, check](const std::filesystem::path& p)
        -> Result<platform::FileIdentity> {
        if (auto e = check("identity_of", p)) return *e;
        return real->identity_of(p);
    };
    env->write_file_durable = [real, check](const std::filesystem::path& p,
                                            std::span<const uint8_t> bytes) -> Status {
        if (auto e = check("write_file_durable", p)) return *e;
        return real->write_file_durable(p, bytes);
    };
    env->rename_replace = [real, check, hooks](const std::filesystem::path& from,
                                               const std::filesystem::path& to) -> Status {
        if (auto e = check("rename_replace", from)) return *e;
        if (hooks->rename) return hooks->rename(from, to);
        return real->rename_replace(from, to);
    };
    env->remove_file = [real, check](const std::filesystem::path& p) -> Status {
        if (auto e = check("remove_file", p)) return *e;
        return real->remove_file(p);
    };
    env->sync_folder = [real, check](const std::filesystem::path& p) -> Status {
        if (auto e = check("sync_folder", p)) return *e;
        return real->sync_folder(p);
    };
    env->copy_durable = [real, check](const std::filesystem::path& from,
                                      const std::filesystem::path& to)
        -> Result<platform::FileIdentity> {
        if (auto e = check("copy_durable", from)) return *e;
        return real->copy_durable(from, to);
    };
    return env;
}

// The real operations with only the rename replaced.
inline platform::SharedFileEnv rename_through(
    std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> rename) {
    auto hooks = std::make_shared<FaultHooks>();
    hooks->rename = std::move(rename);
    return fault_env(std::move(hooks));
}

}  // namespace portrayer::test_support
