// The change journal of a file system (see platform/change_journal.h): a
// tree watch on the file system's mount point, with moves reported as
// renames, pumped by one thread into a bounded list of version 2 records.
#include "platform/change_journal.h"

#include "platform/clock.h"
#include "platform/linux/directory_changes_internal.h"
#include "platform/text.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr ULONGLONG kDefaultMaximumSize = 32ull * 1024 * 1024;
// Only reported by Query; trimming goes by mMaximumSize alone.
constexpr ULONGLONG kDefaultAllocationDelta = 4ull * 1024 * 1024;
constexpr ULONGLONG kSmallestMaximumSize = 64 * 1024;
constexpr DWORD kPumpBufferSize = 1024 * 1024;
// How long the pump lets changes gather after a buffer: a file written in
// many steps then costs one record a pause, not one a step (the kernel
// merges the repeats while they wait), at the price of that much delay.
constexpr auto kGatherTime = std::chrono::milliseconds(50);
constexpr DWORD kFileAttributeDirectory = 0x10;
constexpr DWORD kFileAttributeArchive = 0x20;

// Atomic because ClampSize reads it from journal constructors and Create calls while
// SetChangeJournalSizeLimit may store to it, with no lock common to them.
std::atomic<ULONGLONG> gSizeLimit{64ull * 1024 * 1024};

// The floor is applied last, so it wins even over a smaller gSizeLimit. With the initial limit, a
// request for 0 bytes gives 64 KiB and one for 1 GiB gives 64 MiB.
ULONGLONG ClampSize(ULONGLONG wanted) {
    return std::max(kSmallestMaximumSize, std::min(wanted, gSizeLimit.load()));
}

// The NT layer's file index of the item at `path` (its link, not followed):
// the bytes of its kernel file handle when they are eight, as the layer
// forms it; 0 when the item is gone or has no such handle.
ULONGLONG FileIndexAt(const std::string& path) {
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(storage);
    // handle_bytes goes in as the room available and comes back as the size used, which is why it
    // is set before the call and compared with 8 after it.
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountID = 0;
    if (name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountID, 0) != 0 || handle->handle_bytes != 8) {
        return 0;
    }
    const unsigned char* bytes = storage + offsetof(file_handle, f_handle);
    ULONGLONG index = 0;
    // Builds the number with byte 0 as the lowest, whatever the host's byte order: 01 02 followed
    // by six zero bytes gives 0x0201.
    for (int i = 7; i >= 0; --i) {
        index = (index << 8) | bytes[i];
    }
    return index;
}

ULONGLONG NewJournalID() {
    ULONGLONG id = 0;
    // Zero is never handed out as an ID; the clock stands in only when getrandom does not fill all
    // eight bytes.
    while (id == 0) {
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
            id = static_cast<ULONGLONG>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }
    return id;
}

// One journal per file system, shared by its handles. The pump thread turns watch changes into
// records; callers' threads read them. mMutex guards the records, positions and size,
// mInterestMutex the folder lists, and mPumpMutex the stop flag. The records lie in rising Usn
// order, and a record's Usn plus its length is where the next one starts, except across the gap
// DropAll makes.
class FileSystemJournal {
public:
    FileSystemJournal(std::string mountPoint, std::unique_ptr<DirectoryChangeWatch> watch)
        : mMountPoint(std::move(mountPoint)), mWatch(std::move(watch)), mID(NewJournalID()),
          mMaximumSize(ClampSize(kDefaultMaximumSize)) {
        // Started in the body, when every other member is already constructed, since Pump uses
        // them at once.
        mPump = std::thread([this] { Pump(); });
    }
    // The pump may be in either of two waits, and each needs its own signal: mStopping ends the
    // gathering pause, Cancel ends ReadChanges. A mere timeout of ReadChanges does not look at
    // mStopping, so without Cancel the join could hang. The join comes before any member is
    // destroyed.
    ~FileSystemJournal() {
        {
            std::lock_guard<std::mutex> lock(mPumpMutex);
            mStopping = true;
        }
        mPumpWake.notify_all();
        mWatch->Cancel();
        mPump.join();
    }

