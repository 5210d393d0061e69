// The whole service: the real binary on temporary folders with real photos.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/processed_list.h"
#include "img_proc/codec.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kFaces = PORTRAYER_TESTDATA_DIR;
const fs::path kBinary = PORTRAYER_BINARY;
// Generous: the suite also runs under the sanitizers on a busy machine.
constexpr auto kPatience = 240s;

using portrayer::test_support::TempDir;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::string text = read_text(p);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void copy_photo(const std::string& photo, const fs::path& to) {
    fs::copy_file(kFaces / photo, to, fs::copy_options::overwrite_existing);
}

// Writes a file the way a slow copy does: in pieces, with pauses between them.
void copy_slowly(const std::string& photo, const fs::path& to, int pieces,
                 std::chrono::milliseconds pause) {
    std::string bytes = read_text(kFaces / photo);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    size_t step = bytes.size() / static_cast<size_t>(pieces) + 1;
    for (size_t at = 0; at < bytes.size(); at += step) {
        out.write(bytes.data() + at,
                  static_cast<std::streamsize>(std::min(step, bytes.size() - at)));
        out.flush();
        std::this_thread::sleep_for(pause);
    }
}

size_t count_containing(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool is_complete_jpeg(const fs::path& p) {
    auto bytes = read_bytes(p);
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 ||
        bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9) {
        return false;
    }
    auto image = portrayer::img_proc::decode_image(bytes);
    return image.ok() && image->width > 0 && image->height > 0;
}

std::vector<fs::path> temp_files_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".prtyrtmp") found.push_back(e.path());
    }
    return found;
}

// One run of the service binary, its standard output and error in files outside the watched folder.
struct Service {
    TempDir io;
    fs::path src;
    pid_t pid = -1;
    int exit_status = -1;

