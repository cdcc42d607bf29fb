// The extension to type/creator map over a real registry store: a table
// written the way an administrator's import or the default tables write it
// loads through the start-up call, lookups by file name and by extension,
// the administration commands spoken over a pipe in their wire form, and
// refused malformed values with their log lines.
#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Common/tests/RegistryFixture.h"
#include "Service/catalog/type_creator_commands.h"
#include "Service/catalog/type_creator_format.h"
#include "Service/catalog/type_creator_map.h"
#include "memory_admin_pipe.h"

#include <set>
#include <thread>

namespace {

const std::string kParameters = kServiceKey + "\\Parameters4";
const std::string kExtensions = kParameters + "\\Extensions";
const std::string kTypeCreators = kParameters + "\\Type_Creators";

// Stands for "output not written". Zero would not do, because an empty text is the valid code 0,
// so a lookup that wrongly wrote zeros could not be told from one that left its outputs alone.
constexpr DWORD kNotSet = 0xEEEEEEEE;

// Gives each test a registry store and a live service object with its name set, and starts it with
// default codes switched off. A test writes its values first and then calls
// InitTypeCreatorMapping() itself, so it decides what the start-up call finds.
class TypeCreatorMapTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName(kService, false));
        SetDebugThreshold(eDebugCategory_MacFile, eDebugLevel_Debug);
        // The switch lives outside the fixture, so a test that turns it on would change the tests
        // after it. It is therefore put back both here and in TearDown().
        SetTypeCreatorMapUsesDefaults(false);
    }

    void TearDown() override {
        SetTypeCreatorMapUsesDefaults(false);
        // The service object goes before the store is taken down, the reverse of the order in
        // SetUp().
        mService.reset();
        RegistryFixture::TearDown();
    }

    // A table as the default tables and hand edits leave it: entries in
    // the writers' order, one with TYPE first, one with a code byte beyond
    // ASCII (0x81, stored as U+0081), and values that do not have the
    // stored form.
    static void WriteFixtureTable() {
        // The bars separate the strings of a REG_MULTI_SZ value. The value name is the entry
        // number that an ID= string in the extensions key points to.
        PutText(kTypeCreators, "1", REG_MULTI_SZ, "CREATOR=ttxt|TYPE=TEXT|Comment=SimpleText Document|");
        // The bytes C2 81 are the UTF-8 form of U+0081, so the creator is the four characters U,
        // m, 0x81 and 6. The literal is split because a hex escape takes as many hex digits as
        // follow and would swallow the 6.
        PutText(kTypeCreators, "51", REG_MULTI_SZ, "CREATOR=Um\xC2\x81" "6|TYPE=TEXT|Comment=HTML Pro Document|");
        PutText(kTypeCreators, "160", REG_MULTI_SZ, "CREATOR=ZIP |TYPE=ZIP |Comment=ZipIt Document|");
        PutText(kTypeCreators, "7", REG_MULTI_SZ, "type=JPEG|creator=GKON|comment=by hand|");
        // Entries 8 and 9 exist but cannot be used: a creator of seven characters, and no TYPE
        // string. Extensions pointing at them must end as unmapped.
        PutText(kTypeCreators, "8", REG_MULTI_SZ, "CREATOR=TOOLONG|TYPE=TEXT|Comment=long creator|");
        PutText(kTypeCreators, "9", REG_MULTI_SZ, "CREATOR=ttxt|Comment=no type|");
        PutText(kTypeCreators, "abc", REG_MULTI_SZ, "CREATOR=ttxt|TYPE=TEXT|Comment=not a number|");
        // A missing comment divides the two readers: file lookups accept this entry, while the
        // administrator's list leaves it out.
        PutText(kTypeCreators, "12", REG_MULTI_SZ, "CREATOR=ttxt|TYPE=TEXT|");
        PutDword(kTypeCreators, "13", 5);

        PutText(kExtensions, "TXT", REG_MULTI_SZ, "ID=1|");
        PutText(kExtensions, "HTM", REG_MULTI_SZ, "ID=51|");
        PutText(kExtensions, "ZIP", REG_MULTI_SZ, "ID=160|");
        PutText(kExtensions, "JPG", REG_MULTI_SZ, "ID=7|");
        PutText(kExtensions, "BAD", REG_MULTI_SZ, "ID=8|");
        PutText(kExtensions, "NOTYPE", REG_MULTI_SZ, "ID=9|");
        // GONE has a well-formed ID whose entry is absent, whereas JUNK has an ID that is no
        // number. "1x" must not be read as 1, or x.junk would get the codes of entry 1.
        PutText(kExtensions, "GONE", REG_MULTI_SZ, "ID=4242|");
        PutText(kExtensions, "JUNK", REG_MULTI_SZ, "ID=1x|");
        PutText(kExtensions, "NOCOMMENT", REG_MULTI_SZ, "ID=12|");
        PutDword(kExtensions, "WRONG", 1);
    }

    std::unique_ptr<ServiceQVNService> mService;
};

