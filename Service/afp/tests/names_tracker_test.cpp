// The command names, the log text helpers, the DSI
// readers, and the slow-command tracker's buckets and summaries.
#include "Common/tests/LogFixture.h"
#include "Service/afp/AfpCommandTracker.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/dsi_protocol.h"
#include "Service/foundation/base/server_settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the small pure helpers of the AFP layer with fixed inputs, then the slow-command tracker
// with times made up by the test. The lookups turn command and error codes into names, with
// "unknown" for gaps, and the DSI check sorts a request header into accepted or refused by its
// lengths and the quantum. The tracker is fed start and end times directly, so minutes pass
// without waiting; its counters are read back through its getters and its messages through the
// log. Its test is one sequence: later counts and summaries build on the commands completed
// earlier.
TEST(AFPNamesTest, CommandNamesFollowTheTableAndGapsAreUnknown) {
    const std::pair<DWORD, const char*> cases[] = {
        {1, "AFPByteRangeLock"}, {15, "AFPGetSrvrInfo"},   {19, "AFPContLogin"}, {62, "AFPGetAuthMethod"},
        {72, "AFPListExtAttr"},  {73, "unknown"},          {74, "unknown"},      {75, "unknown"},
        {76, "AFPSpotlight"},    {77, "unknown"},          {79, "AFPDiskFlush79"}, {122, "AFPZzzz"},
        {192, "AFPAddIcon"},     {0, "unknown"},           {255, "unknown"},     {256, "unknown"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_STREQ(GetAFPCommandName(code), name) << code;
    }
}

TEST(AFPNamesTest, PrintablePascalStringsAndFourCharacterCodes) {
    // The leading 7 is the length, and no null follows the 'z', so the helper has to stop by
    // count. Control characters without a letter escape come out as a backslash and their decimal
    // value: byte 31 gives \31.
    const BYTE pascal[] = {7, 'a', '\r', '\n', '\t', 1, 31, 'z'};
    std::unique_ptr<char[]> text = MakePrintablePString(pascal);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "a\\r\\n\\t\\1\\31z");
    // Four characters and the terminating null. The two middle letters prove the byte order, since
    // the opposite order would read "TXET".
    char code[5];
    EXPECT_STREQ(FourCCToText(0x54584554, code), "TEXT");  // lowest byte first: 'T','E','X','T'
}

TEST(DSIProtocolTest, RequestShapesAndLimits) {
    DSIHeader header;
    header.mCommand = kDSICommand;
    // Commands up to the announced quantum, and never less than a record.
    header.mTotalDataLength = 65536;
    EXPECT_EQ(CheckDSIRequest(header, 65536).mCheck, eDSIRequestCheck_Ok);
    header.mTotalDataLength = 65537;
    EXPECT_EQ(CheckDSIRequest(header, 65536).mCheck, eDSIRequestCheck_PayloadTooBig);
    // With a quantum of 1024 the limit is kDSIMaxRequestPayload, so the limit for a command is the
    // larger of the two.
    header.mTotalDataLength = kDSIMaxRequestPayload;
    EXPECT_EQ(CheckDSIRequest(header, 1024).mCheck, eDSIRequestCheck_Ok);
    header.mTotalDataLength = kDSIMaxRequestPayload + 1;
    EXPECT_EQ(CheckDSIRequest(header, 1024).mCheck, eDSIRequestCheck_PayloadTooBig);

    header.mCommand = kDSIWrite;
    // For a write this field is the length of the command part, and the rest of the payload is
    // data to write. Here 12 bytes of command leave 10240 bytes, exactly ten quanta of 1024, the
    // most that is accepted; one byte more is refused below.
    header.mErrorCodeOrWriteOffset = 12;
    header.mTotalDataLength = 12 + 10 * 1024;
    DSIRequestShape shape = CheckDSIRequest(header, 1024);
    EXPECT_EQ(shape.mCheck, eDSIRequestCheck_Ok);
    EXPECT_EQ(shape.mWriteLength, 10u * 1024);
    ++header.mTotalDataLength;
    EXPECT_EQ(CheckDSIRequest(header, 1024).mCheck, eDSIRequestCheck_WriteTooBig);
    // A small write still gets a buffer of one quantum.
    header.mTotalDataLength = 12 + 5;
    EXPECT_EQ(CheckDSIRequest(header, 1024).mWriteBufferSize, 1024u);
    // A command part past the payload, or past the record.
    header.mErrorCodeOrWriteOffset = 18;
    // The payload is still 12 + 5 = 17 bytes, so a command part of 18 would end one byte past it.
    EXPECT_EQ(CheckDSIRequest(header, 1024).mCheck, eDSIRequestCheck_BadWriteOffset);
    header.mErrorCodeOrWriteOffset = kDSIMaxRequestPayload + 1;
    // The payload equals the quantum of 1 << 20, so its size is acceptable and the refusal comes
    // from the offset alone.
    header.mTotalDataLength = 0x100000;
    EXPECT_EQ(CheckDSIRequest(header, 1 << 20).mCheck, eDSIRequestCheck_BadWriteOffset);
    // Ten quanta of a huge quantum do not wrap.
    header.mErrorCodeOrWriteOffset = 0;
    header.mTotalDataLength = 0xFFFFFFFF;
    // Ten times 0x80000000 is 0x500000000, whose low 32 bits are 0. A limit computed in 32 bits
    // would therefore be 0 and refuse this request.
    EXPECT_EQ(CheckDSIRequest(header, 0x80000000u).mCheck, eDSIRequestCheck_Ok);

    EXPECT_STREQ(GetAFPErrorName(-5023), "afpUserNotAuth");
    EXPECT_STREQ(GetAFPErrorName(-5063), "afpSameNodeErr");
    EXPECT_STREQ(GetAFPErrorName(-5050), "unknown");
}

