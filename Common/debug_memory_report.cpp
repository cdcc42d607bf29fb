// The memory report of the debug log: machine memory load, the process's
// address space by state and kind, physical, commit and virtual totals.
#include "Common/debug_log.h"
#include "platform/system_info.h"

#include <cstdio>

// Reads the machine's memory status and the process's address space usage once each, then prints
// both as a block of MB figures in a fixed buffer. The text has several lines but no newline at
// its end, so the caller adds one. DebugOut logs it after the log has wrapped.
std::string BuildMemoryReport() {
    // The divisor is a double, so 1572864 bytes print as 1.500 instead of being cut to 1.
    constexpr double kMB = 1048576.0;
    MemoryStatus memory;
    GetMemoryStatus(&memory);
    AddressSpaceUsage space;
    GetAddressSpaceUsage(&space);

    char report[kDebugMessageSize];
    // The arguments must stay in the order of the labels. Used figures are total minus available.
    std::snprintf(report, sizeof report,
                  "Server Memory (MBs): (current memory load %u%%)\n"
                  "\t\t\tFREE:             =%9.3f\n"
                  "\t\t\tCOMMITTED: private=%9.3f, mapped=%9.3f, image=%9.3f\n"
                  "\t\t\tRESERVED:  private=%9.3f, mapped=%9.3f, image=%9.3f\n"
                  "\t\t\tPHYSICAL:     used=%9.3f,  total=%9.3f\n"
                  "\t\t\tPAGEFILE:     used=%9.3f,  total=%9.3f\n"
                  "\t\t\tVIRTUAL:      used=%9.3f,  total=%9.3f\n"
                  "\t\t\tWORKINGSET:    min=%9.3f,    max=%9.3f",
                  memory.mMemoryLoad, space.mFree / kMB, space.mCommittedPrivate / kMB, space.mCommittedMapped / kMB,
                  space.mCommittedImage / kMB, space.mReservedPrivate / kMB, space.mReservedMapped / kMB,
                  space.mReservedImage / kMB, (memory.mTotalPhys - memory.mAvailPhys) / kMB, memory.mTotalPhys / kMB,
                  (memory.mTotalPageFile - memory.mAvailPageFile) / kMB, memory.mTotalPageFile / kMB,
                  (memory.mTotalVirtual - memory.mAvailVirtual) / kMB, memory.mTotalVirtual / kMB, 0.0, 0.0);
    return report;
}