// Turns a code back into its four characters, lowest byte first: 0x54584554 gives 54, 45, 58, 54,
// which is "TEXT". The result has four bytes even when some are NUL, so comparisons also see
// padding.
std::string CodeText(DWORD code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // The cast keeps just the low eight bits of the shifted code, so no mask is needed.
        text.push_back(static_cast<char>(code >> (8 * i)));
    }
    return text;
}

TEST_F(TypeCreatorMapTest, StartUpLoadsTheTableAndFilesGetTheirExtensionsEntry) {
    WriteFixtureTable();
    ASSERT_TRUE(InitTypeCreatorMapping());
    // The parameters key holds no default values here, so the built-in pair TEXT and dosa applies.
    EXPECT_EQ(GetTypeCreatorMap().GetDefaultFileType(), MakeTypeCreatorCode("TEXT"));
    EXPECT_EQ(GetTypeCreatorMap().GetDefaultFileCreator(), MakeTypeCreatorCode("dosa"));

    // The names cover extension case, a dot in a folder name, several dots and a dot at the end.
    // In dir.v2\README the only dot belongs to the folder, so the file has no extension and must
    // not be looked up as "v2\README".
    struct Case {
        const char16_t* mName;
        bool mMapped;
        const char* mType;
        const char* mCreator;
    } cases[] = {
        {u"report.TXT", true, "TEXT", "ttxt"},
        {u"report.txt", true, "TEXT", "ttxt"},
        {u"\\\\?\\vol\\dir.v2\\Page.Htm", true, "TEXT", "Um\x81" "6"},
        {u"archive.tar.zip", true, "ZIP ", "ZIP "},
        // Written by hand with TYPE first: found by its keys, not by place.
        {u"photo.jpg", true, "JPEG", "GKON"},
        // An entry without a comment still maps.
        {u"x.nocomment", true, "TEXT", "ttxt"},
        {u"README", false, nullptr, nullptr},
        {u"dir.v2\\README", false, nullptr, nullptr},
        {u"trailing.", false, nullptr, nullptr},
        {u"x.unmapped", false, nullptr, nullptr},
        {u"x.bad", false, nullptr, nullptr},
        {u"x.notype", false, nullptr, nullptr},
        {u"x.gone", false, nullptr, nullptr},
        {u"x.junk", false, nullptr, nullptr},
        {u"x.wrong", false, nullptr, nullptr},
    };
    // Both passes expect the same return value. The switch changes only what a failed lookup
    // leaves in the outputs: the default codes when on, untouched values when off. A caller can
    // thus still tell a default from a real mapping.
    for (bool useDefaults : {false, true}) {
        SetTypeCreatorMapUsesDefaults(useDefaults);
        for (const Case& c : cases) {
            // Set again for each name, so that codes left by the previous lookup cannot satisfy
            // the checks.
            DWORD type = kNotSet;
            DWORD creator = kNotSet;
            const std::string name = Utf16ToUtf8(c.mName);
            EXPECT_EQ(LookupTypeCreatorForFile(c.mName, &type, &creator), c.mMapped) << name;
            if (c.mMapped) {
                EXPECT_EQ(CodeText(type), c.mType) << name;
                EXPECT_EQ(CodeText(creator), c.mCreator) << name;
            } else if (useDefaults) {
                EXPECT_EQ(CodeText(type), "TEXT") << name;
                EXPECT_EQ(CodeText(creator), "dosa") << name;
            } else {
                EXPECT_EQ(type, kNotSet) << name;
                EXPECT_EQ(creator, kNotSet) << name;
            }
        }
    }

    EXPECT_TRUE(LogContains("    looking up extension mapping for 'report.TXT'"));
    // 2 is ERROR_FILE_NOT_FOUND. The first line is a miss among the extensions, the second a miss
    // among the entries, reached through GONE and its ID=4242.
    EXPECT_TRUE(LogContains("        lookup of 'unmapped' failed (2)"));
    EXPECT_TRUE(LogContains("        lookup of '4242' failed (2)"));
    EXPECT_TRUE(LogContains("        type/creator entry '8' refused: CREATOR is not a four-character code"));
    EXPECT_TRUE(LogContains("        type/creator entry '9' refused: no TYPE entry"));
    // The log spells the extension as the file name did, in lower case, although the value is
    // stored as JUNK.
    EXPECT_TRUE(LogContains("        extension mapping 'junk' refused: 'ID=1x' does not name an entry"));
    EXPECT_TRUE(LogContains("value type should be REG_MULTI_SZ"));
}

