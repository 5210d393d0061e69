// portrayer as a Windows service: the service's arguments, its status reports to the service
// control manager, and the stop and shutdown controls turned into the ordered stop of an interrupt
// (the same as Ctrl-C in a console); and the install and uninstall commands.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/service_win32.h"

namespace portrayer::service_host {

inline constexpr std::string_view kDefaultServiceName = "portrayer";
// While starting and stopping, the status is reported again this often with the next checkpoint,
// and the service control manager is told to expect the next report within the wait hint.
inline constexpr DWORD kPendingTickMs = 1000;
inline constexpr DWORD kPendingWaitHintMs = 10'000;

// Where a run's reports and its stop request go: the service control manager, the event log and
// the interrupt handler in the program; recorders in tests.
struct ServiceEdges {
    std::function<void(const platform::ServiceStatus&)> report_status;
    std::function<void(const std::string&)> report_event_error;
    std::function<bool()> request_stop;  // one interrupt; false when no handler is installed
};

// One run of the service: what the control handler (on the dispatcher's thread) and the main
// sequence share.
struct ServiceRun {
    ServiceEdges edges;

    std::mutex mu;
    std::condition_variable ticked;
    platform::ServiceStatus status;  // the last one reported
    bool stop_requested = false;
    bool stoppable = false;  // the interrupt handler is installed: a stop can act at once
    bool ended = false;
    std::thread ticker;  // re-reports a pending state with the next checkpoint
};

// The arguments the service runs with: those given to its start (after the service name, which
// comes first) when there are any, else those of the program's own command line (the service's
// registered command line).
std::vector<std::string> service_arguments(const std::vector<std::string>& start_args,
                                           const std::vector<std::string>& program_args);

// The control handler: stop and shutdown report SERVICE_STOP_PENDING and begin the ordered stop
// (at once once the service can be stopped, else as soon as it can); a second one changes nothing.
// Interrogate is answered; any other control is not implemented.
DWORD handle_control(ServiceRun& run, DWORD control);

// Runs the service with `args` (the console program's command line): reports
// SERVICE_START_PENDING (no controls accepted), SERVICE_RUNNING (stop and shutdown accepted) once
// the source folder is watched and a stop can act, before the start-up scan, which a stop ends;
// SERVICE_STOP_PENDING while it stops, and
// SERVICE_STOPPED with the exit status (0: NO_ERROR; else ERROR_SERVICE_SPECIFIC_ERROR with the
// status). A fatal error goes to portrayer.log when the log is open, and to the event log.
// Returns the exit status.
int run_service(ServiceRun& run, std::vector<std::string> args);

// What install checks that only administrators can change, and which changes count for each: the
// program's folder (platform::kProgramFolderChanges), the program and each DLL beside it
// (kLoadedFileChanges), then each folder above the program's up to the root of its volume
// (kFolderAboveChanges), nearest first.
struct CheckedPath {
    std::filesystem::path path;
    ACCESS_MASK changes = 0;
    bool operator==(const CheckedPath&) const = default;
};
std::vector<CheckedPath> install_checked_paths(const std::filesystem::path& program,
                                               const std::vector<std::filesystem::path>& dlls,
                                               const std::filesystem::path& volume_root);

// The service's registered command line: the program, then the source and the destination folder,
// each made absolute and quoted.
struct InstallArgs {
    std::string source_dir;
    std::string destination_dir;  // empty: the source folder
    std::string name{kDefaultServiceName};
    std::optional<std::string> account;  // none: the service's virtual account
    std::optional<std::string> password;
    bool force = false;  // install even where others than administrators can change the program
};
// portrayer-service install <source dir> [<destination dir>] [--name NAME]
//                            [--user ACCOUNT [--password PASSWORD]] [--force]
Result<InstallArgs> parse_install_args(const std::vector<std::string>& args);
// portrayer-service uninstall [--name NAME]; the service's name.
Result<std::string> parse_uninstall_args(const std::vector<std::string>& args);

// The program's entry: `install` and `uninstall` from a console, else the service itself under the
// service control manager. Returns the exit status.
int service_program(std::vector<std::string> args);

}  // namespace portrayer::service_host
