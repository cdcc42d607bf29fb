// Names between the disk and a Mac, over a real DSI connection: every name
// a Linux program can make in a volume (the characters Windows and Macs
// reserve, controls, a last space or period, bytes that are not UTF-8) is
// listed, opened, renamed and deleted over AFP; a name a Mac makes reads
// back as the Mac wrote it; and a ':' in a client's name is a plain
// character on disk, never the name of a stream.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace {

using namespace afptest;

namespace fs = std::filesystem;

constexpr std::uint16_t kBitmapUTF8Name = 0x2000;
constexpr std::uint16_t kOpenRead = 0x0001;

// A UTF-8 name field of one component, as it stands (a '/' stays a '/').
Bytes NameField(const std::string& name) {
    Bytes out{3};
    PutU32(out, 0x08000103);
    PutU16(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

Bytes Simple(std::uint8_t command, std::uint16_t volume, const std::string& name) {
    Bytes r{command, 0};
    PutU16(r, volume);
    PutU32(r, kRootID);
    Append(r, NameField(name));
    return r;
}

// The UTF-8 names of a listing of the root (FPEnumerateExt2, names only).
std::vector<std::string> ListRoot(dsi::Client& client, std::uint16_t volume) {
    std::vector<std::string> names;
    for (std::uint32_t start = 1;;) {
        Bytes request = EnumerateRequest(2, volume, kRootID, kBitmapUTF8Name, kBitmapUTF8Name, 200, start, 0x4000,
                                         NameField(""));
        std::optional<Packet> reply = client.Command(request);
        if (!reply.has_value() || reply->mErrorCode != kNoErr) {
            EXPECT_TRUE(reply.has_value() && reply->mErrorCode == kObjectNotFound) << "listing";
            return names;
        }
        const Bytes& p = reply->mPayload;
        const std::size_t count = U16(p, 4);
        std::size_t at = 6;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t length = U16(p, at);
            const std::size_t block = at + 4;
            const std::size_t nameAt = block + U16(p, block) + 4;  // past the text-encoding hint
            const std::size_t nameLength = U16(p, nameAt);
            names.emplace_back(p.begin() + static_cast<long>(nameAt + 2),
                               p.begin() + static_cast<long>(nameAt + 2 + nameLength));
            at += length;
        }
        start += static_cast<std::uint32_t>(count);
    }
}

// The data fork's bytes, read through an open fork.
std::optional<std::string> ReadThroughFork(dsi::Client& client, std::uint16_t volume, const std::string& name) {
    Bytes open{kOpenFork, 0};
    PutU16(open, volume);
    PutU32(open, kRootID);
    PutU16(open, 0);
    PutU16(open, kOpenRead);
    Append(open, NameField(name));
    std::optional<Packet> opened = client.Command(open);
    if (!opened.has_value() || opened->mErrorCode != kNoErr || opened->mPayload.size() < 4) {
        return std::nullopt;
    }
    const std::uint16_t fork = U16(opened->mPayload, 2);
    Bytes read{kReadExt, 0};
    PutU16(read, fork);
    PutU64(read, 0);
    PutU64(read, 4096);
    std::optional<Packet> data = client.Command(read);
    Bytes close{kCloseFork, 0};
    PutU16(close, fork);
    client.Command(close);
    if (!data.has_value() || (data->mErrorCode != kNoErr && data->mErrorCode != kEofErr)) {
        return std::nullopt;
    }
    return std::string(data->mPayload.begin(), data->mPayload.end());
}

// Makes `name` in `folder` with another program (cp), holding `contents`:
// the name reaches the disk as the bytes it is.
void MakeWithProgram(const std::string& folder, const std::string& name, const std::string& contents) {
    const std::string source = folder + "/../.disk-name-source";
    WriteFileText(source, contents);
    std::string output;
    ASSERT_EQ(RunProgram({"cp", source, folder + "/" + name}, &output), 0) << output;
    std::remove(source.c_str());
}

Bytes GetFileDirParmsRequest(std::uint16_t volume, const std::string& name) {
    Bytes r{kGetFileDirParms, 0};
    PutU16(r, volume);
    PutU32(r, kRootID);
    PutU16(r, kBitmapUTF8Name);
    PutU16(r, kBitmapUTF8Name);
    Append(r, NameField(name));
    return r;
}

// An AFP 3.2 guest (UTF-8 names), the volume open; the guest acts as
// "nobody", so the volume's folder is open to all.
class DiskNamesTest : public VolumeSessionFixture {
protected:
    std::unique_ptr<dsi::Client> OpenAsGuest() {
        std::string folder = QVNT_GUEST_LIBRARY_PATH;
        folder.resize(folder.rfind('/'));
        SetGuestAccountName("nobody");
        BuildAFPGuestToken(folder);
        EXPECT_TRUE(GetAFPGuestToken());
        SetAllowGuest(true);
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(mVolumePath, fs::perms::all);
        BringVolumeOnline();
        std::unique_ptr<dsi::Client> client = OpenSession();
        std::optional<Packet> login = client->Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
        EXPECT_TRUE(login.has_value() && login->mErrorCode == kNoErr);
        Bytes open{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'};
        const Packet reply = Ask(*client, open);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        mVolumeID = reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
        return client;
    }
};

TEST_F(DiskNamesTest, EveryNameALinuxProgramMakesIsListedOpenedRenamedAndDeleted) {
    const std::vector<std::string> diskNames = {
        "star*",        "quote\"",  "less<",      "more>",        "pipe|",
        "what?",        "tab\tin",  "colon:in",   ":leading",     "back\\slash",
        "dot.",         "space ",   "dots..",     std::string("bad\xFF", 4), std::string("half\xC3", 5),
        "\xEF\x80\xA1", /* the private form of a Mac '*', as the disk holds it */
        "\xEF\x84\xBA", /* U+F13A itself */
        "plain.txt",    "caf\xC3\xA9",
    };
    std::map<std::string, std::string> byContents;  // contents -> disk name
    for (std::size_t i = 0; i < diskNames.size(); ++i) {
        const std::string contents = "item" + std::to_string(i);
        MakeWithProgram(mVolumePath, diskNames[i], contents);
        byContents[contents] = diskNames[i];
    }
    QVNT_SKIP_UNLESS_ROOT("to act as the guest account");
    auto client = OpenAsGuest();
    ASSERT_NE(mVolumeID, 0);

    std::vector<std::string> listed;
    for (const std::string& name : ListRoot(*client, mVolumeID)) {
        if (name != "Network Trash Folder") {
            listed.push_back(name);
        }
    }
    ASSERT_EQ(listed.size(), diskNames.size()) << ::testing::PrintToString(listed);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string& macName = listed[i];
        SCOPED_TRACE("listed as '" + macName + "'");
        EXPECT_TRUE(seen.insert(macName).second) << "two items listed under one name";
        std::optional<std::string> contents = ReadThroughFork(*client, mVolumeID, macName);
        ASSERT_TRUE(contents.has_value());
        ASSERT_EQ(byContents.count(*contents), 1u);
        const std::string diskName = byContents[*contents];
        EXPECT_EQ(Ask(*client, GetFileDirParmsRequest(mVolumeID, macName)).mErrorCode, kNoErr);

        // Renamed to the name it was listed under plus a suffix: the disk
        // name with the same suffix.
        const std::string renamed = "r" + std::to_string(i) + "-" + macName;
        Bytes rename = Simple(kRename, mVolumeID, macName);
        Append(rename, NameField(renamed));
        ASSERT_EQ(Ask(*client, rename).mErrorCode, kNoErr);
        EXPECT_FALSE(fs::exists(fs::path(mVolumePath) / diskName));
        EXPECT_EQ(ReadDisk("r" + std::to_string(i) + "-" + diskName), *contents);
        // And back, to the very bytes the shell made.
        Bytes back = Simple(kRename, mVolumeID, renamed);
        Append(back, NameField(macName));
        ASSERT_EQ(Ask(*client, back).mErrorCode, kNoErr);
        EXPECT_EQ(ReadDisk(diskName), *contents);

        EXPECT_EQ(Ask(*client, Simple(kDelete, mVolumeID, macName)).mErrorCode, kNoErr);
        EXPECT_FALSE(fs::exists(fs::path(mVolumePath) / diskName));
    }
}

TEST_F(DiskNamesTest, NamesAMacMakesReadBackAsItWroteThem) {
    QVNT_SKIP_UNLESS_ROOT("to act as the guest account");
    auto client = OpenAsGuest();
    ASSERT_NE(mVolumeID, 0);
    const std::string macNames[] = {"a*b",   "q\"uote", "lt<gt>",   "bar|",     "what?",          "tab\tx",
                                    "dot.",  "space ",  "sl/ash",   "back\\sl", "cafe\xCC\x81" /* as Macs send it */, "x:y",
                                    "100%",  "a. .",    "\xEE\x80\x80" /* U+E000 */};
    for (const std::string& name : macNames) {
        EXPECT_EQ(Ask(*client, Simple(kCreateFile, mVolumeID, name)).mErrorCode, kNoErr) << name;
    }
    std::vector<std::string> listed = ListRoot(*client, mVolumeID);
    for (const std::string& name : macNames) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << "'" << name << "' came back changed";
        EXPECT_EQ(Ask(*client, Simple(kDelete, mVolumeID, name)).mErrorCode, kNoErr) << name;
    }
}

