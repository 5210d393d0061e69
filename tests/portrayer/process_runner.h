// Test helper: runs the portrayer executable in a folder, with standard output and standard
// error captured in files, and lets the test interrupt it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace portrayer::testing {

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls `condition` every 20 ms until it holds or `timeout` has passed.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Finished {
    int exit_status = -1;  // -1: killed by a signal or did not end in time
    std::string out;
    std::string err;
};

class ProgramRun {
public:
    // Starts `program args...` in `cwd`; its standard output and error go to files in
    // `capture_dir`. With `open_files_limit`, the program starts with only standard input, output
    // and error open and may hold at most that many descriptors (numbers 0 to limit - 1).
    ProgramRun(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::filesystem::path& capture_dir,
               const std::vector<std::string>& extra_env = {},
               std::optional<rlim_t> open_files_limit = std::nullopt)
        : out_path_(capture_dir / "stdout.txt"), err_path_(capture_dir / "stderr.txt") {
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (open_files_limit) {
            spawn_limited(program, cwd, argv, envp, *open_files_limit);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~ProgramRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return pid_ > 0; }

    // True once the program has a handler for `signal` (Linux: SigCgt in /proc/<pid>/status).
    bool catches(int signal) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) == 0) {
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                return (mask >> (signal - 1)) & 1u;
            }
        }
        return false;
    }

    // Sends `signal` once the program catches it.
    bool interrupt(int signal = SIGINT) {
        if (!wait_until([&] { return catches(signal); })) return false;
        return ::kill(pid_, signal) == 0;
    }

    // Waits for the end of the program (killing it after `timeout`).
    Finished finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        Finished result;
        int status = 0;
        const bool ended = wait_until(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (ended && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
        result.out = read_text_file(out_path_);
        result.err = read_text_file(err_path_);
        return result;
    }

private:
    // fork and exec, for what posix_spawn cannot do: between the two only async-signal-safe calls.
    void spawn_limited(const std::string& program, const std::filesystem::path& cwd,
                       const std::vector<char*>& argv, const std::vector<char*>& envp,
                       rlim_t open_files_limit) {
        const rlimit limit{open_files_limit, open_files_limit};
        pid_ = ::fork();
        if (pid_ != 0) {
            if (pid_ < 0) pid_ = -1;
            return;
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::close_range(3, ~0U, 0) != 0 || ::chdir(cwd.c_str()) != 0 ||
            ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
};

}  // namespace portrayer::testing
