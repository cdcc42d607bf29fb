// The registry store: Windows semantics of keys, values and handles, the
// byte layouts of the value types, concurrent writers in several processes,
// tree copy, save and restore, the .reg text form and the store's security.
#include "platform/registry.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry_change_stamp.h"
#include "platform/security_descriptor.h"
#include "platform/token.h"
#include "platform/win_errors.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

// Takes ints so that byte lists need no casts; each is cut to its low eight bits.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> out;
    for (int v : values) {
        out.push_back(static_cast<BYTE>(v));
    }
    return out;
}

// Keeps embedded and closing NULs that lie within the string's length. That is why callers pass
// lengths: std::string("abc", 4) gives four bytes with the terminator, while plain "x" gives one
// byte without it.
std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

// Copies the UTF-16 units as they lie in memory, so on a little-endian machine u"a" becomes 61 00.
// No terminator is added; a caller that wants one appends it to the text.
std::vector<BYTE> WideBytes(const std::u16string& text) {
    std::vector<BYTE> out(text.size() * 2);
    std::memcpy(out.data(), text.data(), out.size());
    return out;
}

// Closes a key handle at the end of a scope.
struct Key {
    HKEY mKey = nullptr;
    // A failed open leaves the handle null, and then there is nothing to close.
    ~Key() {
        if (mKey != nullptr) {
            RegCloseKey(mKey);
        }
    }
    // Lets a Key stand where the calls want an HKEY* to fill in. A second successful open into the
    // same Key would overwrite the first handle without closing it, so a Key takes one successful
    // open.
    HKEY* operator&() { return &mKey; }
    operator HKEY() const { return mKey; }
};

// Asks twice: once without a buffer to learn the size, then with a buffer of exactly that size. A
// missing value and a value without data both come back empty, so a test that must tell them apart
// looks at the type, which a failed query is not expected to set.
std::vector<BYTE> QueryW(HKEY key, const char16_t* name, DWORD* type = nullptr) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<BYTE> data(size);
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
    return data;
}

// The same two steps through the narrow call. The size may differ from the wide one for the same
// value, since strings come back as UTF-8: "été" with its NUL is six bytes here and eight there.
std::vector<BYTE> QueryA(HKEY key, const char* name, DWORD* type = nullptr) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<BYTE> data(size);
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
    return data;
}

// Counts the index up until the call reports an error. The expected end is ERROR_NO_MORE_ITEMS;
// another error fails the test but ends the loop as well, so it cannot run on for ever.
std::vector<std::string> SubKeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Set anew on each turn, because the call replaces the buffer's size with the length of
        // the name. 256 bytes hold a name of 255 ASCII characters and its terminator.
        DWORD size = sizeof name;
        const LONG result = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS) {
            EXPECT_EQ(result, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, size);
    }
}

// Lists names in the order the store gives them, which several tests compare. Each name is built
// from the returned length, so the default value shows up as an empty string in its place.
std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD size = sizeof name;
        const LONG result = RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS) {
            EXPECT_EQ(result, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, size);
    }
}

TEST(Registry, OpenNeverCreatesAndCreateMakesParents) {
    TempRoot root;
    Key key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant", 0, KEY_QUERY_VALUE, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.mKey, nullptr);
    // The failed open above must not have left even the first part of its path behind.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);

    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant\\Parameters4", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    Key again;
    // Other case and a closing backslash still name the key made as a parent above, so the
    // disposition is "opened" and not "created".
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "system\\SERVICES\\quorvant\\", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    Key parent;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services", 0, KEY_READ, &parent), ERROR_SUCCESS);
    // One name in its first spelling shows that the differently spelled create did not add a
    // second key.
    EXPECT_EQ(SubKeyNames(parent), std::vector<std::string>{"Quorvant"});

    // A leading backslash and an empty component are bad paths, while a component of 256
    // characters is a bad parameter. The create after the loop takes 255, so the limit lies
    // exactly between the two.
    struct BadPath {
        std::string mPath;
        LONG mError;
    } badPaths[] = {
        {"\\SYSTEM", ERROR_BAD_PATHNAME},
        {"SYSTEM\\\\Services", ERROR_BAD_PATHNAME},
        {"SYSTEM\\" + std::string(256, 'k'), ERROR_INVALID_PARAMETER},
    };
    for (const BadPath& bad : badPaths) {
        Key refused;
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, bad.mPath.c_str(), &refused), bad.mError) << bad.mPath;
    }
    Key longest;
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, ("SYSTEM\\" + std::string(255, 'k')).c_str(), &longest),
              ERROR_SUCCESS);
}

// Every test program runs under a temporary root of its own, so that a
// test without a TempRoot still never reads or writes the settings of a
// service installed on the machine.
TEST(Registry, ATestWithoutARootOfItsOwnKeepsItsSettingsInTheProgramsRoot) {
    const std::string expected = (std::filesystem::temp_directory_path() / "qvnt-test-").string();
    // rfind with position 0 can match at the start alone, so this asks whether the root begins
    // with the expected prefix.
    ASSERT_EQ(QvntRoot().rfind(expected, 0), 0u) << QvntRoot();
    Key key;
    // There is deliberately no TempRoot in this test. Creating a key makes the store, whose file
    // must then appear in the state folder under the program's root.
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant", &key), ERROR_SUCCESS);
    struct stat info {};
    EXPECT_EQ(stat((QvntStateDir() + "registry.db").c_str(), &info), 0);
}

