// Folder listings and catalog searches over a real DSI connection: a
// 1,000-item folder listed in windows in the short and the long reply
// forms, the errors of listings; catalog searches by name, dates and
// Finder info resumed from the position each reply hands back, the
// requests a search refuses, and a search the settings switch off.
#include "Common/ServiceQVNService.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/catalog/catalog_session.h"
#include "Service/host/services/afp_time.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/volume_list.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

using Bytes = std::vector<std::uint8_t>;
using dsi::Packet;

constexpr std::int32_t kNoErr = 0;
constexpr std::int32_t kBitmapErr = -5004;
constexpr std::int32_t kEofErr = -5009;
constexpr std::int32_t kObjectNotFound = -5018;
constexpr std::int32_t kParmErr = -5019;
constexpr std::int32_t kObjectTypeErr = -5025;

constexpr std::uint8_t kEnumerate = 9;
constexpr std::uint8_t kOpenVol = 24;
constexpr std::uint8_t kCatSearch = 43;
constexpr std::uint8_t kCatSearchExt = 67;
constexpr std::uint8_t kEnumerateExt2 = 68;

std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1)); }
std::uint32_t U32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(U16(b, at)) << 16 | U16(b, at + 2);
}
void PutU16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void PutU32(Bytes& b, std::uint32_t v) {
    PutU16(b, v >> 16);
    PutU16(b, v & 0xFFFF);
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A Mac Roman path (type 2) of '/'-separated components.
Bytes LongNamePath(const std::string& path) {
    Bytes out{2};
    std::string components = path;
    for (char& c : components) {
        c = c == '/' ? '\0' : c;
    }
    out.push_back(static_cast<std::uint8_t>(components.size()));
    out.insert(out.end(), components.begin(), components.end());
    return out;
}

Bytes EnumerateRequest(int form, std::uint16_t volumeID, std::uint32_t directoryID, std::uint16_t fileBitmap,
                       std::uint16_t dirBitmap, std::uint16_t count, std::uint32_t start, std::uint32_t maxReply,
                       const Bytes& path) {
    Bytes request{form == 2 ? kEnumerateExt2 : kEnumerate, 0};
    PutU16(request, volumeID);
    PutU32(request, directoryID);
    PutU16(request, fileBitmap);
    PutU16(request, dirBitmap);
    PutU16(request, count);
    if (form == 2) {
        PutU32(request, start);
        PutU32(request, maxReply);
    } else {
        PutU16(request, start);
        PutU16(request, maxReply);
    }
    Append(request, path);
    return request;
}

// The long names of a listing whose bitmaps ask for the long name alone.
std::vector<std::string> ListedNames(const Bytes& reply, int form) {
    std::vector<std::string> names;
    if (reply.size() < 6) {
        ADD_FAILURE() << "short reply";
        return names;
    }
    const std::size_t count = U16(reply, 4);
    std::size_t at = 6;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = form == 0 ? reply.at(at) : U16(reply, at);
        const std::size_t block = at + (form == 0 ? 2 : 4);
        const std::size_t nameAt = block + U16(reply, block);
        names.emplace_back(reply.begin() + static_cast<long>(nameAt + 1),
                           reply.begin() + static_cast<long>(nameAt + 1 + reply.at(nameAt)));
        at += length;
    }
    EXPECT_EQ(at, reply.size());
    return names;
}

// The server acting for itself (setting up an item's Finder info).
class ServiceSession : public catalog_session {
public:
    bool IsAFP3() const override { return true; }
    CatalogUser GetCatalogUser() const override { return CatalogUser(); }
    TokenRef GetAccessToken() const override { return nullptr; }
    DWORD GetSessionIdentifier() const override { return 1; }
    bool GetUserHomeDirectoryInVolume(const catalog_volume*, WString*) const override { return false; }
};

class EnumerateCatSearchTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        SetRetryOpeningReparsePoints(true);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantEnumerateTest", false));
        StartServer();
        mVolumePath = *mRoot / "Data";
        std::filesystem::create_directories(mVolumePath);
    }
    void TearDown() override {
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ShutdownAllVolumes();
        mService.reset();
        AFPServerFixture::TearDown();
        ResetServerSettingsToDefaults();
    }

    void MakeFile(const std::string& relative, std::size_t size = 4) {
        const std::filesystem::path path = mVolumePath + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    }
    void SetModTime(const std::string& relative, std::int64_t unixSeconds) {
        const std::string path = mVolumePath + "/" + relative;
        struct timeval times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }

    // The volume on line, a session past the gate, the volume open.
    std::unique_ptr<dsi::Client> OpenVolume() {
        VolumeRegistryData record(u"Data", Utf8ToUtf16(mVolumePath), u"", kVolumeProperty_GuestAccess, 0xFFFFFFFF,
                                  false, false, true, u"", false, false, false, false, 100, false, u"", false);
        mVolume = record.CreateVolume();
        EXPECT_TRUE(mVolume != nullptr && WaitForMemoryState([this] { return mVolume->IsInitFinished(); }));
        auto client = Connect();
        EXPECT_TRUE(client->OpenSession().has_value());
        MarkAllSessionsLoggedIn();
        Bytes open{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'};
        const Packet reply = Ask(*client, open);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        mVolumeID = reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
        return client;
    }

    static Packet Ask(dsi::Client& client, const Bytes& request) {
        std::optional<Packet> reply = client.Command(request);
        EXPECT_TRUE(reply.has_value()) << "no reply to command " << int(request.at(0));
        return reply.value_or(Packet{});
    }

    // The name of the item with an AFP ID.
    std::string NameOfID(std::uint32_t id) {
        CatNodeEntryRef holder;
        mVolume->GetCatNodeEntry(static_cast<LONG>(id), WString(), holder);
        return holder ? Utf16ToUtf8(holder->GetLongName()) : std::string("?");
    }

    std::unique_ptr<ServiceQVNService> mService;
    std::string mVolumePath;
    afp_volume* mVolume = nullptr;
    std::uint16_t mVolumeID = 0;
};

TEST_F(EnumerateCatSearchTest, AThousandItemsListedInWindowsInBothForms) {
    std::set<std::string> onDisk;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "item-" + std::to_string(i) + (i % 3 == 0 ? ".txt" : "");
        MakeFile("Big/" + name);
        onDisk.insert(name);
    }
    auto client = OpenVolume();
    // FPEnumerate with windows of 100 and the short reply form; then
    // FPEnumerateExt2 asking for a reply far over the limit, which lists as
    // with 16384 bytes.
    for (const auto& [form, maxReply] : {std::pair{0, 0x4000u}, std::pair{2, 1000000u}}) {
        SCOPED_TRACE(form);
        std::multiset<std::string> listed;
        std::uint32_t start = 1;
        int windows = 0;
        for (;;) {
            const Packet reply = Ask(*client, EnumerateRequest(form, mVolumeID, 2, 0x0040, 0x0040, 100, start, maxReply,
                                                               LongNamePath("Big")));
            if (reply.mErrorCode == kObjectNotFound) {
                EXPECT_TRUE(reply.mPayload.empty());
                break;
            }
            ASSERT_EQ(reply.mErrorCode, kNoErr) << "window at " << start;
            ASSERT_LE(reply.mPayload.size(), 0x4000u);
            EXPECT_EQ(U16(reply.mPayload, 0), 0x0040);
            EXPECT_EQ(U16(reply.mPayload, 2), 0x0040);
            const std::vector<std::string> names = ListedNames(reply.mPayload, form);
            ASSERT_FALSE(names.empty());
            listed.insert(names.begin(), names.end());
            start += static_cast<std::uint32_t>(names.size());
            ASSERT_LT(++windows, 200);
        }
        EXPECT_EQ(listed, std::multiset<std::string>(onDisk.begin(), onDisk.end()));
        EXPECT_GE(windows, 10);
    }
}

