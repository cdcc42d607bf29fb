// NTNativeAPI's core: the entry points, the thread's last NT status and its
// Win32 form, and the timed callers with their slow-call report.
#include "Service/catalog/NTNativeAPI.h"

#include "Common/nt_thread_queries.h"
#include "Common/StCriticalSection.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeInternal.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <atomic>

// Passes native NT file calls through a table of entry points, so each wrapper reaches the system
// by way of a slot and not directly. A DoNt wrapper checks its slot, then hands the call to Timed,
// which measures it when a limit is set and gives the slow ones to ReportSlowNTCall. The wrappers
// return the NT status as it came; turning it into a Win32 last error is a separate step,
// SetWin32Error, which also records the status for GetLastNTStatus. That record is kept per
// thread, while the lock and the handle used during a path lookup are shared by all threads.
NTNativeAPI::EntryPoints NTNativeAPI::sEntryPoints = {
    &::NtCreateFile,
    &::NtQueryInformationFile,
    &::NtSetInformationFile,
    &::NtQueryDirectoryFile,
    &::NtQueryVolumeInformationFile,
    &::NTQuerySystemTime,
    &::NTQueryInformationThreadPriority,
};

namespace {

// Written by SetWin32Error, not by the DoNt wrappers, so a status that is only returned never
// shows up here.
thread_local NTSTATUS tLastNTStatus = STATUS_SUCCESS;

// The path lookup of a slow-call report: one at a time, and never a report
// about the lookup's own handle.
CRITICAL_SECTION& SlowCallLock() {
    static CRITICAL_SECTION* sLock = new CRITICAL_SECTION;  // lives until the process ends
    return *sLock;
}
// Null when no lookup is running. It is atomic because ReportSlowNTCall reads it before taking the
// lock.
std::atomic<HANDLE> sHandleBeingResolved{nullptr};

// Failures that ordinarily leave a caller without a handle. Any other status that comes with an
// invalid handle, success included, gets an assertion logged by ReportSlowNTCall.
bool IsExpectedFailure(NTSTATUS status) {
    switch (status) {
    case STATUS_INVALID_HANDLE:
    case STATUS_INVALID_PARAMETER:
    case STATUS_ACCESS_DENIED:
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_NAME_COLLISION:
    case STATUS_OBJECT_PATH_NOT_FOUND:
    case STATUS_SHARING_VIOLATION:
    case STATUS_DELETE_PENDING: return true;
    default: return false;
    }
}

// Logs one slow call in one of three forms: invalid handle, handle with its path, or handle alone.
// Times arrive in microseconds and are printed in milliseconds, so 7200 becomes 7.200 ms.
void ReportSlowNTCall(const char* caller, double elapsedUs, double startUs, HANDLE handle, NTSTATUS status,
                      const char* file, int line) {
    const double ms = elapsedUs / 1000.0;
    const auto result = static_cast<DWORD>(status);
    if (handle == INVALID_HANDLE_VALUE) {
        if (!IsExpectedFailure(status)) {
            ASSERT_LOG(handle != INVALID_HANDLE_VALUE);
        }
        QVLOG(NTNative, Warn,
              "%s took %.3f ms! startTime = %.0f, fileHandle 0x%08X is invalid, result = 0x%08X (file = '%s', line = "
              "%d)\n",
              caller, ms, startUs, HandleForLog(handle), result, file, line);
        return;
    }
    // The path is looked up only when this setting is on, since the lookup costs further work on a
    // call that was already slow.
    if (gDebugLogSettings.mNTNativeTimingOutputPath.load(std::memory_order_relaxed) != 0) {
        // Stops the report from recursing: a slow call on handle H stores H, and if the lookup's
        // own call on H is slow too, it comes back here and leaves. The lock could not do this,
        // because a critical section lets its owning thread enter again. A slow call on H from
        // another thread during the lookup also goes unreported.
        if (sHandleBeingResolved.load() == handle) {
            return;  // the lookup below was itself slow
        }
        ST_CRITICAL_SECTION(lock, &SlowCallLock());
        sHandleBeingResolved.store(handle);
        // The lookup may overwrite the thread's NT status. It is put back afterwards so that
        // switching on timing does not change what GetLastNTStatus tells the caller.
        const NTSTATUS saved = tLastNTStatus;
        const double lookupStart = DebugLog::Microseconds();
        WString path;
        const bool found = NTNativeAPI::GetFilePathFromHandle(handle, &path, file, line);
        const double lookupMs = (DebugLog::Microseconds() - lookupStart) / 1000.0;
        // Taken before the restore below, so the failure message shows the lookup's own error and
        // not the older saved status.
        const NTSTATUS lookupStatus = tLastNTStatus;
        tLastNTStatus = saved;
        sHandleBeingResolved.store(nullptr);
        if (found) {
            QVLOG(NTNative, Warn,
                  "%s took %.3f ms! startTime = %.0f, fileHandle = 0x%08X, result = 0x%08X (file = '%s', line = "
                  "%d)\n\tpath = '%s' (get path time = %.3f ms )\n",
                  caller, ms, startUs, HandleForLog(handle), result, file, line, Utf16ToUtf8(path).c_str(), lookupMs);
        } else {
            QVLOG(NTNative, Warn,
                  "%s took %.3f ms! startTime = %.0f, fileHandle = 0x%08X, result = 0x%08X (file = '%s', line = "
                  "%d)\n(unable to get path to this handle for logging, error = 0x%08X )\n",
                  caller, ms, startUs, HandleForLog(handle), result, file, line, static_cast<DWORD>(lookupStatus));
        }
        return;
    }
    QVLOG(NTNative, Warn,
          "%s took %.3f ms! startTime = %.0f, fileHandle = 0x%08X, result = 0x%08X (file = '%s', line = %d)\n", caller,
          ms, startUs, HandleForLog(handle), result, file, line);
}

// Runs one NT call, timing it when NTNativeTiming asks.
template <typename Call>
NTSTATUS Timed(const char* caller, HANDLE handleForReport, const HANDLE* handleAfter, const char* file, int line,
               Call call) {
    // The limit is in microseconds and zero turns timing off. With a limit of 5000, a call of 5000
    // is not reported and one of 5001 is.
    const DWORD limit = gDebugLogSettings.mNTNativeTiming.load(std::memory_order_relaxed);
    if (limit == 0) {
        return call();
    }
    const double start = DebugLog::Microseconds();
    const NTSTATUS status = call();
    const double elapsed = DebugLog::Microseconds() - start;
    if (elapsed > static_cast<double>(limit)) {
        // A create call has no handle until it finishes, so it passes a pointer that is read only
        // now; the other wrappers pass their handle by value and a null pointer.
        ReportSlowNTCall(caller, elapsed, start, handleAfter != nullptr ? *handleAfter : handleForReport, status, file,
                         line);
    }
    return status;
}

}  // namespace

