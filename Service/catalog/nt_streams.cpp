// Stream lists, fork sizes and copies (see nt_streams.h).
#include "Service/catalog/nt_streams.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeInternal.h"
#include "Service/catalog/NTNativeSettings.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstring>
#include <memory>

namespace {

// Reads the stream list of an open file, finds the fork sizes in it, and copies files stream by
// stream. StreamInformationList fetches and checks the records once, and the later walks through
// Record and Next rely on the count it made. NTCopyFile copies the unnamed stream first, then the
// named ones, then the last-write time and the attributes. Failures come back as false or an
// invalid handle, with the reason looked for in the thread's last error, which is why that value
// is saved around calls that could change it.
constexpr WStringView kDataStream = u"::$DATA";
constexpr WStringView kResourceStream = u":AFP_Resource:$DATA";
constexpr WStringView kAfpInfoStream = u":AFP_AfpInfo:$DATA";
constexpr WStringView kDataSuffix = u":$DATA";

bool SameIgnoringCase(WStringView a, WStringView b) { return a.size() == b.size() && EqualsIgnoreCase(a, b); }

// StreamNameLength counts bytes and the name need not end in a null: 14 bytes for "::$DATA" make 7
// characters. The view points into the list's buffer and is good only while that buffer lives.
WStringView NameOf(const FILE_STREAM_INFORMATION* record) {
    return WStringView(record->StreamName, record->StreamNameLength / sizeof(char16_t));
}

// The large step is allocated on the heap by NTCopyStream; the small one sizes a buffer on the
// stack in CopyStreamWithoutDestinationReadAccess.
constexpr std::size_t kCopyStep = 128 * 1024;
constexpr std::size_t kSmallCopyStep = 4096;

// Reads at an explicit offset, so the handle's file pointer does not decide where. The end of the
// file counts as success, and the caller must compare `got` with what it asked for to notice a
// short read.
bool ReadAt(HANDLE handle, void* buffer, ULONG length, LONGLONG offset, ULONG* got) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, length, &offset, nullptr);
    *got = static_cast<ULONG>(io.Information);
    if (!NT_SUCCESS(status) && status != STATUS_END_OF_FILE) {
        SetLastErrorFromNtStatus(status);
        return false;
    }
    return true;
}

// Like ReadAt, it goes by the offset given and not by the file pointer. A write of fewer bytes
// than asked is a failure.
bool WriteAt(HANDLE handle, const void* buffer, ULONG length, LONGLONG offset) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtWriteFile(handle, nullptr, nullptr, nullptr, &io, buffer, length, &offset, nullptr);
    if (!NT_SUCCESS(status)) {
        SetLastErrorFromNtStatus(status);
        return false;
    }
    return io.Information == length;
}

// Opens a stream by its name relative to the open file `base`; an empty name opens the file's
// unnamed stream again, with access of its own. Lengths in UNICODE_STRING are bytes, so
// ":AFP_Resource" gives 26 for its 13 characters. The result is INVALID_HANDLE_VALUE on failure,
// and NTCopyFile reads the last error set here to choose its fallback.
HANDLE OpenStreamRelative(HANDLE base, const WString& streamName, ACCESS_MASK access, ULONG share, ULONG disposition,
                          ULONG options) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    UNICODE_STRING name;
    name.Buffer = const_cast<char16_t*>(streamName.data());
    name.Length = name.MaximumLength = static_cast<USHORT>(streamName.size() * sizeof(char16_t));
    OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = base;
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io;
    NTSTATUS status = NTNativeAPI::DoNtCreateFile(&handle, access, &attributes, &io, nullptr, 0, share, disposition,
                                                  options, nullptr, 0, __FILE__, __LINE__);
    // A reparse point whose tag nobody handles cannot be followed. Where the setting allows, the
    // second try opens the reparse point itself.
    if (status == STATUS_IO_REPARSE_TAG_NOT_HANDLED && GetRetryOpeningReparsePoints()) {
        handle = INVALID_HANDLE_VALUE;
        status = NTNativeAPI::DoNtCreateFile(&handle, access, &attributes, &io, nullptr, 0, share, disposition,
                                             options | FILE_OPEN_REPARSE_POINT, nullptr, 0, __FILE__, __LINE__);
    }
    NTNativeAPI::SetWin32Error(status);
    return handle;
}

}  // namespace

