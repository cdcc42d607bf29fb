// The line writer of the debug log: FormatDebugOutLine builds one line,
// DebugOut writes it (after the size limit, the periodic time stamp and the
// fast buffer have had their turn).
#include "Common/debug_out.h"

#include "Common/nt_thread_queries.h"
#include "Common/debug_fast_buffer.h"
#include "Common/debug_log_state.h"
#include "Common/debug_timestamp.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/signals.h"
#include "platform/thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Turns messages into finished log lines and writes them to the open log stream.
// DoDebugOutFromWithinDebugOut and AssertLogFailed take the log lock, keep the thread's last error
// and pass their text to DebugOut, which has FormatDebugOutLine lay it out in a stack buffer, does
// the due upkeep of the log and then writes and flushes the line. What one line must know of the
// one before, such as an open line, the tick base and the timing totals, sits in LogState and is
// guarded by that lock. After a wrap DebugOut calls itself again, through
// DoDebugOutFromWithinDebugOut, to log reports.
std::atomic<bool> sbDebugLogInitialized{false};

// The lock is built on first use, so code running during static construction can already ask for
// it. It has to let its owner enter again, because DebugOut runs with it held and calls
// DoDebugOutFromWithinDebugOut, which enters it once more.
CRITICAL_SECTION& GetDebugLogLock() {
    static CRITICAL_SECTION sLock;
    return sLock;
}

namespace {

// Appends to a fixed buffer and never writes past it; one byte is always
// kept for the terminating NUL.
class LineBuilder {
public:
    // The capacity must be at least 1: the NUL is stored at once, and Append subtracts 1 from an
    // unsigned value.
    LineBuilder(char* buffer, std::size_t capacity) : mBuffer(buffer), mCapacity(capacity) { mBuffer[0] = '\0'; }

    void Append(const char* text, std::size_t length) {
        // With capacity 10 and 7 characters present, room is 2: an append of 5 copies 2 and puts
        // the NUL at index 9. Text that doesn't fit is dropped without notice.
        const std::size_t room = mCapacity - 1 - mLength;
        const std::size_t count = length < room ? length : room;
        std::memcpy(mBuffer + mLength, text, count);
        mLength += count;
        mBuffer[mLength] = '\0';
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    void Repeat(char c, std::size_t count) {
        while (count-- > 0 && mLength + 1 < mCapacity) {
            mBuffer[mLength++] = c;
        }
        mBuffer[mLength] = '\0';
    }
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char piece[256];
        std::va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(piece, sizeof piece, format, args);
        va_end(args);
        if (n > 0) {
            // Measures the piece itself, since n is the length the full output would have had; one
            // call adds at most 255 characters.
            Append(piece, std::strlen(piece));
        }
    }
    std::size_t Length() const { return mLength; }
    const char* Data() const { return mBuffer; }

private:
    char* mBuffer;
    std::size_t mCapacity;
    std::size_t mLength = 0;
};

// Removes leading zeros but keeps one before the decimal point.
void DropLeadingZeros(char* text) {
    std::size_t skip = 0;
    // Turns "00012.346" into "12.346" and "000.500" into "0.500"; a text of zeros alone keeps its
    // last one.
    while (text[skip] == '0' && text[skip + 1] != '.' && text[skip + 1] != '\0') {
        ++skip;
    }
    // Source and target overlap, hence memmove; the extra byte moves the NUL along.
    std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

// The Microseconds setting picks the form: 0 gives ticks since the base, 1 gives seconds with
// three decimals, and other values give seconds, milliseconds and microseconds.
void AppendTimestamp(LineBuilder& out) {
    DebugLogState& state = LogState();
    const DWORD mode = gDebugLogSettings.mMicroseconds.load(std::memory_order_relaxed);
    if (mode == 0) {
        const DWORD tick = DebugLogTickCount();
        if (tick < state.mTickBase) {
            state.mTickBase = 0;  // the 49.7-day wrap of the tick count
        }
        // With a base of 1000, tick 3500 prints as 2500, right-aligned in ten columns.
        out.Printf("%10u", tick - state.mTickBase);
        return;
    }
    char stamp[64];
    const double microseconds = DebugLog::Microseconds();
    if (mode == 1) {
        std::snprintf(stamp, sizeof stamp, "%012.3f", microseconds / 1000000.0);
    } else {
        // Milliseconds with three decimals, then rewritten as seconds, a
        // point, the milliseconds, an underscore and the microseconds:
        // 00012345678.901 becomes 00012345.678_901.
        char milliseconds[64];
        // The zero padding guarantees eleven digits before the point, so wholeDigits - 3 below
        // can't go negative. At time zero the text is 00000000000.000, which ends up as 0.000_000.
        std::snprintf(milliseconds, sizeof milliseconds, "%015.3f", microseconds / 1000.0);
        const char* point = std::strchr(milliseconds, '.');
        const std::size_t wholeDigits = static_cast<std::size_t>(point - milliseconds);
        std::snprintf(stamp, sizeof stamp, "%.*s.%.3s_%s", static_cast<int>(wholeDigits - 3), milliseconds,
                      point - 3, point + 1);
    }
    DropLeadingZeros(stamp);
    out.Append(stamp);
}

// A run of tabs at the start of a line becomes four blanks per tab.
const char* AppendExpandingLeadingTabs(LineBuilder& out, const char* text, const char* end) {
    while (text < end && *text == '\t') {
        out.Repeat(' ', 4);
        ++text;
    }
    return text;
}

// Accepts both kinds of separator, so "a/b\c.cpp" gives "c.cpp"; a path without any is returned
// whole.
const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    return base;
}

std::size_t BuildSuffix(char* suffix, std::size_t size, const char* file, LONG line) {
    std::size_t length = 0;
    if (gDebugLogSettings.mThreadTime.load(std::memory_order_relaxed) != 0) {
        double user = 0, kernel = 0;
        NTQueryInformationThreadTimes(&user, &kernel);
        length += static_cast<std::size_t>(std::snprintf(suffix, size, " (UT=%.3f KT=%.3f)", user, kernel));
    }
    std::snprintf(suffix + length, size - length, "    (file = '%s' line = %d)\n", BaseName(file != nullptr ? file : ""),
                  line);
    // Counts what is really in the buffer, because snprintf reports the uncut length when a long
    // file name doesn't fit.
    return std::strlen(suffix);
}

}  // namespace

