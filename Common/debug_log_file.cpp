// The debug log's files: opening the start-up and service logs, the size
// limit (wrap or spool), dated copies and closing.
#include "Common/PDHManager.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_fast_buffer.h"
#include "Common/debug_log_state.h"
#include "Common/debug_timestamp.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/parked_identity.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/token.h"
#include "platform/win_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Moves one shared log stream between files: the start-up log, then the service log, then whatever
// follows a dated copy or rename. Replacements go through ReplaceDebugLogStream, which takes the
// fast-buffer lock inside the log lock. Opening makes sure the file exists, trims it to the size
// limit and continues at its end. When a line would cross the limit, the log either starts over at
// offset zero, on top of its old text, or is renamed through CopyDebugLog. If a rename leaves no
// usable stream, RecoverLogStream tries to get one back.
constexpr const char* kStartupLogName = "Quorvant LOG_Startup.TXT";
constexpr const char* kServiceLogName = "Quorvant LOG.TXT";
constexpr std::size_t kCopyChunkSize = 65536;


// Set while a size-limit crossing is being handled, so that the lines it
// writes itself never cross the limit again.
bool sHandlingSizeLimit = false;

bool IsDefaultServiceName(const WString& serviceName) { return EqualsIgnoreCase(serviceName, u"Quorvant"); }

// "Quorvant LOG.TXT", with "(<name>) " before it for another service.
std::string ServiceLogFileName(const WString& serviceName) {
    // A service called Mail logs to "(Mail) Quorvant LOG.TXT"; the default name is matched without
    // regard to case and gets no prefix.
    std::string name;
    if (!IsDefaultServiceName(serviceName)) {
        name += '(';
        name += Utf16ToUtf8(serviceName);
        name += ") ";
    }
    return name + kServiceLogName;
}

// The format must take seven unsigned numbers in this order: month, day, year, hour, minute,
// second, millisecond. With %02u and %03u, 9:05:02 and 40 ms come out as 09:05:02.040.
void LogStampedLine(const char* format) {
    SYSTEMTIME t;
    DebugLogLocalTime(&t);
    DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, format, t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond,
                                 t.wMilliseconds);
}

// New lines go after what the file holds already.
void UseAsLogStream(std::FILE* stream, const std::string& path) {
    // Streams opened with "r+" start at offset zero, so without this seek new lines would
    // overwrite the beginning of the file.
    std::fseek(stream, 0, SEEK_END);
    ReplaceDebugLogStream(stream);
    LogState().mPath = path;
}

// Opens `path` for update at its end and makes it the log stream.
bool OpenLogStreamAtEnd(const std::string& path) {
    std::FILE* stream = OpenDebugLogStream(path, "r+");
    if (stream == nullptr) {
        return false;
    }
    UseAsLogStream(stream, path);
    return true;
}

// Common steps of opening a log file (the caller has cleared the read-only
// attribute and may have renamed an old log).
bool OpenLogFile(const std::string& path) {
    const bool existed = PathExists(path);
    // Append mode creates a missing file and leaves existing content alone, while "r+" fails when
    // the file is missing. The log stream itself needs "r+", because append mode would force its
    // writes to the end and a wrapped log could not start over at zero.
    std::FILE* create = OpenDebugLogStream(path, "a");
    if (create != nullptr) {
        const int result = std::fclose(create);
        ASSERT_LOG(result == 0);
        if (!existed) {
            SetFileMode(path, 0600);
        }
    }
    std::FILE* stream = OpenDebugLogStream(path, "r+");
    if (stream == nullptr) {
        return false;
    }
    const UINT64 debugLogLimit = gDebugLogSettings.DebugLogLimitBytes();
    ASSERT_LOG(debugLogLimit != 0);
    UINT64 size = 0;
    // An oversized log is cut to the limit after this stream is closed, then opened again. With a
    // limit of 1000 and a file of 1500 bytes, 1000 remain, writing starts at offset 1000, and the
    // next line checked against the limit crosses it.
    if (GetFileSizeByPath(path, &size) == ERROR_SUCCESS && size > debugLogLimit) {
        std::fclose(stream);
        SetFileSizeByPath(path, debugLogLimit);
        stream = OpenDebugLogStream(path, "r+");
        if (stream == nullptr) {
            return false;
        }
    }
    UseAsLogStream(stream, path);
    return true;
}

