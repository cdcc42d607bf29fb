// Helpers shared by the parts of id_index_map: positioned reads and writes
// of the map's streams, opening and deleting streams of the volume's root
// folder, and the operation timer behind the map's timing lines.
#pragma once

#include "Service/catalog/tables/id_index_map.h"
#include "Common/debug_categories.h"

namespace idmap {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Reads up to `length` bytes at `offset`; *got is shorter only at the end
// of the stream. False, with the last error set, when the read fails.
bool ReadAt(HANDLE stream, UINT64 offset, void* buffer, DWORD length, DWORD* got);
// Writes `length` bytes at `offset`. False, with the last error set, when
// the write fails; *written then tells what reached the stream.
bool WriteAt(HANDLE stream, UINT64 offset, const void* buffer, DWORD length, DWORD* written);
// False, with the last error set, when the size cannot be read.
bool StreamSize(HANDLE stream, UINT64* size);
// The first 8 bytes as a version; false when the stream is shorter or the
// read fails.
bool ReadVersion(HANDLE stream, UINT64* version);
// Marks a pruned stream complete (version 1) or not (version 0).
bool WriteVersion(HANDLE stream, UINT64 version);

// A stream of the root folder ("name" is ":stream"): opened for `access`
// with every share mode and backup intent; with `create`, made when it is
// missing. INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE OpenRootStream(HANDLE root, const WString& name, ACCESS_MASK access, bool create);
bool DeleteRootStream(HANDLE root, const WString& name);

// Times one operation in phases when TimerEnabled asks it for the map's
// category.
class StTiming {
public:
    StTiming();
    bool Active() const { return mActive; }
    // Milliseconds since the previous lap (or the start).
    double Lap();
    double TotalMs() const;
    // Whether a line is due for an operation with this threshold.
    bool ShouldReport(double thresholdMs) const;

private:
    bool mActive;
    double mStart = 0;
    double mLast = 0;
};

}  // namespace idmap
