// The rotating reconnect server keys and their registry values.
#include "Service/afp/login/reconnect_server_keys.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/byte_reader.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/afp/login/ReconnectCredential.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/credential_cipher.h"
#include "Service/security/dhx_login.h"
#include "platform/clock.h"
#include "platform/seam.h"
#include "platform/token.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Keeps two 16-byte server keys, current and previous, in one process-wide object and hands out
// copies of them. The first request loads both from the registry unless initialization already
// did. A request for the current key first compares its creation time with the lifetime and, once
// that has passed, stamps a new time, copies the current key over the previous one and generates a
// fresh current key, in that order. The entry points hold the one lock throughout, while the
// struct's own methods take no lock and rely on the caller's.
struct ReconnectServerKey {
    bool mPrevious = false;
    bool mUsable = false;
    // The enciphered form, exactly as the registry holds it; mKey is the same 16 bytes deciphered
    // and is what callers receive.
    BYTE mStored[16] = {};
    BYTE mKey[16] = {};
    UINT64 mCreationTime = 0;  // FILETIME; 0: expired at first use

    const char* ValueName() const { return mPrevious ? kPreviousReconnectServerDataValue : kReconnectServerDataValue; }

    static std::string Service() { return gServiceQVNService != nullptr ? gServiceQVNService->GetServiceName() : ""; }

    void WriteStored() {
        const std::string service = Service();
        if (!service.empty() && !SetQVNSecurityRegistryREG_BINARY(service, ValueName(), mStored, sizeof(mStored))) {
            QVLOG(AfpSession, Warn, "ReconnectServerKey: could not store %s\n", ValueName());
        }
    }

    // The random bytes serve as the stored form and the key is whatever deciphering them yields.
    // No encryption step is needed, and a later Load of the same value derives the same key.
    void Generate() {
        FillRandomBuffer(mStored, sizeof(mStored));
        WriteStored();
        DecryptBufferWithStaticKey(mStored, mKey, sizeof(mKey));
        mUsable = true;
    }

    void Load(bool previous) {
        mPrevious = previous;
        mUsable = false;
        mCreationTime = 0;
        const std::string service = Service();
        BYTE stored[16] = {};
        const DWORD size = service.empty() ? 0 : GetQVNSecurityRegistryREG_BINARY(service, ValueName(), stored, sizeof(stored));
        // Only a full 16 bytes counts as a key. Otherwise the current key is generated anew, while
        // the previous one stays unusable with its key zeroed.
        if (size == sizeof(stored)) {
            std::memcpy(mStored, stored, sizeof(stored));
            DecryptBufferWithStaticKey(mStored, mKey, sizeof(mKey));
            mUsable = true;
        } else if (!previous) {
            Generate();
        } else {
            std::memset(mKey, 0, sizeof(mKey));
        }
        // The stamp belongs to the current key alone. When it cannot be read the time stays 0, so
        // the first request for the key rotates it.
        UINT64 stamp = 0;
        if (!previous && !service.empty() &&
            GetQVNSecurityRegistryREG_QWORD(service, kReconnectServerDataCreationTimeValue, &stamp)) {
            BYTE block[8];
            bytes::StoreU64LE(block, stamp);
            DecryptBufferWithStaticKey(block, block, sizeof(block));
            mCreationTime = bytes::LoadU64LE(block);
        }
    }

    bool IsExpired() const {
        const UINT64 now = Installed<Clock>::Get().SystemTime100ns();
        // Both terms are in units of 100 ns. A key made at 1000 with a lifetime of 500 is still
        // current at 1500 and expired at 1501.
        return now > mCreationTime + GetReconnectServerKeyLifetime();
    }

    void StampCreationTime() {
        mCreationTime = Installed<Clock>::Get().SystemTime100ns();
        BYTE block[8];
        bytes::StoreU64LE(block, mCreationTime);
        EncryptBufferWithStaticKey(block, block, sizeof(block));
        const std::string service = Service();
        if (!service.empty() &&
            !SetQVNSecurityRegistryREG_QWORD(service, kReconnectServerDataCreationTimeValue, bytes::LoadU64LE(block))) {
            QVLOG(AfpSession, Warn, "ReconnectServerKey: could not store the key's creation time\n");
        }
    }

    // mPrevious is left alone, so WriteStored files the copy under the receiver's own value name.
    void CopyFrom(const ReconnectServerKey& other) {
        std::memcpy(mStored, other.mStored, sizeof(mStored));
        std::memcpy(mKey, other.mKey, sizeof(mKey));
        mCreationTime = other.mCreationTime;
        mUsable = other.mUsable;
        WriteStored();
    }
};

struct Keys {
    std::mutex mLock;  // the reconnect key lock
    bool mLoaded = false;
    ReconnectServerKey mCurrent;
    ReconnectServerKey mPrevious;
};

Keys& TheKeys() {
    static auto* sKeys = new Keys();
    return *sKeys;
}

void LoadLocked(Keys& keys) {
    keys.mCurrent.Load(false);
    keys.mPrevious.Load(true);
    keys.mLoaded = true;
}

}  // namespace

void InitializeReconnectServerKeys() {
    Keys& keys = TheKeys();
    std::lock_guard<std::mutex> lock(keys.mLock);
    LoadLocked(keys);
}

void GetCurrentReconnectServerKey(BYTE key[16]) {
    Keys& keys = TheKeys();
    std::lock_guard<std::mutex> lock(keys.mLock);
    if (!keys.mLoaded) {
        LoadLocked(keys);
    }
    if (keys.mCurrent.IsExpired()) {
        // The registry is the service's: the worker may be acting for a user.
        const TokenRef acting = GetThreadToken();
        if (acting) {
            RevertToSelf();
        }
        QVLOG(AfpSession, Info, "GetCurrentReconnectServerKey: the current server key has expired - rotating\n");
        // Generate replaces the stored form and the key, so the copy must come before it. It
        // leaves mCreationTime alone, so the stamp set here becomes the new key's.
        keys.mCurrent.StampCreationTime();
        keys.mPrevious.CopyFrom(keys.mCurrent);
        keys.mCurrent.Generate();
        if (acting) {
            const bool result = ImpersonateToken(acting);
            ASSERT_LOG(result != 0);
        }
    }
    std::memcpy(key, keys.mCurrent.mKey, 16);
}

bool GetPreviousReconnectServerKey(BYTE key[16]) {
    Keys& keys = TheKeys();
    std::lock_guard<std::mutex> lock(keys.mLock);
    if (!keys.mLoaded) {
        LoadLocked(keys);
    }
    if (!keys.mPrevious.mUsable) {
        std::memset(key, 0, 16);
        return false;
    }
    std::memcpy(key, keys.mPrevious.mKey, 16);
    return true;
}

void ResetReconnectServerKeysForTesting() {
    Keys& keys = TheKeys();
    std::lock_guard<std::mutex> lock(keys.mLock);
    // The registry values stay, so the next use reads the same keys back.
    keys.mLoaded = false;
    OPENSSL_cleanse(keys.mCurrent.mKey, 16);
    OPENSSL_cleanse(keys.mPrevious.mKey, 16);
}
