// CatNodeEntry: the AFP_AfpInfo stream (read, write) and the migration of
// a Mac "._" companion's Finder info and resource fork into the item's own
// streams. Migration never replaces a stream that exists; writing the
// record keeps bytes 54-59, a read-only item's read-only attribute and a
// file's times.
#include "Service/catalog/CatNodeEntry.h"

#include "Common/StImpersonator.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/afp_info_format.h"
#include "Service/catalog/apple_double.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {

// Reads and writes an item's AFP info record and fills missing streams from a "._" companion.
// ReadAFPInfo tries a one-step query on the item's handle and falls back to
// ReadAFPInfoThroughStream, which runs MigrateDotUnderscoreFile when the stream is not found and
// then opens it again. SetAFPInfo goes the other way: it saves the attributes that a write would
// disturb, rewrites the record, puts them back and marks the entry dirty. Two one-shot notes in
// the entry save repeated lookups: mCompanionAnswered carries a folder query into the next
// migration, and mCompanionLookedFor carries a fruitless migration into the next read.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a companion's name adds before the name of its data file.
const WString kDotUnderscorePrefix = u"._";

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

// Adapter that lets StImpersonator report through the CatNodeEntry debug category. The level check
// comes first, so a message below the enabled level is never formatted.
class CatNodeEntryLogger final : public Logger {
public:
    void log(const char* file, LONG line, const char* text, LONG level) override {
        if (IsDebugLevelEnabled(eDebugCategory_CatNodeEntry, level)) {
            LogCatNodeEntryInfo("%s (file '%s', line %ld)", text, file, static_cast<long>(line));
        }
    }
};

// The logger is a function-local static, so it is built on first use and the reference stays valid
// after the call returns.
CatNodeEntryLogger& EntryLogger() {
    static CatNodeEntryLogger sLogger;
    return sLogger;
}

// One attempt with whatever identity the thread has now. With create set, OPEN_ALWAYS opens an
// existing stream with its content intact or makes an empty one; without it, a missing stream is
// an error for the caller to read from GetLastError.
HANDLE OpenStreamOnce(HANDLE item, ACCESS_MASK access, DWORD share, bool backup, bool create) {
    if (create) {
        return NTCreateFileRelative(item, kAFPInfoStreamName, access, share, OPEN_ALWAYS, backup, false, false, false,
                                    false, false, __FILE__, __LINE__);
    }
    return NTOpenFileRelative(item, kAFPInfoStreamName, access, share, backup, false, false, false, false, __FILE__,
                              __LINE__);
}

// With ServerRevertsToSystemForAFPInfo on, the stream is opened as the
// session's user first and, when that fails, as the service.
HANDLE OpenAFPInfoStreamImpl(HANDLE item, ACCESS_MASK access, DWORD share, bool create) {
    // With the setting off there is a single attempt with the backup flag set. A plain open then
    // ignores the caller's access and share values and uses FILE_GENERIC_READ and kShareAll; only
    // the creating variant passes them through.
    if (!GetServerRevertsToSystemForAFPInfo()) {
        return OpenStreamOnce(item, create ? access : FILE_GENERIC_READ, create ? share : kShareAll, true, create);
    }
    HANDLE stream = OpenStreamOnce(item, access, share, false, create);
    if (stream != INVALID_HANDLE_VALUE) {
        return stream;
    }
    // Lives until the function returns, so the second attempt below runs under the reverted
    // identity and the destructor ends it on each path out.
    StImpersonator asService(EntryLogger(), __FILE__, __LINE__);
    if (asService.RevertFailed()) {
        QVLOG(CatNodeEntry, Warn, "failed to revert to self for opening AFP info (%ld)\n",
              static_cast<long>(GetLastError()));
        return INVALID_HANDLE_VALUE;
    }
    stream = OpenStreamOnce(item, access, share, false, create);
    if (stream == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Debug, "failed to obtain a session to open AFP info\n");
    }
    return stream;
}

}  // namespace

