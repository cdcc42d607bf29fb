// Thread-local last-error slot.
#include "platform/last_error.h"

#include "platform/win_errors.h"

namespace {
// Keeps one error code per thread; the errno variant stores the translated code and hands the same
// value back.
thread_local DWORD tLastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD error) { tLastError = error; }

DWORD SetLastErrorFromErrno(int errnoValue) {
    tLastError = WinErrorFromErrno(errnoValue);
    return tLastError;
}