TEST(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    TempRoot root;
    Key key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Ärger", &key), ERROR_SUCCESS);
    Key same;
    // The capital Ä finds the key made as "Ärger", so case folding must reach beyond ASCII, and
    // the narrow and the wide call must read the name alike.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ÄRGER", 0, KEY_ALL_ACCESS, &same), ERROR_SUCCESS);
    const DWORD one = 1;
    const DWORD two = 2;
    ASSERT_EQ(RegSetValueExA(key, "DebugLogLimit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(same, u"DEBUGLOGLIMIT", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4),
              ERROR_SUCCESS);
    // Two writes through two handles and two spellings leave one value, with the name of the first
    // write and the data of the second.
    EXPECT_EQ(ValueNames(key), std::vector<std::string>{"DebugLogLimit"});
    EXPECT_EQ(QueryA(key, "debugloglimit"), Bytes({2, 0, 0, 0}));

    // A wide name is the same value as its UTF-8 narrow form.
    const std::u16string wideName = u"Volume \u00e9\u4e2d";
    // Written with a wide lower-case é and read below through the UTF-8 bytes of the capital É (c3
    // 89), so this covers both the conversion and the case folding of value names.
    ASSERT_EQ(RegSetValueExW(key, wideName.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryA(key, "VOLUME \xc3\x89\xe4\xb8\xad"), Bytes("x"));
    Key software;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software", 0, KEY_READ, &software), ERROR_SUCCESS);
    EXPECT_EQ(SubKeyNames(software), std::vector<std::string>{"Ärger"});
}

// How each type is stored, and what the narrow and wide reads give back.
TEST(Registry, ValueTypesKeepTheWindowsByteLayout) {
    TempRoot root;
    Key key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Layout", &key), ERROR_SUCCESS);
    // One row for each layout. String types written narrow are stored as UTF-16, so the four bytes
    // of "abc" and its NUL become eight, and a narrow read turns them back. Other types keep their
    // bytes untouched, even a REG_DWORD of two bytes.
    struct Case {
        const char* mName;
        DWORD mType;
        // Chooses the call that writes the row: narrow rows give UTF-8 bytes, wide rows give
        // UTF-16 or raw bytes.
        bool mNarrowWrite;
        std::vector<BYTE> mWritten;
        std::vector<BYTE> mStored;      // as the wide read returns it
        std::vector<BYTE> mNarrowRead;  // as the narrow read returns it
    } cases[] = {
        {"sz", REG_SZ, true, Bytes(std::string("abc", 4)), Bytes({'a', 0, 'b', 0, 'c', 0, 0, 0}),
         Bytes(std::string("abc", 4))},
        {"sz-wide", REG_SZ, false, WideBytes(u"\u00e9t\u00e9" + std::u16string(1, u'\0')),
         WideBytes(u"\u00e9t\u00e9" + std::u16string(1, u'\0')), Bytes(std::string("\xc3\xa9t\xc3\xa9", 6))},
        {"sz-empty", REG_SZ, true, Bytes(std::string("", 1)), Bytes({0, 0}), Bytes({0})},
        {"multi", REG_MULTI_SZ, true, Bytes(std::string("a\0b\0\0", 5)),
         Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), Bytes(std::string("a\0b\0\0", 5))},
        {"expand", REG_EXPAND_SZ, true, Bytes(std::string("%x%", 4)), Bytes({'%', 0, 'x', 0, '%', 0, 0, 0}),
         Bytes(std::string("%x%", 4))},
        {"dword", REG_DWORD, true, Bytes({0x78, 0x56, 0x34, 0x12}), Bytes({0x78, 0x56, 0x34, 0x12}),
         Bytes({0x78, 0x56, 0x34, 0x12})},
        {"short-dword", REG_DWORD, true, Bytes({7, 0}), Bytes({7, 0}), Bytes({7, 0})},
        {"qword", REG_QWORD, false, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), Bytes({1, 2, 3, 4, 5, 6, 7, 8}),
         Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"binary-empty", REG_BINARY, true, {}, {}, {}},
        {"binary", REG_BINARY, true, Bytes({0, 0xFF, 0}), Bytes({0, 0xFF, 0}), Bytes({0, 0xFF, 0})},
    };
    for (const Case& c : cases) {
        const LONG written =
            c.mNarrowWrite
                ? RegSetValueExA(key, c.mName, 0, c.mType, c.mWritten.data(), static_cast<DWORD>(c.mWritten.size()))
                : RegSetValueExW(key, Utf8ToUtf16(c.mName).c_str(), 0, c.mType, c.mWritten.data(),
                                 static_cast<DWORD>(c.mWritten.size()));
        ASSERT_EQ(written, ERROR_SUCCESS) << c.mName;
        // Starts at 0, which is none of the types in the table. For "binary-empty" the data check
        // alone would also pass for a missing value; the type check does not.
        DWORD type = 0;
        EXPECT_EQ(QueryW(key, Utf8ToUtf16(c.mName).c_str(), &type), c.mStored) << c.mName;
        EXPECT_EQ(type, c.mType) << c.mName;
        EXPECT_EQ(QueryA(key, c.mName), c.mNarrowRead) << c.mName;
    }

    // A buffer too small gets ERROR_MORE_DATA and the size it needs.
    BYTE small[3];
    // Goes in as the room available and comes out as the room needed: 8 bytes, for the three
    // UTF-16 units of "abc" and the terminator. It must be set again before the next call.
    DWORD size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, u"sz", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, small, &size), ERROR_FILE_NOT_FOUND);
    // The default value has the empty name.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("d"), 2), ERROR_SUCCESS);
    // The value was written under a null name and is found under the empty one, so both spell the
    // default value.
    EXPECT_EQ(QueryA(key, ""), Bytes(std::string("d", 2)));
}

