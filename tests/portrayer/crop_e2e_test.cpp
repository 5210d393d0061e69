// portrayer-crop, the real binary, on copies of real photos: the same crops and list as the
// service, progress only on a terminal, interrupts, skip_existing and fatal errors.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "coordinator/processed_list.h"
#include "img_proc/codec.h"
#include "process_runner.h"
#include "support/temp_dir.h"

#ifndef PORTRAYER_BIN
#error "PORTRAYER_BIN must name the portrayer executable"
#endif
#ifndef PORTRAYER_CROP_BIN
#error "PORTRAYER_CROP_BIN must name the portrayer-crop executable"
#endif
#ifndef PORTRAYER_DETECT_BIN
#error "PORTRAYER_DETECT_BIN must name the portrayer-detect executable"
#endif

namespace portrayer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Finished;
using testing::ProgramRun;
using testing::read_text_file;
using testing::wait_until;

const fs::path kFaces = PORTRAYER_TESTDATA_DIR;
// Four faces (JPEG baseline and progressive, PNG with alpha) and one picture without a face.
const std::vector<std::string> kPhotos{"portrait_200.jpg", "obama-240p.jpg",
                                       "portrait_560_progressive.jpg", "portrait_alpha.png",
                                       "happyfish.jpg"};

using test_support::TempDir;

void copy_photos(const fs::path& to, const std::vector<std::string>& photos = kPhotos) {
    fs::create_directories(to);
    for (const auto& p : photos) fs::copy_file(kFaces / p, to / p);
}

// Every regular file of a folder by name, with its bytes.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file()) files[e.path().filename().string()] = read_text_file(e.path());
    }
    return files;
}

bool is_complete_jpeg(const std::string& bytes) {
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[data.size() - 2] != 0xFF ||
        data.back() != 0xD9)
        return false;
    auto image = img_proc::decode_image(data);
    return image.ok() && image->width > 0;
}

Finished run_crop(const std::vector<std::string>& args, const fs::path& capture,
                  std::chrono::milliseconds timeout = 240s) {
    ProgramRun run(PORTRAYER_CROP_BIN, args, capture, capture);
    EXPECT_TRUE(run.started());
    return run.finish(timeout);
}

// The summary's counts, e.g. "5 pictures in 1.2 s: 4 cropped, 1 no face, 0 failed, 0 skipped".
std::string summary_counts(const std::string& out) {
    static const std::regex counts(R"(: (\d+ cropped, \d+ no face, \d+ failed, \d+ skipped))");
    std::smatch m;
    return std::regex_search(out, m, counts) ? m[1].str() : "no summary in: " + out;
}

TEST(CropE2E, SameCropsAndListAsTheServiceThenNothingAgainInPlace) {
    TempDir root;
    // The service on one copy: its scan hands every picture over before it takes interrupts, and
    // it finishes every picture handed over before it exits.
    copy_photos(root / "service_src");
    fs::create_directories(root / "service_dst");
    {
        ProgramRun service(PORTRAYER_BIN, {"service_src", "service_dst"}, root.path, root.path);
        ASSERT_TRUE(service.interrupt(SIGINT));
        ASSERT_EQ(service.finish(240s).exit_status, 0);
    }
    // portrayer-crop on another, its output not a terminal: no progress, one summary line.
    copy_photos(root / "crop_src");
    fs::create_directories(root / "crop_dst");
    Finished crop = run_crop({"--threads", "2", "crop_src", "crop_dst"}, root.path);
    EXPECT_EQ(crop.exit_status, 0) << crop.err;
    EXPECT_EQ(crop.err, "");
    EXPECT_TRUE(std::regex_match(
        crop.out, std::regex(R"(5 pictures in \d+\.\d s: 4 cropped, 1 no face, 0 failed, )"
                             R"(0 skipped, \d+\.\d pictures/s\n)")))
        << crop.out;

    const auto service_out = folder_files(root / "service_dst");
    const auto crop_out = folder_files(root / "crop_dst");
    EXPECT_EQ(service_out.size(), 4u);
    EXPECT_TRUE(service_out == crop_out);  // byte for byte
    for (const auto& [name, bytes] : crop_out) EXPECT_TRUE(is_complete_jpeg(bytes)) << name;
    const std::string list = read_text_file(root / "crop_src" / "portrayer.h_processed");
    EXPECT_EQ(list, read_text_file(root / "service_src" / "portrayer.h_processed"));
    EXPECT_NE(read_text_file(root / "crop_src" / "portrayer.log").find("coordinator closed"),
              std::string::npos);

    // In place, twice: the first run replaces the sources by their crops, the second finds every
    // source to be its own output.
    copy_photos(root / "in_place");
    crop = run_crop({"in_place"}, root.path);
    EXPECT_EQ(crop.exit_status, 0) << crop.err;
    EXPECT_EQ(summary_counts(crop.out), "4 cropped, 1 no face, 0 failed, 0 skipped");
    const auto first = folder_files(root / "in_place");
    crop = run_crop({"in_place"}, root.path);
    EXPECT_EQ(crop.exit_status, 0) << crop.err;
    EXPECT_EQ(summary_counts(crop.out), "0 cropped, 1 no face, 0 failed, 4 skipped");
    auto second = folder_files(root / "in_place");
    for (const auto& [name, bytes] : crop_out) {
        EXPECT_EQ(first.at(name), bytes) << name;
        EXPECT_EQ(second.at(name), bytes) << name;
    }
}

