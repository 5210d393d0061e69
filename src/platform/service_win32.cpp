// Windows services through the service control manager (advapi32), the event log and the console.
#include "platform/service_win32.h"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/os_error.h"
#include "platform/utf16_win32.h"

namespace portrayer::platform {

namespace {

// One service per process (SERVICE_WIN32_OWN_PROCESS): the dispatcher and the control handler
// reach the program through these.
std::function<void(std::vector<std::string>)> g_service_main;
// Filled before the matching Windows call that can lead to its use: g_service_main ahead of the
// dispatcher, g_control_handler ahead of registering the handler. An empty std::function would
// throw when called, so that order matters.
std::function<DWORD(DWORD)> g_control_handler;

// Runs on the thread the dispatcher starts for the service. Windows passes the service's name as
// the first argument, so args[0] is that name and not the program's path.
void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(to_utf8(argv[i]));
    g_service_main(std::move(args));
}

// Passes on the control code alone and drops the event type, event data and context, so the
// program's handler cannot tell apart controls that differ only in those. Its return value goes
// back to the control manager as the answer to the control.
DWORD WINAPI control_handler_entry(DWORD control, DWORD, LPVOID, LPVOID) {
    return g_control_handler(control);
}

// Lets unique_ptr close a service handle on every return path. A null handle is not passed to the
// deleter, so a failed open can be wrapped first and tested afterwards.
struct ScHandleClose {
    void operator()(SC_HANDLE h) const noexcept { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleClose>;

// The event log finds an entry's text through its source's message file. Windows' netmsg.dll has a
// message that is its nine strings and nothing else (3299, "%1 %2 %3 %4 %5 %6 %7 %8 %9"), so the
// entry shows our text as it stands.
constexpr DWORD kEventId = 3299;
constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\netmsg.dll";

// Windows looks up a source of the Application log by the subkey of its name, so the name
// registered here has to be the one report_event_log_error is given as its source; otherwise the
// viewer finds no message file for the entry.
std::wstring event_source_key(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + to_utf16(name);
}

// The value that marks an event log source as made by install (and so removed by uninstall).
constexpr const wchar_t* kEventSourceMarkValue = L"CreatedBy";
// Changing this text makes is_our_event_source reject the sources already registered with it:
// install would then report them as another program's, and uninstall would leave them behind.
constexpr const wchar_t* kEventSourceMark = L"portrayer-service";

// True only for a string value that equals the mark exactly. A missing value, another type or a
// text too long for the buffer all count as another program's source. The key must be open with
// KEY_QUERY_VALUE.
bool is_our_event_source(HKEY key) {
    wchar_t mark[64] = {};
    // One wchar_t is held back from the size: a registry string may be stored without its
    // terminator, and the zeroed last element then still ends it. That leaves 63 characters, or
    // 126 bytes, for the value.
    DWORD size = sizeof mark - sizeof(wchar_t);
    DWORD type = 0;
    return ::RegQueryValueExW(key, kEventSourceMarkValue, nullptr, &type,
                              reinterpret_cast<BYTE*>(mark), &size) == ERROR_SUCCESS &&
           type == REG_SZ && std::wstring_view(mark) == kEventSourceMark;
}

// Creates the source, or writes its values again when an earlier install already made it, so
// installing again under the same name works. Needs the right to write under HKEY_LOCAL_MACHINE.
Status register_event_source(const std::string& name) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str(), 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, &disposition);
    if (r != ERROR_SUCCESS) return os_error(static_cast<int>(r));
    // RegCreateKeyExW opens an existing key as readily as it makes a new one; only the disposition
    // tells them apart. The check comes before the first write so that another program's values
    // are not overwritten.
    if (disposition == REG_OPENED_EXISTING_KEY && !is_our_event_source(key)) {
        ::RegCloseKey(key);
        return make_error("an event log source " + name +
                          " of another program exists already: it is left as it is");
    }
    const std::wstring file = kEventMessageFile;
    const std::wstring mark = kEventSourceMark;
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // REG_EXPAND_SZ, since the path holds %SystemRoot%, which the reader of the value expands. The
    // size is in bytes and counts the terminator, hence the + 1 before the multiplication.
    r = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                         reinterpret_cast<const BYTE*>(file.c_str()),
                         static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    // Each write runs only if the one before it succeeded, so r keeps the first failure until the
    // key is closed and the result is checked.
    if (r == ERROR_SUCCESS) {
        r = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    if (r == ERROR_SUCCESS) {
        r = ::RegSetValueExW(key, kEventSourceMarkValue, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(mark.c_str()),
                             static_cast<DWORD>((mark.size() + 1) * sizeof(wchar_t)));
    }
    ::RegCloseKey(key);
    if (r != ERROR_SUCCESS) return os_error(static_cast<int>(r));
    return {};
}

// Removes the event log source `name` when install made it; one of another program stays.
Status remove_event_source(const std::string& name) {
    HKEY key = nullptr;
    LSTATUS r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str(), 0,
                                KEY_QUERY_VALUE, &key);
    // A source that is not there counts as removed, so uninstall also succeeds when install could
    // only warn that it had not registered one.
    if (r == ERROR_FILE_NOT_FOUND) return {};
    if (r != ERROR_SUCCESS) return os_error(static_cast<int>(r));
    const bool ours = is_our_event_source(key);
    ::RegCloseKey(key);
    if (!ours) return {};
    r = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str());
    // The key may have vanished between the check and the deletion; that is the wanted end state
    // and no error.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return os_error(static_cast<int>(r));
    return {};
}

