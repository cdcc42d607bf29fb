// afp_volume: opening items by ID and by parent ID and name, the
// containment check, files and folders created for the AFP create
// commands, and the maintenance operations on the root.
#include "Service/volumes/afp_volume.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/afp_unicode.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <chrono>

namespace {

// Turns AFP IDs, file indexes and names into open handles, and creates files and folders for the
// AFP commands. A lookup picks the root, an index or a name inside a parent folder, tries a second
// access mode and other Unicode spellings where allowed, and then has the result checked against
// the volume's root path before the caller gets it. Failures travel through the thread's last
// error, so the code saves or resets that value around closes and retries. All of it works from
// mRootHandle, and a returned handle belongs to the caller.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFileCreateAccess = SYNCHRONIZE | READ_CONTROL | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kFolderCreateAccess = kFileCreateAccess | FILE_READ_EA | FILE_LIST_DIRECTORY;
// An open by index that takes longer than this, second attempt included, is logged as a warning.
constexpr double kSlowOpenMs = 200.0;
constexpr char16_t kConvertedSlash = 0xF022;
constexpr char16_t kGreekCapitalOmega = 0x03A9;
constexpr char16_t kOhmSign = 0x2126;

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

// Tells an item that is not there from one that refused the open. The two-mode opens below use it
// to skip the second access mode, since weaker rights cannot find a missing item.
bool IsAbsence(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DELETE_PENDING;
}

// A name the file system cannot store as it is: the AFP error for a bad name.
bool IsBadName(DWORD error) { return error == ERROR_INVALID_NAME || error == ERROR_FILENAME_EXCED_RANGE; }

// What a create that failed with `error` answers the client; `call` and
// `what` name the create in the log line of an error with no answer of its
// own.
AFPResult CreateFailureResult(DWORD error, DWORD logIdentity, const char* call, const char* what) {
    // A missing path means the parent folder is gone, hence "object not found". An error without a
    // case here, ERROR_FILE_NOT_FOUND included, goes on to the bad name test and then to the
    // logged afpMiscErr.
    switch (error) {
    case ERROR_PATH_NOT_FOUND: return afpObjectNotFound;
    case ERROR_ACCESS_DENIED: return afpAccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return afpObjectExists;
    case ERROR_DISK_FULL: return afpDiskFull;
    default: break;
    }
    if (IsBadName(error)) {
        return afpParmErr;
    }
    QVLOG(AfpVolume, Warn,
          "(VOL%08lX) afp_volume::%s: unknown error %ld returned trying to create %s - returning afpMiscErr to "
          "client.\n",
          static_cast<unsigned long>(logIdentity), call, static_cast<long>(error), what);
    return afpMiscErr;
}

// U+03A9 and U+2126 look the same, and Unicode normalization turns the Ohm sign into the Greek
// letter. A client that sends normalized names can therefore not spell a disk name holding U+2126;
// this makes that spelling on a copy.
WString WithOhmSigns(const WString& name) {
    WString out = name;
    for (char16_t& c : out) {
        if (c == kGreekCapitalOmega) {
            c = kOhmSign;
        }
    }
    return out;
}

}  // namespace

// The second mode is tried only when it is nonzero and the first failure was not an absence:
// ERROR_ACCESS_DENIED leads to a retry, ERROR_FILE_NOT_FOUND does not. The caller is not told
// which mode succeeded, so it may rely only on rights that both modes include.
HANDLE OpenFileRelativeWithTwoAccessModes(HANDLE parent, const WString& name, ACCESS_MASK primaryAccess,
                                          ACCESS_MASK secondaryAccess) {
    HANDLE handle = NTOpenFileRelative(parent, name, primaryAccess, kShareAll, false, false, false, false, false,
                                       __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE && secondaryAccess != 0 && !IsAbsence(GetLastError())) {
        handle = NTOpenFileRelative(parent, name, secondaryAccess, kShareAll, false, false, false, false, false,
                                    __FILE__, __LINE__);
    }
    return handle;
}

