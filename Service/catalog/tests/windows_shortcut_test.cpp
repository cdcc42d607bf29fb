// Windows shortcuts: the .lnk parser on generated files (and on every
// damaged length), target resolution over real files, and the path helpers.
#include "Service/catalog/tests/plain_catalog_files.h"
#include "Common/tests/LogFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/catalog/catalog_paths.h"
#include "Service/catalog/tests/memory_catalog_files.h"
#include "Service/catalog/tests/shell_link_fixture.h"
#include "Service/catalog/windows_shortcut.h"
#include "platform/files.h"
#include "platform/win_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

// Lets the tests keep shortcut files as strings, which may contain NUL bytes; the size is passed
// along, so these do not cut the input short.
DWORD Parse(const std::string& bytes, ShellLink& link, const char** problem = nullptr) {
    return ParseShellLink(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), link, problem);
}

// Fills in each part the parser tests compare, so that one file exercises them together. The
// accented name shows whether text is decoded properly in both the Unicode and the single-byte
// form.
ShellLinkRecipe FullRecipe() {
    ShellLinkRecipe recipe;
    recipe.mIDList = std::string(40, '\x07');
    recipe.mLocalBasePath = "C:\\Data\\";
    recipe.mCommonPathSuffix = "Reports\\Q3 été.txt";
    recipe.mNetName = "\\\\FILER\\Data";
    recipe.mDeviceName = "Z:";
    recipe.mName = u"Quarterly report";
    recipe.mRelativePath = u"..\\Reports\\Q3 \u00E9t\u00E9.txt";
    recipe.mWorkingDir = u"C:\\Data\\Reports";
    return recipe;
}

TEST(ShellLinkParser, ReadsTheFieldsOfAGeneratedShortcut) {
    // The same recipe is built with Unicode and with single-byte strings, and both must give
    // identical fields.
    for (bool unicode : {true, false}) {
        ShellLinkRecipe recipe = FullRecipe();
        recipe.mUnicodeStrings = unicode;
        recipe.mUnicodeLinkInfo = unicode;
        ShellLink link;
        ASSERT_EQ(Parse(recipe.Build().mBytes, link), ERROR_SUCCESS) << unicode;
        EXPECT_EQ(link.mFileAttributes, 0x20u);
        EXPECT_EQ(link.mLocalBasePath, u"C:\\Data\\");
        EXPECT_EQ(link.mCommonPathSuffix, u"Reports\\Q3 \u00E9t\u00E9.txt");
        EXPECT_EQ(link.mNetName, u"\\\\FILER\\Data");
        EXPECT_EQ(link.mDeviceName, u"Z:");
        EXPECT_EQ(link.mName, u"Quarterly report");
        EXPECT_EQ(link.mRelativePath, u"..\\Reports\\Q3 \u00E9t\u00E9.txt");
        EXPECT_EQ(link.mWorkingDir, u"C:\\Data\\Reports");
        // The local base already ends in a backslash and the network name does not, yet both
        // results have exactly one separator before "Reports".
        EXPECT_EQ(ShellLinkLocalPath(link), u"C:\\Data\\Reports\\Q3 \u00E9t\u00E9.txt");
        EXPECT_EQ(ShellLinkNetworkPath(link), u"\\\\FILER\\Data\\Reports\\Q3 \u00E9t\u00E9.txt");

        // Relative path first, then the local and the network path.
        const std::vector<WString> candidates = ShortcutTargetCandidates(link, u"/srv/Vol/Links/report.lnk");
        ASSERT_EQ(candidates.size(), 3u);
        // "..\Reports" is taken from the folder of the shortcut: /srv/Vol/Links goes up to
        // /srv/Vol. The result uses the slashes of the shortcut's own path, not the backslashes
        // stored in the file.
        EXPECT_EQ(candidates[0], u"/srv/Vol/Reports/Q3 \u00E9t\u00E9.txt");
        EXPECT_EQ(candidates[1], ShellLinkLocalPath(link));
        EXPECT_EQ(candidates[2], ShellLinkNetworkPath(link));
    }

    // ForceNoLinkInfo leaves only the relative path.
    ShellLinkRecipe recipe = FullRecipe();
    // The link information is still in the file, but with this flag neither the local nor the
    // network path may become a candidate.
    recipe.mExtraFlags = kShellLink_ForceNoLinkInfo;
    ShellLink link;
    ASSERT_EQ(Parse(recipe.Build().mBytes, link), ERROR_SUCCESS);
    EXPECT_EQ(ShortcutTargetCandidates(link, u"C:\\Vol\\Links\\r.lnk"),
              std::vector<WString>{u"C:\\Vol\\Reports\\Q3 \u00E9t\u00E9.txt"});
}

