// The registry utility over the real store: key layout, typed values with
// their Windows limits, handle consumption, multi-strings, enumeration and
// key copy, with the log lines the administrator relies on.
#include "Common/CindralRegistryUtility.h"
#include "Common/StRegValue.h"
#include "RegistryFixture.h"

namespace {

const std::string kRefreshableKey = kServiceKey + "\\Parameters4\\Refreshable";

class RegistryUtility : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        StartLog();
    }
};

// Opens with query access only, so a write through the handle is refused with ERROR_ACCESS_DENIED.
// The caller must close it or pass it to a function that consumes it.
HKEY OpenForQuery(const std::string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    return key;
}

TEST_F(RegistryUtility, KeyPathsFollowTheServiceName) {
    struct Case {
        bool (*mBuild)(const std::string&, std::string*);
        const char* mExpected;
    } cases[] = {
        {&GetServicesRegistryKeyPath, "SYSTEM\\CurrentControlSet\\Services\\Files2"},
        {&GetRefreshableRegistryKeyPath, "SYSTEM\\CurrentControlSet\\Services\\Files2\\Parameters4\\Refreshable"},
        {&GetHTTPDiscoverySettingsRegistryKeyPath,
         "SYSTEM\\CurrentControlSet\\Services\\Files2\\Parameters4\\Refreshable\\HTTPDiscovery"},
        {&GetSpotlightNonRefreshableRegistryKeyPath,
         "SYSTEM\\CurrentControlSet\\Services\\Files2\\Parameters4\\Spotlight\\NonRefreshable"},
        {&GetTypeCreatorRegistryKeyPath, "SYSTEM\\CurrentControlSet\\Services\\Files2\\Parameters4\\Type_Creators"},
        {&GetQVNSecurityRegistryKeyPath, "SYSTEM\\CurrentControlSet\\Services\\Files2\\QVNSecurity"},
        {&GetServiceEventLogRegistryKeyPath,
         "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Files2"},
    };
    for (const Case& c : cases) {
        std::string path;
        ASSERT_TRUE(c.mBuild("Files2", &path));
        EXPECT_EQ(path, c.mExpected);
    }
    std::string legacy;
    GetThreeOhParametersRegistryKeyPath(&legacy);
    EXPECT_EQ(legacy, "SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters");
    EXPECT_EQ(std::string(kSoftwareLocationKeyPath), "Software\\Tarnwell, Inc.\\Quorvant\\5.0\\");

    // A name that would reach another key, or not fit a key name, is refused.
    for (const std::string& bad : {std::string("..\\Other"), std::string("a/b"), std::string(""),
                                   std::string(245, 'x'), std::string("tab\there")}) {
        std::string path = "unchanged";
        EXPECT_FALSE(GetRefreshableRegistryKeyPath(bad, &path)) << bad;
        // A refused name empties the result, so a caller that ignores the return value cannot go
        // on with a path left from before.
        EXPECT_TRUE(path.empty());
        EXPECT_EQ(CreateRefreshableRegistryKey(bad), nullptr);
    }
    // 244 characters is the longest name accepted; the 245 in the list above is one too many.
    EXPECT_TRUE(GetRefreshableRegistryKeyPath(std::string(244, 'x'), &legacy));
    EXPECT_TRUE(LogContains("CreateRefreshableRegistryKey() refused service name '..\\Other': the service name may "
                            "not contain a backslash, a slash or a control character"));
}

