// fork_index_map: how many data forks and resource forks are open on each
// file of one volume, across all sessions, keyed by the file's 64-bit file
// index. The counts answer the "already open" attribute bits of file
// parameters and let the volume refuse to delete or replace a busy file.
//
// Invariant: an entry exists only while one of its counts is above 0; a
// count never goes below 0 (an unbalanced decrement is logged and ignored).
//
// Threads: one lock guards every operation, held for the whole of it
// (log lines included); it is never held while another lock is taken.
#pragma once

#include "Common/qvn_hash_map.h"
#include "platform/win_types.h"

#include <memory>
#include <mutex>
#include <string>

enum eForkType : int {
    eForkType_Both = 0,
    eForkType_Data = 1,
    eForkType_Resource = 2,
};

class fork_index_map {
public:
    explicit fork_index_map(const std::string& volumeName);
    ~fork_index_map();
    fork_index_map(const fork_index_map&) = delete;
    fork_index_map& operator=(const fork_index_map&) = delete;

    bool Contains(UINT64 fileIndex) const;
    // 0 when the file has no entry or the type is unknown.
    LONG GetForkCount(UINT64 fileIndex, int forkType) const;
    void IncrementForkCount(UINT64 fileIndex, bool resourceFork);
    void DecrementForkCount(UINT64 fileIndex, bool resourceFork);

private:
    // Counts packed into one value of the catalog's map family: data in
    // the low 32 bits, resource in the high 32 bits.
    static LONG DataCount(UINT64 pair) { return static_cast<LONG>(pair & 0xFFFFFFFFu); }
    static LONG ResourceCount(UINT64 pair) { return static_cast<LONG>(pair >> 32); }
    static UINT64 Pack(LONG data, LONG resource) {
        return (static_cast<UINT64>(static_cast<DWORD>(resource)) << 32) | static_cast<DWORD>(data);
    }
    bool LookupLocked(UINT64 fileIndex, UINT64& pair) const;

    std::string mVolumeName;
    mutable std::mutex mLock;
    std::unique_ptr<qvn_hash_map<UINT64, UINT64>> mMap;
};
