// The bodies of the log entry points: every entry point runs the same steps
// with its own level and category.
#include "Common/log_entry_points.h"

#include "Common/StCriticalSection.h"
#include "Common/debug_fast_buffer.h"
#include "platform/last_error.h"

#include <cstdarg>
#include <cstdio>

namespace {

using Writer = std::size_t (*)(const char*, LONG, DWORD, const char*, LONG);

// Gives DebugOut the signature of Writer so that both log paths can share FormatAndLog, which
// ignores the returned count.
std::size_t WriteThroughDebugOut(const char* message, LONG level, DWORD category, const char* file, LONG line) {
    DebugOut(message, level, category, file, line);
    return 0;
}

// Formats under `lock` and hands the message to `writer`. Nothing happens
// (not even a lock) while the log is not initialised.
void FormatAndLog(CRITICAL_SECTION& lock, Writer writer, const char* fallbackName, LONG level, DWORD category,
                  const char* file, LONG line, const char* format, std::va_list args) {
    if (!sbDebugLogInitialized.load(std::memory_order_relaxed)) {
        return;
    }
    EnterScopedCriticalSection scoped(&lock);
    const DWORD savedError = GetLastError();
    char message[kDebugMessageSize];
    try {
        // Longer text is cut to fit the buffer. `args` is used up by this call and must not be
        // formatted a second time.
        std::vsnprintf(message, sizeof message, format, args);
    } catch (...) {
        // The format string is printed as plain data through %s, so its own conversions are not
        // interpreted again.
        std::snprintf(message, sizeof message, "**** *  %s caught exception, fix message '%s'\n", fallbackName,
                      format);
    }
    message[kDebugMessageSize - 1] = '\0';
    // The writer runs while the lock is still held, so messages that share a lock are written one
    // at a time.
    writer(message, level, category, file, line);
    // Restored last, after formatting and writing, so a caller may log between a failed call and
    // its own GetLastError.
    SetLastError(savedError);
}

void FormatAndLogMessage(LONG level, DWORD category, const char* file, LONG line, const char* format,
                         std::va_list args) {
    FormatAndLog(GetDebugLogLock(), &WriteThroughDebugOut, "FORMAT_AND_LOG_MESSAGE", level, category, file, line,
                 format, args);
}

// Uses the fast buffer's own lock, so these messages do not wait for writers of the ordinary log,
// and fixes the category, which is why callers give just a level.
void FormatAndLogFastBufferMessage(LONG level, const char* file, LONG line, const char* format, std::va_list args) {
    FormatAndLog(GetFastBufferLock(), &DebugOutFastBuffer, "FORMAT_AND_LOG_FASTBUFFER_MESSAGE", level,
                 eDebugCategory_FastBuffer, file, line, format, args);
}

}  // namespace

// The pair (SLP, Warn) becomes LogSLPWarn, which passes eDebugLevel_Warn and eDebugCategory_SLP.
// __FILE__ and __LINE__ expand here, so the recorded location is this file's table expansion, not
// the caller's line.
#define QVNT_DEFINE_ENTRY_POINT(category, level)                                                          \
    void Log##category##level(const char* format, ...) {                                                  \
        std::va_list args;                                                                                \
        va_start(args, format);                                                                           \
        FormatAndLogMessage(eDebugLevel_##level, eDebugCategory_##category, __FILE__, __LINE__, format, args); \
        va_end(args);                                                                                     \
    }
// The header declares its functions from the same table, so a pair added there gets both
// declaration and body; its level and category constants must exist.
QVNT_LOG_ENTRY_POINTS(QVNT_DEFINE_ENTRY_POINT)
#undef QVNT_DEFINE_ENTRY_POINT

#define QVNT_DEFINE_FAST_BUFFER_ENTRY_POINT(level)                                        \
    void LogFastBuffer##level(const char* format, ...) {                                  \
        std::va_list args;                                                                \
        va_start(args, format);                                                           \
        FormatAndLogFastBufferMessage(eDebugLevel_##level, __FILE__, __LINE__, format, args); \
        va_end(args);                                                                     \
    }
QVNT_FAST_BUFFER_ENTRY_POINTS(QVNT_DEFINE_FAST_BUFFER_ENTRY_POINT)
#undef QVNT_DEFINE_FAST_BUFFER_ENTRY_POINT

void LogMainAtLevel(LONG level, const char* format, ...) {
    // The level is neither checked nor compared with the threshold; a caller that wants filtering
    // has to test first.
    std::va_list args;
    va_start(args, format);
    FormatAndLogMessage(level, eDebugCategory_Main, __FILE__, __LINE__, format, args);
    va_end(args);
}