// Lays the line out in order: a newline if the previous message left its line open, the prefix,
// the text with later lines indented under the first, then padding and suffix. A message that
// doesn't end in a newline gets neither padding nor suffix, so its line stays open. The size must
// be larger than the suffix, which can take up to 511 characters.
std::size_t FormatDebugOutLine(char* buffer, std::size_t size, const char* message, LONG level, DWORD category,
                               const char* file, LONG line) {
    const std::size_t messageLength = std::strlen(message);
    const bool endsWithNewline = messageLength > 0 && message[messageLength - 1] == '\n';

    // The suffix is prepared first so that room is kept for it however long
    // the message is.
    char suffix[512] = "";
    const std::size_t suffixLength = endsWithNewline ? BuildSuffix(suffix, sizeof suffix, file, line) : 0;
    // Holding back the suffix length makes the final memcpy fit. With size 3072 and a suffix of
    // 60, the text stops at 3011 characters, and the suffix with its NUL fills the other 61 bytes.
    LineBuilder out(buffer, size - suffixLength);

    if (!LogState().mPreviousMessageHadNewline) {
        out.Append("\n");
    }
    // Taken after the optional newline, so that prefixLength is the width on screen and
    // continuation lines align with the first.
    const std::size_t prefixStart = out.Length();
    AppendTimestamp(out);
    out.Append(": ");
    out.Append(GetDebugLevelName(level));
    out.Append(GetDebugCategoryLabel(category));
    if (gDebugLogSettings.mThreadPriority.load(std::memory_order_relaxed) != 0) {
        LONG priority = 0;
        NTQueryInformationThreadPriority(&priority);
        out.Printf("TP=%d ", priority);
    }
    out.Printf("[0x%08X] ", GetCurrentThreadId());
    const std::size_t prefixLength = out.Length() - prefixStart;

    // The message's own final newline is left out here because the suffix ends with one.
    const char* end = message + messageLength - (endsWithNewline ? 1 : 0);
    const char* cursor = AppendExpandingLeadingTabs(out, message, end);
    bool firstLine = true;
    // The test includes the end so that an empty last line still counts: for "a\n\n" the second
    // pass starts at the end, adds the newline and stops.
    while (cursor <= end) {
        const char* newline = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        const char* lineEnd = newline != nullptr ? newline : end;
        if (!firstLine) {
            out.Append("\n");
            // Empty lines inside the message get no indent, as there is no text to align.
            if (lineEnd != cursor) {
                out.Repeat(' ', prefixLength);
                cursor = AppendExpandingLeadingTabs(out, cursor, lineEnd);
            }
        }
        out.Append(cursor, static_cast<std::size_t>(lineEnd - cursor));
        firstLine = false;
        if (newline == nullptr) {
            break;
        }
        cursor = newline + 1;
    }

    if (!endsWithNewline) {
        return out.Length();
    }
    // Pad the last line to the column, counting from the newline that
    // begins it (or from the start of the text).
    const char* lastNewline = static_cast<const char*>(memrchr(out.Data(), '\n', out.Length()));
    const std::size_t lineStart = lastNewline != nullptr ? static_cast<std::size_t>(lastNewline - out.Data()) : 0;
    const std::size_t lastLineLength = out.Length() - lineStart;
    // A last line of 100 gets 150 blanks, which puts the suffixes of successive lines in one
    // column. Longer lines get none and rely on the blanks that the suffix starts with.
    if (lastLineLength < kDebugLinePadColumn) {
        out.Repeat(' ', kDebugLinePadColumn - lastLineLength);
    }
    const std::size_t length = out.Length();
    // The extra byte copies the suffix's NUL; for an open line the suffix is empty and this point
    // isn't reached.
    std::memcpy(buffer + length, suffix, suffixLength + 1);
    return length + suffixLength;
}

