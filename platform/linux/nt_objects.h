// The objects behind NT file handles, shared by the units of the layer.
//
// - Fd: one owned descriptor, shared by the handles and children that need
//   it (a child keeps its parent folder's descriptor as its location).
// - VolumeRoot: a registered volume root: the folder full paths resolve
//   beneath, where its stream depot lives, how its file handles look.
// - NodeState: one open item (file or folder), shared by every handle open
//   on it: the share-mode records, delete-pending, where the item was last
//   seen (parent descriptor + on-disk name) and its named streams in use.
// - FileObject: what one handle holds.
//
// The node table keys nodes by (device, inode): an inode that is open
// cannot be reused, so the key is unique while a node exists. Locks: the
// node table lock guards the open records, counts and delete flags of all
// nodes; NodeState::mLock guards the rest of one node. The table lock is
// never held across a system call: a node being deleted stays in the table,
// marked, so that new opens see it being deleted.
//
// Deletion: an item marked for deletion goes when its last handle closes,
// as on NTFS; marked with POSIX semantics, its name goes when the marking
// handle closes, and the handles left open (the server's own brief
// look-ups, a listing under way) keep the removed item until they close.
#pragma once

#include "platform/dos_info.h"
#include "platform/nt_file.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ntlayer {

class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};
using FdRef = std::shared_ptr<Fd>;
inline FdRef MakeFd(int fd) { return std::make_shared<Fd>(fd); }

struct NodeKey {
    std::uint64_t mDevice = 0;
    std::uint64_t mInode = 0;
    bool operator==(const NodeKey& other) const { return mDevice == other.mDevice && mInode == other.mInode; }
};

struct NodeKeyHash {
    std::size_t operator()(const NodeKey& key) const {
        return std::hash<std::uint64_t>()(key.mInode * 0x9E3779B97F4A7C15ULL ^ key.mDevice);
    }
};

NodeKey KeyOf(const struct statx& st);

// A folder kept open by its file index. The index carries the inode's
// generation, so the descriptor is that folder and no other for as long as
// it lives; where the folder lies now, and whether it still holds a given
// name, is checked at every use.
struct FolderPlace {
    std::string mPath;       // the kernel's path of the folder then
    std::string mBelowRoot;  // the part of it below the volume's root
    // FolderProofEpoch() when the proof began: while it has not moved on
    // (and the volume's change monitor watches), no folder of the volume
    // was renamed, moved or removed since, so the proof still holds.
    std::uint64_t mEpoch = 0;
};

// Where the volumes' folders lie and who may search them, as proven before,
// holds until a folder is renamed, moved or removed (the proof epoch) or a
// folder's permissions change (the access epoch). The server's own changes
// move the epochs on at once; others' changes when the change monitor
// reports them (every report of a removal, a rename or lost changes). An
// epoch is read before the proof it stamps is made, so a change that races
// with the proof leaves it stamped as stale.
std::uint64_t FolderProofEpoch();
std::uint64_t FolderAccessEpoch();
// Both move on: proofs and access verdicts alike.
void ForgetFolderProofs();
// The access epoch moves on.
void ForgetFolderAccess();
struct CachedFolder {
    FdRef mFd;     // O_PATH
    NodeKey mKey;
    // Where the folder was last proven to lie inside its volume; null until
    // it was. Shared, and replaced rather than changed, so that a copy
    // costs no copy of the paths.
    std::shared_ptr<const FolderPlace> mPlace;
};

// A registered volume root. A volume is known by what its root folder is
// (device and inode), never by how a path to it is spelt.
struct VolumeRoot {
    FdRef mRoot;              // O_PATH descriptor of the root folder
    FdRef mMountFd;           // readable descriptor of it (open by file handle wants one)
    std::string mPath;        // the kernel's path of the root when it was registered (names, fast look-up)
    NodeKey mKey;             // the root folder's key
    int mHandleType = 0;      // file handle type of the file system
    std::atomic<bool> mReadOnly{false};  // clients only read: the layer writes nothing of its own accord
    std::mutex mDepotLock;    // creation of depot folders
    // Permission bits new items of the volume never get (the volume's
    // setting; 0 leaves them as their folder gives them).
    std::atomic<unsigned> mNewItemMask{0};
    // Whether the kernel decides who may read the volume's items from their
    // permission bits and POSIX ACLs alone (a local file system without a
    // permission check of its own), so that the layer may decide the same
    // in its place. Set when the volume is registered.
    bool mBitsDecideAccess = false;