void LogStartedLines() {
    LogStampedLine("\n\nLOG STARTED %u/%u/%u %02u:%02u:%02u.%03u\n");
    DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, "%s\n", BuildMemoryReport().c_str());
}

// In several-services mode, Mail at 09:05:02 with reason SPOOL gives a name that starts with
// "(Mail) Quorvant" and ends with "at 09-05-02 SPOOL.TXT". Times go down to the second only, so
// two copies with the same reason within one second share a name.
std::string DatedCopyName(const std::string& reason) {
    const DebugLogState& state = LogState();
    SYSTEMTIME t;
    DebugLogLocalTime(&t);
    char name[512];
    std::snprintf(name, sizeof name, "%s%sQuorvant %u_%u_%u at %02u-%02u-%02u %s.TXT",
                  state.mSeveralServicesMode ? "(" : "",
                  state.mSeveralServicesMode ? (NarrowServiceName() + ") ").c_str() : "", t.wMonth, t.wDay, t.wYear,
                  t.wHour, t.wMinute, t.wSecond, reason.c_str());
    return state.mFolder + name;
}

std::string StartupRenameName(const std::string& serviceName) {
    SYSTEMTIME t;
    DebugLogLocalTime(&t);
    char name[512];
    std::snprintf(name, sizeof name, "(%s) Quorvant %u_%u_%u at %02u_%02u LOG.TXT", serviceName.c_str(), t.wMonth,
                  t.wDay, t.wYear, t.wHour, t.wMinute);
    return name;
}

// Creates one folder of the log's path; only "already exists" is not an error.
bool EnsureFolder(const std::string& path) {
    const DWORD error = CreateFolder(path, 0700);
    return error == ERROR_SUCCESS || error == ERROR_ALREADY_EXISTS;
}

// After a copy or rename left no usable stream: reopen the original log, so
// that the process never goes on without one. A renamed log is put back
// under its name first; failing that, logging goes on in the renamed file.
void RecoverLogStream(const std::string& path, const std::string& datedPath, bool renamed) {
    // The rename may have moved the log away before a new file appeared under the old name. If a
    // file is there already, the renamed one stays where it is.
    if (renamed && !PathExists(path)) {
        RenamePath(datedPath, path);
    }
    if (OpenLogStreamAtEnd(path) || (renamed && OpenLogStreamAtEnd(datedPath))) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, "****  CopyDebugLog() reopened '%s' to keep logging  ****\n",
                                     LogState().mPath.c_str());
    }
}

void RenameCurrentLog(const std::string& path, const std::string& datedPath) {
    DebugLogState& state = LogState();
    // The stream is closed before the rename and stays null until a new one is in place; a
    // fast-buffer flush in that time writes nothing and keeps its lines pending.
    if (ReplaceDebugLogStream(nullptr) != 0) {
        RecoverLogStream(path, datedPath, false);
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() failed to close current log file at '%s' before renaming  ****\n",
                                     path.c_str());
        return;
    }
    const bool renamed = RenamePath(path, datedPath) == ERROR_SUCCESS;
    std::FILE* create = OpenDebugLogStream(path, "a");
    if (create == nullptr) {
        RecoverLogStream(path, datedPath, renamed);
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() after renaming '%s' failed to recreate the log file  ****\n",
                                     path.c_str());
        return;
    }
    std::fclose(create);
    SetFileMode(path, 0600);
    std::FILE* stream = OpenDebugLogStream(path, "r+");
    if (stream == nullptr) {
        // Saved first, since the calls in RecoverLogStream may change errno.
        const int error = errno;
        RecoverLogStream(path, datedPath, renamed);
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() failed to open '%s' with read/write permissions (error = %d)  ****\n",
                                     path.c_str(), error);
        return;
    }
    ReplaceDebugLogStream(stream);
    state.mPath = path;
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() after reopening '%s' failed to set file position to zero  ****\n",
                                     path.c_str());
    }
    if (!state.mSpooling) {
        LogStampedLine("\n\nLOG RESTARTED after being renamed %u/%u/%u %02u:%02u:%02u.%03u\n");
    }
}