// A default needs exactly four characters. "abc" is turned down and dosa stays, although table
// entries may hold shorter codes, which are padded with NUL bytes. One refused default does not
// stop the other from being taken.
TEST_F(TypeCreatorMapTest, DefaultsComeFromTheParametersKeyWhenFourCharacters) {
    // Written before the start-up call, since that call reads the defaults and logs what it made
    // of them.
    PutText(kParameters, "DefaultFileType", REG_SZ, "APPL");
    PutText(kParameters, "DefaultFileCreator", REG_SZ, "abc");
    ASSERT_TRUE(InitTypeCreatorMapping());
    // The start-up call made the two keys of an empty store.
    EXPECT_TRUE(StoreKeyExists(kExtensions));
    EXPECT_TRUE(StoreKeyExists(kTypeCreators));
    EXPECT_TRUE(LogContains("User configuration: default file type is 'APPL'."));
    EXPECT_TRUE(LogContains("DefaultFileCreator 'abc' is not a four-character code, default file creator not changed."));

    SetTypeCreatorMapUsesDefaults(true);
    DWORD type = kNotSet;
    DWORD creator = kNotSet;
    // The table is empty, so the lookup reports false while still filling in APPL from the
    // registry and the built-in dosa.
    EXPECT_FALSE(LookupTypeCreatorForFile(u"notes.txt", &type, &creator));
    EXPECT_EQ(CodeText(type), "APPL");
    EXPECT_EQ(CodeText(creator), "dosa");

    // The extension query of the administrator answers the defaults too.
    MemoryAdminPipe pipe(PipeBytes().Counted16("txt"));
    EXPECT_TRUE(DoGetTypeCreatorForExtension(pipe));
    // The reply is type and then creator, with no result code, so the administrator cannot see
    // from it that these are defaults.
    EXPECT_EQ(pipe.mReply, PipeBytes().Code("APPL").Code("dosa").Str());
}