// ---- Stream lists ----------------------------------------------------------------

NTSTATUS NTNativeAPI::GetFileStreamInformationBuffer(HANDLE handle, std::vector<BYTE>* holder) {
    // The needed size is not known beforehand, so the buffer grows by 2048 until the list fits:
    // 4096, 6144, 8192 and so on. Only STATUS_BUFFER_OVERFLOW leads to another round.
    std::size_t size = 4096;
    for (;;) {
        holder->assign(size, 0);
        IO_STATUS_BLOCK io;
        const NTSTATUS status = DoNtQueryInformationFile(handle, &io, holder->data(), static_cast<ULONG>(size),
                                                         FileStreamInformation, __FILE__, __LINE__);
        if (status == STATUS_BUFFER_OVERFLOW) {
            size += 2048;
            continue;
        }
        if (NT_SUCCESS(status)) {
            QVLOG(NTNative, Info, "NTNativeAPI::GetFileStreamInformationBuffer() had to alloc buffer size %d\n",
                  static_cast<int>(size));
        } else {
            QVLOG(NTNative, Error, "NTNativeAPI::GetFileStreamInformationBuffer() failed, rc is %08X\n",
                  static_cast<DWORD>(status));
            // An empty holder tells StreamInformationList that there is nothing to walk.
            holder->clear();
        }
        return status;
    }
}

StreamInformationList::StreamInformationList(HANDLE handle) : StreamInformationList(handle, nullptr) {}

// With `basic`, one call fetches the basic information along with the streams; without it, only
// the streams are asked for. The inner buffer is tried first, and the heap is used only when the
// list overflows it.
StreamInformationList::StreamInformationList(HANDLE handle, FILE_BASIC_INFORMATION* basic) {
    ASSERT_LOG(handle != nullptr && handle != INVALID_HANDLE_VALUE);
    std::memset(mInner, 0, sizeof mInner);
    std::size_t used = 0;
    if (basic != nullptr) {
        ULONG_PTR information = 0;
        mStatus = QueryBasicAndStreams(handle, basic, mInner, sizeof mInner, &information);
        used = information;
    } else {
        IO_STATUS_BLOCK io{};
        mStatus = NTNativeAPI::DoNtQueryInformationFile(handle, &io, mInner, sizeof mInner, FileStreamInformation,
                                                        __FILE__, __LINE__);
        used = io.Information;
    }
    if (mStatus == STATUS_BUFFER_OVERFLOW) {
        mStatus = NTNativeAPI::GetFileStreamInformationBuffer(handle, &mHeap);
        used = mHeap.size();
    }
    // A failure, or success with no bytes as for a folder, leaves the count at zero. Callers tell
    // the two apart by Status().
    if (!NT_SUCCESS(mStatus) || used == 0) {
        mHeap.clear();
        return;
    }
    // Count the records, trusting no offset that leaves the buffer.
    const BYTE* data = Data();
    // The limit is the whole buffer and not the bytes filled. Both buffers were zeroed before the
    // query, so a walk into the unfilled part reads zeros and not leftovers.
    const std::size_t limit = mHeap.empty() ? sizeof mInner : mHeap.size();
    for (std::size_t offset = 0;;) {
        if (offset + offsetof(FILE_STREAM_INFORMATION, StreamName) > limit) {
            break;
        }
        const auto* record = reinterpret_cast<const FILE_STREAM_INFORMATION*>(data + offset);
        // The fixed part was checked above, so StreamNameLength may be read; this checks that the
        // name fits as well. With StreamName at offset 24, a record for "::$DATA" needs 24 + 14 =
        // 38 bytes.
        if (offset + offsetof(FILE_STREAM_INFORMATION, StreamName) + record->StreamNameLength > limit) {
            break;
        }
        if (mCount == 0) {
            mFirstSize = static_cast<UINT64>(record->StreamSize);
        }
        ++mCount;
        // Zero marks the last record. Any other offset is unsigned and moves forward, so the loop
        // ends at the limit at the latest.
        if (record->NextEntryOffset == 0) {
            break;
        }
        offset += record->NextEntryOffset;
    }
}

