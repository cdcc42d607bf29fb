// What the units of the NT file layer offer each other: path resolution,
// the folder name cache, the DOS-information store, the stream store and
// the final delete. Everything here runs on the caller's thread with the
// caller's file identity unless it says otherwise.
#pragma once

#include "platform/dos_info.h"
#include "platform/linux/nt_objects.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace ntlayer {

// Resolution flags of every lookup inside a volume.
constexpr std::uint64_t kResolveBeneath = 0x08 /*RESOLVE_BENEATH*/ | 0x04 /*RESOLVE_NO_SYMLINKS*/ |
                                          0x02 /*RESOLVE_NO_MAGICLINKS*/ | 0x01 /*RESOLVE_NO_XDEV*/;
// Resolution flags of the server's own paths outside every volume: exact
// names, no link of any kind followed, mounts crossed.
constexpr std::uint64_t kResolveNoLinks = 0x04 /*RESOLVE_NO_SYMLINKS*/ | 0x02 /*RESOLVE_NO_MAGICLINKS*/;
// What statx is asked for on every item.
constexpr unsigned int kStatxMask = 0x07ffU /*STATX_BASIC_STATS*/ | 0x0800U /*STATX_BTIME*/;

// ---- Descriptors and paths (nt_resolve.cpp) ----

// Room for a kernel file handle (struct file_handle and its bytes).
class FileHandleBuffer {
public:
    explicit FileHandleBuffer(unsigned int capacity = kCapacity);
    ::file_handle* Get() { return reinterpret_cast<::file_handle*>(mStorage); }
    unsigned char* Bytes();
    // The first 8 bytes as a little-endian number (the file index).
    std::uint64_t Index();
    void SetIndex(std::uint64_t index, int type);

    static constexpr unsigned int kCapacity = 128;

private:
    alignas(8) unsigned char mStorage[64 + kCapacity];
};

// statx of a descriptor itself.
NTSTATUS StatFd(int fd, struct statx* st);
// "/proc/self/fd/N" for a descriptor, spelt without printf: nearly every
// item an open finds is reopened through it, and named through it when
// the kept fd folder cannot be opened.
class ProcFdName {
public:
    explicit ProcFdName(int fd);
    const char* c_str() const { return mText; }

private:
    char mText[32];
};
// readlink of a descriptor's /proc entry, found in the kept fd folder
// when there is one (proc_fd_folder.h).
ssize_t ReadFdLink(int fd, char* buffer, std::size_t size);
// The absolute path the kernel gives for a descriptor; false when it has
// none (a file it cannot name, or a deleted one). `st`, when given, is a
// statx of the descriptor just read (saves reading it again).
bool FdPath(int fd, std::string* path, const struct statx* st = nullptr);
// A new descriptor on the same item with `flags` (O_RDONLY, O_WRONLY,
// O_RDWR, with O_DIRECTORY for folders), opened with the caller's identity
// so that the kernel checks the access.
NTSTATUS ReopenFd(int fd, bool isDirectory, int flags, int* out);
// The 64-bit file index of an item and its file handle type.
NTSTATUS FileIndexOf(int fd, std::uint64_t* index, int* handleType);

// Opens the entry `name` of folder `dir` with `flags` | O_NOFOLLOW.
// Inside a volume (`contained`) the lookup stays beneath `dir`, follows no
// symbolic link and tries the exact name, then a case-insensitive match;
// outside every volume (the server's own paths) it takes the exact name
// only, still following no link. `actual` receives the on-disk name. ELOOP
// (a symbolic link) and EXDEV (a mount point) come back as
// STATUS_IO_REPARSE_TAG_NOT_HANDLED, a missing entry as
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS OpenEntry(const FdRef& dir, const NodeKey& dirKey, const std::string& name, std::uint64_t flags,
                   bool contained, int* fd, std::string* actual);
// Opens the folders of `components` one after the other beneath `base`;
// the result is the last one (O_PATH). Missing or unusable folders, and
// the server's private names inside volumes, give
// STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS WalkFolders(const FdRef& base, const NodeKey& baseKey, bool contained,
                     const std::vector<std::string>& components, std::size_t count, FdRef* folder,
                     NodeKey* folderKey);