// Opens an item by its file index with the same two-mode rule as
// OpenFileRelativeWithTwoAccessModes. It does not call KeepIfWithinVolume itself; the overload
// taking a parent ID and name does that for what it opens.
HANDLE afp_volume::GetReadOnlyFileHandle(UINT64 index, ACCESS_MASK primaryAccess, ACCESS_MASK secondaryAccess,
                                         const char* file, int line) {
    if (mRootHandle == INVALID_HANDLE_VALUE || index == kFileIndex_None) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The clock covers both attempts, while the log line names the primary access even if the
    // second mode gave the handle.
    const auto start = std::chrono::steady_clock::now();
    HANDLE handle = NTOpenFileByID(mRootHandle, index, primaryAccess, kShareAll, false, false, false, false, file, line);
    if (handle == INVALID_HANDLE_VALUE && secondaryAccess != 0 && !IsAbsence(GetLastError())) {
        handle = NTOpenFileByID(mRootHandle, index, secondaryAccess, kShareAll, false, false, false, false, file, line);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms > kSlowOpenMs) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) GetReadOnlyFileHandle by index took %.3f ms: access 0x%08lX, index 0x%llX\n",
              static_cast<unsigned long>(mLogIdentity), ms, static_cast<unsigned long>(primaryAccess),
              static_cast<unsigned long long>(index));
    }
    // The file layer opens by index only items beneath the root (anything
    // else is "not found"); callers that need the path check it again.
    return handle;
}

// An empty name relative to mRootHandle opens the root itself. The result is a separate handle, so
// closing it leaves mRootHandle open.
HANDLE afp_volume::OpenRoot(ACCESS_MASK primaryAccess, ACCESS_MASK secondaryAccess) {
    return OpenFileRelativeWithTwoAccessModes(mRootHandle, WString(), primaryAccess, secondaryAccess);
}

HANDLE afp_volume::OpenNameInFolder(HANDLE parent, const WString& name, ACCESS_MASK primaryAccess,
                                    bool tryAlternateNames, ACCESS_MASK secondaryAccess) {
    return OpenNameWith(
        [parent](const WString& spelling, ACCESS_MASK access) {
            return NTOpenFileRelative(parent, spelling, access, kShareAll, false, false, false, false, false, __FILE__,
                                      __LINE__);
        },
        name, primaryAccess, tryAlternateNames, secondaryAccess);
}

// Holds the order of spellings for both ways of opening a name: in an open parent
// (OpenNameInFolder) and in a kept folder (OpenNameInKeptFolder). The name as given comes first,
// then its decomposed form, then the forms with Ohm signs; the first that opens wins. The `open`
// passed in must leave its failure in the last error, because the choice to go on depends on it.
HANDLE afp_volume::OpenNameWith(const NameOpen& open, const WString& name, ACCESS_MASK primaryAccess,
                                bool tryAlternateNames, ACCESS_MASK secondaryAccess) {
    const auto twoModes = [&open](const WString& spelling, ACCESS_MASK primary, ACCESS_MASK secondary) {
        HANDLE handle = open(spelling, primary);
        if (handle == INVALID_HANDLE_VALUE && secondary != 0 && !IsAbsence(GetLastError())) {
            handle = open(spelling, secondary);
        }
        return handle;
    };
    HANDLE handle = twoModes(name, primaryAccess, secondaryAccess);
    // Read before any retry, since each further open may overwrite the last error.
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    // Other spellings make sense only if this one does not exist. A denied item or one pending
    // deletion was found under the given name, so its error goes back unchanged.
    if (handle == INVALID_HANDLE_VALUE && tryAlternateNames &&
        (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
        WString decomposed = name;
        ConvertToDecomposed(decomposed);
        // A name that decomposition leaves as it was would only repeat the first open.
        if (decomposed != name) {
            handle = twoModes(decomposed, primaryAccess, secondaryAccess);
        }
        // For "éΩ" up to four spellings are tried: as given, decomposed, with the Ohm sign, and
        // decomposed with the Ohm sign. For "10Ω" decomposition changes nothing, so only the given
        // name and "10" with the Ohm sign are opened.
        if (handle == INVALID_HANDLE_VALUE && name.find(kGreekCapitalOmega) != WString::npos) {
            const WString ohm = WithOhmSigns(name);
            // The 0 turns off the second access mode, so the Ohm spellings are opened with the
            // primary access alone.
            handle = twoModes(ohm, primaryAccess, 0);
            const WString decomposedOhm = WithOhmSigns(decomposed);
            if (handle == INVALID_HANDLE_VALUE && decomposedOhm != ohm) {
                handle = twoModes(decomposedOhm, primaryAccess, 0);
            }
        }
        // The caller gets the error for the name it asked for, not the one left by the last
        // alternate spelling.
        if (handle == INVALID_HANDLE_VALUE) {
            SetLastError(error);
        }
    }
    return handle;
}

// Opens the name in a folder the file layer already keeps open. The caller must look at *answered
// first: true makes the result final, even when it is a failure, and false means that the result
// says nothing about the item.
HANDLE afp_volume::OpenNameInKeptFolder(UINT64 folderIndex, const WString& name, ACCESS_MASK primaryAccess,
                                        bool tryAlternateNames, ACCESS_MASK secondaryAccess, bool* answered) {
    *answered = true;
    // Every spelling is asked of the same proofs; once they do not answer,
    // none is asked again and the caller opens the folder instead. The
    // open captures one pointer, so that it fits in the function object
    // itself (no allocation per open).
    struct KeptFolderOpen {
        HANDLE mRoot;
        UINT64 mFolderIndex;
        bool* mAnswered;
    } const kept{mRootHandle, folderIndex, answered};
    HANDLE handle = OpenNameWith(
        [&kept](const WString& spelling, ACCESS_MASK access) {
            if (!*kept.mAnswered) {
                return INVALID_HANDLE_VALUE;
            }
            return NTOpenFileInKeptFolder(kept.mRoot, kept.mFolderIndex, spelling, access, kShareAll, kept.mAnswered,
                                          __FILE__, __LINE__);
        },
        name, primaryAccess, tryAlternateNames, secondaryAccess);
    // A handle that came without an answer must not reach the caller, who will now open the item
    // another way; closing it here prevents a leak.
    if (!*answered && handle != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&handle, __FILE__, __LINE__);
    }
    return handle;
}

