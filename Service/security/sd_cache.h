// The process-wide cache of UNIX permission bits computed for descriptors:
// 100 entries keyed by a descriptor's exact bytes, each good for 300
// seconds, most recently used first.
//
// Invariants: the cache lock guards the lists, counters and every entry's
// key, users, links and stored bits, and is never held while bits are
// computed; an entry's own lock serialises its computation and is never
// waited for while the cache lock is held (the computing thread takes the
// cache lock under it to store the bits); an entry with users is never
// evicted or reused; with every entry in use a lookup computes the bits
// without the cache.
// A computation that fails leaves the entry "not computed" (never cached
// as "no rights") and the failure goes to the caller.
//
// Errors: FindSD answers ERROR_INVALID_ACL (1336) when no entry can be
// spared (the caller computes without the cache), or the computation's
// own error.
#pragma once

#include "platform/win_types.h"

class QVSecurityDescriptor;

constexpr int kSDCacheEntries = 100;
constexpr UINT64 kSDCacheLifetimeSeconds = 300;

void InitSDList();
DWORD FindSD(DWORD* bits, const QVSecurityDescriptor& sd);
void ReportSDCacheStatistics();

struct SDCacheStatistics {
    int mInUse = 0;
    int mFree = 0;
    int mHits = 0;
    int mMisses = 0;
};
SDCacheStatistics GetSDCacheStatistics();

