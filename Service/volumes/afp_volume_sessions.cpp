// afp_volume: opening a volume for a session (by name, with its password
// and session limit) and closing it again.
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Limits both waits below: the one by name in OpenVolumeByName and the one on the volume itself in
// OpenForSession.
constexpr auto kInitializationWait = std::chrono::seconds(10);

}  // namespace

// Returns the volume, or null with the reason in `*result`. The code preset below serves malformed
// UTF-8, an unknown name and a bring-up that takes too long; a wrong password and the refusals of
// OpenForSession set their own.
afp_volume* afp_volume::OpenVolumeByName(const afp_session* session, const std::string& name, bool utf8Names,
                                         const std::string& password, AFPResult* result) {
    *result = afpParmErr;
    WString decoded;
    if (utf8Names) {
        if (!ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), decoded)) {
            return nullptr;
        }
    } else {
        // MacRoman is a single-byte encoding, so each byte becomes one UTF-16 unit: a name of 8
        // bytes gives 8 units, which the length comparison below relies on.
        for (const char byte : name) {
            decoded.push_back(MacRomanCharToUnicode(byte));
        }
    }
    // A volume still being brought on line is waited for without the list
    // lock, which its bring-up takes; each look finds it again by name, as
    // it may have been removed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kInitializationWait;
    bool loggedWait = false;
    for (;;) {
        {
            // The inner block bounds the lock: it is released before the sleep at the end of the
            // loop. `match` lives in the same block, so no pointer is carried from one look to the
            // next.
            ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
            afp_volume* match = nullptr;
            ForEachVolume([&](afp_volume& volume) {
                // The walk does not stop at a hit, so the null test keeps the first volume that
                // matches. Names are compared without regard to case.
                if (match == nullptr && volume.mName.size() == decoded.size() &&
                    EqualsIgnoreCase(volume.mName, decoded)) {
                    match = &volume;
                }
            });
            if (match == nullptr) {
                return nullptr;
            }
            // Tested before the deadline, so a volume that becomes ready just as time runs out is
            // still opened. The password is looked at only once bring-up has finished.
            if (match->mInitFinished.load()) {
                if (!match->CheckPassword(password)) {
                    *result = afpAccessDenied;
                    return nullptr;
                }
                // Still under the list lock, so finding and opening the volume are one step. The
                // flag was just seen set, so OpenForSession's own wait ends at once and does not
                // hold up the list.
                return match->OpenForSession(session, result);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                QVLOG(AfpVolume, Warn, "(VOL%08lX) '%s' is still being brought on line; the open gives up\n",
                      static_cast<unsigned long>(match->GetLogIdentity()), Utf16ToUtf8(match->mName).c_str());
                return nullptr;
            }
            if (!loggedWait) {
                QVLOG(AfpVolume, Info, "(VOL%08lX) '%s' is being brought on line; the open waits for it\n",
                      static_cast<unsigned long>(match->GetLogIdentity()), Utf16ToUtf8(match->mName).c_str());
                loggedWait = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

afp_volume* afp_volume::OpenForSession(const afp_session* session, AFPResult* result) {
    const auto deadline = std::chrono::steady_clock::now() + kInitializationWait;
    while (!mInitFinished.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop ends either on the flag or on the deadline, so the flag is read again to tell
    // which.
    if (!mInitFinished.load()) {
        *result = afpParmErr;
        return nullptr;
    }
    if (!IsOnline()) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) User tried to open an offline volume (%s).\n",
              static_cast<unsigned long>(GetLogIdentity()), Utf16ToUtf8(mName).c_str());
        *result = afpParmErr;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mOpenSessionsLock);
    // With mMaxUses at 2 and two sessions listed, a further session is refused. The test and the
    // insertion share one lock, so two opens at once cannot both take the last place.
    if (mOpenSessions.size() >= mMaxUses) {
        *result = afpCantMountMoreSrvre;
        return nullptr;
    }
    // A session is listed once however often it opens the volume, so the count is of sessions, not
    // of opens, and a single Close takes the session off.
    if (std::find(mOpenSessions.begin(), mOpenSessions.end(), session) == mOpenSessions.end()) {
        mOpenSessions.push_back(session);
    }
    *result = 0;
    return this;
}

void afp_volume::Close(const afp_session* session) {
    std::lock_guard<std::mutex> lock(mOpenSessionsLock);
    // Closing for a session that is not listed removes nothing and is no error.
    mOpenSessions.erase(std::remove(mOpenSessions.begin(), mOpenSessions.end(), session), mOpenSessions.end());
}

std::size_t afp_volume::GetOpenSessionCount() const {
    std::lock_guard<std::mutex> lock(mOpenSessionsLock);
    return mOpenSessions.size();
}

std::vector<const afp_session*> afp_volume::GetOpenSessions() const {
    std::lock_guard<std::mutex> lock(mOpenSessionsLock);
    // Returns a copy made under the lock, so the caller can walk it while sessions come and go; it
    // does not follow later changes.
    return mOpenSessions;
}