TEST(Registry, DeletingValuesAndKeys) {
    TempRoot root;
    Key leaf;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Tree\\Branch\\Leaf", &leaf), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(leaf, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("1"), 1), ERROR_SUCCESS);
    // Deletion ignores case as well, and the second try shows that the value is really gone.
    EXPECT_EQ(RegDeleteValueA(leaf, "V"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(leaf, "v"), ERROR_FILE_NOT_FOUND);

    Key tree;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Tree", 0, KEY_ALL_ACCESS, &tree), ERROR_SUCCESS);
    // A key with sub-keys has to be emptied from the leaf upwards; once "branch\leaf" is deleted,
    // the same call on "Branch" succeeds below.
    EXPECT_EQ(RegDeleteKeyA(tree, "Branch"), ERROR_ACCESS_DENIED);  // it has a sub-key
    EXPECT_EQ(RegDeleteKeyA(tree, "branch\\leaf"), ERROR_SUCCESS);
    // A handle to a deleted key answers ERROR_KEY_DELETED.
    EXPECT_EQ(RegSetValueExA(leaf, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("1"), 1), ERROR_KEY_DELETED);
    DWORD count = 99;
    // The handle itself is still open: the answer is ERROR_KEY_DELETED and not
    // ERROR_INVALID_HANDLE, and Key closes it at the end of the test.
    EXPECT_EQ(RegQueryInfoKeyA(leaf, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyA(tree, "Branch"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(tree, "Branch"), ERROR_FILE_NOT_FOUND);

    Key deep;
    // Three new levels under "Tree", so that the tree deletion has something to descend into. It
    // removes the named key too, as the failed open shows.
    ASSERT_EQ(RegCreateKeyA(tree, "a\\b\\c", &deep), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Tree"), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Tree", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);  // the root stays
}

TEST(Registry, EnumerationOrderIsStable) {
    TempRoot root;
    Key key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Order", &key), ERROR_SUCCESS);
    // Neither alphabetical nor of one case, so that name order and order of writing give different
    // lists.
    for (const char* name : {"zeta", "Alpha", "mu", "_under", "beta"}) {
        Key child;
        ASSERT_EQ(RegCreateKeyA(key, name, &child), ERROR_SUCCESS);
        // One byte of data for each value, which is where the maximum data size of 1 at the end
        // comes from.
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(name), 1), ERROR_SUCCESS);
    }
    // Rewriting a value keeps its place.
    ASSERT_EQ(RegSetValueExA(key, "ZETA", 0, REG_BINARY, reinterpret_cast<const BYTE*>("Z"), 1), ERROR_SUCCESS);
    // Sub-keys in upper-cased name order, as Windows lists them ('_' sorts
    // after the letters); values in the order they were first written.
    const std::vector<std::string> keyOrder{"Alpha", "beta", "mu", "zeta", "_under"};
    const std::vector<std::string> valueOrder{"zeta", "Alpha", "mu", "_under", "beta"};
    // Compared as ALPHA, BETA, MU, ZETA, _UNDER: '_' is 0x5F and 'Z' is 0x5A. Folding to lower
    // case would put "_under" first, since 'a' is 0x61.
    EXPECT_EQ(SubKeyNames(key), keyOrder);
    EXPECT_EQ(ValueNames(key), valueOrder);
    EXPECT_EQ(SubKeyNames(key), keyOrder);

    char tiny[3];
    // Three bytes cannot hold "Alpha" and its terminator. The answer must be ERROR_MORE_DATA, so
    // that a caller does not take the key for the end of the list.
    DWORD size = sizeof tiny;
    EXPECT_EQ(RegEnumKeyExA(key, 0, tiny, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    DWORD subKeys = 0;
    DWORD maxSubKey = 0;
    DWORD values = 0;
    DWORD maxName = 0;
    DWORD maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxName,
                               &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 5u);
    // The longest name is "_under" with six characters; the terminator is not counted, here or for
    // the value names.
    EXPECT_EQ(maxSubKey, 6u);
    EXPECT_EQ(values, 5u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 1u);
}

TEST(Registry, HandlesCarryTheirAccess) {
    TempRoot root;
    Key created;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Access", &created), ERROR_SUCCESS);
    Key readOnly;
    // A handle keeps the rights it was opened with. KEY_QUERY_VALUE covers neither setting values,
    // nor creating sub-keys, nor listing them, so the three calls below are refused although the
    // key's creator may do them all.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Access", 0, KEY_QUERY_VALUE, &readOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(readOnly, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>("1"), 1),
              ERROR_ACCESS_DENIED);
    Key child;
    EXPECT_EQ(RegCreateKeyA(readOnly, "child", &child), ERROR_ACCESS_DENIED);
    // All the buffers are null, yet the answer is about access: the right to enumerate counts
    // before the arguments do.
    EXPECT_EQ(RegEnumKeyExA(readOnly, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);

    // A bare handle and not a Key, because the test closes it itself and a destructor would close
    // it once more.
    HKEY closed = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Access", 0, KEY_READ, &closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(closed, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    // Closing a predefined root succeeds and changes nothing: the calls below go on using it.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

    HKEY local = nullptr;
    // A null machine name means this machine, and the root comes back as the same predefined
    // handle. Another machine's name is refused, as there is no remote registry to reach.
    EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_LOCAL_MACHINE, &local), ERROR_SUCCESS);
    EXPECT_EQ(local, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(RegConnectRegistryA("\\\\elsewhere.example", HKEY_LOCAL_MACHINE, &local), ERROR_BAD_NETPATH);
}

// Writes `count` values named <prefix><n> into Shared and into the writer's
// own key, alternating, each in its own call (and so its own transaction).
bool WriteMany(const std::string& prefix, int count) {
    // Answers with a bool instead of failing the test directly, because it also runs in forked
    // children, where a recorded failure would vanish with the process. The caller turns the
    // result into an exit status.
    for (int i = 0; i < count; ++i) {
        // Both keys are opened anew for each value and closed at the end of the turn, so the
        // writers contend over creating and opening as well as over setting values.
        Key shared;
        Key own;
        const std::string name = prefix + std::to_string(i);
        const DWORD value = static_cast<DWORD>(i);
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Concurrent\\Shared", &shared) != ERROR_SUCCESS ||
            RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Concurrent\\" + prefix).c_str(), &own) != ERROR_SUCCESS ||
            RegSetValueExA(shared, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) !=
                ERROR_SUCCESS ||
            RegSetValueExA(own, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) !=
                ERROR_SUCCESS) {
            return false;
        }
    }
    return true;
}