TEST_F(RegistryUtility, ReadsCreateNothingAndWritesCreateTheirParents) {
    // The 7 marks the value as untouched: a failed read must leave the caller's default in place.
    DWORD value = 7;
    EXPECT_FALSE(GetRefreshableRegistryREG_DWORD(kService, "SupportACLs", &value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(StoreKeyExists(kServiceKey));
    EXPECT_EQ(CountLogLines("GetRefreshableRegistryKey() for service 'Quorvant',  keyName '" + kRefreshableKey +
                            "' does not exist..."),
              1);

    // None of the parent keys exists yet, as the check above shows, so the write has to create
    // Parameters4, Refreshable and HTTPDiscovery on its way.
    ASSERT_TRUE(SetHTTPDiscoverySettingsRegistryREG_DWORD(kService, "HTTPDiscoveryServerPort", 8081));
    DWORD stored = 0;
    EXPECT_TRUE(StoreDword(kRefreshableKey + "\\HTTPDiscovery", "HTTPDiscoveryServerPort", &stored));
    EXPECT_EQ(stored, 8081u);

    // A root other than the local machine's is used as given and stays open.
    HKEY root = nullptr;
    ASSERT_EQ(RegConnectRegistryA(".", HKEY_LOCAL_MACHINE, &root), ERROR_SUCCESS);
    EXPECT_FALSE(GetRefreshableRegistryREG_DWORD(kService, "Missing", &value, root));
    EXPECT_TRUE(StoreKeyExists(kRefreshableKey));

    // Creating the security key twice opens the same key.
    HKEY first = CreateQVNSecurityRegistryKey(kService);
    ASSERT_NE(first, nullptr);
    RegCloseKey(first);
    ASSERT_TRUE(SetQVNSecurityRegistryREG_QWORD(kService, "ReconnectServerDataCreationTime", 42));
    UINT64 when = 0;
    EXPECT_TRUE(GetQVNSecurityRegistryREG_QWORD(kService, "ReconnectServerDataCreationTime", &when));
    EXPECT_EQ(when, 42u);
}

// Typed values against their Windows limits.
TEST_F(RegistryUtility, TypedValuesKeepTheirLimits) {
    // 1022 characters and the NUL make 1023 UTF-16 units, or 2046 bytes, and can be read. One more
    // character makes 1024 units, or 2048 bytes, and is refused whole instead of being cut.
    const std::string k1022(1022, 'n');
    const std::string k1023(1023, 'n');
    PutText(kRefreshableKey, "Fits", REG_SZ, k1022);
    PutText(kRefreshableKey, "TooLong", REG_SZ, k1023);
    PutText(kRefreshableKey, "Several", REG_MULTI_SZ, "first|second|");
    PutValue(kRefreshableKey, "Short", REG_DWORD, "\x34\x12", 2);
    PutValue(kRefreshableKey, "Long", REG_DWORD, "12345", 5);
    PutValue(kRefreshableKey, "Blob", REG_BINARY, "0123456789", 10);

    std::string narrow = "unchanged";
    EXPECT_TRUE(GetRefreshableRegistryREG_SZ(kService, "Fits", &narrow));
    EXPECT_EQ(narrow, k1022);
    narrow = "unchanged";
    EXPECT_FALSE(GetRefreshableRegistryREG_SZ(kService, "TooLong", &narrow));
    EXPECT_EQ(narrow, "unchanged");
    WString wide = u"unchanged";
    EXPECT_TRUE(GetRefreshableRegistryREG_SZW(kService, u"Fits", &wide));
    EXPECT_EQ(wide.size(), 1022u);
    EXPECT_FALSE(GetRefreshableRegistryREG_SZW(kService, u"TooLong", &wide));
    // A single-string read of a multi-string stops at the first NUL, so the later entries are
    // dropped without a failure.
    EXPECT_TRUE(GetRefreshableRegistryREG_SZW(kService, u"Several", &wide));
    EXPECT_EQ(wide, u"first");

    // The stored bytes 34 12 are little-endian and replace the low half only, which turns
    // 0xAAAAAAAA into 0xAAAA1234. A caller of this form must set the variable beforehand, or the
    // upper bytes are whatever it held.
    DWORD number = 0xAAAAAAAA;
    EXPECT_TRUE(GetRefreshableRegistryREG_DWORD(kService, "Short", &number));
    EXPECT_EQ(number, 0xAAAA1234u);  // only the first two bytes are filled
    number = 5;
    EXPECT_FALSE(GetRefreshableRegistryREG_DWORD(kService, "Long", &number));
    EXPECT_EQ(number, 5u);

    BYTE buffer[16] = {};
    // One byte too small for the 10 stored. The call fails and leaves the size at 9, so it does
    // not tell the caller how much room is needed.
    DWORD size = 9;
    EXPECT_FALSE(GetRegistryREG_BINARY(OpenForQuery(kRefreshableKey), "Blob", buffer, &size));
    EXPECT_EQ(size, 9u);
    size = sizeof buffer;
    EXPECT_TRUE(GetRegistryREG_BINARY(OpenForQuery(kRefreshableKey), "Blob", buffer, &size));
    EXPECT_EQ(size, 10u);
    ASSERT_TRUE(SetQVNSecurityRegistryREG_BINARY(kService, "ReconnectServerData", buffer, 10));
    // This form returns the number of bytes read, with 0 for failure; a buffer of 9 is again one
    // byte too few.
    EXPECT_EQ(GetQVNSecurityRegistryREG_BINARY(kService, "ReconnectServerData", buffer, 9), 0u);
    EXPECT_EQ(GetQVNSecurityRegistryREG_BINARY(kService, "ReconnectServerData", buffer, 10), 10u);

    // Empty texts keep their terminator.
    ASSERT_TRUE(SetRefreshableRegistryREG_SZ(kService, "EmptyNarrow", ""));
    ASSERT_TRUE(SetRefreshableRegistryREG_SZW(kService, u"EmptyWide", u""));
    std::vector<BYTE> data;
    ASSERT_TRUE(StoreValue(kRefreshableKey, "EmptyNarrow", &data));
    EXPECT_EQ(data.size(), 2u);  // one UTF-16 NUL: the narrow form's single byte
    ASSERT_TRUE(StoreValue(kRefreshableKey, "EmptyWide", &data));
    EXPECT_EQ(data.size(), 2u);
}

TEST_F(RegistryUtility, PrimitivesConsumeTheirKeyAndRefuseANullOne) {
    PutDword(kRefreshableKey, "Present", 1);
    HKEY key = OpenForQuery(kRefreshableKey);
    DWORD value = 0;
    EXPECT_TRUE(GetRegistryREG_DWORD(key, "Present", &value));
    // ERROR_INVALID_HANDLE from a second close is the proof that the function closed the key; a
    // caller must not use or close a key after passing it on.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // already closed
    key = OpenForQuery(kRefreshableKey);
    // A failed read consumes the key too, so the caller has nothing to close on either outcome.
    EXPECT_FALSE(GetRegistryREG_DWORD(key, "Missing", &value));
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    // A write through a query-only handle fails, is logged, and closes it.
    key = OpenForQuery(kRefreshableKey);
    EXPECT_FALSE(SetRegistryREG_DWORD(key, "Refused", 3));
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(LogContains("****  SetRegistryREG_DWORD() FAILED..., valueName 'Refused', value = 3, error = 0x00000005"));

    // A null key is what a creating function returns for a refused name. Passed straight on, it
    // makes each call log one assertion and return false.
    EXPECT_FALSE(SetRegistryREG_DWORD(nullptr, "Null", 1));
    EXPECT_FALSE(SetRegistryREG_MULTI_SZW(nullptr, u"Null", u"a"));
    EXPECT_EQ(CountLogLines("ASSERT_LOG(hKey != 0) failed..."), 2);

    ASSERT_TRUE(RemoveNonRefreshableRegistryREG_DWORD(kService, "Absent") == false);
    EXPECT_TRUE(LogContains(
        "****  RemoveNonRefreshableRegistryREG_DWORD(), for service 'Quorvant', failed to remove valueName 'Absent'"));
}

TEST_F(RegistryUtility, OpenKeyFormsLeaveTheKeyOpenAndApplyTheirDwordRule) {
    PutDword(kRefreshableKey, "Exact", 0x01020304);
    PutValue(kRefreshableKey, "Short", REG_DWORD, "\x34\x12", 2);
    PutValue(kRefreshableKey, "Long", REG_DWORD, "12345", 5);
    PutValue(kRefreshableKey, "Binary", REG_BINARY, "\x01\x00\x00\x00", 4);
    // One handle serves all the reads below, which works only because the open-key functions leave
    // it open, unlike the consuming ones.
    const StRegistryKey key(OpenForQuery(kRefreshableKey));

    struct Case {
        const char* mName;
        // AnyType ignores the stored type and accepts data shorter than four bytes, but not
        // longer. Exact wants the type REG_DWORD and all four bytes.
        RegistryDwordRule mRule;
        bool mRead;
        DWORD mValue;  // when read
    } cases[] = {
        {"Exact", eRegistryDword_AnyType, true, 0x01020304},
        {"Exact", eRegistryDword_Exact, true, 0x01020304},
        {"Short", eRegistryDword_AnyType, true, 0x1234},  // zero-extended, unlike the consuming form
        {"Short", eRegistryDword_Exact, false, 0},
        {"Long", eRegistryDword_AnyType, false, 0},
        {"Binary", eRegistryDword_AnyType, true, 1},
        {"Binary", eRegistryDword_Exact, false, 0},
        {"Missing", eRegistryDword_AnyType, false, 0},
    };
    for (const Case& c : cases) {
        DWORD value = 0xAAAAAAAA;
        EXPECT_EQ(GetOpenRegistryREG_DWORD(key.Get(), c.mName, &value, c.mRule), c.mRead) << c.mName;
        EXPECT_EQ(value, c.mRead ? c.mValue : 0xAAAAAAAAu) << c.mName;  // unchanged when not read
    }

    // The statuses are the platform's; a query-only key refuses writes.
    EXPECT_EQ(SetOpenRegistryValue(key.Get(), "Refused", REG_DWORD, reinterpret_cast<const BYTE*>("abcd"), 4),
              ERROR_ACCESS_DENIED);
    // A null key comes back as a status here, where the consuming functions return false and log
    // an assertion.
    EXPECT_EQ(QueryOpenRegistryValue(nullptr, "Exact", nullptr, nullptr), ERROR_INVALID_HANDLE);
    // The key opened first can only be queried, so deleting needs a second handle with write
    // access to the same key.
    const StRegistryKey writable(CreateRefreshableRegistryKey(kService));
    EXPECT_EQ(DeleteOpenRegistryValue(writable.Get(), "Exact"), ERROR_SUCCESS);
    EXPECT_EQ(DeleteOpenRegistryValue(writable.Get(), "Exact"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryUtility, MultiStringsWriteAndReadBack) {
    WString multi;
    ConvertVectorToMultiString({u"a", u"b"}, &multi);
    // The length is given because the text holds NULs. Each entry ends in one, but the extra NUL
    // that closes the list is not part of the string; it is added when the value is written.
    EXPECT_EQ(multi, WString(u"a\0b\0", 4));
    ASSERT_TRUE(SetVolumeRegistryREG_MULTI_SZW(kService, u"Vol", multi));
    std::vector<BYTE> data;
    ASSERT_TRUE(StoreValue(kServiceKey + "\\Parameters4\\Volumes", "Vol", &data));
    // 4 units for the two entries and 1 for the closing NUL make 5 units, or 10 bytes.
    EXPECT_EQ(data.size(), 10u);

    ConvertVectorToMultiString({}, &multi);
    EXPECT_TRUE(multi.empty());
    EXPECT_TRUE(LogContains("****  ConvertVectorToMultiString(), passed an empty vector, fix the code  ****"));
    ASSERT_TRUE(SetHTTPDiscoverySettingsRegistryREG_MULTI_SZW(kService, u"Empty", {}));
    ASSERT_TRUE(SetFilenamePolicyRegistryREG_MULTI_SZ(kService, u"EmptyToo", {}));
    ASSERT_TRUE(StoreValue(kRefreshableKey + "\\HTTPDiscovery", "Empty", &data));
    // An empty list is stored as the closing NUL alone, one unit of 2 bytes, rather than as no
    // data.
    EXPECT_EQ(data.size(), 2u);
    EXPECT_EQ(CountLogLines("passed an empty vector"), 1);  // the vector writers do not complain

    const std::string volumes = kServiceKey + "\\Parameters4\\Volumes";
    struct Case {
        const char* mName;
        DWORD mType;
        std::string mStored;  // '|' is a NUL; PutText adds the final one
        std::vector<WString> mList;
        WString mString;
        bool mResult;
    } cases[] = {
        {"proper", REG_MULTI_SZ, "a|b|", {u"a", u"b"}, WString(u"a\0b\0", 4), true},
        {"no-final-nul", REG_MULTI_SZ, "a|b", {u"a", u"b"}, WString(u"a\0b\0", 4), true},
        {"binary", REG_BINARY, "a|b", {}, {}, false},
        {"plain-string", REG_SZ, "abc", {u"abc"}, WString(u"abc\0", 4), true},
        {"two-nuls", REG_MULTI_SZ, "|", {}, {}, false},
    };
    // Reading is lenient about a missing final NUL and about REG_SZ, which becomes a list of one,
    // but refuses binary data. An empty first entry ends the list at once, so a value of two NULs
    // returns false and leaves both outputs empty.
    for (const Case& c : cases) {
        PutText(volumes, c.mName, c.mType, c.mStored);
        std::vector<WString> list;
        WString string;
        // Either output may be null. Each value is read once for the list and once for the string,
        // which is why each warning below is counted twice.
        EXPECT_EQ(GetVolumesRegistryREG_MULTI_SZW(kService, Utf8ToUtf16(c.mName).c_str(), nullptr, &list), c.mResult)
            << c.mName;
        EXPECT_EQ(GetVolumesRegistryREG_MULTI_SZW(kService, Utf8ToUtf16(c.mName).c_str(), &string, nullptr),
                  c.mResult)
            << c.mName;
        EXPECT_EQ(list, c.mList) << c.mName;
        EXPECT_EQ(string, c.mString) << c.mName;
    }
    EXPECT_EQ(CountLogLines("**** StRegValueStringListW() for registry value 'plain-string', value type should be "
                            "REG_MULTI_SZ (multi-string value), found REG_SZ (string) (will process...)"),
              2);
    EXPECT_EQ(CountLogLines("**** StRegValueStringListW() for registry value 'binary', value type should be "
                            "REG_MULTI_SZ, please change value in registry (cannot process...)"),
              2);

    // A multi-string written with its final NUL missing (a raw write).
    PutValue(volumes, "raw", REG_MULTI_SZ, "x\0y", 3);
    std::vector<WString> list;
    EXPECT_TRUE(GetVolumesRegistryREG_MULTI_SZW(kService, u"raw", nullptr, &list));
    EXPECT_EQ(list, (std::vector<WString>{u"x", u"y"}));
    std::vector<std::string> narrowList;
    PutText(kServiceKey + "\\Parameters4\\NonRefreshable", "IPAddress", REG_MULTI_SZ, "10.1.1.5|10.1.1.6|");
    EXPECT_TRUE(GetNonRefreshableRegistryREG_MULTI_SZ(kService, "IPAddress", nullptr, &narrowList));
    EXPECT_EQ(narrowList, (std::vector<std::string>{"10.1.1.5", "10.1.1.6"}));
}

TEST_F(RegistryUtility, FindMultiStringEntry) {
    // The 46 units are 12 for the name entry, 15 for the path and 19 for the service name, each
    // with its NUL. The literal's own terminator is not counted, so no empty entry closes this
    // list and the search has to stop at the length.
    const WString definition(u"Name=Shared\0path=C:\\Shared\0ServiceName=Files2\0", 46);
    struct Case {
        WString mPrefix;
        const char16_t* mCompare;
        WString mMulti;
        bool mFound;
        // True when the whole rest of the entry equals the given text without regard to case:
        // FILES2 matches Files2, Files does not. It is false when there is no text to compare
        // with. The prefix ignores case as well, since Path= finds path=.
        bool mEqual;
        WString mRest;
    } cases[] = {
        {u"Path=", nullptr, definition, true, false, u"C:\\Shared"},
        {u"ServiceName=", u"FILES2", definition, true, true, u"Files2"},
        {u"ServiceName=", u"Files", definition, true, false, u"Files2"},
        {u"Comment=", nullptr, definition, false, false, u"untouched"},
        {u"Path=", nullptr, WString(), false, false, u"untouched"},
        // The search ends at the empty entry.
        {u"Late=", nullptr, WString(u"A=1\0\0Late=2\0", 12), false, false, u"untouched"},
    };
    for (const Case& c : cases) {
        WString rest = u"untouched";
        // Both flags start as the opposite of the expected answer, so a function that forgets to
        // set one fails the test. The rest keeps its old text when nothing is found.
        bool found = !c.mFound;
        bool equal = !c.mEqual;
        FindMultiStringEntry(c.mPrefix, c.mCompare, c.mMulti, &rest, &found, &equal);
        EXPECT_EQ(found, c.mFound) << Utf16ToUtf8(c.mPrefix);
        EXPECT_EQ(equal, c.mEqual) << Utf16ToUtf8(c.mPrefix);
        EXPECT_EQ(rest, c.mRest) << Utf16ToUtf8(c.mPrefix);
    }
}

TEST_F(RegistryUtility, EnumerationReturnsTheMultiStringValues) {
    const std::string volumes = kServiceKey + "\\Parameters4\\Volumes";
    PutText(volumes, "Shared", REG_MULTI_SZ, "Path=/srv/shared|");
    // Not a multi-string, so it is left out of the list; the single assertion counted at the end
    // comes from this value.
    PutText(volumes, "Stray", REG_SZ, "not a list");
    // Holds nothing but the closing NUL. The enumeration still lists it, with an empty value, so a
    // caller must be ready for entries without text.
    PutText(volumes, "Empty", REG_MULTI_SZ, "");
    std::vector<std::unique_ptr<RegistryKeyValueW>> list;
    HKEY key = OpenForQuery(volumes);
    EnumerateRegistryKeyValuesW(key, &list);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->mName, u"Shared");
    // The 17 units are the 16 characters of the entry and its NUL; the closing NUL of the stored
    // list is not returned.
    EXPECT_EQ(list[0]->mValue, WString(u"Path=/srv/shared\0", 17));
    EXPECT_EQ(list[1]->mName, u"Empty");
    EXPECT_TRUE(list[1]->mValue.empty());
    EXPECT_EQ(CountLogLines("ASSERT_LOG(type == ( 7 )) failed..."), 1);
}

TEST_F(RegistryUtility, KeyCopyReplacesTheDestination) {
    const std::string legacy = "SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters";
    PutDword(legacy, "SupportACLs", 0);
    PutText(legacy + "\\Volumes", "Old", REG_MULTI_SZ, "Path=/srv/old|");
    // The stale entries have no counterpart in the source. The copy must remove them, at the top
    // level and in subkeys, because it replaces the destination and does not merge.
    PutDword(kServiceKey + "\\Parameters4", "Stale", 1);
    PutDword(kServiceKey + "\\Parameters4\\Leftover", "Stale", 1);

    PutDword(kRefreshableKey, "Stale", 1);

    HKEY source = OpenForQuery(legacy);
    HKEY destination = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (kServiceKey + "\\Parameters4").c_str(), &destination), ERROR_SUCCESS);
    ASSERT_TRUE(CopyAndRestoreRegistryKey(source, destination));
    EXPECT_EQ(RegCloseKey(source), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(destination), ERROR_INVALID_HANDLE);
    DWORD value = 1;
    EXPECT_TRUE(StoreDword(kServiceKey + "\\Parameters4", "SupportACLs", &value));
    EXPECT_EQ(value, 0u);
    std::vector<BYTE> data;
    EXPECT_FALSE(StoreValue(kServiceKey + "\\Parameters4", "Stale", &data));
    EXPECT_FALSE(StoreKeyExists(kServiceKey + "\\Parameters4\\Leftover"));
    // The refreshable settings lie below Parameters4 and go with the rest; anything worth keeping
    // there has to be saved before the copy.
    EXPECT_FALSE(StoreKeyExists(kRefreshableKey));
    EXPECT_TRUE(StoreValue(kServiceKey + "\\Parameters4\\Volumes", "Old", &data));
    EXPECT_TRUE(StoreKeyExists(legacy + "\\Volumes"));  // the source stays

    source = OpenForQuery(legacy);
    // With either key null nothing is copied, but the source is consumed even so, and the caller
    // must not close it.
    EXPECT_FALSE(CopyAndRestoreRegistryKey(source, nullptr));
    EXPECT_EQ(RegCloseKey(source), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CountLogLines("ASSERT_LOG(( hSourceKey != 0 ) && ( hdestinationKey != 0 )) failed..."), 1);
    // The result is a Windows error code, not a truth value: 0 means success, and an unknown
    // privilege name gives ERROR_FUNCTION_FAILED.
    EXPECT_EQ(SetProcessPrivilege("SeBackupPrivilege", true), 0u);
    EXPECT_EQ(SetProcessPrivilege("NoSuchThing", true), ERROR_FUNCTION_FAILED);
}

}  // namespace
