// The service executable's connections of the seams that lower modules
// leave open: the service object's hooks (settings reader, Windows version
// line, Bonjour), the IPv6 query of the interface filters, the performance
// counter list of the log's process counters, the runtime's hooks
// (thread-pool counters, sleeping users, bytes printed, program version,
// print mapping size), the
// service-state query of the host's service list, and the status-report
// sources of the debug log's time stamp (the timing wheel, the file and
// print pools, the block pools), which follow the objects as the server
// body makes and deletes them.
#pragma once

#include "Common/debug_status_reports.h"

class BlockPool;
class CThreadPool;
class CTimingWheel;

// Once, at process start, before the service object initialises.
void InstallServiceWiring();

// What the status reports read (null: the source reports zeros). A source
// is never called with an object that is being deleted: set null first.
void PublishFileThreadPool(CThreadPool* pool);
void PublishPrintThreadPool(CThreadPool* pool);
void PublishTimingWheel(CTimingWheel* wheel);
void PublishBlockPool(StatusBlockPool which, const BlockPool* pool);
