// The calling thread's last-error value, as GetLastError / SetLastError keep
// it on Windows. Every platform call that fails stores its Windows error here
// before it returns; a successful call leaves it alone unless it says so.
#pragma once

#include "platform/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD error);

// Stores the Windows form of an errno value and returns it.
DWORD SetLastErrorFromErrno(int errnoValue);
