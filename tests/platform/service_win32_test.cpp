// What of the service control manager's side is pure: quoting the service's command line, and who
// an owner and an access list let change a file or folder (on access lists built here: wine
// neither keeps an owner or an access list set on a file nor has callback entries).
#include "platform/service_win32.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/utf16_win32.h"

namespace portrayer::platform {
namespace {

// Each argument, quoted, comes back exactly from the system's own command-line parsing.
TEST(ServiceWin32, QuotedArgumentsParseBackExactly) {
    const std::vector<std::string> args = {
        "C:\\Program Files\\portrayer\\portrayer-service.exe",
        "\\\\server\\share\\photos",
        "C:\\photos\\",      // a trailing backslash must not escape the closing quote
        "D:\\a b\\\\",
        "say \"cheese\"",
        "back\\\"slash",
        "",
        "C:\\Fotos\\Müller",
    };
    std::string line;
    for (const auto& a : args) line += quote_argument(a) + " ";
    int argc = 0;
    // The first element is parsed as a program name (no escapes): lead with a plain one.
    LPWSTR* argv = ::CommandLineToArgvW(to_utf16("prog " + line).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(to_utf8(argv[i + 1]), args[i]) << i;
    ::LocalFree(argv);
}

// A SID from its text form, kept for the test's length.
struct Sid {
    PSID sid = nullptr;
    explicit Sid(const wchar_t* text) { EXPECT_TRUE(::ConvertStringSidToSidW(text, &sid)) << text; }
    ~Sid() { ::LocalFree(sid); }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    std::vector<uint8_t> bytes() const {
        const auto* b = static_cast<const uint8_t*>(sid);
        return {b, b + ::GetLengthSid(sid)};
    }
};

const wchar_t* const kUsers = L"S-1-5-32-545";
const wchar_t* const kAdministrators = L"S-1-5-32-544";
const wchar_t* const kSystem = L"S-1-5-18";
const wchar_t* const kInstaller = L"S-1-5-21-1-2-3-1001";  // stands for the user installing

// One access list entry, as the system lays it out: the header, the mask, for an object entry its
// flags and GUIDs, the SID and for a callback entry its condition's bytes.
struct Ace {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    const wchar_t* sid = kUsers;
    DWORD object_flags = 0;  // object entries
    std::vector<uint8_t> condition = {};  // callback entries
};

// An access list of `aces`, built byte by byte (wine cannot build callback or object entries).
std::vector<uint8_t> build_acl(const std::vector<Ace>& aces) {
    std::vector<uint8_t> acl(sizeof(ACL));
    for (const Ace& a : aces) {
        std::vector<uint8_t> ace(sizeof(ACE_HEADER));
        auto put = [&ace](const void* p, size_t n) {
            const auto* b = static_cast<const uint8_t*>(p);
            ace.insert(ace.end(), b, b + n);
        };
        put(&a.mask, sizeof a.mask);
        const bool object = a.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                            a.type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
        if (object) {
            put(&a.object_flags, sizeof a.object_flags);
            const GUID guid{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
            if (a.object_flags & ACE_OBJECT_TYPE_PRESENT) put(&guid, sizeof guid);
            if (a.object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) put(&guid, sizeof guid);
        }
        const std::vector<uint8_t> sid = Sid(a.sid).bytes();
        put(sid.data(), sid.size());
        put(a.condition.data(), a.condition.size());
        while (ace.size() % 4 != 0) ace.push_back(0);
        ACE_HEADER header{a.type, a.flags, static_cast<WORD>(ace.size())};
        std::memcpy(ace.data(), &header, sizeof header);
        acl.insert(acl.end(), ace.begin(), ace.end());
    }
    ACL header{ACL_REVISION_DS, 0, static_cast<WORD>(acl.size()), static_cast<WORD>(aces.size()), 0};
    std::memcpy(acl.data(), &header, sizeof header);
    return acl;
}

std::vector<std::string> changers_of(const wchar_t* owner, const std::vector<Ace>* aces,
                                     ACCESS_MASK changes) {
    Sid owner_sid(owner), system(kSystem), admins(kAdministrators), installer(kInstaller);
    std::vector<uint8_t> acl;
    if (aces != nullptr) acl = build_acl(*aces);
    std::vector<std::string> out;
    for (const Changer& c :
         untrusted_changers(owner_sid.sid, aces ? reinterpret_cast<const ACL*>(acl.data()) : nullptr,
                            changes, {system.sid, admins.sid, installer.sid})) {
        out.push_back(c.owner ? c.sid + " (owner)" : c.sid);
    }
    return out;
}

// Who may change what the service runs, from the owner and the entries alone.
TEST(ServiceWin32, UntrustedChangersFromTheOwnerAndTheEntries) {
    // What a conditional entry's data starts with ("artx"), then a condition's bytes.
    const std::vector<uint8_t> condition = {'a', 'r', 't', 'x', 0x00, 0x00, 0x00, 0x00};
    const ACCESS_MASK read = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
    const std::string users = "S-1-5-32-545";
    using Strings = std::vector<std::string>;
    struct Case {
        const char* what;
        const wchar_t* owner;
        std::vector<Ace> aces;
        ACCESS_MASK changes;
        Strings expected;
        bool no_acl = false;
    };
    const Case cases[] = {
        {"administrators' own, users read", kAdministrators,
         {{.mask = FILE_ALL_ACCESS, .sid = kAdministrators}, {.mask = read}},
         kLoadedFileChanges, {}},
        {"trusted accounts may do anything", kSystem,
         {{.mask = GENERIC_ALL, .sid = kSystem}, {.mask = FILE_ALL_ACCESS, .sid = kInstaller}},
         kProgramFolderChanges, {}},
        {"owned by users, who may only read", kUsers, {{.mask = read}}, kLoadedFileChanges,
         {users + " (owner)"}},
        {"owned by the installing user", kInstaller, {{.mask = read}}, kLoadedFileChanges, {}},
        {"users may write", kAdministrators, {{.mask = FILE_WRITE_DATA}}, kLoadedFileChanges,
         {users}},
        {"users may change the access list", kAdministrators, {{.mask = WRITE_DAC}},
         kFolderAboveChanges, {users}},
        {"a conditional grant may hold", kAdministrators,
         {{.type = ACCESS_ALLOWED_CALLBACK_ACE_TYPE, .mask = FILE_WRITE_DATA,
           .condition = condition}},
         kLoadedFileChanges, {users}},
        {"a conditional object grant, its SID after a GUID", kAdministrators,
         {{.type = ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, .mask = WRITE_OWNER,
           .object_flags = ACE_OBJECT_TYPE_PRESENT, .condition = condition}},
         kLoadedFileChanges, {users}},
        {"an object grant with both GUIDs", kAdministrators,
         {{.type = ACCESS_ALLOWED_OBJECT_ACE_TYPE, .mask = GENERIC_ALL,
           .object_flags = ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT}},
         kLoadedFileChanges, {users}},
        {"a conditional grant of reading only", kAdministrators,
         {{.type = ACCESS_ALLOWED_CALLBACK_ACE_TYPE, .mask = read, .condition = condition}},
         kLoadedFileChanges, {}},
        {"a grant for what is made inside only", kAdministrators,
         {{.flags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
           .mask = GENERIC_ALL}},
         kProgramFolderChanges, {}},
        {"a denial does not hide a grant", kAdministrators,
         {{.type = ACCESS_DENIED_ACE_TYPE, .mask = FILE_ALL_ACCESS}, {.mask = GENERIC_WRITE}},
         kLoadedFileChanges, {users}},
        {"the owner and an entry, each once", kUsers,
         {{.mask = FILE_APPEND_DATA}, {.mask = DELETE}, {.mask = FILE_WRITE_DATA}},
         kLoadedFileChanges, {users + " (owner)", users}},
        // C:\ lets every user make folders: no change of the folders below.
        {"a folder above: users may add folders", kAdministrators,
         {{.mask = FILE_APPEND_DATA | FILE_WRITE_DATA | read}}, kFolderAboveChanges, {}},
        {"a folder above: users may remove what it holds", kAdministrators,
         {{.mask = FILE_DELETE_CHILD}}, kFolderAboveChanges, {users}},
        {"a folder above: users may rename it", kAdministrators, {{.mask = DELETE}},
         kFolderAboveChanges, {users}},
        {"the program's folder: users may remove its files", kAdministrators,
         {{.mask = FILE_DELETE_CHILD}}, kProgramFolderChanges, {users}},
        {"no access list: everyone may do anything", kAdministrators, {}, kFolderAboveChanges,
         {"S-1-1-0"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(changers_of(c.owner, c.no_acl ? nullptr : &c.aces, c.changes), c.expected);
    }
}

}  // namespace
}  // namespace portrayer::platform
