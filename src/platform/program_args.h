// The program's command-line arguments as UTF-8 text. On Windows the entry point is wmain, which
// gets them in UTF-16 as the system holds them, so that no argument passes through the ANSI code
// page (a folder such as C:\Fotos\Müller arrives intact); elsewhere main gets them as bytes.
//
//     int PORTRAYER_MAIN(int argc, portrayer::platform::ArgChar** argv) {
//         std::vector<std::string> args = portrayer::platform::utf8_arguments(argc, argv);
//
// (A MinGW build links a wmain program with -municode.)
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#define PORTRAYER_MAIN wmain
#else
#define PORTRAYER_MAIN main
#endif

namespace portrayer::platform {

#ifdef _WIN32
using ArgChar = wchar_t;
#else
using ArgChar = char;
#endif

// The arguments after the program name. On Windows an unpaired surrogate becomes U+FFFD.
std::vector<std::string> utf8_arguments(int argc, ArgChar** argv);

}  // namespace portrayer::platform