// A crop whose commit fails (a folder stands where it would go) is failed in the summary, the
// table and the page, with the commit's error as the reason, and the log names it.
TEST(CropE2E, ACropThatCannotBePutInPlaceCountsAsFailed) {
    TempDir root;
    copy_photos(root / "src");
    fs::create_directories(root / "dst" / "obama-240p.jpg" / "in-the-way");
    Finished crop = run_crop({"--report", "review", "src", "dst"}, root.path);
    EXPECT_EQ(crop.exit_status, 0) << crop.err;
    EXPECT_EQ(summary_counts(crop.out), "3 cropped, 1 no face, 1 failed, 0 skipped");
    EXPECT_EQ(folder_files(root / "dst").size(), 3u);
    const std::string table = read_text_file(root / "review" / "results.csv");
    const size_t row = table.find("\nobama-240p.jpg,failed,1,");
    ASSERT_NE(row, std::string::npos) << table;
    const std::string row_text = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
    EXPECT_NE(row_text.find("(os error "), std::string::npos) << row_text;
    const std::string page = read_text_file(root / "review" / "index.html");
    EXPECT_NE(page.find("(os error "), std::string::npos);
    const std::string log = read_text_file(root / "src" / "portrayer.log");
    EXPECT_NE(log.find("commiter: rename failed: "), std::string::npos);
    EXPECT_NE(log.find((fs::path("dst") / "obama-240p.jpg").string() + ", "), std::string::npos)
        << log;
}

// A report that cannot be written costs only the report: the crops and the summary come as
// usual, then one Error line names what was not written, and the status is 1.
TEST(CropE2E, AReportThatCannotBeWrittenIsAnErrorAfterTheSummary) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> spoil;
        std::string report_dir;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"its folder cannot be made",
         [](const fs::path& root) { std::ofstream(root / "file") << "x"; }, "file/review",
         "Error: report folder creation failed: file/review: "},
        {"its page cannot be put in place",
         [](const fs::path& root) { fs::create_directories(root / "review" / "index.html"); },
         "review", "Error: report file not written: review/index.html: "},
    };
    for (const Case& c : cases) {
        TempDir root;
        copy_photos(root / "src", {"portrait_200.jpg", "happyfish.jpg"});
        fs::create_directories(root / "dst");
        c.spoil(root.path);
        const Finished crop = run_crop({"--report", c.report_dir, "src", "dst"}, root.path);
        EXPECT_EQ(crop.exit_status, 1) << c.what;
        EXPECT_EQ(summary_counts(crop.out), "1 cropped, 1 no face, 0 failed, 0 skipped") << c.what;
        EXPECT_EQ(crop.out.find("Report: "), std::string::npos) << crop.out;
        EXPECT_TRUE(crop.err.starts_with(c.error_start)) << c.what << ": " << crop.err;
        EXPECT_NE(crop.err.find("(os error "), std::string::npos) << crop.err;
        EXPECT_EQ(std::count(crop.err.begin(), crop.err.end(), '\n'), 1) << crop.err;
        EXPECT_TRUE(is_complete_jpeg(read_text_file(root / "dst" / "portrait_200.jpg")));
    }
}

