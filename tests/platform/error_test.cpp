/*
 * Checks how errors turn into text, both for a message with its chain of causes and for system
 * errors built from errno codes. The expected strings are written out in full, so wording,
 * indentation and numbering are fixed here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/os_error.h"

namespace portrayer {
namespace {

TEST(Error, LongFormShowsCauses) {
    EXPECT_EQ(make_error("plain").long_form(), "plain");
    Error one = wrap_error("log file creation failed: /x/portrayer.log", platform::os_error(ENOENT));
    EXPECT_EQ(one.long_form(),
              "log file creation failed: /x/portrayer.log\n\nCaused by:\n"
              "    No such file or directory (os error 2)");
    // Two causes are numbered from 0, outermost first, while the single cause above has no number;
    // plain() leaves the causes out.
    Error two = wrap_error("outer", wrap_error("middle", make_error("inner")));
    EXPECT_EQ(two.long_form(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
    EXPECT_EQ(two.plain(), "outer");
}

TEST(OsError, PlainAndDebugForms) {
    struct Case {
        int code;
        const char* kind;
    } cases[] = {{ENOENT, "NotFound"},      {EACCES, "PermissionDenied"}, {EEXIST, "AlreadyExists"},
                 {EINVAL, "InvalidInput"},  {EISDIR, "IsADirectory"},     {ENOTDIR, "NotADirectory"},
                 {ENOTEMPTY, "DirectoryNotEmpty"}, {EROFS, "ReadOnlyFilesystem"},
                 {EXDEV, "CrossesDevices"}, {ENOSPC, "StorageFull"},      {ENOEXEC, "Uncategorized"}};
    // ENOEXEC covers a code that has no kind of its own.
    for (const auto& c : cases) EXPECT_EQ(platform::os_error_kind(c.code), c.kind) << c.code;
    Error e = platform::os_error(ENOENT);
    EXPECT_EQ(e.plain(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

}  // namespace
}  // namespace portrayer
