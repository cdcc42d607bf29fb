// NoteFolderOfFile (nt_file_folder_note.h): the note of a file's folder,
// written for a caller that knows both indexes. Rare (an open by index
// that could not place its file), so each step is the plain one: the
// folder is placed by its ".." chain and searched for the file's entry.
// StFolderOfFileForOpen gives an open by index that folder instead, for
// the calling thread: OpenByIndex asks LocateFileInGivenFolder, and
// places the folder and checks the open as for any other.
#include "platform/nt_file_folder_note.h"

#include "platform/linux/nt_internal.h"

#include <sys/stat.h>

#include <string>

namespace ntlayer {

namespace {

thread_local std::uint64_t tGivenFile = 0;
thread_local std::uint64_t tGivenFolder = 0;

}  // namespace

NTSTATUS LocateFileInGivenFolder(VolumeRoot& volume, std::uint64_t fileIndex, int fileFd, const struct statx& fileSt,
                                 FdRef* parent, std::string* name, NodeKey* parentKey, std::uint64_t* parentIndex) {
    if (tGivenFile == 0 || tGivenFile != fileIndex || tGivenFolder == 0 || !S_ISREG(fileSt.stx_mode)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    CachedFolder folder;
    if (OpenFolderByIndex(volume, tGivenFolder, &folder) != STATUS_SUCCESS) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // The entry itself, by inode and device: neither index is trusted to
    // name what it did.
    if (!NameInFolder(folder.mFd->Get(), fileFd, KeyOf(fileSt), name, &fileSt)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    *parent = std::move(folder.mFd);
    *parentKey = folder.mKey;
    *parentIndex = tGivenFolder;
    return STATUS_SUCCESS;
}

}  // namespace ntlayer

using namespace ntlayer;

StFolderOfFileForOpen::StFolderOfFileForOpen(std::uint64_t fileIndex, std::uint64_t folderIndex)
    : mOuterFile(tGivenFile), mOuterFolder(tGivenFolder) {
    tGivenFile = fileIndex;
    tGivenFolder = folderIndex;
}

StFolderOfFileForOpen::~StFolderOfFileForOpen() {
    tGivenFile = mOuterFile;
    tGivenFolder = mOuterFolder;
}

namespace {

// The regular file with index `index` in the volume, open for a look.
NTSTATUS OpenNotedFile(const VolumeRoot& volume, std::uint64_t index, FdRef* file, struct statx* st) {
    int fd;
    NTSTATUS status = OpenByFileIndex(volume.mMountFd, volume.mHandleType, index, &fd);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    *file = MakeFd(fd);
    status = StatFd(fd, st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    const bool fits = S_ISREG(st->stx_mode) && st->stx_nlink != 0 && KeyOf(*st).mDevice == volume.mKey.mDevice;
    return fits ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The folder with index `index`, beneath the volume's root.
NTSTATUS OpenNotingFolder(VolumeRoot& volume, std::uint64_t index, CachedFolder* folder) {
    NTSTATUS status = OpenFolderByIndex(volume, index, folder);
    if (status == STATUS_NOT_A_DIRECTORY) {
        return STATUS_INVALID_PARAMETER;
    }
    if (status != STATUS_SUCCESS) {
        return status;
    }
    Placement placement = Placement::Outside;
    status = PlaceFolder(volume.mKey, folder->mFd->Get(), folder->mKey, &placement);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    return placement == Placement::Inside ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace

NTSTATUS NoteFolderOfFile(HANDLE root, std::uint64_t fileIndex, std::uint64_t folderIndex) {
    const ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    const VolumeRef volume = object->mVolume;
    if (!volume || !(volume->mKey == object->mNode->mKey) || fileIndex == 0 || folderIndex == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (volume->mReadOnly.load()) {
        return STATUS_MEDIA_WRITE_PROTECTED;
    }
    FdRef file;
    struct statx st;
    NTSTATUS status = OpenNotedFile(*volume, fileIndex, &file, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    CachedFolder folder;
    status = OpenNotingFolder(*volume, folderIndex, &folder);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    // The entry itself, by inode and device: the kernel cannot name the
    // file, and a name kept elsewhere may name another item by now.
    std::string name;
    if (!FindNameOfItem(folder.mFd->Get(), KeyOf(st), &name)) {
        return STATUS_NOT_FOUND;
    }
    StServiceFileIdentity service;
    RecordParentHint(file->Get(), folder.mFd->Get(), folderIndex, &st);
    // Written now or there already; anything else (a full disk, a file
    // system that keeps no such records) leaves the open as it was.
    struct statx after;
    dosinfo::DosInfo info;
    if (StatFd(file->Get(), &after) == STATUS_SUCCESS) {
        ReadDosInfoAsService(file->Get(), "", after, &info);
    }
    return info.mHasParentHint && info.mParentIndex == folderIndex ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
