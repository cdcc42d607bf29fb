// Catalog node entries on a real volume: short names, dirty states, the
// reader/writer access protocol, parent IDs, the five-user rights cache
// and its generation, and the folder offspring count (shared by
// concurrent callers, kept with its stale bit when a count fails).
#include "CatalogVolumeFixture.h"

#include "Service/catalog/NTNativeAPI.h"

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>

namespace {

using CatNodeEntryTest = CatalogVolumeFixture;

TEST_F(CatNodeEntryTest, ShortNamesOfLongNames) {
    const std::string exactly31(31, 'a');
    // 28 + 4 = 32 characters, one more than a short name can hold, while the 31-character name
    // still fits and needs none.
    const std::string long32 = std::string(28, 'b') + ".txt";
    MakeFile(exactly31);
    MakeFile(long32);
    CatNodeEntryRef fits;
    Resolve(kAFPID_Root, Utf8ToUtf16(exactly31), fits);
    ASSERT_TRUE(fits);
    EXPECT_TRUE(fits->GetShortName().empty());
    CatNodeEntryRef longer;
    Resolve(kAFPID_Root, Utf8ToUtf16(long32), longer);
    ASSERT_TRUE(longer);
    char tag[16];
    std::snprintf(tag, sizeof tag, "#%lx", static_cast<unsigned long>(longer->GetID()));
    // The extension and the tag are kept whole and the stem is cut to fill 31 characters. With ID
    // 0x12 the tag is "#12", so 31 - 4 - 3 = 24 letters remain.
    const std::string expected = std::string(31 - 4 - std::strlen(tag), 'b') + tag + ".txt";
    EXPECT_EQ(Utf16ToUtf8(longer->GetShortName()), expected);
    BYTE macName[32];
    BYTE* end = longer->GetLongMacName(macName);
    // The first byte is the length and the characters follow without a NUL, so 32 bytes are just
    // enough for 31 characters. The returned pointer is one past the last character.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(macName + 1), macName[0]), expected);
    EXPECT_EQ(end, macName + 1 + macName[0]);
    // The UTF-8 name is the whole long name, after a hint and a length.
    BYTE utf8[512];
    BYTE* utf8End = longer->GetUTF8Name(utf8, utf8 + sizeof utf8);
    ASSERT_NE(utf8End, nullptr);
    // Four bytes of hint come first, then the length in two bytes, high byte first, and the name
    // from byte 6.
    EXPECT_EQ((utf8[4] << 8) | utf8[5], 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8 + 6), 32), long32);
}

TEST_F(CatNodeEntryTest, DirtyStatesOnlyRiseUntilTaken) {
    MakeFile("doc");
    CatNodeEntryRef entry;
    Resolve(kAFPID_Root, u"doc", entry);
    entry->SetDirty(kEntryNeedsFullRefresh, __FILE__, __LINE__);
    // This state ranks below the one already set, so it must leave that one in place. TakeDirty
    // then hands over the state and clears it.
    entry->SetDirty(kFolderBumpModificationTime, __FILE__, __LINE__);
    EXPECT_EQ(entry->GetDirty(), kEntryNeedsFullRefresh);
    EXPECT_EQ(entry->TakeDirty(), kEntryNeedsFullRefresh);
    EXPECT_FALSE(entry->IsDirty());
    EXPECT_STREQ(GetCatNodeEntryDirtyStateAsString(kEntryNeedsRemoval), "kEntryNeedsRemoval");
    EXPECT_STREQ(GetCatNodeEntryDirtyStateAsString(15), "GetCatNodeEntryDirtyStateAsString() unknown dirty state: fix code");
}