// Fixes the wire form of both lists. A zero DWORD announces a record and 0xFFFFFFFF ends the list,
// so a reader needs no count in advance. Entries appear in the order they were written (1, 51,
// 160, 7), not sorted by number.
TEST_F(TypeCreatorMapTest, ListsCarryTheValidEntriesAndEveryExtension) {
    WriteFixtureTable();
    ASSERT_TRUE(InitTypeCreatorMapping());

    MemoryAdminPipe entries;
    EXPECT_TRUE(DoEnumTypeCreators(entries));
    const std::string expected = PipeBytes()
                                     .U32(0).U32(1).Code("TEXT").Code("ttxt").Counted8("SimpleText Document")
                                     .U32(0).U32(51).Code("TEXT").Code("Um\x81" "6").Counted8("HTML Pro Document")
                                     .U32(0).U32(160).Code("ZIP ").Code("ZIP ").Counted8("ZipIt Document")
                                     .U32(0).U32(7).Code("JPEG").Code("GKON").Counted8("by hand")
                                     .U32(0xFFFFFFFF);
    EXPECT_EQ(entries.mReply, expected);
    // Left-out entries are logged with their reason, and the list goes on behind them: one bad
    // value must not hide the rest.
    EXPECT_TRUE(LogContains("type/creator entry 'abc' not listed: its name is not an entry number"));
    EXPECT_TRUE(LogContains("type/creator entry '12' not listed: no Comment entry"));
    EXPECT_TRUE(LogContains("type/creator entry '8' not listed: CREATOR is not a four-character code"));

    MemoryAdminPipe extensions;
    EXPECT_TRUE(DoEnumExtensions(extensions));
    PipeBytes list;
    // Nine of the ten values appear. Names such as BAD and GONE are listed although their entries
    // cannot be used, because the list does not follow the ID. WRONG is absent because its value
    // is a DWORD.
    for (const char* name : {"TXT", "HTM", "ZIP", "JPG", "BAD", "NOTYPE", "GONE", "JUNK", "NOCOMMENT"}) {
        list.U32(0).Counted16(name);
    }
    EXPECT_EQ(extensions.mReply, list.U32(0xFFFFFFFF).Str());

    // Extension queries: mapped, pointing to a missing entry, unmapped.
    for (const auto& [extension, type, creator] :
         {std::tuple{"txt", "TEXT", "ttxt"}, {"gone", "TEXT", "dosa"}, {"none", "TEXT", "dosa"}}) {
        MemoryAdminPipe pipe(PipeBytes().Counted16(extension));
        EXPECT_TRUE(DoGetTypeCreatorForExtension(pipe));
        EXPECT_EQ(pipe.mReply, PipeBytes().Code(type).Code(creator).Str()) << extension;
    }
}

TEST_F(TypeCreatorMapTest, AFailingListWriteStillTriesTheEndMark) {
    WriteFixtureTable();
    ASSERT_TRUE(InitTypeCreatorMapping());
    // The first entry's second write fails: the list stops, the end mark is
    // tried and fails too.
    MemoryAdminPipe broken;
    // One write succeeds, the zero DWORD that announces entry 1. The write after it fails, so the
    // reply holds those four bytes and nothing of the entry itself.
    broken.mWritesLeft = 1;
    EXPECT_FALSE(DoEnumTypeCreators(broken));
    EXPECT_EQ(broken.mReply, PipeBytes().U32(0).Str());
    // 109 is ERROR_BROKEN_PIPE. Both lines must appear, which proves that the end mark was
    // attempted after the entry had failed.
    EXPECT_TRUE(LogContains("DoEnumTypeCreators(): failed to write entry 1 (109)"));
    EXPECT_TRUE(LogContains("DoEnumTypeCreators(): failed to write the end of the list (109)"));
}

