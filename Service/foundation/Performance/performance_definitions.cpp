// The definition table of the server's performance objects and counters.
#include "Service/foundation/Performance/performance_definitions.h"

namespace {

// The default counter is recorded in the table only (every object's block
// names its first counter); the print queues keep the printing object's.
constexpr PerformanceDefinitionEntry Object(DWORD id, const char16_t* name, const char16_t* help, LONG maxInstances,
                                            LONG defaultCounter) {
    // The braces fill the entry by position, so their order has to follow the members of
    // PerformanceDefinitionEntry. The name length is 256 characters including the NUL, leaving 255
    // for the text, and it is 0 unless maxInstances is above zero: the object 200 passes 65536 and
    // gets 256, while the object 100 passes PERF_NO_INSTANCES, which is -1, and gets 0. The
    // counter count of 0, the next object of -1 and the block size of 0 are only starting values,
    // because the section object computes them in its own copy of the table. Scale and type stay
    // 0, as only counters use them.
    return {ePerfEntryKind_Object, id, name, help, PERF_DETAIL_NOVICE, defaultCounter, maxInstances,
            maxInstances > 0 ? 256u : 0u, 0, -1, 0, 0, 0, 0};
}

// The type tells the reader how to turn the stored number into the one it shows: a
// PERF_COUNTER_RAWCOUNT is shown as it is, while a PERF_COUNTER_COUNTER is the difference between
// two samples divided by the seconds between them, so its value in the section has to be a running
// total and not a rate. The scale is a power of ten that affects only how a graph is drawn: with
// -5, a rate of 1,000,000 bytes per second is plotted as 10. Leaving it out gives 0, which plots
// the value unchanged.
constexpr PerformanceDefinitionEntry Counter(DWORD id, const char16_t* name, const char16_t* help, DWORD type,
                                             LONG scale = 0) {
    // A counter entry holds no reference to its object; it belongs to the nearest object entry
    // above it in the table, which is why the position of each call below matters. The -1 for the
    // default counter and the zeros for the instance limits mark fields that only objects use.
    // Scale and type are passed in the opposite order to the members they fill: Counter(203, ...,
    // PERF_COUNTER_COUNTER, -5) stores -5 in mDefaultScale and 0x10410400 in mCounterType.
    return {ePerfEntryKind_Counter, id, name, help, PERF_DETAIL_NOVICE, -1, 0, 0, 0, -1, 0, 0, scale, type};
}

}  // namespace

