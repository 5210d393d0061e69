/*
 * Covers the temporary files that pictures are written to before they are put in place: the shape
 * of their names, the test that recognises such a name, and the clean-up of leftovers in a folder.
 * The clean-up deletes files, so its tests compare the complete remaining content of the folder as
 * well as the log. Where links or permissions behave differently on Windows, the expectations are
 * split by platform.
 */
#include "coordinator/temp_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "test_support.h"

namespace portrayer::coordinator {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The size is one dot, 20 hex digits and the nine characters of ".prtyrtmp", 30 in total. A
// thousand names without a repeat guard against a generator that restarts or has too few values.
TEST(TempName, IsADotTwentyHexDigitsAndTheExtension) {
    const std::regex shape(R"(\.[0-9a-f]{20}\.prtyrtmp)");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = temp_name();
        // Fatal, so a wrong shape is reported once and not a thousand times.
        ASSERT_EQ(name.size(), 30u);
        ASSERT_TRUE(std::regex_match(name, shape)) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// The two near twins show the rule. In "..prtyrtmp" the last dot is the second character, so an
// extension follows it; in ".prtyrtmp" the only dot is the first character, so the whole is a
// plain name. A trailing dot leaves an empty extension, and case has to match.
TEST(TempName, ExtensionIsTheTextAfterTheLastDotThatIsNotTheFirstCharacter) {
    struct Case {
        const char* name;
        bool temp;
    };
    for (const Case& c :
         {Case{".3fa09c51d2e47b6a8c10.prtyrtmp", true}, Case{"photo.prtyrtmp", true},
          Case{"..prtyrtmp", true}, Case{".prtyrtmp", false}, Case{"photo.PRTYRTMP", false},
          Case{"photo.prtyrtmp.jpg", false}, Case{"photo.prtyrtmp.", false},
          Case{"prtyrtmp", false}, Case{"a.xprtyrtmp", false}}) {
        EXPECT_EQ(has_temp_extension(c.name), c.temp) << c.name;
    }
}

struct CleanTempFiles : ::testing::Test {
    test_support::TempDir dir;
    test_support::LogCapture log;

    void touch(const fs::path& p) { test_support::write_text(p, "x"); }
    // Lists files and folders at every depth, relative to the test folder, so an unwanted deletion
    // in a subfolder would show too.
    std::set<std::string> remaining() {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir.path))
            names.insert(fs::relative(e.path(), dir.path).string());
        return names;
    }
};

// The folder mixes leftovers with things that only resemble them: another case, the bare extension
// as a name, a folder carrying the extension, and a matching file one level down, which stays
// because the clean-up does not enter subfolders.
TEST_F(CleanTempFiles, DeletesOnlyRegularFilesWithTheExactExtension) {
    const std::string leftover = temp_name();
    touch(dir.path / leftover);
    touch(dir.path / "photo.prtyrtmp");
    touch(dir.path / "upper.PRTYRTMP");  // a name of its own: Windows ignores case
    touch(dir.path / ".prtyrtmp");
    touch(dir.path / "keep.jpg");
    fs::create_directory(dir.path / "x.prtyrtmp");
    fs::create_directory(dir.path / "sub");
    touch(dir.path / "sub" / "inner.prtyrtmp");
#ifdef _WIN32
    // Making symbolic links needs a privilege on Windows.
    ASSERT_TRUE(clean_temp_files(dir.path).ok());
    EXPECT_EQ(remaining(),
              (std::set<std::string>{".prtyrtmp", "upper.PRTYRTMP", "keep.jpg", "x.prtyrtmp", "sub",
                                     (fs::path("sub") / "inner.prtyrtmp").string()}));
    EXPECT_THAT(
        log.lines(),
        UnorderedElementsAre("WARN found temp file: " + (dir.path / leftover).string(),
                             "WARN found temp file: " + (dir.path / "photo.prtyrtmp").string()));
#else
    // A link counts by its target: to a regular file it goes, dangling it stays.
    fs::create_symlink(dir.path / "keep.jpg", dir.path / "link.prtyrtmp");
    // The target "gone" is not created, so this link leads nowhere and does not count as a regular
    // file.
    fs::create_symlink(dir.path / "gone", dir.path / "dangling.prtyrtmp");

    ASSERT_TRUE(clean_temp_files(dir.path).ok());

    // link.prtyrtmp is gone while keep.jpg remains: deleting the link does not touch its target.
    EXPECT_EQ(remaining(),
              (std::set<std::string>{".prtyrtmp", "upper.PRTYRTMP", "keep.jpg", "x.prtyrtmp", "sub",
                                     "sub/inner.prtyrtmp", "dangling.prtyrtmp"}));
    // Compared without order, since a folder's entries are listed in no fixed order.
    EXPECT_THAT(log.lines(), UnorderedElementsAre(
                                 "WARN found temp file: " + (dir.path / leftover).string(),
                                 "WARN found temp file: " + (dir.path / "photo.prtyrtmp").string(),
                                 "WARN found temp file: " + (dir.path / "link.prtyrtmp").string()));
#endif
}

// A folder that cannot be opened is reported to the caller with system error 2 and leaves no log
// line, unlike a folder that is merely empty, which is no error.
TEST_F(CleanTempFiles, MissingFolderIsAnError) {
    Status status = clean_temp_files(dir.path / "missing");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().long_form(), test_support::os_error_text(2));
    EXPECT_TRUE(log.lines().empty());
}

// Both files match, but the clean-up must stop at the first one it cannot delete.
TEST_F(CleanTempFiles, FirstFailedDeletionEndsTheCleanUp) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder's read-only attribute does not refuse deletions";
#else
    touch(dir.path / "a.prtyrtmp");
    touch(dir.path / "b.prtyrtmp");
    // Root ignores the folder's permissions: the clean-up runs as an ordinary user.
    const std::string seen = test_support::run_unprivileged(
        [&] {
            // Deleting a file needs write permission on its folder, not on the file, so the folder
            // loses it. It is given back right after the call, before the result is put together,
            // so the folder can be used and removed again.
            fs::permissions(dir.path, fs::perms::owner_write, fs::perm_options::remove);
            Status status = clean_temp_files(dir.path);
            fs::permissions(dir.path, fs::perms::owner_write, fs::perm_options::add);
            // One Warn line for the file it tried; the other was never reached.
            return (status.ok() ? std::string("ok") : status.error().long_form()) + ", " +
                   std::to_string(log.lines().size()) + " log line(s)";
        },
        dir.path);
    // The result comes back as one string holding both the error and the number of log lines,
    // because the checks run outside the unprivileged call.
    EXPECT_EQ(seen, "Permission denied (os error 13), 1 log line(s)");
    EXPECT_EQ(remaining(), (std::set<std::string>{"a.prtyrtmp", "b.prtyrtmp"}));
#endif
}

}  // namespace
}  // namespace portrayer::coordinator
