// The identity map's fixed entries, ID rules, adds and lookups.
#include "Service/security/IdentityMap.h"

#include "Service/security/sid_helpers.h"
#include "Common/tests/LogFixture.h"
#include "platform/accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Builds a UUID from its bytes in order. Bytes not given stay zero, and at most 16 values may be
// passed, since the index is not checked against the array.
AFPUUID Bytes(std::initializer_list<int> values) {
    AFPUUID uuid{};
    std::size_t i = 0;
    for (const int value : values) {
        uuid[i++] = static_cast<std::uint8_t>(value);
    }
    return uuid;
}

// Tests that count entries build a map of their own, so their counts start at 1 for the fixed
// "everyone" entry.
class IdentityMapTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_AfpSecurityACL, eDebugLevel_Debug);
    }
};

TEST_F(IdentityMapTest, ANewMapHoldsOnlyEveryone) {
    IdentityMap map;
    EXPECT_EQ(map.GetEntryCount(), 1u);
    // The last four bytes hold the ID, high byte first: 0, 0, 0, 12 is 12. The rule for directory
    // GUIDs would read the first four bytes instead and give 0x2BCDEFAB, so GetIDFromUUID has to
    // recognise this UUID.
    const AFPUUID everyone = Bytes({0xAB, 0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xCD, 0xAB, 0xEF, 0xAB, 0xCD, 0xEF, 0, 0, 0, 12});
    EXPECT_EQ(GetEveryoneUUID(), everyone);
    EXPECT_EQ(GetIDFromUUID(everyone), 12u);

    // The type goes both ways: in, the kinds the caller accepts; out, the kind of the entry found.
    // It is set again before the next lookup, which would otherwise ask for groups only.
    WORD type = kIdentityType_Either;
    AFPUUID uuid{};
    EXPECT_EQ(map.GetUUIDForSID(MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}), &uuid, &type), kIdentityMap_Found);
    EXPECT_EQ(uuid, everyone);
    EXPECT_EQ(type, kIdentityType_Group);
    std::string name;
    type = kIdentityType_Either;
    EXPECT_EQ(map.GetNameForUID(12, &name, &type), kIdentityMap_Found);
    EXPECT_EQ(name, "everyone");
    // A user-only lookup of a group finds nothing and leaves the mask.
    type = kIdentityType_User;
    EXPECT_EQ(map.GetNameForUID(12, &name, &type), kIdentityMap_NoEntry);
    EXPECT_EQ(type, kIdentityType_User);
}