// Walks from the start for each call, since records vary in length. The offsets need no check
// here: the constructor counted only records that lie inside the buffer.
const FILE_STREAM_INFORMATION* StreamInformationList::Record(std::size_t n) const {
    if (n >= mCount) {
        return nullptr;
    }
    std::size_t offset = 0;
    const BYTE* data = Data();
    for (std::size_t i = 0; i < n; ++i) {
        offset += reinterpret_cast<const FILE_STREAM_INFORMATION*>(data + offset)->NextEntryOffset;
    }
    return reinterpret_cast<const FILE_STREAM_INFORMATION*>(data + offset);
}

// Hands out the records in order and keeps its place in the list, so a list can be walked this way
// once. Record has no part in that position. The name is a view into the list and must not outlive
// it.
bool StreamInformationList::Next(WStringView* name, UINT64* size) {
    if (mIndex >= mCount) {
        return false;
    }
    const auto* record = reinterpret_cast<const FILE_STREAM_INFORMATION*>(Data() + mPosition);
    *name = NameOf(record);
    *size = static_cast<UINT64>(record->StreamSize);
    mPosition += record->NextEntryOffset;
    ++mIndex;
    return true;
}

// Cuts the type off the end: ":AFP_Resource:$DATA" becomes ":AFP_Resource", and the unnamed
// "::$DATA" becomes ":". A name without that ending is given as it is. False, with `name`
// untouched, when there is no n-th record.
bool GetStreamName(std::size_t n, const StreamInformationList& list, WString* name) {
    const FILE_STREAM_INFORMATION* record = list.Record(n);
    if (record == nullptr) {
        return false;
    }
    WStringView full = NameOf(record);
    if (full.size() >= kDataSuffix.size() && SameIgnoringCase(full.substr(full.size() - kDataSuffix.size()), kDataSuffix)) {
        full.remove_suffix(kDataSuffix.size());
    }
    name->assign(full);
    return true;
}

// False with a size of zero covers two cases: the list could not be read, or the file has streams
// but no resource fork among them. A handle without any stream gives true and zero.
bool NTNativeAPI::GetResourceForkSizeFromHandle(HANDLE handle, UINT64* size) {
    *size = 0;
    StreamInformationList list(handle);
    if (!NT_SUCCESS(list.Status())) {
        SetWin32Error(list.Status());
        return false;
    }
    if (list.Count() == 0) {
        return true;  // a folder: no streams at all
    }
    WStringView name;
    UINT64 streamSize;
    while (list.Next(&name, &streamSize)) {
        if (SameIgnoringCase(name, kResourceStream)) {
            *size = streamSize;
            return true;
        }
    }
    return false;
}

namespace {

// Sets only what it finds, so the caller clears the outputs first. The order of the streams does
// not matter, and the walk stops once all three were seen.
void ReadForkSizes(StreamInformationList& list, UINT64* dataSize, UINT64* resourceSize, bool* hasData,
                   bool* hasResource, bool* hasAfpInfo) {
    WStringView name;
    UINT64 size;
    while (list.Next(&name, &size)) {
        if (SameIgnoringCase(name, kDataStream)) {
            *dataSize = size;
            *hasData = true;
        } else if (SameIgnoringCase(name, kResourceStream)) {
            *resourceSize = size;
            *hasResource = true;
        } else if (SameIgnoringCase(name, kAfpInfoStream)) {
            *hasAfpInfo = true;
        }
        if (*hasData && *hasResource && *hasAfpInfo) {
            break;
        }
    }
}

}  // namespace