    // `source` as given on the command line; relative to `cwd` when that is given.
    Service(const fs::path& source, std::vector<std::string> more_args = {}, fs::path cwd = {})
        : src(cwd.empty() ? source : cwd / source) {
        std::vector<std::string> args{kBinary.string(), source.string()};
        args.insert(args.end(), more_args.begin(), more_args.end());
        pid = ::fork();
        if (pid == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            int out = ::open((io.path / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open((io.path / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Service() {
        if (pid > 0 && exit_status < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string log() const { return read_text(src / "portrayer.log"); }
    std::string out() const { return read_text(io.path / "stdout"); }
    std::string err() const { return read_text(io.path / "stderr"); }

    // Interrupt handling is in place once the process catches SIGINT, SIGTERM and SIGHUP.
    bool wait_ready() {
        constexpr unsigned long long wanted =
            (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
        return wait_for([&] {
            std::istringstream status(read_text(fmt::format("/proc/{}/status", pid)));
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigCgt:", 0) == 0)
                    return (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted;
            }
            return false;
        });
    }

    bool wait_for(const std::function<bool()>& done) {
        auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            if (done()) return true;
            if (exited()) return done();
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    bool wait_log(const std::string& needle, size_t times = 1) {
        return wait_for([&] { return count_containing(log(), needle) >= times; });
    }

    bool exited() {
        if (exit_status >= 0) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return false;
    }
    // Sends the signal and waits for the exit; the exit status (128 + signal when killed).
    int stop(int sig = SIGINT) {
        ::kill(pid, sig);
        wait_for([&] { return exited(); });
        return exit_status;
    }
};

std::string rename_ok(const fs::path& dst_dir, const std::string& name) {
    return " -> " + (dst_dir / name).string() + ": ok";
}

void expect_two_stdout_lines(const Service& s) {
    auto lines = split_lines(s.out());
    ASSERT_EQ(lines.size(), 2u) << s.out();
    EXPECT_TRUE(lines[0].starts_with("portrayer, version: 1.7.0, build timestamp: ")) << lines[0];
    EXPECT_EQ(lines[1], "application closed");
}

// Start-up scan, fails folder, a picture copied in later, and one written again after the window.
TEST(ServiceE2E, ScanWatchAndWindow) {
    TempDir src, dst, fails;
    const std::vector<std::string> faces{"portrait_200.jpg", "obama-240p.jpg",
                                         "lin-manuel-miranda.png"};
    for (const auto& f : faces) copy_photo(f, src.path / f);
    copy_photo("happyfish.jpg", src.path / "fish.jpg");
    fs::create_directory(src.path / "album.jpg");
    copy_photo("portrait_200.jpg", src.path / "album.jpg" / "inner.jpg");
    std::ofstream(src.path / "portrayer.yaml") << "fails_folder: " << fails.path.string() << "\n";

    Service service(src.path, {dst.path.string()});
    ASSERT_TRUE(service.wait_ready()) << service.err();
    for (const auto& f : faces) {
        ASSERT_TRUE(service.wait_log(rename_ok(dst.path, f))) << service.log();
    }
    ASSERT_TRUE(service.wait_log("move uprocessed file: " + (src.path / "fish.jpg").string()))
        << service.log();

    // A picture copied in while the service runs: handed over once, after 5 quiet seconds.
    copy_slowly("portrait_330.jpg", src.path / "late.jpg", 4, 500ms);
    auto copied = Clock::now();
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "late.jpg"))) << service.log();
    auto committed = Clock::now();
    EXPECT_GE(committed - copied, 4500ms);
    auto first_crop = read_bytes(dst.path / "late.jpg");

    // Written again within the 10-second window: refused then, and looked at again once the
    // window (counted from the routing, which precedes the rename) has passed.
    copy_photo("portrait_200.jpg", src.path / "late.jpg");
    ASSERT_TRUE(service.wait_log("just processed file, ignore: late.jpg")) << service.log();
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "late.jpg"), 2)) << service.log();
    EXPECT_GE(Clock::now() - committed, 9s);
    EXPECT_NE(read_bytes(dst.path / "late.jpg"), first_crop);
    EXPECT_EQ(read_bytes(dst.path / "late.jpg"), read_bytes(dst.path / "portrait_200.jpg"));

    EXPECT_EQ(service.stop(), 0);
    std::string log = service.log();
    EXPECT_EQ(count_containing(log, "fs event on: " + (src.path / "late.jpg").string()), 2u) << log;
    EXPECT_EQ(count_containing(log, "got termination signal"), 1u);
    EXPECT_EQ(count_containing(log, "inner.jpg"), 0u);
    expect_two_stdout_lines(service);

    for (const auto& f : faces) EXPECT_TRUE(is_complete_jpeg(dst.path / f)) << f;
    EXPECT_TRUE(fs::exists(fails.path / "fish.jpg"));
    EXPECT_FALSE(fs::exists(src.path / "fish.jpg"));
    EXPECT_TRUE(temp_files_in(dst.path).empty());
    EXPECT_TRUE(temp_files_in(src.path).empty());
    auto list =
        portrayer::coordinator::parse_processed_list(read_text(src.path / "portrayer.h_processed"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->entries.size(), faces.size() + 1);
    for (const auto& [name, digest] : list->entries) {
        EXPECT_EQ(digest, portrayer::coordinator::content_digest(read_bytes(dst.path / name)))
            << name;
    }
    // "coordinator closed" comes last in the log.
    auto lines = split_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("coordinator closed")) << lines.back();
}

// Without a destination each result replaces its source; a restart skips them all by digest. The
// first run is given the source folder as a relative path: its scan finds the pictures by relative
// paths, while the watcher reports the renamed results by absolute ones, and these must still be
// recognised as the service's own output.
TEST(ServiceE2E, InPlaceThenRestartSkipsOwnOutput) {
    TempDir root;
    const fs::path src = root.path / "src";
    fs::create_directory(src);
    const std::vector<std::string> faces{"portrait_200.jpg", "obama-240p.jpg",
                                         "portrait_alpha.png"};
    for (const auto& f : faces) copy_photo(f, src / f);
    std::vector<std::vector<uint8_t>> crops;
    {
        Service service("src", {}, root.path);
        ASSERT_TRUE(service.wait_ready()) << service.err();
        for (const auto& f : faces)
            ASSERT_TRUE(service.wait_log(rename_ok("src", f))) << service.log();
        // Each rename onto a source is itself a change in the folder. It comes back 5 seconds later
        // and is refused within the window (or, on a slow machine, skipped by its digest).
        for (const auto& f : faces) {
            ASSERT_TRUE(service.wait_for([&] {
                std::string log = service.log();
                return count_containing(log, "just processed file, ignore: " + f) +
                           count_containing(log, "hash match, skip processing: " + f) >
                       0;
            })) << service.log();
        }
        for (const auto& f : faces)
            EXPECT_EQ(count_containing(service.log(), rename_ok("src", f)), 1u) << f;
        EXPECT_EQ(service.stop(), 0);
        expect_two_stdout_lines(service);
        for (const auto& f : faces) {
            EXPECT_TRUE(is_complete_jpeg(src / f)) << f;  // the PNG, too, now holds the JPEG crop
            crops.push_back(read_bytes(src / f));
        }
    }
    {
        Service service(src);
        ASSERT_TRUE(service.wait_ready()) << service.err();
        for (const auto& f : faces)
            ASSERT_TRUE(service.wait_log("hash match, skip processing: " + f)) << service.log();
        EXPECT_EQ(service.stop(), 0);
        EXPECT_EQ(count_containing(service.log(), "commiter: rename"), 0u);
    }
    for (size_t i = 0; i < faces.size(); ++i)
        EXPECT_EQ(read_bytes(src / faces[i]), crops[i]) << faces[i];
    EXPECT_TRUE(temp_files_in(src).empty());
}

// With skip_existing the pictures present at start are left alone; a new picture and one written
// again while the service runs are processed.
TEST(ServiceE2E, SkipExistingProcessesOnlyNewAndRewrittenPictures) {
    TempDir src, dst;
    copy_photo("portrait_200.jpg", src.path / "old.jpg");
    copy_photo("obama-240p.jpg", src.path / "again.jpg");
    std::ofstream(src.path / "portrayer.yaml") << "skip_existing: true\n";
    Service service(src.path, {dst.path.string()});
    ASSERT_TRUE(service.wait_ready()) << service.err();
    copy_photo("portrait_330.jpg", src.path / "new.jpg");
    copy_photo("portrait_200.jpg", src.path / "again.jpg");
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "new.jpg"))) << service.log();
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "again.jpg"))) << service.log();
    EXPECT_EQ(service.stop(), 0);
    const std::string log = service.log();
    EXPECT_EQ(count_containing(log, "skip full dir scan due to config"), 1u) << log;
    EXPECT_EQ(count_containing(log, "commiter: rename"), 2u) << log;
    EXPECT_EQ(count_containing(log, "old.jpg"), 0u) << log;
    EXPECT_FALSE(fs::exists(dst.path / "old.jpg"));
    EXPECT_TRUE(is_complete_jpeg(dst.path / "again.jpg"));
    EXPECT_EQ(read_bytes(src.path / "old.jpg"), read_bytes(kFaces / "portrait_200.jpg"));
}

