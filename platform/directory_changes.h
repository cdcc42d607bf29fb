// Changes under a folder tree, delivered as a buffer of change records of
// the Windows shape (FILE_NOTIFY_INFORMATION): each record gives the
// action and the changed item's path relative to the watched root, with
// "/" between its components.
//
// A watch collects changes between reads, up to the size of the reader's
// buffer: when more arrive, or the system itself lost changes, the next
// read reports a completion of 0 bytes, and the reader must treat
// everything it cached under the tree as unknown.
//
// Two mechanisms stand behind a watch: a file-system-wide fanotify mark
// filtered to the tree (one mark, no limit on the tree's size), and, where
// fanotify is refused (no privilege, an older kernel, a file system it
// cannot identify), inotify with one watch per folder, added as folders
// appear.
//
// How items map to actions: made or moved in from outside the tree: added;
// deleted or moved out: removed; written: modified; attributes, extended
// attributes (which hold the streams), owner or mode changed: stream
// modified; renamed within one folder: old name then new name; moved
// between folders of the tree: removed then added. The root folder's own
// mode, owner, ACL or attributes changed: stream modified, in a record
// with no name (who may enter the tree at all may have changed). Not
// reported: the parent hint the file layer of this process records in a
// file when its index is first asked for (fanotify only, which knows who
// made a change; see platform/linux/own_hint_writes.h).
//
// Threads: one thread reads a watch; Cancel may be called from any thread
// and ends the read in progress and every later one.
#pragma once

#include "platform/seam.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;
constexpr DWORD FILE_ACTION_ADDED_STREAM = 6;
constexpr DWORD FILE_ACTION_REMOVED_STREAM = 7;
constexpr DWORD FILE_ACTION_MODIFIED_STREAM = 8;

// One record; records are 4-byte aligned, NextEntryOffset is 0 in the last.
struct FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;  // bytes
    char16_t FileName[1];
};
constexpr std::size_t kFileNotifyHeaderSize = 12;

class DirectoryChangeWatch {
public:
    virtual ~DirectoryChangeWatch() = default;
    // Waits up to `milliseconds` for changes. ERROR_SUCCESS with `*bytes`
    // of records in `buffer`, or 0 bytes when changes were lost;
    // WAIT_TIMEOUT when nothing changed; ERROR_OPERATION_ABORTED once
    // cancelled.
    virtual DWORD ReadChanges(BYTE* buffer, DWORD size, DWORD milliseconds, DWORD* bytes) = 0;
    virtual void Cancel() = 0;
    // "fanotify" or "inotify", for log lines.
    virtual const char* GetMechanism() const = 0;
};

class DirectoryChangeSource {
public:
    virtual ~DirectoryChangeSource() = default;
    static DirectoryChangeSource& Default();
    // A watch on the tree at `root` (an absolute path of a folder): fanotify
    // where the system allows it, else inotify. Null with a Windows error.
    virtual std::unique_ptr<DirectoryChangeWatch> WatchTree(const std::string& root, DWORD* error);
};

// Each mechanism on its own (null with a Windows error when refused).
std::unique_ptr<DirectoryChangeWatch> OpenFanotifyTreeWatch(const std::string& root, DWORD* error);
std::unique_ptr<DirectoryChangeWatch> OpenInotifyTreeWatch(const std::string& root, DWORD* error);