void CopyCurrentLog(const std::string& path, const std::string& datedPath) {
    DebugLogState& state = LogState();
    std::FILE* dated = OpenDebugLogStream(datedPath, "a");
    if (dated == nullptr) {
        return;
    }
    SetFileMode(datedPath, 0600);
    // Hold the fast buffer while the stream is read, so that no flush
    // writes at the reading position.
    EnterCriticalSection(&GetFastBufferLock());
    // After a wrap the writing position lies in the middle of the file, so it is remembered here;
    // seeking to the end afterwards would be wrong.
    const long position = std::ftell(state.mStream);
    std::FILE* reopened = OpenDebugLogStream(path, "r+");
    // Closing the old stream writes out what it still buffers, so the read below sees it; the
    // replacement enters the fast-buffer lock again inside the hold above. When the reopen fails,
    // the fflush does the same for the old stream and also allows the change from writing to
    // reading.
    if (reopened != nullptr) {
        ReplaceDebugLogStream(reopened);
    } else {
        std::fflush(state.mStream);
    }
    std::fseek(state.mStream, 0, SEEK_SET);
    std::vector<char> chunk(kCopyChunkSize);
    bool writeFailed = false;
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), state.mStream);
        if (got == 0) {
            break;
        }
        if (std::fwrite(chunk.data(), 1, got, dated) != got) {
            writeFailed = true;
            break;
        }
    }
    // Puts writing back where it stopped. C also requires a positioning call between a read and a
    // following write on an update stream, unless the read met the end of the file.
    std::fseek(state.mStream, position, SEEK_SET);
    LeaveCriticalSection(&GetFastBufferLock());
    std::fflush(dated);
    std::fclose(dated);
    if (writeFailed) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, "****  CopyDebugLog() error during write to '%s'  ****\n",
                                     datedPath.c_str());
    }
}

}  // namespace

DebugLogState& LogState() {
    static DebugLogState sState;
    return sState;
}

std::string NarrowServiceName() { return Utf16ToUtf8(LogState().mServiceName); }

std::FILE* OpenDebugLogStream(const std::string& path, const char* mode) {
    return Installed<DebugLogFileOpener>::Get().Open(path.c_str(), mode);
}

std::FILE* DebugLogFileOpener::Open(const char* path, const char* mode) { return std::fopen(path, mode); }

DebugLogFileOpener& DebugLogFileOpener::Default() {
    static auto* sDefault = new DebugLogFileOpener();  // lives until the process ends
    return *sDefault;
}

void WriteToDebugLogStream(const char* text, std::size_t length) {
    std::FILE* stream = LogState().mStream;
    if (stream != nullptr && length != 0) {
        std::fwrite(text, 1, length, stream);
    }
}

int ReplaceDebugLogStream(std::FILE* stream, bool closeOld) {
    EnterCriticalSection(&GetFastBufferLock());
    DebugLogState& state = LogState();
    std::FILE* old = state.mStream;
    state.mStream = stream;
    const int result = (closeOld && old != nullptr) ? std::fclose(old) : 0;
    LeaveCriticalSection(&GetFastBufferLock());
    return result;
}

void DebugLogLocalTime(SYSTEMTIME* out) { Installed<Clock>::Get().LocalTime(out); }