// Never creates the stream: a missing one gives INVALID_HANDLE_VALUE, and ReadAFPInfoThroughStream
// depends on the last error of that failure to decide whether to migrate.
HANDLE OpenAFPInfoStream(HANDLE item, ACCESS_MASK access, DWORD share) {
    return OpenAFPInfoStreamImpl(item, access, share, false);
}

// Makes the stream when it is missing but does not empty an existing one, so a caller that
// replaces the content must truncate it, as SetAFPInfo does.
HANDLE OpenAFPInfoStreamForWrite(HANDLE item, ACCESS_MASK access, DWORD share) {
    return OpenAFPInfoStreamImpl(item, access, share, true);
}

// CREATE_NEW is what keeps migration from replacing data: if the stream exists, the open fails and
// the caller gets the "exists" error in *error. On success *error is 0 and the caller owns the
// handle. The error is saved before logging, which could change the thread's last error.
HANDLE CatNodeEntry::CreateStream(HANDLE item, const WString& streamName, DWORD* error) {
    HANDLE stream = NTCreateFileRelative(item, streamName, FILE_GENERIC_WRITE, kShareAll, CREATE_NEW, true, false,
                                         false, false, false, false, __FILE__, __LINE__);
    *error = stream == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (stream == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Debug, "CatNodeEntry::CreateStream - error %ld opening stream\n", static_cast<long>(*error));
    } else {
        QVLOG(CatNodeEntry, Debug, "CatNodeEntry::CreateStream - successfully opened stream\n");
    }
    return stream;
}

// Returns true only when a full record was read; on each false return finderInfo, backupTime and
// proDOSInfo are left untouched. The last two may be null when the caller does not want them. The
// Invisible bit in the result comes from mAttributes, not from the stored record.
bool CatNodeEntry::ReadAFPInfo(catalog_volume* volume, HANDLE item, BYTE finderInfo[32], DWORD* backupTime,
                               BYTE* proDOSInfo, bool attributesFresh) {
    if (item == INVALID_HANDLE_VALUE || item == nullptr) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) attempt to load AFP_AfpInfo for '%s' using invalid handle\n",
              static_cast<unsigned long>(mLogVolume), Narrow(mFullPath).c_str());
        return false;
    }
    if (mCompanionLookedFor) {
        // The refresh a moment ago found neither the stream nor a companion
        // to fill it from.
        mCompanionLookedFor = false;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    BYTE record[kAFPInfoSize] = {};
    DWORD bytesRead = 0;
    // Through the item's own handle when the file layer can read the record
    // in one step (no stream handle to open, check and close); otherwise
    // through a stream handle, which also finds a record under another
    // spelling or in the stream depot, and fills it from a companion.
    ULONG quickRead = 0;
    // The query takes the name from its second character on, unlike the opens, which take it
    // whole. STATUS_BUFFER_OVERFLOW counts as success because it means the stream is longer than
    // the buffer, and the part that fits is all that is needed here.
    const NTSTATUS quick = QuerySmallStream(item, kAFPInfoStreamName + 1, record, kAFPInfoSize, &quickRead);
    const bool readQuickly = quick == STATUS_SUCCESS || quick == STATUS_BUFFER_OVERFLOW;
    if (readQuickly) {
        bytesRead = quickRead;
    } else if (!ReadAFPInfoThroughStream(volume, item, record, &bytesRead)) {
        return false;
    }
    // An empty stream, such as the blank one a migration can create, opens and reads without error
    // but yields 0 bytes. This check turns it into "no info" instead of handing out a zeroed
    // record.
    if (bytesRead < kAFPInfoSize) {
        QVLOG(CatNodeEntry, Info, "(VOL%08lX) AFP info stream does not have enough info\n",
              static_cast<unsigned long>(mLogVolume));
        return false;
    }
    // Copied before the Invisible bit is adjusted below, since that step edits finderInfo in place
    // and would otherwise be overwritten by the stored flags.
    std::memcpy(finderInfo, record + kAFPInfoFinderInfoOffset, 32);
    if (backupTime != nullptr) {
        *backupTime = static_cast<DWORD>(record[12]) | (static_cast<DWORD>(record[13]) << 8) |
                      (static_cast<DWORD>(record[14]) << 16) | (static_cast<DWORD>(record[15]) << 24);
    }
    if (proDOSInfo != nullptr) {
        std::memcpy(proDOSInfo, record + kAFPInfoProDOSOffset, 6);
    }
    // A stream carries its item's attributes: after a refresh that just
    // applied them there is nothing to add.
    DWORD attributes = 0;
    // The attribute query is skipped when attributesFresh is set. A hidden item becomes invisible
    // to AFP clients, except the volume root, which must not vanish because its folder is hidden.
    // If the query fails, mAttributes stays as it was.
    if (!attributesFresh && NTGetFileAttributes(item, &attributes, __FILE__, __LINE__) &&
        (attributes & FILE_ATTRIBUTE_HIDDEN) != 0 && mID != kAFPID_Root) {
        mAttributes |= kAFPAttribute_Invisible;
    }
    // The Finder flags are a 16-bit value stored high byte first, so the flag is shifted down to
    // fit the single byte at kFinderFlagsOffset: 0x4000 becomes 0x40. The bit is set or cleared to
    // match mAttributes, and the other seven bits of that byte are kept.
    const BYTE bit = static_cast<BYTE>(kFinderFlag_Invisible >> 8);
    BYTE& flags = finderInfo[kFinderFlagsOffset];
    flags = (mAttributes & kAFPAttribute_Invisible) != 0 ? static_cast<BYTE>(flags | bit)
                                                        : static_cast<BYTE>(flags & ~bit);
    return true;
}