// For memory that Windows allocates and the caller must release with LocalFree, such as SID texts,
// converted SIDs, security descriptors and split command lines.
struct LocalFreeDeleter {
    void operator()(void* p) const noexcept { ::LocalFree(p); }
};

// Which file a path names: its volume and its number there.
std::optional<std::pair<DWORD, uint64_t>> file_identity(const std::wstring& path) {
    // Asks for no access rights, which is enough to read the file's identity and works while the
    // program is running. FILE_FLAG_BACKUP_SEMANTICS lets the path be a folder as well. Comparing
    // volume and file number instead of text makes two spellings of one path equal, such as a
    // short and a long name.
    HANDLE h =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber,
                     (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The program of a registered command line: its first argument.
std::wstring program_of_command_line(const std::wstring& command_line) {
    int argc = 0;
    // Splits by Windows' own quoting rules, so "C:\Program Files\a.exe" run, with the quotes,
    // gives C:\Program Files\a.exe. The array and its strings are one allocation, which a single
    // LocalFree releases; the result is therefore copied out before argv goes.
    std::unique_ptr<LPWSTR, LocalFreeDeleter> argv(
        ::CommandLineToArgvW(command_line.c_str(), &argc));
    if (!argv || argc < 1) return {};
    return argv.get()[0];
}

// The registered command line of an open service.
Result<std::wstring> service_command_line(SC_HANDLE service) {
    // The first query is meant to fail: it only reports the bytes needed for the structure and the
    // strings behind it. If it fails for another reason, needed stays 0 and the check below turns
    // that into an error.
    DWORD needed = 0;
    (void)::QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !::QueryServiceConfigW(service, config, needed, &needed)) {
        return wrap_error("cannot read the service's configuration", last_os_error());
    }
    // lpBinaryPathName points into buffer, which ends with this function, so the text is copied.
    return std::wstring(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
}

// Gives DOMAIN\name, or the name alone when there is no domain. A SID that cannot be resolved,
// such as that of a deleted account, is shown as its S-1-... text, so the caller has something to
// print in each case.
std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        return domain_size > 0 ? to_utf8(std::wstring(domain) + L"\\" + name) : to_utf8(name);
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
    return to_utf8(text);
}

// Reads the thread's last error itself, so it has to follow the failed call before another Windows
// call replaces the code. Where a cleanup call comes between, the code is saved first, as in
// report_event_log_error.
Error wrap_os(const char* what) { return wrap_error(what, last_os_error()); }

std::string fmt_warning(const char* what, const Error& error) {
    return std::string("cannot set the service's ") + what + ": " + error.message;
}

}  // namespace

// Blocks until the service has stopped and then returns true. False means the process was not
// started by the service control manager, for instance from a console, which lets the caller go on
// in another way; other failures are errors.
Result<bool> run_service_dispatcher(std::function<void(std::vector<std::string>)> service_main) {
    g_service_main = std::move(service_main);
    wchar_t name[] = L"";  // ignored for a service that has its process to itself
    // The entry of two nulls ends the table; the dispatcher reads on until it finds it.
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main_entry}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
        return wrap_error("StartServiceCtrlDispatcher failed", os_error(static_cast<int>(e)));
    }
    return true;
}

