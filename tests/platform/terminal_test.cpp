/*
 * Checks is_terminal against real streams: a null pointer, a temporary file and the null device
 * must be refused, and on POSIX the slave side of a pseudo-terminal must be accepted, so no run
 * depends on how the tests were started.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

using portrayer::platform::is_terminal;

TEST(Terminal, FilesAndClosedStreamsAreNotTerminals) {
    EXPECT_FALSE(is_terminal(nullptr));
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(is_terminal(file));
    std::fclose(file);
#ifdef _WIN32
    std::FILE* null_device = std::fopen("NUL", "w");
#else
    std::FILE* null_device = std::fopen("/dev/null", "w");
#endif
    ASSERT_NE(null_device, nullptr);
    EXPECT_FALSE(is_terminal(null_device));  // a character device, but no terminal
    std::fclose(null_device);
}

#ifndef _WIN32
TEST(Terminal, PseudoTerminalIsATerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt must precede the fopen below, as a locked slave cannot be opened.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::FILE* slave = std::fopen(::ptsname(master), "w");
    ASSERT_NE(slave, nullptr);
    EXPECT_TRUE(is_terminal(slave));
    std::fclose(slave);
    ::close(master);
}
#endif