TEST(CropE2E, InterruptFinishesWhatWasTakenOnAndLeavesTheRest) {
    TempDir root;
    constexpr int kPictures = 60;
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");
    for (int i = 0; i < kPictures; ++i)
        fs::copy_file(kFaces / "portrait_2048.jpg", root / "src" / fmt::format("p{:02}.jpg", i));

    ProgramRun crop(PORTRAYER_CROP_BIN, {"--threads", "1", "src", "dst"}, root.path, root.path);
    // Interrupted once the first crop has been committed.
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(root / "src" / "portrayer.h_processed"); }, 240s));
    ASSERT_TRUE(crop.interrupt(SIGINT));
    const Finished finished = crop.finish(240s);
    EXPECT_EQ(finished.exit_status, 130) << finished.err;

    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        finished.out, m,
        std::regex(R"(Interrupted: (\d+) of 60 pictures in (?:\d+\.\d s|\d+:\d\d): (\d+) cropped, )"
                   R"(0 no face, )"
                   R"(0 failed, 0 skipped, (\d+) left, \d+\.\d pictures/s\n)")))
        << finished.out;
    const int done = std::stoi(m[1].str()), cropped = std::stoi(m[2].str()),
              left = std::stoi(m[3].str());
    EXPECT_EQ(done, cropped);
    EXPECT_EQ(done + left, kPictures);
    EXPECT_GT(left, 0);

    // Exactly what was counted is committed, whole, and in the list; the rest is untouched.
    const auto outputs = folder_files(root / "dst");
    EXPECT_EQ(outputs.size(), static_cast<size_t>(cropped));
    for (const auto& [name, bytes] : outputs) EXPECT_TRUE(is_complete_jpeg(bytes)) << name;
    auto list =
        coordinator::parse_processed_list(read_text_file(root / "src" / "portrayer.h_processed"));
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->entries.size(), outputs.size());
    for (const auto& [name, digest] : list->entries) {
        ASSERT_TRUE(outputs.contains(name)) << name;
        EXPECT_EQ(digest, coordinator::content_digest(std::string_view(outputs.at(name))));
    }
    EXPECT_EQ(folder_files(root / "src").size(), kPictures + 2u);  // + the list and the log
}

// Runs portrayer-crop with its standard output on a pseudo-terminal; returns what it wrote there.
std::string run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd,
                            int* exit_status) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string slave_name = ::ptsname(master);

    std::vector<std::string> argv_text{PORTRAYER_CROP_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, slave_name.c_str(), O_WRONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PORTRAYER_CROP_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Read as it comes, so that the terminal's buffer never fills.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    for (;;) {  // what is still buffered; EIO once the terminal's other end is closed
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) break;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    *exit_status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

TEST(CropE2E, OnATerminalAProgressLineIsRewrittenInPlaceThenTheSummary) {
    TempDir root;
    copy_photos(root / "src");
    fs::create_directories(root / "dst");
    int status = -1;
    const std::string seen = run_on_terminal({"src", "dst"}, root.path, &status);
    EXPECT_EQ(status, 0) << seen;
    // Each drawing starts with a carriage return; the last one shows every picture done.
    EXPECT_NE(seen.find("\r0/5: 0 cropped, 0 no face, 0 failed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r5/5: "), std::string::npos) << seen;
    // The line is blanked, then the summary is written on it (the terminal turns \n into \r\n).
    EXPECT_TRUE(std::regex_search(
        seen, std::regex(R"(\r +\r5 pictures in \d+\.\d s: \d cropped, \d no face, \d failed, )"
                         R"(0 skipped, \d+\.\d pictures/s\r\n$)")))
        << seen;
}

TEST(CropE2E, SkipExistingProcessesNothing) {
    TempDir root;
    copy_photos(root / "src");
    std::ofstream(root / "src" / "portrayer.yaml") << "skip_existing: true\n";
    fs::create_directories(root / "dst");
    const Finished crop = run_crop({"src", "dst"}, root.path);
    EXPECT_EQ(crop.exit_status, 0);
    EXPECT_EQ(crop.out, "");
    EXPECT_EQ(std::count(crop.err.begin(), crop.err.end(), '\n'), 1) << crop.err;
    EXPECT_NE(crop.err.find("skip_existing"), std::string::npos) << crop.err;
    EXPECT_TRUE(fs::is_empty(root / "dst"));
    EXPECT_FALSE(fs::exists(root / "src" / "portrayer.h_processed"));
}

TEST(CropE2E, FatalErrorsAreReportedWithStatusOne) {
    TempDir root;
    fs::create_directories(root / "src");
    std::ofstream(root / "src" / "portrayer.yaml") << "zoom: \"60\"\n";
    struct Case {
        std::vector<std::string> args;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {{},
         "Error: Use: portrayer-crop [--verbose] [--threads N] [--report <folder>] <source dir> "
         "[<destination dir>]\n\n"
         "portrayer, version: 1.7.0"},
        {{"--threads", "0", "src"}, "Error: Use: portrayer-crop"},
        {{"missing"}, "Error: log file creation failed: missing/portrayer.log\n\nCaused by:\n"},
        {{"src"}, "Error: wrong config data at: "},
    };
    for (const Case& c : cases) {
        const Finished crop = run_crop(c.args, root.path);
        EXPECT_EQ(crop.exit_status, 1) << c.error_start;
        EXPECT_TRUE(crop.err.starts_with(c.error_start)) << crop.err;
        EXPECT_EQ(crop.out, "");
    }
}

