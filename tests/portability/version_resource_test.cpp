// The program's version resource (portrayer.rc), linked into this test executable.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

TEST(VersionResource, FixedAndStringVersions) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(self, &handle);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(self, 0, size, info.data()));

    // VerQueryValueW hands out pointers into the block it is given, so info must outlive fixed and
    // the values read below.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    // Each DWORD packs two 16-bit parts of the version, the higher one first: (1 << 16) | 7 is
    // 1.7, and the zero in the LS half makes it 1.7.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 7u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 7u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);

    const auto text = [&](const wchar_t* name) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        wchar_t* value = nullptr;
        UINT chars = 0;
        // A name missing from the string table gives an empty string, so the comparison below
        // fails without a null pointer being read.
        if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars) ||
            chars == 0) {
            return std::wstring();
        }
        return std::wstring(value);
    };
    EXPECT_TRUE(text(L"ProductName") == L"portrayer");
    EXPECT_TRUE(text(L"FileDescription") == L"portrayer");
    EXPECT_TRUE(text(L"ProductVersion") == L"1.7.0");
    EXPECT_TRUE(text(L"FileVersion") == L"1.7.0");
}

}  // namespace
