// Handle table, node table with NTFS share-mode rules, and the service's
// file identity (see nt_objects.h).
#include "platform/linux/nt_objects.h"

#include "platform/linux/applied_credentials.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/parked_identity.h"
#include "platform/token.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <vector>

namespace ntlayer {

// A negative number means no descriptor is held. Descriptors are shared through FdRef, so the
// close happens when the last handle, node or child holding the reference lets go, not when one
// handle is closed.
Fd::~Fd() {
    if (mFd >= 0) {
        Sys().Close(mFd);
    }
}

// The device's major number fills the high half and its minor the low half, so the two cannot run
// into each other: device 8:1 gives 0x800000001.
NodeKey KeyOf(const struct statx& st) {
    NodeKey key;
    key.mDevice = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    key.mInode = st.stx_ino;
    return key;
}

// ---- Handle table -----------------------------------------------------------

namespace {

// mGeneration must match the one inside a handle for that handle to be valid. It moves on at each
// removal, so an old handle to a reused slot is refused instead of reaching the new object.
struct HandleSlot {
    ObjectRef mObject;
    std::uint32_t mGeneration = 1;
};

// mFree lists the indexes of emptied slots, and the one freed last is reused first. mSlots never
// shrinks, so an index once handed out stays within range.
struct HandleTable {
    std::mutex mLock;
    std::vector<HandleSlot> mSlots;     // guarded by mLock
    std::vector<std::uint32_t> mFree;   // guarded by mLock
};

HandleTable& Handles() {
    static HandleTable* sTable = new HandleTable;  // lives until the process ends
    return *sTable;
}

// The generation goes in the high 32 bits and slot + 1 in the low ones, shifted left by two. The +
// 1 keeps the low half of slot 0 from being zero. Slot 2 with generation 3 gives 0x30000000C.
HANDLE Encode(std::uint32_t slot, std::uint32_t generation) {
    const std::uint64_t value = (static_cast<std::uint64_t>(generation) << 32) | (static_cast<std::uint64_t>(slot + 1) << 2);
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// Undoes Encode: 0x30000000C gives (0xC >> 2) - 1 = slot 2 and generation 3. Null fails on its
// zero low half and INVALID_HANDLE_VALUE on its two low bits. Only the form is checked here;
// callers must still compare slot and generation with the table, under its lock.
bool Decode(HANDLE handle, std::uint32_t* slot, std::uint32_t* generation) {
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    if ((value & 3) != 0 || (value & 0xFFFFFFFFu) == 0) {
        return false;
    }
    *slot = static_cast<std::uint32_t>((value & 0xFFFFFFFFu) >> 2) - 1;
    *generation = static_cast<std::uint32_t>(value >> 32);
    return true;
}

}  // namespace

HANDLE InsertHandle(ObjectRef object) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mLock);
    std::uint32_t slot;
    if (!table.mFree.empty()) {
        slot = table.mFree.back();
        table.mFree.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(table.mSlots.size());
        table.mSlots.emplace_back();
    }
    table.mSlots[slot].mObject = std::move(object);
    return Encode(slot, table.mSlots[slot].mGeneration);
}

// Returns a shared reference, so the object stays alive for the caller even if another thread
// removes the handle meanwhile. Null for a malformed, stale or unknown handle.
ObjectRef LookupHandle(HANDLE handle) {
    std::uint32_t slot, generation;
    if (!Decode(handle, &slot, &generation)) {
        return nullptr;
    }
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mLock);
    if (slot >= table.mSlots.size() || table.mSlots[slot].mGeneration != generation) {
        return nullptr;
    }
    return table.mSlots[slot].mObject;
}

// Of two threads closing the same handle, only one gets the object; the other finds the generation
// moved on and gets null. The table's reference passes to the caller, so the object is not
// destroyed under the table lock.
ObjectRef RemoveHandle(HANDLE handle) {
    std::uint32_t slot, generation;
    if (!Decode(handle, &slot, &generation)) {
        return nullptr;
    }
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mLock);
    if (slot >= table.mSlots.size() || table.mSlots[slot].mGeneration != generation ||
        !table.mSlots[slot].mObject) {
        return nullptr;
    }
    ObjectRef object = std::move(table.mSlots[slot].mObject);
    table.mSlots[slot].mObject.reset();
    // Generation 0 is never handed out; skip it when the counter wraps.
    if (++table.mSlots[slot].mGeneration == 0) {
        table.mSlots[slot].mGeneration = 1;
    }
    table.mFree.push_back(slot);
    return object;
}

// ---- Node table -------------------------------------------------------------

