/*
 * Runs portrayer under the Windows service control manager, and registers or removes that service
 * from the command line. service_program picks the path: install and uninstall parse their
 * arguments and call the platform layer, while other starts go to the service dispatcher. There,
 * run_service drives the program on the dispatcher's callback, handle_control takes the manager's
 * controls, and a ticker thread keeps pending states alive. These three share one ServiceRun,
 * whose mutex guards the status and the stop flags. Its edges must be filled in before run_service
 * starts, since the first status report goes through them.
 */
#include "service_host/service_host.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <filesystem>

#include "platform/interrupt_win32.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/terminal.h"
#include "portrayer/logging.h"
#include "portrayer/run_service.h"

namespace portrayer::service_host {

namespace {

// Announced only with the running state; both pending states are reported with 0, so no control is
// invited during them.
constexpr DWORD kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
// uninstall waits this long for a running service's ordered stop before removing it anyway (it is
// then removed once it has stopped).
constexpr DWORD kUninstallStopWaitMs = 60'000;

constexpr const char* kUsage =
    "Use: portrayer-service install <source dir> [<destination dir>] [--name NAME]\n"
    "                               [--user ACCOUNT [--password PASSWORD]] [--force]\n"
    "     portrayer-service uninstall [--name NAME]\n"
    "\n"
    "Registers portrayer as a Windows service that starts with the system (delayed) and is\n"
    "restarted after a failure, or removes it. The service control manager then starts this\n"
    "program with the registered folders. It runs as its own account, NT SERVICE\\NAME, unless\n"
    "--user names another (needed for a network share). install refuses a program that others\n"
    "than administrators can change, unless --force is given. To run portrayer in a console,\n"
    "use portrayer.exe.";

// The states in which the ticker must show progress by raising the checkpoint.
bool is_pending(DWORD state) { return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING; }

// Called with run.mu held.
void report(ServiceRun& run, const platform::ServiceStatus& status) {
    // The status is kept as well as sent, because the ticker builds its next report from the last
    // one. Sending under the lock keeps the reports of the ticker, the control handler and
    // run_service in one order.
    run.status = status;
    if (run.edges.report_status) run.edges.report_status(status);
}

// Body of the ticker thread. It lives for the whole run, not just the start: it idles while the
// service is running and takes up the checkpoints again when handle_control reports a pending
// stop.
void tick_while_pending(ServiceRun& run) {
    std::unique_lock lock(run.mu);
    while (!run.ended) {
        // The wait releases run.mu, so controls and status changes get through between ticks.
        // There is no predicate, so an early wake-up merely advances the checkpoint sooner; ended
        // and the state are read again after each wake.
        run.ticked.wait_for(lock, std::chrono::milliseconds(kPendingTickMs));
        if (run.ended || !is_pending(run.status.state)) continue;
        platform::ServiceStatus next = run.status;
        ++next.checkpoint;
        report(run, next);
    }
}

// Starts a pending phase at checkpoint 1; the ticker then reports 2, 3 and so on with the same
// state and wait hint until another status replaces it.
platform::ServiceStatus pending(DWORD state, DWORD accepted) {
    platform::ServiceStatus s;
    s.state = state;
    s.controls_accepted = accepted;
    s.checkpoint = 1;
    s.wait_hint_ms = kPendingWaitHintMs;
    return s;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "Error: %s\n\n%s\n", message.c_str(), kUsage);
    return 1;
}

// What others than administrators can change of the program the service would run (see
// install_checked_paths). One line each.
std::vector<std::string> changeable_by_others(const std::string& exe) {
    namespace fs = std::filesystem;
    // The result is empty when nothing was found. A check that could not be made adds a line too,
    // so install refuses on doubt just as it does on a finding.
    const fs::path program = platform::path_from_utf8(exe);
    std::vector<fs::path> dlls;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(program.parent_path(), ec)) {
        std::wstring ext = entry.path().extension().native();
        // Lower-cased first, so that PLUGIN.DLL counts as well as plugin.dll.
        for (wchar_t& c : ext) c = static_cast<wchar_t>(::towlower(c));
        if (ext == L".dll") dlls.push_back(entry.path());
    }
    std::vector<std::string> lines;
    Result<std::string> root = platform::volume_root(exe);
    if (!root) {
        // The failure is recorded, yet the walk goes on with the path's own root, so the remaining
        // folders are still checked.
        lines.push_back(root.error().long_form());
        root = platform::path_to_utf8(program.root_path());
    }
    for (const CheckedPath& checked :
         install_checked_paths(program, dlls, platform::path_from_utf8(*root))) {
        const std::string text = platform::path_to_utf8(checked.path);
        Result<std::vector<std::string>> changers =
            platform::changers_other_than_administrators(text, checked.changes);
        if (!changers) {
            lines.push_back(changers.error().long_form());
        } else if (!changers->empty()) {
            lines.push_back(
                fmt::format("{} can be changed by {}", text, fmt::join(*changers, ", ")));
        }
    }
    return lines;
}

