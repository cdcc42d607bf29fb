// The debug log's file: the start-up log, the service log, the size limit
// (wrap or spool) and dated copies (CopyDebugLog). One DebugLog object per
// process; while it exists, logging is on.
//
// Files live under <root>/var/log/quorvant/ (the folder that stands for the
// executable's folder). Copies and spooled logs get dated names in the
// log's folder. Everything here runs under the log lock.
#pragma once

#include "platform/seam.h"
#include "Common/debug_out.h"
#include "platform/text.h"

#include <string>

class DebugLog {
public:
    DebugLog();
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // The microsecond clock: NT system time until the calibration thread
    // has measured the time-stamp counter, then the counter.
    static double Microseconds();
    static double NTQueryMicroseconds();
    static double AsmMicroseconds();

    // The log core's own Logger: WARN and above go to
    // DoDebugOutFromWithinDebugOut as they stand.
    class DebugOutFromWithinDebugOutLogger : public Logger {
    public:
        void log(const char* file, LONG line, const char* text, LONG level) override;
    };
};

void OpenStartupDebugLog();
void OpenServiceDebugLog(const WString& serviceName);
void CloseDebugLog();
void CopyDebugLog(const WString& reason);
std::string GetStartupLogFolder();
// The full name of the log OpenServiceDebugLog opens for `serviceName`.
std::string GetServiceDebugLogPath(const WString& serviceName);

// The path of the open log ("" when none is open).
std::string GetDebugLogPath();
bool IsDebugLogOpen();

// The executable runs several services, each with its own name: dated
// copies then carry the service name. Set by the service object.
void SetDebugLogServiceNaming(const WString& serviceName, bool severalServicesMode);

// Called after a wrap or spool so that each log section starts with the
// configuration: the service object installs itself while it exists
// (Installed<DebugLogSettingsReporter>, platform/seam.h) and logs every
// setting without rereading. The default reports nothing.
class DebugLogSettingsReporter {
public:
    virtual ~DebugLogSettingsReporter() = default;
    virtual void ReportSettings();
    static DebugLogSettingsReporter& Default();
};

// The memory report written after "LOG STARTED", after a wrap or spool and
// in every time stamp block.
std::string BuildMemoryReport();
