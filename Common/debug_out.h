// The debug log core: one call, DebugOut, turns a message with a level and a
// category into one line of the log file.
//
// Callers test the category's threshold before formatting (see QVLOG in
// log_entry_points.h), hold the log lock around DebugOut and keep the
// thread's last-error value unchanged. ASSERT_LOG never stops the program:
// a false condition writes "ASSERT_LOG(<condition>) failed..." at WARN,
// whatever the thresholds, once the log is initialised.
#pragma once

#include "Common/debug_categories.h"
#include "Common/debug_settings.h"
#include "platform/sync.h"

#include <atomic>
#include <cstddef>

constexpr std::size_t kDebugMessageSize = 1536;
constexpr std::size_t kDebugLineSize = 3072;
// Lines are padded with blanks up to this column before their file suffix.
constexpr std::size_t kDebugLinePadColumn = 250;

// Set once the DebugLog object is built, cleared first thing when it goes.
extern std::atomic<bool> sbDebugLogInitialized;

CRITICAL_SECTION& GetDebugLogLock();

// Writes one message. The caller holds the log lock.
void DebugOut(const char* message, LONG level, DWORD category, const char* file, LONG line);

// Builds one line into `buffer` (at most `size` bytes including the NUL);
// returns its length. Also used by the fast buffer.
std::size_t FormatDebugOutLine(char* buffer, std::size_t size, const char* message, LONG level, DWORD category,
                               const char* file, LONG line);

// The log system's own lines ("LOG STARTED", copy and clock lines): INFO,
// category Main, no threshold, no test of sbDebugLogInitialized.
void DoDebugOutFromWithinDebugOut(const char* file, LONG line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void AssertLogFailed(const char* condition, const char* file, LONG line);

#define ASSERT_LOG(condition)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            AssertLogFailed(#condition, __FILE__, __LINE__);       \
        }                                                          \
    } while (0)

// The interface through which scoped helpers report into the debug log.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(const char* file, LONG line, const char* text, LONG level) = 0;
};

// Whether the previous message ended its line (tests reset it).
void ResetDebugOutLineState();