// Slow path of ReadAFPInfo. A true result means the read itself worked, possibly with fewer bytes
// than a record, so the caller must still check *bytesRead.
bool CatNodeEntry::ReadAFPInfoThroughStream(catalog_volume* volume, HANDLE item, BYTE* record,
                                            DWORD* bytesRead) {
    HANDLE stream = OpenAFPInfoStream(item, FILE_GENERIC_READ, kShareAll);
    if (stream == INVALID_HANDLE_VALUE) {
        // Saved at once, because the calls that follow may overwrite the last error before it is
        // compared.
        const DWORD error = GetLastError();
        if (!GetServerMigratesDotUnderscoreFiles()) {
            return false;
        }
        // Only "not found" may start a migration. Any other error, such as access denied or a
        // sharing violation, says nothing about whether the stream exists.
        if (error != ERROR_FILE_NOT_FOUND) {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) failed to open AFP info stream (%ld)\n",
                  static_cast<unsigned long>(mLogVolume), static_cast<long>(error));
            return false;
        }
        QVLOG(CatNodeEntry, Debug, "(VOL%08lX) GetAFPInfoFromTNWAFPInfo() there is no AFP info stream\n",
              static_cast<unsigned long>(mLogVolume));
        // Taken before the migration, because creating and writing a stream can change the item's
        // times. If they cannot be read, timesRead is false and the migration leaves the times
        // alone instead of writing these zeros.
        UINT64 times[4] = {};
        const bool timesRead =
            NTNativeAPI::GetFileTimes(item, &times[0], &times[1], &times[2], &times[3], __FILE__, __LINE__);
        // Asks for the Finder info only; the resource fork is not touched on this path. False
        // means no stream was written, so opening again would be pointless.
        if (!MigrateDotUnderscoreFile(item, volume, false, true, timesRead, times)) {
            QVLOG(CatNodeEntry, Debug, "(VOL%08lX) GetAFPInfoFromTNWAFPInfo(): no migration occurred\n",
                  static_cast<unsigned long>(mLogVolume));
            return false;
        }
        stream = OpenAFPInfoStream(item, FILE_GENERIC_READ, kShareAll);
        if (stream == INVALID_HANDLE_VALUE) {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) failed to open AFP info stream after migration (%ld)\n",
                  static_cast<unsigned long>(mLogVolume), static_cast<long>(GetLastError()));
            return false;
        }
    }
    const bool read = ReadFile(stream, record, kAFPInfoSize, bytesRead);
    if (!read) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) failed to read AFP info for file (%ld)\n",
              static_cast<unsigned long>(mLogVolume), static_cast<long>(GetLastError()));
    }
    NTCloseHandle(&stream, __FILE__, __LINE__);
    return read;
}

