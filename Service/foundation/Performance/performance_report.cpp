// The four tuning accumulators and their XML report.
#include "Service/foundation/Performance/performance_report.h"

#include "Common/StCriticalSection.h"
#include "Service/foundation/services/xml_element_writers.h"

#include <atomic>
#include <string>

namespace {

// A pair of running sums under its own monitored lock.
struct Accumulator {
    CRITICAL_SECTION mLock;
    UINT64 mFirst = 0;   // total time, or bytes; guarded by mLock
    UINT64 mSecond = 0;  // count, or time; guarded by mLock

    // Both sums change under one hold of the lock, so `Copy` cannot see a time without its count,
    // or bytes without their time.
    void Add(UINT64 first, UINT64 second) {
        StCriticalSection lock(&mLock, __FILE__, __LINE__);
        mFirst += first;
        mSecond += second;
    }

    void Copy(UINT64* first, UINT64* second) {
        StCriticalSection lock(&mLock, __FILE__, __LINE__);
        *first = mFirst;
        *second = mSecond;
    }

    void Clear() {
        StCriticalSection lock(&mLock, __FILE__, __LINE__);
        mFirst = 0;
        mSecond = 0;
    }
};

struct Statistics {
    // Atomic because the feeding calls test it without taking an accumulator's lock.
    std::atomic<bool> mGather{true};
    Accumulator mNodeTableWait;
    Accumulator mNodeTableResolve;
    Accumulator mRead;
    Accumulator mWrite;
};

Statistics& Stats() {
    // Built on first use, which C++ makes thread-safe, and shared by all the functions below.
    static Statistics sStatistics;
    return sStatistics;
}

void GetTimeStatistics(Accumulator& accumulator, UINT64* total, UINT64* average, UINT64* count) {
    // Total and count come from one locked copy, so the average fits the pair returned with it.
    // The division drops the remainder: a total of 700 over 3 waits gives 233. A count of 0 gives
    // 0 instead of a division by zero.
    accumulator.Copy(total, count);
    *average = *count != 0 ? *total / *count : 0;
}

// Line breaks and tabs go only around the run of three elements; the total, average and count
// inside it come from a single copy of the accumulator.
void WriteTimeSection(WString& stream, const char16_t* tag, Accumulator& accumulator) {
    UINT64 total = 0, average = 0, count = 0;
    GetTimeStatistics(accumulator, &total, &average, &count);
    stream += u"\t\t<";
    stream += tag;
    stream += u">\n\t\t\t";
    WriteXMLElementUInt64(stream, u"total", total);
    WriteXMLElementUInt64(stream, u"avg", average);
    WriteXMLElementUInt64(stream, u"count", count);
    stream += u"\n\t\t</";
    stream += tag;
    stream += u">\n";
}

void WriteThroughputSection(WString& stream, const char16_t* tag, Accumulator& accumulator) {
    UINT64 bytes = 0, time = 0;
    accumulator.Copy(&bytes, &time);
    stream += u"\t\t<";
    stream += tag;
    stream += u">\n\t\t\t";
    WriteXMLElementUInt64(stream, u"bytes", bytes);
    WriteXMLElementUInt64(stream, u"time", time);
    // Times are in 100-nanosecond units, so 10,000,000 of them make a second: 5,000,000 bytes in
    // 2,500,000 units (a quarter second) give 20,000,000 bytes per second. Nothing recorded yet
    // means a time of 0, which must not reach the division.
    if (time != 0) {
        // Wide enough that terabytes moved over a long run do not wrap.
        const unsigned __int128 perSecond = static_cast<unsigned __int128>(bytes) * 10000000U / time;
        WriteXMLElementUInt64(stream, u"thruput", static_cast<UINT64>(perSecond));
    } else {
        // The element is written even without data, so the section keeps the same three children.
        WriteXMLElementLong(stream, u"thruput", 0);
    }
    stream += u"\n\t\t</";
    stream += tag;
    stream += u">\n";
}

}  // namespace

bool GetGatherPerformanceData() { return Stats().mGather.load(); }

void SetGatherPerformanceData(bool gather) { Stats().mGather.store(gather); }

void AddNodeTableWaitTime(UINT64 time) {
    // The flag is tested before the lock is taken, so switched-off gathering costs one atomic
    // load. A call that has already passed the test still adds its time after the flag is cleared.
    if (GetGatherPerformanceData()) {
        Stats().mNodeTableWait.Add(time, 1);
    }
}

void AddNodeTableResolveTime(UINT64 time) {
    if (GetGatherPerformanceData()) {
        Stats().mNodeTableResolve.Add(time, 1);
    }
}

void AddReadThroughput(UINT64 bytes, UINT64 time) {
    if (GetGatherPerformanceData()) {
        // Here the first sum is the bytes and the second the time, whereas the node table
        // accumulators keep time first and a count second. Readers must copy them out in the same
        // order.
        Stats().mRead.Add(bytes, time);
    }
}

void AddWriteThroughput(UINT64 bytes, UINT64 time) {
    if (GetGatherPerformanceData()) {
        Stats().mWrite.Add(bytes, time);
    }
}

void GetNodeTableWaitTime(UINT64* total, UINT64* average, UINT64* count) {
    GetTimeStatistics(Stats().mNodeTableWait, total, average, count);
}

void GetNodeTableResolveTime(UINT64* total, UINT64* average, UINT64* count) {
    GetTimeStatistics(Stats().mNodeTableResolve, total, average, count);
}

void GetReadThroughput(UINT64* bytes, UINT64* time) { Stats().mRead.Copy(bytes, time); }

void GetWriteThroughput(UINT64* bytes, UINT64* time) { Stats().mWrite.Copy(bytes, time); }

void WriteXMLElementUInt64(WString& stream, const char16_t* tag, UINT64 value) {
    // Goes through a decimal string, so the whole unsigned 64-bit range is written without a sign.
    WriteXMLElementString(stream, tag, Utf8ToUtf16(std::to_string(value)));
}

void GetPerformanceInfoXML(WString* report) {
    Statistics& stats = Stats();
    // The text is built locally and replaces whatever `*report` held, rather than being appended
    // to it.
    WString stream = u"<xml>\n\t<quorvantperformanceinfo>\n";
    WriteTimeSection(stream, u"nodetablewaittime", stats.mNodeTableWait);
    WriteTimeSection(stream, u"nodetableresolvetime", stats.mNodeTableResolve);
    WriteThroughputSection(stream, u"readthruput", stats.mRead);
    WriteThroughputSection(stream, u"writethruput", stats.mWrite);
    stream += u"\t</quorvantperformanceinfo>\n</xml>\n";
    *report = stream;
}

void ResetPerformanceStatisticsForTesting() {
    Statistics& stats = Stats();
    // Gathering is switched on whatever its earlier state. The accumulators are then cleared one
    // by one, so a thread feeding them meanwhile can leave a non-zero sum.
    stats.mGather.store(true);
    stats.mNodeTableWait.Clear();
    stats.mNodeTableResolve.Clear();
    stats.mRead.Clear();
    stats.mWrite.Clear();
}