namespace {

// DebugOut adds this to its buffer beyond kDebugLineSize, so the timing figures have room even
// after a full line.
constexpr std::size_t kTimingTailSize = 256;

// Adds DebugOut's timing figures to the line (its newline is moved to the
// end again).
std::size_t AppendDebugOutTiming(char* line, std::size_t length, std::size_t capacity, double elapsedMs) {
    DebugLogState& state = LogState();
    if (length > 0 && line[length - 1] == '\n') {
        --length;
    }
    // Starts writing where the newline stood, with only the rest of the buffer as its capacity.
    LineBuilder out(line + length, capacity - length);
    if (elapsedMs > 1.0) {
        out.Append(" *****");
    }
    out.Printf(" (DebugOut took %.3f)", elapsedMs);
    ++state.mDebugOutCount;
    state.mDebugOutTotalMs += elapsedMs;
    if (elapsedMs > state.mDebugOutMaxMs) {
        state.mDebugOutMaxMs = elapsedMs;
    }
    // The count already includes this call, so the average never divides by zero; the totals
    // appear on calls 256, 512 and so on.
    if (state.mDebugOutCount % 256 == 0) {
        out.Printf(" (DebugOutTotalCount = %u, totalTime = %.3f, averageTime = %.3f, maxTime = %.3f)",
                   state.mDebugOutCount, state.mDebugOutTotalMs, state.mDebugOutTotalMs / state.mDebugOutCount,
                   state.mDebugOutMaxMs);
    }
    out.Append("\n");
    return length + out.Length();
}

// Looks for a request at most about once a second, which keeps the check cheap on a busy log.
void CheckOperatorCopyRequest() {
    DebugLogState& state = LogState();
    const DWORD now = GetTickCount();
    // Unsigned subtraction stays right when the tick count wraps: from 4294967000 to 500 it gives
    // 796 ms, still too early.
    if (now - state.mLastCopyRequestCheck <= 1000) {
        return;
    }
    state.mLastCopyRequestCheck = now;
    // The signed difference also survives a wrap. With the limit at 61000 and the count at 31000
    // it is -30000, so the request is left untaken.
    if (static_cast<LONG>(now - state.mCopyRequestsIgnoredUntil) < 0) {
        return;  // a copy was made less than a minute ago; the request waits
    }
    if (TakeLogCopyRequest()) {
        CopyDebugLog(u"USER_SPOOLED_LOG");
        // Reads the clock again so that the minute runs from the end of the copy, however long
        // that took.
        state.mCopyRequestsIgnoredUntil = GetTickCount() + 60000;
    }
}

// Set while the reports that follow a wrap are written, so that those lines
// never start another wrap report (a tiny limit would otherwise recurse).
bool sReportingAfterWrap = false;

}  // namespace

