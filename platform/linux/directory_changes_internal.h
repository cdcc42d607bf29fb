// What the two change mechanisms share: the record buffer collected between
// reads, the pairing of the two halves of a move, and the wait on the
// kernel's descriptor that Cancel can end.
#pragma once

#include "platform/directory_changes.h"

#include <atomic>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class TreeWatchBase : public DirectoryChangeWatch {
public:
    ~TreeWatchBase() override;
    DWORD ReadChanges(BYTE* buffer, DWORD size, DWORD milliseconds, DWORD* bytes) override;
    void Cancel() override;
    // Reports a move between two folders of the tree as a rename (old name,
    // then new name) instead of a removal and an addition; the change
    // journal wants to know that the item lives on.
    void SetMovesAsRenames(bool on) { mMovesAsRenames = on; }
    // Changes other than moves are wanted only below these folders
    // (absolute paths in the tree); empty, the default: the whole tree.
    // Moves are reported whenever either end lies in the tree. A mechanism
    // that cannot filter reports the whole tree. Callable from any thread.
    virtual void SetScope(std::vector<std::string> /*folders*/) {}

protected:
    // Takes the kernel descriptor (owned from then on); false when the
    // cancel descriptor cannot be made (errno set).
    bool Open(int kernelFd, const std::string& root);
    // Reads every event the kernel has ready, noting records.
    virtual void DrainEvents() = 0;

    // ---- for DrainEvents ----
    // `relative` is the path below the root; "" (the root itself) is noted
    // only through NoteRootAttributes.
    void Note(DWORD action, const std::string& relative);
    // The root folder's own mode, owner, ACL or attributes changed: a
    // record without a name.
    void NoteRootAttributes();
    // The first half of a move: held until the next event says where it went.
    void NoteMovedFrom(const std::string& relative, bool isDirectory, std::uint32_t cookie);
    // The second half; `cookie` 0 pairs with any held first half.
    void NoteMovedTo(const std::string& relative, bool isDirectory, std::uint32_t cookie);
    // A first half that nothing followed: the item left the tree.
    void FlushHeldMove();
    void NoteOverflow() { mOverflow = true; }
    // Called when a folder of the tree moved or left (inotify renames its
    // watches); `to` is empty when it left the tree.
    virtual void FolderMoved(const std::string& /*from*/, const std::string& /*to*/) {}
    virtual void FolderArrived(const std::string& /*relative*/) {}

    int mFd = -1;
    std::string mRoot;

private:
    struct HeldMove {
        std::string relative;
        bool isDirectory = false;
        std::uint32_t cookie = 0;
    };
    static std::string ParentOf(const std::string& relative);
    void Append(DWORD action, const std::string& relative);

    int mCancelFd = -1;
    std::atomic<bool> mCancelled{false};
    bool mOverflow = false;
    bool mMovesAsRenames = false;
    std::vector<BYTE> mPending;
    std::size_t mLastRecord = 0;
    // Items with a modification in mPending and no other change noted
    // after it (of any item).
    std::unordered_set<std::string> mModifiedSinceOtherChange;
    std::size_t mLimit = 0;  // the reader's buffer size
    std::optional<HeldMove> mHeld;
};