// Checks what the writers left, by count and then value by value. The shared key must hold
// everything: two writers of 250 make 500 names. A lost write shows as a smaller count or as a
// value that cannot be read.
void ExpectAllWritten(const std::vector<std::string>& writers, int count) {
    Key shared;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Concurrent\\Shared", 0, KEY_READ, &shared), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(shared).size(), writers.size() * static_cast<std::size_t>(count));
    for (const std::string& prefix : writers) {
        Key own;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("Concurrent\\" + prefix).c_str(), 0, KEY_READ, &own),
                  ERROR_SUCCESS);
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            // The DWORD as its stored bytes, low byte first: 249 is F9 00 00 00. Two bytes are
            // enough for counts up to 65536.
            const std::vector<BYTE> expected{static_cast<BYTE>(i), static_cast<BYTE>(i >> 8), 0, 0};
            ASSERT_EQ(QueryA(shared, name.c_str()), expected) << name;
            ASSERT_EQ(QueryA(own, name.c_str()), expected) << name;
        }
    }
}

// Looks at the file through a read-only connection of its own, apart from the one the registry
// calls use. SQLite answers a whole database with the single row "ok"; if the open fails, the text
// stays "cannot open".
std::string IntegrityCheck() {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(RegistryStorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            // Copied into the string before the statement is finalized, since the text belongs to
            // the statement.
            result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    // Also reached when the open failed: SQLite may hand out a connection even then, and closing a
    // null one does nothing.
    sqlite3_close(db);
    return result;
}

TEST(Registry, TwoProcessesWritingOneStoreLoseNothing) {
    TempRoot root;
    // The parent opens the store first, so each child must not reuse the
    // connection it inherits.
    Key parent;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Concurrent", &parent), ERROR_SUCCESS);
    constexpr int kCount = 250;
    const std::vector<std::string> writers{"first", "second"};
    std::vector<pid_t> children;
    for (const std::string& prefix : writers) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // _exit ends the child on the spot, so it neither goes on with the parent's test nor
            // runs the exit handlers it inherited.
            _exit(WriteMany(prefix, kCount) ? 0 : 1);
        }
        children.push_back(child);
    }
    // Both children must have ended before anything is counted, and an exit status other than 0
    // means that one of their writes was refused.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ExpectAllWritten(writers, kCount);
    EXPECT_EQ(IntegrityCheck(), "ok");
}