// LogState outlives the object, so fields that an earlier DebugLog left behind are reset here. The
// clocks are set up before OpenStartupDebugLog writes the first stamped lines, and the flag that
// marks logging as on is raised last, once that attempt is over.
DebugLog::DebugLog() {
    EnterCriticalSection(&GetDebugLogLock());
    DebugLogState& state = LogState();
    state.mTickBase = GetTickCount();
    state.mClosing = false;
    state.mSpooling = false;
    state.mPreviousMessageHadNewline = true;
    InitializeDebugClocks();
    ResetDebugLogTimestampState();
    ASSERT_LOG(!sbDebugLogInitialized);
    StartProcessCounters();
    InstallLogCopySignalHandler();
    OpenStartupDebugLog();
    sbDebugLogInitialized.store(true);
    LeaveCriticalSection(&GetDebugLogLock());
}

DebugLog::~DebugLog() {
    sbDebugLogInitialized.store(false);
    // Joined before the log lock is taken: if the thread were waiting for that lock, a join under
    // it would never return.
    StopClockCalibrationThread();
    EnterCriticalSection(&GetDebugLogLock());
    LogState().mClosing = true;
    CloseDebugLog();
    StopProcessCounters();
    LeaveCriticalSection(&GetDebugLogLock());
}

void OpenStartupDebugLog() {
    EnterCriticalSection(&GetDebugLogLock());
    DebugLogState& state = LogState();
    const std::string folder = QvntLogDir();
    if (CreateFolderTree(folder, 0700) == ERROR_SUCCESS) {
        state.mStartupFolder = folder;
        state.mFolder = folder;
        const std::string path = folder + kStartupLogName;
        // A read-only log is made writable just for the opening. A stream keeps the access it was
        // opened with, so logging goes on after the attribute is back.
        const bool readOnly = IsFileReadOnly(path);
        if (readOnly) {
            SetFileReadOnly(path, false);
        }
        const bool opened = OpenLogFile(path);
        if (readOnly) {
            SetFileReadOnly(path, true);
        }
        if (opened) {
            LogStartedLines();
        }
    }
    LeaveCriticalSection(&GetDebugLogLock());
}

void OpenServiceDebugLog(const WString& serviceName) {
    EnterCriticalSection(&GetDebugLogLock());
    DebugLogState& state = LogState();
    const std::string narrowName = Utf16ToUtf8(serviceName);
    // A configured folder has to end in '/' when it arrives here, since file names are appended
    // directly; it also becomes the folder that GetStartupLogFolder reports. Without one, the log
    // goes to a subfolder of Logs named after the service, and the start-up folder is unchanged.
    std::string folder = gDebugLogSettings.GetDebugLogFolder();
    bool folderReady = true;
    if (!folder.empty()) {
        folderReady = CreateFolderTree(folder, 0700) == ERROR_SUCCESS;
        state.mStartupFolder = folder;
    } else {
        const std::string logs = QvntLogDir() + "Logs";
        folderReady = CreateFolderTree(QvntLogDir(), 0700) == ERROR_SUCCESS && EnsureFolder(logs) &&
                      EnsureFolder(logs + "/" + narrowName);
        folder = logs + "/" + narrowName + "/";
    }
    if (folderReady) {
        state.mFolder = folder;
        const std::string path = folder + ServiceLogFileName(serviceName);

        // Holds the file that must become read-only again. After a successful rename that is the
        // old log under its new name, and the fresh log stays writable; if the rename fails,
        // logging goes on at the end of the old file.
        std::string readOnlyPath = IsFileReadOnly(path) ? path : "";
        if (!readOnlyPath.empty()) {
            SetFileReadOnly(path, false);
        }
        if (gDebugLogSettings.mRenameLogAtStartup.load() != 0 && PathExists(path)) {
            const std::string renamed = folder + StartupRenameName(narrowName);
            if (RenamePath(path, renamed) == ERROR_SUCCESS && !readOnlyPath.empty()) {
                readOnlyPath = renamed;
            }
        }
        // On success this also closes the start-up log, since the stream is replaced; on failure
        // the stream that was open before stays in use.
        const bool opened = OpenLogFile(path);
        if (!readOnlyPath.empty()) {
            SetFileReadOnly(readOnlyPath, true);
        }
        if (opened) {
            LogStartedLines();
            DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, "Spin off thread to compute AsmMicrosecond frequency");
            StartClockCalibrationThread();
        }
    }
    LeaveCriticalSection(&GetDebugLogLock());
}

