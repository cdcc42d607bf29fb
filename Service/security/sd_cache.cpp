// The descriptor cache: a fixed array of entries on a free list and a
// used list (most recently used at sdMRU).
#include "Service/security/sd_cache.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/QVSecurityDescriptor.h"
#include "platform/clock.h"
#include "platform/seam.h"
#include "platform/win_errors.h"

#include <mutex>
#include <vector>

struct QVSD {
    std::uint32_t hash = 0;
    std::vector<BYTE> sdBuff;
    DWORD length = 0;
    DWORD unixPermissions = 0xFFFFFFFF;  // not computed
    UINT64 expiry = 0;
    int users = 0;
    std::mutex lock;  // held while the bits are computed or read back
    QVSD* next = nullptr;
    QVSD* prev = nullptr;
};

namespace {

constexpr DWORD kNotComputed = 0xFFFFFFFF;

std::mutex sCacheLock;
QVSD sEntries[kSDCacheEntries];  // guarded by sCacheLock (key, users, links)
QVSD* sFreeHead = nullptr;       // guarded by sCacheLock
int sFreeCount = 0;              // guarded by sCacheLock
QVSD* sdMRU = nullptr;           // guarded by sCacheLock
QVSD* sdLRU = nullptr;           // guarded by sCacheLock
int sInUse = 0;                  // guarded by sCacheLock
int sHits = 0;                   // guarded by sCacheLock
int sMisses = 0;                 // guarded by sCacheLock
bool sInitialised = false;       // guarded by sCacheLock

UINT64 NowSeconds() {
    constexpr UINT64 kUnixEpochIn100ns = 116444736000000000ULL;
    const UINT64 now = Installed<Clock>::Get().SystemTime100ns();
    return now > kUnixEpochIn100ns ? (now - kUnixEpochIn100ns) / 10000000ULL : 0;
}

void ResetEntry(QVSD* sd) {
    sd->hash = 0;
    sd->sdBuff.clear();
    sd->sdBuff.shrink_to_fit();
    sd->length = 0;
    sd->unixPermissions = kNotComputed;
    sd->expiry = 0;
    sd->users = 0;
    sd->next = sd->prev = nullptr;
}

void InitLocked() {
    sFreeHead = nullptr;
    for (int i = kSDCacheEntries - 1; i >= 0; --i) {
        ResetEntry(&sEntries[i]);
        sEntries[i].next = sFreeHead;
        sFreeHead = &sEntries[i];
    }
    sFreeCount = kSDCacheEntries;
    sdMRU = sdLRU = nullptr;
    sInUse = sHits = sMisses = 0;
    sInitialised = true;
}

void UnlinkSD(QVSD* sd) {
    if (sd->prev) {
        sd->prev->next = sd->next;
    } else {
        ASSERT_LOG(sd == sdMRU);
        sdMRU = sd->next;
    }
    if (sd->next) {
        sd->next->prev = sd->prev;
    } else {
        ASSERT_LOG(sd == sdLRU);
        sdLRU = sd->prev;
    }
    sd->next = sd->prev = nullptr;
    --sInUse;
    QVLOG(AfpSecurityACL, Debug, "UnlinkSD completed unlinking %p. %d QVSDs in use\n", static_cast<void*>(sd), sInUse);
}

void MakeSDMRU(QVSD* sd) {
    ASSERT_LOG(sd->next == nullptr);
    ASSERT_LOG(sd->prev == nullptr);
    sd->next = sdMRU;
    if (sdMRU) {
        sdMRU->prev = sd;
    } else {
        sdLRU = sd;
    }
    sdMRU = sd;
    ++sInUse;
    QVLOG(AfpSecurityACL, Debug, "MakeSDMRU completed linking %p. %d QVSDs in use\n", static_cast<void*>(sd), sInUse);
}

void MakeSDFree(QVSD* sd) {
    if (sd->sdBuff.empty()) {
        QVLOG(AfpSecurityACL, Warn, "MakeSDFree encountered QVSD with sdBuff == NULL\n");
    }
    ResetEntry(sd);
    sd->next = sFreeHead;
    sFreeHead = sd;
    ++sFreeCount;
    QVLOG(AfpSecurityACL, Debug, "MakeSDFree completed adding %p to the free list. %d QVSDs free\n",
          static_cast<void*>(sd), sFreeCount);
}

QVSD* GetFreeSD() {
    if (sFreeHead) {
        QVSD* sd = sFreeHead;
        sFreeHead = sd->next;
        sd->next = nullptr;
        --sFreeCount;
        QVLOG(AfpSecurityACL, Debug, "GetFreeSD succeeded. %d QVSDs left\n", sFreeCount);
        return sd;
    }
    for (QVSD* sd = sdLRU; sd != nullptr; sd = sd->prev) {
        if (sd->users == 0) {
            UnlinkSD(sd);
            return sd;
        }
    }
    QVLOG(AfpSecurityACL, Info, "GetFreeSD is out of QVSD entries\n");
    return nullptr;
}

// With the entry linked and one user added: computes its bits outside the
// cache lock (`lock` is released and retaken). The bits are stored with
// both locks held, the cache lock taken last: readers look at them under
// the cache lock alone, and a thread that waited on the entry lock finds
// them stored. (Taking the cache lock under the entry lock cannot
// deadlock: no thread waits for an entry lock while holding the cache
// lock.)
DWORD ComputeInto(QVSD* entry, const QVSecurityDescriptor& sd, std::unique_lock<std::mutex>& lock, DWORD* bits) {
    lock.unlock();
    DWORD error;
    DWORD computed = 0;
    {
        std::lock_guard<std::mutex> entryLock(entry->lock);
        QVLOG(AfpSecurityACL, Debug, "FindSD getting UNIX permissions for QVSD %p\n", static_cast<void*>(entry));
        error = sd.ComputeEffectiveUNIXPermissions(&computed);
        lock.lock();
        entry->unixPermissions = error == ERROR_SUCCESS ? computed : kNotComputed;
    }
    --entry->users;
    *bits = computed;
    return error;
}

}  // namespace