StNTOperationTimer::StNTOperationTimer() {
    mActive = IsTimingEnabledFor(eDebugCategory_NTNative);
    if (mActive) {
        mStart = DebugLog::Microseconds();
    }
}

// An inactive timer gives 0.0 because its start time was never taken.
double StNTOperationTimer::ElapsedMs() const {
    return mActive ? (DebugLog::Microseconds() - mStart) / 1000.0 : 0.0;
}

// Forcing a report overrides the threshold but not an inactive timer. Without the threshold
// setting, every active timer reports.
bool StNTOperationTimer::ShouldReport(double totalMs, bool forced) const {
    return mActive && (forced || !IsTimingOnlyOverThreshold() || totalMs > kThresholdMs);
}

bool NTNativeAPI::InitNativeAPI() {
    const EntryPoints& e = sEntryPoints;
    const bool complete = e.mNtCreateFile != nullptr && e.mNtQueryInformationFile != nullptr &&
                          e.mNtSetInformationFile != nullptr && e.mNtQueryDirectoryFile != nullptr &&
                          e.mNtQueryVolumeInformationFile != nullptr && e.mNtQuerySystemTime != nullptr &&
                          e.mNtQueryInformationThread != nullptr;
    if (!complete) {
        QVLOG(NTNative, Error, "NTNativeAPI::InitNativeAPI() - an NT entry point is missing\n");
    }
    return complete;
}

// Records the status as it came, then picks a Win32 error for it. Several statuses can end as the
// same error, so code that must tell them apart reads GetLastNTStatus.
void NTNativeAPI::SetWin32Error(NTSTATUS status) {
    tLastNTStatus = status;
    DWORD error;
    // The usual translation would be access denied, which would make a deleted file look like one
    // the user may not open.
    if (status == STATUS_FILE_DELETED) {
        QVLOG(NTNative, Info, "SetWin32Error() would have generated ERROR_ACCESS_DENIED\n");
        error = ERROR_FILE_NOT_FOUND;
    } else if (status == STATUS_FILE_CORRUPT_ERROR) {
        QVLOG(NTNative, Info, "SetWin32Error() should not receive this error message; turn logging on to find out cause\n");
        error = ERROR_FILE_CORRUPT;
    } else if (status == STATUS_SUCCESS) {
        error = ERROR_SUCCESS;
    } else if (status == STATUS_DELETE_PENDING) {
        // Callers tell a file on its way out from one they may not open.
        error = ERROR_DELETE_PENDING;
    } else if (status == STATUS_IO_REPARSE_TAG_NOT_HANDLED) {
        error = ERROR_INVALID_FUNCTION;
    } else {
        bool known = false;
        error = NtStatusToWinError(status, &known);
        // A status without a translation still has to give a failure code.
        if (!known) {
            error = ERROR_INVALID_FUNCTION;
        }
    }
    // Set last, after the logging above, so that nothing in between can replace it. Success clears
    // an older error.
    SetLastError(error);
}

