// A cold listing's helpers go on past the reply to the entries the client
// asks for next, over a real DSI connection: the next request finds them
// made. They use the volume; a session that lets go of it (FPCloseVol, its
// end) stops them first, so that the volume may go away at once after.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/catalog/directory_enumeration.h"
#include "Service/catalog/listing_helpers.h"
#include "Service/volumes/volume_lifecycle.h"
#include "platform/linux/sys_calls.h"
#include "tests/support/Wait.h"

#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace afptest;

constexpr std::uint16_t kLongName = 0x0040;
constexpr const char* kInfoAttribute = "user.DosStream.AFP_AfpInfo:$DATA";
constexpr std::uint16_t kAsked = 20;  // entries a request asks for

std::string FileName(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "File %03d.txt", number);
    return name;
}

// A slow disk under the files `Slow` names (those past the first reply):
// each read of their AFP info takes a while, so that a helper is still at
// them when the client lets go of the volume. Counts those reads begun,
// from any thread.
class SlowReads : public SysCalls {
public:
    ssize_t GetXattr(int dirfd, const char* path, const char* name, void* value, std::size_t size) override {
        const std::string_view full(path);
        const std::size_t slash = full.rfind('/');
        const std::string file(slash == std::string_view::npos ? full : full.substr(slash + 1));
        if (std::string_view(name) == kInfoAttribute && IsSlow(file)) {
            mBegun.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return SysCalls::GetXattr(dirfd, path, name, value, size);
    }
    void Slow(const std::vector<std::string>& names) {
        std::lock_guard<std::mutex> lock(mLock);
        mSlow = std::set<std::string>(names.begin(), names.end());
    }
    int Begun() const { return mBegun.load(); }

private:
    bool IsSlow(const std::string& file) {
        std::lock_guard<std::mutex> lock(mLock);
        return mSlow.count(file) != 0;
    }
    std::mutex mLock;
    std::set<std::string> mSlow;  // guarded by mLock
    std::atomic<int> mBegun{0};
};

class ListingAheadTest : public VolumeSessionFixture {
protected:
    // `count` files in "Ahead", each with its AFP info; the volume open
    // for a guest, the folder's names in their listing's order in mOrder,
    // and the node table emptied, as after the server forgot them.
    std::unique_ptr<dsi::Client> ColdFolder(int count) {
        for (int i = 0; i < count; ++i) {
            MakeFile("Ahead/" + FileName(i));
            const std::string path = mVolumePath + "/Ahead/" + FileName(i);
            std::string record("AFP\0\0\0\1\0", 8);
            record.resize(61, '\0');
            EXPECT_EQ(::setxattr(path.c_str(), kInfoAttribute, record.data(), record.size(), 0), 0);
        }
        auto client = OpenVolume();
        mOrder.clear();
        for (std::uint32_t index = 1; index <= static_cast<std::uint32_t>(count); index += kAsked) {
            for (std::string& name : Ask20(*client, index)) {
                mOrder.push_back(std::move(name));
            }
        }
        EXPECT_EQ(mOrder.size(), static_cast<std::size_t>(count));
        mVolume->GetNodeTable()->clearNodeTable();
        return client;
    }

    // The names of `kAsked` entries of "Ahead" from `index` on.
    std::vector<std::string> Ask20(dsi::Client& client, std::uint32_t index) {
        const Packet reply = Ask(client, EnumerateRequest(2, mVolumeID, kRootID, kLongName, kLongName, kAsked, index,
                                                          0x4000, LongNamePath("Ahead")));
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        return ListedNames(reply.mPayload, 2);
    }

    // The names of the listing from its `first` (from 0) on.
    std::vector<std::string> Names(std::size_t first, std::size_t count) const {
        return std::vector<std::string>(mOrder.begin() + static_cast<long>(first),
                                        mOrder.begin() + static_cast<long>(std::min(first + count, mOrder.size())));
    }

    // Removes the volume and waits until it is deleted.
    void RemoveTheVolume() {
        ASSERT_TRUE(RemoveVolume(mVolume->GetVolumeID()));
        mVolume = nullptr;
        ASSERT_TRUE(WaitForVolumeRemovals(60000));
    }

    std::vector<std::string> mOrder;
    // Destroyed with the fixture, after TearDown has stopped the server's
    // threads: a worker may still be in one of its calls when the seam is
    // taken out.
    SlowReads mSlow;
};

TEST_F(ListingAheadTest, TheNextRequestFindsItsEntriesMade) {
    auto client = ColdFolder(3 * kAsked);
    const LONG before = mVolume->GetNodeTable()->GetEntryCount();
    EXPECT_EQ(Ask20(*client, 1), Names(0, kAsked));
    // Entries for the next request's names too, while no request runs.
    EXPECT_TRUE(WaitForMemoryState([&] { return mVolume->GetNodeTable()->GetEntryCount() >= before + 2 * kAsked; }))
        << mVolume->GetNodeTable()->GetEntryCount() - before << " entries made";
    EXPECT_EQ(Ask20(*client, 1 + kAsked), Names(kAsked, kAsked));
    EXPECT_EQ(Ask20(*client, 1 + 2 * kAsked), Names(2 * kAsked, kAsked));
}

// However the session lets go of the volume, no helper reads past that,
// and the volume removed at once leaves none at work in it (under the
// address checker, a helper still at work would touch the freed volume).
TEST_F(ListingAheadTest, HelpersStopBeforeTheSessionLetsGoOfTheVolume) {
    enum LetGo { eCloseVol, eLogout };
    for (const LetGo how : {eCloseVol, eLogout}) {
        SCOPED_TRACE(how == eCloseVol ? "FPCloseVol" : "FPLogout");
        auto client = ColdFolder(3 * kAsked);
        SlowReads& slow = mSlow;
        slow.Slow(Names(kAsked, 2 * kAsked));
        StInstalled<SysCalls> seam(slow);
        {
            EXPECT_EQ(Ask20(*client, 1), Names(0, kAsked));
            ASSERT_TRUE(WaitForMemoryState([&] { return slow.Begun() > 0; })) << "a helper at work past the reply";
            if (how == eCloseVol) {
                Bytes close{kCloseVol, 0};
                PutU16(close, mVolumeID);
                EXPECT_EQ(Ask(*client, close).mErrorCode, kNoErr);
            } else {
                EXPECT_EQ(Ask(*client, Bytes{kLogout, 0}).mErrorCode, kNoErr);
                client.reset();
                ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }));
            }
        }
        const int begun = slow.Begun();
        RemoveTheVolume();
        EXPECT_EQ(slow.Begun(), begun) << "a helper read after the session let go of the volume";
    }
}

}  // namespace
