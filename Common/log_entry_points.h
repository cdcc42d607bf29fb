// The log entry points: one printf-style function per category and level,
// named Log + the category's registry value name + the level word
// (LogAfpSessionDebug, LogSLPWarn), plus LogMainAtLevel. The FastBuffer
// category's entry points write through the fast buffer.
//
// An entry point writes whenever the log is initialised; it does not look
// at the threshold. Call sites test the threshold first so that no argument
// is evaluated for a filtered message; QVLOG does exactly that:
//
//     QVLOG(SLP, Debug, "registered %s\n", url);
//
// Every entry point leaves the thread's last-error value as it found it and
// cuts its message at 1535 bytes.
#pragma once

#include "Common/debug_out.h"

// X(category, level) for every entry point the service has.
#define QVNT_LOG_ENTRY_POINTS(X) \
    X(Enumerations, Spew) \
    X(Enumerations, Debug) \
    X(Enumerations, Info) \
    X(Enumerations, Warn) \
    X(Enumerations, Error) \
    X(Enumerations, Fatal) \
    X(AfpSecurity, Debug) \
    X(AfpSecurity, Info) \
    X(AfpSecurity, Warn) \
    X(AfpSecurity, Error) \
    X(AfpSecurity, Fatal) \
    X(AfpSession, Spew) \
    X(AfpSession, Debug) \
    X(AfpSession, Info) \
    X(AfpSession, Warn) \
    X(AfpSession, Error) \
    X(SockUtil, Spew) \
    X(SockUtil, Debug) \
    X(SockUtil, Info) \
    X(SockUtil, Warn) \
    X(SockUtil, Error) \
    X(Search, Spew) \
    X(Search, Debug) \
    X(Search, Info) \
    X(Search, Warn) \
    X(Search, Error) \
    X(Bonjour, Spew) \
    X(Bonjour, Debug) \
    X(Bonjour, Info) \
    X(Bonjour, Warn) \
    X(Bonjour, Error) \
    X(SpotlightSearch, Spew) \
    X(SpotlightSearch, Debug) \
    X(SpotlightSearch, Info) \
    X(SpotlightSearch, Warn) \
    X(SpotlightSearch, Error) \
    X(WindowsSearch, Spew) \
    X(WindowsSearch, Debug) \
    X(WindowsSearch, Info) \
    X(WindowsSearch, Warn) \
    X(WindowsSearch, Error) \
    X(SessionLifeCycle, Debug) \
    X(SessionLifeCycle, Info) \
    X(SessionLifeCycle, Warn) \
    X(SessionLifeCycle, Error) \
    X(AfpVolume, Debug) \
    X(AfpVolume, Info) \
    X(AfpVolume, Warn) \
    X(AfpVolume, Error) \
    X(CatNodeEntry, Debug) \
    X(CatNodeEntry, Info) \
    X(CatNodeEntry, Warn) \
    X(CatNodeEntry, Error) \
    X(NTNative, Debug) \
    X(NTNative, Info) \
    X(NTNative, Warn) \
    X(NTNative, Error) \
    X(NodeTable, Debug) \
    X(NodeTable, Info) \
    X(NodeTable, Warn) \
    X(NodeTable, Error) \
    X(Admin, Debug) \
    X(Admin, Info) \
    X(Admin, Warn) \
    X(Admin, Error) \
    X(AfpFork, Debug) \
    X(AfpFork, Info) \
    X(AfpFork, Warn) \
    X(AfpFork, Error) \
    X(IdIndexMap, Debug) \
    X(IdIndexMap, Info) \
    X(IdIndexMap, Warn) \
    X(IdIndexMap, Error) \
    X(VessikQueue, Debug) \
    X(VessikQueue, Info) \
    X(VessikQueue, Warn) \
    X(VessikQueue, Error) \
    X(VessikSession, Debug) \
    X(VessikSession, Info) \
    X(VessikSession, Warn) \
    X(VessikSession, Error) \
    X(StCNode, Debug) \
    X(StCNode, Info) \
    X(StCNode, Warn) \
    X(StCNode, Error) \
    X(AfpSecurityACL, Debug) \
    X(AfpSecurityACL, Info) \
    X(AfpSecurityACL, Warn) \
    X(AfpSecurityACL, Error) \
    X(AfpUtil, Debug) \
    X(AfpUtil, Info) \
    X(AfpUtil, Warn) \
    X(AfpUtil, Error) \
    X(Main, Debug) \
    X(Main, Info) \
    X(Main, Warn) \
    X(Main, Error) \
    X(PrintUtil, Debug) \
    X(PrintUtil, Info) \
    X(PrintUtil, Warn) \
    X(PrintUtil, Error) \
    X(SLP, Debug) \
    X(SLP, Info) \
    X(SLP, Warn) \
    X(SLP, Error) \
    X(CindralServices, Debug) \
    X(CindralServices, Info) \
    X(CindralServices, Warn) \
    X(CindralServices, Error) \
    X(HTTPServer, Debug) \
    X(HTTPServer, Info) \
    X(HTTPServer, Warn) \
    X(HTTPServer, Error) \
    X(HTTPSession, Debug) \
    X(HTTPSession, Info) \
    X(HTTPSession, Warn) \
    X(HTTPSession, Error) \
    X(DirectoryServices, Debug) \
    X(DirectoryServices, Info) \
    X(DirectoryServices, Warn) \
    X(DirectoryServices, Error) \
    X(DFSSupport, Debug) \
    X(DFSSupport, Info) \
    X(DFSSupport, Warn) \
    X(DFSSupport, Error) \
    X(SpotlightParse, Debug) \
    X(SpotlightParse, Info) \
    X(SpotlightParse, Warn) \
    X(SpotlightParse, Error) \
    X(Kerberos, Spew) \
    X(Kerberos, Debug) \
    X(Kerberos, Warn) \
    X(Kerberos, Error) \
    X(TMSV, Spew) \
    X(TMSV, Debug) \
    X(TMSV, Warn) \
    X(TMSV, Error) \
    X(SpotlightPool, Spew) \
    X(SpotlightPool, Info) \
    X(SpotlightPool, Warn) \
    X(SpotlightPool, Error) \
    X(AfpSessionAT, Debug) \
    X(AfpSessionAT, Info) \
    X(AfpSessionAT, Error) \
    X(SpotlightSession, Debug) \
    X(SpotlightSession, Info) \
    X(SpotlightSession, Error) \
    X(LogonInfo, Debug) \
    X(LogonInfo, Info) \
    X(LogonInfo, Warn) \
    X(VessikJob, Debug) \
    X(VessikJob, Info) \
    X(VessikJob, Warn) \
    X(VessikJob, Error) \
    X(LprDownload, Debug) \
    X(LprDownload, Info) \
    X(LprDownload, Warn) \
    X(PapDownload, Debug) \
    X(PapDownload, Info) \
    X(PapDownload, Warn) \
    X(AppleDouble, Debug) \
    X(AppleDouble, Info) \
    X(AppleDouble, Warn) \
    X(BasicFileIO, Debug) \
    X(BasicFileIO, Warn) \
    X(BasicFileIO, Error) \
    X(VessikValidator, Debug) \
    X(VessikValidator, Warn) \
    X(VessikValidator, Error) \
    X(CheckForSFM, Debug) \
    X(CheckForSFM, Warn) \
    X(CheckForSFM, Error) \
    X(WinSpool, Debug) \
    X(WinSpool, Warn) \
    X(WinSpool, Error) \
    X(Performance, Info) \
    X(Performance, Warn) \
    X(Performance, Error) \
    X(Cluster, Info) \
    X(Cluster, Warn) \
    X(Cluster, Error) \
    X(CloseHandle, Spew) \
    X(CloseHandle, Warn) \
    X(CloseHandle, Error) \
    X(ForkIndexMap, Debug) \
    X(ForkIndexMap, Error) \
    X(VolumeListing, Debug) \
    X(VolumeListing, Info) \
    X(CriticalSectionMonitor, Debug) \
    X(CriticalSectionMonitor, Info) \
    X(MacFile, Debug) \
    X(MacFile, Info) \
    X(MacFile, Warn) \
    X(Settings, Debug) \
    X(Settings, Info) \
    X(AfpCommands, Debug) \
    X(AfpCommands, Warn) \
    X(PString, Debug) \
    X(PString, Warn) \
    X(DirectoryChanges, Debug) \
    X(DirectoryChanges, Info) \
    X(DirectoryChanges, Warn) \
    X(DirectoryChanges, Error) \
    X(NodeNameMatching, Debug) \
    X(PPDParser, Debug) \
    X(PrintAccounting, Debug) \
    X(Service, Error) \
    X(UseReadOnlyFileTemporarily, Warn) \
    X(DHXuam, Warn) \
    X(PrintLogFormat, Info) \
    X(PrintLogFormat, Warn) \
    X(VessikOutput, Warn) \
    X(TempFile, Warn)