void InitSDList() {
    std::lock_guard<std::mutex> lock(sCacheLock);
    InitLocked();
    QVLOG(AfpSecurityACL, Debug, "InitSDList completed\n");
}

DWORD FindSD(DWORD* bits, const QVSecurityDescriptor& sd) {
    const std::vector<BYTE> bytes = sd.Bytes();
    const std::uint32_t hash = HashBytes(bytes.data(), bytes.size());
    const DWORD length = static_cast<DWORD>(bytes.size());
    const UINT64 now = NowSeconds();
    std::unique_lock<std::mutex> lock(sCacheLock);
    if (!sInitialised) {
        InitLocked();
    }
    QVSD* entry = sdMRU;
    while (entry != nullptr) {
        QVSD* next = entry->next;
        const bool expired = now >= entry->expiry;
        if (!expired && entry->hash == hash && entry->length == length && entry->sdBuff == bytes) {
            UnlinkSD(entry);
            MakeSDMRU(entry);
            if (entry->users > 0) {
                // Let a running computation finish before reading it.
                ++entry->users;
                lock.unlock();
                { std::lock_guard<std::mutex> wait(entry->lock); }
                lock.lock();
                --entry->users;
            }
            ++sHits;
            QVLOG(AfpSecurityACL, Debug, "FindSD found UNIX permissions. QVSD is %p\n", static_cast<void*>(entry));
            if (entry->unixPermissions != kNotComputed) {
                *bits = entry->unixPermissions;
                return ERROR_SUCCESS;
            }
            QVLOG(AfpSecurityACL, Debug, "FindSD reusing QVSD %p because time expired.\n", static_cast<void*>(entry));
            ++entry->users;
            entry->expiry = now + kSDCacheLifetimeSeconds;
            return ComputeInto(entry, sd, lock, bits);
        }
        if (expired && entry->users == 0) {
            UnlinkSD(entry);
            MakeSDFree(entry);
            QVLOG(AfpSecurityACL, Debug, "FindSD releaed %p due to expiration.\n", static_cast<void*>(entry));
        }
        entry = next;
    }
    entry = GetFreeSD();
    if (entry == nullptr) {
        return ERROR_INVALID_ACL;
    }
    ++sMisses;
    entry->hash = hash;
    entry->sdBuff = bytes;
    entry->length = length;
    entry->unixPermissions = kNotComputed;
    QVLOG(AfpSecurityACL, Debug, "FindSD finished setting up new QVSD %p\n", static_cast<void*>(entry));
    ++entry->users;
    entry->expiry = now + kSDCacheLifetimeSeconds;
    MakeSDMRU(entry);
    return ComputeInto(entry, sd, lock, bits);
}

void ReportSDCacheStatistics() {
    std::lock_guard<std::mutex> lock(sCacheLock);
    QVLOG(AfpSecurityACL, Info, "SD Cache at shutdown...in use: %d  free: %d\n", sInUse, sFreeCount);
    for (QVSD* sd = sdMRU; sd != nullptr; sd = sd->next) {
        sd->sdBuff.clear();
        sd->sdBuff.shrink_to_fit();
    }
    QVLOG(AfpSecurityACL, Info, "SD Cache...cache hits: %d cache misses: %d\n", sHits, sMisses);
    sInitialised = false;
}

SDCacheStatistics GetSDCacheStatistics() {
    std::lock_guard<std::mutex> lock(sCacheLock);
    return {sInUse, sFreeCount, sHits, sMisses};
}
