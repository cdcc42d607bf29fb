// Helpers shared by the files of NTNativeAPI: handle values in log lines
// and the per-operation timer behind the TimerEnabled setting.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

// The part of a handle value that log lines print ("0x%08X").
inline DWORD HandleForLog(HANDLE handle) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle));
}

// Times one operation as TimerEnabled asks (category NTNative): 0 nothing,
// 1 and 2 only when the category is at DEBUG, 3 and 4 always; 2 and 4
// report only operations slower than kThresholdMs.
class StNTOperationTimer {
public:
    static constexpr double kThresholdMs = 1.0;

    StNTOperationTimer();
    bool Active() const { return mActive; }
    // Milliseconds since the start (0 when not active).
    double ElapsedMs() const;
    // Whether an operation that took `totalMs` is to be reported; `forced`
    // when one of its steps exceeded the threshold.
    bool ShouldReport(double totalMs, bool forced = false) const;

private:
    bool mActive = false;
    double mStart = 0;
};

// The status a timed caller returns when its NT entry point is missing.
constexpr NTSTATUS kMissingEntryPoint = static_cast<NTSTATUS>(0xFFFFFFFF);

// Builds the counted name of an open: the path as given, or with the
// long-form prefix "\\?\" turned into the NT form "\??\".
#include <string>
inline std::u16string ToNTPathForm(const std::u16string& path, bool hasParent) {
    if (!hasParent && path.size() > 1 && path[1] == u'\\') {
        std::u16string copy = path;
        copy[1] = u'?';
        return copy;
    }
    return path;
}