TEST(ShellLinkParser, EveryCutShortFileIsRefused) {
    const std::string bytes = FullRecipe().Build().mBytes;
    // The last four bytes are the optional terminal block, which is not read.
    for (std::size_t size = 0; size < bytes.size() - 4; ++size) {
        ShellLink link;
        // Each length gets a fresh link and must give the format error, so a string or block that
        // ends early is never accepted as a shorter one.
        EXPECT_EQ(Parse(bytes.substr(0, size), link), ERROR_BAD_FORMAT) << size;
    }
}

// Each case changes one number in an otherwise valid file, so the named problem can come only from
// that change.
TEST(ShellLinkParser, DamagedLengthsAreRefused) {
    const ShellLinkRecipe::Built built = FullRecipe().Build();
    const std::size_t info = built.mLinkInfoAt;
    // Works on a copy and writes the value low byte first, the byte order of the file format.
    auto patch32 = [&](std::size_t at, DWORD value) {
        std::string bytes = built.mBytes;
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>(value >> (8 * i));
        }
        return bytes;
    };
    auto patch16 = [&](std::size_t at, WORD value) {
        std::string bytes = built.mBytes;
        bytes[at] = static_cast<char>(value);
        bytes[at + 1] = static_cast<char>(value >> 8);
        return bytes;
    };
    // Where the network link starts inside the link information.
    DWORD networkOffset = 0;
    // Read with memcpy because the offset inside the string need not be aligned for a DWORD.
    std::memcpy(&networkOffset, built.mBytes.data() + info + 20, 4);
    DWORD infoSize = 0;
    std::memcpy(&infoSize, built.mBytes.data() + info, 4);

    // Offsets are tried at the edge: infoSize is the first byte outside the block, and infoSize -
    // 1 lies inside but leaves no room for a terminator. 0x7FFFFFFF and 0xFFFFFFFF would slip past
    // a check that adds first and overflows. The ID list starts at 0x4C, directly behind the
    // header.
    const struct {
        const char* name;
        std::string bytes;
        const char* problem;
    } cases[] = {
        {"header size", patch32(0, 0x4D), "header size"},
        {"class ID", [&] { std::string b = built.mBytes; b[5] ^= 1; return b; }(), "class ID"},
        {"ID list past the end", patch16(0x4C, 0xFFFF), "target ID list size"},
        {"link information past the end", patch32(info, 0x7FFFFFFF), "link information size"},
        {"link information header size 0x20", patch32(info + 4, 0x20), "link information header size"},
        {"header larger than the link information", patch32(info + 4, infoSize + 4), "link information header size"},
        {"local path offset outside", patch32(info + 28, infoSize), "local base path"},
        {"local path without its NUL", patch32(info + 28, infoSize - 1), "local base path"},
        {"network link too small", patch32(info + networkOffset, 0x10), "network link size"},
        {"network link past the link information", patch32(info + networkOffset, infoSize), "network link size"},
        {"network name offset outside", patch32(info + networkOffset + 8, 0x7FFFFFFF), "network name"},
        {"suffix offset outside", patch32(info + 32, 0xFFFFFFFF), "common path suffix"},
        {"name longer than the file", patch16(built.mStringsAt, 0x8000), "name"},
    };
    for (const auto& c : cases) {
        ShellLink link;
        const char* problem = "";
        EXPECT_EQ(Parse(c.bytes, link, &problem), ERROR_BAD_FORMAT) << c.name;
        // The error code is the same for each case, so only the problem text shows that the
        // intended check refused the file and not an earlier one.
        EXPECT_STREQ(problem, c.problem) << c.name;
    }
}

TEST(WindowsShortcutFlag, NameAndSetting) {
    // The conversion switch is a global that other tests may have changed, so it is reset before
    // and after this test.
    ResetServerSettingsToDefaults();
    const std::pair<WString, bool> cases[] = {
        {u"/vol/Report.lnk", true}, {u"/vol/REPORT.LNK", true}, {u"a.lnk", true},
        {u".lnk", false},           {u"/vol/Report.lnk.txt", false}, {u"/vol/lnk", false},
    };
    // The ending matches in either case, but a file named just ".lnk" has nothing before it and
    // does not count.
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(WindowsShortcut(path).IsShortcut(), expected) << Utf16ToUtf8(path);
    }
    gServerSettings.mServerConvertsShorcutsToLinks = false;
    WindowsShortcut off(u"/vol/Report.lnk");
    EXPECT_FALSE(off.IsShortcut());
    // Starts with old text to show that a failed call empties the target, so a caller cannot go on
    // with a stale path.
    WString target = u"stale";
    EXPECT_FALSE(off.GetTargetPath(target));
    EXPECT_TRUE(target.empty());
    ResetServerSettingsToDefaults();
}

