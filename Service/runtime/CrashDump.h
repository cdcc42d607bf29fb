// Crash dumps of the service: with the CreateCrashDumps setting on, the
// server body installs, once, a writer that turns a fatal signal into a
// dump file in the log folder, named after the executable followed by the
// local date and time of the crash ("quorvant20270307140509.dmp", mode
// 0600), before the process ends as the signal would have ended it.
#pragma once

// True when the writer is installed (now or before).
bool InstallCrashDumpFilter();