// Where a full path starts: the folder found by walking it from "/" by
// exact names with no link followed, up to the first folder that is a
// registered volume root (which volume a path lies in is decided by what
// its folders are, never by how the path is spelt). `mRest` holds the
// components still to resolve: beneath the volume root (`mContained`), or
// the last component in a folder outside every volume.
struct FullPathStart {
    FdRef mFolder;
    NodeKey mKey;
    VolumeRef mVolume;
    bool mContained = false;
    std::vector<std::string> mRest;
};
// STATUS_OBJECT_PATH_NOT_FOUND when a folder on the way outside every
// volume is missing, not a folder, or a symbolic link.
NTSTATUS ResolveFullPath(const std::vector<std::string>& components, FullPathStart* start);

// Finds where a node is now: its recorded location when that still holds
// the node, else the folder above it (folders) or the one its parent hint
// or the kernel names (files). STATUS_FILE_DELETED when the item has no
// name any more. `itemSt`, when given, receives the item's statx when the
// recorded location held it (its stx_mask is left as it was otherwise).
NTSTATUS Locate(NodeState& node, int itemFd, FdRef* parent, std::string* name, struct statx* itemSt = nullptr);

// ---- Where items lie (nt_place.cpp) ----

enum class Placement {
    Inside,   // beneath the root
    Outside,  // elsewhere in the file system
    Private,  // in the stream depot of a registered volume
};
// Walks up from folder `folderFd` by ".." until it meets the folder with
// `rootKey`. Outside when it reaches the top of the file system or leaves
// the device first.
// The quick answer for a folder of a registered volume: Inside when the
// kernel's path of `folderFd` lies beneath the kernel's path of the root
// now, and not in its stream depot. False when that does not settle it (no
// path the kernel can give, a deleted folder, a path elsewhere, a first
// name the server keeps for itself): PlaceFolder decides then.
// `folderPath`, when given, receives the kernel's path of the folder, and
// `belowRoot` the part of it below the root.
bool PlaceFolderByKernelPath(const VolumeRoot& volume, int folderFd, const NodeKey& folderKey,
                             Placement* placement, std::string* folderPath = nullptr,
                             std::string* belowRoot = nullptr);
// The quickest answer for a kept folder proven inside before: Inside when
// its path below the root, opened again beneath the root (no link, magic
// link or mount followed), still leads to it. A folder has one name, so
// that proves where it lies now. `st` receives the folder's statx. False
// when that does not settle it: the folder was never proven inside, or
// has moved since.
// While the volume's proofs are trusted and no folder has been renamed,
// moved or removed since the proof (its epoch is current), the proof
// itself answers, with no look at the disk: `looked` is false then and
// `st` untouched.
bool PlaceKeptFolder(const VolumeRoot& volume, const CachedFolder& folder, struct statx* st, bool* looked);
// `firstParent` and `firstParentKey`, when given, receive the folder above
// `folderFd` when the walk opened it (left empty at the root itself).
NTSTATUS PlaceFolder(const NodeKey& rootKey, int folderFd, const NodeKey& folderKey, Placement* placement,
                     FdRef* firstParent = nullptr, NodeKey* firstParentKey = nullptr);
// The folder above folder `folderFd`.
NTSTATUS ParentOfFolder(int folderFd, FdRef* parent, NodeKey* parentKey);
// The on-disk name under which folder `dirFd` holds the item with `key`,
// found by a scan of the folder. False when it holds none.
bool FindNameOfItem(int dirFd, const NodeKey& key, std::string* name);
// As FindNameOfItem, trying the kernel's name of `itemFd` first. `itemSt`,
// when given, is a statx of the item just read; `itemPath`, when given,
// the kernel's path of it just read (FdPath).
bool NameInFolder(int dirFd, int itemFd, const NodeKey& key, std::string* name,
                  const struct statx* itemSt = nullptr, const std::string* itemPath = nullptr);
// Opens an item of the file system of `mountFd` by its file index (O_PATH,
// as the service). STATUS_INVALID_PARAMETER when the index names nothing.
NTSTATUS OpenByFileIndex(const FdRef& mountFd, int handleType, std::uint64_t index, int* fd);
// A folder of `volume`'s file system by its file index, from the volume's
// folder cache or opened (O_PATH, as the service) and kept there.
// STATUS_INVALID_PARAMETER when the index names nothing,
// STATUS_NOT_A_DIRECTORY when it names something else. Says nothing about
// where the folder lies: callers place it.
NTSTATUS OpenFolderByIndex(VolumeRoot& volume, std::uint64_t index, CachedFolder* folder);
// The cache alone: whether it holds the folder with `index`, and keeping
// one (a folder just opened by index).
bool FindCachedFolder(VolumeRoot& volume, std::uint64_t index, CachedFolder* folder);
void KeepFolder(VolumeRoot& volume, std::uint64_t index, const CachedFolder& folder);
// Whether the folder kept by its index may stand in for a handle opened
// on it by that index, for the calling identity: its proof current (`st`
// holds its statx when that took a look, as `looked` says), no handle has
// it pending deletion, and the identity may search it and every folder
// above it (nt_create.cpp).
bool KeptFolderStandsIn(VolumeRoot& volume, std::uint64_t index, CachedFolder* kept, struct statx* st,
                        bool* looked);
