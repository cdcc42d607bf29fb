// The server's own mapped data files and their mappings (see
// platform/file_mapping.h): paths walked with openat2 and no link
// followed, entries that are not the server's own renamed aside, flock for
// exclusive opens, fallocate before a mapping passes the end of the file.
#include "platform/file_mapping.h"

#include "platform/last_error.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_names.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

using ntlayer::ServiceFileUid;
using ntlayer::StServiceFileIdentity;

namespace {

// Limit on a stream's content, not counting the NUL byte that WriteStream appends: 65536 bytes of
// content are stored as 65537, which is why ReadStream's buffer is one byte larger than this.
constexpr std::size_t kMaxStreamBytes = 0x10000;

// Stores the code as the last error and hands it back, so the value a caller receives and the last
// error agree.
DWORD Fail(DWORD error) {
    SetLastError(error);
    return error;
}
DWORD FailErrno(int e) { return Fail(WinErrorFromErrno(e)); }

// "\\?\" and "\??\" prefixes dropped, '\' as '/'; the folder and the name.
bool SplitPath(const std::u16string& path, std::string* folder, std::string* name) {
    std::u16string text = path;
    // rfind with position 0 tests only the start of the text. Both prefixes are four characters
    // long, so one erase serves either.
    if (text.rfind(u"\\\\?\\", 0) == 0 || text.rfind(u"\\??\\", 0) == 0) {
        text.erase(0, 4);
    }
    for (char16_t& c : text) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    std::string bytes;
    // Only absolute paths pass. A drive path such as "C:\x" has become "C:/x" by now and is
    // refused, because its first byte is not '/'.
    if (!ntnames::ToDiskName(text, &bytes) || bytes.empty() || bytes[0] != '/') {
        return false;
    }
    // "/srv/vol/a.dat" splits into "/srv/vol" and "a.dat". For "/a.dat" the slash is at 0, and the
    // folder must be "/" because an empty string would not open.
    const std::size_t slash = bytes.rfind('/');
    *name = bytes.substr(slash + 1);
    *folder = slash == 0 ? std::string("/") : bytes.substr(0, slash);
    // The name must stand for one entry inside the folder. A trailing slash leaves it empty, "."
    // and ".." lead to the folder itself or its parent, and an embedded NUL would cut the name
    // short when it is passed on as a C string.
    return !name->empty() && *name != "." && *name != ".." && name->find('\0') == std::string::npos;
}

// The test for a file of the server's own: regular, owned by the service's user, reachable by one
// name only, and not writable by group or others. Mode 0640 passes; 0664 fails because 0664 & 022
// is 020. It is applied to the entry by name and again to the opened descriptor, since the entry
// can change in between.
bool IsServerOwn(const struct statx& st) {
    return S_ISREG(st.stx_mode) && st.stx_uid == ServiceFileUid() && st.stx_nlink == 1 && (st.stx_mode & 022) == 0;
}

// An inode number is unique only within its device, so both parts of the device number are
// compared as well.
bool SameItem(const struct statx& a, const struct statx& b) {
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino;
}

// Describes the entry itself. A symbolic link is reported as a link, so IsServerOwn refuses it
// whatever it points to.
int StatAt(int folder, const std::string& name, struct statx* st) {
    return Sys().Statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, ntlayer::kStatxMask, st);
}

// With AT_EMPTY_PATH and an empty name, statx describes the open descriptor. Renaming or replacing
// the entry cannot change which file is examined.
int StatFd(int fd, struct statx* st) { return Sys().Statx(fd, "", AT_EMPTY_PATH, ntlayer::kStatxMask, st); }

// Renames the entry `name` of `folder` aside; the new name in `aside`.
DWORD SetAside(int folder, const std::string& name, std::string* aside) {
    if (ntlayer::RenameAside(folder, name, aside)) {
        return ERROR_SUCCESS;
    }
    // The code is returned without being set as the last error; both callers pass it through Fail.
    return errno == EEXIST ? ERROR_FILE_EXISTS : WinErrorFromErrno(errno);
}

