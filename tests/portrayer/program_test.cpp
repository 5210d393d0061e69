// Runs the real executable: command line, fatal-error report, start lines, stdout lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "portrayer/cli.h"
#include "process_runner.h"
#include "support/sanitizers.h"

#ifndef PORTRAYER_BIN
#error "PORTRAYER_BIN must name the portrayer executable"
#endif

namespace portrayer {
namespace {

namespace fs = std::filesystem;
using testing::Finished;
using testing::ProgramRun;
using testing::read_text_file;

// A scratch folder holding the captured output ("capture") and the folders A and B the program
// is pointed at, all relative to "work", the program's current directory.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("portrayer_program_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "capture");
        fs::create_directories(work() / "A");
        fs::create_directories(work() / "B");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path work() const { return root_ / "work"; }

    std::unique_ptr<ProgramRun> start(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {}) {
        return std::make_unique<ProgramRun>(PORTRAYER_BIN, args, work(), root_ / "capture", env);
    }

    // Every file under work(), relative to it.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(work())) {
            out.insert(fs::relative(e.path(), work()).string());
        }
        return out;
    }

    fs::path root_;
};

std::string regex_escape(std::string_view text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(text), special, R"(\$&)");
}

const std::set<std::string> kUntouched = {"A", "B"};

TEST_F(Program, UsageErrorCreatesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--verbose"}, {"A", "B", "C"}, {"A", "B", "--verbose"}};
    const std::string report = "Error: Use: portrayer [--verbose] <source dir> [<destination dir>]\n\n" +
                               make_app_info() + "\n";
    for (const auto& args : cases) {
        auto run = start(args);
        ASSERT_TRUE(run->started());
        const Finished f = run->finish();
        EXPECT_EQ(f.exit_status, 1) << args.size();
        EXPECT_EQ(f.err, report);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(files(), kUntouched);
    }
}

