// CSearchIndex::EnumPath: a record for every file and folder of a tree,
// children before their folder, each with the file index its folder's
// listing gives (an item whose index the listing could not read is opened
// for it) and the folder's own index, read once a folder: a search that
// cannot place a file by its index finds it in that folder. The listing
// writes nothing in the files, so a walk costs little more than reading
// the folders. Folders are opened one below the other
// through the file layer (no link followed, nothing outside the volume);
// every 100 items the walk looks at its stop event, and with lazy indexing
// on it pauses 20 ms there (on the server's clock) to leave the disk to
// the clients.
#include "Service/volumes/CSearchIndex.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/CViewMgrContainer.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <optional>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kItemsBetweenPauses = 100;
constexpr DWORD kLazyPauseMs = 20;

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

struct FolderWalk {
    CSearchIndex* mIndex;
    HANDLE mFolder;
    UINT64 mFolderIndex;  // 0 when it could not be read
    const WString* mPath;
    DWORD* mCount;
    Event* mStop;
    bool mFailed = false;
};

bool WalkFolder(CSearchIndex* index, HANDLE folder, const WString& path, DWORD* count, Event& stop);

HANDLE OpenRelative(HANDLE folder, const WString& name, ACCESS_MASK access) {
    return NTOpenFileRelative(folder, name, access, kShareAll, false, false, false, false, false, __FILE__, __LINE__);
}

// Whether the walk is to stop here (checked every 100 items).
bool StopRequested(FolderWalk& walk) {
    if (++*walk.mCount % kItemsBetweenPauses != 0) {
        return false;
    }
    const bool stopped = GetUseLazyIndexing()
                             ? Installed<Clock>::Get().WaitFor(*walk.mStop, kLazyPauseMs) == WAIT_OBJECT_0
                             : walk.mStop->IsSet();
    if (stopped) {
        QVLOG(Search, Info, "Enumeration thread is being stopped before enumeration is completed\n");
        walk.mIndex->MarkIncomplete();
    }
    return stopped;
}

// The file index of an item the listing gave none for, read from the item
// (`itemHandle` is the folder's own handle when one is open); false when
// it cannot be had (logged).
bool ReadItemIndex(FolderWalk& walk, const WString& name, HANDLE itemHandle, UINT64* index) {
    const WString full = *walk.mPath + u"/" + name;
    HANDLE opened = INVALID_HANDLE_VALUE;
    if (itemHandle == INVALID_HANDLE_VALUE) {
        opened = OpenRelative(walk.mFolder, name, SYNCHRONIZE | FILE_READ_ATTRIBUTES);
        if (opened == INVALID_HANDLE_VALUE) {
            QVLOG(Search, Info, "Failed to open file or folder %s (error code = %d), index record will not be created\n",
                  Narrow(full).c_str(), static_cast<int>(GetLastError()));
            return false;
        }
        itemHandle = opened;
    }
    SetLastError(ERROR_SUCCESS);
    *index = NTGetFileID(itemHandle, __FILE__, __LINE__);
    const DWORD error = GetLastError();
    if (opened != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&opened, __FILE__, __LINE__);
    }
    if (*index == 0 && error != ERROR_SUCCESS) {
        QVLOG(Search, Warn,
              "Failed to retrieve file information by handle for %s (error code = %d), index record will not be "
              "created\n",
              Narrow(full).c_str(), static_cast<int>(error));
        return false;
    }
    if (*index == 0) {
        QVLOG(Search, Warn, "Obtained file information by handle for '%s', but file ID is 0.\n", Narrow(full).c_str());
    }
    return true;
}

// The record of one item.
void AddItemRecord(FolderWalk& walk, const WString& name, UINT64 listedIndex, HANDLE itemHandle) {
    UINT64 index = listedIndex;
    if (index == 0 && !ReadItemIndex(walk, name, itemHandle, &index)) {
        return;
    }
    if (!walk.mIndex->AddRecord(index, walk.mFolderIndex, name.data(), static_cast<DWORD>(name.size()))) {
        QVLOG(Search, Debug,
              "Failed to create record for '%s' in '%s' (file/folder no longer exists, expect an upcoming delete "
              "notification)\n",
              Narrow(name).c_str(), Narrow(*walk.mPath).c_str());
    }
}