// 200 small pictures copied in at once: each one processed exactly once.
TEST(ServiceE2E, BurstOfCopiesIsProcessedOnceEach) {
    TempDir src, dst;
    Service service(src.path, {dst.path.string()});
    ASSERT_TRUE(service.wait_ready()) << service.err();
    constexpr int kPictures = 200;
    auto name = [](int i) { return fmt::format("burst_{}.{}", i, i % 2 == 0 ? "jpg" : "JPG"); };
    for (int i = 0; i < kPictures; ++i)
        copy_photo(i % 3 == 0 ? "obama-240p.jpg" : "portrait_200.jpg", src.path / name(i));
    ASSERT_TRUE(service.wait_log("commiter: rename", kPictures)) << service.log();
    // Anything late would come within another debounce delay.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(service.stop(), 0);
    std::string log = service.log();
    EXPECT_EQ(count_containing(log, "commiter: rename"), static_cast<size_t>(kPictures));
    for (int i = 0; i < kPictures; ++i) {
        EXPECT_EQ(count_containing(log, rename_ok(dst.path, name(i))), 1u) << name(i);
        EXPECT_EQ(count_containing(log, "fs event on: " + (src.path / name(i)).string()), 1u)
            << name(i);
    }
    EXPECT_TRUE(temp_files_in(dst.path).empty());
    expect_two_stdout_lines(service);
}

