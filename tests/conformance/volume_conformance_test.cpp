// The volume commands: FPSetVolParms' backup date read back by
// FPGetVolParms, kept per volume; the bitmaps FPSetVolParms refuses.
#include "tests/conformance/ConformanceFixture.h"

namespace {

using namespace conformance;

// Builds raw FPGetVolParms and FPSetVolParms requests and sends them through two logged-in
// clients, one per user. The helpers pack the command byte, a zero byte, the volume ID, the bitmap
// and, for a set, one four-byte value. The test runs a table of sets through the first client and
// then reads the date from both volumes, so the reads depend on the sets having run.
class VolumeConformanceTest : public ConformanceFixture {
protected:
    static Bytes GetVolParms(std::uint16_t volume, std::uint16_t bitmap) {
        Bytes r{kGetVolParms, 0};
        PutU16(r, volume);
        PutU16(r, bitmap);
        return r;
    }
    static Bytes SetVolParms(std::uint16_t volume, std::uint16_t bitmap, std::uint32_t date) {
        Bytes r{kSetVolParms, 0};
        PutU16(r, volume);
        PutU16(r, bitmap);
        PutU32(r, date);
        return r;
    }
};

TEST_F(VolumeConformanceTest, TheBackupDateIsReadBackPerVolume) {
    constexpr std::uint16_t kBackupDate = 0x0010;
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        Client one = Login(*mAlice, version, "One");
        Client two = Login(*mBob, version, "Two");
        // The character at index 5 becomes the low byte: '2' (0x32) gives 0x2A000032. Versions
        // that differ there write different dates, so one left by an earlier pass would not match.
        const std::uint32_t date = 0x2A000000u + static_cast<std::uint32_t>(version[5]);
        struct Row {
            const char* mWhat;
            Client* mClient;
            Bytes mRequest;
            std::int32_t mResult;
        };
        // The accepted set comes first; the refused ones must leave its date in place for the read
        // below.
        const Row rows[] = {
            {"the backup date", &one, SetVolParms(one.mVolume, kBackupDate, date), kNoErr},
            {"another bit", &one, SetVolParms(one.mVolume, 0x0008, date), kBitmapErr},
            {"a volume not open", &one, SetVolParms(static_cast<std::uint16_t>(one.mVolume + 100), kBackupDate, 1),
             kParmErr},
        };
        for (const Row& row : rows) {
            EXPECT_EQ(row.mClient->Code(row.mRequest), row.mResult) << row.mWhat;
        }
        Packet reply = one.Ask(GetVolParms(one.mVolume, kBackupDate));
        ASSERT_EQ(reply.mErrorCode, kNoErr);
        // Two bytes of bitmap, then four of date, hence offset 2.
        ASSERT_EQ(reply.mPayload.size(), 6u);
        EXPECT_EQ(U32(reply.mPayload, 2), date);
        // The other volume was never backed up.
        reply = two.Ask(GetVolParms(two.mVolume, kBackupDate));
        ASSERT_EQ(reply.mPayload.size(), 6u);
        EXPECT_EQ(U32(reply.mPayload, 2), 0x80000000u);
    }
}

}  // namespace