// To be called from the service's main function, before the first set_service_status, which needs
// the handle returned here. The handle is not closed by the caller.
Result<SERVICE_STATUS_HANDLE> register_service_control_handler(const std::string& name,
                                                               std::function<DWORD(DWORD)> handler) {
    // Stored before the registration, because a control can arrive on the dispatcher's thread as
    // soon as Windows knows the handler.
    g_control_handler = std::move(handler);
    SERVICE_STATUS_HANDLE h =
        ::RegisterServiceCtrlHandlerExW(to_utf16(name).c_str(), control_handler_entry, nullptr);
    if (h == nullptr) return wrap_os("RegisterServiceCtrlHandlerEx failed");
    return h;
}

// Windows reads service_exit_code only when win32_exit_code is ERROR_SERVICE_SPECIFIC_ERROR. The
// checkpoint and wait hint matter while a start or stop is pending: a checkpoint that does not
// rise within the hint makes the service look hung.
Status set_service_status(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = status.state;
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    s.dwServiceSpecificExitCode = status.service_exit_code;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = status.wait_hint_ms;
    if (!::SetServiceStatus(handle, &s)) return wrap_os("SetServiceStatus failed");
    return {};
}

Status report_event_log_error(const std::string& source, const std::string& text) {
    HANDLE h = ::RegisterEventSourceW(nullptr, to_utf16(source).c_str());
    if (h == nullptr) return wrap_os("RegisterEventSource failed");
    const std::wstring wide = to_utf16(text);
    // The message has nine placeholders, so nine strings are passed: the text as %1 and empty ones
    // for the rest, which would otherwise show up as literal %2 to %9 in the entry.
    LPCWSTR strings[9] = {wide.c_str(), L"", L"", L"", L"", L"", L"", L"", L""};
    const BOOL ok =
        ::ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 9, 0, strings, nullptr);
    // Saved before DeregisterEventSource, which may change the last error.
    const DWORD e = ::GetLastError();
    ::DeregisterEventSource(h);
    if (!ok) return wrap_error("ReportEvent failed", os_error(static_cast<int>(e)));
    return {};
}