// A destination that cannot take the crops ends the run before any picture is read.
TEST(CropE2E, AnUnusableDestinationEndsTheRunAtStart) {
    TempDir root;
    copy_photos(root / "src", {"portrait_200.jpg"});
    std::ofstream(root / "a file") << "x";
    struct Case {
        std::string destination;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing", "Error: destination folder does not exist: missing\n"},
        {"a file", "Error: destination folder is not a folder: a file\n"},
        // Not even root may make files there.
        {"/sys", "Error: destination folder cannot be written: /sys\n\nCaused by:\n    "},
    };
    for (const Case& c : cases) {
        const Finished crop = run_crop({"src", c.destination}, root.path);
        EXPECT_EQ(crop.exit_status, 1) << c.destination;
        EXPECT_TRUE(crop.err.starts_with(c.error)) << crop.err;
        EXPECT_EQ(crop.out, "") << c.destination;
        EXPECT_FALSE(fs::exists(root / "src" / "portrayer.h_processed")) << c.destination;
        EXPECT_FALSE(fs::exists(root / "missing"));
    }
}

// portrayer-crop and portrayer-detect answer --help and --version on standard output, status 0.
TEST(CropE2E, HelpAndVersionOnStandardOutput) {
    TempDir root;
    struct Case {
        const char* program;
        std::string option;
        std::string output;  // a regular expression for the whole output
    };
    const std::vector<Case> cases = {
        {PORTRAYER_CROP_BIN, "--help",
         R"(Use: portrayer-crop \[--verbose\] \[--threads N\] [^]*\n  --verbose [^]*)"
         R"(\n  --threads N [^]*\n  --report <folder> [^]*\n  --version [^]*)"},
        {PORTRAYER_CROP_BIN, "--version",
         R"(portrayer-crop, version: 1\.7\.0, build timestamp: [^\n]+\n)"},
        {PORTRAYER_DETECT_BIN, "--help", R"(usage: portrayer-detect [^\n]+\n)"},
        {PORTRAYER_DETECT_BIN, "--version", R"(portrayer-detect, version: 1\.7\.0\n)"},
    };
    for (const Case& c : cases) {
        ProgramRun run(c.program, {c.option}, root.path, root.path);
        ASSERT_TRUE(run.started());
        const Finished f = run.finish();
        EXPECT_EQ(f.exit_status, 0) << c.program << " " << c.option;
        EXPECT_TRUE(std::regex_match(f.out, std::regex(c.output))) << f.out;
        EXPECT_EQ(f.err, "") << c.program << " " << c.option;
    }
}

// With --verbose the log reaches the terminal as the service's does: Error lines on standard
// error, the others on standard output, before the summary.
TEST(CropE2E, VerboseShowsTheLog) {
    TempDir root;
    copy_photos(root / "src", {"portrait_200.jpg", "happyfish.jpg"});
    fs::create_directories(root / "dst");
    std::ofstream(root / "src" / "portrayer.yaml") << "fails_folder: fails\n";
    const Finished crop = run_crop({"--verbose", "src", "dst"}, root.path);
    EXPECT_EQ(crop.exit_status, 0) << crop.err;
    const size_t start = crop.out.find("[INFO] portrayer, version: 1.7.0\n");
    const size_t debug = crop.out.find("[DEBUG] (1) portrayer: ");
    const size_t summary = crop.out.find("2 pictures in ");
    EXPECT_NE(start, std::string::npos) << crop.out;
    EXPECT_NE(debug, std::string::npos) << crop.out;
    EXPECT_NE(summary, std::string::npos) << crop.out;
    EXPECT_LT(start, summary);
    // The missing fails folder is told with its absolute path; the move's failure is an Error.
    const std::string fails = (fs::canonical(root.path) / "fails").string();
    EXPECT_NE(crop.out.find("[WARN] fails folder [" + fails + "] does not exist"),
              std::string::npos)
        << crop.out;
    EXPECT_NE(crop.err.find("[ERROR] "), std::string::npos) << crop.err;
    EXPECT_EQ(crop.out.find("[ERROR] "), std::string::npos) << crop.out;
}

}  // namespace
}  // namespace portrayer