// The extern declaration in the header gives this const array external linkage, and since that
// declaration carries no size, the end entry is what marks where the table stops. Ids must match
// PerfObject and PerfCounter, but text offsets come from the position, two per entry: the object
// 100 is entry 0 with offset 0, its 26 counters follow, and the object 200 is entry 27 with offset
// 54. Inserting a line therefore shifts the texts of everything after it. The counter 302 has to
// stay directly behind 301, because a reader takes a fraction's base from the next counter.
const PerformanceDefinitionEntry kQuorvantPerformanceDefinitions[] = {
    Object(100, u"Quorvant", u"Counters for Quorvant File Server", PERF_NO_INSTANCES, 101),
    Counter(101, u"Users (Total)",
            u"The number of currently-connected users, including users that are idle or sleeping",
            PERF_COUNTER_RAWCOUNT),
    Counter(102, u"Users (Idle)",
            u"The number of currently-connected users that have been idle for at least 10 minutes",
            PERF_COUNTER_RAWCOUNT),
    Counter(103, u"Users (Sleeping)", u"The number of currently-connected users that are sleeping",
            PERF_COUNTER_RAWCOUNT),
    Counter(104, u"Users (Active)",
            u"The number of currently-connected users that are active (neither idle or sleeping)",
            PERF_COUNTER_RAWCOUNT),
    Counter(105, u"Afp Commands Replied To", u"The number of afp commands replied to", PERF_COUNTER_RAWCOUNT),
    Counter(106, u"Afp Commands Replied To/sec", u"The number of afp commands replied to per second",
            PERF_COUNTER_COUNTER),
    Counter(107, u"Volumes (Total)", u"The number of Quorvant volumes", PERF_COUNTER_RAWCOUNT),
    Counter(108, u"Volumes (Offline)", u"The number of Quorvant volumes that are currently offline",
            PERF_COUNTER_RAWCOUNT),
    Counter(109, u"Volumes (Online)", u"The number of Quorvant volumes that are currently online",
            PERF_COUNTER_RAWCOUNT),
    Counter(110, u"User Disconnects",
            u"The number of times a user has disconnected from the server in an ungraceful manner",
            PERF_COUNTER_RAWCOUNT),
    Counter(111, u"Failed Logons",
            u"The number of times a user has failed to login because of an invalid password, username or Kerberos "
            u"ticket",
            PERF_COUNTER_RAWCOUNT),
    Counter(112, u"Reconnects", u"The number of times a user has reconnected to the server", PERF_COUNTER_RAWCOUNT),
    Counter(113, u"Max Files Open", u"The maximum number of file forks that have been open at any one time",
            PERF_COUNTER_RAWCOUNT),
    Counter(114, u"Max File Locks", u"The maximum number of files locks that have been in place at any one time",
            PERF_COUNTER_RAWCOUNT),
    Counter(115, u"Max Users (Active)", u"The maximum number of users that have been active at any one time",
            PERF_COUNTER_RAWCOUNT),
    Counter(116, u"Max Users (Idle)", u"The maximum number of users that have been idle at any one time",
            PERF_COUNTER_RAWCOUNT),
    Counter(117, u"Max Users (Sleeping)", u"The maximum number of users that have been sleeping at any one time",
            PERF_COUNTER_RAWCOUNT),
    Counter(118, u"Max Users (Total)", u"The maximum number of users logged-in at any one time",
            PERF_COUNTER_RAWCOUNT),
    Counter(119, u"Thread Pool Size", u"The total number of threads that are in the thread pool",
            PERF_COUNTER_RAWCOUNT),
    Counter(120, u"Thread Pool (Working)",
            u"The number of threads in the thread pool that were actively working at the time of sampling",
            PERF_COUNTER_RAWCOUNT),
    Counter(121, u"Thread Pool (Quiet)",
            u"The number of threads in the thread pool that have not done any work in over a minute",
            PERF_COUNTER_RAWCOUNT),
    Counter(122, u"Thread Pool (Stalled)",
            u"The number of threads in the thread pool that have been processing a task for more than one minute",
            PERF_COUNTER_RAWCOUNT),
    Counter(123, u"Max Thread Pool Size", u"The maximum number of threads in the thread pool at any one time",
            PERF_COUNTER_RAWCOUNT),
    Counter(124, u"Max Thread Pool (Working)",
            u"The maximum number of threads in the thread pool that were actively working at during any sample",
            PERF_COUNTER_RAWCOUNT),
    Counter(125, u"Users (Waiting For Reconnect)",
            u"The number of sessions representing connections that have been terminated but are waiting for users "
            u"to reconnect",
            PERF_COUNTER_RAWCOUNT),
    Counter(126, u"Max Users (Waiting For Reconnect)",
            u"The maximum number of sessions waiting for users to reconnect at any one time", PERF_COUNTER_RAWCOUNT),

    Object(200, u"Quorvant Users", u"Counters for Quorvant File Server Users", 65536, 201),
    Counter(201, u"Open Forks", u"Number of open forks", PERF_COUNTER_RAWCOUNT),
    Counter(202, u"File Locks", u"Number of file locks", PERF_COUNTER_RAWCOUNT),
    Counter(203, u"Bytes Received/sec", u"Number of bytes read from the network per second", PERF_COUNTER_COUNTER,
            -5),
    Counter(204, u"Bytes Transmitted/sec", u"Number of bytes sent on the network per second", PERF_COUNTER_COUNTER,
            -5),

    Object(300, u"Quorvant Volumes", u"Counters for Quorvant File Server Volumes", 4096, 301),
    Counter(301, u"Cache Hit Rate", u"The node table cache hit rate", PERF_RAW_FRACTION),
    Counter(302, u"Cache Hit Rate Base", u"The node table cache hit rate base", PERF_RAW_BASE),
    Counter(303, u"Bytes Read/sec", u"Number of bytes read from disk per second and returned to clients",
            PERF_COUNTER_COUNTER, -5),
    Counter(304, u"Bytes Written/sec", u"Number of bytes written from disk per second", PERF_COUNTER_COUNTER, -5),

    Object(400, u"Quorvant Printing", u"Counters for Quorvant Print Server", PERF_NO_INSTANCES, 401),
    Counter(401, u"Print Queues", u"The number of print queues", PERF_COUNTER_RAWCOUNT),
    Counter(402, u"Print Queues Online", u"The number of print queues currently online", PERF_COUNTER_RAWCOUNT),
    Counter(403, u"Print Queues Offline", u"The number of print queues currently offline", PERF_COUNTER_RAWCOUNT),
    Counter(404, u"Jobs Spooling", u"Current number of print jobs spooling", PERF_COUNTER_RAWCOUNT),
    Counter(405, u"Bytes Printed/sec", u"The number of bytes printed per second", PERF_COUNTER_COUNTER),

    Object(500, u"Quorvant Print Queues", u"Counters for Quorvant Print Queues", 65536, 401),
    Counter(501, u"Print Jobs Offline", u"The number of print jobs currently offline", PERF_COUNTER_RAWCOUNT),
    Counter(502, u"Job Errors", u"The number of print errors since Quorvant launch", PERF_COUNTER_RAWCOUNT),
    Counter(503, u"Total Jobs Printed", u"The total number of jobs printed since Quorvant launch",
            PERF_COUNTER_RAWCOUNT),
    Counter(504, u"Total Pages Printed", u"The total number of pages printed since Quorvant launch",
            PERF_COUNTER_RAWCOUNT),
    Counter(505, u"Is Queue Online", u"Indication if the queue is online - 1 if yes, 0 if no",
            PERF_COUNTER_RAWCOUNT),

    {ePerfEntryKind_End, 0, nullptr, nullptr, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0},
};