    DWORD Query(void* out, DWORD outSize, DWORD* returned) {
        if (outSize < sizeof(USN_JOURNAL_DATA)) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        USN_JOURNAL_DATA data{};
        {
            std::lock_guard<std::mutex> lock(mMutex);
            data.UsnJournalID = mID;
            data.FirstUsn = mLowestValidUsn;
            data.NextUsn = mNextUsn;
            data.LowestValidUsn = mLowestValidUsn;
            data.MaxUsn = LLONG_MAX;
            data.MaximumSize = mMaximumSize;
            data.AllocationDelta = kDefaultAllocationDelta;
        }
        std::memcpy(out, &data, sizeof data);
        *returned = sizeof data;
        return ERROR_SUCCESS;
    }

    // Does not start a new journal: the ID and the positions stay, and only the size changes. A
    // smaller size drops the oldest records at once, after which a reader still positioned on them
    // gets ERROR_JOURNAL_ENTRY_DELETED.
    DWORD Create(const CREATE_USN_JOURNAL_DATA& request) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMaximumSize = ClampSize(request.MaximumSize);
        DropOldest();
        return ERROR_SUCCESS;
    }

    // The output is the next position to read from (a USN), followed by whole records. With
    // BytesToWaitFor zero it answers at once, perhaps with the position alone. Any other value
    // waits for a first wanted record, not for that many bytes.
    DWORD Read(const READ_USN_JOURNAL_DATA& request, BYTE* out, DWORD outSize, DWORD* returned,
               const std::atomic<bool>& cancelled) {
        if (outSize < sizeof(USN)) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        const bool wait = request.BytesToWaitFor != 0;
        // Timeout counts units of 100 ns, so 10,000,000 is one second. The deadline is fixed
        // before the loop, so wakeups that bring nothing wanted do not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(request.Timeout * 100);
        std::unique_lock<std::mutex> lock(mMutex);
        // Every check is repeated after each wakeup, because the wait gives up mMutex: meanwhile
        // records may have been dropped, this handle cancelled, or another handle's Wake may have
        // been the cause.
        for (;;) {
            if (request.UsnJournalID != mID) {
                return ERROR_INVALID_PARAMETER;
            }
            if (cancelled.load()) {
                return ERROR_OPERATION_ABORTED;
            }
            // StartUsn 0 asks for the oldest record still held and so can't be too old. Any other
            // position below the lowest valid one means the reader has missed records and must be
            // told.
            if (request.StartUsn != 0 && request.StartUsn < mLowestValidUsn) {
                return ERROR_JOURNAL_ENTRY_DELETED;
            }
            const DWORD result = Collect(request, out, outSize, returned);
            // More than sizeof(USN) bytes means that at least one record was copied.
            if (result != ERROR_SUCCESS || *returned > sizeof(USN) || !wait) {
                return result;
            }
            USN next;
            std::memcpy(&next, out, sizeof next);
            if (next > std::max<USN>(request.StartUsn, 0) && next > mLowestValidUsn) {
                return result;  // records the mask left out: the position moved
            }
            if (request.Timeout == 0) {
                mChanged.wait(lock);
            } else if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
                // The lock is held again here, so this last look also takes in records that
                // arrived just as the time ran out; otherwise the caller gets the position alone.
                return Collect(request, out, outSize, returned);
            }
        }
    }

    // Taking mMutex matters: without it the notification could fall between a reader's check of
    // its cancel flag and its wait, and be lost. All readers wake, and those not cancelled go back
    // to waiting.
    void Wake() {
        std::lock_guard<std::mutex> lock(mMutex);
        mChanged.notify_all();
    }

    // What a handle wants: an empty list is the whole file system. The
    // watch follows the union, or everything while any handle wants it.
    void SetInterest(const void* handle, std::vector<std::string> folders) {
        std::lock_guard<std::mutex> lock(mInterestMutex);
        mInterests[handle] = std::move(folders);
        ApplyInterests();
    }
    void DropInterest(const void* handle) {
        std::lock_guard<std::mutex> lock(mInterestMutex);
        mInterests.erase(handle);
        ApplyInterests();
    }