// Notes where the kept folder with `index` and `key` was just proven to lie
// (PlaceFolderByKernelPath's paths), for PlaceKeptFolder.
// `epoch` is FolderProofEpoch() read before the proof began.
void NoteKeptFolderPlace(VolumeRoot& volume, std::uint64_t index, const NodeKey& key, const std::string& path,
                         const std::string& belowRoot, std::uint64_t epoch);
// The place to keep with a folder proven inside under `path` (null when
// `belowRoot` is empty: the root itself, or placed by a walk).
std::shared_ptr<const FolderPlace> MakeFolderPlace(const std::string& path, const std::string& belowRoot,
                                                   std::uint64_t epoch);
// Drops a folder from the cache (found deleted, or no longer what a hint
// expected).
void ForgetCachedFolder(VolumeRoot& volume, std::uint64_t index);
// Drops every kept folder that was deleted or moved out of the volume since
// it was kept, so that no descriptor holds on to a folder that is gone.
void ForgetFoldersGoneFrom(VolumeRoot& volume);
// The folder that holds a file and its name there: from the file's parent
// hint, else from the kernel's path. STATUS_OBJECT_PATH_NOT_FOUND when
// neither leads to it (the kernel cannot name a file it found by handle
// once its caches are cold). `fileSt`, when given, is the file's statx
// (saves reading it again); `parentKey`, when given, receives the folder's
// key, and `parentIndex` its file index when the hint gave it (else 0).
NTSTATUS LocateFile(const VolumeRef& volume, int fileFd, const NodeKey& key, FdRef* parent, std::string* name,
                    bool* fromHint, const struct statx* fileSt = nullptr, NodeKey* parentKey = nullptr,
                    std::uint64_t* parentIndex = nullptr);
// The folder the calling thread's StFolderOfFileForOpen gives for the
// regular file with index `fileIndex` (`fileFd`, `fileSt`), when it holds
// the file's own entry: the folder, its key and index, and the file's name
// there. Says nothing about where the folder lies: the caller places it.
// STATUS_OBJECT_PATH_NOT_FOUND when no scope names a folder for the file,
// or the folder does not hold it.
NTSTATUS LocateFileInGivenFolder(VolumeRoot& volume, std::uint64_t fileIndex, int fileFd, const struct statx& fileSt,
                                 FdRef* parent, std::string* name, NodeKey* parentKey, std::uint64_t* parentIndex);
// Remembers in a file's DOS information the folder it lies in, so that it
// can be found by its index when the kernel cannot name it.
// `parentIndex` is the folder's file index when the caller knows it;
// `fileSt`, when given, a statx of the file just read. True when the
// record was written now (the file's change time moved).
bool RecordParentHint(int fileFd, int parentFd, std::uint64_t parentIndex = 0, const struct statx* fileSt = nullptr);
// The same for a file a listing has just read, whose record `known` it
// read: nothing when that record names the folder already, so that a file
// costs no call of its own once it carries the note. True when the record
// was written now (the file's change time moved).
bool RecordParentHintOfListedFile(const VolumeRoot& volume, int folderFd, std::uint64_t folderIndex, const char* name,
                                  const dosinfo::DosInfo& known);
// The absolute path of a folder beneath `volume`, from the names met on
// the way up to its root (for folders deeper than the kernel can name).
NTSTATUS FolderPathByWalk(const VolumeRef& volume, int folderFd, std::string* path);

// ---- Reach verdicts (nt_reach.cpp) ----