// The steps depend on their order: save times and the read-only state, clear read-only, write,
// close the stream, restore the times, restore read-only, close self. Failures before the stream
// is opened end the call, while failures to resize or to restore are only logged. The result tells
// whether the whole record was written.
bool CatNodeEntry::SetAFPInfo(catalog_volume* /*volume*/, HANDLE item, DWORD backupTime, const BYTE finderInfo[32],
                              const BYTE proDOSInfo[6]) {
    const auto vol = static_cast<unsigned long>(mLogVolume);
    if (item == INVALID_HANDLE_VALUE || item == nullptr) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo - invalid handle passed in\n", vol);
        return false;
    }
    // The empty relative name opens the same item again, giving a handle with the right to change
    // attributes and times, which the caller's handle may lack. It must stay open until everything
    // has been put back.
    HANDLE self = NTOpenFileRelative(item, WString(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL |
                                                          SYNCHRONIZE,
                                     kShareAll, true, false, false, false, false, __FILE__, __LINE__);
    if (self == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Warn,
              "(VOL%08lX) CatNodeEntry::SetAFPInfo - couldn't re-open file ('%s') to clear read-only attribute (%ld, "
              "NT:0x%08lX)\n",
              vol, Narrow(mFullPath).c_str(), static_cast<long>(GetLastError()),
              static_cast<unsigned long>(NTNativeAPI::GetLastNTStatus()));
        return false;
    }
    UINT64 times[4] = {};
    // Directories skip both this and the restore near the end, so their times array stays zero and
    // is never used.
    if (!mIsDirectory &&
        !NTNativeAPI::GetFileTimes(self, &times[0], &times[1], &times[2], &times[3], __FILE__, __LINE__)) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo - failed to get file time (%ld, NT:0x%08lX)\n",
              vol, static_cast<long>(GetLastError()), static_cast<unsigned long>(NTNativeAPI::GetLastNTStatus()));
        NTCloseHandle(&self, __FILE__, __LINE__);
        return false;
    }
    bool readOnly = false;
    if (!NTGetFileReadOnly(self, &readOnly, __FILE__, __LINE__)) {
        QVLOG(CatNodeEntry, Warn,
              "(VOL%08lX) CatNodeEntry::SetAFPInfo - couldn't get read-only attribute (%ld, NT:0x%08lX)\n", vol,
              static_cast<long>(GetLastError()), static_cast<unsigned long>(NTNativeAPI::GetLastNTStatus()));
        NTCloseHandle(&self, __FILE__, __LINE__);
        return false;
    }
    // Windows refuses to open a stream for writing while its file is read-only, so the attribute
    // has to go before the old stream is deleted and the new one opened.
    if (readOnly) {
        if (!NTSetFileReadOnly(self, false, __FILE__, __LINE__)) {
            QVLOG(CatNodeEntry, Warn,
                  "(VOL%08lX) CatNodeEntry::SetAFPInfo - didn't clear read-only attribute (%ld, NT:0x%08lX)\n", vol,
                  static_cast<long>(GetLastError()), static_cast<unsigned long>(NTNativeAPI::GetLastNTStatus()));
            NTCloseHandle(&self, __FILE__, __LINE__);
            return false;
        }
        bool still = false;
        // Checks the result by reading the attribute again. It only logs: if the attribute really
        // is still set, the open for writing below reports the failure.
        if (NTGetFileReadOnly(self, &still, __FILE__, __LINE__) && still) {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo - FILE IS STILL READ-ONLY!\n", vol);
        }
    }
    // From here on every way out puts the read-only attribute back.
    auto restoreReadOnly = [&] {
        // Acts only if the attribute was set at the start, and clearing readOnly afterwards makes
        // a second call do nothing. It works through self, so it must run before self is closed.
        if (readOnly && !NTSetFileReadOnly(self, true, __FILE__, __LINE__)) {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo - didn't reset read-only attribute (%ld)\n",
                  vol, static_cast<long>(GetLastError()));
        }
        readOnly = false;
    };
    // The result is ignored on purpose of flow: an item without the old stream is the ordinary
    // case and must not stop the write.
    NTDeleteFileRelative(item, kOldAFPInfoStreamName, __FILE__, __LINE__);

    BYTE record[kAFPInfoSize] = {};
    // Loads the present record so that bytes FillAFPInfoRecord does not set survive the rewrite.
    // With the setting off, or with no stream yet, the record starts as zeros. A failed read is
    // logged and the write goes on.
    if (GetReadAFPInfoBeforeWrite()) {
        HANDLE existing = OpenAFPInfoStream(item, FILE_GENERIC_READ, kShareAll);
        if (existing != INVALID_HANDLE_VALUE) {
            DWORD bytesRead = 0;
            if (!ReadFile(existing, record, kAFPInfoSize, &bytesRead)) {
                QVLOG(CatNodeEntry, Info, "(VOL%08lX) CatNodeEntry::SetAFPInfo - failed to read AFP_AfpInfo first (%ld)\n",
                      vol, static_cast<long>(GetLastError()));
            }
            NTCloseHandle(&existing, __FILE__, __LINE__);
        }
    }
    HANDLE stream = OpenAFPInfoStreamForWrite(item, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll);
    if (stream == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo failed to open AFP info stream (%ld, NT:0x%08lX)\n",
              vol, static_cast<long>(GetLastError()), static_cast<unsigned long>(NTNativeAPI::GetLastNTStatus()));
        restoreReadOnly();
        NTCloseHandle(&self, __FILE__, __LINE__);
        return false;
    }
    // Writing a record over a longer stream would leave the old tail behind, so the length is
    // first cut to 0 and then set to one record. Failures are only logged, since the write below
    // still covers the record's bytes from offset 0.
    if (!NTSetFileSize(stream, 0, true, __FILE__, __LINE__)) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo failed to truncate AFP info stream (%ld)\n", vol,
              static_cast<long>(GetLastError()));
    }
    if (!NTSetFileSize(stream, kAFPInfoSize, true, __FILE__, __LINE__)) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo failed to grow AFP info stream (%ld)\n", vol,
              static_cast<long>(GetLastError()));
    }
    FillAFPInfoRecord(record, static_cast<DWORD>(mID), backupTime, finderInfo, proDOSInfo);
    DWORD written = 0;
    // The position is set explicitly so the record starts at offset 0 whatever the resizing did. A
    // short write counts as a failure even when WriteFile returns true.
    const bool wrote = SetFilePointerEx(stream, 0, nullptr, FILE_BEGIN) &&
                       WriteFile(stream, record, kAFPInfoSize, &written) && written == kAFPInfoSize;
    if (!wrote) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::SetAFPInfo - failed to write (%ld)\n", vol,
              static_cast<long>(GetLastError()));
    }
    // Closed before the times are restored, because a handle that has written can still update the
    // file's times when it closes.
    NTCloseHandle(&stream, __FILE__, __LINE__);
    // Writing the stream may have changed the file's times: put them back.
    if (!mIsDirectory && !NTSetFileTimes(self, &times[0], &times[1], &times[2], nullptr, __FILE__, __LINE__)) {
        QVLOG(CatNodeEntry, Warn, "CatNodeEntry::SetAFPInfo - failed to set file times (%ld)\n",
              static_cast<long>(GetLastError()));
    }
    // Runs after a failed write as well, so the item's attribute is put back before the result is
    // looked at.
    restoreReadOnly();
    NTCloseHandle(&self, __FILE__, __LINE__);
    if (!wrote) {
        return false;
    }
    // Reached only after a full write, so that the cached entry is refreshed from the record now
    // on disk.
    SetDirty(kEntryNeedsFullRefreshPlusFinderInfo, __FILE__, __LINE__);
    return true;
}