private:
    // Under mMutex: the records from the request's position on.
    DWORD Collect(const READ_USN_JOURNAL_DATA& request, BYTE* out, DWORD outSize, DWORD* returned) {
        USN position = std::max<USN>(request.StartUsn, mLowestValidUsn);
        std::size_t written = sizeof(USN);
        // The binary search relies on the rising Usn order. A position inside a record, rather
        // than at its start, leads to the next record.
        auto at = std::lower_bound(mRecords.begin(), mRecords.end(), position,
                                   [](const std::vector<BYTE>& record, USN usn) { return UsnOf(record) < usn; });
        for (; at != mRecords.end(); ++at) {
            const std::vector<BYTE>& record = *at;
            const DWORD reason = ReasonOf(record);
            const bool wanted = (reason & request.ReasonMask) != 0 &&
                                (request.ReturnOnlyOnClose == 0 || (reason & USN_REASON_CLOSE) != 0);
            // With ReturnOnlyOnClose set, a record also needs the close bit; this is why Apply
            // ends each change with a record that carries it.
            if (wanted) {
                if (written + record.size() > outSize) {
                    // Not even the first wanted record fits. Success with no record would look
                    // like having nothing to report, and the caller would never get past this one.
                    if (written == sizeof(USN)) {
                        return ERROR_INSUFFICIENT_BUFFER;
                    }
                    break;
                }
                std::memcpy(out + written, record.data(), record.size());
                written += record.size();
            }
            // Records the mask rejects move the position too, so they are not scanned again. A
            // record that did not fit leaves the loop before this line, so the next read begins
            // with it. A record at 80 that is 88 bytes long moves the position to 168.
            position = UsnOf(record) + static_cast<USN>(record.size());
        }
        // The end of the list was reached, so the position also crosses any gap after the last
        // record.
        if (at == mRecords.end()) {
            position = std::max(position, mNextUsn);
        }
        std::memcpy(out, &position, sizeof position);
        *returned = static_cast<DWORD>(written);
        return ERROR_SUCCESS;
    }

    static USN UsnOf(const std::vector<BYTE>& record) {
        USN usn;
        std::memcpy(&usn, record.data() + offsetof(USN_RECORD, Usn), sizeof usn);
        return usn;
    }
    static DWORD ReasonOf(const std::vector<BYTE>& record) {
        DWORD reason;
        std::memcpy(&reason, record.data() + offsetof(USN_RECORD, Reason), sizeof reason);
        return reason;
    }

    // Under mMutex.
    void DropOldest() {
        while (!mRecords.empty() && mBytes > mMaximumSize) {
            mBytes -= mRecords.front().size();
            mRecords.pop_front();
            mLowestValidUsn = mRecords.empty() ? mNextUsn : UsnOf(mRecords.front());
        }
    }

    // Called on the pump thread only. Builds a record outside the lock, then gives it its position
    // and publishes it under mMutex.
    void Append(ULONGLONG item, ULONGLONG parent, DWORD reason, DWORD attributes, const WString& name) {
        // The cap keeps the name's length within the 16-bit FileNameLength.
        const std::size_t nameBytes = std::min<std::size_t>(name.size() * sizeof(char16_t), 0xFFFF - 64);
        // Rounded up to a multiple of 8, so a name ending at byte 70 gives a record of 72.
        // Positions advance by these lengths and so stay multiples of 8, and records copied back
        // to back keep the same spacing. The padding is zero from the vector's construction.
        const std::size_t length = (kUsnRecordNameOffset + nameBytes + 7) / 8 * 8;
        std::vector<BYTE> bytes(length, 0);
        USN_RECORD header{};
        header.RecordLength = static_cast<DWORD>(length);
        header.MajorVersion = 2;
        header.FileReferenceNumber = item;
        header.ParentFileReferenceNumber = parent;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        header.TimeStamp = static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
        header.Reason = reason;
        header.FileAttributes = attributes;
        header.FileNameLength = static_cast<WORD>(nameBytes);
        header.FileNameOffset = static_cast<WORD>(kUsnRecordNameOffset);
        std::lock_guard<std::mutex> lock(mMutex);
        // Position and push_back belong to the same locked stretch; otherwise a reader could see
        // mNextUsn past a record that is not in the list yet.
        header.Usn = mNextUsn;
        std::memcpy(bytes.data(), &header, kUsnRecordNameOffset);
        std::memcpy(bytes.data() + kUsnRecordNameOffset, name.data(), nameBytes);
        mNextUsn += static_cast<USN>(length);
        mBytes += length;
        mRecords.push_back(std::move(bytes));
        DropOldest();
        mChanged.notify_all();
    }

    // Under mInterestMutex.
    void ApplyInterests() {
        std::vector<std::string> scope;
        for (const auto& [handle, folders] : mInterests) {
            if (folders.empty()) {
                scope.clear();
                break;
            }
            scope.insert(scope.end(), folders.begin(), folders.end());
        }
        static_cast<TreeWatchBase&>(*mWatch).SetScope(std::move(scope));
    }

    // Changes were lost: nothing held can be trusted to be complete.
    void DropAll() {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.clear();
        mBytes = 0;
        mNextUsn += 8;  // a position no record had, so that readers at the old end see the gap
        // If the next position was 800 it is now 808, and so is the lowest valid one: a reader
        // that had caught up to 800 gets ERROR_JOURNAL_ENTRY_DELETED instead of silently missing
        // changes.
        mLowestValidUsn = mNextUsn;
        mChanged.notify_all();
    }

    void Pump() {
        std::vector<BYTE> buffer(kPumpBufferSize);
        for (;;) {
            DWORD bytes = 0;
            // Waits without mMutex, so readers are served meanwhile.
            const DWORD result = mWatch->ReadChanges(buffer.data(), kPumpBufferSize, 1000, &bytes);
            if (result == WAIT_TIMEOUT) {
                continue;
            }
            if (result != ERROR_SUCCESS) {
                return;  // cancelled: the journal goes
            }
            // Success without any bytes is how the watch says that changes were lost.
            if (bytes == 0) {
                DropAll();
                continue;
            }
            Record(buffer.data(), bytes);
            std::unique_lock<std::mutex> lock(mPumpMutex);
            // Returns true only when the journal is stopping; an ordinary pause runs its full time
            // and returns false.
            if (mPumpWake.wait_for(lock, kGatherTime, [this] { return mStopping; })) {
                return;
            }
        }
    }

    std::string FullPath(const WString& relative) const {
        const std::string tail = Utf16ToUtf8(relative);
        // The root is a case of its own, to avoid a path that starts with two slashes.
        return mMountPoint == "/" ? "/" + tail : mMountPoint + "/" + tail;
    }
    // "/a/b" gives "/a" and "/a" gives "/". The path must contain a slash, which those from
    // FullPath do.
    static std::string ParentOf(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    static WString NameOf(const WString& relative) {
        const std::size_t slash = relative.rfind(u'/');
        return slash == WString::npos ? relative : relative.substr(slash + 1);
    }
    static DWORD AttributesAt(const std::string& path) {
        struct stat info {};
        // lstat, so a symbolic link is described itself and not its target, matching FileIndexAt.
        // An item already gone gives 0.
        if (lstat(path.c_str(), &info) != 0) {
            return 0;
        }
        return S_ISDIR(info.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
    }

    // The watch's records, bounds-checked as any outside input.
    void Record(const BYTE* records, DWORD size) {
        std::size_t at = 0;
        for (;;) {
            if (at + kFileNotifyHeaderSize > size) {
                return;
            }
            // Each entry starts with the distance to the next one (0 in the last), the action, and
            // the name's length in bytes; a length of 10 is five UTF-16 units.
            DWORD header[3];
            std::memcpy(header, records + at, sizeof header);
            // A bad entry ends the whole buffer, because the distance to the next can't be relied
            // on either. Entries before it have already been recorded.
            if (header[2] % 2 != 0 || at + kFileNotifyHeaderSize + header[2] > size) {
                return;
            }
            WString relative(header[2] / 2, u'\0');
            std::memcpy(relative.data(), records + at + kFileNotifyHeaderSize, header[2]);
            if (!relative.empty()) {  // the mount's root itself: no entry of the journal names it
                Apply(header[1], relative);
            }
            if (header[0] == 0) {
                return;
            }
            at += header[0];
        }
    }

    // Turns one change into one or more records. Indexes and attributes are looked up now, not
    // when the change happened, so an item that has gone since is recorded with 0 for both.
    void Apply(DWORD action, const WString& relative) {
        const std::string path = FullPath(relative);
        const WString name = NameOf(relative);
        const ULONGLONG parent = FileIndexAt(ParentOf(path));
        switch (action) {
            case FILE_ACTION_ADDED: {
                const ULONGLONG item = FileIndexAt(path);
                const DWORD attributes = AttributesAt(path);
                // Two records, as for a file created and then closed: a reader that wants only
                // closed changes gets just the second.
                Append(item, parent, USN_REASON_FILE_CREATE, attributes, name);
                Append(item, parent, USN_REASON_FILE_CREATE | USN_REASON_CLOSE, attributes, name);
                break;
            }
            case FILE_ACTION_REMOVED:
                // The path no longer leads to the item, so its index is 0; the parent and name are
                // what identify it.
                Append(0, parent, USN_REASON_FILE_DELETE | USN_REASON_CLOSE, 0, name);
                break;
            case FILE_ACTION_RENAMED_OLD_NAME:
                // Nothing is recorded yet, as the item can be looked up only under its new path.
                // The members keep this half even if the other one arrives in the next buffer.
                mOldName = name;
                mOldParent = parent;
                break;
            case FILE_ACTION_RENAMED_NEW_NAME: {
                const ULONGLONG item = FileIndexAt(path);
                const DWORD attributes = AttributesAt(path);
                // The old name goes with the old parent, so a move between folders shows where the
                // item came from; the index is that of the item at its new path.
                Append(item, mOldParent, USN_REASON_RENAME_OLD_NAME, attributes, mOldName);
                Append(item, parent, USN_REASON_RENAME_NEW_NAME, attributes, name);
                Append(item, parent, USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE, attributes, name);
                break;
            }
            case FILE_ACTION_MODIFIED:
                // The action does not tell overwriting from growing, so both reasons are set and a
                // mask asking for either one matches.
                Append(FileIndexAt(path), parent, USN_REASON_DATA_OVERWRITE | USN_REASON_DATA_EXTEND | USN_REASON_CLOSE,
                       AttributesAt(path), name);
                break;
            default:
                Append(FileIndexAt(path), parent,
                       USN_REASON_BASIC_INFO_CHANGE | USN_REASON_NAMED_DATA_OVERWRITE | USN_REASON_CLOSE,
                       AttributesAt(path), name);
                break;
        }
    }

    const std::string mMountPoint;
    std::unique_ptr<DirectoryChangeWatch> mWatch;
    const ULONGLONG mID;

    std::mutex mMutex;
    std::condition_variable mChanged;  // with mMutex: records came, or a reader is cancelled
    std::deque<std::vector<BYTE>> mRecords;
    // The sum of the sizes in mRecords; whatever adds or removes records must keep it in step,
    // since DropOldest trims by it.
    std::size_t mBytes = 0;
    USN mNextUsn = 0;
    USN mLowestValidUsn = 0;
    ULONGLONG mMaximumSize;

    std::mutex mInterestMutex;
    std::map<const void*, std::vector<std::string>> mInterests;  // guarded by mInterestMutex

    // The pump's own: the first half of a rename.
    WString mOldName;
    ULONGLONG mOldParent = 0;
    std::mutex mPumpMutex;
    std::condition_variable mPumpWake;  // with mPumpMutex: the journal goes
    bool mStopping = false;             // guarded by mPumpMutex
    std::thread mPump;
};

std::string PosixPath(const std::u16string& path) {
    std::u16string text = path;
    for (const std::u16string prefix : {u"\\\\?\\", u"\\??\\"}) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            text.erase(0, prefix.size());
        }
    }
    for (char16_t& c : text) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    return Utf16ToUtf8(text);
}