// What a verdict says of a folder and an identity (see nt_reach.cpp).
enum class ReachKind : char {
    Walk = 'W',         // it and every folder above it let the identity search them
    Traversable = 'T',  // opened by its index, it granted traversal, and Walk holds
};
// The key of a verdict on `folder` (its inode for Walk, its file index for
// Traversable) of the file system `device`, for the calling thread's
// identity; empty when the thread's file identity is not its token's (no
// verdict is kept for it then).
std::string ReachVerdictKey(ReachKind kind, std::uint64_t folder, std::uint64_t device, unsigned int fsuid);
// Whether the verdict with `key` was made at access epoch `epoch`.
bool KnownReachable(VolumeRoot& volume, const std::string& key, std::uint64_t epoch);
void NoteReachable(VolumeRoot& volume, const std::string& key, std::uint64_t epoch);
// After an open by index of the folder `index` as the calling thread's
// identity granted it traversal: kept as a Traversable verdict while the
// volume's proofs are trusted. `epoch` is FolderAccessEpoch() read before
// the open began.
void NoteFolderTraversable(const VolumeRef& volume, std::uint64_t index, std::uint64_t epoch);

// ---- Folder name cache (nt_dircache.cpp) ----

// The on-disk name in folder `dirFd` that matches `name` ignoring case.
// `dirSt`, when given, is a statx of the folder just read: its change time
// validates the cached names without reading it again. `recent`, when
// given, tells whether the names were taken while the folder was changing
// (within one step of its change time's clock), when a name added in that
// step may be missing from them.
bool FindCaseInsensitive(int dirFd, const NodeKey& dirKey, const std::string& name, std::string* actual,
                         const struct statx* dirSt = nullptr, bool* recent = nullptr);
// FindCaseInsensitive for `prefix` + `name`, where only the names that
// begin with `prefix` need be read when the folder's names are not cached
// (see nt_dircache.cpp).
bool FindPrefixedCaseInsensitive(int dirFd, const NodeKey& dirKey, const std::string& prefix, const std::string& name,
                                 std::string* actual, const struct statx* dirSt = nullptr, bool* recent = nullptr);
// The fold keys of the names in folder `dirFd` that begin with `prefix` (a
// prefix no case can change, as "._"), as the cached names valid at the
// change time of `dirSt` (a statx of the folder) give them; false when
// they cannot be had or were taken while the folder was changing (a name
// added in that step may be missing: ask FindPrefixedCaseInsensitive).
bool PrefixedFoldKeys(int dirFd, const NodeKey& dirKey, const std::string& prefix, const struct statx& dirSt,
                      std::vector<std::string>* keys);
// Whether folder `dirFd`, whose statx `dirSt` was just read, holds an
// entry named `prefix` + `name` ignoring case (FindPrefixedCaseInsensitive),
// looking for the exact name on disk when the cached names may have missed
// an entry made in the folder's last clock step.
bool FolderHoldsPrefixed(int dirFd, const struct statx& dirSt, const std::string& prefix, const std::string& name);
// A name under which folder `dirFd`, whose statx `dirSt` was just read,
// holds an entry with inode number `inode`, from its names by inode kept
// valid by its change time (read when not kept). A hint only: the entry
// may have changed within the folder's last clock step, and another file
// system mounted there shows the inode of the folder beneath it; whoever
// uses the name checks what it names.
bool FindNameOfInode(int dirFd, const struct statx& dirSt, std::uint64_t inode, std::string* name);
// Drops what is cached about a folder (after a failed use of a cached name).
void ForgetFolderNames(const NodeKey& dirKey);

// Serialises the layer's own changes to one folder and keeps its cached
// names current across them.
class StFolderChange {
public:
    // `needNames`: the change checks for case-insensitive collisions, so
    // the folder's names are loaded when they are not cached.
    StFolderChange(int dirFd, const NodeKey& dirKey, bool needNames);
    ~StFolderChange();
    StFolderChange(const StFolderChange&) = delete;
    StFolderChange& operator=(const StFolderChange&) = delete;

    // The on-disk name of an entry matching `name` ignoring case, checked
    // to exist; false when there is none.
    bool FindExisting(const std::string& name, std::string* existing);
    void Added(const std::string& name);
    void Removed(const std::string& name);

    struct Entry;  // one folder's cached names (nt_dircache.cpp)

private:
    std::shared_ptr<Entry> mEntry;
    int mDirFd;
    bool mChanged = false;
};

// ---- DOS information (nt_dos.cpp) ----