// X(level) for the fast-buffer entry points (category FastBuffer).
#define QVNT_FAST_BUFFER_ENTRY_POINTS(X) \
    X(Debug) \
    X(Info) \
    X(Warn) \
    X(Error)

#define QVNT_DECLARE_ENTRY_POINT(category, level) \
    void Log##category##level(const char* format, ...) __attribute__((format(printf, 1, 2)));
QVNT_LOG_ENTRY_POINTS(QVNT_DECLARE_ENTRY_POINT)
#undef QVNT_DECLARE_ENTRY_POINT

#define QVNT_DECLARE_FAST_BUFFER_ENTRY_POINT(level) \
    void LogFastBuffer##level(const char* format, ...) __attribute__((format(printf, 1, 2)));
QVNT_FAST_BUFFER_ENTRY_POINTS(QVNT_DECLARE_FAST_BUFFER_ENTRY_POINT)
#undef QVNT_DECLARE_FAST_BUFFER_ENTRY_POINT

// The Main category at a level given by the caller, passed through as is.
void LogMainAtLevel(LONG level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A log statement: the threshold test, then the entry point. Only pairs
// that have an entry point compile.
#define QVLOG(category, level, ...)                                                   \
    do {                                                                              \
        if (IsDebugLevelEnabled(eDebugCategory_##category, eDebugLevel_##level)) {    \
            Log##category##level(__VA_ARGS__);                                        \
        }                                                                             \
    } while (0)