TEST_F(EnumerateCatSearchTest, ListingErrors) {
    MakeFile("Docs/a.txt");
    MakeFile("plain.txt");
    auto client = OpenVolume();
    struct Case {
        const char* mWhat;
        Bytes mRequest;
        std::int32_t mResult;
    };
    Bytes cutPath = EnumerateRequest(0, mVolumeID, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("Docs"));
    cutPath.resize(cutPath.size() - 2);
    const Case cases[] = {
        {"no bitmap", EnumerateRequest(0, mVolumeID, 2, 0, 0, 10, 1, 4096, LongNamePath("Docs")), kBitmapErr},
        {"a file", EnumerateRequest(0, mVolumeID, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("plain.txt")), kObjectTypeErr},
        {"nothing there", EnumerateRequest(2, mVolumeID, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("None")),
         kObjectNotFound},
        {"past the end", EnumerateRequest(0, mVolumeID, 2, 0x0040, 0, 10, 2, 4096, LongNamePath("Docs")),
         kObjectNotFound},
        {"unknown volume", EnumerateRequest(0, mVolumeID + 7, 2, 0x0040, 0, 10, 1, 4096, LongNamePath("Docs")),
         kParmErr},
        {"path past the request", cutPath, kParmErr},
        {"cut before the path", Bytes{kEnumerate, 0, 0, 1, 0, 0, 0, 2}, kParmErr},
    };
    for (const Case& c : cases) {
        const Packet reply = Ask(*client, c.mRequest);
        EXPECT_EQ(reply.mErrorCode, c.mResult) << c.mWhat;
        EXPECT_TRUE(reply.mPayload.empty()) << c.mWhat;
    }
    // The listing itself still works.
    const Packet ok = Ask(*client, EnumerateRequest(0, mVolumeID, 2, 0x0040, 0x0040, 10, 1, 4096, LongNamePath("Docs")));
    EXPECT_EQ(ok.mErrorCode, kNoErr);
    EXPECT_EQ(ListedNames(ok.mPayload, 0), std::vector<std::string>{"a.txt"});
}

// FPCatSearchExt: the position (16 bytes), the result bitmaps, the request
// bitmap, and the two specifications with u16 lengths.
Bytes CatSearchExt(std::uint16_t volumeID, std::uint32_t matches, const Bytes& position, std::uint16_t fileBitmap,
                   std::uint16_t dirBitmap, std::uint32_t requestBitmap, const Bytes& spec1, const Bytes& spec2) {
    Bytes request{kCatSearchExt, 0};
    PutU16(request, volumeID);
    PutU32(request, matches);
    PutU32(request, 0);
    Append(request, position);
    PutU16(request, fileBitmap);
    PutU16(request, dirBitmap);
    PutU32(request, requestBitmap);
    PutU16(request, static_cast<std::uint32_t>(spec1.size()));
    Append(request, spec1);
    PutU16(request, static_cast<std::uint32_t>(spec2.size()));
    Append(request, spec2);
    return request;
}

// FPCatSearch: one-byte lengths, each with a filler byte.
Bytes CatSearchShort(std::uint16_t volumeID, std::uint32_t matches, const Bytes& position, std::uint16_t fileBitmap,
                     std::uint16_t dirBitmap, std::uint32_t requestBitmap, const Bytes& spec1, const Bytes& spec2) {
    Bytes request = CatSearchExt(volumeID, matches, position, fileBitmap, dirBitmap, requestBitmap, {}, {});
    request[0] = kCatSearch;
    request.resize(36);
    request.push_back(static_cast<std::uint8_t>(spec1.size()));
    request.push_back(0);
    Append(request, spec1);
    request.push_back(static_cast<std::uint8_t>(spec2.size()));
    request.push_back(0);
    Append(request, spec2);
    return request;
}

// The UTF-8 name criterion: its offset (2, right after it), then the hint,
// the length and the bytes.
Bytes UTF8NameSpec(const std::string& name) {
    Bytes spec;
    PutU16(spec, 2);
    PutU32(spec, 0x08000103);
    PutU16(spec, static_cast<std::uint32_t>(name.size()));
    spec.insert(spec.end(), name.begin(), name.end());
    return spec;
}

struct SearchReply {
    std::int32_t mResult = 0;
    Bytes mPosition;
    std::vector<Bytes> mRecords;  // each without its length field
};

SearchReply ReadSearchReply(const Packet& packet, bool extended) {
    SearchReply reply;
    reply.mResult = packet.mErrorCode;
    const Bytes& p = packet.mPayload;
    if (p.size() < 24) {
        return reply;
    }
    reply.mPosition.assign(p.begin(), p.begin() + 16);
    const std::uint32_t count = U32(p, 20);
    std::size_t at = 24;
    for (std::uint32_t i = 0; i < count && at < p.size(); ++i) {
        const std::size_t size = extended ? U16(p, at) + 4u : p.at(at) + 2u;
        const std::size_t head = extended ? 2 : 1;
        reply.mRecords.emplace_back(p.begin() + static_cast<long>(at + head), p.begin() + static_cast<long>(at + size));
        at += size;
    }
    EXPECT_EQ(at, p.size());
    return reply;
}

