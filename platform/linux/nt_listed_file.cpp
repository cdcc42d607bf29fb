// QueryListedFile and QueryFolderHoldsPrefixedEntry: a listed file read
// by its name beneath its folder's descriptor (see platform/nt_listed_file.h).
//
// Per file: a statx, the list of its attributes, the file handle (its
// index) and one read per stream it has; the DOS information comes from
// the layer's cache while the file's change time stands. The list also
// says whether the file has a stored descriptor or a POSIX ACL, so that
// neither costs a look of its own when it is absent; the list and the
// handle are kept with the DOS information (nt_dos.cpp),
// so that a file unchanged since the last listing costs neither again. The
// first listing to give a file's index makes the file's DOS information
// note this folder, as the index asked through a handle does, so that the
// file opens by its index once the kernel has dropped its name; the record
// already read tells whether the note is there, so a file that carries it
// costs nothing more. An open of the same
// file costs an openat2, a statx, the reopen of its data and two closes on
// top of these.
#include "platform/nt_listed_file.h"

#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_listed_security.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_names.h"
#include "platform/nt_security.h"

#include <fcntl.h>

#include <algorithm>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

namespace ntlayer {

namespace {

constexpr std::uint64_t kStatxAttrMountRoot = 0x00200000;  // STATX_ATTR_MOUNT_ROOT

// One component of a folder, as spelt on disk: no separator, not "." or
// "..", and none of the names the layer keeps for itself.
bool ToListedDiskName(std::u16string_view name, std::string* diskName) {
    if (!ntnames::ToDiskName(name, diskName) || diskName->empty() || *diskName == "." || *diskName == ".." ||
        diskName->find('/') != std::string::npos) {
        return false;
    }
    return true;
}

// The folder of a handle: an open folder of a registered volume.
ObjectRef ListedFolder(HANDLE folder) {
    ObjectRef object = LookupHandle(folder);
    if (!object || object->mKind != ObjectKind::Directory || !object->mVolume) {
        return nullptr;
    }
    return object;
}

// The attribute that holds the stream whose disk name folds to `folded`,
// from the item's attribute list; empty when it has none.
std::string AttributeOfStream(std::string_view list, const std::string& folded) {
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find('\0', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        const std::string_view attribute = list.substr(start, end - start);
        std::string_view stream;
        if (ntnames::StreamNameFromAttribute(attribute, &stream) && ntnames::FoldKey(stream) == folded) {
            return std::string(attribute);
        }
        start = end + 1;
    }
    return {};
}

// The fold key of a stream name given without colons; false for a bad name.
bool FoldedStreamName(std::u16string_view stream, std::string* folded) {
    std::string disk;
    if (!ntnames::ToDiskName(stream, &disk) || disk.empty()) {
        return false;
    }
    *folded = ntnames::FoldKey(disk);
    return true;
}

// Whether the attribute list `list` names `attribute`.
bool ListNames(std::string_view list, std::string_view attribute) {
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find('\0', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (list.substr(start, end - start) == attribute) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The file index of entry `name` of `dirFd`, from its handle.
bool ListedFileIndex(int dirFd, const std::string& name, std::uint64_t* index) {
    FileHandleBuffer handle;
    int mountId = 0;
    if (Sys().NameToHandleAt(dirFd, name.c_str(), handle.Get(), &mountId, 0) != 0 ||
        handle.Get()->handle_bytes != 8) {
        return false;
    }
    *index = handle.Index();
    return true;
}

// The attribute list and file index of entry `name` of `dirFd` (whose
// statx is `st`, read after `lookedAt`), the list into `buffer`: the ones
// kept at the file's change time, else read and kept. Most files hold a
// few short attributes; a longer list is left to an open, which sizes it.
// The list shows what this thread could read: the trusted attributes
// appear only to the capability that reads them, as the read without it
// finds none; so only a list read with that capability is kept.
template <std::size_t N>
bool ListAttributes(int dirFd, const std::string& name, const struct statx& st, const struct timespec& lookedAt,
                    char (&buffer)[N], std::string_view* names, std::uint64_t* index) {
    std::size_t length = 0;
    if (FindKeptAttributeList(st, buffer, N, &length, index)) {
        *names = std::string_view(buffer, length);
        return true;
    }
    const ssize_t listed = Sys().ListXattr(dirFd, name.c_str(), buffer, N);
    if (listed < 0 || !ListedFileIndex(dirFd, name, index)) {
        return false;
    }
    *names = std::string_view(buffer, static_cast<std::size_t>(listed));
    if (CallerSeesTrustedAttributes()) {
        KeepAttributeList(st, *names, *index, lookedAt);
    }
    return true;
}

// Reads the streams the caller asked about from the attributes `names` of
// entry `name` of `dirFd`. False when they cannot be settled here.
bool ReadListedStreams(int dirFd, const std::string& name, std::string_view names, const std::string& readFolded,
                       const std::string& sizedFolded, LISTED_FILE_INFORMATION* info) {
    const std::string readAttribute = AttributeOfStream(names, readFolded);
    if (!readAttribute.empty()) {
        char value[kXattrStreamLimit + 1];
        const ssize_t got = Sys().GetXattr(dirFd, name.c_str(), readAttribute.c_str(), value, sizeof value);
        if (got < 0) {
            return false;  // removed meanwhile, or not readable with the caller's rights
        }
        std::size_t size = static_cast<std::size_t>(got);
        if (size > 0 && value[size - 1] == '\0') {
            --size;
        }
        info->HasReadStream = TRUE;
        info->ReadLength = static_cast<ULONG>(std::min<std::size_t>(size, kListedStreamBytes));
        std::memcpy(info->ReadBytes, value, info->ReadLength);
    }
    const std::string sizedAttribute = AttributeOfStream(names, sizedFolded);
    if (!sizedAttribute.empty()) {
        const ssize_t length = Sys().GetXattr(dirFd, name.c_str(), sizedAttribute.c_str(), nullptr, 0);
        if (length < 0) {
            return false;
        }
        info->HasSizedStream = TRUE;
        info->SizedStreamLength = static_cast<LONGLONG>(length > 0 ? length - 1 : 0);
    }
    return true;
}

// The item's descriptor as a listing reads it: the stored one, or the one
// its permission bits make, which files of the same owner, group and mode
// share (nt_listed_security.h).
struct ListedSecurity {
    SecurityDescriptor mStored;
    const SynthesisedSecurity* mSynthesised = nullptr;  // null when it has a stored one
};

// The item's descriptor read through its folder, as its open would read it.
// False for what is left to an open: a POSIX ACL (read by path, which is
// followed), a stored descriptor that does not decode, an attribute that
// cannot be read. `names` is the file's attribute list: what it lacks is
// not looked for.
bool ListedDescriptor(int dirFd, const std::string& name, const struct statx& st, std::string_view names,
                      ListedSecurity* security) {
    if (ListNames(names, kSecurityDescriptorXattr)) {
        bool stored = false;
        if (ReadStoredDescriptorAt(dirFd, name.c_str(), &st, &security->mStored, &stored) != STATUS_SUCCESS) {
            return false;
        }
        if (stored) {
            return true;
        }
    }
    if (ListNames(names, "system.posix_acl_access")) {
        return false;
    }
    security->mSynthesised = &SynthesisedFileSecurity(st.stx_uid, st.stx_gid, st.stx_mode & 07777);
    return true;
}

// What an open for reading decides for an impersonated caller: the access
// check over the item's descriptor, then the kernel's own check of a read
// with the caller's file identity. Where the permission bits alone decide
// (no stored descriptor, no POSIX ACL) and they let him read, the kernel
// would too, and is not asked; the statx and attribute reads made as him
// through the folder have shown that he may search it.
bool CallerMayReadListed(int dirFd, const std::string& name, const struct statx& st, const VolumeRoot& volume,
                         const ListedSecurity& security) {
    constexpr ACCESS_MASK kImplicit = FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL | FILE_READ_EA;
    const ACCESS_MASK maximum =
        security.mSynthesised != nullptr ? security.mSynthesised->mMaximum : CallerMaximumAccessFor(security.mStored);
    if ((FILE_GENERIC_READ & ~(maximum | kImplicit)) != 0) {
        return false;
    }
    if (security.mSynthesised != nullptr && PermissionBitsLetCallerRead(volume, st)) {
        return true;
    }
    return Sys().FAccessAt(dirFd, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// The names a listed read takes, as spelt on disk: false for a bad name.
bool ListedNames(std::u16string_view name, std::u16string_view readStream, std::u16string_view sizedStream,
                 std::string* diskName, std::string* readFolded, std::string* sizedFolded) {
    return ToListedDiskName(name, diskName) && FoldedStreamName(readStream, readFolded) &&
           FoldedStreamName(sizedStream, sizedFolded);
}

// QueryListedFile's read of entry `name` of folder `dirFd` of `volume`,
// whose file index is `folderIndex` (0 when not known).
NTSTATUS ReadListedFile(const VolumeRef& volume, int dirFd, std::uint64_t folderIndex, const std::string& name,
                        const std::string& readFolded, const std::string& sizedFolded,
                        LISTED_FILE_INFORMATION* Information, std::vector<BYTE>* Descriptor) {
    if (IsPrivateName(name)) {
        return STATUS_NOT_FOUND;
    }
    struct timespec lookedAt {};
    clock_gettime(CLOCK_REALTIME, &lookedAt);
    struct statx st;
    if (Sys().Statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0 || !S_ISREG(st.stx_mode) ||
        (st.stx_attributes_mask & st.stx_attributes & kStatxAttrMountRoot) != 0) {
        return STATUS_NOT_FOUND;
    }
    // Share modes and pending deletions live with the open handles.
    if (FindOpenNode(KeyOf(st))) {
        return STATUS_NOT_FOUND;
    }
    // The record first: the file's attribute list and index are kept with
    // it.
    dosinfo::DosInfo dos;
    ReadDosInfo(dirFd, name.c_str(), st, &dos);
    char list[1024];
    std::string_view names;
    std::uint64_t index = 0;
    if (!ListAttributes(dirFd, name, st, lookedAt, list, &names, &index)) {
        return STATUS_NOT_FOUND;
    }
    // An impersonated user reads only what he could open for reading.
    const bool asUser = CallerImpersonates();
    ListedSecurity security;
    if ((asUser || Descriptor != nullptr) && !ListedDescriptor(dirFd, name, st, names, &security)) {
        return STATUS_NOT_FOUND;
    }
    if (asUser && !CallerMayReadListed(dirFd, name, st, *volume, security)) {
        return STATUS_NOT_FOUND;
    }
    if (!ReadListedStreams(dirFd, name, names, readFolded, sizedFolded, Information)) {
        return STATUS_NOT_FOUND;
    }
    // A stream missing from the attributes may have outgrown them.
    if ((!Information->HasReadStream || !Information->HasSizedStream) && ItemHasDepotFolder(volume, index)) {
        return STATUS_NOT_FOUND;
    }
    // The caller gives the file an ID by the index read here: the file
    // must open by it even once the kernel has dropped its name.
    if (RecordParentHintOfListedFile(*volume, dirFd, folderIndex, name.c_str(), dos)) {
        // The note moved the file's change time: what is handed back
        // describes the file as it is now (a file replaced meanwhile is
        // left to an open).
        const NodeKey read = KeyOf(st);
        if (Sys().Statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0 || !S_ISREG(st.stx_mode) ||
            !(KeyOf(st) == read)) {
            return STATUS_NOT_FOUND;
        }
        ReadDosInfo(dirFd, name.c_str(), st, &dos);
    }
    Information->Basic.CreationTime = CreationTimeOf(st, dos);
    Information->Basic.LastAccessTime = FileTimeOf(st.stx_atime);
    Information->Basic.LastWriteTime = FileTimeOf(st.stx_mtime);
    Information->Basic.ChangeTime = FileTimeOf(st.stx_ctime);
    Information->Basic.FileAttributes = AttributesOf(st, dos);
    Information->EndOfFile = static_cast<LONGLONG>(st.stx_size);
    Information->FileIndex = index;
    if (Descriptor != nullptr) {
        if (security.mSynthesised != nullptr) {
            *Descriptor = security.mSynthesised->mEncoded;
        } else {
            *Descriptor = EncodeQueriedDescriptor(
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, security.mStored);
        }
    }
    return STATUS_SUCCESS;
}

// The volume whose root handle is `root`.
bool VolumeOfRoot(HANDLE root, VolumeRef* volume) {
    const ObjectRef rootObject = LookupHandle(root);
    if (!rootObject || !rootObject->mVolume || !rootObject->mNode ||
        !(rootObject->mVolume->mKey == rootObject->mNode->mKey)) {
        return false;
    }
    *volume = rootObject->mVolume;
    return true;
}

// The folder kept by `folderIndex` in `volume`, when it stands in for a
// handle opened on it (KeptFolderStandsIn) and its path is known. `st`
// receives its statx when the proof took a look (`looked`).
bool KeptListedFolder(VolumeRoot& volume, std::uint64_t folderIndex, CachedFolder* kept, struct statx* st,
                      bool* looked) {
    *looked = false;
    return KeptFolderStandsIn(volume, folderIndex, kept, st, looked) && kept->mPlace && !kept->mPlace->mPath.empty();
}

// The full path of entry `name` of the kept folder `kept`, as its open's
// handle gives it.
void KeptEntryPath(const CachedFolder& kept, const std::string& name, std::u16string* path) {
    const std::string& folderPath = kept.mPlace->mPath;
    ntnames::FromDiskName(folderPath == "/" ? "/" + name : folderPath + "/" + name, path);
}

}  // namespace

}  // namespace ntlayer

using namespace ntlayer;

NTSTATUS QueryListedFile(HANDLE Folder, std::u16string_view Name, std::u16string_view ReadStream,
                         std::u16string_view SizedStream, LISTED_FILE_INFORMATION* Information,
                         std::u16string* OnDiskName, std::vector<BYTE>* Descriptor) {
    if (Information == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Information = LISTED_FILE_INFORMATION{};
    const ObjectRef folder = ListedFolder(Folder);
    if (!folder) {
        return STATUS_INVALID_HANDLE;
    }
    std::string name;
    std::string readFolded;
    std::string sizedFolded;
    if (!ListedNames(Name, ReadStream, SizedStream, &name, &readFolded, &sizedFolded)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const int dirFd = folder->mFd->Get();
    const std::uint64_t folderIndex = folder->mNode ? NodeIndex(*folder->mNode, dirFd) : 0;
    const NTSTATUS status =
        ReadListedFile(folder->mVolume, dirFd, folderIndex, name, readFolded, sizedFolded, Information, Descriptor);
    if (status == STATUS_SUCCESS && OnDiskName != nullptr) {
        ntnames::FromDiskName(name, OnDiskName);
    }
    return status;
}

NTSTATUS QueryFileInKeptFolder(HANDLE Root, ULONGLONG FolderIndex, std::u16string_view Name,
                               std::u16string_view ReadStream, std::u16string_view SizedStream,
                               LISTED_FILE_INFORMATION* Information, std::u16string* OnDiskName,
                               std::u16string* Path, std::vector<BYTE>* Descriptor) {
    if (Information == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Information = LISTED_FILE_INFORMATION{};
    std::string name;
    std::string readFolded;
    std::string sizedFolded;
    if (!ListedNames(Name, ReadStream, SizedStream, &name, &readFolded, &sizedFolded)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    VolumeRef volume;
    CachedFolder kept;
    struct statx folderSt;
    bool looked = false;
    if (!VolumeOfRoot(Root, &volume) || !KeptListedFolder(*volume, FolderIndex, &kept, &folderSt, &looked)) {
        return STATUS_NOT_FOUND;
    }
    const NTSTATUS status =
        ReadListedFile(volume, kept.mFd->Get(), FolderIndex, name, readFolded, sizedFolded, Information, Descriptor);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (OnDiskName != nullptr) {
        ntnames::FromDiskName(name, OnDiskName);
    }
    if (Path != nullptr) {
        KeptEntryPath(kept, name, Path);
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryFileByIndexInKeptFolder(HANDLE Root, ULONGLONG FileIndex, std::u16string_view ReadStream,
                                      std::u16string_view SizedStream, LISTED_FILE_INFORMATION* Information,
                                      ULONGLONG* FolderIndex, std::u16string* OnDiskName, std::u16string* Path,
                                      std::vector<BYTE>* Descriptor, std::u16string_view CompanionPrefix,
                                      BOOLEAN* HoldsCompanion) {
    constexpr int kHandleOfInodeAndGeneration = 1;  // FILEID_INO32_GEN: the inode number, then its generation
    if (Information == nullptr || FolderIndex == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Information = LISTED_FILE_INFORMATION{};
    std::string readFolded;
    std::string sizedFolded;
    std::string companionPrefix;
    if (!FoldedStreamName(ReadStream, &readFolded) || !FoldedStreamName(SizedStream, &sizedFolded) ||
        !ntnames::ToDiskName(CompanionPrefix, &companionPrefix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    VolumeRef volume;
    if (!VolumeOfRoot(Root, &volume) || volume->mHandleType != kHandleOfInodeAndGeneration) {
        return STATUS_NOT_FOUND;
    }
    // Where the file was last found: its folder from its record's parent
    // hint, its name from the folder's names by inode. Both only point;
    // the read below tells by the file's index whether they found it.
    const NodeKey key{volume->mKey.mDevice, FileIndex & 0xffffffffULL};
    std::uint64_t folderIndex = 0;
    CachedFolder kept;
    struct statx folderSt;
    bool looked = false;
    if (!FindRememberedParentHint(key, &folderIndex) || !KeptListedFolder(*volume, folderIndex, &kept, &folderSt, &looked)) {
        return STATUS_NOT_FOUND;
    }
    const int dirFd = kept.mFd->Get();
    std::string name;
    if ((!looked && StatFd(dirFd, &folderSt) != STATUS_SUCCESS) || folderSt.stx_nlink == 0 ||
        !FindNameOfInode(dirFd, folderSt, key.mInode, &name) || name.empty() || name == "." || name == "..") {
        return STATUS_NOT_FOUND;
    }
    const NTSTATUS status =
        ReadListedFile(volume, dirFd, folderIndex, name, readFolded, sizedFolded, Information, Descriptor);
    if (status != STATUS_SUCCESS || Information->FileIndex != FileIndex) {
        *Information = LISTED_FILE_INFORMATION{};
        return status == STATUS_SUCCESS ? STATUS_NOT_FOUND : status;
    }
    *FolderIndex = folderIndex;
    if (OnDiskName != nullptr) {
        ntnames::FromDiskName(name, OnDiskName);
    }
    if (Path != nullptr) {
        KeptEntryPath(kept, name, Path);
    }
    if (HoldsCompanion != nullptr) {
        // The folder's look above stands for the question's: asking anew
        // would look at the folder again for the same answer.
        *HoldsCompanion = FolderHoldsPrefixed(dirFd, folderSt, companionPrefix, name) ? TRUE : FALSE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryKeptFolderHoldsPrefixedEntry(HANDLE Root, ULONGLONG FolderIndex, std::u16string_view Name,
                                           std::u16string_view Prefix, BOOLEAN* Holds) {
    if (Holds == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string name;
    std::string prefix;
    if (!ToListedDiskName(Name, &name) || !ntnames::ToDiskName(Prefix, &prefix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    VolumeRef volume;
    CachedFolder kept;
    struct statx st;
    bool looked = false;
    if (!VolumeOfRoot(Root, &volume) || !KeptListedFolder(*volume, FolderIndex, &kept, &st, &looked)) {
        return STATUS_NOT_FOUND;
    }
    if (!looked) {
        if (const NTSTATUS status = StatFd(kept.mFd->Get(), &st); status != STATUS_SUCCESS) {
            return status;
        }
    }
    *Holds = FolderHoldsPrefixed(kept.mFd->Get(), st, prefix, name) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

namespace {

// The handle's look at its folder, taken at its first companion question:
// a listing asks for many of its files in a row, and one look answers
// them all. The names the folder held then with the prefix (almost always
// none) answer every later question through the handle, with no lock
// shared with the other threads listing there. Once made, the look stays
// as it is for the handle's life.
const ListedFolderLook* FolderLook(FileObject& folder, int dirFd, const std::string& prefix, NTSTATUS* status) {
    {
        std::lock_guard<std::mutex> lock(folder.mScanLock);
        if (folder.mListedFolder) {
            return folder.mListedFolder.get();
        }
    }
    auto look = std::make_unique<ListedFolderLook>();
    *status = StatFd(dirFd, &look->mStat);
    if (*status != STATUS_SUCCESS) {
        return nullptr;
    }
    look->mPrefix = prefix;
    look->mKeysKnown = PrefixedFoldKeys(dirFd, KeyOf(look->mStat), prefix, look->mStat, &look->mKeys);
    std::sort(look->mKeys.begin(), look->mKeys.end());
    std::lock_guard<std::mutex> lock(folder.mScanLock);
    if (!folder.mListedFolder) {
        folder.mListedFolder = std::move(look);  // another thread's, when first, stays
    }
    return folder.mListedFolder.get();
}

}  // namespace

NTSTATUS QueryFolderHoldsPrefixedEntry(HANDLE Folder, std::u16string_view Name, std::u16string_view Prefix,
                                       BOOLEAN* Holds) {
    if (Holds == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ObjectRef folder = ListedFolder(Folder);
    if (!folder) {
        return STATUS_INVALID_HANDLE;
    }
    std::string name;
    std::string prefix;
    if (!ToListedDiskName(Name, &name) || !ntnames::ToDiskName(Prefix, &prefix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const int dirFd = folder->mFd->Get();
    NTSTATUS status = STATUS_SUCCESS;
    const ListedFolderLook* look = FolderLook(*folder, dirFd, prefix, &status);
    if (look == nullptr) {
        return status;
    }
    if (look->mKeysKnown && look->mPrefix == prefix) {
        *Holds = !look->mKeys.empty() &&
                 std::binary_search(look->mKeys.begin(), look->mKeys.end(), ntnames::FoldKey(prefix + name));
        return STATUS_SUCCESS;
    }
    const bool found = FolderHoldsPrefixed(dirFd, look->mStat, prefix, name);
    *Holds = found ? TRUE : FALSE;
    return STATUS_SUCCESS;
}