TEST_F(CatNodeEntryTest, AWriterWaitsForReadersAndTheTryNeverWaits) {
    MakeFile("shared");
    CatNodeEntryRef reader;
    Resolve(kAFPID_Root, u"shared", reader);
    CatNodeEntry* entry = reader.Get();
    std::atomic<bool> writing{false};
    // The try runs on another thread because the reader belongs to this one. It is joined before
    // the writer starts, so the two never compete.
    std::thread tryer([&] {
        EXPECT_FALSE(entry->TryToEnterModifyAccess());  // a reader is inside
        EXPECT_FALSE(entry->HasModifyAccess());
    });
    tryer.join();
    // Keeps the entry alive through the raw pointer once the reader is released; the last line of
    // the test gives this reference back.
    entry->AddRef();
    std::thread writer([&] {
        EXPECT_TRUE(entry->EnterModifyAccess());
        writing.store(true);
        entry->LeaveModifyAccess();
    });
    // The writer cannot be inside while the reader is.
    for (int i = 0; i < 1000 && !writing.load(); ++i) {
        std::this_thread::yield();
    }
    // The loop above only gives the writer time to get in wrongly. A slow writer cannot make this
    // check fail, because it has to wait for the release below, which must come before the join or
    // both threads would wait forever.
    EXPECT_FALSE(writing.load());
    reader.Release();
    writer.join();
    EXPECT_TRUE(writing.load());
    EXPECT_TRUE(entry->TryToEnterModifyAccess());
    entry->EnterReadAccess();  // the modifier may read too
    entry->LeaveReadAccess();
    entry->LeaveModifyAccess();
    entry->Release();
}

TEST_F(CatNodeEntryTest, ParentIDsOfTheRootAndItsItems) {
    MakeFile("top.txt");
    MakeFile("sub/inner.txt");
    CatNodeEntryRef root;
    Resolve(kAFPID_Root, WString(), root);
    EXPECT_EQ(root->GetParentID(), kAFPID_ParentOfRoot);
    EXPECT_EQ(root->GetLongName(), u"Projects");
    const LONG top = IDOf("top.txt");
    const LONG sub = IDOf("sub");
    const LONG inner = IDOf("sub/inner.txt");
    // The lookups above went by path and left entries that knew their parents. Without them, an ID
    // with an empty name has to find its parent anew.
    Table().clearNodeTable();
    // By ID alone the parent comes from the path (root) or from disk.
    CatNodeEntryRef byID;
    Resolve(top, WString(), byID);
    EXPECT_EQ(byID->GetParentID(), kAFPID_Root);
    Resolve(inner, WString(), byID);
    EXPECT_EQ(byID->GetParentID(), sub);
}

TEST_F(CatNodeEntryTest, TheRightsCacheHoldsFiveUsersInTurnForOneGeneration) {
    MakeFile("doc");
    CatNodeEntryRef entry;
    Resolve(kAFPID_Root, u"doc", entry);
    // Users 1 to 5 fill slots 0 to 4, and user 6 wraps round to slot 0 and pushes out user 1. The
    // stored rights, 0x101 to 0x106, are never zero, so zero can stand for a miss below.
    for (DWORD user = 1; user <= 6; ++user) {
        entry->StoreAccessRights(0x100 + user, static_cast<DWORD>(-1), user);
    }
    auto cached = [&](DWORD user) {
        DWORD rights = 0;
        DWORD access = static_cast<DWORD>(-1);
        return entry->GetAccessRights(user, &rights, &access) ? rights : 0u;
    };
    EXPECT_EQ(cached(1), 0u) << "the sixth user took slot 0";
    for (DWORD user = 2; user <= 6; ++user) {
        EXPECT_EQ(cached(user), 0x100 + user);
    }
    entry->StoreAccessRights(0x777, static_cast<DWORD>(-1), 7);  // slot 1 next
    EXPECT_EQ(cached(2), 0u);
    EXPECT_EQ(cached(3), 0x103u);
    // A value other than zero, so that its reset can be seen once the generation has moved on.
    entry->mUnixPermissions = 0644;
    BumpAccessRightsExpirationInterval();
    EXPECT_EQ(cached(3), 0u);
    EXPECT_EQ(entry->mUnixPermissions, 0u);
    // A lookup for a user without an entry computes and caches the rights.
    DWORD rights = 0;
    EXPECT_TRUE(entry->GetAccessRightsForUser(CatalogUser{42, nullptr}, &rights, INVALID_HANDLE_VALUE));
    EXPECT_EQ(cached(42), rights);
}