// Numbers start at 5000 and gaps are filled: after 5000, 5001 and 5002 are taken and 5001 is
// deleted, the next add gets 5001, not 5003.
TEST_F(TypeCreatorMapTest, AddsTakeTheLowestFreeNumberFrom5000) {
    ASSERT_TRUE(InitTypeCreatorMapping());
    for (const char* comment : {"one", "two", "three"}) {
        MemoryAdminPipe pipe(PipeBytes().Code("TEXT").Code("dosa").Counted8(comment));
        DWORD result = kNotSet;
        EXPECT_TRUE(DoAddTypeCreator(pipe, &result));
        EXPECT_EQ(result, ERROR_SUCCESS);
        // An add sends nothing back from the handler itself; the outcome travels only through the
        // result argument.
        EXPECT_TRUE(pipe.mReply.empty());
    }
    std::string text;
    ASSERT_TRUE(StoreText(kTypeCreators, "5000", &text));
    // The request carries type before creator, but the stored text has CREATOR first. The doubled
    // bar at the end is the end of the last string followed by the end of the list.
    EXPECT_EQ(text, "CREATOR=dosa|TYPE=TEXT|Comment=one||");
    ASSERT_TRUE(StoreText(kTypeCreators, "5002", &text));
    EXPECT_EQ(text, "CREATOR=dosa|TYPE=TEXT|Comment=three||");

    // The codes in this request differ from those of entry 5001 and the delete still succeeds, so
    // the number alone picks the entry.
    MemoryAdminPipe remove(PipeBytes().Code("xxxx").Code("yyyy").U32(5001));
    DWORD result = kNotSet;
    EXPECT_TRUE(DoDeleteTypeCreator(remove, &result));
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_FALSE(StoreText(kTypeCreators, "5001", &text));

    // A code with a byte beyond ASCII and a trailing NUL byte, and a
    // comment with a NUL: stored so that they read back as they were sent.
    MemoryAdminPipe again(PipeBytes().Code(std::string("Um\x81\0", 4)).Code("R*ch").Counted8(std::string("a\0b", 3)));
    EXPECT_TRUE(DoAddTypeCreator(again, &result));
    EXPECT_EQ(result, ERROR_SUCCESS);
    ASSERT_TRUE(StoreText(kTypeCreators, "5001", &text));
    // The type's trailing NUL is not stored, which leaves three characters; reading pads it back
    // to four bytes. The comment is kept up to its NUL, since a string inside a REG_MULTI_SZ value
    // ends there.
    EXPECT_EQ(text, "CREATOR=R*ch|TYPE=Um\xC2\x81|Comment=a||");
    std::vector<TypeCreatorEntry> entries;
    ASSERT_TRUE(GetTypeCreatorMap().EnumTypeCreators(&entries));
    ASSERT_EQ(entries.size(), 3u);
    // The reused number comes last, so the list follows the order of adding and callers cannot
    // rely on ascending numbers.
    EXPECT_EQ(entries[2].mNumber, 5001);
    EXPECT_EQ(entries[2].mType, MakeTypeCreatorCode("Um\x81\0"));
}

