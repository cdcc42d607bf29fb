// Operator requests that arrive as signals.
//
// SIGUSR1 asks for a dated copy of the debug log. The handler only sets a
// flag; the log writer takes the request on its next line.
#pragma once

void InstallLogCopySignalHandler();

// True once per delivered request (the flag is cleared by reading it).
bool TakeLogCopyRequest();

// Raises the request as the signal would (tests, administration command).
void RequestLogCopy();
