// The names the Windows platform layer hands to the system (system_name): UTF-16 from generalised
// UTF-8, and the extended-length form exactly where the full path is longer than every Windows
// takes otherwise. Windows only; run under wine by run_wine_tests.sh.
#include <gtest/gtest.h>

#include <string>

#include "base/memory.h"
#include "platform/win32/internal.h"
#include "platform/win32/wide_names.h"

namespace {

// What system_name makes of `name`; "(null)" when it refused.
std::wstring system_form(const std::string& name) {
    wchar_t* wide = system_name(name.c_str());
    if (wide == nullptr) return L"(null)";
    std::wstring form(wide);
    mem_free(wide);
    return form;
}

// The full path the system makes of `name`.
std::wstring full_path(const std::wstring& name) {
    std::wstring full(GetFullPathNameW(name.c_str(), 0, nullptr, nullptr), L'\0');
    full.resize(GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
    return full;
}

TEST(SystemName, NamesInEveryScriptReachTheSystemInUtf16) {
    EXPECT_EQ(system_form("plain.dat"), L"plain.dat");
    EXPECT_EQ(system_form("data\\\xE3\x82\xB5\xE3\x82\xA6\xE3\x83\xB3\xE3\x83\x89.dat"),
              L"data\\\u30B5\u30A6\u30F3\u30C9.dat");
    EXPECT_EQ(system_form("\xF0\x9F\x8E\xB5music.dat"), L"\U0001F3B5music.dat");
    // A surrogate standing alone, as an NTFS name may hold one.
    EXPECT_EQ(system_form("a\xED\xA0\x80.dat"), std::wstring(L"a") + wchar_t(0xD800) + L".dat");
}

TEST(SystemName, BytesThatAreNoGeneralisedUtf8AreNoName) {
    EXPECT_EQ(system_form("M\xFCller.dat"), L"(null)");
    EXPECT_EQ(saved_error, static_cast<DWORD>(ERROR_INVALID_NAME));
}

// A relative name is as long as the full path it stands for: the current directory counts.
TEST(SystemName, OnlyFullPathsLongerThanTheSystemTakesTakeTheExtendedForm) {
    const std::size_t directory = full_path(L"x").size() - 1;  // with its separator
    for (const std::size_t full_length :
         {std::size_t{258}, LONGEST_ORDINARY_PATH, LONGEST_ORDINARY_PATH + 1, std::size_t{400}, std::size_t{1000}}) {
        SCOPED_TRACE(full_length);
        ASSERT_GT(full_length, directory + 10);
        // Folders of 99 characters (a name's limit is 255), and a name in the last.
        std::string name;
        std::size_t left = full_length - directory;
        for (; left > 100; left -= 100) name += std::string(99, 'd') + "\\";
        name += std::string(left, 'n');
        const std::wstring wide(name.begin(), name.end());
        ASSERT_EQ(full_path(wide).size(), full_length);
        if (full_length <= LONGEST_ORDINARY_PATH) {
            EXPECT_EQ(system_form(name), wide);
        } else {
            EXPECT_EQ(system_form(name), L"\\\\?\\" + full_path(wide));
        }
    }
}

TEST(SystemName, LongPatternsKeepTheirWildcards) {
    const std::string pattern = std::string(250, 'd') + "\\" + std::string(20, 'n') + "\\*.d?t";
    const std::wstring wide(pattern.begin(), pattern.end());
    EXPECT_EQ(system_form(pattern), L"\\\\?\\" + full_path(wide));
    EXPECT_EQ(system_form(pattern).substr(system_form(pattern).size() - 6), L"\\*.d?t");
}

}  // namespace