namespace {

struct NodeTable {
    std::mutex mLock;
    std::unordered_map<NodeKey, NodeRef, NodeKeyHash> mNodes;  // guarded by mLock
};

NodeTable& Nodes() {
    static NodeTable* sTable = new NodeTable;  // lives until the process ends
    return *sTable;
}

// Executing counts as reading, so it needs the other side's FILE_SHARE_READ.
constexpr ACCESS_MASK kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Opens that ask for none of these, such as for attributes only, neither cause nor meet sharing
// violations. AttachOpen still records and counts them, so they do put off a deletion at last
// close.
bool TakesPartInSharing(ACCESS_MASK access) { return (access & (kReadAccess | kWriteAccess | DELETE)) != 0; }

// NTFS's rule: each side's access must be allowed by the other's sharing.
bool Conflicts(const OpenRecord& existing, ACCESS_MASK access, ULONG share) {
    if (!TakesPartInSharing(existing.mAccess)) {
        return false;
    }
    // The first three tests hold the new access against the existing sharing, the next three the
    // reverse. If a reader shares only FILE_SHARE_READ, a new open for writing fails at the second
    // test, however much it shares itself.
    if ((access & kReadAccess) && !(existing.mShare & FILE_SHARE_READ)) return true;
    if ((access & kWriteAccess) && !(existing.mShare & FILE_SHARE_WRITE)) return true;
    if ((access & DELETE) && !(existing.mShare & FILE_SHARE_DELETE)) return true;
    if ((existing.mAccess & kReadAccess) && !(share & FILE_SHARE_READ)) return true;
    if ((existing.mAccess & kWriteAccess) && !(share & FILE_SHARE_WRITE)) return true;
    if ((existing.mAccess & DELETE) && !(share & FILE_SHARE_DELETE)) return true;
    return false;
}

}  // namespace

// The checks and the recording happen under one hold of the table lock, so two conflicting opens
// cannot both pass. On failure the object is left unattached, and DetachOpen on it does nothing.
NTSTATUS AttachOpen(FileObject& object, const NodeKey& key, bool isDirectory, const std::string& streamKey,
                    ACCESS_MASK access, ULONG share) {
    NodeTable& table = Nodes();
    std::lock_guard<std::mutex> lock(table.mLock);
    NodeRef& slot = table.mNodes[key];
    if (!slot) {
        slot = std::make_shared<NodeState>();
        slot->mKey = key;
        slot->mIsDirectory = isDirectory;
    }
    NodeState& node = *slot;
    if (node.mDeletePending || node.mDeleting) {
        if (node.mOpenCount == 0 && !node.mDeleting) {
            table.mNodes.erase(key);
        }
        return STATUS_DELETE_PENDING;
    }
    if (TakesPartInSharing(access)) {
        for (const OpenRecord& record : node.mOpens) {
            const bool sameStream = record.mStreamKey == streamKey;
            // Deleting the item meets the sharing of every one of its streams.
            const bool deleteMeetsStream = streamKey.empty() && (access & DELETE) != 0;
            // Different streams do not conflict, except when the item itself (empty key) is opened
            // with DELETE: a stream open for reading without FILE_SHARE_DELETE then refuses it.
            // Opening one stream with DELETE does not meet the others' sharing.
            if ((sameStream && Conflicts(record, access, share)) ||
                (!sameStream && deleteMeetsStream && !(record.mShare & FILE_SHARE_DELETE) &&
                 TakesPartInSharing(record.mAccess))) {
                if (node.mOpenCount == 0) {
                    table.mNodes.erase(key);
                }
                return STATUS_SHARING_VIOLATION;
            }
        }
    }
    node.mOpens.push_back(OpenRecord{streamKey, access, share});
    // List iterators stay valid while other records come and go, so DetachOpen can erase exactly
    // this record later.
    object.mOpenRecord = std::prev(node.mOpens.end());
    object.mAttached = true;
    ++node.mOpenCount;
    object.mNode = slot;
    return STATUS_SUCCESS;
}