std::mutex gJournalsMutex;
// Weak, so a journal lives only as long as some handle holds it. An expired entry stays in the map
// until the next open for that device replaces it.
std::map<dev_t, std::weak_ptr<FileSystemJournal>> gJournals;  // guarded by gJournalsMutex

// One opened volume: the shared journal plus this handle's own folders and cancel flag. The
// object's address is its key among the journal's interests.
class JournalHandle final : public ChangeJournalVolume {
public:
    explicit JournalHandle(std::shared_ptr<FileSystemJournal> journal) : mJournal(std::move(journal)) {
        // Until a folder is added, the handle wants the whole file system.
        mJournal->SetInterest(this, {});
    }
    // Runs before mJournal is released. When this was the last handle, that release destroys the
    // journal and waits for its pump on the calling thread.
    ~JournalHandle() override { mJournal->DropInterest(this); }

    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
        *returned = 0;
        switch (code) {
            case FSCTL_QUERY_USN_JOURNAL:
                return mJournal->Query(out, outSize, returned);
            case FSCTL_CREATE_USN_JOURNAL: {
                if (inSize < sizeof(CREATE_USN_JOURNAL_DATA)) {
                    return ERROR_INVALID_PARAMETER;
                }
                CREATE_USN_JOURNAL_DATA request;
                // Copied rather than cast, so the caller's buffer needs no particular alignment.
                std::memcpy(&request, in, sizeof request);
                return mJournal->Create(request);
            }
            case FSCTL_READ_USN_JOURNAL: {
                if (inSize < sizeof(READ_USN_JOURNAL_DATA)) {
                    return ERROR_INVALID_PARAMETER;
                }
                READ_USN_JOURNAL_DATA request;
                std::memcpy(&request, in, sizeof request);
                return mJournal->Read(request, static_cast<BYTE*>(out), outSize, returned, mCancelled);
            }
            default:
                return ERROR_INVALID_FUNCTION;
        }
    }

    void Cancel() override {
        // The flag is set before the wakeup, so that the woken reader finds it. It is never
        // cleared: later reads through this handle are aborted too, while query and create still
        // work.
        mCancelled.store(true);
        mJournal->Wake();
    }

    void AddFolderOfInterest(const std::u16string& folder) override {
        char resolved[PATH_MAX];
        // A folder that can't be resolved is ignored, and the handle's interest stays as it was.
        if (realpath(PosixPath(folder).c_str(), resolved) == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(mFoldersMutex);
        mFolders.emplace_back(resolved);
        // The first folder narrows the handle from the whole file system to that folder, and later
        // ones add to it. mFoldersMutex is still held, so concurrent calls can't apply a shorter
        // list last.
        mJournal->SetInterest(this, mFolders);
    }

private:
    std::shared_ptr<FileSystemJournal> mJournal;
    std::mutex mFoldersMutex;
    std::vector<std::string> mFolders;  // guarded by mFoldersMutex
    std::atomic<bool> mCancelled{false};
};

