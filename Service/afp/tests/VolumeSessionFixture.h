// An AFP server in the test's process with one volume ("Data") over a
// folder of the test's root, and sessions past the login gate that have
// it open; with the enumeration helpers the file tests share (the byte
// and path helpers are the wire header's).
#pragma once

#include "Common/ServiceQVNService.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/catalog/catalog_session.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/volume_list.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace afptest {

inline Bytes EnumerateRequest(int form, std::uint16_t volumeID, std::uint32_t directoryID, std::uint16_t fileBitmap,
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
inline std::vector<std::string> ListedNames(const Bytes& reply, int form) {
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

class VolumeSessionFixture : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        SetRetryOpeningReparsePoints(true);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantVolumeSessionTest", false));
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

    // The volume on line (once); `indexed`: with its catalog-search index.
    void BringVolumeOnline(WORD properties = kVolumeProperty_GuestAccess, bool indexed = true) {
        if (mVolume == nullptr) {
            VolumeRegistryData record(u"Data", Utf8ToUtf16(mVolumePath), u"", properties, 0xFFFFFFFF, false, false,
                                      indexed, u"", false, false, false, false, 100, false, u"", false);
            mVolume = record.CreateVolume();
            EXPECT_TRUE(mVolume != nullptr && WaitForMemoryState([this] { return mVolume->IsInitFinished(); }));
        }
    }

    // The volume on line (once), a session past the gate, the volume open.
    std::unique_ptr<dsi::Client> OpenVolume(WORD properties = kVolumeProperty_GuestAccess) {
        BringVolumeOnline(properties);
        auto client = Connect();
        EXPECT_TRUE(client->OpenSession().has_value());
        MarkAllSessionsLoggedIn();
        Bytes open{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'};
        const Packet reply = Ask(*client, open);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        mVolumeID = reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
        return client;
    }

    // The volume on line (once), a session logged in as `user` with its
    // password (the logins a test's PAM service answers), the volume open.
    std::unique_ptr<dsi::Client> LoginAndOpenVolume(const std::string& user, const std::string& password) {
        BringVolumeOnline();
        auto client = Connect();
        EXPECT_TRUE(client->OpenSession().has_value());
        EXPECT_EQ(dsi::LogInWithPassword(*client, "AFP3.1", user, password), kNoErr) << user;
        const Packet open = Ask(*client, Bytes{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'});
        EXPECT_EQ(open.mErrorCode, kNoErr);
        mVolumeID = open.mPayload.size() >= 4 ? U16(open.mPayload, 2) : 0;
        return client;
    }

    std::string ReadDisk(const std::string& relative) {
        std::ifstream in(mVolumePath + "/" + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

}  // namespace afptest
