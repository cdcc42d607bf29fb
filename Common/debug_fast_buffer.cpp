// The fast buffer: fifty pre-formatted lines written to the log in one go.
#include "Common/debug_fast_buffer.h"

#include "Common/critical_section_monitor.h"
#include "Common/debug_log_state.h"

#include <cstdio>
#include <cstring>

namespace {

// Keeps formatted log lines in memory and writes them to the log stream in one pass. A store fills
// the next free slot and raises the count; a flush writes the slots below the count in order and
// sets it back to zero. When all slots are taken, the store flushes first, so it enters the
// fast-buffer lock a second time while its caller already holds it. With timing on, a store also
// adds its own cost, and that of such a flush, to the line's text. Slots at or above the count
// hold stale or unset text.
struct FastBuffer {
    char mSlots[kFastBufferSlots][kDebugLineSize];
    std::size_t mLengths[kFastBufferSlots] = {};
    std::size_t mCount = 0;
    bool mPending = false;

    // Timing totals of stores and flushes.
    DWORD mStoreCount = 0;
    double mStoreTotalMs = 0;
    double mStoreMaxMs = 0;
    DWORD mFlushCount = 0;
    double mFlushTotalMs = 0;
    double mFlushMaxMs = 0;
};

FastBuffer& Buffer() {
    static FastBuffer sBuffer;
    return sBuffer;
}

// Cuts text that does not fit, keeping one byte for the terminator. The caller passes a length of
// at most kDebugLineSize - 1; a larger one would wrap the unsigned room to a huge value.
void AppendText(char* line, std::size_t& length, const char* text) {
    const std::size_t room = kDebugLineSize - 1 - length;
    const std::size_t count = std::min(std::strlen(text), room);
    std::memcpy(line + length, text, count);
    length += count;
    line[length] = '\0';
}

}  // namespace

CRITICAL_SECTION& GetFastBufferLock() {
    static CRITICAL_SECTION sLock;
    return sLock;
}

std::size_t FastBufferPendingCount() {
    EnterCriticalSection(&GetFastBufferLock());
    const std::size_t count = Buffer().mCount;
    LeaveCriticalSection(&GetFastBufferLock());
    return count;
}

std::size_t DebugOutFastBuffer(const char* message, LONG level, DWORD category, const char* file, LONG line) {
    FastBuffer& buffer = Buffer();
    const bool timing = IsTimingEnabledFor(eDebugCategory_FastBuffer);
    char flushSuffix[192] = "";
    if (buffer.mCount == kFastBufferSlots) {
        const double flushStart = timing ? DebugLog::Microseconds() : 0;
        // Without an open stream this writes nothing and leaves the count at 50, which is why the
        // count is tested again below.
        FlushDebugOutFastBuffer(true);
        if (timing) {
            const double ms = (DebugLog::Microseconds() - flushStart) / 1000.0;
            ++buffer.mFlushCount;
            buffer.mFlushTotalMs += ms;
            buffer.mFlushMaxMs = std::max(buffer.mFlushMaxMs, ms);
            // Kept aside because the line that reports this flush has not been formatted yet; it
            // is appended after the store's own timing.
            int n = std::snprintf(flushSuffix, sizeof flushSuffix, "%s (FlushDebugOutFastBuffer() took %.3f)",
                                  ms > 1.0 ? " *****" : "", ms);
            if (buffer.mFlushCount % 256 == 0 && n > 0) {
                std::snprintf(flushSuffix + n, sizeof flushSuffix - static_cast<std::size_t>(n),
                              " ( flushTotalCount = %u, totalTime = %.3f, averageTime = %.3f, maxTime = %.3f)",
                              buffer.mFlushCount, buffer.mFlushTotalMs, buffer.mFlushTotalMs / buffer.mFlushCount,
                              buffer.mFlushMaxMs);
            }
        }
    }
    if (buffer.mCount == kFastBufferSlots) {
        buffer.mCount = 0;  // no log open: the oldest lines are dropped
    }

    const double started = timing ? DebugLog::Microseconds() : 0;
    char* slot = buffer.mSlots[buffer.mCount];
    std::size_t length = FormatDebugOutLine(slot, kDebugLineSize, message, level, category, file, line);

    if (timing) {
        const double ms = (DebugLog::Microseconds() - started) / 1000.0;
        ++buffer.mStoreCount;
        buffer.mStoreTotalMs += ms;
        buffer.mStoreMaxMs = std::max(buffer.mStoreMaxMs, ms);
        // The line break comes off so that the timing text stays on the same line, and goes back
        // on after the last piece.
        if (length > 0 && slot[length - 1] == '\n') {
            slot[--length] = '\0';
        }
        char piece[256];
        std::snprintf(piece, sizeof piece, "%s (FastBuffer took %.3f)", ms > 1.0 ? " *****" : "", ms);
        AppendText(slot, length, piece);
        if (buffer.mStoreCount % 256 == 0) {
            std::snprintf(piece, sizeof piece,
                          " (fastBufferTotalCount = %u, totalTime = %.3f, averageTime = %.3f, maxTime = %.3f)",
                          buffer.mStoreCount, buffer.mStoreTotalMs, buffer.mStoreTotalMs / buffer.mStoreCount,
                          buffer.mStoreMaxMs);
            AppendText(slot, length, piece);
        }
        AppendText(slot, length, flushSuffix);
        // 32768 is a multiple of 256, so this line carries the store totals as well.
        if (buffer.mStoreCount % 32768 == 0) {
            const DebugClockState& clocks = ClockState();
            const double calls = clocks.mClockCalls.load();
            std::snprintf(piece, sizeof piece, " (totalMuCalls = %.0f, totalMuTime = %.3f, averageMuTime = %.3f)",
                          calls, calls * clocks.mClockCallCost / 1000.0, clocks.mClockCallCost);
            AppendText(slot, length, piece);
        }
        AppendText(slot, length, "\n");
    }
    buffer.mLengths[buffer.mCount] = length;
    ++buffer.mCount;
    buffer.mPending = true;
    return length;
}

void FlushDebugOutFastBuffer(bool flushFile) {
    // The stream is only replaced while both the log lock and this lock are
    // held, so holding this one is enough to use it.
    EnterMonitoredCriticalSection(&GetFastBufferLock());
    DebugLogState& state = LogState();
    FastBuffer& buffer = Buffer();
    // With no stream the lines stay pending, so a log opened later still receives them at the next
    // flush, unless the slots fill up first.
    if (state.mStream != nullptr && buffer.mPending) {
        for (std::size_t i = 0; i < buffer.mCount; ++i) {
            WriteToDebugLogStream(buffer.mSlots[i], buffer.mLengths[i]);
        }
        buffer.mCount = 0;
        buffer.mPending = false;
        if (flushFile) {
            std::fflush(state.mStream);
        }
    }
    LeaveMonitoredCriticalSection(&GetFastBufferLock());
}
