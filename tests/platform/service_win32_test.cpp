// What of the service control manager's side is pure: quoting the service's command line.
#include "platform/service_win32.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>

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

}  // namespace
}  // namespace portrayer::platform