// The stamp a reader may keep values by: reads leave it as it is, and a
// write committed by this process or by another moves it on.
TEST(Registry, TheChangeStampMovesWithEveryWriteOfAnyProcess) {
    TempRoot root;
    Key key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Stamped", &key), ERROR_SUCCESS);
    RegistryChangeStamp before;
    ASSERT_TRUE(GetRegistryChangeStamp(&before));
    // The value does not exist, but looking for it still goes to the store, which is what a read
    // has to do for the comparison below to mean something.
    EXPECT_TRUE(QueryA(key, "Missing").empty());
    RegistryChangeStamp now;
    ASSERT_TRUE(GetRegistryChangeStamp(&now));
    EXPECT_EQ(now, before) << "a read moved the stamp";

    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    ASSERT_TRUE(GetRegistryChangeStamp(&now));
    EXPECT_NE(now, before) << "this process's write left the stamp";

    // The comparison starts again from the stamp after this process's own write; otherwise that
    // write alone would satisfy the last check.
    before = now;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One turn is enough: it creates the child's keys and sets two values, each committed in
        // another process.
        _exit(WriteMany("child", 1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(GetRegistryChangeStamp(&now));
    EXPECT_NE(now, before) << "another process's write left the stamp";

    // Another store is another stamp.
    TempRoot other;
    RegistryChangeStamp elsewhere;
    ASSERT_TRUE(GetRegistryChangeStamp(&elsewhere));
    EXPECT_NE(elsewhere, now);
}

TEST(RegistryConcurrency, ThreadsWritingOneStoreLoseNothing) {
    TempRoot root;
    constexpr int kCount = 100;
    const std::vector<std::string> writers{"t0", "t1", "t2", "t3"};
    std::vector<std::thread> threads;
    for (const std::string& prefix : writers) {
        // The threads share one process and therefore whatever state the registry calls keep in
        // it, which the forked writers do not. gtest takes failures from threads, so the check can
        // stand inside the thread.
        threads.emplace_back([prefix] { EXPECT_TRUE(WriteMany(prefix, kCount)); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ExpectAllWritten(writers, kCount);
}

// Fills the store with values that are hard to carry through text: quotes, backslashes and a line
// break in names and data, a string without its NUL, a DWORD of two bytes, and a key with no
// values. The export, import, copy and restore tests all start from this tree, so a change here
// changes what they cover.
void Populate() {
    Key key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant\\Parameters4\\Volumes", &key),
              ERROR_SUCCESS);
    // Two strings, each closed by a NUL, and one more NUL to end the list, as REG_MULTI_SZ wants
    // it. The quotes, the backslash and the é are there for the text form.
    const std::u16string volume = u"Path=C:\\Shared \"quoted\"\u00e9" + std::u16string(1, u'\0') +
                                  u"ServiceName=Quorvant" + std::u16string(2, u'\0');
    const std::vector<BYTE> volumeBytes = WideBytes(volume);
    ASSERT_EQ(RegSetValueExW(key, u"Mac \u00e9 Files", 0, REG_MULTI_SZ, volumeBytes.data(),
                             static_cast<DWORD>(volumeBytes.size())),
              ERROR_SUCCESS);
    Key params;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant\\Parameters4\\Refreshable", &params),
              ERROR_SUCCESS);
    const DWORD port = 548;
    const UINT64 when = 0x0102030405060708ULL;
    // A REG_SZ stored without a terminator. A quoted string in the text could not show that the
    // NUL is absent, so the import test compares these bytes separately.
    const std::vector<BYTE> noNul = WideBytes(u"no terminator");
    const std::vector<BYTE> binary(70, 0xAB);  // more than one line of hex
    ASSERT_EQ(RegSetValueExA(params, "AFPTCPPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(params, "Last\"Prune\\Time", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&when), 8),
              ERROR_SUCCESS);
    // Eight characters and the terminator: the data is C:\x "y".
    ASSERT_EQ(RegSetValueExA(params, "Server Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("C:\\x \"y\""), 9),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(params, u"Raw", 0, REG_SZ, noNul.data(), static_cast<DWORD>(noNul.size())),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(params, "Blob", 0, REG_BINARY, binary.data(), static_cast<DWORD>(binary.size())),
              ERROR_SUCCESS);
    // Two bytes under a type that normally has four; the length has to survive the trip through
    // text.
    ASSERT_EQ(RegSetValueExA(params, "Short", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\2"), 2),
              ERROR_SUCCESS);
    // An empty list is a single NUL here, and the name contains a line break, which must not be
    // taken for the end of a line on import.
    ASSERT_EQ(RegSetValueExA(params, "line\nbreak", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>("\0"), 1),
              ERROR_SUCCESS);
    // The empty name makes this the key's default value. It is written last, so it is also listed
    // last.
    ASSERT_EQ(RegSetValueExA(params, "", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>("%ROOT%"), 7),
              ERROR_SUCCESS);
    // A key without values or sub-keys, which would be lost if the export wrote only keys that
    // hold something.
    Key empty;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Tarnwell, Inc.\\Quorvant\\5.0\\Empty", &empty),
              ERROR_SUCCESS);
}

// Goes on searching behind each replacement, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty one is found everywhere and
// the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Two trees can be compared as strings this way, since the text carries the key names, the value
// names, the data and their order.
std::string ExportAll() {
    std::string text;
    EXPECT_EQ(RegExportText(HKEY_LOCAL_MACHINE, &text), ERROR_SUCCESS);
    return text;
}

TEST(Registry, ExportedTextImportsIntoAnEmptyStoreAsTheSameTree) {
    std::string exported;
    {
        // Only the text outlives this block. The store it came from goes with its root, so the
        // import below cannot lean on it.
        TempRoot populated;
        Populate();
        exported = ExportAll();
    }
    // 548 is 0x224, written as eight hex digits. The next two checks cover the escaping of quotes
    // and backslashes, and the key that holds no values.
    EXPECT_NE(exported.find("\"AFPTCPPort\"=dword:00000224"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"Server Name\"=\"C:\\\\x \\\"y\\\"\""), std::string::npos) << exported;
    EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\Software\\Tarnwell, Inc.\\Quorvant\\5.0\\Empty]"),
              std::string::npos);

    TempRoot fresh;
    std::string problem;
    ASSERT_EQ(RegImportText(exported, &problem), ERROR_SUCCESS) << problem;
    // Exporting the imported tree must give the same text byte for byte, which also fixes the
    // order of values.
    EXPECT_EQ(ExportAll(), exported);
    Key params;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant\\Parameters4\\Refreshable", 0,
                            KEY_READ, &params),
              ERROR_SUCCESS);
    // The same text twice would not reveal a detail lost on the export side, so the awkward values
    // are also compared with what was first written.
    EXPECT_EQ(QueryW(params, u"Raw"), WideBytes(u"no terminator"));
    EXPECT_EQ(QueryA(params, "Short"), Bytes({1, 2}));
    EXPECT_EQ(QueryA(params, "Blob"), std::vector<BYTE>(70, 0xAB));
    EXPECT_EQ(ValueNames(params),
              (std::vector<std::string>{"AFPTCPPort", "Last\"Prune\\Time", "Server Name", "Raw", "Blob", "Short",
                                        "line\nbreak", ""}));
}