TEST_F(EnumerateCatSearchTest, SearchesByNameResumeFromTheirPosition) {
    std::multiset<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "Budget-" + std::to_string(i) + ".xls";
        MakeFile("Q" + std::to_string(i % 5) + "/deep/" + name);
        MakeFile("Q" + std::to_string(i % 5) + "/other-" + std::to_string(i));
        expected.insert(name);
    }
    auto client = OpenVolume();

    // FPCatSearchExt, partial UTF-8 name, 4 matches a reply; the node ID of
    // each file is its only parameter.
    std::multiset<std::string> found;
    Bytes position(16, 0);
    int calls = 0;
    for (;;) {
        const SearchReply reply = ReadSearchReply(
            Ask(*client, CatSearchExt(mVolumeID, 4, position, 0x0100, 0, 0x80002000, UTF8NameSpec("budget"), {0, 0})),
            true);
        ASSERT_TRUE(reply.mResult == kNoErr || reply.mResult == kEofErr) << reply.mResult;
        ASSERT_LE(reply.mRecords.size(), 4u);
        for (const Bytes& record : reply.mRecords) {
            ASSERT_EQ(record.size(), 6u);  // kind, pad, the ID
            EXPECT_EQ(record[0], 0x00);
            found.insert(NameOfID(U32(record, 2)));
        }
        ++calls;
        if (reply.mResult == kEofErr) {
            // A finished search: no item left to resume from.
            EXPECT_EQ(Bytes(reply.mPosition.begin() + 4, reply.mPosition.begin() + 12), Bytes(8, 0xFF));
            break;
        }
        position = reply.mPosition;
        ASSERT_LT(calls, 100);
    }
    EXPECT_EQ(found, expected);
    EXPECT_GE(calls, 8);

    // FPCatSearch with a long name, a whole-name match, and the parent ID
    // and long name as the reply's parameters.
    Bytes spec1;
    PutU16(spec1, 2);
    const std::string wanted = "budget-7.xls";
    spec1.push_back(static_cast<std::uint8_t>(wanted.size()));
    spec1.insert(spec1.end(), wanted.begin(), wanted.end());
    const SearchReply whole = ReadSearchReply(
        Ask(*client, CatSearchShort(mVolumeID, 10, Bytes(16, 0), 0x0040, 0, 0x0040, spec1, {})), false);
    EXPECT_EQ(whole.mResult, kEofErr);
    ASSERT_EQ(whole.mRecords.size(), 1u);
    const Bytes& record = whole.mRecords[0];
    const std::size_t nameAt = 1 + U16(record, 1);
    EXPECT_EQ(std::string(record.begin() + static_cast<long>(nameAt + 1),
                          record.begin() + static_cast<long>(nameAt + 1 + record.at(nameAt))),
              "Budget-7.xls");
}

TEST_F(EnumerateCatSearchTest, SearchesByDateAndFinderInfo) {
    MakeFile("a/old.txt");
    MakeFile("a/new.txt");
    MakeFile("b/typed");
    SetModTime("a/old.txt", 946684800 + 1000);      // AFP time 1000
    SetModTime("a/new.txt", 946684800 + 500000000);
    SetModTime("b/typed", 946684800 + 500000000);
    auto client = OpenVolume();

    // Modification date between 0 and 2000 (AFP time).
    Bytes low;
    PutU32(low, 0);
    Bytes high;
    PutU32(high, 2000);
    SearchReply reply = ReadSearchReply(
        Ask(*client, CatSearchExt(mVolumeID, 10, Bytes(16, 0), 0x0100, 0, 0x0008, low, high)), true);
    EXPECT_EQ(reply.mResult, kEofErr);
    ASSERT_EQ(reply.mRecords.size(), 1u);
    EXPECT_EQ(NameOfID(U32(reply.mRecords[0], 2)), "old.txt");

    // Finder info: the type of one file, set through the volume.
    Bytes finderInfo(32, 0);
    std::memcpy(finderInfo.data(), "TEXTttxt", 8);
    ServiceSession service;
    ASSERT_EQ(mVolume->SetFileParams(&service, kAFPID_Root, Utf8ToUtf16(std::string("b\0typed", 7)), finderInfo.data(),
                                     finderInfo.size(), 0x0020),
              afpNoErr);
    Bytes value(32, 0);
    std::memcpy(value.data(), "TEXT", 4);
    Bytes mask(32, 0);
    std::memset(mask.data(), 0xFF, 4);
    reply = ReadSearchReply(Ask(*client, CatSearchExt(mVolumeID, 10, Bytes(16, 0), 0x0100, 0, 0x0020, value, mask)),
                            true);
    EXPECT_EQ(reply.mResult, kEofErr);
    ASSERT_EQ(reply.mRecords.size(), 1u);
    EXPECT_EQ(NameOfID(U32(reply.mRecords[0], 2)), "typed");
}

