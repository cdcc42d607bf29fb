// The settings the NT native layer reads at each use, held here until the
// service object (which reads every registry setting) takes them over: it
// stores the values it reads through the setters. NTNativeTiming,
// NTNativeTimingOutputPath and TimerEnabled live with the debug settings
// (Common/debug_settings.h).
#pragma once

// RetryOpeningReparsePoints (default on): an open that meets a reparse
// point the system cannot follow is tried once more for the reparse point
// itself.
bool GetRetryOpeningReparsePoints();
void SetRetryOpeningReparsePoints(bool on);

// SetEOFOnResize (default off): every resize through NTSetFileSize also
// sets the end of file, not only forced ones.
bool GetSetEOFOnResize();
void SetSetEOFOnResize(bool on);

// This system always offers what Windows Server 2003 added (an open with
// no access asks for the item's attributes).
inline bool IsWindows2003OrLater() { return true; }