TEST(Registry, ImportAppliesDeletionsAndRefusesBadTextWholly) {
    TempRoot root;
    Populate();
    const std::string before = ExportAll();
    // A text that must be refused and the start of the message it must give, with lines counted
    // from 1. The rows cover a missing header, an unknown root, a value before any key, too many
    // digits, a bad hex digit, an unclosed name, an empty path component and a continuation with
    // nothing after it.
    struct Bad {
        std::string mText;
        std::string mProblem;
    } bad[] = {
        {"[HKEY_LOCAL_MACHINE\\A]\n", "line 1: "},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Ok]\n[HKEY_CURRENT_USER\\X]\n", "line 4: "},
        {"Windows Registry Editor Version 5.00\n\"v\"=dword:1\n", "line 2: "},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v\"=dword:123456789\n", "line 3: "},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v\"=hex:01,2g\n", "line 3: "},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v=\"x\"\n", "line 3: "},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A\\\\B]\n", "line 2: "},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"v\"=hex(b):01,\\\n", "line 3: "},
    };
    for (const Bad& b : bad) {
        std::string problem;
        EXPECT_EQ(RegImportText(b.mText, &problem), ERROR_INVALID_DATA) << b.mText;
        EXPECT_EQ(problem.rfind(b.mProblem, 0), 0u) << problem;
    }
    EXPECT_EQ(ExportAll(), before);

    // Uses the forms an export does not need: a byte order mark, CRLF line ends, a comment, a key
    // deletion with "[-", a value deletion with "=-", and hex bytes carried on to a second line.
    const std::string changes =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
        "; remove the volumes and one setting, add another\r\n"
        "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Quorvant\\Parameters4\\Volumes]\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Quorvant\\Parameters4\\Refreshable]\r\n"
        "\"AFPTCPPort\"=-\r\n"
        "\"New\"=hex(b):01,00,00,00,\\\r\n  00,00,00,00\r\n";
    std::string problem;
    ASSERT_EQ(RegImportText(changes, &problem), ERROR_SUCCESS) << problem;
    Key volumes;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant\\Parameters4\\Volumes", 0, KEY_READ,
                            &volumes),
              ERROR_FILE_NOT_FOUND);
    Key params;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant\\Parameters4\\Refreshable", 0,
                            KEY_READ, &params),
              ERROR_SUCCESS);
    EXPECT_TRUE(QueryA(params, "AFPTCPPort").empty());
    DWORD type = 0;
    // Four bytes from each of the two lines, joined into one value; hex(b) stands for REG_QWORD.
    EXPECT_EQ(QueryA(params, "New", &type), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(type, REG_QWORD);
}

TEST(Registry, TreeCopyReplacesTheDestination) {
    TempRoot root;
    Populate();
    Key source;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant\\Parameters4", 0, KEY_READ, &source),
              ERROR_SUCCESS);
    Key destination;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Copy", &destination), ERROR_SUCCESS);
    // This sub-key and the value "old" exist only in the destination, so they must be gone once
    // the copy has replaced it.
    Key stale;
    ASSERT_EQ(RegCreateKeyA(destination, "Stale", &stale), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(destination, "old", 0, REG_BINARY, reinterpret_cast<const BYTE*>("o"), 1),
              ERROR_SUCCESS);

    ASSERT_EQ(RegCopyAndReplaceTree(source, destination), ERROR_SUCCESS);
    EXPECT_EQ(SubKeyNames(destination), (std::vector<std::string>{"Refreshable", "Volumes"}));
    // Empty for two reasons: "old" has been removed, and the source key itself holds sub-keys but
    // no values.
    EXPECT_TRUE(ValueNames(destination).empty());
    std::string copied;
    std::string original;
    ASSERT_EQ(RegExportText(destination, &copied), ERROR_SUCCESS);
    ASSERT_EQ(RegExportText(source, &original), ERROR_SUCCESS);
    // Each heading in the export starts with the path of its key, so after exchanging that prefix
    // the two texts must be equal.
    EXPECT_EQ(copied, ReplaceAll(original, "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Quorvant\\Parameters4",
                                 "[HKEY_LOCAL_MACHINE\\Copy"));

    // Into its own sub-key: the source is read whole before anything changes.
    Key inner;
    ASSERT_EQ(RegOpenKeyExA(destination, "Volumes", 0, KEY_ALL_ACCESS, &inner), ERROR_SUCCESS);
    ASSERT_EQ(RegCopyAndReplaceTree(destination, inner), ERROR_SUCCESS);
    // "Volumes" now holds the two sub-keys its parent had. Had the source been read while it was
    // being replaced, the copy would have met its own half-written result.
    EXPECT_EQ(SubKeyNames(inner), (std::vector<std::string>{"Refreshable", "Volumes"}));
}