namespace portrayer {
namespace {

// Without a document and the band fields, the crops are the ones the program made before
// documents existed: digests recorded from that program's crops of every test photograph (SHA3-224
// over "<name> <SHA3-224 of the crop>\n", by name), each configuration once with --report, whose
// head measure runs on the same workers.
TEST(CropE2E, WithoutADocumentTheCropsAreByteForByteAsBefore) {
    struct Case {
        const char* yaml;
        bool report;
        const char* digest;
    };
    const Case cases[] = {
        {nullptr, false, "55c8b442a8134dccb765fad7412759069b200fd2c9c12eaf86c404d2"},
        {"output_width: 413\noutput_height: 531\ndpi: 300\n", true,
         "c81f040045f7849e4d11e6c27b951353333fd918ad662894c539dff3"},
        {"print_width_mm: 35\nprint_height_mm: 45\ndpi: 300\nlevel_eyes: true\n", false,
         "c20c10d66e09321104f217490a3c8fe3c951c1780447ec39b5fb0959"},
        {"level_eyes: true\nzoom: 60\nvertical_offset: 40\n", true,
         "a529970cce120228ce7affbd047517fc660aa339a3c86dd56da5df93"},
        {"output_width: 600\nmax_file_kb: 50\nlevel_eyes: true\n", false,
         "894e5cbf44e514f5cd52b80583a5f19850e4bc18cf0dbbaaf37df493"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml ? c.yaml : "no configuration file");
        TempDir root;
        fs::create_directories(root / "src");
        for (const auto& e : fs::directory_iterator(kFaces)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".jpg" || ext == ".png") fs::copy_file(e.path(), root / "src" / e.path().filename());
        }
        if (c.yaml) std::ofstream(root / "src" / "portrayer.yaml") << c.yaml;
        fs::create_directories(root / "dst");
        std::vector<std::string> args{"src", "dst"};
        if (c.report) args.insert(args.begin(), {"--report", "review"});
        const Finished crop = run_crop(args, root.path);
        ASSERT_EQ(crop.exit_status, 0) << crop.err;
        std::string lines;
        const auto crops = folder_files(root / "dst");
        for (const auto& [name, bytes] : crops) {
            lines += name + " " + coordinator::content_digest(std::string_view(bytes)) + "\n";
        }
        EXPECT_EQ(crops.size(), 24u);
        EXPECT_EQ(coordinator::content_digest(std::string_view(lines)), c.digest);
    }
}

// With a document each crop has the document's print size at its dpi, and its verdict: the summary
// counts the crops that meet the document, and each that does not has its Warn line.
TEST(CropE2E, ADocumentSetsThePrintAndJudgesEveryCrop) {
    struct Case {
        const char* document;
        uint32_t width, height;  // the print at 300 dpi
    };
    const Case cases[] = {
        {"eu-passport", 413, 531},   {"uk-passport", 413, 531},    {"us-passport", 600, 600},
        {"canada-passport", 591, 827}, {"china-visa", 390, 567},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        TempDir root;
        copy_photos(root / "src", {"portrait_2048.jpg", "obama-1080p.jpg"});
        fs::create_directories(root / "dst");
        std::ofstream(root / "src" / "portrayer.yaml") << "document: " << c.document << "\n";
        const Finished crop = run_crop({"src", "dst"}, root.path);
        ASSERT_EQ(crop.exit_status, 0) << crop.err;
        const std::smatch counted = [&] {
            std::smatch m;
            std::regex_search(crop.out, m,
                              std::regex(std::string("; (\\d) of 2 crops meet ") + c.document));
            return m;
        }();
        ASSERT_FALSE(counted.empty()) << crop.out;
        const int met = std::stoi(counted[1]);
        const std::string log = read_text_file(root / "src" / "portrayer.log");
        size_t failing = 0;
        for (size_t at = log.find("crop does not meet "); at != std::string::npos;
             at = log.find("crop does not meet ", at + 1)) {
            ++failing;
        }
        EXPECT_EQ(failing, static_cast<size_t>(2 - met)) << log;
        for (const auto& [name, bytes] : folder_files(root / "dst")) {
            Result<img_proc::Image> image = img_proc::decode_image(
                std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(image.ok()) << name;
            EXPECT_EQ(image->width, c.width) << name;
            EXPECT_EQ(image->height, c.height) << name;
            // JFIF: density in dots per inch (unit 1), 300 both ways.
            ASSERT_GT(bytes.size(), 18u);
            EXPECT_EQ(bytes.substr(6, 5), std::string("JFIF\0", 5)) << name;
            EXPECT_EQ(static_cast<uint8_t>(bytes[13]), 1) << name;
            EXPECT_EQ((static_cast<uint8_t>(bytes[14]) << 8) | static_cast<uint8_t>(bytes[15]), 300);
        }
    }
}

}  // namespace
}  // namespace portrayer