    // The stream depot folder, opened once and kept (every file's stream
    // listing looks into it). Only the server makes or removes it while the
    // volume is registered; a depot found gone is opened again. Most
    // volumes never get one: that it is missing is kept too, until the
    // server makes it, so that listings do not look for it each time.
    std::mutex mDepotFdLock;
    FdRef mDepotFd;           // guarded by mDepotFdLock; null until opened
    // Written under mDepotFdLock; read without it by those who only ask
    // whether there is anything to look at (true: mDepotFd is null).
    std::atomic<bool> mDepotMissing{false};

    // The depot's buckets (one per low byte of a file index) known to be
    // missing, so that listing the streams of a file whose bucket the
    // server never made looks at nothing on disk. Per bucket: a count of
    // the buckets made, shifted left by one, with bit 0 set while known
    // missing. A lookup marks a bucket missing only if none was made since
    // it began (the count is unchanged), so a bucket made meanwhile is
    // never hidden.
    static constexpr std::size_t kDepotBuckets = 256;
    std::array<std::atomic<std::uint32_t>, kDepotBuckets> mDepotBuckets{};

    // Folders recently opened by index (the folders files name in their
    // parent hints), so that the files of one folder do not open it again
    // each. Bounded; the oldest goes first.
    static constexpr std::size_t kCachedFolders = 256;
    std::mutex mFolderLock;
    std::unordered_map<std::uint64_t, CachedFolder> mFolders;  // guarded by mFolderLock
    std::list<std::uint64_t> mFolderOrder;                      // guarded by mFolderLock, oldest first

    // Whether proofs kept with the folders above may be trusted without a
    // look at the disk: only while the volume's change monitor watches it,
    // so that others' renames, moves and permission changes reach the
    // epochs.
    std::atomic<bool> mProofsTrusted{false};

    // Folders an identity was found able to reach (search permission on
    // every folder from it up to the root), each with the access epoch
    // read before the walk. Bounded: emptied when full.
    static constexpr std::size_t kReachVerdicts = 4096;
    std::mutex mReachLock;
    std::unordered_map<std::string, std::uint64_t> mReachable;  // guarded by mReachLock
};
using VolumeRef = std::shared_ptr<VolumeRoot>;

// The registered volume whose root folder is `folder`, or null.
VolumeRef FindVolumeByKey(const NodeKey& folder);
// Whether any volume is registered (full paths need no root checks without).
bool AnyVolumeRegistered();
// Whether `diskName` is a name the server keeps for itself inside volumes
// (the stream depot, the catalog-search index files), in any spelling the
// case-insensitive lookup would match. Such names are refused at every
// level of a volume.
bool IsPrivateName(const std::string& diskName);
extern const char* const kDepotFolderDiskName;
// Renames the entry `name` of `folder` to "<name>.set-aside-<n>", the first
// n not taken, never replacing anything; the new name in `aside`. False with
// errno set when it could not.
bool RenameAside(int folder, const std::string& name, std::string* aside);

// One named stream in use by handles of a node.
struct StreamState {
    std::mutex mLock;
    std::string mName;    // on-disk name of the stream
    bool mInDepot = false;
    FdRef mDepotFd;       // open when mInDepot
    bool mAbsent = false; // opened to be read but not on disk: reads as empty
    int mHandles = 0;     // handles open on the stream
    bool mDeletePending = false;
};
using StreamRef = std::shared_ptr<StreamState>;

struct OpenRecord {
    std::string mStreamKey;  // fold key of the stream; empty for the item itself
    ACCESS_MASK mAccess = 0;
    ULONG mShare = 0;
};