TEST(Registry, SaveAndRestoreAKeyThroughAFile) {
    TempRoot root;
    Populate();
    Key source;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Quorvant", 0, KEY_READ, &source), ERROR_SUCCESS);
    const std::string file = root / "saved.hive";
    ASSERT_EQ(RegSaveKeyA(source, file.c_str(), nullptr), ERROR_SUCCESS);
    // A save does not overwrite: the second call on the same path is refused and the first file
    // stays for the restore below.
    EXPECT_EQ(RegSaveKeyA(source, file.c_str(), nullptr), ERROR_ALREADY_EXISTS);

    Key target;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services\\Files2", &target), ERROR_SUCCESS);
    // Must not outlive the restore, which replaces the key's content and does not merge into it;
    // the comparison of the two exports would show it.
    ASSERT_EQ(RegSetValueExA(target, "gone", 0, REG_BINARY, reinterpret_cast<const BYTE*>("g"), 1), ERROR_SUCCESS);
    ASSERT_EQ(RegRestoreKeyA(target, file.c_str(), REG_FORCE_RESTORE), ERROR_SUCCESS);
    std::string restored;
    std::string original;
    ASSERT_EQ(RegExportText(target, &restored), ERROR_SUCCESS);
    ASSERT_EQ(RegExportText(source, &original), ERROR_SUCCESS);
    EXPECT_EQ(restored, ReplaceAll(original, "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Quorvant",
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Files2"));

    WriteFileText(root / "not-a-hive", "plain text");
    // Text that is no saved key and a file that does not exist get different errors, so a caller
    // can tell a wrong file from a wrong path.
    EXPECT_EQ(RegRestoreKeyA(target, (root / "not-a-hive").c_str(), REG_FORCE_RESTORE), ERROR_NOT_REGISTRY_FILE);
    EXPECT_EQ(RegRestoreKeyA(target, (root / "missing").c_str(), REG_FORCE_RESTORE), ERROR_FILE_NOT_FOUND);
}

// A key made with a descriptor refuses client threads it does not name, with
// its sub-keys, and keeps that through a copy, a save and a restore; the
// service's own threads are not checked.
TEST(Registry, AKeysDescriptorGuardsItAndTravelsWithItsTree) {
    QVNT_SKIP_UNLESS_ROOT("to act as another account");
    TempRoot root;
    const Sid system = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
    SecurityDescriptor onlySystem;
    Acl acl;
    // The list names the system account alone. CONTAINER_INHERIT_ACE passes the entry on to
    // sub-keys, which is how "Inner", made below without a descriptor, comes to be guarded too.
    acl.mAces = {MakeAce(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, system)};
    onlySystem.SetDacl(acl);
    SECURITY_ATTRIBUTES attributes;
    attributes.lpSecurityDescriptor = &onlySystem;
    Key guarded;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Source\\Guarded", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, &attributes, &guarded, nullptr),
              ERROR_SUCCESS);
    Key inner;
    ASSERT_EQ(RegCreateKeyA(guarded, "Inner", &inner), ERROR_SUCCESS);
    Key source;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Source", 0, KEY_READ, &source), ERROR_SUCCESS);
    Key copy;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Copy", &copy), ERROR_SUCCESS);
    ASSERT_EQ(RegCopyAndReplaceTree(source, copy), ERROR_SUCCESS);
    const std::string file = root / "guarded.hive";
    // Saves the guarded key itself and not its parent, so the descriptor of the top key has to be
    // in the file. "Restored" is made without a descriptor and is expected to take it over.
    ASSERT_EQ(RegSaveKeyA(guarded, file.c_str(), nullptr), ERROR_SUCCESS);
    Key restored;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Restored", &restored), ERROR_SUCCESS);
    ASSERT_EQ(RegRestoreKeyA(restored, file.c_str(), REG_FORCE_RESTORE), ERROR_SUCCESS);

    // An account that the descriptor does not name, neither by user nor by group.
    auto client = std::make_shared<AccessToken>();
    client->mUid = 4321;
    client->mGid = 4321;
    client->mGroups = {4321};
    for (const char* path :
         {"Source\\Guarded", "Source\\Guarded\\Inner", "Copy\\Guarded\\Inner", "Restored", "Restored\\Inner"}) {
        // Opened first as the service, so that a refusal of the client below is about access and
        // not about a key that a copy or restore failed to make.
        HKEY service = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &service), ERROR_SUCCESS) << path;
        RegCloseKey(service);
        // From here until RevertToSelf the thread acts as the client. The results are kept in
        // variables and checked after the return, so that a failed check cannot leave the thread
        // impersonating.
        ASSERT_TRUE(ImpersonateToken(client));
        HKEY refused = nullptr;
        const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &refused);
        HKEY made = nullptr;
        const LONG created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(path) + "\\New").c_str(), 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &made, nullptr);
        ASSERT_TRUE(RevertToSelf());
        EXPECT_EQ(opened, ERROR_ACCESS_DENIED) << path;
        EXPECT_EQ(created, ERROR_ACCESS_DENIED) << path;
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(made, nullptr);
    }
    // A refused create left nothing behind; unguarded keys stay open.
    EXPECT_EQ(SubKeyNames(guarded), (std::vector<std::string>{"Inner"}));
    // "Copy" was made without a descriptor and only its sub-key is guarded, so the client may open
    // it.
    ASSERT_TRUE(ImpersonateToken(client));
    HKEY open = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Copy", 0, KEY_READ, &open), ERROR_SUCCESS);
    ASSERT_TRUE(RevertToSelf());
    RegCloseKey(open);
}

// Runs the administrator's tool; its exit status.
int RunTool(std::vector<std::string> arguments) {
    // The program's own path goes in front, so callers list just the command and its arguments.
    arguments.insert(arguments.begin(), QVNT_REG_TOOL);
    std::string output;
    return RunProgram(arguments, &output, ProgramOptions().Errors(eErrorOutput_Discard));
}

TEST(RegistryTool, ExportsAndImportsAKeyThroughAFile) {
    std::string text;
    {
        TempRoot populated;
        Populate();
        // The tool is a process of its own, so this also shows that it reaches the same store as
        // the test. The text it writes must equal what the library call gives for the same key.
        ASSERT_EQ(RunTool({"export", "HKLM\\SYSTEM\\Services", populated / "services.reg"}), 0);
        text = ReadFileText(populated / "services.reg");
        std::string direct;
        Key services;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services", 0, KEY_READ, &services), ERROR_SUCCESS);
        ASSERT_EQ(RegExportText(services, &direct), ERROR_SUCCESS);
        EXPECT_EQ(text, direct);
    }
    TempRoot fresh;
    WriteFileText(fresh / "services.reg", text);
    WriteFileText(fresh / "bad.reg", "Windows Registry Editor Version 5.00\n[HKLM\\X]\n\"v\"=dword:xyz\n");
    // The bad DWORD stands below a valid heading for "X"; the open that follows shows that the
    // heading was not applied either.
    EXPECT_EQ(RunTool({"import", fresh / "bad.reg"}), 1);
    Key none;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "X", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RunTool({"import", fresh / "services.reg"}), 0);
    Key services;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services", 0, KEY_READ, &services), ERROR_SUCCESS);
    std::string imported;
    ASSERT_EQ(RegExportText(services, &imported), ERROR_SUCCESS);
    EXPECT_EQ(imported, text);
    // Status 1 means the command was understood but failed; an unknown command gives 2.
    EXPECT_EQ(RunTool({"export", "HKLM\\NoSuchKey"}), 1);
    EXPECT_EQ(RunTool({"frobnicate"}), 2);
}