// Climbs from the resolved path while the parent is on the same device. With a file system mounted
// at /srv/data, /srv/data/a/b climbs to /srv/data and stops, as /srv is on another device.
// Resolving first leaves no links or ".." in the path, so cutting off the last part gives the true
// parent.
bool MountPointOf(const std::string& path, std::string* mountPoint, dev_t* device, DWORD* error) {
    char resolved[PATH_MAX];
    struct stat info {};
    if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &info) != 0) {
        *error = WinErrorFromErrno(errno);
        return false;
    }
    std::string current = resolved;
    while (current != "/") {
        const std::size_t slash = current.rfind('/');
        const std::string parent = slash == 0 ? std::string("/") : current.substr(0, slash);
        struct stat above {};
        if (stat(parent.c_str(), &above) != 0 || above.st_dev != info.st_dev) {
            break;
        }
        current = parent;
    }
    *mountPoint = current;
    *device = info.st_dev;
    return true;
}

}  // namespace

bool GetVolumePathName(const std::u16string& path, std::u16string* mountPoint, DWORD* error) {
    std::string found;
    dev_t device = 0;
    if (!MountPointOf(PosixPath(path), &found, &device, error)) {
        return false;
    }
    *mountPoint = Utf8ToUtf16(found);
    return true;
}