// Registers nothing until the arguments, the paths, the rights check and the password have all
// succeeded, so an early return leaves the system as it was.
int install_command(const std::vector<std::string>& args) {
    Result<InstallArgs> parsed = parse_install_args(args);
    if (!parsed) return usage_error(parsed.error().message);
    InstallArgs& in = *parsed;
    // With one folder given, the crops go to the source folder; the equality test further down
    // then prints a single icacls line.
    if (in.destination_dir.empty()) in.destination_dir = in.source_dir;

    // The service starts in the system's folder: the folders are registered absolute.
    Result<std::string> exe = platform::program_path();
    Result<std::string> source = platform::absolute_path(in.source_dir);
    Result<std::string> destination = platform::absolute_path(in.destination_dir);
    for (const auto* r : {&exe, &source, &destination}) {
        if (!*r) {
            std::fprintf(stderr, "Error: %s\n", r->error().long_form().c_str());
            return 1;
        }
    }
    for (const std::string& dir : {*source, *destination}) {
        if (platform::on_mapped_network_drive(dir)) {
            std::fprintf(stderr,
                         "Warning: %s is on a mapped network drive, which a service does not see; "
                         "give the share's UNC path (\\\\server\\share\\folder) instead.\n",
                         dir.c_str());
        }
    }

    // The service control manager runs the program with the service's rights at each start: who
    // can change it, or put a DLL beside it, has those rights.
    if (const std::vector<std::string> open = changeable_by_others(*exe); !open.empty()) {
        // All findings are printed before the decision, so that one attempt shows everything there
        // is to put right.
        for (const std::string& line : open) {
            std::fprintf(stderr, "%s: %s\n", in.force ? "Warning" : "Error", line.c_str());
        }
        if (!in.force) {
            std::fprintf(stderr,
                         "A service runs this program with its account's rights, so only "
                         "administrators may be able to change it, its folder or the folders "
                         "above. Put the program's folder under %%ProgramFiles%%, or take away "
                         "the others' rights and ownership (icacls /remove, icacls /setowner), "
                         "then install again; or give --force to install it as it is.\n");
            return 1;
        }
    }

    platform::ServiceInstall install;
    install.name = in.name;
    install.display_name = in.name;
    install.description = fmt::format("portrayer: identity-photo crops of the pictures in {}", *source);
    // Each part is quoted on its own, so a folder with spaces stays one argument when the manager
    // starts the program.
    install.command_line = platform::quote_argument(*exe) + " " + platform::quote_argument(*source) +
                           " " + platform::quote_argument(*destination);
    install.account = platform::virtual_service_account(in.name);
    // For example, alice becomes .\alice, while OFFICE\alice and alice@office stay as typed.
    if (in.account) {
        // A bare user name is a local account.
        install.account = in.account->find_first_of("\\@") == std::string::npos
                              ? ".\\" + *in.account
                              : *in.account;
        // Asking on the console keeps the password off the command line; --password is there for
        // unattended installs.
        if (in.password) {
            install.password = *in.password;
        } else {
            Result<std::string> pw =
                platform::read_console_secret(fmt::format("Password of {}: ", install.account));
            if (!pw) {
                std::fprintf(stderr, "Error: %s\n", pw.error().long_form().c_str());
                return 1;
            }
            install.password = std::move(*pw);
        }
    }

    std::vector<std::string> warnings;
    if (Status s = platform::install_service(install, warnings); !s) {
        std::fprintf(stderr, "Error: %s\n", s.error().long_form().c_str());
        return 1;
    }
    for (const std::string& w : warnings) std::fprintf(stderr, "Warning: %s\n", w.c_str());
    std::printf("Installed the service %s: %s\n", in.name.c_str(), install.command_line.c_str());
    std::printf("It runs as %s.\n", install.account.c_str());
    if (!in.account) {
        // The virtual account reaches what the folders' ACLs give local users or this service,
        // and no network share.
        std::printf("Give it the folders if local users may not change them:\n");
        for (const std::string& dir : {*source, *destination}) {
            // This is printed, not run. (OI)(CI) passes the right on to files and subfolders, and
            // M is the modify right.
            std::printf("  icacls %s /grant %s\n", platform::quote_argument(dir).c_str(),
                        platform::quote_argument(install.account + ":(OI)(CI)M").c_str());
            if (*destination == *source) break;
        }
    }
    std::printf("It starts with the system; start it now with: net start %s\n", in.name.c_str());
    return 0;
}

