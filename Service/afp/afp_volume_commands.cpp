// The volume commands of a session: FPOpenVol, FPCloseVol, FPGetVolParms,
// FPSetVolParms and FPFlush, the session's list of open volumes that every
// volume-based command looks its volume up in, and the volume parameter
// block that FPOpenVol and FPGetVolParms answer with.
//
// The open list holds one entry per successful FPOpenVol, so a volume the
// client opened twice is there twice and one FPCloseVol removes one entry.
// The volume itself counts a session once: the session is taken off the
// volume when its last entry goes. Volumes outlive sessions; a volume that
// went off line stays in the list but is no longer found.
//
// Requests are read through a bounded reader over the request's own
// length: a short request is answered afpParmErr, never read past its end.
#include "Service/afp/afp_session.h"

#include "Service/afp/afp_command_prologue.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/runtime/failure_backoff.h"
#include "Service/volumes/afp_volume.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/nt_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr DWORD kNameType_MacRoman = 2;
constexpr DWORD kNameType_UTF8 = 3;
constexpr WORD kVolumeIDBit = 0x0020;
constexpr WORD kVolumeBackupDateBit = 0x0010;
// The volume parameters there are: attributes to the block size.
constexpr WORD kVolumeKnownBits = 0x0FFF;
constexpr std::size_t kOpenVolPasswordLength = 8;

// The failures of volume passwords, per client address: four free, then
// one try after 5 s, 10 s, ... up to one each 15 minutes.
FailureBackoff& VolumePasswordBackoff() {
    static FailureBackoff backoff([] {
        FailureBackoff::Policy policy;
        policy.mFreeAttempts = 4;
        policy.mFirstDelayMs = 5000;
        policy.mMaxDelayMs = 15 * 60 * 1000;
        policy.mForgetAfterMs = 15 * 60 * 1000;
        policy.mMaxKeys = 4096;
        return policy;
    }());
    return backoff;
}

UINT64 NowMs() { return Installed<Clock>::Get().TickCount64(); }

// The volume ID and bitmap FPGetVolParms and FPSetVolParms start with: the
// volume, or null having answered when the request is short or the volume
// is not open.
afp_volume* ReadVolumeAndBitmap(afp_command_prologue& command, WORD* bitmap) {
    if (!command.Fields(command.ReadVolumeID() && command.In().U16BE(bitmap))) {
        return nullptr;
    }
    return command.OpenVolume();
}

}  // namespace

// The session's open volume with that ID, on line; null with
// afpParmErr when the session has not opened it or it went off line
// (the open entry stays until the client closes it).
afp_volume* afp_session::find_volume_by_id(WORD volumeID, AFPResult* error) {
    afp_volume* found = mOpenVolumes.Find(volumeID);
    if (found == nullptr) {
        *error = afpParmErr;
        return nullptr;
    }
    if (!found->IsOnline()) {
        QVLOG(AfpSession, Error, "(0x%08lx) Session tried to use a volume (VOL%08lX) (%s) that is no longer online.\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(found->GetLogIdentity()),
              Utf16ToUtf8(found->GetVolumeName()).c_str());
        *error = afpParmErr;
        return nullptr;
    }
    *error = afpNoErr;
    return found;
}