// Separates a refused command from a broken connection: the handlers return true throughout and
// the reason goes into the result. The cases run in order on one store, and the checks after the
// loop look at what they left behind together.
TEST_F(TypeCreatorMapTest, EditsAndMappingsOfMissingEntriesAreRefused) {
    WriteFixtureTable();
    ASSERT_TRUE(InitTypeCreatorMapping());
    std::string before;
    // Kept to prove later that the refused mapping to 4243 did not touch the old value.
    ASSERT_TRUE(StoreText(kExtensions, "GONE", &before));

    struct Case {
        const char* mWhat;
        bool (*mHandler)(AdminPipe&, DWORD*);
        std::string mRequest;
        DWORD mResult;
    } cases[] = {
        {"edit 1", &DoEditTypeCreator, PipeBytes().Code("TXT8").Code("ttxt").Counted8("changed").U32(1),
         ERROR_SUCCESS},
        {"edit missing", &DoEditTypeCreator, PipeBytes().Code("TEXT").Code("ttxt").Counted8("x").U32(4242),
         ERROR_FILE_NOT_FOUND},
        {"delete missing", &DoDeleteTypeCreator, PipeBytes().Code("TEXT").Code("ttxt").U32(4242),
         ERROR_FILE_NOT_FOUND},
        {"map to missing", &DoSetExtensionMapping, PipeBytes().Counted16("GONE").Code("TEXT").Code("ttxt").U32(4243),
         ERROR_FILE_NOT_FOUND},
        {"map", &DoSetExtensionMapping, PipeBytes().Counted16("md").Code("TEXT").Code("ttxt").U32(160),
         ERROR_SUCCESS},
        {"unmap missing", &DoDeleteExtensionMapping, PipeBytes().Counted16("never"), ERROR_FILE_NOT_FOUND},
        {"unmap", &DoDeleteExtensionMapping, PipeBytes().Counted16("htm"), ERROR_SUCCESS},
        {"empty extension", &DoSetExtensionMapping, PipeBytes().Counted16("").Code("TEXT").Code("ttxt").U32(1),
         ERROR_INVALID_PARAMETER},
        {"extension too long", &DoSetExtensionMapping,
         PipeBytes().Counted16(std::string(256, 'e')).Code("TEXT").Code("ttxt").U32(1), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        MemoryAdminPipe pipe(c.mRequest);
        DWORD result = kNotSet;
        EXPECT_TRUE(c.mHandler(pipe, &result)) << c.mWhat;
        EXPECT_EQ(result, c.mResult) << c.mWhat;
        // A refused request must still be read to its end, even the 256-byte extension. Bytes left
        // in the pipe would be taken for the start of the next command.
        EXPECT_TRUE(pipe.AllRequestRead()) << c.mWhat;
        EXPECT_TRUE(pipe.mReply.empty()) << c.mWhat;
    }

    std::string text;
    ASSERT_TRUE(StoreText(kTypeCreators, "1", &text));
    EXPECT_EQ(text, "CREATOR=ttxt|TYPE=TXT8|Comment=changed||");
    // Editing a missing entry must not create it.
    EXPECT_FALSE(StoreText(kTypeCreators, "4242", &text));
    ASSERT_TRUE(StoreText(kExtensions, "GONE", &text));
    EXPECT_EQ(text, before);
    ASSERT_TRUE(StoreText(kExtensions, "md", &text));
    EXPECT_EQ(text, "ID=160||");
    // The request said "htm" and the value was named HTM, so extension names match without regard
    // to case.
    EXPECT_FALSE(StoreText(kExtensions, "HTM", &text));
    EXPECT_FALSE(StoreText(kExtensions, std::string(256, 'e').c_str(), &text));
    EXPECT_TRUE(LogContains("type/creator entry 4242 does not exist, not changed"));
    EXPECT_TRUE(LogContains("extension 'GONE' not mapped: type/creator entry 4243 does not exist"));
    EXPECT_TRUE(LogContains("extension of 256 bytes refused (at most 255)"));

    // The edits count from the next lookup.
    DWORD type = kNotSet;
    DWORD creator = kNotSet;
    EXPECT_TRUE(LookupTypeCreatorForFile(u"readme.MD", &type, &creator));
    // The mapping request for md named TEXT and ttxt together with entry 160, and the lookup gives
    // that entry's ZIP codes. As with deletes, the number decides and the codes sent along do not.
    EXPECT_EQ(CodeText(type), "ZIP ");
    EXPECT_FALSE(LookupTypeCreatorForFile(u"page.htm", &type, &creator));
}

// Here false means that the request could not be read, after which the position in the byte stream
// is lost and the connection cannot go on. The requests stop at different fields: the add promises
// a comment of 5 bytes and has 2, and the unmap has one byte of a two-byte length.
TEST_F(TypeCreatorMapTest, ATruncatedRequestEndsTheConnection) {
    ASSERT_TRUE(InitTypeCreatorMapping());
    struct Case {
        const char* mWhat;
        // The lambdas fit this pointer type, which has no result argument, unlike the one used for
        // refused commands.
        bool (*mHandler)(AdminPipe&);
        std::string mRequest;
    } cases[] = {
        {"add", [](AdminPipe& p) { return DoAddTypeCreator(p); }, PipeBytes().Code("TEXT").Code("dosa").U8(5).Raw("ab")},
        {"edit", [](AdminPipe& p) { return DoEditTypeCreator(p); }, PipeBytes().Code("TEXT").Code("dosa").Counted8("c").U16(1)},
        {"delete", [](AdminPipe& p) { return DoDeleteTypeCreator(p); }, PipeBytes().Code("TEXT")},
        {"query", [](AdminPipe& p) { return DoGetTypeCreatorForExtension(p); }, PipeBytes().U16(4).Raw("tx")},
        {"map", [](AdminPipe& p) { return DoSetExtensionMapping(p); }, PipeBytes().Counted16("txt").Code("TEXT")},
        {"unmap", [](AdminPipe& p) { return DoDeleteExtensionMapping(p); }, PipeBytes().U8(0)},
    };
    for (const Case& c : cases) {
        MemoryAdminPipe pipe(c.mRequest);
        EXPECT_FALSE(c.mHandler(pipe)) << c.mWhat;
        EXPECT_TRUE(pipe.mReply.empty()) << c.mWhat;
    }
    std::string text;
    // An add that was cut short must not leave a half-filled entry under the first free number.
    EXPECT_FALSE(StoreText(kTypeCreators, "5000", &text));
    EXPECT_TRUE(LogContains("DoAddTypeCreator(): failed to read the request (109)"));
}

TEST_F(TypeCreatorMapTest, AMapWithoutKeysDoesNothingAndSaysSo) {
    // No service object: the map has no keys.
    mService.reset();
    // Start-up succeeds even without keys, so a missing registry key does not keep the service
    // from starting.
    ASSERT_TRUE(InitTypeCreatorMapping());
    mService = std::make_unique<ServiceQVNService>();
    SetTypeCreatorMapUsesDefaults(true);
    DWORD type = kNotSet;
    DWORD creator = kNotSet;
    // Without keys the lookup behaves like any other miss: false, with the defaults filled in
    // because the switch is on.
    EXPECT_FALSE(LookupTypeCreatorForFile(u"a.txt", &type, &creator));
    EXPECT_EQ(CodeText(type), "TEXT");
    // Changes are refused with an error code, while the list below is simply empty but still
    // carries its end mark, so an administrator's client can finish reading it.
    EXPECT_EQ(GetTypeCreatorMap().AddTypeCreator(1, 2, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetTypeCreatorMap().SetExtensionMapping("txt", 1), ERROR_INVALID_HANDLE);
    MemoryAdminPipe list;
    EXPECT_TRUE(DoEnumExtensions(list));
    EXPECT_EQ(list.mReply, PipeBytes().U32(0xFFFFFFFF).Str());
    EXPECT_FALSE(StoreKeyExists(kExtensions));
}

TEST_F(TypeCreatorMapTest, ConcurrentAddsNeverShareANumber) {
    ASSERT_TRUE(InitTypeCreatorMapping());
    constexpr int kThreads = 4;
    constexpr int kAddsPerThread = 8;
    // Sized before the threads start, so the outer vector never moves. Each thread appends only to
    // its own inner vector, so the test needs no lock and the map's own locking is what gets
    // tested.
    std::vector<std::vector<LONG>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop counter is captured by value because it changes while the threads run. The
        // vectors are captured by reference, which holds because they outlive the joins below.
        threads.emplace_back([t, &numbers] {
            for (int i = 0; i < kAddsPerThread; ++i) {
                LONG number = 0;
                EXPECT_EQ(GetTypeCreatorMap().AddTypeCreator(MakeTypeCreatorCode("TEXT"), MakeTypeCreatorCode("dosa"),
                                                             "thread " + std::to_string(t), &number),
                          ERROR_SUCCESS);
                numbers[t].push_back(number);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<LONG> distinct;
    for (const auto& list : numbers) {
        distinct.insert(list.begin(), list.end());
    }
    // A set drops duplicates, so 32 members from 4 times 8 adds mean that no number was handed out
    // twice. With 5000 as the lowest and 5031 as the highest, there is no gap either.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kAddsPerThread));
    EXPECT_EQ(*distinct.begin(), 5000);
    EXPECT_EQ(*distinct.rbegin(), 5000 + kThreads * kAddsPerThread - 1);
}

// Puts each nonzero byte into the third place, where "ab\0c" leaves a hole, with a character
// behind it to show that the text goes on. Zero is left out because a NUL ends the text.
TEST(TypeCreatorFormat, EveryCodeByteSurvivesItsRegistryText) {
    for (unsigned byte = 1; byte <= 0xFF; ++byte) {
        const DWORD code = MakeTypeCreatorCode("ab\0c") | (static_cast<DWORD>(byte) << 16);
        const std::string text = TypeCreatorCodeToRegistryText(code);
        DWORD back = 0;
        ASSERT_TRUE(TypeCreatorCodeFromRegistryText(text, &back)) << byte;
        EXPECT_EQ(back, code) << byte;
    }
    // Bytes that Windows-1252 gives characters read as those characters,
    // as a table written on Windows holds them.
    EXPECT_EQ(TypeCreatorCodeToRegistryText(MakeTypeCreatorCode("\x80\x85\x99z")), "\u20AC\u2026\u2122z");
    // The d behind the NUL is lost, so only trailing NUL bytes survive the way to the registry and
    // back.
    EXPECT_EQ(TypeCreatorCodeToRegistryText(MakeTypeCreatorCode("ab\0d")), "ab");

    // Short texts are padded with NUL bytes, so "XM" is valid and an empty text gives 0. Refused
    // are a fifth character, a character without a Windows-1252 byte, and a lone FF byte, which is
    // not valid UTF-8.
    struct Case {
        const char* mText;
        bool mValid;
        DWORD mCode;
    } cases[] = {
        {"TEXT", true, MakeTypeCreatorCode("TEXT")},
        {"XM", true, MakeTypeCreatorCode("XM\0\0")},
        {"", true, 0},
        {"\u00E9t\u00E9s", true, MakeTypeCreatorCode("\xE9t\xE9s")},
        {"TEXTS", false, 0},
        {"\u4E2D", false, 0},
        {"\xFF", false, 0},
    };
    for (const Case& c : cases) {
        DWORD code = kNotSet;
        EXPECT_EQ(TypeCreatorCodeFromRegistryText(c.mText, &code), c.mValid) << c.mText;
        if (c.mValid) {
            EXPECT_EQ(code, c.mCode) << c.mText;
        }
    }
}

TEST(TypeCreatorFormat, EntryNumbersAndExtensions) {
    // Leading zeros are accepted, so "0042" is 42. The range runs from 1 to the largest LONG,
    // 2147483647; one more is refused, not wrapped to a negative number.
    LONG number = 0;
    EXPECT_TRUE(ParseTypeCreatorEntryNumber("0042", &number));
    EXPECT_EQ(number, 42);
    EXPECT_TRUE(ParseTypeCreatorEntryNumber("2147483647", &number));
    for (const char* bad : {"", "0", "-5", "12a", " 1", "2147483648", "99999999999"}) {
        EXPECT_FALSE(ParseTypeCreatorEntryNumber(bad, &number)) << bad;
    }
    EXPECT_EQ(GetFileNameExtension(u"a.b.c"), u"c");
    // A leading dot counts like any other, so .profile has the extension "profile". Both kinds of
    // slash end the search for a dot.
    EXPECT_EQ(GetFileNameExtension(u".profile"), u"profile");
    EXPECT_EQ(GetFileNameExtension(u"x.d/name"), u"");
    EXPECT_EQ(GetFileNameExtension(u"x.d\\name"), u"");
    EXPECT_EQ(GetFileNameExtension(u"name."), u"");
}

}  // namespace
