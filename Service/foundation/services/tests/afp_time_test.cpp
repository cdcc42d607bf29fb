// AFP dates: the fixed points, truncation, and local time checked against
// the system's own `date` under a time zone with daylight saving.
#include "Service/foundation/services/afp_time.h"
#include "platform/clock.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

FILETIME At(INT64 fileTime) { return UInt64ToFileTime(static_cast<UINT64>(fileTime)); }

TEST(AFPTime, FixedPointsAndTruncation) {
    struct Case {
        INT64 fileTime;
        AFPTime afpTime;
    } cases[] = {
        {kUNIXBaseFileTime, -946684800},
        {kAFPBaseFileTime, 0},
        {kAFPBaseFileTime + 9999999, 0},       // 2000-01-01 00:00:00.9999999
        {kAFPBaseFileTime - 5000000, 0},       // 1999-12-31 23:59:59.5, toward zero
        {kAFPBaseFileTime - 10000000, -1},
        {kMacAbsoluteBaseFileTime, 31622400},  // 2001-01-01: 2000 was a leap year
        {kAFPBaseFileTime + 2147483647LL * 10000000, 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeToAFPTime(At(c.fileTime)), c.afpTime) << c.fileTime;
    }
    EXPECT_EQ(GetUNIXBaseTime(), -946684800);
    EXPECT_EQ(static_cast<std::uint32_t>(GetUNIXBaseTime()), 0xC792BC80u);
}

TEST(AFPTime, FileTimesOfAFPDatesRoundTrip) {
    FILETIME fileTime;
    EXPECT_EQ(AFPTimeToFileTime(0, &fileTime), 0x256D4000u);
    EXPECT_EQ(FileTimeToUInt64(fileTime), 125911584000000000ULL);
    AFPTimeToFileTime(-946684800, &fileTime);
    EXPECT_EQ(FileTimeToUInt64(fileTime), 116444736000000000ULL);
    for (AFPTime t : {0, 1, -1, 123456789, -2147483647 - 1, 2147483647}) {
        AFPTimeToFileTime(t, &fileTime);
        EXPECT_EQ(FileTimeToAFPTime(fileTime), t);
    }
}

// The local wall-clock time of a UNIX instant, by the system's `date`, as
// seconds since 2000 counted as if that wall-clock time were UTC.
AFPTime LocalAFPTimeByDate(long long unixSeconds) {
    std::string text;
    RunProgram({"date", "-d", "@" + std::to_string(unixSeconds), "+%Y-%m-%dT%H:%M:%S"}, &text,
               ProgramOptions().Environment("TZ=Europe/Berlin"));
    if (text.empty()) {
        return 0;
    }
    std::tm tm{};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return static_cast<AFPTime>(timegm(&tm) - 946684800);
}

class BerlinTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        mHadTz = tz != nullptr;
        mTz = tz != nullptr ? tz : "";
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        mHadTz ? setenv("TZ", mTz.c_str(), 1) : unsetenv("TZ");
        tzset();
    }
    bool mHadTz = false;
    std::string mTz;
};

TEST_F(BerlinTime, LocalDatesAgreeWithDateAcrossDaylightSaving) {
    // Around the spring (2026-03-29 01:00 UTC) and autumn (2026-10-25 01:00
    // UTC) changes, and a plain winter and summer day.
    const long long instants[] = {1774745999, 1774746000, 1774749600, 1792889999, 1792890000,
                                  1792893600, 1767225600, 1782864000};
    for (long long unixSeconds : instants) {
        const AFPTime utc = static_cast<AFPTime>(unixSeconds - 946684800);
        const AFPTime local = AFPTimeToLocalAFPTime(utc);
        EXPECT_EQ(local, LocalAFPTimeByDate(unixSeconds)) << unixSeconds;
        // Back again, except for the repeated hour of the autumn change.
        if (unixSeconds < 1792886400 || unixSeconds >= 1792893600) {
            EXPECT_EQ(LocalAFPTimeToAFPTime(local), utc) << unixSeconds;
        }
    }
}

TEST(AFPTime, TimeOfDayFollowsTheClock) {
    AFPTimeOfDay first{}, second{};
    GetTimeOfDay(&first);
    GetTimeOfDay(&second);
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_LE(std::llabs(static_cast<long long>(first.mSeconds) - now), 2);
    EXPECT_LT(first.mMicroseconds, 1000000u);
    EXPECT_GE(static_cast<unsigned long long>(second.mSeconds) * 1000000 + second.mMicroseconds,
              static_cast<unsigned long long>(first.mSeconds) * 1000000 + first.mMicroseconds);
}

}  // namespace
