// The service under a recording service control manager: the states it reports, the ordered stop
// that the stop and shutdown controls begin, and fatal errors at start.
#include "service_host/service_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt_win32.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace portrayer::service_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

// The pictures are copied out of this folder before each run, because the service writes
// portrayer.log and its processed list into its source folder.
const fs::path kFaces = PORTRAYER_TESTDATA_DIR;
// Each name serves three times: as the file to copy, as the name of the expected crop, and as the
// key in the processed list.
const std::vector<std::string> kWithFace = {"biden.jpg", "obama-240p.jpg", "portrait_330.jpg"};
const std::string kNoFace = "baboon.jpg";

// Reads in binary, so line ends come back as they were written. A file that cannot be opened gives
// an empty string, so a later find() returns npos and the check fails there.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the service reported, in order; `on_report` sees each report (called with the run's lock
// held: it may not call back into the run).
struct Recorder {
    // Guards every field below. run_service runs on a thread of its own in the stop tests, so
    // reports arrive while the test thread reads.
    std::mutex mu;
    std::vector<platform::ServiceStatus> statuses;
    std::vector<std::string> event_errors;
    std::promise<void> running;
    std::promise<void> start_pending;
    // A promise may be set only once; a second set_value() throws std::future_error. The flags let
    // repeated reports of the same state pass by.
    bool running_set = false, start_pending_set = false;

    // The callbacks capture `this`, so the recorder must stay in place and outlive the run. The
    // tests declare it before the ServiceRun and before the future, whose destructor waits for
    // run_service to return.
    ServiceEdges edges() {
        ServiceEdges e;
        e.report_status = [this](const platform::ServiceStatus& s) {
            std::lock_guard lock(mu);
            statuses.push_back(s);
            if (s.state == SERVICE_RUNNING && !running_set) {
                running_set = true;
                running.set_value();
            }
            if (s.state == SERVICE_START_PENDING && !start_pending_set) {
                start_pending_set = true;
                start_pending.set_value();
            }
        };
        e.report_event_error = [this](const std::string& text) {
            std::lock_guard lock(mu);
            event_errors.push_back(text);
        };
        // This edge is the real platform call, not a recording one, so a stop goes through the
        // process's own interrupt handling.
        e.request_stop = platform::request_interrupt;
        return e;
    }
    // Takes `mu` itself, and std::mutex is not recursive: call it before locking `mu` in a test,
    // never after.
    std::vector<DWORD> states() {
        std::lock_guard lock(mu);
        std::vector<DWORD> out;
        for (const auto& s : statuses) {
            // Neighbouring reports of one state fold into one entry, since the number of progress
            // reports depends on timing. START_PENDING, RUNNING, STOP_PENDING, STOP_PENDING,
            // STOPPED gives four entries.
            if (out.empty() || out.back() != s.state) out.push_back(s.state);
        }
        return out;
    }
};

