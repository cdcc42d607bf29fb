// IDs of files made by other programs, over a real DSI connection, once the
// kernel has dropped the files' names from its caches (as under memory
// pressure) and the node table was dropped (as after missed change
// reports): every way a Mac learns a file's ID (a folder listing, a look
// at the file by name, FPCreateID) leaves an ID that FPResolveID still
// resolves to the file, whose fork then opens and reads as before. A
// listing of a read-only volume writes nothing into its files.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "platform/tests/forgetful_kernel.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace afptest;

constexpr std::uint16_t kBitmapLongName = 0x0040;
constexpr std::uint16_t kBitmapNodeID = 0x0100;
constexpr std::uint16_t kOpenReadAccess = 0x0001;

class ForgottenNamesTest : public VolumeSessionFixture {
protected:
    // A file made with plain POSIX calls, holding its own path.
    void MakeFileOfOtherProgram(const std::string& relative) {
        std::filesystem::create_directories(std::filesystem::path(mVolumePath + "/" + relative).parent_path());
        std::ofstream(mVolumePath + "/" + relative, std::ios::binary) << relative;
    }

    // The IDs of the files a cold FPEnumerateExt2 of `folder` gives, by
    // their paths below the root.
    std::map<std::string, std::uint32_t> ListFiles(dsi::Client& client, const std::string& folder) {
        std::map<std::string, std::uint32_t> ids;
        const Packet reply =
            Ask(client, EnumerateRequest(2, mVolumeID, kRootID, kBitmapLongName | kBitmapNodeID,
                                         kBitmapLongName | kBitmapNodeID, 100, 1, 0x4000, LongNamePath(folder)));
        EXPECT_EQ(reply.mErrorCode, kNoErr) << folder;
        const Bytes& body = reply.mPayload;
        if (reply.mErrorCode != kNoErr || body.size() < 6) {
            return ids;
        }
        std::size_t at = 6;
        for (std::size_t i = 0, count = U16(body, 4); i < count; ++i) {
            const std::size_t block = at + 4;
            const std::size_t nameAt = block + U16(body, block);
            const std::string name(body.begin() + static_cast<long>(nameAt + 1),
                                   body.begin() + static_cast<long>(nameAt + 1 + body.at(nameAt)));
            if ((body.at(at + 2) & 0x80) == 0) {
                ids[folder.empty() ? name : folder + "/" + name] = U32(body, block + 2);
            }
            at += U16(body, at);
        }
        return ids;
    }

    // The ID FPGetFileDirParms gives the file at `path` (0 on failure).
    std::uint32_t IDByName(dsi::Client& client, const std::string& path) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, kRootID);
        PutU16(request, kBitmapNodeID);
        PutU16(request, kBitmapNodeID);
        Append(request, LongNamePath(path));
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr) << path;
        return reply.mErrorCode == kNoErr && reply.mPayload.size() >= 10 ? U32(reply.mPayload, 6) : 0;
    }

    // The ID FPCreateID gives the file at `path` (0 on failure).
    std::uint32_t CreateID(dsi::Client& client, const std::string& path) {
        Bytes request{kCreateID, 0};
        PutU16(request, mVolumeID);
        PutU32(request, kRootID);
        Append(request, LongNamePath(path));
        const Packet reply = Ask(client, request);
        EXPECT_TRUE(reply.mErrorCode == kNoErr || reply.mErrorCode == kIDExists) << path << " " << reply.mErrorCode;
        return reply.mPayload.size() >= 4 ? U32(reply.mPayload, 0) : 0;
    }

    // FPResolveID of `id`: its result, and the file's name in *name.
    std::int32_t ResolveID(dsi::Client& client, std::uint32_t id, std::string* name) {
        Bytes request{kResolveID, 0};
        PutU16(request, mVolumeID);
        PutU32(request, id);
        PutU16(request, kBitmapLongName | kBitmapNodeID);
        const Packet reply = Ask(client, request);
        const Bytes& body = reply.mPayload;
        if (reply.mErrorCode == kNoErr && body.size() >= 8) {
            const std::size_t nameAt = 2 + U16(body, 2);
            if (nameAt < body.size() && nameAt + 1 + body.at(nameAt) <= body.size()) {
                name->assign(body.begin() + static_cast<long>(nameAt + 1),
                             body.begin() + static_cast<long>(nameAt + 1 + body.at(nameAt)));
            }
            EXPECT_EQ(U32(body, 4), id);
        }
        return reply.mErrorCode;
    }

    // The data fork of `path`, opened for reading, read and closed; empty
    // with the failure when it does not open.
    std::string ReadFork(dsi::Client& client, const std::string& path) {
        Bytes open{kOpenFork, 0};
        PutU16(open, mVolumeID);
        PutU32(open, kRootID);
        PutU16(open, 0);
        PutU16(open, kOpenReadAccess);
        Append(open, LongNamePath(path));
        const Packet opened = Ask(client, open);
        if (opened.mErrorCode != kNoErr || opened.mPayload.size() < 4) {
            ADD_FAILURE() << path << " does not open: " << opened.mErrorCode;
            return {};
        }
        const std::uint16_t fork = U16(opened.mPayload, 2);
        Bytes read{kReadExt, 0};
        PutU16(read, fork);
        PutU64(read, 0);
        PutU64(read, 4096);
        const Packet data = Ask(client, read);
        EXPECT_TRUE(data.mErrorCode == kNoErr || data.mErrorCode == kEofErr) << path;
        Bytes close{kCloseFork, 0};
        PutU16(close, fork);
        EXPECT_EQ(Ask(client, close).mErrorCode, kNoErr);
        return std::string(data.mPayload.begin(), data.mPayload.end());
    }

    // Kept until TearDown has stopped the server's threads: a worker may
    // still be in one of its calls when the test ends.
    ForgetfulKernel mKernel;
};

