// The three event-log writers and the logger they report through.
#include "Common/event_log.h"

#include "Common/StImpersonator.h"
#include "Common/log_entry_points.h"
#include "platform/event_store.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Formats administrator messages and reports them to the event log as the service. The three
// writers cut the text to kEventMessageSize - 1 characters and hand it to ReportAsService, which
// registers the source under its current name for each event. They put the caller's last error
// back afterwards, so an event can be written in the middle of error handling. At service start,
// PrepareEventLogAtStart opens the store and uses the same path to report a problem with it.
std::mutex sSourceMutex;
std::string sEventSourceName = "Quorvant";  // guarded by sSourceMutex

template <typename String>
void ReplacePercentBeforeDigitIn(String& text) {
    // The bound i + 1 keeps the look-ahead inside the text and holds for an empty one. "50%1"
    // becomes "50-1", "%%1" becomes "%-1", and a percent sign at the end stays.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            text[i] = '-';
        }
    }
}

// Reports one event as the service. Returns false when the event could not
// be written (after the source was registered).
bool ReportAsService(WORD type, WORD category, const WString& text, const void* data, DWORD dataSize,
                     bool* registered) {
    DebugOutLogger logger;
    // The order of these locals matters: they are destroyed in reverse, so the source goes while
    // the impersonation scope still stands, and the logger outlives the scope that uses it.
    StImpersonator asService(logger, __FILE__, __LINE__);
    std::unique_ptr<EventSource> source = EventSource::Register(GetEventSourceName());
    *registered = source != nullptr;
    if (!source) {
        return false;
    }
    return source->Report(type, category, EventIdForType(type), text, data, dataSize);
}

}  // namespace

DWORD EventIdForType(WORD type) {
    switch (type) {
    case EVENTLOG_SUCCESS: return kEventIdSuccess;
    case EVENTLOG_WARNING_TYPE: return kEventIdWarning;
    case EVENTLOG_INFORMATION_TYPE: return kEventIdInformation;
    default: return kEventIdError;
    }
}

void ReplacePercentBeforeDigit(std::string& text) { ReplacePercentBeforeDigitIn(text); }

void ReplacePercentBeforeDigit(WString& text) { ReplacePercentBeforeDigitIn(text); }

void SetEventSourceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(sSourceMutex);
    sEventSourceName = name;
}

std::string GetEventSourceName() {
    std::lock_guard<std::mutex> lock(sSourceMutex);
    return sEventSourceName;
}

void AddMessageToEventLogA(WORD type, const char* format, ...) {
    char message[kEventMessageSize];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message[kEventMessageSize - 1] = '\0';
    std::string text = message;
    ReplacePercentBeforeDigit(text);
    const DWORD savedError = GetLastError();
    bool registered = false;
    // The call must stay left of &&, because it sets registered. Only a report that fails after
    // registration is logged; a failed registration passes silently.
    if (!ReportAsService(type, eEventCategory_None, Utf8ToUtf16(text), nullptr, 0, &registered) && registered) {
        QVLOG(Main, Warn, "AddMessageToEventLogA() ReportEvent()failed, error = %u\n", GetLastError());
    }
    SetLastError(savedError);
}

void AddMessageToEventLogW(WORD type, const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    WString text = FormatWV(format, args, kEventMessageSize - 1);
    va_end(args);
    ReplacePercentBeforeDigit(text);
    const DWORD savedError = GetLastError();
    bool registered = false;
    ReportAsService(type, eEventCategory_None, text, nullptr, 0, &registered);
    SetLastError(savedError);
}

void AddMessageWithDataToEventLogW(WORD type, WORD category, const void* data, DWORD dataSize,
                                   const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    const WString text = FormatWV(format, args, kEventMessageSize - 1);
    va_end(args);
    const DWORD savedError = GetLastError();
    bool registered = false;
    ReportAsService(type, category, text, data, dataSize, &registered);
    SetLastError(savedError);
}

void PrepareEventLogAtStart() {
    const std::string path = EventStore::DefaultPath();
    EventStoreRepair repair;
    const DWORD error = PrepareEventStore(path, &repair);
    std::string text;
    // A replaced store is tested before the error code, so its message wins when both are set. An
    // empty mMovedTo means that the old log is still in place and no new one was started.
    if (repair.mReplaced && !repair.mMovedTo.empty()) {
        text = "The event log '" + path + "' could not be used: " + repair.mProblem + ". It was moved to '" +
               repair.mMovedTo + "' and a new event log was started; events also go to syslog.";
    } else if (repair.mReplaced) {
        text = "The event log '" + path + "' cannot be used: " + repair.mProblem +
               ", and it could not be moved aside: events go to syslog only. Move it away and start the service "
               "again.";
    } else if (error != ERROR_SUCCESS) {
        text = "The event log '" + path + "' cannot be opened (error " + std::to_string(error) +
               "): events go to syslog only.";
    } else {
        return;
    }
    QVLOG(Main, Error, "%s\n", text.c_str());
    std::fprintf(stderr, "Quorvant: %s\n", text.c_str());
    // This must follow PrepareEventStore, so that the event can land in the new log. The "%s"
    // keeps percent signs in the path from being read as a format, though the writer still turns
    // "%1" into "-1" in the event.
    AddMessageToEventLogA(EVENTLOG_WARNING_TYPE, "%s", text.c_str());
}

void DebugOutLogger::log(const char*, LONG, const char* text, LONG level) {
    if (IsDebugLevelEnabled(eDebugCategory_Main, level)) {
        LogMainAtLevel(level, "%s", text);
    }
}