// An interrupt right after start-up: every picture the scan handed over is still committed before
// "application closed".
TEST(ServiceE2E, InterruptWhileBusyCommitsEveryAdmittedPicture) {
    TempDir src, dst;
    constexpr int kPictures = 100;
    for (int i = 0; i < kPictures; ++i)
        copy_photo("portrait_200.jpg", src.path / fmt::format("p{}.jpg", i));
    Service service(src.path, {dst.path.string()});
    ASSERT_TRUE(service.wait_ready()) << service.err();
    ::kill(service.pid, SIGINT);
    // A second interrupt during shutdown is ignored.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(service.stop(SIGTERM), 0);

    std::string log = service.log();
    EXPECT_LT(count_containing(log, "commiter: rename"), 2u * kPictures);  // sanity
    // The signal must have found work in flight, or this would not test the draining.
    const size_t signalled = log.find("got termination signal");
    ASSERT_NE(signalled, std::string::npos) << log;
    EXPECT_GE(count_containing(log.substr(signalled), "commiter: rename"), 1u)
        << "every picture was committed before the signal came";
    for (int i = 0; i < kPictures; ++i) {
        auto name = fmt::format("p{}.jpg", i);
        EXPECT_TRUE(is_complete_jpeg(dst.path / name)) << name;
    }
    auto list =
        portrayer::coordinator::parse_processed_list(read_text(src.path / "portrayer.h_processed"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->entries.size(), static_cast<size_t>(kPictures));
    EXPECT_TRUE(temp_files_in(dst.path).empty());
    expect_two_stdout_lines(service);
    auto lines = split_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("coordinator closed")) << lines.back();
}

