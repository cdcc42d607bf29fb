// The built-in defaults of the settings that more than one part of the
// server reads or keeps: the service object's getters answer them (and may
// store them) when a value is missing, the server's and the runtime's
// variables start from them, and the settings reader and the ID map fall
// back to them. Each default is written here and nowhere else; a setting
// that one place alone reads keeps its default in that place.
//
// Units are those of the registry value unless the name says otherwise.
#pragma once

#include "platform/win_types.h"

// ---- Refreshable ----
inline constexpr DWORD kDefaultSupportACLs = 1;                   // flag
inline constexpr DWORD kDefaultDFSSyncInterval = 0;               // seconds; 0: the namespaces' own
inline constexpr DWORD kDefaultDFSUpServerRecheckInterval = 300;  // seconds
inline constexpr DWORD kDefaultDFSDownServerRecheckInterval = 60; // seconds
inline constexpr DWORD kDefaultServerHostsDFSTargets = 0;         // exactly 1 means on
inline constexpr DWORD kDefaultWriteFlushThreshold = 0;           // bytes
inline constexpr DWORD kDefaultVolumePermissionMonitorSeconds = 60;
inline constexpr DWORD kDefaultServerIgnoresReadOnlyFolders = 1;  // flag
inline constexpr DWORD kDefaultServerDoesFirewallChecking = 1;    // flag
inline constexpr DWORD kDefaultServerConvertsShorcutsToLinks = 1; // flag
inline constexpr DWORD kDefaultMappingFlushFrequency = 60000;     // milliseconds

// ---- NonRefreshable ----
inline constexpr DWORD kDefaultSupportUNIXPermissions = 0;        // flag
inline constexpr DWORD kDefaultIPv6Enabled = 0;                   // flag
inline constexpr DWORD kDefaultIPv6Strict = 20;                   // 10, 20 or 30
inline constexpr DWORD kDefaultThreadPoolDefaultStackSize = 0;    // KB; 0: the system's
inline constexpr DWORD kDefaultThreadPoolInitialNumberThreads = 50;
inline constexpr DWORD kDefaultThreadPoolMaxNumberThreads = 500;
inline constexpr DWORD kDefaultMaxUnflushedIDs = 600;

// ---- PrintNonRefreshable ----
inline constexpr DWORD kDefaultPrintThreadPoolDefaultStackSize = 0;  // KB; 0: the system's
inline constexpr DWORD kDefaultPrintThreadPoolInitialNumberThreads = 4;
inline constexpr DWORD kDefaultPrintThreadPoolMaxNumberThreads = 16;
