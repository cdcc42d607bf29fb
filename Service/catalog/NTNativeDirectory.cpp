// NTNativeAPI: counting and listing the entries of a folder.
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/NTNativeInternal.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <memory>

namespace {

// The length counts bytes and the name carries no terminator, so "." is 2 bytes and ".." is 4. The
// length is tested first, so name[1] is read only when it exists. Names such as ".a" or "..." are
// ordinary entries.
bool IsDotOrDotDot(const char16_t* name, ULONG bytes) {
    return (bytes == 2 && name[0] == u'.') || (bytes == 4 && name[0] == u'.' && name[1] == u'.');
}

}  // namespace

// Reads the folder batch by batch and counts the names other than "." and "..". The count is
// zeroed before the handle is checked, and a query that fails midway leaves the entries counted so
// far in it, so only a true result makes the number usable. An empty folder gives true and 0.
bool NTNativeAPI::CountOffspring(HANDLE folder, DWORD* count, const char* file, int line) {
    StNTOperationTimer timer;
    *count = 0;
    if (folder == nullptr || folder == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The records are read in place through a cast pointer, hence the alignment. The stack can
    // hold this buffer because no callback runs while it is in use, so counts cannot nest the way
    // listings in Enumerate can.
    alignas(8) unsigned char buffer[65536];
    const double setupMs = timer.ElapsedMs();
    // These outlive a single batch, because the two dot entries need not arrive in the same one.
    bool sawDot = false, sawDotDot = false;
    bool restart = true;
    bool ok;
    for (;;) {
        IO_STATUS_BLOCK io;
        // Names alone: a count needs nothing else of an item, and asking
        // for more would look at every item of the folder.
        const NTSTATUS status = DoNtQueryDirectoryFile(folder, &io, buffer, sizeof buffer, FileNamesInformation,
                                                       false, nullptr, restart, file, line);
        // Only the first query starts at the top of the folder, whatever was listed through this
        // handle before. If the flag stayed set, every query would return the first batch again
        // and the loop would not end.
        restart = false;
        if (status == STATUS_NO_MORE_FILES) {
            QVLOG(NTNative, Debug,
                  "NTNativeAPI::CountOffspring() reached end of folder successfully... (STATUS_NO_MORE_FILES)\n");
            SetWin32Error(status);
            ok = true;
            break;
        }
        // SetWin32Error is not called for this value, so the last error stays as the timed caller
        // left it.
        if (status == kMissingEntryPoint) {
            ok = false;
            break;
        }
        if (!NT_SUCCESS(status)) {
            if (status == STATUS_ACCESS_DENIED) {
                QVLOG(NTNative, Info, "NTNativeAPI::CountOffspring() client denied access... (STATUS_ACCESS_DENIED)\n");
            } else {
                QVLOG(NTNative, Warn, "NTNativeAPI::CountOffspring() unexpected error... (0x%08X)\n",
                      static_cast<DWORD>(status));
            }
            SetWin32Error(status);
            ok = false;
            break;
        }
        // NextEntryOffset counts from the start of the current record and is 0 in the last one.
        // With steps of 32, 40 and 0 the records lie at offsets 0, 32 and 72.
        for (ULONG offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_NAMES_INFORMATION*>(buffer + offset);
            // Once both dot entries have passed, the rest count without a look at their names.
            // Until then each name is checked, so a listing that leaves the dot entries out is
            // still counted correctly: ".", "..", "a", "b" and plain "a", "b" both give 2.
            if (sawDot && sawDotDot) {
                ++*count;
            } else if (entry->FileNameLength == 2 && entry->FileName[0] == u'.') {
                sawDot = true;
            } else if (IsDotOrDotDot(entry->FileName, entry->FileNameLength)) {
                sawDotDot = true;
            } else {
                ++*count;
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
    if (timer.ShouldReport(timer.ElapsedMs(), setupMs > StNTOperationTimer::kThresholdMs)) {
        LogFastBufferDebug("\tNTNativeAPI::CountOffspring() totalTime = %.3f, setup = %.3f, count = %u, for handle "
                           "0x%08X, (threshold = %.3f)\n",
                           timer.ElapsedMs(), setupMs, *count, HandleForLog(folder), StNTOperationTimer::kThresholdMs);
    }
    return ok;
}

// The loop behind the four listing functions. The buffer is cast to Record, so infoClass must be
// the class that returns exactly that record. False means only that the callback stopped the walk.
// A failed query also returns true, so callers have to read the last error to know whether the
// listing is complete.
template <typename Record>
bool NTNativeAPI::Enumerate(HANDLE folder, FILE_INFORMATION_CLASS infoClass,
                            bool (*callback)(void* context, const Record* entry), void* context, const char* what,
                            const char* file, int line) {
    // On the heap: a walk that lists a folder from inside a listing's
    // callback would otherwise take 16 KB of its thread's stack per level.
    constexpr ULONG kBufferSize = 16384;
    const std::unique_ptr<unsigned char[]> owned(new unsigned char[kBufferSize]);
    unsigned char* const buffer = owned.get();
    bool restart = true;
    for (;;) {
        IO_STATUS_BLOCK io;
        const NTSTATUS status =
            DoNtQueryDirectoryFile(folder, &io, buffer, kBufferSize, infoClass, false, nullptr, restart, file, line);
        restart = false;
        if (status == kMissingEntryPoint) {
            return true;  // last error 0xFFFFFFFF tells the caller
        }
        // STATUS_NO_MORE_FILES is a warning status, which NT_SUCCESS rejects, so the normal end of
        // a listing comes through here too and is merely kept out of the log.
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_NO_MORE_FILES) {
                QVLOG(NTNative, Info, "NTNativeAPI::%s() - NtQueryDirectoryFile() ended with 0x%08X\n", what,
                      static_cast<DWORD>(status));
            }
            SetWin32Error(status);
            return true;
        }
        for (ULONG offset = 0;;) {
            // The entry points into the buffer, which the next query overwrites and the return
            // frees. A callback must copy whatever it wants to keep.
            const auto* entry = reinterpret_cast<const Record*>(buffer + offset);
            if (!IsDotOrDotDot(entry->FileName, entry->FileNameLength) && !callback(context, entry)) {
                // Set after the callback has run, so that an error left by the callback's own
                // calls is not taken for the reason the listing ended.
                SetLastError(ERROR_SUCCESS);
                return false;
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
}

bool NTNativeAPI::EnumerateDirectory(HANDLE folder, EnumerateCallback callback, void* context, const char* file,
                                     int line) {
    return Enumerate(folder, FileBothDirectoryInformation, callback, context, "EnumerateDirectory", file, line);
}

// The same query and records as EnumerateDirectory; only the name in the log line differs.
bool NTNativeAPI::EnumerateCatSearchDirectory(HANDLE folder, EnumerateCallback callback, void* context,
                                              const char* file, int line) {
    return Enumerate(folder, FileBothDirectoryInformation, callback, context, "EnumerateCatSearchDirectory", file,
                     line);
}

bool NTNativeAPI::EnumerateDirectoryWithIDs(HANDLE folder, EnumerateWithIDsCallback callback, void* context,
                                            const char* file, int line) {
    return Enumerate(folder, FileIdNamesInformation, callback, context, "EnumerateDirectoryWithIDs", file,
                     line);
}

// Shares its record type with EnumerateDirectoryWithIDs; the information class alone decides
// whether the file indexes are filled in.
bool NTNativeAPI::EnumerateDirectoryNames(HANDLE folder, EnumerateWithIDsCallback callback, void* context,
                                          const char* file, int line) {
    return Enumerate(folder, FileKindNamesInformation, callback, context, "EnumerateDirectoryNames", file, line);
}

bool NTCountOffspring(HANDLE folder, DWORD* count, const char* file, int line) {
    return NTNativeAPI::CountOffspring(folder, count, file, line);
}
bool NTEnumerateDirectory(HANDLE folder, NTNativeAPI::EnumerateCallback callback, void* context, const char* file,
                          int line) {
    return NTNativeAPI::EnumerateDirectory(folder, callback, context, file, line);
}
bool NTEnumerateDirectoryWithIDs(HANDLE folder, NTNativeAPI::EnumerateWithIDsCallback callback, void* context,
                                 const char* file, int line) {
    return NTNativeAPI::EnumerateDirectoryWithIDs(folder, callback, context, file, line);
}
bool NTEnumerateCatSearchDirectory(HANDLE folder, NTNativeAPI::EnumerateCallback callback, void* context,
                                   const char* file, int line) {
    return NTNativeAPI::EnumerateCatSearchDirectory(folder, callback, context, file, line);
}
bool NTEnumerateDirectoryNames(HANDLE folder, NTNativeAPI::EnumerateWithIDsCallback callback, void* context,
                               const char* file, int line) {
    return NTNativeAPI::EnumerateDirectoryNames(folder, callback, context, file, line);
}
