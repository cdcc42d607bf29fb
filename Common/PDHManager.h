// Per-process performance counters for the debug log's status block.
// The counters are configured as (display name, counter path) pairs; the
// line is written only when ServerLogsPerformanceStats is on.
#pragma once

void StartProcessCounters();
void WriteProcessCounters();
void StopProcessCounters();