TEST_F(EnumerateCatSearchTest, RefusedSearchesAndASearchSwitchedOff) {
    MakeFile("x/name.");
    auto client = OpenVolume();
    const Bytes fresh(16, 0);
    struct Case {
        const char* mWhat;
        Bytes mRequest;
    };
    Bytes name;
    PutU16(name, 2);
    name.push_back(1);
    name.push_back('n');
    const Case cases[] = {
        {"pre-3.1 bitmap with more than the ID and name", CatSearchShort(mVolumeID, 10, fresh, 0x0043, 0, 0x0040, name, {})},
        {"no result bitmap", CatSearchExt(mVolumeID, 10, fresh, 0, 0, 0x2000, UTF8NameSpec("n"), {0, 0})},
        {"a forbidden bit", CatSearchExt(mVolumeID, 10, fresh, 0x0040, 0, 0x2000, UTF8NameSpec("n"), {0, 0})},
        {"files and folders by attributes",
         CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0x0100, 0x0001, {0, 0}, {0, 0})},
        {"folders by UTF-8 name", CatSearchExt(mVolumeID, 10, fresh, 0, 0x0100, 0x2000, UTF8NameSpec("n"), {0, 0})},
        {"short names", CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x0080, {}, {})},
        {"a criterion past its specification", CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x0008, {0, 0}, {0, 0})},
        {"a name past the request", CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x2000, {0, 60}, {0, 0})},
        {"cut short", Bytes{kCatSearchExt, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        const Packet reply = Ask(*client, c.mRequest);
        EXPECT_EQ(reply.mErrorCode, kParmErr) << c.mWhat;
        EXPECT_TRUE(reply.mPayload.empty()) << c.mWhat;
    }
    EXPECT_TRUE(LogHas("pre AFP3.1 file_bitmap = 43, expected 42"));
    EXPECT_TRUE(LogHas("both file_bitmap and dir_bitmap are NULL"));
    EXPECT_TRUE(LogHas("unsupported (request_bitmap & kDirAccessRights)"));

    // A name ending in a period is found by its real spelling.
    const SearchReply dotted = ReadSearchReply(
        Ask(*client, CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x2000, UTF8NameSpec("name."), {0, 0})), true);
    EXPECT_EQ(dotted.mResult, kEofErr);
    EXPECT_EQ(dotted.mRecords.size(), 1u);

    // Searches without an index switched off: the end of the search, and
    // one message to the user saying why.
    gServerSettings.mAllowNonIndexedSearches = false;
    const Packet off = Ask(*client, CatSearchExt(mVolumeID, 10, fresh, 0x0100, 0, 0x2000, UTF8NameSpec("n"), {0, 0}));
    gServerSettings.mAllowNonIndexedSearches = true;
    EXPECT_EQ(off.mErrorCode, kEofErr);
    WString message;
    SessionList& list = GetSessionList();
    EnterCriticalSection(&list.mLock);
    ForEachSession(list, [&](afp_session* session) { message = session->GetServerMessage(); });
    LeaveCriticalSection(&list.mLock);
    EXPECT_EQ(message.size(), 144u);
    EXPECT_NE(message.find(u"only searches containing \"name\""), WString::npos);
}

}  // namespace