// Without an open stream the line is still formatted and the line state kept up, but nothing is
// written.
void DebugOut(const char* message, LONG level, DWORD category, const char* file, LONG line) {
    DebugLogState& state = LogState();
    const bool timing = IsTimingEnabledFor(eDebugCategory_FastBuffer);
    const double started = timing ? DebugLog::Microseconds() : 0.0;
    const DWORD tickStarted = GetTickCount();

    char text[kDebugLineSize + kTimingTailSize];
    std::size_t length = FormatDebugOutLine(text, kDebugLineSize, message, level, category, file, line);

    bool wrapped = false;
    if (state.mStream != nullptr) {
        // Limit, time stamp and fast buffer come before the write so that whatever they put in the
        // log stands ahead of this line. The limit is given the length without the timing figures.
        wrapped = ApplyDebugLogSizeLimit(length);
        WriteDebugLogTimestampIfDue(DebugLogTickCount());
        FlushDebugOutFastBuffer(false);
    }
    if (timing) {
        // The figure covers formatting and the three steps above, but not the write, because it
        // has to be part of the text written.
        length = AppendDebugOutTiming(text, length, sizeof text, (DebugLog::Microseconds() - started) / 1000.0);
    }
    if (state.mStream != nullptr) {
        WriteToDebugLogStream(text, length);
        // Flushing after each line hands it to the system, so it isn't lost in the stream's buffer
        // if the process dies.
        std::fflush(state.mStream);
        const DWORD elapsed = GetTickCount() - tickStarted;
        if (elapsed > 200) {
            char warning[160];
            const int n = std::snprintf(warning, sizeof warning,
                                        "\n\t\t****  expected last log entry write to take < %dms, took %ums  ****\n\n",
                                        200, elapsed);
            // Goes straight to the stream; a call to DebugOut here could be slow as well and warn
            // again.
            WriteToDebugLogStream(warning, static_cast<std::size_t>(n));
            std::fflush(state.mStream);
        }
    }
    // Must be set before the reports below, whose nested DebugOut calls read it to decide whether
    // to begin with a newline.
    state.mPreviousMessageHadNewline = std::strchr(message, '\n') != nullptr;

    // A nested call that wraps again takes neither branch, so it only writes its line.
    if (wrapped && !sReportingAfterWrap) {
        sReportingAfterWrap = true;
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, "%s\n", BuildMemoryReport().c_str());
        Installed<DebugLogSettingsReporter>::Get().ReportSettings();
        sReportingAfterWrap = false;
    } else if (!wrapped) {
        CheckOperatorCopyRequest();
    }
}

void DoDebugOutFromWithinDebugOut(const char* file, LONG line, const char* format, ...) {
    EnterCriticalSection(&GetDebugLogLock());
    // Logging can change the thread's last error, which the code that logged may still want to
    // read; it is put back before the lock is released.
    const DWORD savedError = GetLastError();
    // A stack buffer rather than one static buffer: DebugOut may come back
    // here (wrap reports, copy lines) while an outer call still uses its text.
    char message[kDebugMessageSize];
    try {
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    } catch (...) {
        std::snprintf(message, sizeof message,
                      "**** *  DoDebugOutFromWithinDebugOut caught exception, fix message '%s'\n", format);
    }
    message[kDebugMessageSize - 1] = '\0';
    DebugOut(message, eDebugLevel_Info, eDebugCategory_Main, file, line);
    SetLastError(savedError);
    LeaveCriticalSection(&GetDebugLogLock());
}

void AssertLogFailed(const char* condition, const char* file, LONG line) {
    // Tested before the lock is taken, so an assertion outside the log's lifetime touches neither
    // lock nor state.
    if (!sbDebugLogInitialized.load(std::memory_order_relaxed)) {
        return;
    }
    EnterCriticalSection(&GetDebugLogLock());
    const DWORD savedError = GetLastError();
    char message[kDebugMessageSize];
    // The condition is passed as an argument, so a percent sign in it, as in "a % b", isn't read
    // as a format.
    std::snprintf(message, sizeof message, "ASSERT_LOG(%s) failed...\n", condition);
    message[kDebugMessageSize - 1] = '\0';
    DebugOut(message, eDebugLevel_Warn, eDebugCategory_Assert, file, line);
    SetLastError(savedError);
    LeaveCriticalSection(&GetDebugLogLock());
}

// Makes the next line start without the newline that would close an open one.
void ResetDebugOutLineState() {
    EnterCriticalSection(&GetDebugLogLock());
    LogState().mPreviousMessageHadNewline = true;
    LeaveCriticalSection(&GetDebugLogLock());
}

void DebugLog::DebugOutFromWithinDebugOutLogger::log(const char* file, LONG line, const char* text, LONG level) {
    // Messages below WARN are dropped here, before the lock is taken.
    if (level >= eDebugLevel_Warn) {
        DoDebugOutFromWithinDebugOut(file, line, "%s", text);
    }
}
