// Crash dumps: when the process receives a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT), a handler running on an alternate stack writes
// a text dump (the signal, the faulting address, the registers and a
// backtrace) to <folder><prefix><yyyyMMdd><HHmmss>.dmp with the local date
// and time of the crash, mode 0600, replacing a dump of the same second,
// and then lets the signal end the process as it would have.
//
// The handler makes only async-signal-safe calls; the local time offset
// is taken when the writer is installed. Installation happens once per
// process: later calls return what the first one did.
#pragma once

#include "platform/win_types.h"

#include <string>

// False (last error set) when the handler cannot be installed.
bool InstallFatalSignalDumpWriter(const std::string& folder, const std::string& prefix);
bool IsFatalSignalDumpWriterInstalled();

// "<prefix>20270307140509.dmp" for 7 March 2027, 14:05:09.
std::string CrashDumpFileName(const std::string& prefix, const SYSTEMTIME& local);