TEST_F(IdentityMapTest, UUIDRulesGiveIDs) {
    // A local UUID is a fixed 12-byte prefix and the ID with its high byte first. 1001 is 0x3E9,
    // so the last bytes 40 00 03 E9 show a base of 0x40000000, and the ID is read back unchanged.
    const AFPUUID local = MakeLocalUUID(kIdentityMapLocalIDBase + 1001);
    EXPECT_EQ(local, Bytes({0xEF, 0xFE, 0xEF, 0xFE, 0xEF, 0xFE, 0xEF, 0xFE, 0xFE, 0xEF, 0xFE, 0xEF, 0x40, 0x00, 0x03,
                            0xE9}));
    EXPECT_EQ(GetIDFromUUID(local), kIdentityMapLocalIDBase + 1001);
    // A directory GUID: its first four bytes little-endian, bit 31 cleared.
    const AFPUUID guid = Bytes({0x89, 0x12, 0x34, 0xF6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The first word is 0xF6341289; clearing bit 31 turns F6 into 76.
    EXPECT_EQ(GetIDFromUUID(guid), 0x76341289u);
    EXPECT_TRUE(IdentityMap::IsGuestsGroupID(kIdentityMapLocalIDBase + 514));
    EXPECT_TRUE(IdentityMap::IsAnonymousID(kIdentityMapLocalIDBase + 7));
    // The base is part of the test: a bare 7 is not the anonymous ID.
    EXPECT_FALSE(IdentityMap::IsAnonymousID(7));
}

TEST_F(IdentityMapTest, LocalSidsGetLocalIDsOnceAndUnknownOnesStayInvalid) {
    IdentityMap map;
    Sid root;
    ASSERT_TRUE(GetSidForUid(0, &root));
    EXPECT_EQ(map.AddLocalSid(root), kIdentityMap_Found);
    // Adding a known SID again succeeds without a new entry, so the count is 2: everyone and root.
    EXPECT_EQ(map.AddLocalSid(root), kIdentityMap_Found);
    EXPECT_EQ(map.GetEntryCount(), 2u);
    const DWORD rid = GetSidLastSubAuthority(root);
    WORD type = kIdentityType_Either;
    DWORD id = 0;
    EXPECT_EQ(map.GetUIDForSID(root, &id, &type), kIdentityMap_Found);
    // A local ID is the base plus the last part of the SID, so it can be worked out without asking
    // the map.
    EXPECT_EQ(id, kIdentityMapLocalIDBase + rid);
    EXPECT_EQ(type, kIdentityType_User);
    std::string name;
    type = kIdentityType_User;
    EXPECT_EQ(map.GetNameForUID(id, &name, &type), kIdentityMap_Found);
    EXPECT_EQ(name, "root");

    // An account no one has: kept, marked invalid, reported so again.
    Sid machine;
    ASSERT_EQ(GetAccountDomainSid(&machine), 0u);
    // The last part is 2 * 3999999 + 1000 = 8000998, chosen so that no account on the machine has
    // it.
    const Sid nobodyHere = AppendSidSubAuthority(machine, 2 * 3999999u + 1000);
    EXPECT_EQ(map.AddLocalSid(nobodyHere), kIdentityMap_Invalid);
    EXPECT_EQ(map.AddLocalSid(nobodyHere), kIdentityMap_Invalid);
    AFPUUID uuid{};
    type = kIdentityType_Either;
    // The lookup answers "invalid", not "no entry", so a SID that was tried and failed can be told
    // from one never seen. The failed SID takes up an entry: everyone, root and this one make 3.
    EXPECT_EQ(map.GetUUIDForSID(nobodyHere, &uuid, &type), kIdentityMap_Invalid);
    EXPECT_EQ(map.IsSIDFound(nobodyHere), kIdentityMap_Invalid);
    EXPECT_EQ(map.GetEntryCount(), 3u);
}

TEST_F(IdentityMapTest, AddsFillOnlyWhatIsMissingAndNamesAreCaseBlind) {
    IdentityMap map;
    const AFPUUID guid = Bytes({0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(map.AddNameAndUUID("corp\\MacUser", guid, kIdentityType_User), kIdentityMap_Found);
    std::string name;
    WORD type = kIdentityType_Either;
    EXPECT_EQ(map.GetNameForUUID(guid, &name, &type), kIdentityMap_Found);
    // Names are stored in one form, domain in capitals and account in small letters. The lookup
    // with "Corp" below finds the entry because case does not count.
    EXPECT_EQ(name, "CORP\\macuser");
    AFPUUID found{};
    type = kIdentityType_Either;
    EXPECT_EQ(map.GetUUIDForName("Corp\\macuser", &found, &type), kIdentityMap_Found);
    EXPECT_EQ(found, guid);
    // A later add for the same UUID never renames or retypes the entry.
    EXPECT_EQ(map.AddUUIDAndName(guid, "other", kIdentityType_Group), kIdentityMap_Found);
    type = kIdentityType_Either;
    EXPECT_EQ(map.GetNameForUUID(guid, &name, &type), kIdentityMap_Found);
    EXPECT_EQ(name, "CORP\\macuser");
    EXPECT_EQ(type, kIdentityType_User);
    EXPECT_EQ(map.GetEntryCount(), 2u);

    map.AddUIDAndName(77, "Plain", kIdentityType_Group);
    type = kIdentityType_Either;
    EXPECT_EQ(map.GetNameForUID(77, &name, &type), kIdentityMap_Found);
    EXPECT_EQ(name, "plain");

    // ID and SID without a UUID: no ID answer for the SID.
    const Sid sid = MakeSid(SECURITY_NT_AUTHORITY, {21, 1, 2, 3, 1105});
    map.AddUIDAndSID(0x1234, sid, kIdentityType_User);
    DWORD id = 0;
    type = kIdentityType_Either;
    EXPECT_EQ(map.GetUIDForSID(sid, &id, &type), kIdentityMap_NoEntry);
    Sid back;
    type = kIdentityType_Either;
    // The same pair does answer in the other direction, from ID to SID.
    EXPECT_EQ(map.GetSIDForUID(0x1234, &back, &type), kIdentityMap_Found);
    EXPECT_EQ(back, sid);
}

TEST_F(IdentityMapTest, AnonymousIsGuestAndResetKeepsOnlyEveryone) {
    IdentityMap map;
    EXPECT_EQ(map.AddAnonymousSid(GetAnonymousPSID()), kIdentityMap_Found);
    // A repeated add leaves one entry, so the count below is 2 with everyone.
    EXPECT_EQ(map.AddAnonymousSid(GetAnonymousPSID()), kIdentityMap_Found);
    std::string name;
    WORD type = kIdentityType_User;
    // The anonymous SID is a local user whose ID is the base plus 7, shown under the name "Guest".
    EXPECT_EQ(map.GetNameForUID(kIdentityMapLocalIDBase + 7, &name, &type), kIdentityMap_Found);
    EXPECT_EQ(name, "Guest");
    EXPECT_EQ(map.GetEntryCount(), 2u);
    map.Reset();
    EXPECT_EQ(map.GetEntryCount(), 1u);
    type = kIdentityType_Either;
    EXPECT_EQ(map.GetNameForUID(kIdentityMapLocalIDBase + 7, &name, &type), kIdentityMap_NoEntry);
}

TEST_F(IdentityMapTest, EveryFiftiethEntryIsCounted) {
    IdentityMap map;
    // Everyone is already entry 1, so the 50th entry comes at i = 49 and the 100th at i = 99; the
    // loop ends with 101 entries, just past the second mark.
    for (DWORD i = 1; i < 101; ++i) {
        map.AddUIDAndName(1000 + i, "user" + std::to_string(i), kIdentityType_User);
    }
    const std::string text = LogText();
    EXPECT_NE(text.find("IdentityMap node count is 50"), std::string::npos);
    EXPECT_NE(text.find("IdentityMap node count is 100"), std::string::npos);
    EXPECT_EQ(text.find("IdentityMap node count is 51"), std::string::npos);
}

}  // namespace

namespace {

// Sessions add and look up at once: every thread's accounts are found with
// the IDs and names they were added with, and nothing is added twice.
TEST_F(IdentityMapTest, ConcurrentAddsAndLookupsAgree) {
    IdentityMap map;
    constexpr int kThreads = 4;
    constexpr DWORD kPerThread = 200;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // threads run; the rest is shared by reference.
        threads.emplace_back([&, t] {
            for (DWORD i = 0; i < kPerThread; ++i) {
                const DWORD id = 5000 + i;  // the same accounts in every thread
                const std::string name = "user" + std::to_string(i);
                map.AddUIDAndName(id, name, kIdentityType_User);
                std::string found;
                WORD type = kIdentityType_Either;
                // The thread has just added this ID itself, so it must be found, and the other
                // threads' adds must not have changed its name.
                if (map.GetNameForUID(id, &found, &type) != kIdentityMap_Found || found != name) {
                    ++mismatches;
                }
                // The UUIDs differ by thread and overlap between accounts: thread 3 offers the one
                // for 5003 for user0, while thread 0 offers it for user3. None of these adds may
                // create another entry.
                AFPUUID uuid = MakeLocalUUID(id + static_cast<DWORD>(t));
                map.AddNameAndUUID(name, uuid, kIdentityType_User);
            }
        });
    }
    // All threads are joined before the totals are read, so the counts are final: 1 for everyone
    // and 200 accounts, however many threads added them.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(map.GetEntryCount(), 1u + kPerThread);
}

}  // namespace