int uninstall_command(const std::vector<std::string>& args) {
    Result<std::string> name = parse_uninstall_args(args);
    if (!name) return usage_error(name.error().message);
    Result<std::string> exe = platform::program_path();
    if (!exe) {
        std::fprintf(stderr, "Error: %s\n", exe.error().long_form().c_str());
        return 1;
    }
    if (Status s = platform::uninstall_service(*name, *exe, kUninstallStopWaitMs); !s) {
        std::fprintf(stderr, "Error: %s\n", s.error().long_form().c_str());
        return 1;
    }
    std::printf("Removed the service %s\n", name->c_str());
    return 0;
}

}  // namespace

namespace {

// A path without the separators at its end, in lower case, for comparing folders.
std::wstring folder_key(const std::filesystem::path& p) {
    std::wstring key = p.native();
    while (key.size() > 1 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
    for (wchar_t& c : key) c = static_cast<wchar_t>(::towlower(c));
    return key;
}

}  // namespace

std::vector<CheckedPath> install_checked_paths(const std::filesystem::path& program,
                                               const std::vector<std::filesystem::path>& dlls,
                                               const std::filesystem::path& volume_root) {
    std::vector<CheckedPath> out = {{program.parent_path(), platform::kProgramFolderChanges},
                                    {program, platform::kLoadedFileChanges}};
    for (const auto& dll : dlls) out.push_back({dll, platform::kLoadedFileChanges});
    const std::wstring root = folder_key(volume_root);
    std::filesystem::path folder = program.parent_path();
    // Up to the volume's root, or the path's own root when it is not on that volume.
    while (folder_key(folder) != root && folder.has_relative_path()) {
        // The parent of a root path is that same root, so without the has_relative_path() test a
        // path outside volume_root would loop for ever.
        folder = folder.parent_path();
        out.push_back({folder, platform::kFolderAboveChanges});
    }
    return out;
}

// The first start argument is the service's name. {"portrayer"} alone gives the registered
// folders; {"portrayer", "D:\in"} gives just {"D:\in"}: arguments of a manual start replace the
// registered ones and are not merged with them.
std::vector<std::string> service_arguments(const std::vector<std::string>& start_args,
                                           const std::vector<std::string>& program_args) {
    if (start_args.size() > 1) return {start_args.begin() + 1, start_args.end()};
    return program_args;
}

DWORD handle_control(ServiceRun& run, DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            std::lock_guard lock(run.mu);
            // A repeated stop is acknowledged without a second interrupt or a checkpoint reset.
            // After the end nothing may be reported here, or a pending state could follow the
            // stopped one.
            if (run.stop_requested || run.ended) return NO_ERROR;
            run.stop_requested = true;
            // Reported before the stop is requested, so the manager hears of the pending stop
            // before the program begins to wind down.
            report(run, pending(SERVICE_STOP_PENDING, 0));
            // Before the interrupt handler is installed the stop is kept for it (a manager that
            // sends controls while starting; Windows' does not).
            if (run.stoppable) (void)run.edges.request_stop();
            return NO_ERROR;
        }
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Reports the start, runs the program to its end and reports the stop with its exit status. It
// blocks for the service's whole life, and run must outlive it because the ticker and the
// callbacks hold references.
int run_service(ServiceRun& run, std::vector<std::string> args) {
    {
        std::lock_guard lock(run.mu);
        // Windows' service manager sends no control to a service that is starting.
        report(run, pending(SERVICE_START_PENDING, 0));
    }
    // Started after the first report, so that the ticker finds a pending status to advance.
    run.ticker = std::thread([&run] { tick_while_pending(run); });

    RunObserver observer;
    // Running, and so stoppable, before the start-up scan: the manager refuses a stop or a
    // shutdown while the service is starting, and a scan of a large share takes minutes.
    observer.stoppable = [&run] {
        std::lock_guard lock(run.mu);
        // Set under the same lock as stop_requested, so whichever of this callback and
        // handle_control comes second sees the other's flag: an early stop is neither lost nor
        // requested twice.
        run.stoppable = true;
        if (run.stop_requested) {
            (void)run.edges.request_stop();
            // Running is not reported in this case; the state stays stop pending until the program
            // ends.
            return;
        }
        platform::ServiceStatus running;
        running.state = SERVICE_RUNNING;
        running.controls_accepted = kAcceptedControls;
        report(run, running);
    };
    std::string fatal;
    observer.fatal = [&fatal](const Error& error) {
        fatal = "Error: " + error.long_form();
        // Reaches portrayer.log when it was opened; dropped otherwise.
        PLOG_ERROR(log_target::app, "{}", fatal);
    };
    const int exit_status = portrayer::run_program(std::move(args), std::move(observer));
    // Left until the program has returned, when fatal can no longer change.
    if (!fatal.empty() && run.edges.report_event_error) run.edges.report_event_error(fatal);

    {
        std::lock_guard lock(run.mu);
        // Set under the lock so that the ticker cannot miss it between its test and its wait,
        // which would delay the join by a whole tick.
        run.ended = true;
    }
    run.ticked.notify_all();
    // Joined before the lock is taken again: the ticker needs run.mu to leave its wait, so holding
    // it here would deadlock. With the ticker gone and ended set, the stopped status is the last
    // one reported.
    run.ticker.join();
    std::lock_guard lock(run.mu);
    platform::ServiceStatus stopped;
    stopped.state = SERVICE_STOPPED;
    // An exit status of 2 is reported as ERROR_SERVICE_SPECIFIC_ERROR with service code 2, which
    // marks the stop as a failure.
    if (exit_status != 0) {
        stopped.win32_exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
        stopped.service_exit_code = static_cast<DWORD>(exit_status);
    }
    report(run, stopped);
    return exit_status;
}

Result<InstallArgs> parse_install_args(const std::vector<std::string>& args) {
    InstallArgs out;
    std::vector<std::string> folders;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value, so the loop does not read it again as an option or a folder.
        // The value is taken as it stands, even when it begins with dashes.
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        if (a == "--force") {
            out.force = true;
        } else if (a == "--name" || a == "--user" || a == "--password") {
            const std::string* v = value();
            if (v == nullptr || v->empty()) return make_error(a + " needs a value");
            if (a == "--name") out.name = *v;
            if (a == "--user") out.account = *v;
            if (a == "--password") out.password = *v;
        } else if (a.starts_with("--")) {
            return make_error("unknown option " + a);
        } else {
            folders.push_back(a);
        }
    }
    if (folders.empty() || folders.size() > 2) {
        return make_error("install takes a source folder and, optionally, a destination folder");
    }
    // Tested after the loop, so --password may come before --user.
    if (out.password && !out.account) return make_error("--password goes with --user");
    out.source_dir = folders[0];
    // With one folder the destination stays empty, and install_command fills it in.
    if (folders.size() == 2) out.destination_dir = folders[1];
    return out;
}

