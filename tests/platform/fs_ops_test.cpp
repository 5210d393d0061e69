// Blocking file operations, on every platform: the error kinds are the same, the codes and the
// system's messages are the platform's own.
#include "platform/fs_ops.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace portrayer::platform {
namespace {

using test_support::TempDir;

// A failed read is recorded as a test failure and gives an empty string, so a caller that expects
// an empty file cannot pass by mistake.
std::string text_of(const fs::path& p) {
    auto bytes = read_file(p);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The kind field of an OS error's debug form.
std::string kind_of(const Error& e) {
    const std::string& d = e.debug();
    const auto at = d.find("kind: ");
    // An error without a kind comes back as its whole debug text, which matches no expected kind
    // and shows up in the failure message.
    if (at == std::string::npos) return "not an OS error: " + d;
    // The 6 is the length of "kind: "; the kind runs up to the next comma, so "kind: NotFound,
    // message: ..." gives NotFound.
    return d.substr(at + 6, d.find(',', at) - at - 6);
}

TEST(FsOps, WriteDurableThenReadWholeFile) {
    TempDir dir;
    // 204807 bytes, seven more than a whole number of KiB, so the last block is a partial one.
    std::string big(200 * 1024 + 7, '\0');
    // i * 31 alone would repeat every 256 bytes; i / 977 shifts the pattern as it goes, so a block
    // written in the wrong place is noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + i / 977);
    for (const std::string& content : {std::string(), std::string("x"), big}) {
        ASSERT_TRUE(write_file_durable(dir.path / "f.bin", content).ok());
        EXPECT_EQ(text_of(dir.path / "f.bin"), content);
    }
    // A shorter write truncates.
    ASSERT_TRUE(write_file_durable(dir.path / "f.bin", std::string_view("ab")).ok());
    EXPECT_EQ(text_of(dir.path / "f.bin"), "ab");
}

TEST(FsOps, FileStreamEmptiesAnEarlierFileAndWritesBytesAsTheyAre) {
    TempDir dir;
    const fs::path log = dir.path / "portrayer.log";
    ASSERT_TRUE(write_file_durable(log, std::string_view("an earlier run's longer text\n")).ok());
    {
        // The stream lives in its own block so that it is closed, and its buffer written out,
        // before the file is read back.
        Result<FileStream> stream = open_truncated(log);
        ASSERT_TRUE(stream.ok()) << stream.error().message;
        // A lone \n and a \r\n together: a stream in text mode on Windows would turn the first
        // into \r\n.
        const std::string_view line = "one\ntwo\r\n";
        EXPECT_EQ(std::fwrite(line.data(), 1, line.size(), stream->get()), line.size());
    }
    EXPECT_EQ(text_of(log), "one\ntwo\r\n");

    Result<FileStream> nowhere = open_truncated(dir.path / "none" / "portrayer.log");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(kind_of(nowhere.error()), "NotFound") << nowhere.error().debug();
}

TEST(FsOps, RenameReplacesAnExistingFile) {
    TempDir dir;
    ASSERT_TRUE(write_file_durable(dir.path / "new.tmp", std::string_view("new")).ok());
    ASSERT_TRUE(write_file_durable(dir.path / "photo.jpg", std::string_view("old content")).ok());
    ASSERT_TRUE(rename_replace(dir.path / "new.tmp", dir.path / "photo.jpg").ok());
    EXPECT_EQ(text_of(dir.path / "photo.jpg"), "new");
    // The old name must be gone; a copy would leave it behind.
    EXPECT_FALSE(fs::exists(dir.path / "new.tmp"));
    // Onto a name that does not exist yet.
    ASSERT_TRUE(rename_replace(dir.path / "photo.jpg", dir.path / "other.jpg").ok());
    EXPECT_EQ(text_of(dir.path / "other.jpg"), "new");
}

TEST(FsOps, FailuresAreOsErrorsOfTheirKind) {
    TempDir dir;
    ASSERT_TRUE(write_file_durable(dir.path / "file", std::string_view("x")).ok());
    fs::create_directory(dir.path / "folder");

    auto missing = read_file(dir.path / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(kind_of(missing.error()), "NotFound");
    // Code 2 on both: ENOENT and ERROR_FILE_NOT_FOUND.
    EXPECT_NE(missing.error().message.find(" (os error 2)"), std::string::npos)
        << missing.error().message;

    // The operations run while the array is being filled, in the order listed, and the loop looks
    // at their results afterwards. The failed rename must leave "file" in place, because the last
    // case needs it.
    struct Case {
        const char* what;
        Status status;
        const char* kind;
    } cases[] = {
        {"write into a missing folder",
         write_file_durable(dir.path / "none" / "f", std::string_view("x")), "NotFound"},
        {"rename a missing file", rename_replace(dir.path / "missing", dir.path / "file"),
         "NotFound"},
        {"sync a missing folder", sync_folder(dir.path / "none"), "NotFound"},
        {"sync a file", sync_folder(dir.path / "file"), "NotADirectory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.status.ok());
        EXPECT_EQ(kind_of(c.status.error()), c.kind) << c.status.error().debug();
    }
    // The same call succeeds on real folders, including an empty one, so the two failures above
    // come from their paths.
    EXPECT_TRUE(sync_folder(dir.path).ok());
    EXPECT_TRUE(sync_folder(dir.path / "folder").ok());
}

// The copy keeps the bytes, the permission bits and the modification time, and it is the source
// as it was copied that comes back.
TEST(FsOps, DurableCopyKeepsBytesModeAndTime) {
    TempDir dir;
    std::string content(150 * 1024 + 3, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 311);
    const fs::path from = dir.path / "a.jpg";
    ASSERT_TRUE(write_file_durable(from, content).ok());
    // Not the mode the copy is created with, so that only a copied mode passes.
    fs::permissions(from, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto old_time = fs::last_write_time(from) - std::chrono::hours(24 * 40);
    fs::last_write_time(from, old_time);

    Result<FileIdentity> copied = copy_file_durable(from, dir.path / "copy");
    ASSERT_TRUE(copied.ok()) << copied.error().debug();
    Result<FileIdentity> source = identity_of(from);
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(*copied, *source);
    EXPECT_EQ(text_of(dir.path / "copy"), content);
    EXPECT_EQ(fs::last_write_time(dir.path / "copy"), old_time);
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir.path / "copy").permissions(), fs::status(from).permissions());
#endif
}

// A copy never replaces a file, and a failed copy leaves nothing under its name.
TEST(FsOps, DurableCopyFailsWithoutTouchingOtherFiles) {
    TempDir dir;
    ASSERT_TRUE(write_file_durable(dir.path / "a.jpg", std::string_view("new")).ok());
    ASSERT_TRUE(write_file_durable(dir.path / "there", std::string_view("older")).ok());

    Result<FileIdentity> onto = copy_file_durable(dir.path / "a.jpg", dir.path / "there");
    ASSERT_FALSE(onto.ok());
    EXPECT_EQ(kind_of(onto.error()), "AlreadyExists") << onto.error().debug();
    EXPECT_EQ(text_of(dir.path / "there"), "older");

    Result<FileIdentity> missing = copy_file_durable(dir.path / "missing", dir.path / "copy");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(file_not_found(missing.error())) << missing.error().debug();
    EXPECT_FALSE(fs::exists(dir.path / "copy"));
}

#ifndef _WIN32
// A file that yields other bytes than its size says, as one still being written does: here a
// /proc file, which reports no size and reads as text.
TEST(FsOps, DurableCopyOfAChangingFileFailsAndLeavesNoCopy) {
    TempDir dir;
    Result<FileIdentity> copied = copy_file_durable("/proc/self/status", dir.path / "copy");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().kind, ErrorKind::changed);
    EXPECT_EQ(copied.error().plain(), "changed while it was copied");
    EXPECT_FALSE(fs::exists(dir.path / "copy"));
}
#endif

// A symbolic link; false where the system refuses one (Windows without the privilege, or wine,
// which reports success and makes none).
bool make_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    return ::CreateSymbolicLinkW(link.c_str(), fs::path(target).make_preferred().c_str(),
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
           ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    return !ec;
#endif
}

TEST(FsOps, LinkLeadsOutsideByWhereItEndsUp) {
    TempDir dir;
    const fs::path src = dir.path / "src";
    fs::create_directories(src / "sub");
    fs::create_directory(dir.path / "outside");
    for (const fs::path& p :
         {src / "plain.jpg", src / "sub" / "deep.jpg", dir.path / "outside" / "secret.jpg"}) {
        ASSERT_TRUE(write_file_durable(p, std::string_view("x")).ok());
    }
    Result<bool> plain = link_leads_outside(src / "plain.jpg", src);
    ASSERT_TRUE(plain.ok()) << plain.error().long_form();
    EXPECT_FALSE(*plain);
    Result<bool> missing = link_leads_outside(src / "missing.jpg", src);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(file_not_found(missing.error())) << missing.error().debug();

    const struct {
        const char* name;
        fs::path target;
        bool outside;
    } cases[] = {
        {"in.jpg", "plain.jpg", false},
        {"in_sub.jpg", fs::path("sub") / "deep.jpg", false},
        {"in_round.jpg", fs::path("..") / "src" / "plain.jpg", false},
        {"in_absolute.jpg", src / "plain.jpg", false},
        {"out.jpg", fs::path("..") / "outside" / "secret.jpg", true},
        {"out_absolute.jpg", dir.path / "outside" / "secret.jpg", true},
        // A folder whose name starts like the source folder's is not inside it.
        {"out_sibling.jpg", dir.path / "src2" / "x.jpg", true},
    };
    fs::create_directory(dir.path / "src2");
    ASSERT_TRUE(write_file_durable(dir.path / "src2" / "x.jpg", std::string_view("x")).ok());
    for (const auto& c : cases) {
        if (!make_link(c.target, src / c.name)) GTEST_SKIP() << "no symbolic links here";
        Result<bool> outside = link_leads_outside(src / c.name, src);
        ASSERT_TRUE(outside.ok()) << c.name << ": " << outside.error().long_form();
        EXPECT_EQ(*outside, c.outside) << c.name;
    }
}

TEST(FsOps, FolderOf) {
    EXPECT_EQ(folder_of(fs::path("a") / "b.jpg"), fs::path("a"));
    // A bare name has an empty parent path; "." is returned instead, a folder that can be opened.
    EXPECT_EQ(folder_of("b.jpg"), fs::path("."));
}

}  // namespace
}  // namespace portrayer::platform