// The source folder moved away and back (a share that disconnects and reconnects), then deleted
// and made again: each time one Error line and one Info line, the new pictures cropped once and
// the old ones not again; the moved folder's changes are not followed while it is away.
TEST(ServiceE2E, SourceFolderGoneIsWatchedAgainWhenItComesBack) {
    TempDir root, dst;
    const fs::path src = root.path / "src";
    const fs::path moved = root.path / "moved";
    fs::create_directory(src);
    copy_photo("portrait_200.jpg", src / "first.jpg");
    Service service(src, {dst.path.string()});
    ASSERT_TRUE(service.wait_ready()) << service.err();
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "first.jpg"))) << service.log();

    const std::string folder = "source folder [" + src.string() + "]";
    fs::rename(src, moved);
    ASSERT_TRUE(service.wait_for([&] {
        return count_containing(read_text(moved / "portrayer.log"),
                                folder + " is gone: moved or renamed") == 1;
    })) << read_text(moved / "portrayer.log");
    copy_photo("obama-240p.jpg", moved / "while_away.jpg");
    std::this_thread::sleep_for(6s);  // longer than the debounce delay: nothing may come of it
    fs::rename(moved, src);
    ASSERT_TRUE(service.wait_log(folder + " is back, watching it again")) << service.log();
    // Arrived while the folder was away: handed over by the scan that follows its return.
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "while_away.jpg"))) << service.log();
    copy_photo("portrait_330.jpg", src / "second.jpg");
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "second.jpg"))) << service.log();
    const std::string before = service.log();  // the moved folder's, kept when it came back
    EXPECT_EQ(count_containing(before, rename_ok(dst.path, "first.jpg")), 1u) << before;
    EXPECT_EQ(count_containing(before, folder + " is gone: moved or renamed"), 1u) << before;
    EXPECT_EQ(count_containing(before, " is back, watching it again"), 1u) << before;

    fs::remove_all(src);
    fs::create_directory(src);
    copy_photo("portrait_200.jpg", src / "third.jpg");
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "third.jpg"))) << service.log();
    EXPECT_EQ(service.stop(), 0);

    // The log file of the folder made again starts with the folder's return.
    const std::string log = service.log();
    EXPECT_EQ(count_containing(log, folder + " is back, watching it again"), 1u) << log;
    EXPECT_EQ(count_containing(log, "is gone"), 0u) << log;
    EXPECT_EQ(count_containing(log, "commiter: rename"), 1u) << log;
    EXPECT_TRUE(is_complete_jpeg(dst.path / "third.jpg"));
    expect_two_stdout_lines(service);
}

// A loopback port free a moment ago.
uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The whole answer to "GET <path>", or "" when nothing answers.
std::string http_get(uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

std::string metric_line(const std::string& name, size_t value) {
    return "\n" + name + " " + std::to_string(value) + "\n";
}

// With status_listen: /healthz follows the source folder away and back, and /metrics counts what
// the log shows.
TEST(ServiceE2E, StatusEndpointFollowsTheFolderAndCountsWhatTheLogShows) {
    TempDir root, dst, fails;
    const fs::path src = root.path / "src";
    const fs::path moved = root.path / "moved";
    fs::create_directory(src);
    const uint16_t port = free_port();
    {
        std::ofstream config(src / "portrayer.yaml");
        config << "status_listen: 127.0.0.1:" << port << "\nfails_folder: " << fails.path.string()
               << "\n";
    }
    copy_photo("portrait_200.jpg", src / "face.jpg");
    copy_photo("fruits.jpg", src / "none.jpg");
    Service service(src, {dst.path.string()});
    ASSERT_TRUE(service.wait_ready()) << service.err();
    ASSERT_TRUE(service.wait_log(rename_ok(dst.path, "face.jpg"))) << service.log();
    ASSERT_TRUE(service.wait_log("move uprocessed file")) << service.log();

    const std::string metrics = http_get(port, "/metrics");
    EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200 OK\r\n")) << metrics;
    EXPECT_NE(metrics.find(metric_line("portrayer_pictures_cropped_total", 1)), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(metric_line("portrayer_pictures_no_face_total", 1)), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(metric_line("portrayer_picture_seconds_count", 2)), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(metric_line("portrayer_source_folder_watched", 1)), std::string::npos)
        << metrics;
    EXPECT_TRUE(http_get(port, "/healthz").starts_with("HTTP/1.1 200 OK\r\n"));

    fs::rename(src, moved);
    ASSERT_TRUE(service.wait_for(
        [&] { return http_get(port, "/healthz").ends_with("\r\n\r\nsource folder is gone\n"); }));
    EXPECT_TRUE(http_get(port, "/healthz").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    fs::rename(moved, src);
    ASSERT_TRUE(service.wait_for(
        [&] { return http_get(port, "/healthz").starts_with("HTTP/1.1 200 OK\r\n"); }));

    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_EQ(http_get(port, "/healthz"), "");  // no socket once stopped
    const std::string log = service.log();
    EXPECT_EQ(count_containing(log, "status endpoint on 127.0.0.1:" + std::to_string(port)), 1u)
        << log;
}

}  // namespace