// Owns one descriptor and closes it at the end of the scope, which covers the early returns. A
// negative value means that nothing is held, so the result of a failed open can be stored first
// and tested with Get() afterwards.
class StDescriptor {
public:
    explicit StDescriptor(int fd) : mFd(fd) {}
    ~StDescriptor() {
        if (mFd >= 0) {
            Sys().Close(mFd);
        }
    }
    // Two owners of one number would close it twice, and the second close could hit a descriptor
    // opened since.
    StDescriptor(const StDescriptor&) = delete;
    StDescriptor& operator=(const StDescriptor&) = delete;
    int Get() const { return mFd; }
    // Closes what is held before taking the new descriptor, so `fd` must not be the one already
    // held.
    void Reset(int fd) {
        if (mFd >= 0) {
            Sys().Close(mFd);
        }
        mFd = fd;
    }
    // Gives up ownership: the caller has to close the result, and the destructor then finds -1 and
    // does nothing.
    int Release() {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

}  // namespace

// Opens the folder first and does the rest relative to that descriptor: examine the entry, move a
// foreign one aside, open, examine what was opened, lock, and only then empty the file. The order
// matters, because no content is touched before the file is known to be the server's own and is
// held exclusively.
std::unique_ptr<ServerDataFile> ServerDataFile::Open(const std::u16string& path, DWORD disposition, DWORD* error,
                                                     std::u16string* setAside) {
    // Cleared before the first return, so a name left from an earlier call is not taken for an
    // entry renamed by this one.
    if (setAside != nullptr) {
        setAside->clear();
    }
    const bool create = disposition == CREATE_ALWAYS;
    if (!create && disposition != OPEN_EXISTING) {
        *error = Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string folderPath, name;
    if (!SplitPath(path, &folderPath, &name)) {
        *error = Fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Declared before the descriptors, so it lasts through all the file calls below and is
    // destroyed after `file` and `folder`.
    StServiceFileIdentity service;
    // An O_PATH descriptor cannot be read, but it pins the folder for the calls that follow.
    // Renaming a parent folder after this point does not redirect them.
    StDescriptor folder(Sys().OpenAt2(AT_FDCWD, folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                      ntlayer::kResolveNoLinks));
    // ELOOP is how openat2 reports a link met on the way when links are refused; the caller sees
    // it as a path that does not exist.
    if (folder.Get() < 0) {
        *error = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Fail(ERROR_PATH_NOT_FOUND) : FailErrno(errno);
        return nullptr;
    }
    struct statx found {};
    bool exists = StatAt(folder.Get(), name, &found) == 0;
    // Only ENOENT shows that the name is free. After another failure the state of the entry is
    // unknown, so nothing is created.
    if (!exists && errno != ENOENT) {
        *error = FailErrno(errno);
        return nullptr;
    }
    // A foreign entry is moved away and the name then counts as missing. CREATE_ALWAYS goes on to
    // make a new file, while OPEN_EXISTING ends with ERROR_FILE_NOT_FOUND although the rename has
    // taken place; `setAside` tells the caller about it.
    if (exists && !IsServerOwn(found)) {
        std::string aside;
        const DWORD asideError = SetAside(folder.Get(), name, &aside);
        if (asideError != ERROR_SUCCESS) {
            *error = Fail(asideError);
            return nullptr;
        }
        if (setAside != nullptr) {
            ntnames::FromDiskName(aside, setAside);
        }
        exists = false;
    }
    if (!exists && !create) {
        *error = Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // There is no O_TRUNC, because the file may be in use by another holder until the lock below
    // is won. O_NOFOLLOW refuses a link put under the name since the look-up, and O_NONBLOCK keeps
    // the open from waiting on a special file.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    StDescriptor file(Sys().OpenAt(folder.Get(), name.c_str(), flags, 0600));
    if (file.Get() < 0) {
        *error = errno == ENOENT ? Fail(ERROR_FILE_NOT_FOUND) : FailErrno(errno);
        return nullptr;
    }
    // What was opened must be the file examined (or, made just now, one of
    // the server's own): an entry swapped in between is refused.
    struct statx opened {};
    if (StatFd(file.Get(), &opened) != 0) {
        *error = FailErrno(errno);
        return nullptr;
    }
    if (!IsServerOwn(opened) || (exists && !SameItem(found, opened))) {
        *error = Fail(ERROR_FILE_INVALID);
        return nullptr;
    }
    // flock belongs to the open file description, so a second Open of the same file is refused
    // even within this process. LOCK_NB turns the wait into ERROR_SHARING_VIOLATION. The lock is
    // advisory and binds only those who also call flock.
    if (Sys().Flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? Fail(ERROR_SHARING_VIOLATION) : FailErrno(errno);
        return nullptr;
    }
    // CREATE_ALWAYS on an existing file empties it here, once the lock is held. A new file has
    // size 0 and skips the call.
    if (create && opened.stx_size != 0 && Sys().FTruncate(file.Get(), 0) != 0) {
        *error = FailErrno(errno);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    // Both descriptors pass to the object. The folder is kept because Delete looks up and removes
    // the name relative to it.
    const int folderFd = folder.Release();
    return std::unique_ptr<ServerDataFile>(new ServerDataFile(folderFd, file.Release(), name));
}

ServerDataFile::ServerDataFile(int folder, int fd, std::string name)
    : mFolder(folder), mFd(fd), mName(std::move(name)) {}

// A FileMapping made from this file holds a duplicate of mFd on the same open file description, so
// the flock is not released here while that duplicate is still open.
ServerDataFile::~ServerDataFile() {
    Sys().Close(mFd);
    Sys().Close(mFolder);
}

DWORD ServerDataFile::GetSize(UINT64* size) const {
    struct statx st {};
    if (StatFd(mFd, &st) != 0) {
        return FailErrno(errno);
    }
    *size = st.stx_size;
    return ERROR_SUCCESS;
}

// A stream is kept as an extended attribute of the file and read in one call. `data` is empty
// after a failure, but an empty stream also succeeds with empty data, so callers must look at the
// result.
DWORD ServerDataFile::ReadStream(const std::u16string& name, std::vector<BYTE>* data) const {
    data->clear();
    std::string diskName;
    if (!ntnames::ToDiskName(name, &diskName) || ntnames::CheckStreamName(name) != STATUS_SUCCESS) {
        return Fail(ERROR_INVALID_NAME);
    }
    const std::string attribute = ntnames::StreamAttributeName(diskName);
    std::vector<BYTE> value(kMaxStreamBytes + 1);
    const ssize_t got = Sys().GetXattr(mFd, "", attribute.c_str(), value.data(), value.size());
    if (got < 0) {
        // ENODATA means the attribute does not exist. ERANGE means the value is larger than the
        // 65537-byte buffer, hence larger than any stream WriteStream stores.
        return errno == ENODATA ? Fail(ERROR_FILE_NOT_FOUND)
               : errno == ERANGE ? Fail(ERROR_FILE_TOO_LARGE)
                                 : FailErrno(errno);
    }
    value.resize(static_cast<std::size_t>(got));
    // The stored value ends with the NUL byte that is not part of the stream.
    if (!value.empty() && value.back() == 0) {
        // Only one zero byte is dropped, so a stream that itself ends in zero survives: the bytes
        // 1, 0 are stored as 1, 0, 0 and come back as 1, 0.
        value.pop_back();
    }
    // Catches a value of 65537 bytes that does not end in NUL: it fits the buffer, loses no byte
    // above, and is one byte over the limit.
    if (value.size() > kMaxStreamBytes) {
        return Fail(ERROR_FILE_TOO_LARGE);
    }
    *data = std::move(value);
    return ERROR_SUCCESS;
}

// Creates the stream or replaces its whole content; nothing is appended to an earlier value.
DWORD ServerDataFile::WriteStream(const std::u16string& name, const void* data, std::size_t length) {
    std::string diskName;
    if (!ntnames::ToDiskName(name, &diskName) || ntnames::CheckStreamName(name) != STATUS_SUCCESS) {
        return Fail(ERROR_INVALID_NAME);
    }
    if (length > kMaxStreamBytes) {
        return Fail(ERROR_FILE_TOO_LARGE);
    }
    std::vector<BYTE> value(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + length);
    // Because of this byte an empty stream is stored as a single NUL and remains distinct from a
    // stream that does not exist.
    value.push_back(0);
    const std::string attribute = ntnames::StreamAttributeName(diskName);
    StServiceFileIdentity service;
    if (Sys().SetXattr(mFd, "", attribute.c_str(), value.data(), value.size(), 0) != 0) {
        return errno == ENOSPC || errno == EDQUOT ? Fail(ERROR_DISK_FULL) : FailErrno(errno);
    }
    return ERROR_SUCCESS;
}

// Removes the name only while it still leads to the file held open here. If the entry has been
// renamed or replaced, the call reports ERROR_FILE_NOT_FOUND and leaves whatever has the name
// alone. The descriptors stay open, so the object and its mappings keep working on the unlinked
// file.
DWORD ServerDataFile::Delete() {
    StServiceFileIdentity service;
    struct statx mine {};
    struct statx named {};
    if (StatFd(mFd, &mine) != 0) {
        return FailErrno(errno);
    }
    if (StatAt(mFolder, mName, &named) != 0 || !SameItem(mine, named)) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    if (Sys().UnlinkAt(mFolder, mName.c_str(), 0) != 0) {
        return FailErrno(errno);
    }
    return ERROR_SUCCESS;
}

// False also covers the case where either file could not be examined, so it does not prove that
// the files differ.
bool ServerDataFile::IsSameFile(const ServerDataFile& other) const {
    struct statx a {};
    struct statx b {};
    return StatFd(mFd, &a) == 0 && StatFd(other.mFd, &b) == 0 && SameItem(a, b);
}

namespace {

// The folder of `path` (no link followed) and the entry's name, with an
// entry that is not the server's own renamed aside.
DWORD OpenServerFileFolder(const std::u16string& path, StDescriptor* folder, std::string* name,
                           std::u16string* setAside) {
    if (setAside != nullptr) {
        setAside->clear();
    }
    std::string folderPath;
    if (!SplitPath(path, &folderPath, name)) {
        return Fail(ERROR_INVALID_NAME);
    }
    const int fd =
        Sys().OpenAt2(AT_FDCWD, folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, ntlayer::kResolveNoLinks);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Fail(ERROR_PATH_NOT_FOUND) : FailErrno(errno);
    }
    // The caller's holder takes the descriptor, so the folder stays open after the return and the
    // caller can use `name` relative to the same folder.
    folder->Reset(fd);
    struct statx found {};
    if (StatAt(folder->Get(), *name, &found) != 0) {
        // A missing entry is no error here: ReplaceServerFile is about to create it, and
        // ReadServerFile learns of it from its own open.
        return errno == ENOENT ? ERROR_SUCCESS : FailErrno(errno);
    }
    if (IsServerOwn(found)) {
        return ERROR_SUCCESS;
    }
    std::string aside;
    const DWORD asideError = SetAside(folder->Get(), *name, &aside);
    if (asideError != ERROR_SUCCESS) {
        return Fail(asideError);
    }
    if (setAside != nullptr) {
        ntnames::FromDiskName(aside, setAside);
    }
    return ERROR_SUCCESS;
}

// Writes from offset 0 and goes on after a short write: if 4096 of 10000 bytes are taken, the next
// call writes 5904 bytes at offset 4096. An interrupted call wrote nothing and is repeated.
DWORD WriteAll(int fd, const BYTE* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote = Sys().PWrite(fd, data + done, length - done, static_cast<off_t>(done));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == ENOSPC || errno == EDQUOT ? Fail(ERROR_DISK_FULL) : FailErrno(errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Gives the whole file or nothing: `data` is empty after each failure. An entry that is not the
// server's own is renamed aside first, and the read then ends with ERROR_FILE_NOT_FOUND. No lock
// is taken.
DWORD ReadServerFile(const std::u16string& path, std::size_t maxBytes, std::vector<BYTE>* data,
                     std::u16string* setAside) {
    data->clear();
    StServiceFileIdentity service;
    StDescriptor folder(-1);
    std::string name;
    if (const DWORD error = OpenServerFileFolder(path, &folder, &name, setAside); error != ERROR_SUCCESS) {
        return error;
    }
    StDescriptor file(Sys().OpenAt(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    if (file.Get() < 0) {
        return errno == ENOENT ? Fail(ERROR_FILE_NOT_FOUND) : FailErrno(errno);
    }
    struct statx opened {};
    if (StatFd(file.Get(), &opened) != 0) {
        return FailErrno(errno);
    }
    if (!IsServerOwn(opened)) {
        return Fail(ERROR_FILE_INVALID);  // swapped in since it was examined
    }
    // Checked before the resize, so the limit also bounds the memory allocated. A file of exactly
    // `maxBytes` is accepted.
    if (opened.stx_size > maxBytes) {
        return Fail(ERROR_FILE_TOO_LARGE);
    }
    data->resize(static_cast<std::size_t>(opened.stx_size));
    std::size_t done = 0;
    while (done < data->size()) {
        const ssize_t got = Sys().PRead(file.Get(), data->data() + done, data->size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file before the examined size means that the file has shrunk. That is an error,
        // because the rest of the buffer would otherwise be returned as zeros. An empty file does
        // not enter the loop and succeeds.
        if (got <= 0) {
            const DWORD error = got == 0 ? Fail(ERROR_HANDLE_EOF) : FailErrno(errno);
            data->clear();
            return error;
        }
        done += static_cast<std::size_t>(got);
    }
    return ERROR_SUCCESS;
}

// Writes a temporary file in the same folder, flushes it and renames it over the name, so a reader
// finds either the old content or the new, not a part. The temporary name is fixed for each path,
// so callers must not replace one path from two threads at once.
DWORD ReplaceServerFile(const std::u16string& path, const void* data, std::size_t length, std::u16string* setAside) {
    StServiceFileIdentity service;
    StDescriptor folder(-1);
    std::string name;
    if (const DWORD error = OpenServerFileFolder(path, &folder, &name, setAside); error != ERROR_SUCCESS) {
        return error;
    }
    const std::string temporary = name + ".tmp";
    // A left-over temporary file (a crash) is only ever the server's own or
    // something planted: either way it goes.
    if (Sys().UnlinkAt(folder.Get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return FailErrno(errno);
    }
    // O_EXCL insists on a new file and fails if an entry has appeared since the unlink. Mode 0600
    // has no group or other write bit, as IsServerOwn requires when the file is read later.
    StDescriptor file(Sys().OpenAt(folder.Get(), temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0) {
        return FailErrno(errno);
    }
    DWORD error = WriteAll(file.Get(), static_cast<const BYTE*>(data), length);
    // The data must reach the disk before the rename; otherwise a power loss could leave the name
    // on a file whose content was not written.
    if (error == ERROR_SUCCESS && Sys().FSync(file.Get()) != 0) {
        error = FailErrno(errno);
    }
    if (error == ERROR_SUCCESS && Sys().RenameAt2(folder.Get(), temporary.c_str(), folder.Get(), name.c_str(), 0) != 0) {
        error = FailErrno(errno);
    }
    // The steps above are skipped once one has failed, and all failures end here. Only the
    // temporary file is removed; the file under `name` has not been touched.
    if (error != ERROR_SUCCESS) {
        Sys().UnlinkAt(folder.Get(), temporary.c_str(), 0);
        return error;
    }
    // The rename itself reaches the disk with the folder.
    const int folderFd = Sys().OpenAt(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // The O_PATH descriptor cannot be flushed, so the folder is opened again for reading. A
    // failure here is not reported, because the new content is already in place under the name.
    if (folderFd >= 0) {
        Sys().FSync(folderFd);
        Sys().Close(folderFd);
    }
    return ERROR_SUCCESS;
}

// Grows the file to `size` if it is shorter and never shrinks it. The limit of INT64_MAX exists
// because off_t is signed and a larger size would turn negative in the casts below.
std::unique_ptr<FileMapping> FileMapping::Create(const ServerDataFile& file, UINT64 size, DWORD* error) {
    if (size == 0) {
        *error = Fail(ERROR_FILE_INVALID);
        return nullptr;
    }
    if (size > static_cast<UINT64>(INT64_MAX)) {
        *error = Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    UINT64 current = 0;
    if (const DWORD sizeError = file.GetSize(&current); sizeError != ERROR_SUCCESS) {
        *error = sizeError;
        return nullptr;
    }
    // Only the missing part is allocated: with 4096 bytes present and 10000 wanted, the call
    // covers 5904 bytes from offset 4096.
    if (current < size) {
        // Allocated, not only extended: a write through a view to space the
        // disk cannot hold would end the process.
        if (Sys().FAllocate(file.GetDescriptor(), static_cast<off_t>(current), static_cast<off_t>(size - current)) !=
            0) {
            // A file system without fallocate gets a plain extension instead. The added range is
            // then a hole whose space is not reserved.
            if (errno != EOPNOTSUPP) {
                *error = errno == ENOSPC || errno == EDQUOT ? Fail(ERROR_DISK_FULL) : FailErrno(errno);
                return nullptr;
            }
            if (Sys().FTruncate(file.GetDescriptor(), static_cast<off_t>(size)) != 0) {
                *error = FailErrno(errno);
                return nullptr;
            }
        }
    }
    // The mapping has its own descriptor and may outlive the ServerDataFile. The duplicate shares
    // the open file description, and with it the exclusive lock.
    const int fd = fcntl(file.GetDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        *error = FailErrno(errno);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    return std::unique_ptr<FileMapping>(new FileMapping(fd, size));
}

FileMapping::~FileMapping() { Sys().Close(mFd); }

// The caller must pass the returned address and the same length to UnmapView. A view stays valid
// after the FileMapping is destroyed, because closing a descriptor does not unmap its pages.
void* FileMapping::MapView(UINT64 offset, std::size_t length, DWORD* error) const {
    if (length == 0) {
        *error = Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (offset % kFileMappingGranularity != 0) {
        *error = Fail(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // Written as a subtraction so that a huge offset plus length cannot wrap round and pass. The
    // first test keeps mSize - offset from going below zero; at offset == mSize nothing is left
    // and each length is refused.
    if (offset > mSize || length > mSize - offset) {
        *error = Fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // MAP_SHARED carries writes through to the file and makes them visible in other views of it.
    void* base = Sys().MMap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        *error = errno == ENOMEM ? Fail(ERROR_NOT_ENOUGH_MEMORY) : FailErrno(errno);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    return base;
}

DWORD FileMapping::UnmapView(void* base, std::size_t length) {
    // Null is refused here because munmap reports success for a range where nothing is mapped.
    if (base == nullptr || Sys().MUnmap(base, length) != 0) {
        return Fail(ERROR_INVALID_ADDRESS);
    }
    return ERROR_SUCCESS;
}