// Closes every volume the session has open (its end).
void afp_session::CloseAllOpenVolumes() {
    for (const OpenVolumeEntry& entry : mOpenVolumes.RemoveAll()) {
        QVLOG(SessionLifeCycle, Debug, "(0x%08lx) shutting down -- closing volume (VOL%08lX)\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(entry.mVolume->GetLogIdentity()));
        entry.mVolume->Close(this);
    }
}

// Appends the bitmap and the volume parameters it asks for (the
// volume's name last, when asked).
void afp_session::build_volume_parms(std::vector<BYTE>* reply, WORD bitmap, afp_volume* volume) {
    const unsigned long id = mSessionID;
    bytes::Writer out(reply);
    const std::size_t base = out.Size();
    out.U16BE(bitmap);
    const bool utc = mLogin->IsAFP3();
    UINT64 freeBytes = 0;
    UINT64 totalBytes = 0;
    std::size_t nameOffsetAt = 0;
    if ((bitmap & 0x0001) != 0) {
        const afp_catalog_session view(*this);
        const WORD attributes = volume->GetVolumeAttributes(&view);
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume attribs       (0x%04hx)\n", id, attributes);
        out.U16BE(attributes);
    }
    if ((bitmap & 0x0002) != 0) {
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume signature     (%hu)\n", id,
              static_cast<unsigned short>(afp_volume::GetSignature()));
        out.U16BE(afp_volume::GetSignature());
    }
    if ((bitmap & 0x0004) != 0) {
        const DWORD date = volume->GetCreationDate(utc);
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume create date   (0x%08lx)\n", id,
              static_cast<unsigned long>(date));
        out.U32BE(date);
    }
    if ((bitmap & 0x0008) != 0) {
        const DWORD date = volume->GetModificationDate(utc);
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume mod date      (0x%08lx)\n", id,
              static_cast<unsigned long>(date));
        out.U32BE(date);
    }
    if ((bitmap & kVolumeBackupDateBit) != 0) {
        const DWORD backup = volume->GetBackupDate();
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume backup date   (0x%08lx)\n", id,
              static_cast<unsigned long>(backup));
        out.U32BE(backup);
    }
    if ((bitmap & kVolumeIDBit) != 0) {
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume ID            (%hu)\n", id,
              static_cast<unsigned short>(volume->GetVolumeID()));
        out.U16BE(volume->GetVolumeID());
    }
    if ((bitmap & 0x00C0) != 0) {
        volume->GetAvailableSpace(&freeBytes, &totalBytes, nullptr);
    }
    // The 32-bit fields cannot hold a larger disk: a client that reads
    // only them is told the most they can say, not a wrapped-round count.
    if ((bitmap & 0x0040) != 0) {
        const DWORD free32 = static_cast<DWORD>(std::min<UINT64>(freeBytes, 0xFFFFFFFFULL));
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume bytes free    (%lu)\n", id,
              static_cast<unsigned long>(free32));
        out.U32BE(free32);
    }
    if ((bitmap & 0x0080) != 0) {
        const DWORD total32 = static_cast<DWORD>(std::min<UINT64>(totalBytes, 0xFFFFFFFFULL));
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume bytes total   (%lu)\n", id,
              static_cast<unsigned long>(total32));
        out.U32BE(total32);
    }
    if ((bitmap & 0x0100) != 0) {
        nameOffsetAt = out.Size();
        out.U16BE(0);  // filled in once the name's place is known
    }
    if ((bitmap & 0x0600) != 0) {
        // The 64-bit fields are the session user's: on a Time Machine
        // volume with quotas, what is left of the user's quota (learning
        // first the backup folder a sync found). The 32-bit fields above
        // stay the volume's.
        mTimeMachine.UpdateQuota(volume, GetLogAndAdminUserName());
        const WString& user = GetLogAndAdminUserName();
        volume->GetAvailableSpace(&freeBytes, &totalBytes, user.empty() ? nullptr : &user);
    }
    if ((bitmap & 0x0200) != 0) {
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume ext bytes free    (%llu)\n", id,
              static_cast<unsigned long long>(freeBytes));
        out.U64BE(freeBytes);
    }
    if ((bitmap & 0x0400) != 0) {
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume ext bytes total   (%llu)\n", id,
              static_cast<unsigned long long>(totalBytes));
        out.U64BE(totalBytes);
    }
    if ((bitmap & 0x0800) != 0) {
        const DWORD blockSize = volume->GetAllocationBlockSize();
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume block size    (%lu)\n", id,
              static_cast<unsigned long>(blockSize));
        out.U32BE(blockSize);
    }
    if ((bitmap & 0x0100) != 0) {
        const std::size_t offset = out.Size() - (base + sizeof(WORD));
        ASSERT_LOG(offset < 256);
        out.PatchU16BE(nameOffsetAt, static_cast<WORD>(offset));
        QVLOG(AfpSession, Debug, "\t(0x%08lx) provided volume name          ('%s')\n", id,
              Utf16ToUtf8(volume->GetVolumeName()).c_str());
        volume->GetName(mLogin->IsAFP3() ? kNameType_UTF8 : kNameType_MacRoman, out);
    }
}