void CloseDebugLog() {
    EnterCriticalSection(&GetDebugLogLock());
    DebugLogState& state = LogState();
    if (state.mStream != nullptr) {
        // The closing line and the pending fast-buffer lines need the stream, so both come before
        // it is replaced with null. With no log open nothing happens, so a second call has no
        // effect.
        LogStampedLine("LOG CLOSED %u/%u/%u %02u:%02u:%02u.%03u\n");
        FlushDebugOutFastBuffer(true);
        ReplaceDebugLogStream(nullptr);
        state.mPath.clear();
    }
    LeaveCriticalSection(&GetDebugLogLock());
}

bool ApplyDebugLogSizeLimit(std::size_t lineLength) {
    DebugLogState& state = LogState();
    if (state.mStream == nullptr || state.mSpooling || sHandlingSizeLimit) {
        return false;
    }
    const long position = std::ftell(state.mStream);
    const UINT64 limit = gDebugLogSettings.DebugLogLimitBytes();
    // With a limit of 1000 and the position at 900, a line of 99 bytes makes exactly 1000 and
    // fits; 100 bytes make 1001 and cross. The sign is tested first because a failed ftell returns
    // -1, which would become a huge value as UINT64.
    if (position < 0 || static_cast<UINT64>(position) + lineLength + 1 <= limit) {
        return false;
    }
    sHandlingSizeLimit = true;
    if (gDebugLogSettings.mSpoolingLog.load() != 0) {
        // While this is set, CopyDebugLog runs even if copies are switched off, renames instead of
        // copying and leaves the restart line to this function.
        state.mSpooling = true;
        CopyDebugLog(u"SPOOL");
        state.mSpooling = false;
        LogStampedLine("\n\nLOG RESTARTED after being spooled %u/%u/%u %02u:%02u:%02u.%03u\n");
    } else {
        // Buffered text must reach the file before its size is read. The file can exceed the limit
        // because a fast-buffer flush writes its lines without this check; what lies past the
        // limit is cut off.
        std::fflush(state.mStream);
        UINT64 size = 0;
        if (GetFileSizeByPath(state.mPath, &size) == ERROR_SUCCESS && size > limit) {
            SetFileSizeByPath(state.mPath, limit);
        }
        // The old text is not erased: new lines overwrite it from the start, so a wrapped log
        // holds recent lines first and older ones behind the writing position.
        if (std::fseek(state.mStream, 0, SEEK_SET) == 0) {
            static const char kWrapped[] = "\t\t**** LOG FILE WRAPPED ****\r\n\r\n";
            WriteToDebugLogStream(kWrapped, sizeof kWrapped - 1);
        }
    }
    sHandlingSizeLimit = false;
    return true;
}

