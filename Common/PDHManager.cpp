// Per-process counters of the status block. Until the counter list and its
// reader exist, the server logs no counter line (as with the setting off).
#include "Common/PDHManager.h"

void StartProcessCounters() {}

void WriteProcessCounters() {}

void StopProcessCounters() {}
