// The server's performance objects and counters: their ids (which every
// subsystem counts with), and the definition table from which the shared
// counter section and the counter texts are built.
//
// The table is the contract with the outside reader of the section: its
// order fixes every offset in the section and every text index, so entries
// are only ever appended to an object's end by a new section version.
#pragma once

#include "platform/win_types.h"

// Objects. The Users, Volumes and Print Queues objects have instances (one
// per user session, volume and queue, plus a "_Total" instance each).
enum PerfObject : DWORD {
    ePerfObject_Server = 100,
    ePerfObject_Users = 200,
    ePerfObject_Volumes = 300,
    ePerfObject_Printing = 400,
    ePerfObject_PrintQueues = 500,
};

// Counters, by object. "Max" counters hold the largest value their current
// value has reached.
enum PerfCounter : DWORD {
    ePerfCounter_UsersTotal = 101,
    ePerfCounter_UsersIdle = 102,
    ePerfCounter_UsersSleeping = 103,
    ePerfCounter_UsersActive = 104,
    ePerfCounter_AfpCommandsRepliedTo = 105,
    ePerfCounter_AfpCommandsRepliedToPerSec = 106,
    ePerfCounter_VolumesTotal = 107,
    ePerfCounter_VolumesOffline = 108,
    ePerfCounter_VolumesOnline = 109,
    ePerfCounter_UserDisconnects = 110,
    ePerfCounter_FailedLogons = 111,
    ePerfCounter_Reconnects = 112,
    ePerfCounter_MaxFilesOpen = 113,
    ePerfCounter_MaxFileLocks = 114,
    ePerfCounter_MaxUsersActive = 115,
    ePerfCounter_MaxUsersIdle = 116,
    ePerfCounter_MaxUsersSleeping = 117,
    ePerfCounter_MaxUsersTotal = 118,
    ePerfCounter_ThreadPoolSize = 119,
    ePerfCounter_ThreadPoolWorking = 120,
    ePerfCounter_ThreadPoolQuiet = 121,
    ePerfCounter_ThreadPoolStalled = 122,
    ePerfCounter_MaxThreadPoolSize = 123,
    ePerfCounter_MaxThreadPoolWorking = 124,
    ePerfCounter_UsersWaitingForReconnect = 125,
    ePerfCounter_MaxUsersWaitingForReconnect = 126,

    ePerfCounter_OpenForks = 201,
    ePerfCounter_FileLocks = 202,
    ePerfCounter_BytesReceivedPerSec = 203,
    ePerfCounter_BytesTransmittedPerSec = 204,

    ePerfCounter_CacheHitRate = 301,
    ePerfCounter_CacheHitRateBase = 302,
    ePerfCounter_BytesReadPerSec = 303,
    ePerfCounter_BytesWrittenPerSec = 304,

    ePerfCounter_PrintQueues = 401,
    ePerfCounter_PrintQueuesOnline = 402,
    ePerfCounter_PrintQueuesOffline = 403,
    ePerfCounter_JobsSpooling = 404,
    ePerfCounter_BytesPrintedPerSec = 405,

    ePerfCounter_PrintJobsOffline = 501,
    ePerfCounter_JobErrors = 502,
    ePerfCounter_TotalJobsPrinted = 503,
    ePerfCounter_TotalPagesPrinted = 504,
    ePerfCounter_IsQueueOnline = 505,
};

enum PerfEntryKind : DWORD {
    ePerfEntryKind_End = 0,
    ePerfEntryKind_Object = 1,
    ePerfEntryKind_Counter = 2,
};

// Counter types of the reader's format.
constexpr DWORD PERF_COUNTER_RAWCOUNT = 0x00010000;
constexpr DWORD PERF_COUNTER_COUNTER = 0x10410400;
constexpr DWORD PERF_RAW_FRACTION = 0x20020400;
constexpr DWORD PERF_RAW_BASE = 0x40030403;
constexpr DWORD PERF_DETAIL_NOVICE = 100;
constexpr LONG PERF_NO_INSTANCES = -1;
constexpr LONG PERF_NO_UNIQUE_ID = -1;

// One entry of the definition table. The computed fields are filled in by
// the section object from its own copy of the table.
struct PerformanceDefinitionEntry {
    DWORD mKind;
    DWORD mId;
    const char16_t* mName;
    const char16_t* mHelp;
    DWORD mDetailLevel;
    LONG mDefaultCounter;          // objects: their first counter's id; counters: -1
    LONG mMaxInstances;            // objects: -1 without instances; counters: 0
    DWORD mMaxInstanceNameLength;  // objects with instances: characters, with the NUL
    DWORD mCounterCount;           // computed: counters that follow an object
    LONG mNextObject;              // computed: table index of the next object, -1 for the last
    UINT64 mBlockSize;             // computed: the object's block in the section
    DWORD mReserved;               // always 0
    LONG mDefaultScale;            // counters
    DWORD mCounterType;            // counters
};

// The server's table, ended by an entry of kind ePerfEntryKind_End.
extern const PerformanceDefinitionEntry kQuorvantPerformanceDefinitions[];

// The product name and the version that name the section and the texts.
constexpr const char16_t* kPerformanceProductName = u"Quorvant";
constexpr const char* kPerformanceSectionVersion = "v6.0.0.1";
