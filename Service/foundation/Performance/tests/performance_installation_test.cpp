// Registration of the counter texts: the generated text files, the loader
// route and the direct Perflib route, re-registration, removal next to
// other products' texts, and the failures that are recorded in the key.
#include "Service/foundation/Performance/tests/PerformanceFixture.h"
#include "Service/foundation/Performance/performance_registry.h"
#include "Service/foundation/Performance/performance_text_loader.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace {

// Registers the counter texts in the registry and reads back what was written to the product's key
// and to the Perflib tables. On newer systems the section writes text files and has a loader
// number them; on older ones it writes the tables directly, and both routes have to give the same
// indexes. Names take the even indexes and helps the odd ones, continuing after the recorded end
// of the tables, so existing entries have to be seeded before registration. The tests also
// register repeatedly, next to another product's texts, and provoke failures.
const std::string kPerformanceKey = "SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Performance";
const std::string kPerflib = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
const std::string kPerflibEnglish = kPerflib + "\\009";

std::string Golden(const std::string& name) { return ReadFileText(std::string(QVNT_GOLDEN_DIR) + "/" + name); }

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at each new position and
// the loop would not end.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The Perflib list as "index|text|index|text|...".
std::string PerflibList(const char* value) {
    std::string text;
    // Whether the value was found is not checked here; the callers compare the text, and a missing
    // list fails there.
    StoreText(kPerflibEnglish, value, &text);
    return text;
}

DWORD Dword(const std::string& key, const char* name) {
    DWORD value = 0;
    EXPECT_TRUE(StoreDword(key, name, &value)) << key << " " << name;
    return value;
}