// Decides under the table lock what this close must do, then does the file work with the lock
// released. The flags set before releasing it keep new opens out and stop a second close from
// doing the same work. Clearing mAttached makes a repeated call harmless.
void DetachOpen(FileObject& object) {
    if (!object.mAttached) {
        return;
    }
    NodeTable& table = Nodes();
    NodeRef node = object.mNode;
    bool deleteNow = false;
    bool removeNameNow = false;
    bool releaseNow = false;
    RemovedItem removed;
    {
        std::lock_guard<std::mutex> lock(table.mLock);
        node->mOpens.erase(object.mOpenRecord);
        object.mAttached = false;
        // A stream handle's delete-on-close must not mark the whole item.
        if (object.mDeleteOnClose && object.mKind != ObjectKind::Stream) {
            node->mDeletePending = true;
        }
        // Requiring mDeleting to be unset lets only one close take the name away early.
        const bool posixDelete = object.mPosixDelete.load() && node->mDeletePending && !node->mDeleting;
        if (--node->mOpenCount > 0) {
            if (!posixDelete) {
                return;
            }
            // The name goes now; the handles left open keep the item
            // itself, and new opens of it see it being deleted.
            node->mDeleting = true;
            node->mRemovingName = true;
            removeNameNow = true;
        } else if (node->mRemovingName) {
            return;  // the close removing the name finishes the item
        } else if (node->mNameRemoved) {
            // The name went at an earlier close, so only what was kept for the open handles
            // remains to be released. It is copied here for use after the lock is dropped.
            releaseNow = true;
            removed = node->mRemoved;
        } else if (node->mDeletePending) {
            node->mDeleting = true;
            deleteNow = true;
        } else {
            table.mNodes.erase(node->mKey);
            return;
        }
    }
    if (removeNameNow) {
        const bool gone = RemoveDeletedName(*node, object.mFd->Get(), &removed);
        // Handles may have closed while the lock was free. Those closes returned early on seeing
        // mRemovingName, so if the count is now 0 this call must finish the item itself.
        std::lock_guard<std::mutex> lock(table.mLock);
        node->mRemovingName = false;
        node->mNameRemoved = gone;  // if not, the last close tries again
        node->mRemoved = removed;
        if (node->mOpenCount > 0) {
            return;  // the last close finishes the item
        }
        // The others closed meanwhile.
        releaseNow = gone;
        deleteNow = !gone;
    }
    if (deleteNow) {
        // The node stays in the table, marked, so that an open racing with
        // the delete sees STATUS_DELETE_PENDING rather than a vanishing file.
        PerformFinalDelete(*node, object.mFd->Get());
    }
    if (releaseNow) {
        ReleaseRemovedItem(node->mKey, removed);
    }
    std::lock_guard<std::mutex> lock(table.mLock);
    // Erases the entry only if it is still this very node, not merely one with an equal key.
    auto it = table.mNodes.find(node->mKey);
    if (it != table.mNodes.end() && it->second == node) {
        table.mNodes.erase(it);
    }
}

NodeRef FindOpenNode(const NodeKey& key) {
    NodeTable& table = Nodes();
    std::lock_guard<std::mutex> lock(table.mLock);
    auto it = table.mNodes.find(key);
    return it == table.mNodes.end() ? nullptr : it->second;
}

// Clearing works only until a close has set mDeleting; from then on the deletion cannot be called
// back.
bool SetDeletePending(NodeState& node, bool pending) {
    std::lock_guard<std::mutex> lock(Nodes().mLock);
    if (node.mDeleting) {
        return false;
    }
    node.mDeletePending = pending;
    return true;
}

bool IsDeletePending(NodeState& node) {
    std::lock_guard<std::mutex> lock(Nodes().mLock);
    return node.mDeletePending || node.mDeleting;
}

// Finding the node is not enough: one being deleted stays in the table with a count of 0.
bool HasOpens(const NodeKey& key) {
    NodeTable& table = Nodes();
    std::lock_guard<std::mutex> lock(table.mLock);
    auto it = table.mNodes.find(key);
    return it != table.mNodes.end() && it->second->mOpenCount > 0;
}

// ---- Identity -----------------------------------------------------------------

// A thread that impersonates no one works with the service's identity once
// a parked impersonation is settled; only impersonating threads switch.
StServiceFileIdentity::StServiceFileIdentity() : mSwitched(GetThreadToken() != nullptr) {
    if (!mSwitched) {
        SettleImpersonation();
    } else {
        // SetFsUid and SetFsGid return the previous ids, which the destructor puts back. These ids
        // belong to the thread, so the object must be destroyed on the thread that made it.
        BeginFileIdsAside();
        mUid = Sys().SetFsUid(0);
        mGid = Sys().SetFsGid(0);
    }
}

StServiceFileIdentity::~StServiceFileIdentity() {
    if (mSwitched) {
        // Restored in reverse order, the group while the thread's file uid is still 0.
        Sys().SetFsGid(mGid);
        Sys().SetFsUid(mUid);
        EndFileIdsAside();
    }
}

unsigned int CurrentFsUid() {
    // Asked once a command or more: the token layer knows what it applied.
    DWORD uid = 0;
    if (KnownFileUid(&uid)) {
        return uid;
    }
    // setfsuid reports the previous uid even when it fails, and -1 is no valid uid, so this reads
    // the current one without changing it.
    return Sys().SetFsUid(static_cast<unsigned int>(-1));
}

unsigned int ServiceFileUid() {
    const auto token = GetProcessToken();
    return token ? token->mUid : 0;
}

}  // namespace ntlayer
