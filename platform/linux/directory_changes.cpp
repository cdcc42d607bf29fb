// The shared half of a tree watch, and the choice of mechanism.
#include "platform/linux/directory_changes_internal.h"

#include "platform/text.h"
#include "platform/win_errors.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

DirectoryChangeSource& DirectoryChangeSource::Default() {
    static DirectoryChangeSource source;
    return source;
}

std::unique_ptr<DirectoryChangeWatch> DirectoryChangeSource::WatchTree(const std::string& root, DWORD* error) {
    std::unique_ptr<DirectoryChangeWatch> watch = OpenFanotifyTreeWatch(root, error);
    if (watch == nullptr) {
        watch = OpenInotifyTreeWatch(root, error);
    }
    return watch;
}

TreeWatchBase::~TreeWatchBase() {
    if (mFd >= 0) {
        close(mFd);
    }
    if (mCancelFd >= 0) {
        close(mCancelFd);
    }
}

bool TreeWatchBase::Open(int kernelFd, const std::string& root) {
    mFd = kernelFd;
    mRoot = root;
    while (mRoot.size() > 1 && mRoot.back() == '/') {
        mRoot.pop_back();
    }
    mCancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return mCancelFd >= 0;
}

void TreeWatchBase::Cancel() {
    mCancelled.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(mCancelFd, &one, sizeof one);
}

std::string TreeWatchBase::ParentOf(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

void TreeWatchBase::Note(DWORD action, const std::string& relative) {
    if (mOverflow || relative.empty()) {
        return;
    }
    // A file written in many steps (a large copy, several at once) raises
    // a modification for each: one per file and buffer tells the reader
    // all it needs. Any other change may give a name to another item, so
    // it ends the run in which repeats are dropped.
    if (action == FILE_ACTION_MODIFIED) {
        if (!mModifiedSinceOtherChange.insert(relative).second) {
            return;
        }
    } else {
        mModifiedSinceOtherChange.clear();
    }
    Append(action, relative);
}

void TreeWatchBase::NoteRootAttributes() {
    if (mOverflow) {
        return;
    }
    mModifiedSinceOtherChange.clear();
    Append(FILE_ACTION_MODIFIED_STREAM, std::string());
}

void TreeWatchBase::Append(DWORD action, const std::string& relative) {
    const WString name = Utf8ToUtf16(relative);
    const std::size_t nameBytes = name.size() * sizeof(char16_t);
    const std::size_t recordSize = (kFileNotifyHeaderSize + nameBytes + 3) / 4 * 4;
    if (mPending.size() + recordSize > mLimit) {
        // More than the reader's buffer holds: the reader learns that
        // changes were lost, as when the system's own queue overflows.
        mOverflow = true;
        return;
    }
    const std::size_t at = mPending.size();
    mPending.resize(at + recordSize, 0);
    if (at != 0) {
        const auto offset = static_cast<DWORD>(at - mLastRecord);
        std::memcpy(mPending.data() + mLastRecord, &offset, sizeof offset);
    }
    const DWORD header[3] = {0, action, static_cast<DWORD>(nameBytes)};
    std::memcpy(mPending.data() + at, header, sizeof header);
    std::memcpy(mPending.data() + at + kFileNotifyHeaderSize, name.data(), nameBytes);
    mLastRecord = at;
}

void TreeWatchBase::NoteMovedFrom(const std::string& relative, bool isDirectory, std::uint32_t cookie) {
    FlushHeldMove();
    mHeld = HeldMove{relative, isDirectory, cookie};
}

void TreeWatchBase::NoteMovedTo(const std::string& relative, bool isDirectory, std::uint32_t cookie) {
    if (mHeld && (cookie == 0 || mHeld->cookie == cookie)) {
        const HeldMove from = *mHeld;
        mHeld.reset();
        if (mMovesAsRenames || ParentOf(from.relative) == ParentOf(relative)) {
            Note(FILE_ACTION_RENAMED_OLD_NAME, from.relative);
            Note(FILE_ACTION_RENAMED_NEW_NAME, relative);
        } else {
            Note(FILE_ACTION_REMOVED, from.relative);
            Note(FILE_ACTION_ADDED, relative);
        }
        if (isDirectory) {
            FolderMoved(from.relative, relative);
        }
        return;
    }
    FlushHeldMove();
    Note(FILE_ACTION_ADDED, relative);
    if (isDirectory) {
        FolderArrived(relative);
    }
}

void TreeWatchBase::FlushHeldMove() {
    if (!mHeld) {
        return;
    }
    const HeldMove from = *mHeld;
    mHeld.reset();
    Note(FILE_ACTION_REMOVED, from.relative);
    if (from.isDirectory) {
        FolderMoved(from.relative, std::string());
    }
}

DWORD TreeWatchBase::ReadChanges(BYTE* buffer, DWORD size, DWORD milliseconds, DWORD* bytes) {
    *bytes = 0;
    mLimit = size;
    pollfd fds[2] = {{mFd, POLLIN, 0}, {mCancelFd, POLLIN, 0}};
    constexpr DWORD kWaitForever = 0xFFFFFFFF;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (mCancelled.load()) {
            return ERROR_OPERATION_ABORTED;
        }
        if (mOverflow || !mPending.empty()) {
            // Take what else is ready right away, so that a burst is
            // delivered together.
            DrainEvents();
            FlushHeldMove();
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(milliseconds));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return WinErrorFromErrno(errno);
        }
        if (ready == 0) {
            return WAIT_TIMEOUT;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return ERROR_OPERATION_ABORTED;
        }
        DrainEvents();
        // Both halves of a move are queued by the one rename: a first half
        // still held after a drain left the tree.
        FlushHeldMove();
        if (!mOverflow && mPending.empty() && milliseconds != kWaitForever) {
            // Events that map to no record (outside the tree, the root
            // itself): wait again, within the caller's time.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return WAIT_TIMEOUT;
            }
            milliseconds = static_cast<DWORD>(left.count());
        }
    }
    mModifiedSinceOtherChange.clear();
    if (mOverflow) {
        mOverflow = false;
        mPending.clear();
        mLastRecord = 0;
        return ERROR_SUCCESS;
    }
    std::memcpy(buffer, mPending.data(), mPending.size());
    *bytes = static_cast<DWORD>(mPending.size());
    mPending.clear();
    mLastRecord = 0;
    return ERROR_SUCCESS;
}
