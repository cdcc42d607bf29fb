// The checks of the service's own files that come before anything is read
// from them, for every command of the executable: the folders it writes
// (not read-only, not full, writable by its account), the event log (a
// damaged one is moved aside and replaced, Common/event_log.h) and the
// registry store (its owner and mode, and that it is whole: a damaged or
// empty store is never written into, so that nothing hides what was lost).
//
// A failure names its cause and its fix on standard error, in the log
// where one can be written and in an event where the event store works.
#pragma once

#include "platform/win_types.h"

class ServiceQVNService;

// The free space each of the service's folders must have for a start.
constexpr UINT64 kMinimumFreeSpaceForStart = 8 * 1024 * 1024;

// True when the process may go on; false after the failure was reported.
bool CheckServiceFilesAtStart(ServiceQVNService& service);