bool NTNativeAPI::GetDataAndResourceForkSizes(HANDLE handle, UINT64* dataSize, UINT64* resourceSize, bool* hasData,
                                              bool* hasResource, bool* hasAfpInfo) {
    *dataSize = *resourceSize = 0;
    *hasData = *hasResource = *hasAfpInfo = false;
    StreamInformationList list(handle);
    if (!NT_SUCCESS(list.Status())) {
        SetWin32Error(list.Status());
        return false;
    }
    // No streams is not an error here: the result is true with sizes of zero and all three flags
    // false.
    if (list.Count() == 0) {
        QVLOG(NTNative, Warn, "NTNativeAPI::GetDataAndResourceForkSizes()file has no stream information!\n");
        return true;
    }
    ReadForkSizes(list, dataSize, resourceSize, hasData, hasResource, hasAfpInfo);
    return true;
}

// Saves a query by having the list fetch the basic information too. `basic` is to be used only
// when this returns true.
bool NTGetBasicInformationAndForkSizes(HANDLE handle, FILE_BASIC_INFORMATION* basic, ForkSizes* forks) {
    *forks = ForkSizes{};
    StreamInformationList list(handle, basic);
    if (!NT_SUCCESS(list.Status())) {
        NTNativeAPI::SetWin32Error(list.Status());
        return false;
    }
    ReadForkSizes(list, &forks->mData, &forks->mResource, &forks->mHasData, &forks->mHasResource,
                  &forks->mHasAfpInfo);
    return true;
}

bool NTGetResourceForkSize(HANDLE handle, UINT64* size) {
    return NTNativeAPI::GetResourceForkSizeFromHandle(handle, size);
}

bool NTGetDataAndResourceForkSizes(HANDLE handle, UINT64* dataSize, UINT64* resourceSize, bool* hasData,
                                   bool* hasResource, bool* hasAfpInfo) {
    return NTNativeAPI::GetDataAndResourceForkSizes(handle, dataSize, resourceSize, hasData, hasResource, hasAfpInfo);
}

// ---- Copies ------------------------------------------------------------------------

bool ReportCopyProgress(UINT64 done, UINT64 total, CopyProgressCallback callback, void* context) {
    // True tells the copy loop to stop, for either of two reasons: everything is done, or the
    // callback refused to go on. The caller tells them apart by ERROR_OPERATION_ABORTED in the
    // last error, so it must clear that error before its loop.
    const bool finished = done >= total;
    if (callback != nullptr) {
        // The division rounds down: 131072 of 300000 bytes gives 43, 262144 gives 87, and the last
        // step 100. A total of zero would divide by zero and counts as 100.
        const auto percent = static_cast<BYTE>(total == 0 ? 100 : (done * 100) / total);
        if (!callback(context, percent)) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return true;
        }
    }
    return finished;
}

// Copies one stream in steps at explicit offsets, the same for source and destination. A failed or
// cancelled copy leaves the destination at its full size with only part of the data written.
bool NTCopyStream(HANDLE source, HANDLE destination, CopyProgressCallback callback, void* context) {
    LONGLONG size = 0;
    if (!::GetFileSizeEx(source, &size)) {
        ASSERT_LOG(!"CopyStream() source size");
        QVLOG(NTNative, Error, "CopyStream() failed to get size of source stream\n");
        return false;
    }
    // SetEndOfFile cuts or extends at the file pointer, so the pointer goes to the source's size
    // first. This comes before the test for an empty source, so that an empty stream also empties
    // an old destination.
    if (!::SetFilePointerEx(destination, size, nullptr, FILE_BEGIN)) {
        QVLOG(NTNative, Error, "CopyStream() failed to set file pointer to end of destination stream\n");
        return false;
    }
    if (!::SetEndOfFile(destination)) {
        QVLOG(NTNative, Error, "CopyStream() failed to set end of file for destination stream\n");
        return false;
    }
    if (size == 0) {
        return true;
    }
    std::unique_ptr<BYTE[]> buffer(new BYTE[kCopyStep]);
    const auto total = static_cast<UINT64>(size);
    UINT64 done = 0;
    // Clears a leftover ERROR_OPERATION_ABORTED, which the test after the last step would take for
    // a cancel.
    SetLastError(ERROR_SUCCESS);
    for (;;) {
        // The last step is only what remains: 300000 bytes go as 131072, 131072 and 37856. A read
        // that gives less means the source changed, and ends the copy.
        const ULONG step = static_cast<ULONG>(std::min<UINT64>(kCopyStep, total - done));
        ULONG got = 0;
        if (!ReadAt(source, buffer.get(), step, static_cast<LONGLONG>(done), &got) || got != step) {
            QVLOG(NTNative, Error, "CopyStream() failed to read the source stream at %llu\n",
                  static_cast<unsigned long long>(done));
            if (got != step) {
                SetLastError(ERROR_READ_FAULT);
            }
            return false;
        }
        if (!WriteAt(destination, buffer.get(), step, static_cast<LONGLONG>(done))) {
            QVLOG(NTNative, Error, "CopyStream() failed to write the destination stream at %llu\n",
                  static_cast<unsigned long long>(done));
            return false;
        }
        done += step;
        if (ReportCopyProgress(done, total, callback, context)) {
            // A callback that refuses at 100 percent still makes the copy fail, though all the
            // data was written.
            return GetLastError() != ERROR_OPERATION_ABORTED;
        }
    }
}