struct Folders {
    TempDir src{"portrayer-service-src-"};
    TempDir dst{"portrayer-service-dst-"};
    Folders() {
        for (const auto& p : kWithFace) fs::copy_file(kFaces / p, src / p);
        fs::copy_file(kFaces / kNoFace, src / kNoFace);
    }
    std::vector<std::string> args() const {
        return {platform::path_to_utf8(src.path), platform::path_to_utf8(dst.path)};
    }
    // Every picture with a face has its crop and is in the processed list: nothing in hand was
    // abandoned.
    void expect_all_committed() const {
        const std::string list = read_text(src / "portrayer.h_processed");
        for (const auto& p : kWithFace) {
            EXPECT_TRUE(fs::exists(dst / p)) << p;
            EXPECT_NE(list.find(p + ":"), std::string::npos) << p;
        }
    }
    // Whether a worker has taken on every picture within `limit` (its "[<path>] size:" line).
    bool wait_until_each_taken_on(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> all = kWithFace;
        all.push_back(kNoFace);
        for (;;) {
            const std::string log = read_text(src / "portrayer.log");
            if (std::all_of(all.begin(), all.end(), [&](const std::string& p) {
                    return log.find(platform::path_to_utf8(src / p) + "] size: ") !=
                           std::string::npos;
                })) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // After a stop that ended the start-up scan: each picture with a face that the processed list
    // names has its crop, the others have none, and no temporary file is left.
    void expect_each_listed_committed() const {
        const std::string list = read_text(src / "portrayer.h_processed");
        for (const auto& p : kWithFace) {
            EXPECT_EQ(fs::exists(dst / p), list.find(p + ":") != std::string::npos) << p;
        }
        for (const auto& entry : fs::directory_iterator(dst.path)) {
            EXPECT_NE(entry.path().extension(), ".prtyrtmp") << entry.path();
        }
    }
};

constexpr DWORD kStopAndShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

TEST(ServiceHost, StopOnceRunningCommitsThePicturesInHandAndReportsEachState) {
    Folders folders;
    Recorder rec;
    ServiceRun run;
    run.edges = rec.edges();
    auto service = std::async(std::launch::async, [&] { return run_service(run, folders.args()); });
    ASSERT_EQ(rec.running.get_future().wait_for(240s), std::future_status::ready);
    // Running comes before the start-up scan: the stop waits until a worker has taken on every
    // picture (its "size" line), so that all are handed over and some are still being cropped.
    ASSERT_TRUE(folders.wait_until_each_taken_on(240s));

    // The pictures of the start-up scan are still being cropped: the stop must finish them.
    EXPECT_EQ(handle_control(run, SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(handle_control(run, SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_EQ(handle_control(run, SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(handle_control(run, SERVICE_CONTROL_SHUTDOWN), static_cast<DWORD>(NO_ERROR));
    ASSERT_EQ(service.wait_for(240s), std::future_status::ready);
    EXPECT_EQ(service.get(), 0);
    folders.expect_all_committed();

    EXPECT_EQ(rec.states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                                SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    std::lock_guard lock(rec.mu);
    DWORD last_checkpoint = 0;
    int stop_pending_reports = 0;
    for (const auto& s : rec.statuses) {
        SCOPED_TRACE(s.state);
        if (s.state == SERVICE_START_PENDING || s.state == SERVICE_RUNNING) {
            EXPECT_EQ(s.controls_accepted, s.state == SERVICE_RUNNING ? kStopAndShutdown : 0u);
        }
        if (s.state == SERVICE_STOP_PENDING) {
            // One report per control taken (the second stop changes nothing), then the ticks.
            EXPECT_EQ(s.controls_accepted, 0u);
            EXPECT_GT(s.wait_hint_ms, 0u);
            EXPECT_EQ(s.checkpoint, ++stop_pending_reports == 1 ? 1u : last_checkpoint + 1);
            last_checkpoint = s.checkpoint;
        }
    }
    const platform::ServiceStatus& stopped = rec.statuses.back();
    EXPECT_EQ(stopped.win32_exit_code, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(stopped.controls_accepted, 0u);
    EXPECT_TRUE(rec.event_errors.empty());
    EXPECT_NE(read_text(folders.src / "portrayer.log").find("version: "), std::string::npos);
}

// Windows' service control manager as far as controls go: it sends none to a service that is
// starting or stopping, nor one the service's last report does not accept; wine's sends them all.
DWORD send_control(ServiceRun& run, Recorder& rec, DWORD control) {
    DWORD accepted = 0;
    {
        std::lock_guard lock(rec.mu);
        if (rec.statuses.empty()) return ERROR_SERVICE_NOT_ACTIVE;
        const platform::ServiceStatus& last = rec.statuses.back();
        if (last.state != SERVICE_RUNNING && last.state != SERVICE_PAUSED) {
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        }
        accepted = last.controls_accepted;
    }
    if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
        (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN))) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    return handle_control(run, control);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Under a manager that refuses controls while the service starts, a stop still reaches it during
// a long start-up scan: the service is running before the scan, and the stop ends the scan. What
// the scan handed over is finished; the rest is left for the next start.
TEST(ServiceHost, StopDuringTheStartUpScanEndsItUnderAManagerThatRefusesControlsWhileStarting) {
    for (const DWORD control : {DWORD{SERVICE_CONTROL_STOP}, DWORD{SERVICE_CONTROL_SHUTDOWN}}) {
        SCOPED_TRACE(control);
        // Enough pictures that the scan is still listing them when the stop comes in; without a
        // face they are quick to finish.
        constexpr int kPictures = 3000;
        Folders folders;
        for (int i = 0; i < kPictures; ++i) {
            fs::copy_file(kFaces / "happyfish.jpg",
                          folders.src / ("fish-" + std::to_string(i) + ".jpg"));
        }
        Recorder rec;
        ServiceRun run;
        run.edges = rec.edges();
        auto start_pending = rec.start_pending.get_future();
        auto running = rec.running.get_future();
        auto service =
            std::async(std::launch::async, [&] { return run_service(run, folders.args()); });
        ASSERT_EQ(start_pending.wait_for(60s), std::future_status::ready);
        // Refused while the service has not said it is running (unless it has said so already).
        DWORD sent = send_control(run, rec, control);
        if (sent != NO_ERROR) {
            EXPECT_EQ(sent, static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
            ASSERT_EQ(running.wait_for(240s), std::future_status::ready);
            sent = send_control(run, rec, control);
        }
        EXPECT_EQ(sent, static_cast<DWORD>(NO_ERROR));
        ASSERT_EQ(service.wait_for(600s), std::future_status::ready);
        EXPECT_EQ(service.get(), 0);

        EXPECT_EQ(rec.states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                                    SERVICE_STOP_PENDING, SERVICE_STOPPED}));
        // The scan did not hand over every picture (after the scan the stop would find them all
        // handed over and finish each: a "face not found" line apiece), and each it handed over
        // was finished.
        const std::vector<std::string> logged = lines_of(read_text(folders.src / "portrayer.log"));
        const auto fish_judged = std::count_if(logged.begin(), logged.end(), [](const auto& l) {
            return l.find("fish-") != std::string::npos &&
                   l.find("face not found") != std::string::npos;
        });
        EXPECT_LT(fish_judged, kPictures);
        folders.expect_each_listed_committed();
    }
}

// A stop while the service is still starting (which wine's manager sends, Windows' does not) is
// kept until the interrupt handler is installed, and then it stops in order: the scan, if it had
// not ended yet, ends at once.
TEST(ServiceHost, StopWhileStartingStopsOnceUp) {
    Folders folders;
    Recorder rec;
    ServiceRun run;
    run.edges = rec.edges();
    auto start_pending = rec.start_pending.get_future();
    auto service = std::async(std::launch::async, [&] { return run_service(run, folders.args()); });
    ASSERT_EQ(start_pending.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(handle_control(run, SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
    ASSERT_EQ(service.wait_for(240s), std::future_status::ready);
    EXPECT_EQ(service.get(), 0);
    folders.expect_each_listed_committed();
    // The folder may have been watched before the stop came in: then it was running.
    const std::vector<DWORD> states = rec.states();
    const std::vector<DWORD> early = {SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
    const std::vector<DWORD> late = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                     SERVICE_STOPPED};
    EXPECT_TRUE(states == early || states == late);
}

// run_service is called directly on the test thread here: a fatal error makes it return by itself,
// with no stop needed.
TEST(ServiceHost, FatalErrorAtStartIsReportedWithTheExitStatusAndLogged) {
    struct Case {
        const char* what;
        bool missing_source;
        // The text used below leaves a bracket open, so it is not valid YAML.
        const char* config;  // portrayer.yaml, when not null
    };
    for (const Case& c : {Case{"source folder missing", true, nullptr},
                          Case{"invalid configuration file", false, "zoom: [60\n"}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path src = c.missing_source ? dir / "missing" : dir.path;
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the service reads it.
        if (c.config != nullptr) std::ofstream(src / "portrayer.yaml") << c.config;
        Recorder rec;
        ServiceRun run;
        run.edges = rec.edges();
        EXPECT_EQ(run_service(run, {platform::path_to_utf8(src)}), 1);
        EXPECT_EQ(rec.states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
        std::lock_guard lock(rec.mu);
        // This Windows code says that the real status is in service_exit_code, which must equal
        // the 1 that run_service returned.
        EXPECT_EQ(rec.statuses.back().win32_exit_code, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(rec.statuses.back().service_exit_code, 1u);
        // Asserted, not just expected, because the lines below index the first element.
        ASSERT_EQ(rec.event_errors.size(), 1u);
        EXPECT_EQ(rec.event_errors[0].rfind("Error: ", 0), 0u) << rec.event_errors[0];
        if (!c.missing_source) {
            // The log was open: the error is its last line.
            const std::string log = read_text(src / "portrayer.log");
            // Only the first 40 characters are compared, "Error: " and the start of the message,
            // right after the level tag.
            EXPECT_NE(log.find("[ERROR] " + rec.event_errors[0].substr(0, 40)), std::string::npos)
                << log;
        }
    }
}

// The first start argument is the service's name and does not count. With the name alone, or with
// nothing, the command line's arguments apply; with more, the rest replaces them as a whole, so
// "D:\\in" does not keep "C:\\crops" as its destination.
TEST(ServiceHost, ArgumentsComeFromTheStartElseFromTheCommandLine) {
    const std::vector<std::string> program = {"C:\\photos", "C:\\crops"};
    EXPECT_EQ(service_arguments({"portrayer"}, program), program);
    EXPECT_EQ(service_arguments({"portrayer", "D:\\in"}, program), std::vector<std::string>{"D:\\in"});
    EXPECT_EQ(service_arguments({}, program), program);
}

// install checks the program's folder, the program, its DLLs, then every folder above up to the
// volume's root, each for its own changes.
TEST(ServiceHost, InstallChecksEachFolderUpToTheVolumesRoot) {
    using platform::kFolderAboveChanges, platform::kLoadedFileChanges,
        platform::kProgramFolderChanges;
    using Paths = std::vector<CheckedPath>;
    struct Case {
        const wchar_t* program;
        std::vector<fs::path> dlls;
        const wchar_t* root;
        Paths expected;
    };
    const Case cases[] = {
        {L"C:\\Tools\\portrayer\\portrayer-service.exe", {L"C:\\Tools\\portrayer\\libexif-12.dll"},
         L"C:\\",
         {{L"C:\\Tools\\portrayer", kProgramFolderChanges},
          {L"C:\\Tools\\portrayer\\portrayer-service.exe", kLoadedFileChanges},
          {L"C:\\Tools\\portrayer\\libexif-12.dll", kLoadedFileChanges},
          {L"C:\\Tools", kFolderAboveChanges},
          {L"C:\\", kFolderAboveChanges}}},
        // A volume mounted on a folder: what lies above it is another volume's.
        {L"C:\\mnt\\apps\\p\\s.exe", {}, L"C:\\MNT\\Apps\\",
         {{L"C:\\mnt\\apps\\p", kProgramFolderChanges},
          {L"C:\\mnt\\apps\\p\\s.exe", kLoadedFileChanges},
          {L"C:\\mnt\\apps", kFolderAboveChanges}}},
        {L"\\\\server\\share\\bin\\s.exe", {}, L"\\\\server\\share\\",
         {{L"\\\\server\\share\\bin", kProgramFolderChanges},
          {L"\\\\server\\share\\bin\\s.exe", kLoadedFileChanges},
          {L"\\\\server\\share", kFolderAboveChanges}}},
        {L"D:\\s.exe", {}, L"D:\\",
         {{L"D:\\", kProgramFolderChanges}, {L"D:\\s.exe", kLoadedFileChanges}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::path_to_utf8(c.program));
        const Paths got = install_checked_paths(c.program, c.dlls, c.root);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path.native(), c.expected[i].path.native()) << i;
            EXPECT_EQ(got[i].changes, c.expected[i].changes) << i;
        }
    }
}

TEST(ServiceHost, InstallAndUninstallArguments) {
    using Args = std::vector<std::string>;
    // Options may stand between the two folders: "--name crops" comes after the source and before
    // the destination.
    Result<InstallArgs> full =
        parse_install_args({"\\\\server\\share\\photos", "--name", "crops", "D:\\out", "--user",
                            "CORP\\svc", "--password", "pw", "--force"});
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(full->source_dir, "\\\\server\\share\\photos");
    EXPECT_EQ(full->destination_dir, "D:\\out");
    EXPECT_EQ(full->name, "crops");
    EXPECT_EQ(full->account, "CORP\\svc");
    EXPECT_EQ(full->password, "pw");
    EXPECT_TRUE(full->force);

    Result<InstallArgs> plain = parse_install_args({"C:\\photos"});
    ASSERT_TRUE(plain.ok());
    // The same default as parse_uninstall_args gives, so installing and uninstalling without
    // --name refer to the same service.
    EXPECT_EQ(plain->name, "portrayer");
    EXPECT_EQ(plain->destination_dir, "");
    EXPECT_FALSE(plain->account.has_value());
    EXPECT_FALSE(plain->force);

    // In order: no source folder, a third folder, an option without its value, an unknown option,
    // a password without an account, and an empty account.
    for (const Args& bad : {Args{}, Args{"a", "b", "c"}, Args{"a", "--name"}, Args{"a", "--verbose"},
                            Args{"a", "--password", "pw"}, Args{"a", "--user", ""}}) {
        EXPECT_FALSE(parse_install_args(bad).ok()) << ::testing::PrintToString(bad);
    }
    EXPECT_EQ(*parse_uninstall_args({}), "portrayer");
    EXPECT_EQ(*parse_uninstall_args({"--name", "crops"}), "crops");
    // A bare name is refused: the service to remove must be given with --name.
    EXPECT_FALSE(parse_uninstall_args({"crops"}).ok());
}

}  // namespace
}  // namespace portrayer::service_host
