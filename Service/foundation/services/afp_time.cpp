// AFP date conversions.
#include "Service/foundation/services/afp_time.h"

#include "Common/debug_log.h"
#include "platform/clock.h"

#include <atomic>

namespace {

constexpr INT64 kTicksPerSecond = 10000000LL;

// Signed, so that subtracting a later base gives a negative difference instead of wrapping.
INT64 FileTimeValue(const FILETIME& fileTime) { return static_cast<INT64>(FileTimeToUInt64(fileTime)); }

// The integer division drops the fraction toward zero: half a second before the AFP base and half
// a second after it both give 0. A signed 32-bit count reaches about 68 years either side of 2000.
AFPTime SecondsSinceAFPBase(INT64 fileTime) { return static_cast<AFPTime>((fileTime - kAFPBaseFileTime) / kTicksPerSecond); }

// Widens before multiplying, since the tick count soon exceeds 32 bits. Even the lowest AFP date
// gives a positive sum, so callers can cast it to UINT64.
INT64 AFPTimeToFileTimeValue(AFPTime afpTime) { return static_cast<INT64>(afpTime) * kTicksPerSecond + kAFPBaseFileTime; }

// The UNIX epoch as an AFP date, checked once at start-up.
struct AFPTimeBases {
    AFPTime mUNIXBaseTime;
    AFPTimeBases() : mUNIXBaseTime(static_cast<AFPTime>((kUNIXBaseFileTime - kAFPBaseFileTime) / kTicksPerSecond)) {
        // The difference of the bases is -9466848000000000 ticks, or -946684800 seconds; the
        // constant is that number's 32-bit two's complement pattern.
        ASSERT_LOG(static_cast<std::uint32_t>(mUNIXBaseTime) == 0xc792bc80);
    }
};

// A function-local static is built on first call, so this also works when another file's static
// initialiser asks before this file's own have run.
const AFPTimeBases& TimeBases() {
    static const AFPTimeBases sBases;
    return sBases;
}

// Forces the construction, and with it the check, during static initialisation even if nobody
// calls GetUNIXBaseTime.
const AFPTimeBases& sInitializeAFPTimeBases = TimeBases();

}  // namespace

AFPTime GetUNIXBaseTime() { return TimeBases().mUNIXBaseTime; }

AFPTime FileTimeToAFPTime(const FILETIME& fileTime) { return SecondsSinceAFPBase(FileTimeValue(fileTime)); }

DWORD AFPTimeToFileTime(AFPTime afpTime, FILETIME* fileTime) {
    *fileTime = UInt64ToFileTime(static_cast<UINT64>(AFPTimeToFileTimeValue(afpTime)));
    return fileTime->dwLowDateTime;
}

// The zone shift is applied to a FILETIME, so the date is widened, shifted and reduced again. In a
// zone one hour ahead of UTC, 0 becomes 3600.
AFPTime AFPTimeToLocalAFPTime(AFPTime afpTime) {
    const UINT64 local = FileTimeToLocalFileTime(static_cast<UINT64>(AFPTimeToFileTimeValue(afpTime)));
    return SecondsSinceAFPBase(static_cast<INT64>(local));
}

AFPTime LocalAFPTimeToAFPTime(AFPTime localAfpTime) {
    const UINT64 utc = LocalFileTimeToFileTime(static_cast<UINT64>(AFPTimeToFileTimeValue(localAfpTime)));
    return SecondsSinceAFPBase(static_cast<INT64>(utc));
}

AFPTime GetCurrentAFPTime(bool utc) {
    const UINT64 now = GetSystemTimeAsUInt64();
    return SecondsSinceAFPBase(static_cast<INT64>(utc ? now : FileTimeToLocalFileTime(now)));
}

INT64 GetLocalUNIXTime() {
    return (static_cast<INT64>(FileTimeToLocalFileTime(GetSystemTimeAsUInt64())) - kUNIXBaseFileTime) / kTicksPerSecond;
}

void AbsoluteTimeToLocalSystemTime(double absoluteSeconds, SYSTEMTIME* out) {
    // Scales to ticks before the cast so that fractions survive: 0.5 seconds becomes 5000000
    // ticks.
    const INT64 fileTime = static_cast<INT64>(absoluteSeconds * static_cast<double>(kTicksPerSecond)) +
                           kMacAbsoluteBaseFileTime;
    FileTimeToLocalSystemTime(static_cast<UINT64>(fileTime), out);
}

void GetTimeOfDay(AFPTimeOfDay* out) {
    // The anchor is taken once; later calls add the elapsed high-resolution
    // time to it.
    static const struct Anchor {
        std::uint64_t mMicroseconds;
        double mClock;
        Anchor()
            : mMicroseconds(static_cast<std::uint64_t>((static_cast<INT64>(GetSystemTimeAsUInt64()) - kUNIXBaseFileTime) / 10)),
              mClock(DebugLog::Microseconds()) {}
    } sAnchor;
    // The elapsed time passes through a signed integer because converting a negative double
    // straight to unsigned is undefined; a small step back then subtracts through wrap-around.
    const std::uint64_t now =
        sAnchor.mMicroseconds + static_cast<std::uint64_t>(static_cast<INT64>(DebugLog::Microseconds() - sAnchor.mClock));
    out->mSeconds = static_cast<std::uint32_t>(now / 1000000ULL);
    out->mMicroseconds = static_cast<std::uint32_t>(now % 1000000ULL);
}