// Returns 0 or a Windows error code. The stream is created before the companion is read, so an
// item that already has its own info returns early with the "exists" error and nothing is copied.
// The new record takes mID and mBackupTime from the entry and zeros for the ProDOS part.
DWORD CatNodeEntry::MigrateFinderInfo(AppleDouble& reader, HANDLE item) {
    DWORD error = 0;
    HANDLE stream = CreateStream(item, kAFPInfoStreamName, &error);
    if (stream == INVALID_HANDLE_VALUE) {
        return error;
    }
    BYTE record[kAFPInfoSize] = {};
    BYTE finderInfo[32] = {};
    const BYTE proDOS[6] = {};
    const DWORD got = reader.GetEntry(kAppleDoubleEntry_FinderInfo, finderInfo, sizeof finderInfo);
    if (got < sizeof finderInfo) {
        QVLOG(CatNodeEntry, Warn, "CatNodeEntry::MigrateFinderInfo - read %ld bytes from entry (should have read %ld)\n",
              static_cast<long>(got), static_cast<long>(sizeof finderInfo));
    } else {
        FillAFPInfoRecord(record, static_cast<DWORD>(mID), mBackupTime, finderInfo, proDOS);
        DWORD written = 0;
        if (!WriteFile(stream, record, kAFPInfoSize, &written) || written != kAFPInfoSize) {
            // A short write can leave the last error at 0, which the caller would take for
            // success, so ERROR_WRITE_FAULT stands in for it.
            error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
            QVLOG(CatNodeEntry, Warn, "CatNodeEntry::MigrateFinderInfo - error %ld writing to stream\n",
                  static_cast<long>(error));
        }
    }
    NTCloseHandle(&stream, __FILE__, __LINE__);
    return error;
}