// Only a failure to open the manager or to create the service is an error. Once the service
// exists, a setting that fails adds a warning and the others are still tried, so a caller must
// show the warnings even on success.
Status install_service(const ServiceInstall& install, std::vector<std::string>& warnings) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!scm) return wrap_os("cannot open the service control manager");
    const std::wstring name = to_utf16(install.name);
    const std::wstring display = to_utf16(install.display_name);
    const std::wstring command = to_utf16(install.command_line);
    const std::wstring account = to_utf16(install.account);
    // Kept in a variable because CreateServiceW gets a pointer into it. With no password given, a
    // null pointer is passed instead of an empty string, as suits accounts that have none, such as
    // the one virtual_service_account names.
    const std::wstring password = install.password ? to_utf16(*install.password) : std::wstring();
    ScHandle service(::CreateServiceW(
        scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
        account.c_str(), install.password ? password.c_str() : nullptr));
    if (!service) return wrap_os("cannot create the service");

    auto config = [&](DWORD level, void* info, const char* what) {
        if (!::ChangeServiceConfig2W(service.get(), level, info)) {
            warnings.push_back(fmt_warning(what, last_os_error()));
        }
    };
    // The structure wants a pointer to writable characters, hence a non-const string and data().
    std::wstring description = to_utf16(install.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    config(SERVICE_CONFIG_DESCRIPTION, &desc, "description");
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    config(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed automatic start");
    // Delays in milliseconds: 10 seconds after the first failure, one minute after the second,
    // five minutes after the third. Windows repeats the last action for further failures, and the
    // count returns to zero after a day without one.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10'000}, {SC_ACTION_RESTART, 60'000},
                            {SC_ACTION_RESTART, 300'000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;  // seconds
    failure.cActions = 3;
    failure.lpsaActions = actions;
    config(SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "restart after a failure");
    // A fatal error reports a non-zero exit status with SERVICE_STOPPED; it restarts too (a share
    // that was not reachable yet at boot, say).
    SERVICE_FAILURE_ACTIONS_FLAG on_exit_status{TRUE};
    config(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_exit_status, "restart after a fatal error");
    if (Status s = register_event_source(install.name); !s) {
        warnings.push_back(fmt_warning("event log source", s.error()));
    }
    return {};
}

// Checks that the service is this program's, stops it, deletes it and then removes its event log
// source. The check comes first, so a service that is refused is not even stopped.
Status uninstall_service(const std::string& name, const std::string& program, DWORD stop_wait_ms) {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return wrap_os("cannot open the service control manager");
    ScHandle service(
        ::OpenServiceW(scm.get(), to_utf16(name).c_str(),
                       SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | DELETE));
    if (!service) return wrap_os("cannot open the service");
    // Only a service of this program: the name may be another program's service (a typo, or a
    // name given on purpose).
    Result<std::wstring> command_line = service_command_line(service.get());
    if (!command_line) return command_line.error();
    const std::wstring registered = program_of_command_line(*command_line);
    const auto ours = file_identity(to_utf16(program));
    const auto theirs = file_identity(registered);
    // A file that cannot be opened has no identity, so the service is also left alone when its
    // registered program no longer exists.
    if (!ours || !theirs || *ours != *theirs) {
        return make_error("the service " + name + " runs " + to_utf8(registered) +
                          ", not this program: it is left as it is (a service of another copy "
                          "of portrayer-service is removed by that copy, or with sc delete)");
    }
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
        // The ordered stop: the pictures in hand are committed first.
        (void)::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        // The result of the stop request is not used; the loop asks for the state instead, every
        // 250 ms. With stop_wait_ms at 30000 that is about 120 queries at most. The steady clock
        // keeps the limit right if the system's time is changed meanwhile.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(stop_wait_ms);
        while (::QueryServiceStatus(service.get(), &status) &&
               status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    // Also reached when the wait ran out. Windows then only marks the service for deletion and
    // removes it once it has stopped and its last handle is closed.
    if (!::DeleteService(service.get())) return wrap_os("cannot remove the service");
    // Done last, so a failed deletion leaves the service with its event source. An error from here
    // means that the service itself has already been deleted.
    if (Status s = remove_event_source(name); !s) {
        return wrap_error("cannot remove the event log source", s.error());
    }
    return {};
}

// The account Windows provides for the service of that name; it has no password to set.
std::string virtual_service_account(const std::string& name) {
    return "NT SERVICE\\" + name;
}

namespace {

// Unlike account_name this makes no account lookup, so equal SIDs give equal texts, which
// untrusted_changers relies on to drop duplicates.
std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
    return to_utf8(text);
}

// The SID an allow entry grants to, or null for an entry that grants nothing here. Object entries
// carry up to two GUIDs before the SID.
PSID granted_sid(const ACE_HEADER* header) {
    const auto* bytes = reinterpret_cast<const BYTE*>(header);
    size_t offset = 0;
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
            offset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            break;
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
            const auto* object = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
            // The SID starts where the first GUID would be if neither is present. The offset is 12
            // bytes after header, mask and flags, 28 with one GUID and 44 with both.
            offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
            if (object->Flags & ACE_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
            if (object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
            break;
        }
        default:
            // Deny and audit entries end here.
            return nullptr;
    }
    // A SID needs at least its 8-byte header, and all of its sub-authorities.
    if (offset + 8 > header->AceSize) return nullptr;
    PSID sid = const_cast<BYTE*>(bytes + offset);
    // The eight bytes checked above include the sub-authority count, so it can be read before the
    // full length is known. S-1-5-18 has one sub-authority and takes 12 bytes; in a plain allow
    // entry, at offset 8, AceSize must be at least 20.
    if (offset + ::GetSidLengthRequired(*::GetSidSubAuthorityCount(sid)) > header->AceSize ||
        !::IsValidSid(sid)) {
        return nullptr;
    }
    return sid;
}

// Null elements are skipped, so a caller may list a SID it failed to obtain; that SID then simply
// is not trusted.
bool is_one_of(PSID sid, const std::vector<PSID>& sids) {
    return std::any_of(sids.begin(), sids.end(),
                       [sid](PSID t) { return t != nullptr && ::EqualSid(sid, t); });
}

}  // namespace

// Lists who, outside trusted, owns the object or is granted at least one right in changes. The
// owner counts whatever the entries say, since an owner can rewrite them. Deny entries are not
// subtracted, so an account may be listed although a deny entry stops it.
std::vector<Changer> untrusted_changers(PSID owner, const ACL* dacl, ACCESS_MASK changes,
                                        const std::vector<PSID>& trusted) {
    std::vector<Changer> changers;
    auto add = [&changers](PSID sid, bool as_owner) {
        Changer c{sid_text(sid), as_owner};
        for (const Changer& known : changers) {
            // An account is listed once per role: several entries for one SID give one Changer,
            // but an owner who also has an allow entry appears twice, once with owner set and once
            // without.
            if (known.sid == c.sid && known.owner == c.owner) return;
        }
        changers.push_back(std::move(c));
    };
    if (owner != nullptr && ::IsValidSid(owner) && !is_one_of(owner, trusted)) add(owner, true);
    // A null DACL gives everyone full access, so Everyone is reported. An empty DACL is the
    // opposite: it has no entries, the loop below does nothing and only the owner can be listed.
    if (dacl == nullptr) {
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        PSID everyone = nullptr;
        if (::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &everyone)) {
            add(everyone, false);
            ::FreeSid(everyone);
        }
        return changers;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Inherit-only entries apply to what is created inside, not here.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        PSID sid = granted_sid(header);
        if (sid == nullptr) continue;
        // Every allow entry type has its mask right after the header.
        const ACCESS_MASK mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
        // One shared bit is enough: if changes holds write and delete, an entry granting only
        // delete is listed.
        if ((mask & changes) == 0 || is_one_of(sid, trusted)) continue;
        add(sid, false);
    }
    return changers;
}

// Collects the path's owner and DACL and the SIDs to trust, leaves the decision to
// untrusted_changers and turns its SIDs into readable names. An empty list means that it found
// nobody else. The user running the program is trusted too, so the result can differ from user to
// user.
Result<std::vector<std::string>> changers_other_than_administrators(const std::string& path,
                                                                    ACCESS_MASK changes) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD r = ::GetNamedSecurityInfoW(
        to_utf16(path).c_str(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
        &sd);
    if (r != ERROR_SUCCESS) {
        return wrap_error("cannot read the permissions of " + path, os_error(static_cast<int>(r)));
    }
    // owner and dacl point into this descriptor, so it must live until untrusted_changers has
    // returned; they are not freed on their own.
    std::unique_ptr<void, LocalFreeDeleter> owned_sd(sd);

    // The user running this, from its token.
    std::vector<uint8_t> token_user;
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        token_user.resize(size);
        if (size == 0 || !::GetTokenInformation(token, TokenUser, token_user.data(), size, &size)) {
            token_user.clear();
        }
        ::CloseHandle(token);
    }
    // Points into token_user, which therefore has to stay unchanged from here on. If the token
    // could not be read it is null, and the current user is then reported like any other account.
    PSID self =
        token_user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
    // A conversion that fails leaves its pointer null, which is_one_of passes over: the list can
    // then name too many accounts, but not too few.
    PSID system = nullptr, administrators = nullptr, trusted_installer = nullptr;
    (void)::ConvertStringSidToSidW(L"S-1-5-18", &system);
    (void)::ConvertStringSidToSidW(L"S-1-5-32-544", &administrators);
    // NT SERVICE\TrustedInstaller, which owns the system's own files.
    (void)::ConvertStringSidToSidW(
        L"S-1-5-80-956008885-3425991989-2224599016-2534962590-3282215210", &trusted_installer);
    std::unique_ptr<void, LocalFreeDeleter> owned_system(system), owned_admins(administrators),
        owned_ti(trusted_installer);

    std::vector<std::string> names;
    for (const Changer& c :
         untrusted_changers(owner, dacl, changes, {system, administrators, trusted_installer, self})) {
        PSID sid = nullptr;
        std::string name = c.sid;
        // Changer carries the SID as text, so it is converted back for the name lookup; if that
        // fails, the text itself is the name.
        if (::ConvertStringSidToSidW(to_utf16(c.sid).c_str(), &sid)) {
            std::unique_ptr<void, LocalFreeDeleter> owned(sid);
            name = account_name(sid);
        }
        names.push_back(c.owner ? name + " (its owner)" : name);
    }
    return names;
}

