// The performance data helper: queries of named counters, sampled together
// and read as formatted values, with the calls and status codes of the
// Windows helper. The figures come from /proc.
//
// Counter paths have the form "\Object(Instance)\Counter" or
// "\Object\Counter". Known objects and counters:
//   \Process(<name>)\  % Processor Time, % User Time, % Privileged Time,
//       Handle Count (open descriptors), Thread Count, Working Set,
//       Working Set Peak, Virtual Bytes, Page Faults/sec, ID Process,
//       IO Read Operations/sec, IO Write Operations/sec,
//       IO Read Bytes/sec, IO Write Bytes/sec
//   \Processor(_Total)\% Processor Time
//   \Memory\  Available Bytes, Available MBytes, Committed Bytes
// A process instance is this process when its name is the one given to
// `PdhSetSelfInstanceName` (the service name) or this program's own name;
// any other name is the process of that program name found when the counter
// is added.
//
// Rates and percentages need two samples: until the query has collected
// twice they answer PDH_CSTATUS_INVALID_DATA. Percentages of a process are
// of one processor (a process busy on every processor of a four-processor
// machine shows 400) and are capped at 100 unless PDH_FMT_NOCAP100 is asked.
//
// Errors: PdhAddCounterA answers PDH_CSTATUS_BAD_COUNTERNAME for a path it
// cannot parse, PDH_CSTATUS_NO_OBJECT or PDH_CSTATUS_NO_COUNTER for an
// unknown object or counter; PdhCollectQueryData answers PDH_NO_DATA for a
// query without counters; the value calls answer PDH_INVALID_DATA (with the
// counter's own status in CStatus) when the counter has no valid value, for
// instance PDH_CSTATUS_NO_INSTANCE when its process does not exist. Bad
// handles answer PDH_INVALID_HANDLE. Queries are not shared between threads.
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <string>

using PDH_STATUS = LONG;

struct PdhQuery;
struct PdhCounter;
using PDH_HQUERY = PdhQuery*;
using PDH_HCOUNTER = PdhCounter*;

constexpr PDH_STATUS PDH_CSTATUS_VALID_DATA = 0;
constexpr PDH_STATUS PDH_CSTATUS_NO_INSTANCE = static_cast<PDH_STATUS>(0x800007D1u);
constexpr PDH_STATUS PDH_NO_DATA = static_cast<PDH_STATUS>(0x800007D5u);
constexpr PDH_STATUS PDH_CSTATUS_NO_OBJECT = static_cast<PDH_STATUS>(0xC0000BB8u);
constexpr PDH_STATUS PDH_CSTATUS_NO_COUNTER = static_cast<PDH_STATUS>(0xC0000BB9u);
constexpr PDH_STATUS PDH_CSTATUS_INVALID_DATA = static_cast<PDH_STATUS>(0xC0000BBAu);
constexpr PDH_STATUS PDH_INVALID_HANDLE = static_cast<PDH_STATUS>(0xC0000BBCu);
constexpr PDH_STATUS PDH_INVALID_ARGUMENT = static_cast<PDH_STATUS>(0xC0000BBDu);
constexpr PDH_STATUS PDH_CSTATUS_BAD_COUNTERNAME = static_cast<PDH_STATUS>(0xC0000BC0u);
constexpr PDH_STATUS PDH_INVALID_DATA = static_cast<PDH_STATUS>(0xC0000BC6u);

// The helper's version as PdhGetDllVersion reports it.
constexpr DWORD PDH_VERSION = 0x503;

constexpr DWORD PDH_FMT_LONG = 0x00000100;
constexpr DWORD PDH_FMT_DOUBLE = 0x00000200;
constexpr DWORD PDH_FMT_LARGE = 0x00000400;
constexpr DWORD PDH_FMT_NOCAP100 = 0x00008000;

struct PDH_FMT_COUNTERVALUE {
    DWORD CStatus = 0;
    LONG longValue = 0;
    double doubleValue = 0;
    INT64 largeValue = 0;
};

struct PDH_RAW_COUNTER {
    DWORD CStatus = 0;
    FILETIME TimeStamp{};
    INT64 FirstValue = 0;   // the figure (a count, or a total for rates)
    INT64 SecondValue = 0;  // for rates: the time base of the sample (100 ns)
    DWORD MultiCount = 1;
};

PDH_STATUS PdhGetDllVersion(DWORD* version);
PDH_STATUS PdhOpenQueryA(const char* dataSource, std::uintptr_t userData, PDH_HQUERY* query);
PDH_STATUS PdhAddCounterA(PDH_HQUERY query, const char* path, std::uintptr_t userData, PDH_HCOUNTER* counter);
PDH_STATUS PdhCollectQueryData(PDH_HQUERY query);
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, DWORD* type,
                                       PDH_FMT_COUNTERVALUE* value);
PDH_STATUS PdhGetRawCounterValue(PDH_HCOUNTER counter, DWORD* type, PDH_RAW_COUNTER* value);
// Closes the query and frees its counters.
PDH_STATUS PdhCloseQuery(PDH_HQUERY query);

// The process instance name that stands for this process.
void PdhSetSelfInstanceName(const std::string& name);