// The returned error is that of creating the stream. *size is set only when the stream was
// created, so the caller must give it a starting value.
DWORD CatNodeEntry::MigrateResourceFork(AppleDouble& reader, DWORD entryID, HANDLE item, UINT64* size) {
    DWORD error = 0;
    HANDLE stream = CreateStream(item, kAFPResourceStreamName, &error);
    if (stream != INVALID_HANDLE_VALUE) {
        NTHandleFileSink sink(stream);
        *size = reader.CopyEntryToStream(entryID, sink);
        NTCloseHandle(&stream, __FILE__, __LINE__);
    }
    return error;
}

// Gets the folder's ID and, when migration is on, learns from the same query whether a "._"
// companion exists. The answer is kept for the next MigrateDotUnderscoreFile; mCompanionThere
// means something only while mCompanionAnswered is true.
UINT64 CatNodeEntry::ContainingFolderIndexAndCompanion(HANDLE handle) {
    if (!GetServerMigratesDotUnderscoreFiles()) {
        return NTGetContainingFolderID(handle);
    }
    bool holds = false;
    bool answered = false;
    const UINT64 index = NTGetContainingFolderIDAndPrefixedName(handle, kDotUnderscorePrefix, &holds, &answered);
    mCompanionAnswered = answered;
    mCompanionThere = holds;
    return index;
}