// The replacement is installed as a plain function pointer and can capture nothing, so its state
// is global. The real function must be saved here before the replacement goes in, and the atomics
// allow calls from several threads at once.
decltype(&::NtQueryDirectoryFile) gRealNtQueryDirectoryFile = nullptr;
std::atomic<bool> gFailDirectoryQueries{false};
std::atomic<int> gDirectoryQueries{0};
NTSTATUS FlakyNtQueryDirectoryFile(HANDLE handle, HANDLE event, void* routine, void* context, IO_STATUS_BLOCK* io,
                                   void* info, ULONG length, FILE_INFORMATION_CLASS infoClass, BOOLEAN single,
                                   UNICODE_STRING* name, BOOLEAN restart) {
    // Counted before the failure check, so refused queries count too.
    ++gDirectoryQueries;
    if (gFailDirectoryQueries.load()) {
        return STATUS_ACCESS_DENIED;
    }
    return gRealNtQueryDirectoryFile(handle, event, routine, context, io, info, length, infoClass, single, name,
                                     restart);
}

TEST_F(CatNodeEntryTest, AFailedOffspringCountKeepsTheOldCountAndIsTriedAgain) {
    for (int i = 0; i < 5; ++i) {
        MakeFile("box/item" + std::to_string(i));
    }
    CatNodeEntryRef box;
    Resolve(kAFPID_Root, u"box", box);
    EXPECT_EQ(box->GetOffspringCount(INVALID_HANDLE_VALUE), 5u);
    MakeFile("box/item5");
    // The entry point is shared by the whole process, so it is saved first and put back at the end
    // for the tests that follow.
    gRealNtQueryDirectoryFile = NTNativeAPI::sEntryPoints.mNtQueryDirectoryFile;
    NTNativeAPI::sEntryPoints.mNtQueryDirectoryFile = FlakyNtQueryDirectoryFile;
    gFailDirectoryQueries.store(true);
    box->SetOffspringCountDirty();
    EXPECT_EQ(box->GetOffspringCount(INVALID_HANDLE_VALUE), 5u);
    // The flags share one word with the count. The stale bit makes the next call scan again
    // without another SetOffspringCountDirty, and a word of exactly 6 then shows that both flags
    // are gone.
    EXPECT_EQ(box->GetOffspringWord() & (OFFSPRING_COUNT_STALE | OFFSPRING_COUNT_FAILED_TO_UPDATE),
              OFFSPRING_COUNT_STALE | OFFSPRING_COUNT_FAILED_TO_UPDATE);
    gFailDirectoryQueries.store(false);
    EXPECT_EQ(box->GetOffspringCount(INVALID_HANDLE_VALUE), 6u);
    EXPECT_EQ(box->GetOffspringWord(), 6u);
    NTNativeAPI::sEntryPoints.mNtQueryDirectoryFile = gRealNtQueryDirectoryFile;
}

TEST_F(CatNodeEntryTest, ConcurrentCountsOfAStaleFolderScanItOnce) {
    for (int i = 0; i < 300; ++i) {
        MakeFile("many/f" + std::to_string(i));
    }
    CatNodeEntryRef folder;
    Resolve(kAFPID_Root, u"many", folder);
    gRealNtQueryDirectoryFile = NTNativeAPI::sEntryPoints.mNtQueryDirectoryFile;
    NTNativeAPI::sEntryPoints.mNtQueryDirectoryFile = FlakyNtQueryDirectoryFile;
    // One scan's worth of queries, measured alone.
    folder->SetOffspringCountDirty();
    gDirectoryQueries.store(0);
    ASSERT_EQ(folder->GetOffspringCount(INVALID_HANDLE_VALUE), 300u);
    // Measured rather than written as a number, since how many queries a scan of 300 items takes
    // depends on how many entries each one returns.
    const int perScan = gDirectoryQueries.load();
    constexpr int kThreads = 6;
    folder->SetOffspringCountDirty();
    gDirectoryQueries.store(0);
    // Lets all six threads go at the same moment, so that their calls are likely to overlap while
    // the count is stale.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (folder->GetOffspringCount(INVALID_HANDLE_VALUE) == 300u) {
                ++right;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Put back only after every thread has been joined, so no scan is running while the pointer
    // changes.
    NTNativeAPI::sEntryPoints.mNtQueryDirectoryFile = gRealNtQueryDirectoryFile;
    EXPECT_EQ(right.load(), kThreads);
    // Threads that came after the count finished found it fresh; none
    // scanned while another was scanning.
    EXPECT_EQ(gDirectoryQueries.load(), perScan);
}

}  // namespace