NTSTATUS NTNativeAPI::GetLastNTStatus() { return tLastNTStatus; }

NTSTATUS NTNativeAPI::DoNtCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                                     IO_STATUS_BLOCK* io, LONGLONG* allocationSize, ULONG fileAttributes, ULONG share,
                                     ULONG disposition, ULONG options, void* eaBuffer, ULONG eaLength,
                                     const char* file, int line) {
    // The caller must pass in an empty handle: the call overwrites the value, and an open handle
    // held there would be lost without being closed.
    ASSERT_LOG(*handle == INVALID_HANDLE_VALUE);
    if (sEntryPoints.mNtCreateFile == nullptr) {
        QVLOG(NTNative, Error, "DoNtCreateFile is NULL\n");
        // As a signed status this is -1, which NT_SUCCESS treats as failure. The handle has not
        // been touched.
        return static_cast<NTSTATUS>(0xFFFFFFFF);
    }
    const NTSTATUS status = Timed("DoNtCreateFile", INVALID_HANDLE_VALUE, handle, file, line, [&] {
        return sEntryPoints.mNtCreateFile(handle, access, attributes, io, allocationSize, fileAttributes, share,
                                          disposition, options, eaBuffer, eaLength);
    });
    // NT code may leave null where Win32 callers test for INVALID_HANDLE_VALUE, so both a failure
    // and a null handle end as that one value. The status is returned unchanged.
    if (!NT_SUCCESS(status) || *handle == nullptr) {
        *handle = INVALID_HANDLE_VALUE;
    }
    return status;
}

NTSTATUS NTNativeAPI::DoNtQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                               FILE_INFORMATION_CLASS infoClass, const char* file, int line) {
    if (sEntryPoints.mNtQueryInformationFile == nullptr) {
        QVLOG(NTNative, Warn, "DoNtQueryInformationFile() - NtQueryInformationFile - not set up correctly!\n");
        // Sets the last error directly and not through SetWin32Error, so the thread's recorded NT
        // status keeps its earlier value.
        SetLastError(0xFFFFFFFF);
        return static_cast<NTSTATUS>(0xFFFFFFFF);
    }
    return Timed("DoNtQueryInformationFile", handle, nullptr, file, line,
                 [&] { return sEntryPoints.mNtQueryInformationFile(handle, io, info, length, infoClass); });
}

NTSTATUS NTNativeAPI::DoNtSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                             FILE_INFORMATION_CLASS infoClass, const char* file, int line) {
    if (sEntryPoints.mNtSetInformationFile == nullptr) {
        QVLOG(NTNative, Warn, "DoNtSetInformationFile() - NtSetInformationFile - not set up correctly!\n");
        SetLastError(0xFFFFFFFF);
        return static_cast<NTSTATUS>(0xFFFFFFFF);
    }
    return Timed("DoNtSetInformationFile", handle, nullptr, file, line,
                 [&] { return sEntryPoints.mNtSetInformationFile(handle, io, info, length, infoClass); });
}

NTSTATUS NTNativeAPI::DoNtQueryDirectoryFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                             FILE_INFORMATION_CLASS infoClass, bool returnSingleEntry,
                                             UNICODE_STRING* fileName, bool restartScan, const char* file, int line) {
    if (sEntryPoints.mNtQueryDirectoryFile == nullptr) {
        QVLOG(NTNative, Warn, "DoNtQueryDirectoryFile() - NtQueryDirectoryFile - not set up correctly!\n");
        SetLastError(0xFFFFFFFF);
        return static_cast<NTSTATUS>(0xFFFFFFFF);
    }
    return Timed("DoNtQueryDirectoryFile", handle, nullptr, file, line, [&] {
        // The three nulls are the event, APC routine and APC context, so completion is seen only
        // through the returned status and the I/O status block.
        return sEntryPoints.mNtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, io, info, length, infoClass,
                                                  returnSingleEntry ? 1 : 0, fileName, restartScan ? 1 : 0);
    });
}

NTSTATUS NTNativeAPI::DoNtQueryVolumeInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                                     FS_INFORMATION_CLASS infoClass, const char* file, int line) {
    if (sEntryPoints.mNtQueryVolumeInformationFile == nullptr) {
        QVLOG(NTNative, Warn, "DoNtQueryVolumeInformationFile() - NtQueryVolumeInformationFile - not set up correctly!\n");
        SetLastError(0xFFFFFFFF);
        return static_cast<NTSTATUS>(0xFFFFFFFF);
    }
    return Timed("DoNtQueryVolumeInformationFile", handle, nullptr, file, line,
                 [&] { return sEntryPoints.mNtQueryVolumeInformationFile(handle, io, info, length, infoClass); });
}
