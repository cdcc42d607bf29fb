// The performance statistics report: four running statistics for tuning
// (how long callers waited for a volume's node table, how long node
// resolution took, and how many bytes were read and written in how much
// time), returned to the administration program as a small XML text.
//
// Times are in 100-nanosecond units. The catalog and fork code feed the
// accumulators through the Add... calls, which count only while the gather
// flag (the setting GatherPerformanceData, default on) is set; until that
// code calls them the report shows zeros. Each accumulator has its own
// lock, held only for the copy or the update: the report is not one
// consistent snapshot across the four.
//
// Report (no line breaks inside the element runs):
//   <xml>
//   	<quorvantperformanceinfo>
//   		<nodetablewaittime>
//   			<total>..</total><avg>..</avg><count>..</count>
//   		</nodetablewaittime>
//   		<nodetableresolvetime> ... </nodetableresolvetime>
//   		<readthruput>
//   			<bytes>..</bytes><time>..</time><thruput>..</thruput>
//   		</readthruput>
//   		<writethruput> ... </writethruput>
//   	</quorvantperformanceinfo>
//   </xml>
// with thruput = bytes * 10,000,000 / time (bytes per second), 0 when the
// time is 0.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

bool GetGatherPerformanceData();
void SetGatherPerformanceData(bool gather);

// Feeding: one wait or resolution that took `time`; `bytes` moved in `time`.
void AddNodeTableWaitTime(UINT64 time);
void AddNodeTableResolveTime(UINT64 time);
void AddReadThroughput(UINT64 bytes, UINT64 time);
void AddWriteThroughput(UINT64 bytes, UINT64 time);

// average = total / count (0 when the count is 0).
void GetNodeTableWaitTime(UINT64* total, UINT64* average, UINT64* count);
void GetNodeTableResolveTime(UINT64* total, UINT64* average, UINT64* count);
void GetReadThroughput(UINT64* bytes, UINT64* time);
void GetWriteThroughput(UINT64* bytes, UINT64* time);

void GetPerformanceInfoXML(WString* report);

// The element with the value in unsigned decimal.
void WriteXMLElementUInt64(WString& stream, const char16_t* tag, UINT64 value);

// Zeroes the accumulators and sets the gather flag (tests).
void ResetPerformanceStatisticsForTesting();
