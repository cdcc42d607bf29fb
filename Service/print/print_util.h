// Print support: loading and logging the print settings, and the start
// and stop of the print server with its small support thread.
//
// At service start the registry refresh loads the settings
// (LoadPrintServerSettings), then InitializePrintSupport starts the print
// sessions, loads the queues and starts PrintSupportThread, which starts
// the print services when StartPrintServerAtStartup is on and then waits
// for the stop. ShutdownPrintSupport stops the thread, the queues and the
// sessions. Every refresh loads the settings again and restarts the print
// services when the LPR port changed.
#pragma once

#include "platform/win_types.h"

// Reads every print setting of the PrintRefreshable key into its copy and
// logs it with its configuration prefix (category PrintUtil). Loading
// starts or stops no listener and no Bonjour registration; only a changed
// LPR port restarts the print services.
void LoadPrintServerSettings(bool updateNonRefreshableSettings);

// False when the events or the support thread cannot be made (the server
// body only logs it). Another call while print support runs does nothing.
bool InitializePrintSupport();
void ShutdownPrintSupport();

// Administration commands 3 and 5: print support is always available, so
// these only signal the (unused) enable event and log; both answer 0.
DWORD EnablePrintSupport();
DWORD DisablePrintSupport();