// Files in the root and in folders below it, made before the volume came
// on line (no change report leads the server to them) on a volume without
// a catalog-search index (whose walk would open them otherwise), each
// known to the Mac by one way: listed (with the node table dropped first,
// so the listing is cold), looked at by name, or given an ID by
// FPCreateID. With the node table dropped again and the kernel unable to
// name any of them, each ID resolves to its file and the fork opens with
// the file's contents.
TEST_F(ForgottenNamesTest, IDsOfFilesOtherProgramsMadeResolveOnceTheKernelForgetsTheirNames) {
    const std::vector<std::string> listed = {"top-1.txt", "top-2.txt", "Sub/below-1.txt", "Sub/Deeper/below-2.txt"};
    // Not in the root, whose listing would give their IDs first.
    const std::vector<std::string> byName = {"Named/by-name.txt", "Named/Deeper/by-name.txt"};
    const std::vector<std::string> byCreateID = {"Created/created-id.txt", "Created/Deeper/created-id.txt"};
    for (const auto* group : {&listed, &byName, &byCreateID}) {
        for (const std::string& path : *group) {
            MakeFileOfOtherProgram(path);
        }
    }
    BringVolumeOnline(kVolumeProperty_GuestAccess, false);
    auto client = OpenVolume();
    StInstalled<SysCalls> installed(mKernel);

    struct Known {
        std::string mPath;
        const char* mWay;
        std::uint32_t mID;
    };
    std::vector<Known> known;
    mVolume->GetNodeTable()->clearNodeTable();
    std::map<std::string, std::uint32_t> fromListings;
    for (const char* folder : {"", "Sub", "Sub/Deeper"}) {
        fromListings.merge(ListFiles(*client, folder));
    }
    for (const std::string& path : listed) {
        ASSERT_EQ(fromListings.count(path), 1u) << path << " is not listed";
        known.push_back({path, "listed", fromListings.at(path)});
    }
    for (const std::string& path : byName) {
        known.push_back({path, "looked at by name", IDByName(*client, path)});
    }
    for (const std::string& path : byCreateID) {
        known.push_back({path, "given an ID by FPCreateID", CreateID(*client, path)});
    }

    mVolume->GetNodeTable()->clearNodeTable();
    mKernel.mForget = true;
    for (const Known& file : known) {
        SCOPED_TRACE(file.mPath + ", " + file.mWay);
        ASSERT_NE(file.mID, 0u);
        std::string name;
        EXPECT_EQ(ResolveID(*client, file.mID, &name), kNoErr);
        EXPECT_EQ(name, std::filesystem::path(file.mPath).filename().string());
        EXPECT_EQ(ReadFork(*client, file.mPath), file.mPath);
    }
    // The IDs still resolve with the nodes that resolving them made.
    for (const Known& file : known) {
        std::string name;
        EXPECT_EQ(ResolveID(*client, file.mID, &name), kNoErr) << file.mPath << ", " << file.mWay;
    }
    mKernel.mForget = false;
}

// A read-only volume's files are listed without a write: none carries a
// note of its folder afterwards, and none changed.
TEST_F(ForgottenNamesTest, AListingOfAReadOnlyVolumeWritesNothing) {
    const std::vector<std::string> files = {"top.txt", "Sub/below.txt"};
    std::map<std::string, struct stat> before;
    for (const std::string& path : files) {
        MakeFileOfOtherProgram(path);
        ASSERT_EQ(::stat((mVolumePath + "/" + path).c_str(), &before[path]), 0);
    }
    BringVolumeOnline(kVolumeProperty_GuestAccess | kVolumeProperty_ReadOnly, false);
    auto client = OpenVolume();
    mVolume->GetNodeTable()->clearNodeTable();
    std::map<std::string, std::uint32_t> listed = ListFiles(*client, "");
    listed.merge(ListFiles(*client, "Sub"));
    EXPECT_EQ(listed.size(), files.size());
    for (const std::string& path : files) {
        const std::string full = mVolumePath + "/" + path;
        EXPECT_EQ(::getxattr(full.c_str(), "user.qvnt.DosInfo", nullptr, 0), -1) << path;
        struct stat after;
        ASSERT_EQ(::stat(full.c_str(), &after), 0);
        EXPECT_EQ(after.st_ctim.tv_sec, before[path].st_ctim.tv_sec) << path;
        EXPECT_EQ(after.st_ctim.tv_nsec, before[path].st_ctim.tv_nsec) << path;
    }
}

}  // namespace