struct FileObject;

// One byte-range lock on a node: whose it is, on which stream.
struct RangeLock {
    const FileObject* mOwner = nullptr;
    std::string mStreamKey;
    std::uint64_t mOffset = 0;
    std::uint64_t mLength = 0;
};

// What an item whose name was removed still holds for the handles left
// open on it, released when the last of them closes.
struct RemovedItem {
    VolumeRef mVolume;
    std::uint64_t mIndex = 0;    // file index, 0 when unknown
    bool mReleaseDepot = false;  // its streams in the depot go too (no other link kept them)
};

struct NodeState {
    NodeKey mKey;
    bool mIsDirectory = false;
    std::atomic<std::uint64_t> mIndex{0};  // file index once known
    std::atomic<bool> mParentHintChecked{false};  // a file's parent hint was checked once

    // Guarded by the node table lock.
    std::list<OpenRecord> mOpens;
    int mOpenCount = 0;
    bool mDeletePending = false;
    bool mDeleting = false;
    // A POSIX-semantics delete took the name away while other handles
    // stayed open (nt_objects.cpp): being removed, removed, and what the
    // last close still releases.
    bool mRemovingName = false;
    bool mNameRemoved = false;
    RemovedItem mRemoved;

    // Guarded by mLock.
    std::mutex mLock;
    FdRef mParent;          // the folder the item was last seen in
    std::string mName;      // its on-disk name there
    std::uint64_t mParentIndex = 0;  // mParent's file index when known (0: ask the file system)
    VolumeRef mVolume;
    std::unordered_map<std::string, std::weak_ptr<StreamState>> mStreams;
    std::vector<RangeLock> mRangeLocks;
    std::atomic<int> mRangeLockCount{0};  // mRangeLocks.size(), read without mLock
};
using NodeRef = std::shared_ptr<NodeState>;

enum class ObjectKind { File, Directory, Stream, Link };

struct DirectoryScan;
struct IoBinding;

// What a listing's handle on its folder took at its first companion
// question (QueryFolderHoldsPrefixedEntry).
struct ListedFolderLook {
    struct statx mStat;
    // The fold keys of the names that began with mPrefix then; only while
    // mKeysKnown (they could not be had, or the folder was changing then:
    // each question asks the name cache).
    std::string mPrefix;
    bool mKeysKnown = false;
    std::vector<std::string> mKeys;
};

struct FileObject {
    ObjectKind mKind = ObjectKind::File;
    FdRef mFd;               // the item (O_PATH when opened for attributes only)
    bool mPathOnly = true;   // mFd is an O_PATH descriptor
    ACCESS_MASK mGranted = 0;
    ULONG mShare = 0;
    ULONG mOptions = 0;
    NodeRef mNode;
    std::list<OpenRecord>::iterator mOpenRecord;
    bool mAttached = false;
    StreamRef mStream;       // for streams
    std::string mStreamKey;  // fold key of the stream
    VolumeRef mVolume;
    bool mDeleteOnClose = false;
    // The handle marked the item for deletion with POSIX semantics: its
    // close removes the name whatever other handles are open.
    std::atomic<bool> mPosixDelete{false};
    // The path under which an open by file index found the item, as the
    // kernel named it (a file: its folder's path then, and its name there);
    // empty when the open learnt none. Set before the handle is made and
    // never changed.
    std::string mPathAtOpen;

    // What the open read, given once each to the first questions asked
    // within the scope the handle was opened in (StFreshOpens). Set before
    // the handle is made; only the flags change after.
    std::uint64_t mFreshScope = 0;  // 0: opened outside every scope
    struct statx mFreshStat {};
    std::atomic<bool> mFreshStatUnused{false};
    FdRef mFreshParent;  // the folder and on-disk name the open found the item under
    std::string mFreshName;
    std::atomic<bool> mFreshLocationUnused{false};
    struct statx mFreshParentStat {};  // mFreshParent's, when its own open read it in the scope
    std::atomic<bool> mFreshParentStatUnused{false};