// For a destination that could be opened only for writing. It reads and writes through the file
// pointers of both handles, so both are set to the start first, and nothing else may move them
// during the copy.
bool CopyStreamWithoutDestinationReadAccess(HANDLE source, HANDLE destination, CopyProgressCallback callback,
                                            void* context) {
    if (!::SetFilePointerEx(source, 0, nullptr, FILE_BEGIN)) {
        QVLOG(NTNative, Debug, "CopyStreamWithoutDestinationReadAccess(): SetFilePointer on src failed\n");
        return false;
    }
    if (!::SetFilePointerEx(destination, 0, nullptr, FILE_BEGIN)) {
        QVLOG(NTNative, Debug, "CopyStreamWithoutDestinationReadAccess(): SetFilePointer on dst failed\n");
        return false;
    }
    LONGLONG size = 0;
    if (!::GetFileSizeEx(source, &size)) {
        QVLOG(NTNative, Error, "CopyStreamWithoutDestinationReadAccess(): failed to get the size of stream\n");
        return false;
    }
    BYTE buffer[kSmallCopyStep];
    const auto total = static_cast<UINT64>(size);
    UINT64 done = 0;
    SetLastError(ERROR_SUCCESS);
    while (done < total) {
        DWORD bytesRead = 0;
        if (!::ReadFile(source, buffer, sizeof buffer, &bytesRead)) {
            QVLOG(NTNative, Debug, "CopyStreamWithoutDestinationReadAccess(): ReadFile failed\n");
            return false;
        }
        if (bytesRead == 0) {
            SetLastError(ERROR_READ_FAULT);  // the source shrank under us
            return false;
        }
        DWORD bytesWritten = 0;
        if (!::WriteFile(destination, buffer, bytesRead, &bytesWritten)) {
            QVLOG(NTNative, Debug, "CopyStreamWithoutDestinationReadAccess(): WriteFile failed\n");
            return false;
        }
        ASSERT_LOG(bytesWritten == bytesRead);
        done += bytesRead;
        // The report is also true at the end of the stream, which is no failure, so only the error
        // decides here; the loop's own condition ends a finished copy.
        if (ReportCopyProgress(done, total, callback, context) && GetLastError() == ERROR_OPERATION_ABORTED) {
            return false;
        }
    }
    // The file pointer now stands after the last byte written, so this cuts off what an older,
    // longer destination had beyond it. For an empty source the loop never runs and the cut is at
    // zero.
    return ::SetEndOfFile(destination) != FALSE;
}

