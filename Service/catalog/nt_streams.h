// Streams of an open item and file copies.
//
// A Mac file is its unnamed data stream plus named streams: the resource
// fork ":AFP_Resource", the AFP information ":AFP_AfpInfo", comments and
// one stream per extended attribute. This unit lists an item's streams,
// reports the fork sizes, copies one stream into another with progress
// and cancellation, and copies a whole file with every stream, its
// last-write time and its attributes.
//
// Failures give false with the thread's last error set by the failing
// step; a cancelled copy leaves the destination partly written (removing
// it is the caller's task).
#pragma once

#include "Service/catalog/NTNativeAPI.h"

#include <vector>

// Progress of a copy: percentage done (0-100); return false to cancel.
using CopyProgressCallback = bool (*)(void* context, BYTE percentDone);

// The FileStreamInformation records of one open item.
class StreamInformationList {
public:
    // `handle` must be open; Status() is the query's NT status.
    explicit StreamInformationList(HANDLE handle);
    // The same read together with the item's basic information (one look
    // at the item); a folder's list is empty.
    StreamInformationList(HANDLE handle, FILE_BASIC_INFORMATION* basic);
    StreamInformationList(const StreamInformationList&) = delete;
    StreamInformationList& operator=(const StreamInformationList&) = delete;

    NTSTATUS Status() const { return mStatus; }
    std::size_t Count() const { return mCount; }
    // Size of the first stream (the data fork of a file).
    UINT64 FirstStreamSize() const { return mFirstSize; }

    // The next record: its name (":name:$DATA", the unnamed stream
    // "::$DATA") and size; false after the last.
    bool Next(WStringView* name, UINT64* size);
    void Rewind() { mPosition = 0; mIndex = 0; }
    // Record n (0 is the first), or null.
    const FILE_STREAM_INFORMATION* Record(std::size_t n) const;

private:
    const BYTE* Data() const { return mHeap.empty() ? mInner : mHeap.data(); }

    alignas(8) BYTE mInner[2048];
    std::vector<BYTE> mHeap;  // used when the records do not fit mInner
    NTSTATUS mStatus = STATUS_SUCCESS;
    std::size_t mCount = 0;
    UINT64 mFirstSize = 0;
    std::size_t mPosition = 0;  // byte offset of the next record
    std::size_t mIndex = 0;     // number of the next record
};

// The n-th stream's name without ":$DATA" (":name", or ":" for the unnamed
// stream); false when the list has fewer records.
bool GetStreamName(std::size_t n, const StreamInformationList& list, WString* name);

struct ForkSizes {
    UINT64 mData = 0;
    UINT64 mResource = 0;
    bool mHasData = false;
    bool mHasResource = false;
    bool mHasAfpInfo = false;
};
// The item's attributes and times and, for a file, its fork sizes (left
// zero for a folder), read together: a refresh wants both, and one look at
// the item serves them. False, with the last error set, when either could
// not be read.
bool NTGetBasicInformationAndForkSizes(HANDLE handle, FILE_BASIC_INFORMATION* basic, ForkSizes* forks);

// True when the copy is to stop: finished, or cancelled by the callback
// (last error ERROR_OPERATION_ABORTED).
bool ReportCopyProgress(UINT64 done, UINT64 total, CopyProgressCallback callback, void* context);

// Copies the source stream into the destination (128 KiB at a time) and
// sets the destination's end there. True when the destination holds the
// whole source.
bool NTCopyStream(HANDLE source, HANDLE destination, CopyProgressCallback callback, void* context);
// The same in 4096-byte pieces through the file pointers.
bool CopyStreamWithoutDestinationReadAccess(HANDLE source, HANDLE destination, CopyProgressCallback callback,
                                            void* context);
// Copies every stream of the source file into the destination, then its
// last-write time (the result) and its attributes.
bool NTCopyFile(HANDLE source, HANDLE destination, CopyProgressCallback callback, void* context);