Result<std::string> volume_root(const std::string& path) {
    const std::wstring wide = to_utf16(path);
    // The root is normally no longer than the path, but a relative path can yield a longer one,
    // hence the extra MAX_PATH. The string is cut at the terminator afterwards, as the call does
    // not return a length.
    std::wstring buf(wide.size() + MAX_PATH, L'\0');
    if (!::GetVolumePathNameW(wide.c_str(), buf.data(), static_cast<DWORD>(buf.size()))) {
        return wrap_os("GetVolumePathName failed");
    }
    buf.resize(std::wcslen(buf.c_str()));
    return to_utf8(buf);
}

Result<std::string> read_console_secret(const std::string& prompt) {
    // The prompt goes to stderr so that it does not mix with output redirected from stdout, and is
    // flushed so that it shows before the wait for input.
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!::GetConsoleMode(in, &mode)) {
        // Not a console (a pipe): one line of UTF-8.
        std::string line;
        // An int, so that EOF stays distinct from the byte 0xFF.
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // Without echo the typed text stays off the screen; line input makes the read wait for Enter.
    // The earlier mode is put back after the loop whether or not reading succeeded, or the console
    // would stay silent after the program ends.
    if (!::SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT)) {
        return wrap_os("cannot turn off the console's echo");
    }
    std::wstring line;
    wchar_t buf[256];
    DWORD read = 0;
    bool ok = true;
    // A line longer than the 256-character buffer arrives in pieces, so reading goes on until the
    // line break is in.
    while (line.find(L'\n') == std::wstring::npos) {
        if (!::ReadConsoleW(in, buf, 256, &read, nullptr) || read == 0) {
            ok = false;
            break;
        }
        line.append(buf, read);
    }
    // Taken before SetConsoleMode can overwrite it.
    const DWORD e = ::GetLastError();
    ::SetConsoleMode(in, mode);
    // The user's Enter was not echoed, so the cursor is moved to the next line here.
    std::fputs("\n", stderr);
    if (!ok) return wrap_error("cannot read from the console", os_error(static_cast<int>(e)));
    // The loop ended on a line break, so the search finds one and erase gets a valid position:
    // "abc\r\n" becomes "abc".
    line.erase(line.find_first_of(L"\r\n"));
    return to_utf8(line);
}