// The DOS information of the entry `path` of `dirFd` ("" for dirFd itself),
// from a cache keyed by the item and validated by its change time.
void ReadDosInfo(int dirFd, const char* path, const struct statx& st, dosinfo::DosInfo* info);
// The same, with the service's file identity for a read from disk (none is
// taken while the cache answers).
void ReadDosInfoAsService(int dirFd, const char* path, const struct statx& st, dosinfo::DosInfo* info);
// Stores it (as the service: the caller has checked the right to). Only
// for a record made whole (a new item's); a change of part of a record
// goes through UpdateDosInfo.
NTSTATUS WriteDosInfo(int fd, const struct statx& st, const dosinfo::DosInfo& info);
// Changes part of the item's record (the attributes, the creation time or
// the parent hint): reads it from disk, lets `change` alter it (false:
// nothing to write) and writes it back, as one step against every other
// change of the same item, so that two changes made at once (a client's
// attributes and a look-up's parent hint) never undo each other.
NTSTATUS UpdateDosInfo(int fd, const struct statx& st, const std::function<bool(dosinfo::DosInfo&)>& change);
// The attributes NTFS would report for the item.
ULONG AttributesOf(const struct statx& st, const dosinfo::DosInfo& info);
LONGLONG FileTimeOf(const struct statx_timestamp& ts);
// Whether a change time of `seconds` and `nanoseconds` lies a clock step
// or more before `lookedAt` (real time, as the file system stamps its
// times): the step is longer than any file system's the server runs on,
// so a later change of the item lands in a later step and moves the time.
bool ChangedAStepBefore(std::int64_t seconds, std::int64_t nanoseconds, const struct timespec& lookedAt);
// The same against the real time now; false when the clock cannot be read.
bool ChangedAStepBeforeNow(std::int64_t seconds, std::int64_t nanoseconds);
LONGLONG CreationTimeOf(const struct statx& st, const dosinfo::DosInfo& info);
void ForgetDosInfo(const NodeKey& key);
// The file index kept with the item's record when its change time was the
// one `st` holds; false when none was kept. Asked just after the record is
// read, it costs no second look through the cache's memory.
bool FindKeptFileIndex(const struct statx& st, std::uint64_t* index);
// Keeps the index of the item of `st` with its record (when one is cached
// at that change time): read through a descriptor of the item open since
// `st` was read, and not when the item changed too recently for its change
// time to tell it from an item made later in its place.
void KeepFileIndex(const struct statx& st, std::uint64_t index);
// The parent hint of the record last cached for the item with `key`, at
// whatever change time: where the item was last found, to be checked.
bool FindRememberedParentHint(const NodeKey& key, std::uint64_t* parentIndex);
// Whether the item of `st` was found to hold no attribute streams at the
// change time `st` holds (kept with its record, see KeepNoAttributeStreams).
bool FindKeptNoAttributeStreams(const struct statx& st);
// Keeps, with the item's record cached at the change time `st` holds, that
// a listing made from `lookedAt` on found no attribute streams. True when
// nothing more is to be kept of that listing: kept here, or the item
// changed too recently for its change time to tell; false when no record
// is cached at that change time.
bool KeepNoAttributeStreams(const struct statx& st, const struct timespec& lookedAt);

// ---- Streams (nt_streams.cpp) ----

struct StreamEntry {
    std::string mName;  // on-disk name
    std::uint64_t mSize = 0;
    std::uint64_t mAllocation = 0;
};

// The named streams of an item (both tiers, each name once). With the
// item's statx (read before the call), the attribute tier may come from
// the listing kept for the item at that change time.
NTSTATUS ListStreams(int itemFd, const VolumeRef& volume, std::uint64_t index, std::vector<StreamEntry>* out,
                     const struct statx* itemSt = nullptr);
// The attribute streams listed for the item of `st` when its change time
// was the one `st` holds; false when none was kept.
bool FindKeptAttributeStreams(const struct statx& st, std::vector<StreamEntry>* streams);
// Keeps a listing of the attribute streams made after `st` was read and
// begun at `lookedAt`, unless the item changed too recently before that
// for its change time to tell.
void KeepAttributeStreams(const struct statx& st, const std::vector<StreamEntry>& streams,
                          const struct timespec& lookedAt);
// Whether this thread lists and reads the trusted attributes (it holds
// the capability they need).
bool CallerSeesTrustedAttributes();
// The attribute list (names, each ending in NUL) and the file index of the
// listed file of `st`, as kept with its record when its change time was
// the one `st` holds (nt_dos.cpp): the list copied to `buffer` with its
// `length`; false when none was kept or the list is longer than `size`.
bool FindKeptAttributeList(const struct statx& st, char* buffer, std::size_t size, std::size_t* length,
                           std::uint64_t* index);