void LogChildFolderFailure(const WString& path, DWORD error) {
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
        QVLOG(Search, Info, "Directory '%s' no longer exists, abort enumeration.\n", Narrow(path).c_str());
    } else if (error == ERROR_ACCESS_DENIED) {
        QVLOG(Search, Info, "Directory '%s' will not be enumerated: failed to open handle (access denied)\n",
              Narrow(path).c_str());
    } else {
        QVLOG(Search, Warn, "Directory '%s' will not be enumerated: failed to open handle (error code = %d)\n",
              Narrow(path).c_str(), static_cast<int>(error));
    }
}

bool VisitEntry(void* context, const FILE_ID_NAMES_INFORMATION* entry) {
    FolderWalk& walk = *static_cast<FolderWalk*>(context);
    if (StopRequested(walk)) {
        walk.mFailed = true;
        return false;
    }
    const WString name(entry->FileName, entry->FileNameLength / sizeof(char16_t));
    const bool folder = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    bool childrenDone = true;
    HANDLE child = INVALID_HANDLE_VALUE;
    if (folder) {
        const WString path = *walk.mPath + u"/" + name;
        child = OpenRelative(walk.mFolder, name, FILE_GENERIC_READ);
        if (child == INVALID_HANDLE_VALUE) {
            LogChildFolderFailure(path, GetLastError());
        } else {
            childrenDone = WalkFolder(walk.mIndex, child, path, walk.mCount, *walk.mStop);
        }
    }
    AddItemRecord(walk, name, static_cast<UINT64>(entry->FileId), child);
    if (child != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&child, __FILE__, __LINE__);
    }
    if (!childrenDone) {
        walk.mFailed = true;
        return false;
    }
    return true;
}

bool WalkFolder(CSearchIndex* index, HANDLE folder, const WString& path, DWORD* count, Event& stop) {
    FolderWalk walk{index, folder, NTGetFileID(folder, __FILE__, __LINE__), &path, count, &stop};
    if (NTEnumerateDirectoryWithIDs(folder, &VisitEntry, &walk, __FILE__, __LINE__) &&
        GetLastError() != ERROR_NO_MORE_FILES) {
        // The listing failed part way (an I/O error, say): the items it did
        // not reach have no record, so the index is not kept for whole. It
        // is built anew when the volume next comes; the rest of the tree is
        // walked still, so that searches until then find what they can.
        QVLOG(Search, Warn,
              "Directory '%s' could not be listed to its end (error code = %d); the index of volume '%s' lacks its "
              "remaining items and will be rebuilt\n",
              Narrow(path).c_str(), static_cast<int>(GetLastError()), Narrow(index->GetVolumeName()).c_str());
        index->MarkIncomplete();
    }
    return !walk.mFailed;
}

}  // namespace

bool CSearchIndex::EnumPath(const WString& folder, const WString* child, DWORD* count, Event& stop) {
    // The top-level call owns the thread's current view for the whole walk.
    std::optional<StThreadViewScope> scope;
    if (child == nullptr) {
        scope.emplace();
    }
    const WString path = child != nullptr ? folder + u"/" + *child : folder;
    HANDLE handle = OpenRelative(nullptr, path, FILE_GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const std::string text = Narrow(path);
        if (child != nullptr) {
            if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
                QVLOG(Search, Info,
                      "CSearchIndex::EnumPath() FindFirstFile enumeration of child folder failed (ERROR_PATH_NOT_FOUND), "
                      "folder skipped... (path '%s')\n",
                      text.c_str());
            } else {
                QVLOG(Search, Info,
                      "CSearchIndex::EnumPath() FindFirstFile enumeration of child folder failed (error code = %d), "
                      "folder skipped... (path '%s')\n",
                      static_cast<int>(error), text.c_str());
            }
            return true;
        }
        if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
            QVLOG(Search, Info,
                  "CSearchIndex::EnumPath() FindFirstFile() enumeration of top folder failed (ERROR_PATH_NOT_FOUND), "
                  "enumeration aborted...(path '%s')\n",
                  text.c_str());
        } else if (error == ERROR_ACCESS_DENIED) {
            QVLOG(Search, Info,
                  "CSearchIndex::EnumPath() FindFirstFile() enumeration of top folder failed (ERROR_ACCESS_DENIED), "
                  "enumeration aborted...(path '%s')\n",
                  text.c_str());
        } else {
            QVLOG(Search, Warn,
                  "CSearchIndex::EnumPath() FindFirstFile() enumeration of top folder failed (error code = %d), "
                  "enumeration aborted...(path '%s')\n",
                  static_cast<int>(error), text.c_str());
        }
        return false;
    }
    const bool done = WalkFolder(this, handle, path, count, stop);
    NTCloseHandle(&handle, __FILE__, __LINE__);
    return done;
}