class SlowCommandTrackerTest : public LogFixture {};

TEST_F(SlowCommandTrackerTest, BucketsAreExclusiveAndSummariesComeOncePerInterval) {
    StartLog();
    SetDebugThreshold(eDebugCategory_AfpSession, eDebugLevel_Debug);
    SetDebugThreshold(eDebugCategory_FastBuffer, eDebugLevel_Debug);
    ResetServerSettingsToDefaults();
    gServerSettings.mSlowAFPCommandLogFrequency = 60;
    AfpCommandTracker tracker;
    const UINT64 start = 133000000000000000ULL;
    // Times count in units of 100 ns, so 10000 of them make one millisecond.
    const UINT64 ms = 10000;
    // 1000 ms counts in no bucket; 1001 over 1 s; 30001 only over 30 s.
    tracker.CommandCompletedAt(15, start, start + 1000 * ms, 7);
    tracker.CommandCompletedAt(15, start, start + 1001 * ms, 7);
    tracker.CommandCompletedAt(15, start, start + 5001 * ms, 7);
    tracker.CommandCompletedAt(15, start, start + 15001 * ms, 7);
    tracker.CommandCompletedAt(15, start, start + 30001 * ms, 7);
    // Five commands but only four bucket entries: the one of exactly 1000 ms is in the total
    // alone, and each of the others is counted just in the highest bucket it passed.
    const AfpCommandTracker::Entry entry = tracker.GetEntry(15);
    EXPECT_EQ(entry.mTotal, 5u);
    EXPECT_EQ(entry.mOver1Second, 1u);
    EXPECT_EQ(entry.mOver5Seconds, 1u);
    EXPECT_EQ(entry.mOver15Seconds, 1u);
    EXPECT_EQ(entry.mOver30Seconds, 1u);
    EXPECT_EQ(entry.mLongestMs, 30001u);
    // 10000 ms is not slow; 10001 is.
    tracker.CommandCompletedAt(16, start, start + 10000 * ms, 7);
    EXPECT_EQ(tracker.GetOver10SecondsCount(), 2u);  // the 15001 and 30001 of above
    tracker.CommandCompletedAt(16, start, start + 10001 * ms, 7);
    // This count spans command codes: two slow ones came from code 15 and one from code 16. The
    // longest time in the message below, 30001 ms, likewise belongs to code 15, while the 7 is the
    // last argument of the call.
    EXPECT_EQ(tracker.GetOver10SecondsCount(), 3u);
    const std::string log = LogText();
    EXPECT_NE(log.find("AFPGetSrvrParms command took 10001 ms to complete - 3 of 7 AFP commands have taken 10+ "
                       "seconds - longest was 30001 ms"),
              std::string::npos);
    // The first command wrote the first summary; within the interval no
    // other, after it one with the increases since.
    EXPECT_EQ(log.find("Since last logging"), std::string::npos);
    // 30 seconds is inside the 60 second interval set above, and 120 seconds is beyond it.
    tracker.CommandCompletedAt(16, start + 30 * k100nsPerSecond, start + 30 * k100nsPerSecond + ms, 7);
    EXPECT_EQ(LogText().find("Since last logging"), std::string::npos);
    tracker.CommandCompletedAt(16, start + 120 * k100nsPerSecond, start + 120 * k100nsPerSecond + ms, 7);
    const std::string later = LogText();
    EXPECT_NE(later.find("Since last logging"), std::string::npos);
    // Code 16 completed four times: 10000 ms, 10001 ms and two of 1 ms. The first two both fall in
    // the bucket over 5 seconds, and the command that triggers the summary is itself counted.
    EXPECT_NE(later.find("4 total, 0 over 1 sec, 2 over 5 sec, 0 over 15 sec, 0 over 30 sec [AFPGetSrvrParms]"),
              std::string::npos)
        << later;
}

}  // namespace