// Accepts exactly two forms: no arguments, which means the default name, or --name with a
// non-empty value.
Result<std::string> parse_uninstall_args(const std::vector<std::string>& args) {
    if (args.empty()) return std::string(kDefaultServiceName);
    if (args.size() == 2 && args[0] == "--name" && !args[1].empty()) return args[1];
    return make_error("uninstall takes only --name NAME");
}

int service_program(std::vector<std::string> args) {
    // Registered folders are absolute paths, so they cannot be mistaken for these two words.
    if (!args.empty() && (args[0] == "install" || args[0] == "uninstall")) {
        platform::show_utf8_on_console();
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        return args[0] == "install" ? install_command(rest) : uninstall_command(rest);
    }

    // A service gets the console events of every user's logoff; its stop comes from the service
    // control manager.
    platform::ignore_console_events();
    ServiceRun run;
    // Stays 1 when the callback gives up before run_service, so the process still ends with a
    // failure.
    int exit_status = 1;
    Result<bool> dispatched =
        platform::run_service_dispatcher([&](std::vector<std::string> start_args) {
            prepare_logging();
            const std::string name =
                start_args.empty() ? std::string(kDefaultServiceName) : start_args[0];
            Result<SERVICE_STATUS_HANDLE> handle = platform::register_service_control_handler(
                name, [&run](DWORD control) { return handle_control(run, control); });
            if (!handle) {
                (void)platform::report_event_log_error(name,
                                                       "Error: " + handle.error().long_form());
                return;
            }
            // The status handle exists only once the control handler is registered, so a failed
            // registration can be told to the event log but not as a status.
            run.edges.report_status = [h = *handle](const platform::ServiceStatus& s) {
                (void)platform::set_service_status(h, s);
            };
            run.edges.report_event_error = [name](const std::string& text) {
                (void)platform::report_event_log_error(name, text);
            };
            run.edges.request_stop = platform::request_interrupt;
            // Last, because run_service reports its first status at once through the edges set
            // above.
            exit_status = run_service(run, service_arguments(start_args, args));
        });
    if (!dispatched) {
        std::fprintf(stderr, "Error: %s\n", dispatched.error().long_form().c_str());
        return 1;
    }
    // An empty-handed dispatcher is not an error but a start from outside the service manager,
    // such as a console, so the usage text is shown.
    if (!*dispatched) {
        std::fprintf(stderr, "portrayer-service runs under the service control manager.\n\n%s\n",
                     kUsage);
        return 1;
    }
    return exit_status;
}

}  // namespace portrayer::service_host