// Chooses how to open: parent ID 1 or the root without a name gives the root, another ID without a
// name gives that item itself, and the rest is a name inside a parent folder. The containment
// check is left to GetReadOnlyFileHandle, which calls this.
HANDLE afp_volume::OpenByParentAndName(LONG parentID, const WString& name, ACCESS_MASK primaryAccess,
                                       bool tryAlternateNames, ACCESS_MASK secondaryAccess) {
    const auto vol = static_cast<unsigned long>(mLogIdentity);
    if (parentID == kAFPID_ParentOfRoot || (parentID == kAFPID_Root && name.empty())) {
        // A slash in a name arrives as U+F022, so this single character is a request for "/"
        // beside the volume. It is refused, where other names under ID 1 lead to the root.
        if (parentID == kAFPID_ParentOfRoot && name.size() == 1 && name[0] == kConvertedSlash) {
            QVLOG(AfpVolume, Info,
                  "(VOL%08lX) '%s' - afp_volume::GetReadOnlyFileHandle: client asked for ID 1, name '/' - returning "
                  "file not found.\n",
                  vol, Narrow(mName).c_str());
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        if (parentID == kAFPID_ParentOfRoot && !name.empty()) {
            // The name only decides what is logged. Whichever branch runs, the root is opened
            // below.
            if (name == mSecondName && name != mName) {
                QVLOG(AfpVolume, Debug, "(VOL%08lX) '%s' - client asked for ID 1 with the volume's second name form\n",
                      vol, Narrow(mName).c_str());
            } else if (name != mName) {
                QVLOG(AfpVolume, Warn,
                      "(VOL%08lX) '%s' - afp_volume::GetReadOnlyFileHandle: client asked for ID 1, name '%s' - this "
                      "is unexpected.  We will return the root node, but this may be incorrect.\n",
                      vol, Narrow(mName).c_str(), Narrow(name).c_str());
            }
        }
        return OpenRoot(primaryAccess, secondaryAccess);
    }
    if (name.empty()) {
        const UINT64 index = GetIndexFromID(parentID);
        if (index == kFileIndex_None) {
            QVLOG(AfpVolume, Debug,
                  "(VOL%08lX) '%s' - afp_volume::GetReadOnlyFileHandle: ID %ld cannot be found in the id/index map\n",
                  vol, Narrow(mName).c_str(), static_cast<long>(parentID));
            // An unknown item is "file not found", while an unknown parent further down is "path
            // not found", so callers can tell which of the two is missing.
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return GetReadOnlyFileHandle(index, primaryAccess, secondaryAccess, __FILE__, __LINE__);
    }
    HANDLE parent = INVALID_HANDLE_VALUE;
    if (parentID == kAFPID_Root) {
        // The volume's own handle is borrowed here, which is why the close at the end leaves it
        // out.
        parent = mRootHandle;
    } else {
        const UINT64 index = GetIndexFromID(parentID);
        if (index == kFileIndex_None) {
            QVLOG(AfpVolume, Debug,
                  "(VOL%08lX) '%s' - afp_volume::GetReadOnlyFileHandle: ID %ld cannot be found in the id/index map for "
                  "opening of parent handle\n",
                  vol, Narrow(mName).c_str(), static_cast<long>(parentID));
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // A folder the file layer keeps open by its index, whose proofs
        // answer for the caller, needs no handle of its own (see
        // OpenInKeptFolder): the name is opened right in it.
        bool answered = false;
        HANDLE handle =
            OpenNameInKeptFolder(index, name, primaryAccess, tryAlternateNames, secondaryAccess, &answered);
        // An answered failure is returned as well: opening the parent now would only ask the same
        // question again.
        if (answered) {
            return handle;
        }
        // The parent only anchors the relative open: traversing it is all
        // that is needed (the file layer checks the caller's right to look
        // up the name again), so no listing descriptor is opened for it.
        parent = GetReadOnlyFileHandle(index, FILE_TRAVERSE | SYNCHRONIZE, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       __FILE__, __LINE__);
        if (parent == INVALID_HANDLE_VALUE) {
            // What could not be found is the parent and not the named item, so the error is
            // changed to the one used for a missing parent.
            if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                SetLastError(ERROR_PATH_NOT_FOUND);
            }
            return INVALID_HANDLE_VALUE;
        }
    }
    HANDLE handle = OpenNameInFolder(parent, name, primaryAccess, tryAlternateNames, secondaryAccess);
    if (parent != mRootHandle) {
        // Closing the parent may change the last error, which the caller needs if opening the name
        // failed.
        const DWORD saved = GetLastError();
        NTCloseHandle(&parent, __FILE__, __LINE__);
        SetLastError(saved);
    }
    return handle;
}

// The checked way to open an item: whatever OpenByParentAndName finds goes through
// KeepIfWithinVolume before it is returned.
HANDLE afp_volume::GetReadOnlyFileHandle(LONG parentID, const WString& name, ACCESS_MASK primaryAccess,
                                         WString* fullPath, bool tryAlternateNames, ACCESS_MASK secondaryAccess,
                                         const char* file, int line) {
    // Cleared first because the failure paths do not write it; a failed call thus leaves an empty
    // path and not an old one.
    if (fullPath != nullptr) {
        fullPath->clear();
    }
    if (mRootHandle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = OpenByParentAndName(parentID, name, primaryAccess, tryAlternateNames, secondaryAccess);
    if (handle != INVALID_HANDLE_VALUE) {
        // The result needs no test: on refusal the handle is already closed and set to
        // INVALID_HANDLE_VALUE, with the last error set.
        KeepIfWithinVolume(&handle, parentID, name, fullPath, file, line);
    }
    return handle;
}

// As above, but the caller supplies an open folder, which stays open and remains the caller's to
// close.
HANDLE afp_volume::GetReadOnlyFileHandleInFolder(HANDLE folder, const WString& name, ACCESS_MASK primaryAccess,
                                                WString* fullPath, bool tryAlternateNames,
                                                ACCESS_MASK secondaryAccess, const char* file, int line) {
    if (fullPath != nullptr) {
        fullPath->clear();
    }
    // An empty name is refused because it would open the folder itself and not an item in it.
    if (mRootHandle == INVALID_HANDLE_VALUE || folder == INVALID_HANDLE_VALUE || name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = OpenNameInFolder(folder, name, primaryAccess, tryAlternateNames, secondaryAccess);
    if (handle != INVALID_HANDLE_VALUE) {
        // No parent ID is known here; kAFPID_None serves only the log line.
        KeepIfWithinVolume(&handle, kAFPID_None, name, fullPath, file, line);
    }
    return handle;
}

// Takes charge of a handle just opened. If the item lies outside the volume, the handle is closed
// and the client learns no more than that the item was not found; if inside, the path found by the
// check is handed on.
bool afp_volume::KeepIfWithinVolume(HANDLE* handle, LONG parentID, const WString& name, WString* fullPath,
                                    const char* file, int line) {
    WString path;
    if (!IsHandleWithinVolume(*handle, &path, true)) {
        QVLOG(AfpVolume, Warn, "Handle for ID %d, name %s is not inside the volume.", static_cast<int>(parentID),
              Narrow(name).c_str());
        NTCloseHandle(handle, file, line);
        *handle = INVALID_HANDLE_VALUE;
        // Set last, so that neither the log call nor the close can replace it.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (fullPath != nullptr) {
        *fullPath = std::move(path);
    }
    return true;
}

// Pass justOpened as true only for a handle that was opened a moment ago, as it selects the file
// layer's check for new handles. The path is handed back even when the answer is false, so a
// filled fullPath does not prove containment.
bool afp_volume::IsHandleWithinVolume(HANDLE handle, WString* fullPath, bool justOpened) {
    WString path;
    const bool within = justOpened
                            ? NTIsNewHandleWithinPath(handle, mRootPath, GetDriveLetter(), &path, __FILE__, __LINE__)
                            : NTIsHandleWithinPath(handle, mRootPath, GetDriveLetter(), &path, __FILE__, __LINE__);
    if (fullPath != nullptr) {
        *fullPath = std::move(path);
    }
    return within;
}

// Swaps the handle for a new one on the same path, with FILE_READ_ATTRIBUTES only, whatever rights
// the old one had. The old handle is closed on every path through here, so after false the caller
// has no handle left to use or close.
bool afp_volume::ReopenHandleByFullPath(HANDLE& handle) {
    ASSERT_LOG(handle != INVALID_HANDLE_VALUE);
    // The path must be read before the close, as the handle is the only source for it.
    const WString path = NTGetFullPathByHandle(handle, GetDriveLetter(), __FILE__, __LINE__);
    if (path.empty()) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::ReopenHandleByFullPath() - could not get full path by handle (error %ld)\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<long>(GetLastError()));
        NTCloseHandle(&handle, __FILE__, __LINE__);
        return false;
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
    // Reopened beneath the root, so that the path cannot lead elsewhere.
    WString relative = path;
    if (relative.compare(0, mRootPath.size(), mRootPath) == 0) {
        relative.erase(0, mRootPath.size());
        while (!relative.empty() && (relative[0] == u'/' || relative[0] == u'\\')) {
            relative.erase(0, 1);
        }
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::ReopenHandleByFullPath() - could not reopen handle (error %ld)\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<long>(GetLastError()));
        return false;
    }
    handle = NTOpenFileRelative(mRootHandle, relative, FILE_READ_ATTRIBUTES, kShareAll, false, false, false, false,
                                false, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::ReopenHandleByFullPath() - could not reopen handle (error %ld)\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<long>(GetLastError()));
        return false;
    }
    return true;
}

// Writes *result only on failure, so the caller must set it to success beforehand. The steps after
// the create, the resource fork and the ACL, are logged when they fail but do not fail the create.
void afp_volume::CreateFileOnDisk(const CatalogUser* user, HANDLE parent, const WString& name, bool hardCreate,
                                  AFPResult* result) {
    // A hard create replaces an existing file; otherwise an existing name fails and becomes
    // afpObjectExists.
    HANDLE handle = NTCreateFileRelative(parent, name, kFileCreateAccess, kShareAll, hardCreate ? CREATE_ALWAYS : CREATE_NEW,
                                         false, false, false, false, false, false, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Expected only for a hard create, which has to open an existing file that someone else
        // may hold. It is handled before CreateFailureResult, which has no case for it.
        if (error == ERROR_SHARING_VIOLATION) {
            ASSERT_LOG(hardCreate);
            *result = afpFileBusy;
            return;
        }
        *result = CreateFailureResult(error, mLogIdentity, "CreateFileOnDisk", "file");
        return;
    }
    // The resource fork is a named stream opened relative to the new file's handle, so that handle
    // must stay open until here.
    HANDLE fork = NTCreateFileRelative(handle, u":AFP_Resource", FILE_WRITE_DATA, kShareAll, CREATE_ALWAYS, false,
                                       false, false, false, false, false, __FILE__, __LINE__);
    if (fork == INVALID_HANDLE_VALUE) {
        QVLOG(AfpVolume, Warn, "failed to create resource fork (%ld)\n", static_cast<long>(GetLastError()));
    } else {
        NTCloseHandle(&fork, __FILE__, __LINE__);
    }
    // FixupACL works on the open handle and so has to come before the close.
    if (!Installed<CatalogSecurityServices>::Get().FixupACL(handle, false, user)) {
        QVLOG(AfpVolume, Warn, "Failure during FixupACL. See other log messages for details\n");
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
}

// Returns the new folder's ID, or 0 with *result set on failure. On success *result is left as it
// was.
LONG afp_volume::CreateDirectoryOnDisk(const CatalogUser* user, HANDLE parent, const WString& name,
                                       AFPResult* result) {
    HANDLE handle = NTCreateFileRelative(parent, name, kFolderCreateAccess, kShareAll, CREATE_NEW, false, true, false,
                                         false, false, false, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        *result = CreateFailureResult(GetLastError(), mLogIdentity, "CreateDirectoryOnDisk", "directory");
        return 0;
    }
    const UINT64 index = NTGetFileID(handle, __FILE__, __LINE__);
    // The map is asked first so that an index it already knows keeps its ID; only an unknown one,
    // or a volume without a map, goes on to GetIDFromIndex.
    LONG id = mIDIndexMap != nullptr ? mIDIndexMap->GetIDForIndex(index) : kAFPID_None;
    if (id != kAFPID_None) {
        QVLOG(AfpVolume, Info,
              "afp_volume::CreateDirectory - ID %ld was already in the map for index 0x%llX - this can happen, but it's "
              "rare.",
              static_cast<long>(id), static_cast<unsigned long long>(index));
    } else {
        id = GetIDFromIndex(index, true);
        if (id == kAFPID_None) {
            *result = afpMiscErr;
            NTCloseHandle(&handle, __FILE__, __LINE__);
            return 0;
        }
    }
    if (!Installed<CatalogSecurityServices>::Get().FixupACL(handle, true, user)) {
        QVLOG(AfpVolume, Warn, "Failure during FixupACL. See other log messages for details\n");
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
    return id;
}

// The root is opened with the right to write attributes because its read-only flag may have to
// change. DeleteMappingStreamAt takes over the handle and closes it.
DWORD afp_volume::DeleteIDIndexStream() {
    return DeleteMappingStreamAt(OpenRoot(SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0));
}

// A read-only root is made writable for the delete and read-only again after.
DWORD afp_volume::DeleteMappingStreamAt(HANDLE root) {
    // The error of the caller's failed open is read here, so nothing that changes the last error
    // may come between that open and this call.
    if (root == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        QVLOG(AfpVolume, Error, "\tfailed to open volume to delete index (%ld)\n", static_cast<long>(error));
        return error;
    }
    bool readOnly = false;
    // If the flag cannot be read, the root counts as writable and is left alone.
    const bool wasReadOnly = NTGetFileReadOnly(root, &readOnly, __FILE__, __LINE__) && readOnly;
    // A failure to clear the flag is only logged; the delete is still tried and decides the
    // outcome.
    if (wasReadOnly && !NTSetFileReadOnly(root, false, __FILE__, __LINE__)) {
        QVLOG(AfpVolume, Warn, "\tfailed to clear read-only status for file (%ld)\n", static_cast<long>(GetLastError()));
    }
    // Holds the delete's error alone. Trouble with the read-only flag, before or after, does not
    // change what is returned.
    DWORD error = 0;
    if (!NTDeleteFileRelative(root, kIdIndexMappingStream, __FILE__, __LINE__)) {
        error = GetLastError();
        QVLOG(AfpVolume, Error, "\tfailed to delete volume index (%ld)\n", static_cast<long>(error));
    }
    // Runs after a failed delete too, so that the root does not stay writable.
    if (wasReadOnly && !NTSetFileReadOnly(root, true, __FILE__, __LINE__)) {
        QVLOG(AfpVolume, Warn, "\tfailed to reset read-only status for file (%ld)\n", static_cast<long>(GetLastError()));
    }
    NTCloseHandle(&root, __FILE__, __LINE__);
    return error;
}

// Finds the file index behind a path relative to the root and marks that directory's enumerations
// dirty. An empty path means the root; false means no index was found and nothing was marked.
bool afp_volume::MarkEnumerationsDirtyForPath(const WString& relativePath) {
    UINT64 index = GetRootIndex();
    if (!relativePath.empty()) {
        HANDLE item = NTOpenFileRelative(mRootHandle, relativePath, SYNCHRONIZE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                         kShareAll, false, false, false, false, false, __FILE__, __LINE__);
        // An item that cannot be opened gets index 0, the same value the test below takes as "no
        // index".
        index = item != INVALID_HANDLE_VALUE ? NTGetFileID(item, __FILE__, __LINE__) : 0;
        if (item != INVALID_HANDLE_VALUE) {
            // Only the index is needed from here on, so the handle is closed before the
            // enumerations are marked.
            NTCloseHandle(&item, __FILE__, __LINE__);
        }
    }
    if (index == 0) {
        return false;
    }
    Installed<CatalogEnumerationServices>::Get().SetDirectoryEnumerationsDirty(index, mVolumeID);
    return true;
}
