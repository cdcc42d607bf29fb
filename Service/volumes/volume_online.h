// The volumes' shared state around the on-line switch: the stop event that
// ends the pruning thread and node-table re-sizing at service stop, the
// re-sizing of every on-line volume's node table, and reading one DWORD
// of the Volumes key (the per-volume "<name>_NodeTableSize" and
// "<name>_NotificationBuffer" values).
#pragma once

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

// The largest custom node-table size: the byte count must fit in 32 bits.
constexpr DWORD kMaxCustomNodeTableSizeMB = 4095;

// Manual reset; set by the service stop, reset by the next load.
Event& GetVolumesStopEvent();
// Re-sizes the node table of every on-line volume to its budget, under
// the list lock; nothing once the stop event is set.
void ResizeAllNodeTables();
// A REG_DWORD value of the Volumes key; false when the key or the value
// is missing or of another type.
bool ReadVolumesKeyDWORD(const WString& valueName, DWORD* value);