// A ':' of a client's name is part of the name: a file or folder of that
// name, never a stream of another item.
TEST_F(DiskNamesTest, AColonInAClientsNameIsAPlainNameOnDisk) {
    QVNT_SKIP_UNLESS_ROOT("to act as the guest account");
    auto client = OpenAsGuest();
    ASSERT_NE(mVolumeID, 0);
    ASSERT_EQ(Ask(*client, Simple(kCreateFile, mVolumeID, ":TNWAFP_Mapping")).mErrorCode, kNoErr);
    EXPECT_TRUE(fs::is_regular_file(fs::path(mVolumePath) / ":TNWAFP_Mapping"));
    ASSERT_EQ(Ask(*client, Simple(kCreateDir, mVolumeID, "x:y")).mErrorCode, kNoErr);
    EXPECT_TRUE(fs::is_directory(fs::path(mVolumePath) / "x:y"));
    EXPECT_FALSE(fs::exists(fs::path(mVolumePath) / "x"));
    std::vector<std::string> listed = ListRoot(*client, mVolumeID);
    EXPECT_NE(std::find(listed.begin(), listed.end(), ":TNWAFP_Mapping"), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), "x:y"), listed.end());
    // A name with ':' made by a Linux program lists and opens.
    MakeWithProgram(mVolumePath, "made:here", "linux");
    EXPECT_EQ(ReadThroughFork(*client, mVolumeID, "made:here"), std::optional<std::string>("linux"));
}

}  // namespace
