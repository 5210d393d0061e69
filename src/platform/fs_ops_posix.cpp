#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs_ops.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

// Closes a descriptor once; close errors after a successful write matter (delayed write errors on
// some file systems), so callers that wrote use close_checked instead.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Status close_checked() {
        int f = fd;
        fd = -1;
        if (::close(f) != 0 && errno != EINTR) return last_os_error();
        return {};
    }
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
    Fd file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return last_os_error();
    std::vector<uint8_t> bytes;
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

namespace {

FileIdentity identity_from(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.file_id = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return id;
}

}  // namespace

Result<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    return identity_from(st);
}

Result<IdentifiedBytes> read_file_identified(const std::filesystem::path& path) {
    Fd file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return last_os_error();
    struct stat before {};
    if (::fstat(file.fd, &before) != 0) return last_os_error();
    IdentifiedBytes read;
    read.identity = identity_from(before);
    if (before.st_size > 0) read.bytes.reserve(static_cast<size_t>(before.st_size));
    uint8_t buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        read.bytes.insert(read.bytes.end(), buf, buf + n);
    }
    struct stat after {};
    if (::fstat(file.fd, &after) != 0) return last_os_error();
    read.changed = !(identity_from(after) == read.identity) ||
                   read.bytes.size() != static_cast<size_t>(before.st_size);
    return read;
}

Result<FileStream> open_truncated(const std::filesystem::path& path) {
    Fd file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) return last_os_error();
    FileStream stream(::fdopen(file.fd, "w"));
    if (!stream) return last_os_error();
    file.fd = -1;  // the stream owns it now
    return stream;
}

Result<FileStream> open_appended(const std::filesystem::path& path) {
    Fd file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (file.fd < 0) return last_os_error();
    FileStream stream(::fdopen(file.fd, "a"));
    if (!stream) return last_os_error();
    file.fd = -1;  // the stream owns it now
    return stream;
}

Status write_file_durable(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    Fd file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) return last_os_error();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(file.fd) != 0) return last_os_error();
    return file.close_checked();
}

Status write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_durable(
        path,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
}

bool crosses_file_systems(const Error& error) {
    return error.debug() == os_error(EXDEV).debug();
}

std::optional<std::string> notice_blind_file_system(const std::filesystem::path& folder) {
    struct statfs st {};
    if (::statfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return std::nullopt;
    // The magic numbers of <linux/magic.h> and the file systems' own headers.
    static constexpr struct {
        unsigned long magic;
        const char* name;
    } kinds[] = {{0x6969, "NFS"},      {0x517B, "SMB"},      {0xFF534D42, "CIFS"},
                 {0xFE534D42, "SMB2"}, {0x65735546, "FUSE"}, {0x01021997, "9p"},
                 {0x00C36400, "Ceph"}, {0x5346414F, "AFS"},  {0x0BD00BD0, "Lustre"},
                 {0x564C, "NCP"},      {0x73757245, "Coda"}};
    const unsigned long magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
    for (const auto& kind : kinds) {
        if (kind.magic == magic) return kind.name;
    }
    return std::nullopt;
}

Status sync_folder(const std::filesystem::path& folder) {
    const char* name = folder.empty() ? "." : folder.c_str();
    Fd dir(open_retrying(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return last_os_error();
    if (::fsync(dir.fd) != 0) return last_os_error();
    return {};
}

}  // namespace portrayer::platform