class ShortcutResolution : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        ResetServerSettingsToDefaults();
        StartLog();
    }
    // Searches the whole log file, so a line written earlier in the same test also counts as a
    // match.
    bool Logged(const std::string& text) { return ReadFileText(GetDebugLogPath()).find(text) != std::string::npos; }
};

TEST_F(ShortcutResolution, RelativeTargetOnRealFiles) {
    const std::string volume = *mRoot / "Vol";
    ASSERT_EQ(CreateFolderTree(volume + "/A/B"), ERROR_SUCCESS);
    ASSERT_EQ(CreateFolderTree(volume + "/A/C"), ERROR_SUCCESS);
    WriteFileText(volume + "/A/C/target.txt", "target");
    ShellLinkRecipe recipe;
    recipe.mRelativePath = u"..\\C\\target.txt";
    recipe.mLocalBasePath = "D:\\Elsewhere\\target.txt";  // does not exist here
    // The temporary stream is destroyed at the end of this statement, which closes the file, so it
    // is complete before the shortcut is read.
    std::ofstream(volume + "/A/B/link.lnk", std::ios::binary) << recipe.Build().mBytes;

    auto files = MakePlainCatalogFileSystem();
    WindowsShortcut shortcut(Utf8ToUtf16(volume + "/A/B/link.lnk"), *files);
    WString target;
    ASSERT_TRUE(shortcut.GetTargetPath(target));
    // From A/B the stored "..\C\target.txt" leads to A/C/target.txt, which exists, so the D: path
    // is not needed.
    EXPECT_EQ(target, Utf8ToUtf16(volume + "/A/C/target.txt"));
    EXPECT_TRUE(Logged("WindowsShortcut::GetTargetPath - GetPath succeeded."));

    // The link text the volume builds from it.
    WString relative;
    // The way back: with link and target in sibling folders the text climbs one level, and it uses
    // forward slashes like the paths given.
    BuildRelativePath(target, Utf8ToUtf16(volume + "/A/B/link.lnk"), relative);
    EXPECT_EQ(relative, u"../C/target.txt");

    // A target that no longer exists fails at the resolve step.
    ASSERT_EQ(DeletePath(volume + "/A/C/target.txt"), ERROR_SUCCESS);
    // With the file deleted neither candidate exists. The number is the HRESULT 0x80070002 as a
    // signed value, that is, error 2, file not found.
    EXPECT_FALSE(shortcut.GetTargetPath(target));
    EXPECT_TRUE(target.empty());
    EXPECT_TRUE(Logged("WindowsShortcut::GetTargetPath - Resolve failed: -2147024894"));
}

TEST_F(ShortcutResolution, LoadAndPathFailures) {
    MemoryCatalogFileSystem files;
    ShellLinkRecipe local;
    local.mLocalBasePath = "C:\\Data\\x.txt";
    files.Add(u"C:\\Vol\\local.lnk", local.Build().mBytes);
    files.Add(u"C:\\Data\\x.txt", "x");
    // Long enough that the contents, not the length, make the load fail.
    files.Add(u"C:\\Vol\\garbage.lnk", "not a shortcut at all, but long enough to have a header......................");
    files.Add(u"C:\\Vol\\nopath.lnk", ShellLinkRecipe{}.Build().mBytes);
    // One byte over the limit, so this also fixes that the limit itself is the last size not
    // covered by this refusal.
    files.Add(u"C:\\Vol\\huge.lnk", std::string(kMaxShellLinkFileSize + 1, '\0'));

    WString target;
    EXPECT_TRUE(WindowsShortcut(u"C:\\Vol\\local.lnk", files).GetTargetPath(target));
    EXPECT_EQ(target, u"C:\\Data\\x.txt");

    // Each number is -2147024896 (0x80070000) plus the Win32 error: adding 11 gives -2147024885.
    // The first three files fail while loading; nopath.lnk loads, but names no target.
    const std::pair<WString, const char*> failures[] = {
        {u"C:\\Vol\\garbage.lnk", "Load failed: -2147024885"},   // ERROR_BAD_FORMAT
        {u"C:\\Vol\\missing.lnk", "Load failed: -2147024894"},   // ERROR_FILE_NOT_FOUND
        {u"C:\\Vol\\huge.lnk", "Load failed: -2147024673"},      // ERROR_FILE_TOO_LARGE
        {u"C:\\Vol\\nopath.lnk", "GetPath failed: -2147024893"}, // ERROR_PATH_NOT_FOUND
    };
    for (const auto& [path, line] : failures) {
        EXPECT_FALSE(WindowsShortcut(path, files).GetTargetPath(target)) << line;
        // The first failure also shows that the path found by the successful call above is
        // cleared.
        EXPECT_TRUE(target.empty());
        EXPECT_TRUE(Logged(line)) << line;
    }
}