    std::mutex mPositionLock;
    std::uint64_t mPosition = 0;  // guarded by mPositionLock
    // Bytes written through the handle since its file's write-back was
    // last started (write_behind.h).
    std::atomic<std::uint64_t> mWrittenSinceWriteBehind{0};

    std::mutex mScanLock;
    std::unique_ptr<DirectoryScan> mScan;  // guarded by mScanLock
    // A folder's statx taken by the first QueryFolderHoldsPrefixedEntry
    // through this handle, with the names it held then that begin with the
    // prefix asked: later questions answer from them (nt_listed_file.cpp).
    // Guarded by mScanLock; null until then. Kept apart so that the handle
    // stays small enough for the allocator's per-thread cache: most
    // handles never list a folder.
    std::unique_ptr<ListedFolderLook> mListedFolder;

    // Overlapped I/O (nt_async_io.cpp): the completion queue the handle is
    // bound to, and whether it was closed (operations still queued then
    // end aborted).
    std::mutex mBindLock;
    std::shared_ptr<IoBinding> mBinding;  // guarded by mBindLock
    std::atomic<bool> mClosed{false};

    FileObject();
    ~FileObject();
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
};
using ObjectRef = std::shared_ptr<FileObject>;

// ---- Handle table ----
HANDLE InsertHandle(ObjectRef object);
ObjectRef LookupHandle(HANDLE handle);
ObjectRef RemoveHandle(HANDLE handle);

// ---- Node table ----
// Registers an open of `object` (whose mFd, mKind and mGranted are set) on
// the item with `key`. STATUS_DELETE_PENDING or STATUS_SHARING_VIOLATION.
NTSTATUS AttachOpen(FileObject& object, const NodeKey& key, bool isDirectory, const std::string& streamKey,
                    ACCESS_MASK access, ULONG share);
// Drops the open; the last open of a node marked for deletion deletes it.
void DetachOpen(FileObject& object);
// The node with `key` when it is open, or null.
NodeRef FindOpenNode(const NodeKey& key);
// Marks or clears delete-pending (false when the node is already being
// deleted).
bool SetDeletePending(NodeState& node, bool pending);
bool IsDeletePending(NodeState& node);
// Whether any handle has the node open (for rename over an open target).
bool HasOpens(const NodeKey& key);

// ---- Byte-range locks (nt_locks.cpp) ----
// STATUS_FILE_LOCK_CONFLICT when [offset, offset + length) touches a range
// another handle has locked on the object's item and stream.
NTSTATUS CheckRangeLocks(const FileObject& object, std::uint64_t offset, std::uint64_t length);
// Releases every range the handle's object holds (closing).
void ReleaseRangeLocks(FileObject& object);

// ---- Errors ----
NTSTATUS StatusFromErrno(int error);

// ---- Identity ----
// Runs a stretch of code with the service's own file identity (fsuid 0),
// for the layer's private data (stream depot, open by index).
class StServiceFileIdentity {
public:
    StServiceFileIdentity();
    ~StServiceFileIdentity();
    StServiceFileIdentity(const StServiceFileIdentity&) = delete;
    StServiceFileIdentity& operator=(const StServiceFileIdentity&) = delete;

private:
    bool mSwitched;
    unsigned int mUid = 0;
    unsigned int mGid = 0;
};

// The thread's file-system uid.
unsigned int CurrentFsUid();
// The uid the service's own files belong to (the process's, never an
// impersonated user's).
unsigned int ServiceFileUid();

// Deletes a node whose last handle closed while it was marked for deletion
// (nt_information.cpp).
void PerformFinalDelete(NodeState& node, int itemFd);
// Removes the name of a node marked for deletion; true when it went, with
// what the item still holds for handles left open in `removed`.
bool RemoveDeletedName(NodeState& node, int itemFd, RemovedItem* removed);
// Releases what a removed item held once no handle is open on it.
void ReleaseRemovedItem(const NodeKey& key, const RemovedItem& removed);

}  // namespace ntlayer