// A store that is not whole is found without a write to it (the service
// refuses to start on it; the executable's tests cover garbage, an empty
// file and a folder).
TEST(Registry, IntegrityCheckFindsAnotherDatabaseAndADamagedPage) {
    enum Kind { eKind_Missing, eKind_Whole, eKind_OtherDatabase, eKind_DamagedPage };
    const struct {
        Kind mKind;
        const char* mProblem;  // how it begins after the path; "" when whole
    } cases[] = {
        {eKind_Missing, ""},
        {eKind_Whole, ""},
        {eKind_OtherDatabase, "is a database, but not a registry store"},
        {eKind_DamagedPage, "is damaged: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mKind));
        TempRoot root;
        const std::string path = RegistryStorePath();
        // SQLite creates a missing file but not the folder it lies in, and some of the cases make
        // the file before any registry call does.
        ASSERT_EQ(CreateFolderTree(root / "var/lib/quorvant"), ERROR_SUCCESS);
        sqlite3* db = nullptr;
        if (c.mKind == eKind_OtherDatabase || c.mKind == eKind_DamagedPage) {
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            // The other database has neither of the tables the damaged one gets. Those carry the
            // names reg_keys and reg_values, so that the damaged file is reported for its damage
            // and not as a foreign database. Its 2000 names of 200 characters come to about 400
            // KB, enough to fill many pages.
            const std::string sql = c.mKind == eKind_OtherDatabase
                                        ? "CREATE TABLE events (record INTEGER PRIMARY KEY)"
                                        : "CREATE TABLE reg_keys (id INTEGER PRIMARY KEY, name TEXT);"
                                          "CREATE TABLE reg_values (key INTEGER, name TEXT);"
                                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                                          " INSERT INTO reg_keys SELECT i, printf('%0200d', i) FROM n;";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        } else if (c.mKind == eKind_Whole) {
            Key key;
            ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Whole", &key), ERROR_SUCCESS);
        }
        if (c.mKind == eKind_DamagedPage) {
            std::string bytes = ReadFileText(path);
            ASSERT_GT(bytes.size(), 8u * 4096);
            // Overwrites bytes 16384 to 20479, the fifth page at 4096 bytes a page. The header in
            // the first page stays as it was, so the file still opens as a database and the damage
            // must be found by looking further in.
            bytes.replace(4 * 4096, 4096, std::string(4096, '\x5A'));
            WriteFileText(path, bytes);
        }
        // Kept to show after the check that it left a bad store untouched, byte for byte.
        const std::string before = c.mKind == eKind_Missing ? std::string() : ReadFileText(path);
        std::string problem;
        const LONG result = CheckRegistryStoreIntegrity(&problem);
        // A missing store passes as well as a whole one, since it is made on first use.
        if (*c.mProblem == '\0') {
            EXPECT_EQ(result, ERROR_SUCCESS) << problem;
        } else {
            EXPECT_EQ(result, static_cast<LONG>(ERROR_BADDB));
            EXPECT_EQ(problem.rfind("the registry store '" + path + "' " + c.mProblem, 0), 0u) << problem;
            // SQLite can report several problems, one to a row, but the message has to stay on one
            // line.
            EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
            EXPECT_EQ(ReadFileText(path), before);
        }
    }
}

TEST(Registry, StoreIsPrivateAndRefusedWhenOthersCanWriteIt) {
    TempRoot root;
    std::string problem;
    // Nothing to object to before the store exists, so a first start is not held up.
    EXPECT_EQ(CheckRegistryStoreSecurity(&problem), ERROR_SUCCESS);  // no store yet
    Key key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &key), ERROR_SUCCESS);
    DWORD mode = 0;
    ASSERT_EQ(GetFileMode(RegistryStorePath(), &mode), ERROR_SUCCESS);
    // Read and write for the owner alone, from the moment the store is created.
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(CheckRegistryStoreSecurity(&problem), ERROR_SUCCESS) << problem;

    ASSERT_EQ(SetFileMode(RegistryStorePath(), 0666), ERROR_SUCCESS);
    EXPECT_EQ(CheckRegistryStoreSecurity(&problem), ERROR_ACCESS_DENIED);
    EXPECT_NE(problem.find("can be written by other accounts"), std::string::npos) << problem;
    // Put back so that in the last part the owner alone is the reason for the refusal.
    ASSERT_EQ(SetFileMode(RegistryStorePath(), 0600), ERROR_SUCCESS);

    // Skips here and not at the top, so that the checks of the mode also run without root.
    QVNT_SKIP_UNLESS_ROOT("to change the store's owner");
    ASSERT_EQ(chown(RegistryStorePath().c_str(), 4242, 4242), 0);
    EXPECT_EQ(CheckRegistryStoreSecurity(&problem), ERROR_ACCESS_DENIED);
    EXPECT_NE(problem.find("is owned by uid 4242"), std::string::npos) << problem;
}

}  // namespace