void CopyDebugLog(const WString& reasonText) {
    DebugLogState& state = LogState();
    if (!state.mSpooling && gDebugLogSettings.mCopyDebugLog.load() == 0) {
        return;
    }
    const std::string reason = Utf16ToUtf8(reasonText);

    // The log files belong to the service: work as the service, not as the
    // user this thread may be serving.
    TokenRef token = GetThreadToken();
    if (!token) {
        SettleImpersonation();
    } else if (!RevertToSelf()) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() '%s' failed to revert to system context, copyDebugLog() "
                                     "might fail and all logging will cease... (error = %u)  ****\n",
                                     reason.c_str(), GetLastError());
        // Cleared because the thread still works as the user, so there is nothing to restore at
        // the end.
        token.reset();
    }

    DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, "****  CopyDebugLog() '%s' entering...  ****\n", reason.c_str());
    const bool rename = state.mSpooling || gDebugLogSettings.mRenameCopyDebugLog.load() != 0;
    if (state.mSpooling) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() spooling the log, will rename current log rather than "
                                     "copying it...  ****\n");
    } else if (rename) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() will rename current log rather than copying it...  ****\n");
    } else {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() will make a copy rather than rename the current log...  "
                                     "****\n");
    }

    EnterMonitoredCriticalSection(&GetDebugLogLock());
    try {
        // Pending lines are written first so that they land in the log being copied or renamed,
        // not in the one that follows.
        FlushDebugOutFastBuffer(true);
        if (state.mStream != nullptr) {
            const std::string path = state.mPath;
            const std::string datedPath = DatedCopyName(reason);
            if (rename) {
                RenameCurrentLog(path, datedPath);
            } else {
                CopyCurrentLog(path, datedPath);
            }
        }
    } catch (...) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() '%s' caught an exception... not good...  ****\n",
                                     reason.c_str());
    }
    LeaveMonitoredCriticalSection(&GetDebugLogLock());

    // The user's context comes back only after the file work is done. An empty token means that no
    // revert took place, so there is nothing to undo.
    if (token && !ImpersonateToken(token)) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() '%s' reverting back to logged on user context failed... "
                                     "error = %u, this is not good...  ****\n",
                                     reason.c_str(), GetLastError());
    }
    if (rename) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "****  CopyDebugLog() log was renamed rather than copied...  ****\n");
    }
    DoDebugOutFromWithinDebugOut(__FILE__, __LINE__, "****  CopyDebugLog() '%s' exiting...  ****\n", reason.c_str());
}

std::string GetServiceDebugLogPath(const WString& serviceName) {
    const std::string folder = gDebugLogSettings.GetDebugLogFolder();
    // Follows the same choice of folder as OpenServiceDebugLog and has to change together with it;
    // no folder is created and no log is opened here.
    const std::string base = !folder.empty() ? folder : QvntLogDir() + "Logs/" + Utf16ToUtf8(serviceName) + "/";
    return base + ServiceLogFileName(serviceName);
}

std::string GetStartupLogFolder() {
    EnterCriticalSection(&GetDebugLogLock());
    std::string folder = LogState().mStartupFolder;
    LeaveCriticalSection(&GetDebugLogLock());
    return folder;
}

std::string GetDebugLogPath() {
    EnterCriticalSection(&GetDebugLogLock());
    std::string path = LogState().mPath;
    LeaveCriticalSection(&GetDebugLogLock());
    return path;
}

bool IsDebugLogOpen() {
    EnterCriticalSection(&GetDebugLogLock());
    const bool open = LogState().mStream != nullptr;
    LeaveCriticalSection(&GetDebugLogLock());
    return open;
}

void SetDebugLogServiceNaming(const WString& serviceName, bool severalServicesMode) {
    EnterCriticalSection(&GetDebugLogLock());
    // Both values change under one hold of the lock, because DatedCopyName, called with that lock
    // held, joins them into one name. OpenServiceDebugLog takes the service name from its own
    // argument instead.
    LogState().mServiceName = serviceName;
    LogState().mSeveralServicesMode = severalServicesMode;
    LeaveCriticalSection(&GetDebugLogLock());
}

void DebugLogSettingsReporter::ReportSettings() {}

DebugLogSettingsReporter& DebugLogSettingsReporter::Default() {
    static auto* sDefault = new DebugLogSettingsReporter();  // lives until the process ends
    return *sDefault;
}
