/*
 * Captures log lines, words operating-system errors, reads and writes whole files, and runs a
 * callback without root rights. LogCapture swaps the process-wide default spdlog logger for one
 * whose sink stores lines, and swaps it back on destruction. A callback started as root runs in a
 * forked child, and its result comes back over a pipe.
 */
#include "test_support.h"

#include "platform/os_error.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace portrayer::coordinator::test_support {

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    const char* level = "TRACE";
    switch (msg.level) {
        case spdlog::level::err:
            level = "ERROR";
            break;
        case spdlog::level::warn:
            level = "WARN";
            break;
        case spdlog::level::info:
            level = "INFO";
            break;
        case spdlog::level::debug:
            level = "DEBUG";
            break;
        default:
            break;
    }
    // The payload is a view with a length, so it is copied by size. base_sink already holds mutex_
    // here; calling lines() from this method would lock it twice.
    lines_.push_back(std::string(level) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
}

LogCapture::LogCapture() {
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    // spdlog loggers start at info, which would drop debug and trace messages before they reach
    // the sink.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous);
}

std::string os_error_text(int code) {
    return platform::os_error(code).message;
}

std::string os_error_debug(int code) {
    return platform::os_error(code).debug();
}

#ifndef _WIN32
std::string run_unprivileged(const std::function<std::string()>& work,
                             const std::filesystem::path& owned) {
    if (::geteuid() != 0) return work();
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* nobody = ::getpwnam("nobody")) {
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    std::error_code ec;
    if (::chown(owned.c_str(), uid, gid) != 0) return "child failed: chown";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(owned, ec)) {
        // lchown changes a symbolic link itself, not the file it points to.
        if (::lchown(entry.path().c_str(), uid, gid) != 0) return "child failed: chown";
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "child failed: pipe";
    const pid_t child = ::fork();
    if (child < 0) return "child failed: fork";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string text;
        // Groups go first: once setuid has given up root, the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
            ::geteuid() == 0) {
            text = "child failed: cannot drop to an unprivileged user";
        } else {
            text = work();
        }
        // write may accept only part of the text, so the loop resumes at the first unsent byte.
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(pipe_fds[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);  // no exit handlers: they belong to the parent
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    // Reading comes before waitpid: a child whose text overfills the pipe blocks until someone
    // reads. End of file arrives only because the parent closed its own write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + text;
    return text;
}
#endif

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace portrayer::coordinator::test_support
