#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/fs_ops.h"
#include "platform/os_error.h"

namespace portrayer::platform {

namespace {

// Closes a descriptor once; close errors after a successful write matter (delayed write errors on
// some file systems), so callers that wrote use close_checked instead.
struct Fd {
    // A negative value means there is nothing to close: the open failed, or the descriptor was
    // closed or handed over.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Status close_checked() {
        int f = fd;
        // Cleared before the close, so that the destructor cannot close the same number again
        // after another thread has been given it.
        fd = -1;
        // On Linux the descriptor is already released when close reports EINTR, so this counts as
        // closed and is not retried.
        if (::close(f) != 0 && errno != EINTR) return last_os_error();
        return {};
    }
};

// Starts again when a signal interrupts the open. The mode matters only with O_CREAT, and the
// process's umask still takes bits away from it.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

namespace {

// Reads an open file to its end, appending to `bytes`.
Status read_to_end(int fd, std::vector<uint8_t>& bytes) {
    uint8_t buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return {};
        bytes.insert(bytes.end(), buf, buf + n);
    }
}

}  // namespace

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
    Fd file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return last_os_error();
    std::vector<uint8_t> bytes;
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<size_t>(st.st_size));
    if (Status read = read_to_end(file.fd, bytes); !read.ok()) return std::move(read).error();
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
    if (Status done = read_to_end(file.fd, read.bytes); !done.ok()) return std::move(done).error();
    struct stat after {};
    if (::fstat(file.fd, &after) != 0) return last_os_error();
    read.changed = !(identity_from(after) == read.identity) ||
                   read.bytes.size() != static_cast<size_t>(before.st_size);
    return read;
}

namespace {

// Removes a file this process created unless told to keep it: a failed copy leaves no partial file.
struct RemoveUnlessKept {
    const std::filesystem::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
        if (!keep) ::unlink(path.c_str());
    }
};

// The owner and group as far as this process may set them: an unprivileged process may give a file
// only its own groups, so the group alone is tried when both are refused.
Status copy_owner(int fd, const struct stat& st) {
    if (::fchown(fd, st.st_uid, st.st_gid) == 0) return {};
    if (errno != EPERM) return last_os_error();
    if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0 || errno == EPERM) return {};
    return last_os_error();
}

}  // namespace

Result<FileIdentity> copy_file_durable(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    Fd source(open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0) return last_os_error();
    struct stat before {};
    if (::fstat(source.fd, &before) != 0) return last_os_error();
    // O_EXCL: `to` is ours alone, so removing it on failure never takes another file with it.
    Fd copy(open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (copy.fd < 0) return last_os_error();
    RemoveUnlessKept cleanup{to};
    uint64_t copied = 0;
    uint8_t buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(source.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(copy.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return last_os_error();
            }
            done += w;
        }
        copied += static_cast<uint64_t>(n);
    }
    // The owner first: changing it clears the set-user and set-group bits that fchmod then sets.
    if (Status owned = copy_owner(copy.fd, before); !owned) return std::move(owned).error();
    if (::fchmod(copy.fd, before.st_mode & 07777) != 0) return last_os_error();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(copy.fd, times) != 0) return last_os_error();
    if (::fsync(copy.fd) != 0) return last_os_error();
    if (Status closed = copy.close_checked(); !closed) return std::move(closed).error();
    struct stat after {};
    if (::fstat(source.fd, &after) != 0) return last_os_error();
    const FileIdentity was = identity_from(before);
    const FileIdentity now = identity_from(after);
    if (now.size != was.size || now.modified_ns != was.modified_ns || copied != was.size) {
        return Error{"changed while it was copied", {}, nullptr, ErrorKind::changed};
    }
    cleanup.keep = true;
    return was;
}

bool file_not_found(const Error& error) { return error.debug() == os_error(ENOENT).debug(); }

Result<FileStream> open_truncated(const std::filesystem::path& path) {
    Fd file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) return last_os_error();
    FileStream stream(::fdopen(file.fd, "w"));
    // On failure the descriptor still belongs to `file`, which closes it on return; the error is
    // built from errno before that close can change it.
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
    // write may accept fewer bytes than asked: if 4,096 of 10,000 are taken, the next round offers
    // the remaining 5,904 from that offset.
    while (done < bytes.size()) {
        ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        done += static_cast<size_t>(n);
    }
    // The flush needs the open descriptor, so it comes before the close; success is reported only
    // when both went well.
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
    // Compares the outermost debug text only. An error passed through wrap_error shows its new
    // message there and is no longer recognised, so test before wrapping.
    return error.debug() == os_error(EXDEV).debug();
}

Result<bool> link_leads_outside(const std::filesystem::path& file,
                                const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(file, ec);
    if (ec) return from_error_code(ec);
    if (!fs::is_symlink(own)) return false;
    // Both resolved: the folder may be reached through links of its own.
    const fs::path target = fs::canonical(file, ec);
    if (ec) return from_error_code(ec);
    const fs::path root = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return from_error_code(ec);
    return std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first !=
           root.end();
}

std::optional<std::string> notice_blind_file_system(const std::filesystem::path& folder) {
    struct statfs st {};
    if (::statfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return std::nullopt;
    // The magic numbers of <linux/magic.h> and the file systems' own headers. virtiofs, a host's
    // folder shared into a virtual machine, is FUSE's by its number. The cluster file systems
    // (GFS2, OCFS2, GPFS) notify only the node that made a change.
    static constexpr struct {
        unsigned long magic;
        const char* name;
    } kinds[] = {{0x6969, "NFS"},        {0x517B, "SMB"},      {0xFF534D42, "CIFS"},
                 {0xFE534D42, "SMB2"},   {0x65735546, "FUSE"}, {0x01021997, "9p"},
                 {0x00C36400, "Ceph"},   {0x5346414F, "AFS"},  {0x6B414653, "kAFS"},
                 {0x0BD00BD0, "Lustre"}, {0x564C, "NCP"},      {0x73757245, "Coda"},
                 {0x786F4256, "vboxsf"}, {0x01161970, "GFS2"}, {0x7461636F, "OCFS2"},
                 {0x47504653, "GPFS"}};
    const unsigned long magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
    for (const auto& kind : kinds) {
        if (kind.magic == magic) return kind.name;
    }
    return std::nullopt;
}

Status sync_folder(const std::filesystem::path& folder) {
    const char* name = folder.empty() ? "." : folder.c_str();
    // O_DIRECTORY makes the open fail on anything but a folder. Reading access is enough for
    // fsync.
    Fd dir(open_retrying(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return last_os_error();
    if (::fsync(dir.fd) != 0) return last_os_error();
    return {};
}

}  // namespace portrayer::platform
