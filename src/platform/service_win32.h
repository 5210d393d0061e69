// The service control manager's side of a Windows service: the dispatcher, the control handler,
// status reports, the event log, and registering or removing a service. Text is UTF-8 here and
// UTF-16 at the Win32 calls.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace portrayer::platform {

// What a service reports of itself (SERVICE_STATUS without the service type, which is always
// SERVICE_WIN32_OWN_PROCESS).
struct ServiceStatus {
    DWORD state = SERVICE_START_PENDING;
    DWORD controls_accepted = 0;
    DWORD win32_exit_code = NO_ERROR;
    DWORD service_exit_code = 0;  // with win32_exit_code ERROR_SERVICE_SPECIFIC_ERROR
    DWORD checkpoint = 0;
    DWORD wait_hint_ms = 0;
};

// Runs the service control dispatcher on the calling thread until the service has stopped. The
// system calls `service_main` on a thread of its own with the start arguments (the service's name
// first). False when the program was not started by the service control manager (started from a
// console, say).
Result<bool> run_service_dispatcher(std::function<void(std::vector<std::string>)> service_main);

// Registers the control handler of the service being started: call first in `service_main`.
// `handler` gets each control code on the dispatcher's thread and returns a Win32 code (NO_ERROR,
// or ERROR_CALL_NOT_IMPLEMENTED for a control it does not handle).
Result<SERVICE_STATUS_HANDLE> register_service_control_handler(const std::string& name,
                                                               std::function<DWORD(DWORD)> handler);
Status set_service_status(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status);

// Writes an error entry to the Windows event log (Application) under `source`: the text as it
// stands (through the system's generic message, see register_event_source).
Status report_event_log_error(const std::string& source, const std::string& text);

struct ServiceInstall {
    std::string name;
    std::string display_name;
    std::string description;
    std::string command_line;             // the program and its arguments, quoted as they must be
    std::string account;                  // e.g. "NT SERVICE\<name>", ".\user"
    std::optional<std::string> password;  // none for a virtual or built-in account
};

// The service's own virtual account, "NT SERVICE\<name>": it needs no password, has a SID of its
// own (so folders can be granted to this service alone), the rights of an ordinary local user on
// this computer, and the computer's account on the network.
std::string virtual_service_account(const std::string& name);

// Registers a service: own process, started automatically (delayed) at boot, restarted after a
// failure (10 s, 1 min, 5 min; the count reset after a day; a stop with a non-zero exit status
// counts as a failure), and an event log source of its name, marked as this program's. A service
// of that name is never replaced, and an event log source of that name that another program made
// is left as it is. A part that the system refuses after the service exists (delayed start,
// restarts, event source) is a warning in `warnings`.
Status install_service(const ServiceInstall& install, std::vector<std::string>& warnings);
// Stops a service that is running (waiting up to `stop_wait_ms` for its ordered stop) and removes
// it with its event log source, but only when the service's registered program is the file
// `program` (this program): any other service is left as it is (an error). The event log source
// is removed only when install made it.
Status uninstall_service(const std::string& name, const std::string& program, DWORD stop_wait_ms);

// The rights that let an account change what the service runs, by the kind of thing checked.
// (For a folder FILE_WRITE_DATA adds a file and FILE_APPEND_DATA a folder; GENERIC_WRITE includes
// both, GENERIC_ALL and MAXIMUM_ALLOWED every right.)
inline constexpr ACCESS_MASK kSecurityChanges = WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
// A file the service loads (the program, a DLL beside it): writing it, removing it (the loader
// then looks for a DLL elsewhere) or changing its access list or owner.
inline constexpr ACCESS_MASK kLoadedFileChanges =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | DELETE | kSecurityChanges;
// The program's folder: the same, and removing its files (a DLL put there is loaded before the
// system's).
inline constexpr ACCESS_MASK kProgramFolderChanges = kLoadedFileChanges | FILE_DELETE_CHILD;
// A folder above the program's, up to the volume's root: removing or renaming it, removing what it
// holds (the next folder down, which can then be replaced) or changing its access list or owner.
// Adding to it is no change of the path: every user may make folders in C:\.
inline constexpr ACCESS_MASK kFolderAboveChanges = DELETE | FILE_DELETE_CHILD | kSecurityChanges;

// An account that may change a file or folder, as a string SID ("S-1-5-32-545").
struct Changer {
    std::string sid;
    bool owner = false;  // as its owner, who may always change the access list
};

// Who, other than the `trusted` accounts, may change an object with this owner and access list
// (`dacl` null: no access list, everyone may do anything): its owner, then each account that an
// allow entry applying to the object itself gives any of `changes`, each once. Callback
// (conditional) entries count as grants, since their condition may hold; denials are left out,
// since they only narrow and a conditional one may not apply.
std::vector<Changer> untrusted_changers(PSID owner, const ACL* dacl, ACCESS_MASK changes,
                                        const std::vector<PSID>& trusted);

// untrusted_changers for the file or folder `path`, trusting the system, the administrators,
// TrustedInstaller and the user running this (the administrator installing): their names
// (DOMAIN\name, or the SID when it has none), "(its owner)" after the owner's; empty when there
// are none.
Result<std::vector<std::string>> changers_other_than_administrators(const std::string& path,
                                                                    ACCESS_MASK changes);

// The root of the volume `path` lies on ("C:\", "\\server\share\", or the folder a volume is
// mounted on).
Result<std::string> volume_root(const std::string& path);

// Reads a line from the console without showing it (for a password); the prompt goes to standard
// error.
Result<std::string> read_console_secret(const std::string& prompt);

// The running program's own full path.
Result<std::string> program_path();
// `path` made absolute against the current folder (a UNC path stays as it is).
Result<std::string> absolute_path(const std::string& path);
// Whether `path` lies on a drive letter mapped to a network share (which a service does not see).
bool on_mapped_network_drive(const std::string& path);

// One argument quoted for a Windows command line, so that the program's command-line parsing
// (CommandLineToArgvW, the C runtime's) gives it back exactly.
std::string quote_argument(const std::string& arg);

}  // namespace portrayer::platform