// Returns true if at least one stream was created, which includes blank ones, and not whether a
// companion was found. The times array is read only if restoreTimes is true and something was
// written.
bool CatNodeEntry::MigrateDotUnderscoreFile(HANDLE item, catalog_volume* /*volume*/, bool migrateResourceFork,
                                            bool migrateFinderInfo, bool restoreTimes, const UINT64 times[4]) {
    const auto vol = static_cast<unsigned long>(mLogVolume);
    // Narrowed only for a message that is written: most nodes log none.
    const auto path = [this] { return Narrow(mFullPath); };
    QVLOG(CatNodeEntry, Debug,
          "(VOL%08lX) CatNodeEntry::RefreshFromDisk - starting dot underscore migration for path '%s'\n", vol,
          path().c_str());
    bool wrote = false;
    AppleDouble reader;
    // The folder's cached names say at once whether there is a companion
    // at all (most folders hold none); only then is it opened by its path.
    // When the file layer cannot tell (the item moved), the open decides.
    bool companionThere = true;
    // The stored answer is used once and then dropped, because the folder may change before the
    // next call. Without one the folder is asked now, and a failed query counts as "maybe there"
    // so that a companion is not missed.
    if (mCompanionAnswered) {
        companionThere = mCompanionThere;  // asked a moment ago, with the folder's index
        mCompanionAnswered = false;
    } else if (!NTFolderHoldsPrefixedName(item, kDotUnderscorePrefix, &companionThere)) {
        companionThere = true;
    }
    const AppleDoubleStatus status =
        companionThere ? reader.InitializeFromDataFile(mFullPath, GetServerDeletesMigratedDotUnderscoreFiles())
                       : eAppleDoubleStatus_NoCompanion;
    // The counter holds sharing violations in a row for this entry, so any other outcome,
    // including no companion at all, sets it back to 0.
    if (status != eAppleDoubleStatus_SharingViolation) {
        if (mBusyDotUnderscoreCount != 0) {
            QVLOG(CatNodeEntry, Info,
                  "(VOL%08lX) CatNodeEntry::RefreshFromDisk - dot underscore file for path '%s' has been in use (set "
                  "entry dirty %ld times), but we now got an AppleDouble object\n",
                  vol, path().c_str(), static_cast<long>(mBusyDotUnderscoreCount));
        }
        mBusyDotUnderscoreCount = 0;
    }
    // Both codes mean that the item already has the stream. Callers treat this as a normal outcome
    // in which the item's own data wins.
    auto exists = [](DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; };
    if (status == eAppleDoubleStatus_OK) {
        QVLOG(CatNodeEntry, Debug,
              "(VOL%08lX) CatNodeEntry::RefreshFromDisk - AppleDouble object successfully initialized for path '%s'\n",
              vol, path().c_str());
        // Set only by real errors; a stream that already exists does not count. One failure is
        // enough to keep the companion, so a later attempt still has its source.
        bool failed = false;
        if (migrateResourceFork) {
            UINT64 size = 0;
            const DWORD error = MigrateResourceFork(reader, kAppleDoubleEntry_ResourceFork, item, &size);
            if (error == 0) {
                mResourceForkSize = size;
                wrote = true;
            } else if (exists(error)) {
                QVLOG(CatNodeEntry, Info,
                      "(VOL%08lX) CatNodeEntry::RefreshFromDisk - attemped to migrate resource fork from dot underscore "
                      "file for path '%s', but stream already exists\n",
                      vol, path().c_str());
                // The existing fork is kept, so the cached size must come from it and not from the
                // companion's entry.
                NTGetResourceForkSize(item, &mResourceForkSize);
            } else {
                QVLOG(CatNodeEntry, Warn,
                      "(VOL%08lX) CatNodeEntry::RefreshFromDisk - error %ld attempting to migrate resource fork from dot "
                      "underscore file for path '%s'\n",
                      vol, static_cast<long>(error), path().c_str());
                failed = true;
            }
        }
        if (migrateFinderInfo) {
            const DWORD error = MigrateFinderInfo(reader, item);
            if (error == 0) {
                wrote = true;
            } else if (exists(error)) {
                QVLOG(CatNodeEntry, Info,
                      "(VOL%08lX) CatNodeEntry::RefreshFromDisk - attemped to migrate finder info from dot underscore "
                      "file for path '%s', but stream already exists\n",
                      vol, path().c_str());
            } else {
                QVLOG(CatNodeEntry, Warn,
                      "(VOL%08lX) CatNodeEntry::RefreshFromDisk - error %ld attempting to migrate finder info from dot "
                      "underscore file for path '%s'\n",
                      vol, static_cast<long>(error), path().c_str());
                failed = true;
            }
        }
        if (!failed && GetServerDeletesMigratedDotUnderscoreFiles()) {
            QVLOG(CatNodeEntry, Debug,
                  "(VOL%08lX) CatNodeEntry::RefreshFromDisk - successfully migrated dot underscore file for path '%s' - "
                  "deleting file after migration\n",
                  vol, path().c_str());
            reader.DeleteFile();
        }
    } else if (status == eAppleDoubleStatus_SharingViolation) {
        ++mBusyDotUnderscoreCount;
        // Repeated attempts on a busy file would flood the log, so only every tenth one is a
        // warning: counts 1 to 9 go to Debug, 10 to Warn, 11 to 19 to Debug again.
        if (mBusyDotUnderscoreCount % 10 == 0) {
            QVLOG(CatNodeEntry, Warn,
                  "(VOL%08lX) CatNodeEntry::RefreshFromDisk - dot underscore file for path '%s' is in use - setting "
                  "entry dirty (%ld times)\n",
                  vol, path().c_str(), static_cast<long>(mBusyDotUnderscoreCount));
        } else {
            QVLOG(CatNodeEntry, Debug,
                  "(VOL%08lX) CatNodeEntry::RefreshFromDisk - dot underscore file for path '%s' is in use - setting "
                  "entry dirty (%ld times)\n",
                  vol, path().c_str(), static_cast<long>(mBusyDotUnderscoreCount));
        }
        // Asks for another full refresh so the migration is tried again once the companion is
        // free. mCompanionLookedFor is not set here, so the next read does not take the stream for
        // missing.
        SetDirty(kEntryNeedsFullRefreshPlusFinderInfo, __FILE__, __LINE__);
    } else if (!GetServerCreatesEmptyStreams()) {
        // No stream was written: the info stream stays missing.
        mCompanionLookedFor = migrateFinderInfo;
    } else {
        // A blank info stream also ends the search for a companion: later opens succeed, so
        // ReadAFPInfoThroughStream no longer sees "not found". Access denied and "exists" are
        // expected here and logged only at Debug level.
        auto createEmpty = [&](const char16_t* name, bool resource) {
            DWORD error = 0;
            HANDLE stream = CreateStream(item, name, &error);
            if (stream != INVALID_HANDLE_VALUE) {
                NTCloseHandle(&stream, __FILE__, __LINE__);
                wrote = true;
            } else if (error == ERROR_ACCESS_DENIED || exists(error)) {
                QVLOG(CatNodeEntry, Debug, "(VOL%08lX) CatNodeEntry::RefreshFromDisk - blank stream not created (%ld)\n",
                      vol, static_cast<long>(error));
                // Only the resource fork has a cached size to bring up to date, and only an
                // existing stream can have one to report.
                if (resource && exists(error)) {
                    NTGetResourceForkSize(item, &mResourceForkSize);
                }
            } else if (resource) {
                QVLOG(CatNodeEntry, Warn,
                      "(VOL%08lX) CatNodeEntry::RefreshFromDisk - error %ld attempting to create blank resource stream "
                      "for path '%s'.\n",
                      vol, static_cast<long>(error), path().c_str());
            } else {
                QVLOG(CatNodeEntry, Warn,
                      "(VOL%08lX) CatNodeEntry::RefreshFromDisk - error %ld attempting to create blank finder info "
                      "stream for path '%s'.\n",
                      vol, static_cast<long>(error), path().c_str());
            }
        };
        if (migrateResourceFork) {
            createEmpty(kAFPResourceStreamName, true);
        }
        if (migrateFinderInfo) {
            createEmpty(kAFPInfoStreamName, false);
        }
    }
    // Blank streams count too, since creating one can also change the item's times. The fourth
    // time is passed as null below and so is not put back.
    if (wrote && restoreTimes) {
        QVLOG(CatNodeEntry, Debug,
              "(VOL%08lX) CatNodeEntry::RefreshFromDisk - performed dot underscore migration for path '%s' - reverting "
              "file times.\n",
              vol, path().c_str());
        bool restored = NTSetFileTimes(item, &times[0], &times[1], &times[2], nullptr, __FILE__, __LINE__);
        if (!restored) {
            // The item may be open for reading only.
            HANDLE writable = NTOpenFileRelative(item, WString(), FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kShareAll, true,
                                                 false, false, false, false, __FILE__, __LINE__);
            // The second try uses a handle opened just for writing attributes. If this open fails
            // as well, restored stays false and only a warning follows, because the streams are
            // already in place.
            if (writable != INVALID_HANDLE_VALUE) {
                restored = NTSetFileTimes(writable, &times[0], &times[1], &times[2], nullptr, __FILE__, __LINE__);
                NTCloseHandle(&writable, __FILE__, __LINE__);
            }
        }
        if (!restored) {
            QVLOG(CatNodeEntry, Warn,
                  "(VOL%08lX) CatNodeEntry::RefreshFromDisk - error %ld reverting file times for path '%s'.\n", vol,
                  static_cast<long>(GetLastError()), path().c_str());
        }
    }
    return wrote;
}