// Advances by one character and not by the length of the piece, because neighbouring matches may
// share their bar: "|a|" occurs twice in "|a|a|".
int Occurrences(const std::string& text, const std::string& piece) {
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

class PerformanceInstallation : public PerformanceFixture {
protected:
    // Another product's texts registered before ours: Perflib ends at 1846/1847.
    void SeedPerflib() {
        // With these ends the next free indexes are 1848 for names and 1849 for helps, which the
        // tests expect.
        PutDword(kPerflib, "Last Counter", 1846);
        PutDword(kPerflib, "Last Help", 1847);
        PutText(kPerflibEnglish, "Counter", REG_MULTI_SZ, "1|1847|1846|Other Counter|");
        PutText(kPerflibEnglish, "Help", REG_MULTI_SZ, "3|Help of 1847|1847|Other Help|");
    }
};

TEST_F(PerformanceInstallation, GeneratedTextFilesMatchTheGoldenCopies) {
    PerformanceSharedData& section = MakeSection();
    const std::string folder = PerformanceSharedData::GetLibraryFolder();
    HKEY key = OpenPerformanceRegistryKey(kPerformanceKey, true);
    section.WriteCounterTextFiles(folder + "QVNPerformance64.dll", key);
    ClosePerformanceRegistryKey(key);
    EXPECT_EQ(ReadFileText(folder + "QVNTPerfCounters.h"), Golden("QVNTPerfCounters.h"));
    // The ini file names its symbol file by full path, which depends on the folder of the test
    // run. The golden copy has a placeholder there that is filled in before comparing.
    EXPECT_EQ(ReadFileText(folder + "QVNTPerfCounters.ini"),
              ReplaceAll(Golden("QVNTPerfCounters.ini"), "@SYMBOLFILE@", folder + "QVNTPerfCounters.h"));
}

TEST_F(PerformanceInstallation, TheLoaderNumbersTheTextsAfterTheTablesEnd) {
    SeedPerflib();
    PerformanceSharedData& section = MakeSection();
    section.RegisterPerformanceLibrary();

    EXPECT_EQ(Dword(kPerformanceKey, "First Counter"), 1848u);
    EXPECT_EQ(Dword(kPerformanceKey, "First Help"), 1849u);
    // The indexes go up in steps of two. The first of the 49 entries has 1848, so the last has
    // 1848 + 2 * 48 = 1944; the helps run one higher throughout. The ends of the tables must move
    // to the same two numbers.
    EXPECT_EQ(Dword(kPerformanceKey, "Last Counter"), 1848u + 96);  // 49 entries
    EXPECT_EQ(Dword(kPerformanceKey, "Last Help"), 1849u + 96);
    EXPECT_EQ(Dword(kPerflib, "Last Counter"), 1944u);
    EXPECT_EQ(Dword(kPerflib, "Last Help"), 1945u);
    std::string text;
    // This value belongs to the loader route; the direct route leaves it out, which tells the two
    // apart in the key.
    EXPECT_TRUE(StoreText(kPerformanceKey, "PerfIniFile", &text));
    EXPECT_EQ(text, "QVNTPerfCounters.ini|");
    EXPECT_TRUE(StoreText(kPerformanceKey, "Library", &text));
    EXPECT_EQ(text, PerformanceSharedData::GetLibraryFolder() + "QVNPerformance64.dll|");
    EXPECT_TRUE(StoreText(kPerformanceKey, "Collect", &text));
    EXPECT_EQ(text, "PrfData_Collect|");
    EXPECT_TRUE(StoreText(kPerformanceKey, "Version", &text));
    EXPECT_EQ(text, "v6.0.0.1|");

    const std::string names = PerflibList("Counter");
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix: the other product's entries keep their place and ours follow.
    EXPECT_EQ(names.rfind("1|1847|1846|Other Counter|1848|Quorvant|1850|Users (Total)|", 0), 0u) << names;
    // The two bars at the end are the NUL of the last text and the NUL that closes the list.
    EXPECT_NE(names.find("|1944|Is Queue Online||"), std::string::npos);
    EXPECT_NE(PerflibList("Help").find("|1849|Counters for Quorvant File Server|1851|"), std::string::npos);

    // The section's headers carry the indexes.
    ASSERT_TRUE(section.Open(true));
    // The fourth DWORD of the first object's header is its name index. The section was opened
    // after the registration, so it carries the number just assigned.
    EXPECT_EQ(static_cast<DWORD*>(section.GetSectionAddress())[3], 1848u);
}

TEST_F(PerformanceInstallation, RegisteringAgainReplacesTheTexts) {
    struct Case {
        const char* route;
        DWORD majorVersion;
    } cases[] = {{"loader", 6}, {"Perflib tables", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        // Chooses the route and has to be set before registering: 6 goes through the loader, 5
        // writes the tables.
        PerformanceSharedData::SetOSMajorVersionForTesting(c.majorVersion);
        // The tables and the product's key are both removed, so that the second route starts on an
        // empty system and not on the first one's entries.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE");
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kPerformanceKey.c_str());
        PerformanceSharedData section(kPerformanceProductName, kQuorvantPerformanceDefinitions);

        // On an empty system the texts are the first in the tables.
        section.RegisterPerformanceLibrary();
        EXPECT_EQ(PerflibList("Counter").rfind("2|Quorvant|4|Users (Total)|", 0), 0u);
        // Registering removes the old texts first. As they stood at the end of the tables, their
        // numbers are free again: the first is 2 once more and the last 2 + 2 * 48 = 98, with each
        // text present once.
        section.RegisterPerformanceLibrary();
        EXPECT_EQ(Occurrences(PerflibList("Counter"), "|Users (Total)|"), 1);
        EXPECT_EQ(Occurrences(PerflibList("Help"), "|The number of afp commands replied to|"), 1);
        EXPECT_EQ(Dword(kPerformanceKey, "First Counter"), 2u);
        EXPECT_EQ(Dword(kPerflib, "Last Counter"), 98u);

        // Another product registers after us: removing ours leaves its
        // texts and the tables' end where they are, and ours go after it.
        std::string names = PerflibList("Counter");
        names.pop_back();  // the list's final NUL
        PutText(kPerflibEnglish, "Counter", REG_MULTI_SZ, names + "100|Other Product|");
        PutDword(kPerflib, "Last Counter", 100);
        PutDword(kPerflib, "Last Help", 101);
        // Now the end of the tables, 100, belongs to the other product, so the indexes 2 to 98 are
        // left as a gap. Ours start at 102 and end at 102 + 96 = 198, with the helps at 199.
        section.RegisterPerformanceLibrary();
        names = PerflibList("Counter");
        EXPECT_EQ(names.rfind("100|Other Product|102|Quorvant|104|Users (Total)|", 0), 0u) << names;
        EXPECT_EQ(Occurrences(names, "|Users (Total)|"), 1);
        EXPECT_EQ(Dword(kPerformanceKey, "First Counter"), 102u);
        EXPECT_EQ(Dword(kPerflib, "Last Counter"), 198u);
        EXPECT_EQ(Dword(kPerflib, "Last Help"), 199u);
    }
}

TEST_F(PerformanceInstallation, OlderSystemsWriteThePerflibTablesDirectly) {
    PerformanceSharedData::SetOSMajorVersionForTesting(5);
    SeedPerflib();
    PerformanceSharedData& section = MakeSection();
    section.RegisterPerformanceLibrary();
    EXPECT_EQ(Dword(kPerformanceKey, "First Counter"), 1848u);
    EXPECT_EQ(Dword(kPerformanceKey, "Last Counter"), 1944u);
    EXPECT_EQ(Dword(kPerflib, "Last Help"), 1945u);
    std::string text;
    // Neither the loader's value nor its text file may appear on this route, although the indexes
    // are the same as the loader's.
    EXPECT_FALSE(StoreText(kPerformanceKey, "PerfIniFile", &text));
    EXPECT_FALSE(PathExists(PerformanceSharedData::GetLibraryFolder() + "QVNTPerfCounters.ini"));
    EXPECT_EQ(PerflibList("Counter").rfind("1|1847|1846|Other Counter|1848|Quorvant|1850|Users (Total)|", 0), 0u);
}

// The loader takes a bare file name that must fit the system's path limit
// with the program name before it: longer paths are written, not loaded.
TEST_F(PerformanceInstallation, TextFilesInADeepFolderAreWrittenButNotLoaded) {
    PerformanceSharedData& section = MakeSection();
    const std::string base = mRoot->Path() + "/";
    for (const std::size_t iniLength : {253u, 254u}) {
        SCOPED_TRACE(iniLength);
        // Clears the value that the 253 case stored; it would otherwise still be found in the 254
        // case, where none may be written.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kPerformanceKey.c_str());
        // The folder name is padded so that the whole path has exactly the wanted length; the
        // separator is counted together with the file name. The root must leave room for this,
        // since the subtraction is unsigned and would wrap.
        const std::size_t fill = iniLength - base.size() - std::string("/QVNTPerfCounters.ini").size();
        const std::string folder = base + std::string(fill, iniLength == 253 ? 'a' : 'b') + "/";
        ASSERT_EQ((folder + "QVNTPerfCounters.ini").size(), iniLength);
        HKEY key = OpenPerformanceRegistryKey(kPerformanceKey, true);
        section.WriteCounterTextFiles(folder + "QVNPerformance64.dll", key);
        ClosePerformanceRegistryKey(key);
        EXPECT_TRUE(PathExists(folder + "QVNTPerfCounters.ini"));
        std::string text;
        EXPECT_EQ(StoreText(kPerformanceKey, "PerfIniFile", &text), iniLength == 253);
    }
}

TEST_F(PerformanceInstallation, FailuresAreRecordedInThePerformanceKey) {
    PerformanceSharedData& section = MakeSection();
    // A file where the folder should be: the text files cannot be created.
    WriteFileText(mRoot->Path() + "/blocked", "not a folder");
    HKEY key = OpenPerformanceRegistryKey(kPerformanceKey, true);
    // The folder part of the path is a regular file, so creating the text files fails, and the
    // error code is kept in the key for later inspection.
    section.WriteCounterTextFiles(mRoot->Path() + "/blocked/QVNPerformance64.dll", key);
    ClosePerformanceRegistryKey(key);
    EXPECT_NE(Dword(kPerformanceKey, "Creating Config File Error"), 0u);

    // A symbol file the loader cannot read.
    const std::string folder = PerformanceSharedData::GetLibraryFolder();
    key = OpenPerformanceRegistryKey(kPerformanceKey, true);
    // Writes a good pair of files first, so that the ini file is valid and the symbol file
    // replaced below is the one thing wrong.
    section.WriteCounterTextFiles(folder + "QVNPerformance64.dll", key);
    ClosePerformanceRegistryKey(key);
    WriteFileText(folder + "QVNTPerfCounters.h", "#define QVNT_PERF_OBJ_100 zero\n");
    // The argument is a command line: a program word, which can be anything, and then the file or
    // service name. A symbol that is not a number is invalid data, an absent file is not found,
    // and a line without a second word is an invalid parameter.
    EXPECT_EQ(LoadPerfCounterTextStrings("xx QVNTPerfCounters.ini", folder), ERROR_INVALID_DATA);
    EXPECT_EQ(LoadPerfCounterTextStrings("xx missing.ini", folder), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(LoadPerfCounterTextStrings("xx", folder), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(UnloadPerfCounterTextStrings("xx NeverLoaded"), ERROR_FILE_NOT_FOUND);
}

}  // namespace