// Keeps the list and file index read after `st` with the file's record
// cached at that change time (none cached: nothing is kept), unless the
// change time lies less than a clock step before `lookedAt` (the real time
// before `st` was read).
void KeepAttributeList(const struct statx& st, std::string_view list, std::uint64_t index,
                       const struct timespec& lookedAt);
// Whether the stream depot holds a folder for the item with `index` (its
// streams that outgrew the attributes). A depot or bucket known missing
// costs no look at the disk.
bool ItemHasDepotFolder(const VolumeRef& volume, std::uint64_t index);
// Opens or creates the stream `name` of the item for the stream handle
// `object` (mFd, mNode, mVolume set). `disposition` is an NT disposition;
// *created tells whether it was made.
NTSTATUS OpenStream(FileObject& object, const std::string& name, ULONG disposition, bool* created);
NTSTATUS StreamRead(FileObject& object, std::uint64_t offset, void* buffer, std::size_t length, std::size_t* done);
NTSTATUS StreamWrite(FileObject& object, std::uint64_t offset, const void* buffer, std::size_t length);
NTSTATUS StreamSize(FileObject& object, std::uint64_t* size);
NTSTATUS StreamSetSize(FileObject& object, std::uint64_t size);
NTSTATUS StreamFlush(FileObject& object);
// Drops a stream handle; the last one of a stream marked for deletion
// removes it.
void CloseStream(FileObject& object);
// Removes every named stream of an item (its overwrite), in both tiers.
NTSTATUS RemoveAllStreams(int itemFd, const VolumeRef& volume, std::uint64_t index);
// Removes an item's depot folder (after its last name is gone).
void RemoveDepotEntry(const VolumeRef& volume, std::uint64_t index);

// Size at which a stream leaves the extended-attribute tier.
constexpr std::size_t kXattrStreamLimit = 2048;

// ---- Nodes (nt_information.cpp) ----

// The file index of a node, computed once from a descriptor of it.
std::uint64_t NodeIndex(NodeState& node, int fd);
// Records where a node was seen; `parentIndex` is the folder's file index
// when the caller knows it (0 otherwise).
void SetNodeLocation(NodeState& node, const FdRef& parent, const std::string& name, const VolumeRef& volume,
                     std::uint64_t parentIndex = 0);
// Records a node's file index when the caller found the item by it.
void SetNodeIndex(NodeState& node, std::uint64_t index);

// ---- Opens that hold no data (nt_opens_without_data.cpp) ----

// Whether an StOpensWithoutData scope lives on this thread.
bool OpensWithoutData();

// ---- Answers from the open itself (nt_fresh_opens.cpp) ----

// The StFreshOpens scope innermost on this thread; 0 outside every scope.
std::uint64_t CurrentFreshScope();
// Keeps in a handle about to be made what its open read: the item's statx
// and, when given, the folder and name it was found under, and the
// folder's statx when the open had it.
void KeepFreshOpen(FileObject& object, const struct statx& st, const FdRef& parent, const std::string& name,
                   const struct statx* parentSt = nullptr);
// The statx the open read, once, and only within the handle's own scope.
bool TakeFreshStat(FileObject& object, struct statx* st);
// Whether `parent` and `name` are where the open found the item, once, and
// only within the handle's own scope: that entry was the item a moment ago.
bool TakeFreshLocation(FileObject& object, const FdRef& parent, const std::string& name);
// The statx of the folder `parent` the open had, once, within the scope.
bool TakeFreshParentStat(FileObject& object, const FdRef& parent, struct statx* st);

// ---- Sending a file's data (nt_io.cpp) ----
// For TransmitFile: the descriptor of `handle`'s file data, when the handle
// is a file (not a stream) opened for reading its data and
// [offset, offset + length) touches no range another handle has locked.
// The reference keeps the descriptor open however long the send lasts,
// even after the handle is closed.
NTSTATUS FileDataForSending(HANDLE handle, std::uint64_t offset, std::uint64_t length, FdRef* fd);
// For ReceiveIntoFile: the same for writing, when the handle is a file
// opened for writing its data at any offset; the handle's object, whose
// descriptor stays open as long as the reference.
NTSTATUS FileDataForReceiving(HANDLE handle, std::uint64_t offset, std::uint64_t length, ObjectRef* file);

}  // namespace ntlayer