// The callback's percentage is per stream: it starts again for each stream that holds data, and an
// empty one reports nothing. The first failure ends the copy and leaves what was already written
// in place.
bool NTCopyFile(HANDLE source, HANDLE destination, CopyProgressCallback callback, void* context) {
    // 1. The unnamed stream, through a second handle on the destination.
    {
        HANDLE data = OpenStreamRelative(destination, WString(), FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                                         FILE_SHARE_DELETE, FILE_OPEN,
                                         FILE_OPEN_FOR_BACKUP_INTENT | FILE_SEQUENTIAL_ONLY | FILE_SYNCHRONOUS_IO_NONALERT);
        bool copied;
        if (data != INVALID_HANDLE_VALUE) {
            copied = NTCopyStream(source, data, callback, context);
        } else {
            // Without read access to the destination, a handle for writing alone may still be had;
            // the copy then goes the way that needs no reading.
            data = OpenStreamRelative(destination, WString(), FILE_GENERIC_WRITE, FILE_SHARE_DELETE, FILE_OPEN,
                                      FILE_OPEN_FOR_BACKUP_INTENT | FILE_SEQUENTIAL_ONLY | FILE_SYNCHRONOUS_IO_NONALERT);
            if (data == INVALID_HANDLE_VALUE) {
                return false;
            }
            copied = CopyStreamWithoutDestinationReadAccess(source, data, callback, context);
        }
        // Closing the handle may change the last error, and the caller is to see the copy's own,
        // such as a cancel.
        const DWORD error = GetLastError();
        NTNativeAPI::DoCloseHandle(&data, __FILE__, __LINE__);
        SetLastError(error);
        if (!copied) {
            return false;
        }
    }
    // 2. The named streams.
    StreamInformationList list(source);
    if (!NT_SUCCESS(list.Status())) {
        NTNativeAPI::SetWin32Error(list.Status());
        return false;
    }
    for (std::size_t n = 0; n < list.Count(); ++n) {
        WString name;
        GetStreamName(n, list, &name);
        // GetStreamName has cut off the type, so the unnamed stream shows up as ":" here.
        if (name == u":" || name.empty()) {
            continue;  // the unnamed stream, copied above
        }
        HANDLE from = OpenStreamRelative(source, name, FILE_GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                                         FILE_OPEN_FOR_BACKUP_INTENT | FILE_SEQUENTIAL_ONLY | FILE_SYNCHRONOUS_IO_NONALERT);
        if (from == INVALID_HANDLE_VALUE) {
            return false;
        }
        constexpr ULONG kCreateOptions = FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;
        // FILE_SUPERSEDE replaces a stream of the same name that the destination already has.
        // Streams found only in the destination are left alone.
        HANDLE to = OpenStreamRelative(destination, name, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_SUPERSEDE, kCreateOptions);
        bool copied = false;
        if (to != INVALID_HANDLE_VALUE) {
            copied = NTCopyStream(from, to, callback, context);
        } else if (GetLastError() == ERROR_ACCESS_DENIED) {
            // Only a refusal of access is worth a second try with less access. After any other
            // error `copied` stays false, and that error is what the caller gets.
            to = OpenStreamRelative(destination, name, FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    FILE_SUPERSEDE, kCreateOptions);
            if (to != INVALID_HANDLE_VALUE) {
                copied = CopyStreamWithoutDestinationReadAccess(from, to, callback, context);
            }
        }
        const DWORD error = GetLastError();
        NTNativeAPI::DoCloseHandle(&from, __FILE__, __LINE__);
        if (to != INVALID_HANDLE_VALUE) {
            NTNativeAPI::DoCloseHandle(&to, __FILE__, __LINE__);
        }
        SetLastError(error);
        if (!copied) {
            return false;
        }
    }
    // 3. The last-write time decides the result; the attributes follow.
    UINT64 lastWrite = 0;
    // Comes after the copies because writing to the streams would move the time again. Only the
    // last-write time is passed on; the null arguments leave the others out.
    const bool timeCopied = NTNativeAPI::GetFileTimes(source, nullptr, nullptr, &lastWrite, nullptr, __FILE__, __LINE__) &&
                            NTNativeAPI::SetFileTimes(destination, nullptr, nullptr, &lastWrite, nullptr, __FILE__, __LINE__);
    // Kept so that the calls for the attributes do not hide why the time could not be copied. A
    // failure to copy the attributes does not change the result.
    const DWORD error = GetLastError();
    DWORD attributes = 0;
    if (NTNativeAPI::GetFileAttributes(source, &attributes, __FILE__, __LINE__)) {
        NTNativeAPI::SetFileAttributes(destination, attributes, __FILE__, __LINE__);
    }
    SetLastError(error);
    return timeCopied;
}
