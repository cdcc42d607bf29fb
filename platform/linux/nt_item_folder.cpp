// Questions about the folder an open item lies in, answered from the
// location the layer recorded when it found the item (its folder's
// descriptor and its on-disk name there), checked with one look at that
// entry. Nothing here walks a path, so the answers cost the same at any
// depth; an item that moved since it was found gets no answer, and the
// caller takes its slower way. Also the path an open by index found the
// item under, kept from the open.
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_file.h"
#include "platform/nt_names.h"

#include <fcntl.h>

namespace ntlayer {

namespace {

// The folder and on-disk name under which `object` was found, when the
// entry there is still the item.
NTSTATUS RecordedLocation(const ObjectRef& object, FdRef* parent, std::string* name,
                          std::uint64_t* parentIndex = nullptr) {
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mKind == ObjectKind::Stream || !object->mNode) {
        return STATUS_INVALID_PARAMETER;
    }
    NodeState& node = *object->mNode;
    if (node.mIsDirectory && FindVolumeByKey(node.mKey)) {
        return STATUS_INVALID_PARAMETER;  // a volume root: its folder is no part of the volume
    }
    bool located;
    {
        std::lock_guard<std::mutex> lock(node.mLock);
        located = node.mParent != nullptr;
    }
    if (!located && node.mIsDirectory) {
        // A folder opened by its index is not located until asked: the
        // folder above it names it (a folder has one name).
        return Locate(node, object->mFd->Get(), parent, name) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    {
        std::lock_guard<std::mutex> lock(node.mLock);
        if (!node.mParent) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        *parent = node.mParent;
        *name = node.mName;
        if (parentIndex != nullptr) {
            *parentIndex = node.mParentIndex;
        }
    }
    if (TakeFreshLocation(*object, *parent, *name)) {
        return STATUS_SUCCESS;  // the open found the item there a moment ago
    }
    struct statx st;
    StServiceFileIdentity service;
    if (Sys().Statx((*parent)->Get(), name->c_str(), AT_SYMLINK_NOFOLLOW, 0x0100U /*STATX_INO*/, &st) != 0 ||
        !(KeyOf(st) == node.mKey)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace ntlayer

using namespace ntlayer;

namespace {

NTSTATUS FolderIndexAt(const FdRef& parent, std::uint64_t recordedIndex, ULONGLONG* index) {
    if (recordedIndex != 0) {
        *index = recordedIndex;  // the folder was found by its index
        return STATUS_SUCCESS;
    }
    std::uint64_t value = 0;
    StServiceFileIdentity service;
    const NTSTATUS status = FileIndexOf(parent->Get(), &value, nullptr);
    if (status == STATUS_SUCCESS) {
        *index = value;
    }
    return status;
}

NTSTATUS HoldsPrefixedAt(FileObject& object, const FdRef& parent, const std::string& diskPrefix,
                         const std::string& name, BOOLEAN* holds) {
    struct statx st;
    const NTSTATUS status = TakeFreshParentStat(object, parent, &st) ? STATUS_SUCCESS : StatFd(parent->Get(), &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    const bool found = FolderHoldsPrefixed(parent->Get(), st, diskPrefix, name);
    *holds = found ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS QueryContainingFolderIndex(HANDLE item, ULONGLONG* index) {
    if (index == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    FdRef parent;
    std::string name;
    std::uint64_t recordedIndex = 0;
    const NTSTATUS status = RecordedLocation(LookupHandle(item), &parent, &name, &recordedIndex);
    return status == STATUS_SUCCESS ? FolderIndexAt(parent, recordedIndex, index) : status;
}

NTSTATUS QueryFolderHoldsPrefixedName(HANDLE item, const std::u16string& prefix, BOOLEAN* holds) {
    if (holds == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string diskPrefix;
    if (!ntnames::ToDiskName(prefix, &diskPrefix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const ObjectRef object = LookupHandle(item);
    FdRef parent;
    std::string name;
    const NTSTATUS status = RecordedLocation(object, &parent, &name);
    return status == STATUS_SUCCESS ? HoldsPrefixedAt(*object, parent, diskPrefix, name, holds) : status;
}

NTSTATUS QueryContainingFolderAndPrefixedName(HANDLE item, const std::u16string& prefix, ULONGLONG* index,
                                              BOOLEAN* holds, BOOLEAN* answered) {
    if (index == nullptr || holds == nullptr || answered == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *answered = FALSE;
    std::string diskPrefix;
    if (!ntnames::ToDiskName(prefix, &diskPrefix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const ObjectRef object = LookupHandle(item);
    FdRef parent;
    std::string name;
    std::uint64_t recordedIndex = 0;
    NTSTATUS status = RecordedLocation(object, &parent, &name, &recordedIndex);
    if (status == STATUS_SUCCESS) {
        status = FolderIndexAt(parent, recordedIndex, index);
    }
    // Only files have companions: a folder's answer costs no look at all.
    if (status != STATUS_SUCCESS || object->mNode->mIsDirectory) {
        return status;
    }
    *answered = HoldsPrefixedAt(*object, parent, diskPrefix, name, holds) == STATUS_SUCCESS ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS QueryPathAtOpen(HANDLE item, std::u16string* path) {
    if (path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ObjectRef object = LookupHandle(item);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mPathAtOpen.empty()) {
        return STATUS_NOT_FOUND;
    }
    *path = ntnames::FromDiskName(object->mPathAtOpen);
    return STATUS_SUCCESS;
}