// The folder counts as within itself, with or without a trailing separator, and case is ignored. A
// shared beginning is not enough: MacOld starts with Mac, but the match has to end at a separator.
TEST(CatalogPaths, IsPathWithinFolder) {
    const struct {
        const char16_t* folder;
        const char16_t* path;
        bool expected;
    } cases[] = {
        {u"C:\\Shares\\Mac", u"C:\\Shares\\Mac", true},
        {u"C:\\Shares\\Mac\\", u"C:\\Shares\\Mac", true},
        {u"C:\\Shares\\Mac", u"c:\\shares\\MAC\\Sub\\file", true},
        {u"C:\\Shares\\Mac\\", u"C:\\Shares\\Mac\\Sub", true},
        {u"C:\\Shares\\Mac", u"C:\\Shares\\MacOld", false},
        {u"C:\\Shares\\Mac\\", u"C:\\Shares\\MacOld", false},
        {u"C:\\Shares\\Mac", u"C:\\Shares", false},
        {u"/srv/afp/Mac", u"/srv/afp/Mac/x", true},
        {u"/srv/afp/Mac/", u"/srv/afp/Macintosh", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPathWithinFolder(c.folder, c.path), c.expected)
            << Utf16ToUtf8(c.folder) << " / " << Utf16ToUtf8(c.path);
    }
}

// Only whole folder names count as common: Bother and Bfolder share a B, and the result still
// climbs just to A. One ".." is written per folder of the link below the common one, so A\B\C
// gives three before X\t.
TEST(CatalogPaths, BuildRelativePath) {
    const struct {
        const char16_t* target;
        const char16_t* link;
        const char16_t* expected;
    } cases[] = {
        {u"C:\\A\\C\\target.txt", u"C:\\A\\B\\link.lnk", u"..\\C\\target.txt"},
        {u"C:\\A\\B\\target.txt", u"C:\\A\\B\\link.lnk", u"target.txt"},
        {u"C:\\A\\Bother\\t", u"C:\\A\\Bfolder\\x.lnk", u"..\\Bother\\t"},
        {u"C:\\X\\t", u"C:\\A\\B\\C\\link.lnk", u"..\\..\\..\\X\\t"},
        {u"C:\\A\\B\\C\\t", u"C:\\A\\link.lnk", u"B\\C\\t"},
        {u"/v/a/t", u"/v/b/l.lnk", u"../a/t"},
    };
    for (const auto& c : cases) {
        WString out = u"";
        BuildRelativePath(c.target, c.link, out);
        EXPECT_EQ(out, c.expected) << Utf16ToUtf8(c.target);
    }
}

// ".." may remove folders but not the first component, be it C: or srv. From C:\Vol\A two steps up
// give C:\x, while from C:\Vol the second step is refused. Doubled and trailing separators vanish,
// and the result takes the folder's kind of slash.
TEST(CatalogPaths, ResolveRelativePath) {
    const struct {
        const char16_t* folder;
        const char16_t* relative;
        const char16_t* expected;  // nullptr: refused
    } cases[] = {
        {u"/srv/Vol/A/B", u"..\\C\\t.txt", u"/srv/Vol/A/C/t.txt"},
        {u"/srv/Vol/A/B", u".\\t.txt", u"/srv/Vol/A/B/t.txt"},
        {u"/srv/Vol", u"..\\..\\x", nullptr},
        {u"/srv/Vol", u"..\\x", u"/srv/x"},
        {u"C:\\Vol\\A", u"..\\..\\x", u"C:\\x"},
        {u"C:\\Vol", u"..\\..\\x", nullptr},
        {u"C:\\Vol\\A", u"sub//deeper\\", u"C:\\Vol\\A\\sub\\deeper"},
    };
    for (const auto& c : cases) {
        WString out;
        const bool ok = ResolveRelativePath(c.folder, c.relative, out);
        EXPECT_EQ(ok, c.expected != nullptr) << Utf16ToUtf8(c.relative);
        // A refused case has a null expectation, which must not reach the string comparison.
        if (ok && c.expected != nullptr) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

}  // namespace
