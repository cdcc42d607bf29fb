// The event-log writers: administrator messages that every subsystem writes
// to the event log under the service's event source (and, mirrored, to
// syslog). Callable from any thread; a thread serving an AFP user writes
// as the service.
//
// The event identifier follows the type: success 4, information 0x40000003,
// warning 0x80000002, anything else (errors) 0xC0000001. A percent sign
// directly followed by a digit is written as a dash in the two plain
// writers, so that a viewer never takes it for an insertion.
#pragma once

#include "Common/debug_out.h"
#include "platform/text.h"

#include <string>

constexpr DWORD kEventIdSuccess = 4;
constexpr DWORD kEventIdInformation = 0x40000003;
constexpr DWORD kEventIdWarning = 0x80000002;
constexpr DWORD kEventIdError = 0xC0000001;

enum EventCategory : WORD {
    eEventCategory_None = 0,
    eEventCategory_Server = 1,
    eEventCategory_Printing = 2,
};

constexpr std::size_t kEventMessageSize = 2048;

void AddMessageToEventLogA(WORD type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AddMessageToEventLogW(WORD type, const char16_t* format, ...);
void AddMessageWithDataToEventLogW(WORD type, WORD category, const void* data, DWORD dataSize,
                                   const char16_t* format, ...);

// The service's event source name ("Quorvant", or "Quorvant (name)" when
// several services run from this executable), set by the service object.
void SetEventSourceName(const std::string& name);
std::string GetEventSourceName();

DWORD EventIdForType(WORD type);

// Opens the event log for the service's start. A damaged one is moved
// aside and a new one started (platform/event_store.h); that is said on
// standard error, in the debug log and as the new log's first event, with
// where the old events now lie. Events always go on to syslog.
void PrepareEventLogAtStart();

// Replaces each '%' that is directly followed by a decimal digit by '-'.
void ReplacePercentBeforeDigit(std::string& text);
void ReplacePercentBeforeDigit(WString& text);

// A Logger for impersonation scopes: writes the text as it stands under
// category Main when its level reaches Main's threshold.
class DebugOutLogger : public Logger {
public:
    void log(const char* file, LONG line, const char* text, LONG level) override;
};