Result<std::string> program_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return wrap_os("GetModuleFileName failed");
        // A result that fills the whole buffer means the path was cut short, so only a smaller n
        // is accepted. Otherwise the buffer doubles, from 260 to 520 characters and so on.
        if (n < buf.size()) return to_utf8(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> absolute_path(const std::string& path) {
    const std::wstring wide = to_utf16(path);
    // With no buffer the call returns the size including the terminator; the second call returns
    // the length without it. So n is below size on success, and n >= size means that the path grew
    // in between, as when the current folder changes.
    const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wrap_os("GetFullPathName failed");
    std::wstring buf(size, L'\0');
    const DWORD n = ::GetFullPathNameW(wide.c_str(), size, buf.data(), nullptr);
    if (n == 0 || n >= size) return wrap_os("GetFullPathName failed");
    return to_utf8(std::wstring_view(buf.data(), n));
}

bool on_mapped_network_drive(const std::string& path) {
    // Only paths that begin with a drive letter and colon are looked at; a network path such as
    // \\server\share gives false.
    if (path.size() < 2 || path[1] != ':') return false;
    const wchar_t root[] = {static_cast<wchar_t>(path[0]), L':', L'\\', L'\0'};
    return ::GetDriveTypeW(root) == DRIVE_REMOTE;
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged. The
// quotes are added even when not needed, so an empty argument survives as "".
std::string quote_argument(const std::string& arg) {
    // Backslashes are literal except before a quote, where each pair is one backslash; so those
    // before a quote, and those before the closing quote, are doubled.
    std::string out = "\"";
    // Counts the backslashes not yet written, because how many to write depends on the character
    // after them.
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Twice the waiting backslashes plus one that escapes the quote: a\"b has one before
            // its quote and so gets three, a\\\"b.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

}  // namespace portrayer::platform