TEST_F(Program, MissingSourceFolderEndsBeforeAnythingIsLogged) {
    auto run = start({"missing", "B"});
    const Finished f = run->finish();
    EXPECT_EQ(f.exit_status, 1);
    EXPECT_EQ(f.err,
              "Error: log file creation failed: missing/portrayer.log\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(files(), kUntouched);
}

// A destination that cannot take the crops is fatal at start, after the start lines, and the
// report names it; nothing is made there or in the source folder but the log.
TEST_F(Program, UnusableDestinationIsFatalAtStart) {
    std::ofstream(work() / "file") << "x";
    const std::pair<std::string, std::string> cases[] = {
        {"missing", "Error: destination folder does not exist: missing\n"},
        {"file", "Error: destination folder is not a folder: file\n"},
        {"A/missing/below", "Error: destination folder does not exist: A/missing/below\n"},
        // Not even root may make files there.
        {"/sys", "Error: destination folder cannot be written: /sys\n\nCaused by:\n    "},
    };
    for (const auto& [destination, error] : cases) {
        auto run = start({"A", destination});
        const Finished f = run->finish();
        EXPECT_EQ(f.exit_status, 1) << destination;
        EXPECT_TRUE(f.err.starts_with(error)) << f.err;
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), error.ends_with("    ") ? 4 : 1)
            << f.err;
        EXPECT_EQ(f.out, make_app_info() + "\n");
        const std::string log = read_text_file(work() / "A" / "portrayer.log");
        EXPECT_NE(log.find("destination dir: " + destination + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_EQ(files(), (std::set<std::string>{"A", "A/portrayer.log", "B", "file"}));
    }
}

// A fails folder that is not there is told once at start, by the absolute path it resolves to.
TEST_F(Program, MissingFailsFolderIsWarnedWithItsAbsolutePath) {
    std::ofstream(work() / "A" / "portrayer.yaml") << "fails_folder: ../fails\n";
    auto run = start({"A", "B"});
    const fs::path log_path = work() / "A" / "portrayer.log";
    const std::string expected = "[WARN] fails folder [" +
                                 (fs::canonical(work()) / "../fails").string() +
                                 "] does not exist (fails_folder: ../fails)";
    EXPECT_TRUE(testing::wait_until(
        [&] { return read_text_file(log_path).find(expected) != std::string::npos; }))
        << read_text_file(log_path);
    ASSERT_TRUE(run->interrupt(SIGINT));
    EXPECT_EQ(run->finish().exit_status, 0);

    // Once it is there, nothing is said.
    fs::create_directories(root_ / "fails");
    auto again = start({"A", "B"});
    ASSERT_TRUE(testing::wait_until(
        [&] { return read_text_file(log_path).find("config data from") != std::string::npos; }));
    ASSERT_TRUE(again->interrupt(SIGINT));
    EXPECT_EQ(again->finish().exit_status, 0);
    EXPECT_EQ(read_text_file(log_path).find("fails folder ["), std::string::npos);
}

TEST_F(Program, InvalidConfigurationIsFatalAndNotLogged) {
    std::ofstream(work() / "A" / "portrayer.yaml") << "zoom: 60\nzoom: 70\n";
    auto run = start({"A", "B"});
    const Finished f = run->finish();
    EXPECT_EQ(f.exit_status, 1);
    EXPECT_EQ(f.err,
              "Error: wrong config data at: A/portrayer.yaml\n\nCaused by:\n"
              "    duplicate field `zoom` at line 2 column 1\n");
    EXPECT_EQ(f.out, make_app_info() + "\n");
    const std::string log = read_text_file(work() / "A" / "portrayer.log");
    EXPECT_NE(log.find("destination dir: B\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("zoom"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(files(), (std::set<std::string>{"A", "A/portrayer.log", "A/portrayer.yaml", "B"}));
}

// Beside standard input, output and error and the log, the watcher and the interrupt handler hold
// two descriptors each. With seven allowed one of them cannot be created, just after the start-up
// scan has handed its pictures over: a fatal error while their jobs are in flight. Abandoning
// them must wait for nothing: the report comes and the program ends. Whether a job still holds the
// image workers when its frame goes is a matter of timing, hence the rounds.
TEST_F(Program, FatalErrorWithPicturesInFlightEndsTheProgram) {
#if defined(PORTRAYER_UNDER_ASAN)
    // The sanitizers' runtime needs descriptors of its own (UBSan probes memory through a pipe):
    // with none to spare it reports false errors and the program takes other paths.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    const fs::path photo = fs::path(PORTRAYER_TESTDATA_DIR) / "obama-240p.jpg";
    int rounds_with_pictures_in_flight = 0;
    // At least 30 rounds; more while none has had pictures in flight (on a busy machine the fatal
    // error can come before any job reaches a worker many times in a row).
    for (int round = 0; round < 30 || (rounds_with_pictures_in_flight == 0 && round < 300);
         ++round) {
        fs::remove_all(work());
        fs::create_directories(work() / "A");
        fs::create_directories(work() / "B");
        for (int i = 0; i < 40; ++i) {
            fs::copy_file(photo, work() / "A" / (std::to_string(i) + ".jpg"));
        }
        ProgramRun run(PORTRAYER_BIN, {"A", "B"}, work(), root_ / "capture", {}, 7);
        ASSERT_TRUE(run.started());
        const Finished f = run.finish(std::chrono::seconds(20));
        ASSERT_EQ(f.exit_status, 1) << "round " << round << " did not end by itself\n" << f.err;
        EXPECT_EQ(f.err, "Error: Too many open files (os error 24)\n") << "round " << round;
        EXPECT_EQ(f.out, make_app_info() + "\n") << "round " << round;
        const std::string log = read_text_file(work() / "A" / "portrayer.log");
        if (log.find("] size: ") != std::string::npos) ++rounds_with_pictures_in_flight;
    }
    // The scenario did happen: pictures had reached the image workers.
    EXPECT_GT(rounds_with_pictures_in_flight, 0);
}

struct RunCase {
    std::vector<std::string> args;
    std::string source;
    std::string destination;
    bool verbose;
};

TEST_F(Program, CommandLineChoosesFoldersAndVerbosity) {
    const RunCase cases[] = {
        {{"A"}, "A", "A", false},
        {{"--verbose", "A"}, "A", "A", true},
        {{"A", "B"}, "A", "B", false},
        {{"A", "--verbose"}, "A", "--verbose", false},
        {{"--verbose", "A", "B"}, "A", "B", true},
        {{"--verbose", "A", "B", "C", "D"}, "A", "B", true},
        {{"--Verbose", "A"}, "--Verbose", "A", false},
    };
    for (const auto& c : cases) {
        const std::string what = c.args[0] + " ... (" + std::to_string(c.args.size()) + ")";
        fs::create_directories(work() / c.source);
        fs::create_directories(work() / c.destination);
        const fs::path log_path = work() / c.source / "portrayer.log";
        // A log of an earlier run is emptied.
        std::ofstream(log_path) << "stale line of an earlier run\n";
        auto run = start(c.args);
        ASSERT_TRUE(testing::wait_until([&] {
            return read_text_file(log_path).find("config file not found") != std::string::npos;
        })) << what;
        ASSERT_TRUE(run->interrupt(SIGINT)) << what;
        const Finished f = run->finish();
        EXPECT_EQ(f.exit_status, 0) << what;
        EXPECT_EQ(f.err, "") << what;

        const std::string log = read_text_file(log_path);
        EXPECT_EQ(log.find("stale line"), std::string::npos) << what;
        EXPECT_NE(log.find("] source dir: " + c.source + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("] destination dir: " + c.destination + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("got termination signal\n"), std::string::npos) << log;
        if (c.verbose) {
            // The terminal logger takes the place of the plain lines.
            EXPECT_NE(f.out.find("[INFO] portrayer, version: 1.7.0\n"), std::string::npos) << what;
            EXPECT_EQ(f.out.find(make_app_info() + "\n"), std::string::npos) << what;
            EXPECT_EQ(f.out.find("application closed"), std::string::npos) << what;
        } else {
            EXPECT_EQ(f.out, make_app_info() + "\napplication closed\n") << what;
        }
        fs::remove(log_path);
    }
    // Nothing but the log files was created, and no log file in the destination folders.
    EXPECT_EQ(files(), (std::set<std::string>{"A", "B", "--verbose", "--Verbose"}));
}

TEST_F(Program, StartLinesLayout) {
    auto run = start({"--verbose", "A", "B"});
    const fs::path log_path = work() / "A" / "portrayer.log";
    ASSERT_TRUE(testing::wait_until([&] {
        return read_text_file(log_path).find("config file not found") != std::string::npos;
    }));
    ASSERT_TRUE(run->interrupt(SIGTERM));
    const Finished f = run->finish();
    EXPECT_EQ(f.exit_status, 0);

    const std::string t = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ";
    const std::string where = "\\(1\\) portrayer: \\[src/portrayer/";
    // The start of the log, up to the configuration line, on the main thread (number 1).
    const std::regex start_lines(
        t + "\\[INFO\\] portrayer, version: 1\\.7\\.0\n" +                              //
        t + "\\[INFO\\] build timestamp: " + regex_escape(build_timestamp()) + "\n" +        //
        t + "\\[DEBUG\\] " + where + "run_service\\.cpp:\\d+\\] source dir: A\n" +       //
        t + "\\[DEBUG\\] " + where + "run_service\\.cpp:\\d+\\] destination dir: B\n" +  //
        t + "\\[WARN\\] config file not found in \\[A/portrayer\\.yaml\\], using defaults\n" +
        "[^]*");
    const std::regex termination(t + "\\[DEBUG\\] \\(\\d+\\) portrayer: \\[src/portrayer/[a-z_]+\\.cpp:\\d+\\] "
                                 "got termination signal\n");
    const std::string log = read_text_file(log_path);
    EXPECT_TRUE(std::regex_match(log, start_lines)) << log;
    EXPECT_TRUE(std::regex_search(log, termination)) << log;
    // The terminal gets the same lines (no colours: standard output is a file here).
    EXPECT_TRUE(std::regex_match(f.out, start_lines)) << f.out;
    EXPECT_TRUE(std::regex_search(f.out, termination)) << f.out;
    EXPECT_EQ(f.err, "");
}

// Run on one processor of several, the service sizes its workers by that one and says why.
TEST_F(Program, WorkersFitTheProcessorsItMayRunOn) {
    if (std::thread::hardware_concurrency() < 2 || !fs::exists("/usr/bin/taskset")) {
        GTEST_SKIP() << "needs taskset and two processors";
    }
    auto run = std::make_unique<ProgramRun>(
        "/usr/bin/taskset", std::vector<std::string>{"-c", "0", PORTRAYER_BIN, "A", "B"}, work(),
        root_ / "capture");
    const fs::path log_path = work() / "A" / "portrayer.log";
    ASSERT_TRUE(testing::wait_until(
        [&] { return read_text_file(log_path).find("] cpu count: ") != std::string::npos; }));
    ASSERT_TRUE(run->interrupt(SIGINT));
    EXPECT_EQ(run->finish().exit_status, 0);
    const std::string log = read_text_file(log_path);
    EXPECT_NE(log.find("] cpu count: 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] usable processors: 1 of " +
                       std::to_string(std::thread::hardware_concurrency()) +
                       ", limited by the processors this process may run on\n"),
              std::string::npos)
        << log;
}

// The service manager's end of the readiness notices: a datagram socket the program finds in
// NOTIFY_SOCKET, as systemd gives a Type=notify service.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
    // The next notice; "" when none comes within `wait_ms` (a bound on a hang, not a measure).
    std::string receive(int wait_ms = 60000) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) return "";
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(Program, TellsTheServiceManagerWhenReadyAndWhenStopping) {
    NotifySocket manager(root_ / "notify");
    ASSERT_TRUE(manager.bound());
    auto run = start({"A", "B"}, {manager.env()});
    EXPECT_EQ(manager.receive(), "READY=1");
    ASSERT_TRUE(run->interrupt(SIGTERM));
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    const Finished f = run->finish();
    EXPECT_EQ(f.exit_status, 0);
    EXPECT_EQ(manager.receive(0), "");

    // A start that fails is never reported ready: systemd then fails the start.
    std::ofstream(work() / "A" / "portrayer.yaml") << "zoom: [\n";
    auto failing = start({"A", "B"}, {manager.env()});
    EXPECT_EQ(failing->finish().exit_status, 1);
    EXPECT_EQ(manager.receive(0), "");
}

}  // namespace
}  // namespace portrayer