void afp_session::do_afp_openvol(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    WORD bitmap = 0;
    const BYTE* nameBytes = nullptr;
    std::size_t nameLength = 0;
    if (!in.U16BE(&bitmap) || !in.PascalString(&nameBytes, &nameLength)) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) FPOpenVol request is too short\n", id);
        command.Fields(false);
        return;
    }
    const std::string name(reinterpret_cast<const char*>(nameBytes), nameLength);
    QVLOG(AfpSession, Debug, "\t(0x%08lx) client requested volume '%s'\n", id, name.c_str());
    // The password, when the request holds one, sits at the next even
    // offset after the name; one cut short counts as none.
    std::string password;
    const std::size_t passwordAt = (in.Offset() + 1) & ~static_cast<std::size_t>(1);
    if (passwordAt + kOpenVolPasswordLength <= in.Size()) {
        in.Seek(passwordAt);
        const BYTE* bytes = nullptr;
        in.Bytes(kOpenVolPasswordLength, &bytes);
        password.assign(reinterpret_cast<const char*>(bytes), kOpenVolPasswordLength);
        password.resize(std::strlen(password.c_str()));
    }
    if ((bitmap & kVolumeIDBit) == 0) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) client did not request vol ID\n", id);
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    if ((bitmap & ~kVolumeKnownBits) != 0) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    // Volume passwords are guessed no faster than the back-off lets a
    // client's address try them; while it is closed nothing is checked.
    UINT64 waitMs = 0;
    if (!VolumePasswordBackoff().MayTry(mClientAddressText, NowMs(), &waitMs)) {
        std::fill(password.begin(), password.end(), '\0');
        QVLOG(AfpSession, Warn, "\t(0x%08lx) volume '%s' refused unchecked: %s failed its passwords, %llu ms to wait\n",
              id, name.c_str(), mClientAddressText.c_str(), static_cast<unsigned long long>(waitMs));
        send_reply_and_free_request(request, 0, afpAccessDenied);
        return;
    }
    AFPResult result = afpNoErr;
    afp_volume* volume = afp_volume::OpenVolumeByName(this, name, mLogin->IsAFP3(), password, &result);
    std::fill(password.begin(), password.end(), '\0');
    if (volume == nullptr && result == afpAccessDenied) {
        const UINT64 closing = VolumePasswordBackoff().Failed(mClientAddressText, NowMs());
        QVLOG(AfpSession, Warn, "\t(0x%08lx) wrong password for volume '%s' from %s%s\n", id, name.c_str(),
              mClientAddressText.c_str(), closing != 0 ? ", further tries held back" : "");
    } else if (volume != nullptr && !password.empty()) {
        VolumePasswordBackoff().Succeeded(mClientAddressText);
    }
    if (volume == nullptr) {
        send_reply_and_free_request(request, 0, result != afpNoErr ? result : afpParmErr);
        return;
    }
    if (mLogin->IsGuest() && !volume->IsGuestAccessAllowed()) {
        // The volume list hides such a volume from guests; naming it does
        // not open it either.
        QVLOG(AfpSession, Warn, "\t(0x%08lx) guest refused volume '%s', which is not open to guests\n", id,
              name.c_str());
        if (!HasVolumeOpen(volume)) {
            volume->Close(this);
        }
        send_reply_and_free_request(request, 0, afpAccessDenied);
        return;
    }
    // Changes made before the open are no news to this client.
    mOpenVolumes.Add(volume, volume->GetChangeCount());
    std::vector<BYTE> reply;
    build_volume_parms(&reply, bitmap, volume);
    SendReply(this, request, reply, afpNoErr);
}

void afp_session::do_afp_closevol(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    if (!command.Fields(command.ReadVolumeID())) {
        return;
    }
    QVLOG(AfpSession, Debug, "\t closing volume (%hd)\n", static_cast<short>(command.VolumeID()));
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        return;
    }
    if (!mOpenVolumes.Remove(volume)) {
        // A listing's helpers kept past its reply may be at work in it.
        mKeptListing.LetGo(false);
        volume->Close(this);
    }
    send_reply_and_free_request(request, 0, afpNoErr);
}

void afp_session::do_afp_getvolparms(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    WORD bitmap = 0;
    afp_volume* volume = ReadVolumeAndBitmap(command, &bitmap);
    if (volume == nullptr) {
        return;
    }
    if ((bitmap & ~kVolumeKnownBits) != 0) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    std::vector<BYTE> reply;
    build_volume_parms(&reply, bitmap, volume);
    SendReply(this, request, reply, afpNoErr);
}

void afp_session::do_afp_setvolparms(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    WORD bitmap = 0;
    DWORD backupDate = 0;
    afp_volume* volume = ReadVolumeAndBitmap(command, &bitmap);
    if (volume == nullptr) {
        return;
    }
    if (volume->IsReadOnly()) {
        send_reply_and_free_request(request, 0, afpVolLocked);
        return;
    }
    if ((bitmap & ~kVolumeBackupDateBit) != 0) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    if ((bitmap & kVolumeBackupDateBit) != 0) {
        if (!in.U32BE(&backupDate)) {
            send_reply_and_free_request(request, 0, afpParmErr);
            return;
        }
        // A date that did not reach the disk is not reported as kept.
        if (!volume->SetBackupDate(backupDate)) {
            send_reply_and_free_request(request, 0, afpMiscErr);
            return;
        }
    }
    send_reply_and_free_request(request, 0, afpNoErr);
}

void afp_session::do_afp_flush(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    if (!command.Fields(command.ReadVolumeID())) {
        return;
    }
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        return;
    }
    // The volume's modification date moves on (written with its other
    // pending changes), and what was written to the volume reaches the
    // disk before the reply.
    volume->TouchVolumeModTime();
    if (!FlushFileBuffers(volume->GetRootHandle())) {
        QVLOG(AfpSession, Warn, "FPFlush: the volume's data could not be flushed to disk (error %lu)\n",
              static_cast<unsigned long>(GetLastError()));
    }
    send_reply_and_free_request(request, 0, afpNoErr);
}