std::unique_ptr<ChangeJournalVolume> OpenChangeJournalVolume(const std::u16string& path, DWORD* error) {
    std::string mountPoint;
    dev_t device = 0;
    if (!MountPointOf(PosixPath(path), &mountPoint, &device, error)) {
        return nullptr;
    }
    // Held until the new journal is in the map, so that two simultaneous opens can't start two
    // journals, with different IDs, for one device.
    std::lock_guard<std::mutex> lock(gJournalsMutex);
    std::shared_ptr<FileSystemJournal> journal = gJournals[device].lock();
    if (journal == nullptr) {
        std::unique_ptr<DirectoryChangeWatch> watch = OpenFanotifyTreeWatch(mountPoint, error);
        // inotify is tried only when fanotify gives no watch; if both fail, the caller sees the
        // error of the inotify attempt.
        if (watch == nullptr) {
            watch = OpenInotifyTreeWatch(mountPoint, error);
        }
        if (watch == nullptr) {
            return nullptr;
        }
        // Set before the journal exists, because its constructor starts the pump, and Apply relies
        // on moves arriving as an old name followed by a new one. The unchecked cast requires both
        // kinds of watch to derive from TreeWatchBase.
        static_cast<TreeWatchBase&>(*watch).SetMovesAsRenames(true);
        journal = std::make_shared<FileSystemJournal>(mountPoint, std::move(watch));
        gJournals[device] = journal;
    }
    return std::make_unique<JournalHandle>(std::move(journal));
}

// Existing journals keep their size until their next FSCTL_CREATE_USN_JOURNAL; new ones are
// clamped to the limit when they are constructed.
void SetChangeJournalSizeLimit(ULONGLONG bytes) { gSizeLimit.store(bytes); }
