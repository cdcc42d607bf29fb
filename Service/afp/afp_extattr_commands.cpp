// The AFP 3 commands that carry data beside the files: the extended
// attributes (FPGetExtAttr, FPSetExtAttr, FPRemoveExtAttr,
// FPListExtAttrs), FPSyncDir, and FPSpotlightRPC.
//
// An attribute is stored by the volume as a named stream of the item; its
// name travels after the path, at the next even offset counted from the
// command byte, as a 16-bit length and UTF-8 bytes (at most 128), and may
// hold colons (Finder tags: "com.apple.metadata:_kMDItemUserTags"), which
// the stream layer stores in their private form. The server's own stream
// names are refused here, whatever their case, and again below.
//
// FPSyncDir and FPSyncFork make the folder's entries and the fork's data
// durable: Time Machine trusts that what it has synced survives a crash of
// the server. On a Time Machine volume with per-user quotas they also tell
// the volume which backup folder the session's user writes to: FPSyncFork
// finds the sparse bundle holding the fork and remembers it for the
// session; the next FPSyncDir on that volume (or FPGetVolParms asking for
// the 64-bit free bytes) has the volume measure and record it.
//
// Every request is read within its length; errors carry no data and
// change nothing.
#include "Service/afp/afp_session.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_extattr_request.h"
#include "Service/afp/afp_node_command_helpers.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/catalog/afp_fork.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/afp_volume.h"
#include "platform/nt_names.h"

namespace {

// The longest attribute name in UTF-8 bytes.
constexpr std::size_t kMaxAFPEANameLength = 128;  // MAX_AFP_EA_STREAMNAME_LENGTH
// The largest FPGetExtAttr reply without ServerAllowsLargeEABuffers.
constexpr DWORD kMaxAFPEAReplyLength = 4096;  // MAX_AFP_EA_REPLY_LENGTH
// An FPGetExtAttr reply: the bitmap and the data length, then the data.
constexpr DWORD kEAReplyHeaderLength = 6;

// The most data an FPGetExtAttr reply can ever carry: what is set beyond it
// could never be read back.
DWORD LargestReadableEA() {
    const DWORD reply = GetServerAllowsLargeEABuffers() ? kDSIMaxRequestPayload : kMaxAFPEAReplyLength;
    return reply - kEAReplyHeaderLength;
}

// Spotlight sub-commands the Spotlight server answers.
constexpr DWORD kSpotlightFirstCommand = 1;
constexpr DWORD kSpotlightLastCommand = 3;

// The request fields every extended-attribute command starts with.
struct EARequest {
    explicit EARequest(const char* command) : mCommand(command) {}
    const char* mCommand;  // the handler, as its log lines name it
    WORD mVolumeID = 0;
    DWORD mDirectoryID = 0;
    WORD mBitmap = 0;
    BYTE mPathType = 0;
    WString mPath;
    AFPEAName mAttribute;
};

std::string Text(const WString& text) { return PrintableAFPPath(text); }

// The volume of a request that changes an item; null, having answered,
// when it is not open or clients may not change it.
afp_volume* FindVolumeToChange(afp_command_prologue& command) {
    afp_volume* volume = command.OpenVolume();
    if (volume != nullptr && IsVolumeReadOnlyForClients(volume)) {
        command.Fail(afpVolLocked);
        return nullptr;
    }
    return volume;
}

// FPSetExtAttr and FPRemoveExtAttr find the item and check the attribute
// name alike, and log alike but for the command's name. Each step answers
// the client when it fails.

// The volume, with the item's path read into `r`.
afp_volume* FindItemToChange(afp_session& session, afp_command_prologue& command, bytes::Reader& in, EARequest& r) {
    afp_volume* volume = FindVolumeToChange(command);
    if (volume == nullptr || GetAFPName(r.mPathType, in, r.mPath, eAFPNameField_Path)) {
        return volume;
    }
    QVLOG(AfpSession, Error,
          "(0x%08lx) EASupport: %s() failed to get afp name (path_type = %02X, vol_id = %ld, dir_id = %ld)\n",
          static_cast<unsigned long>(session.GetSessionID()), r.mCommand, static_cast<unsigned>(r.mPathType),
          static_cast<long>(r.mVolumeID), static_cast<long>(r.mDirectoryID));
    command.Fail(afpParmErr);
    return nullptr;
}

bool NameToChangeConverted(afp_session& session, DSIRequest* request, const EARequest& r, eEANameRead named) {
    if (named != eEANameRead_NotConverted) {
        return true;
    }
    QVLOG(AfpSession, Error,
          "(0x%08lx) EASupport: %s() file '%s' - unable to convert EA name from utf8 to utf16 (vol = %d, dir = %ld)\n",
          static_cast<unsigned long>(session.GetSessionID()), r.mCommand, Text(r.mPath).c_str(), r.mVolumeID,
          static_cast<long>(r.mDirectoryID));
    session.send_reply_and_free_request(request, 0, afpParmErr);
    return false;
}

bool NameToChangeNotReserved(afp_session& session, DSIRequest* request, const EARequest& r) {
    if (!afp_session::IsReservedEAName(r.mAttribute.mName)) {
        return true;
    }
    QVLOG(AfpSession, Error,
          "(0x%08lx) EASupport: %s() EA name '%s:%s' - Access is denied to this reserved name. (vol = %d, dir = %ld)\n",
          static_cast<unsigned long>(session.GetSessionID()), r.mCommand, Text(r.mPath).c_str(),
          Text(r.mAttribute.mName).c_str(), r.mVolumeID, static_cast<long>(r.mDirectoryID));
    session.send_reply_and_free_request(request, 0, afpAccessDenied);
    return false;
}

}  // namespace

// Names of the server's own streams, which clients may neither set
// nor remove as extended attributes (compared ignoring case).
bool afp_session::IsReservedEAName(const WString& name) {
    static const char16_t* const kReserved[] = {u"TNWAFP_Mapping", u"TNWAFP_IdIndex", u"TNWAFP_MappingPruned",
                                                u"TNW_JobData",    u"INDEX_NAME",     u":$DATA"};
    const std::u16string folded = ntnames::FoldUtf16(name);
    for (const char16_t* reserved : kReserved) {
        if (folded == ntnames::FoldUtf16(reserved)) {
            return true;
        }
    }
    return false;
}

void afp_session::do_afp_EAGet(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    EARequest r{"do_afp_EAGet"};
    UINT64 offset = 0;
    UINT64 count = 0;
    DWORD maxReply = 0;
    if (!command.Fields(command.ReadVolumeAndFolder() && in.U16BE(&r.mBitmap) && in.U64BE(&offset) &&
                        in.U64BE(&count) && in.U32BE(&maxReply) && in.U8(&r.mPathType))) {
        return;
    }
    r.mVolumeID = command.VolumeID();
    r.mDirectoryID = command.DirectoryID();
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        return;
    }
    if (!GetAFPName(r.mPathType, in, r.mPath, eAFPNameField_Path)) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) EASupport: do_afp_EAGet() failed to get afp name ( path_type = %02X, vol_id = %ld, dir_id = "
              "%ld\n",
              id, static_cast<unsigned>(r.mPathType), static_cast<long>(r.mVolumeID),
              static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    const eEANameRead named = ReadAFPEAName(in, false, &r.mAttribute);
    if (named != eEANameRead_Ok || r.mAttribute.mName.empty()) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) EASupport: do_afp_EAGet() file Name '%s' - unable to convert EA name from utf8 to utf16 (vol "
              "= %d, dir = %ld)\n",
              id, Text(r.mPath).c_str(), r.mVolumeID, static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    if (r.mAttribute.mLength > kMaxAFPEANameLength) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) EASupport: do_afp_EAGet() EA name '%s:%s' - length (%d bytes) is > "
              "MAX_AFP_EA_STREAMNAME_LENGTH (128). (vol = %d, dir = %ld)\n",
              id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), static_cast<int>(r.mAttribute.mLength),
              r.mVolumeID, static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    if (maxReply > kMaxAFPEAReplyLength && !GetServerAllowsLargeEABuffers()) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) EASupport: do_afp_EAGet() EA name '%s:%s' - client reply buffer length (%d bytes) is > "
              "MAX_AFP_EA_REPLY_LENGTH (4096). (vol = %d, dir = %ld\n",
              id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), static_cast<int>(maxReply), r.mVolumeID,
              static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    StCommandCatalogSession catalogSession(*this);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    const AFPResult result = volume->EAGet(catalogSession.Get(), static_cast<LONG>(r.mDirectoryID), r.mPath,
                                           r.mAttribute.mName, out, maxReply, r.mBitmap);
    if (result != afpNoErr) {
        send_reply_and_free_request(request, 0, result);
        return;
    }
    SendReply(this, request, reply, afpNoErr);
}

void afp_session::do_afp_EASet(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    EARequest r{"do_afp_EASet"};
    UINT64 offset = 0;
    if (!command.Fields(command.ReadVolumeAndFolder() && in.U16BE(&r.mBitmap) && in.U64BE(&offset) &&
                        in.U8(&r.mPathType))) {
        return;
    }
    r.mVolumeID = command.VolumeID();
    r.mDirectoryID = command.DirectoryID();
    if (offset != 0) {
        QVLOG(AfpSession, Warn, "ASSERT_LOG(%s) failed...\n", "pEAReq->i64Offset == 0");
    }
    afp_volume* volume = FindItemToChange(*this, command, in, r);
    if (volume == nullptr) {
        return;
    }
    const eEANameRead named = ReadAFPEAName(in, true, &r.mAttribute);
    if (!NameToChangeConverted(*this, request, r, named)) {
        return;
    }
    if (named != eEANameRead_Ok || r.mAttribute.mLength == 0 || r.mAttribute.mLength > kMaxAFPEANameLength) {
        QVLOG(AfpSession, Error,
              "(0x%08lx) EASupport: do_afp_EASet() EA name '%s:%s' - EA name length is invalid (%d) (vol = %d, dir = "
              "%ld)\n",
              id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), static_cast<int>(r.mAttribute.mLength),
              r.mVolumeID, static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    if (!NameToChangeNotReserved(*this, request, r)) {
        return;
    }
    // The data: a 32-bit length and that many bytes, all within the request.
    DWORD dataLength = 0;
    const BYTE* data = nullptr;
    if (!in.U32BE(&dataLength) || !in.Bytes(dataLength, &data)) {
        QVLOG(AfpSession, Error,
              "(0x%08lx) EASupport: do_afp_EASet() EA name '%s:%s' - the data (%lu bytes) runs past the request (vol "
              "= %d, dir = %ld)\n",
              id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), static_cast<unsigned long>(dataLength),
              r.mVolumeID, static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    if (dataLength > LargestReadableEA()) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) EASupport: do_afp_EASet() EA name '%s:%s' - %lu bytes of data are more than a reply can "
              "carry (%lu); refused (vol = %d, dir = %ld)\n",
              id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), static_cast<unsigned long>(dataLength),
              static_cast<unsigned long>(LargestReadableEA()), r.mVolumeID, static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    QVLOG(AfpSession, Info,
          "(0x%08lx) EASupport: do_afp_EASet() EA name '%s:%s' - Setting extended attribute with %d bytes of data "
          "(vol = %d, dir = %ld)\n",
          id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), static_cast<int>(dataLength), r.mVolumeID,
          static_cast<long>(r.mDirectoryID));
    StCommandCatalogSession catalogSession(*this);
    const AFPResult result = volume->EASet(catalogSession.Get(), static_cast<LONG>(r.mDirectoryID), r.mPath,
                                           r.mAttribute.mName, data, dataLength);
    send_reply_and_free_request(request, 0, result);
}

void afp_session::do_afp_EARemove(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    EARequest r{"do_afp_EARemove"};
    if (!command.Fields(command.ReadVolumeAndFolder() && in.U16BE(&r.mBitmap) && in.U8(&r.mPathType))) {
        return;
    }
    r.mVolumeID = command.VolumeID();
    r.mDirectoryID = command.DirectoryID();
    afp_volume* volume = FindItemToChange(*this, command, in, r);
    if (volume == nullptr) {
        return;
    }
    const eEANameRead named = ReadAFPEAName(in, true, &r.mAttribute);
    if (r.mAttribute.mLengthWasZero) {
        QVLOG(AfpSession, Debug,
              "(0x%08lx) EASupport: do_afp_EARemove() EA name '%s:%s' - Apple AFP bug 5453361 - AttrNameLength was "
              "zero and had to be calculated. (vol = %d, dir = %ld )\n",
              id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), r.mVolumeID,
              static_cast<long>(r.mDirectoryID));
    }
    if (!NameToChangeConverted(*this, request, r, named)) {
        return;
    }
    if (named != eEANameRead_Ok || r.mAttribute.mLength == 0 || r.mAttribute.mLength > kMaxAFPEANameLength) {
        QVLOG(AfpSession, Error,
              "(0x%08lx) EASupport: do_afp_EARemove() EA name '%s:%s' - length is invalid (%d). (vol = %d, dir = "
              "%ld)\n",
              id, Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), static_cast<int>(r.mAttribute.mLength),
              r.mVolumeID, static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    if (!NameToChangeNotReserved(*this, request, r)) {
        return;
    }
    QVLOG(AfpSession, Info,
          "(0x%08lx) EASupport: do_afp_EARemove() EA name '%s:%s' - removing this EA. (vol = %d, dir = %ld)\n", id,
          Text(r.mPath).c_str(), Text(r.mAttribute.mName).c_str(), r.mVolumeID, static_cast<long>(r.mDirectoryID));
    StCommandCatalogSession catalogSession(*this);
    const AFPResult result =
        volume->EARemove(catalogSession.Get(), static_cast<LONG>(r.mDirectoryID), r.mPath, r.mAttribute.mName);
    send_reply_and_free_request(request, 0, result);
}

void afp_session::do_afp_EAList(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    EARequest r{"do_afp_EAList"};
    WORD requestedCount = 0;
    DWORD startIndex = 0;
    DWORD maxReply = 0;
    if (!command.Fields(command.ReadVolumeAndFolder() && in.U16BE(&r.mBitmap) && in.U16BE(&requestedCount) &&
                        in.U32BE(&startIndex) && in.U32BE(&maxReply) && in.U8(&r.mPathType))) {
        return;
    }
    r.mVolumeID = command.VolumeID();
    r.mDirectoryID = command.DirectoryID();
    if (startIndex != 0) {
        QVLOG(AfpSession, Warn, "ASSERT_LOG(%s) failed...\n", "pEAReq->lStartIndex == 0");
    }
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        return;
    }
    if (!GetAFPName(r.mPathType, in, r.mPath, eAFPNameField_Path)) {
        QVLOG(AfpSession, Error,
              "(0x%08lx) EASupport: do_afp_EAList() failed to get afp name ( path_type = %02X, vol = %ld, dir = "
              "%ld)\n",
              id, static_cast<unsigned>(r.mPathType), static_cast<long>(r.mVolumeID),
              static_cast<long>(r.mDirectoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    QVLOG(AfpSession, Info,
          "(0x%08lx) EASupport: do_afp_EAList() file '%s' - performing vol->EAList (vol = %ld, dir = %ld)\n", id,
          Text(r.mPath).c_str(), static_cast<long>(r.mVolumeID), static_cast<long>(r.mDirectoryID));
    StCommandCatalogSession catalogSession(*this);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    const AFPResult result =
        volume->EAList(catalogSession.Get(), static_cast<LONG>(r.mDirectoryID), r.mPath, out, maxReply, r.mBitmap);
    if (result != afpNoErr) {
        send_reply_and_free_request(request, 0, result);
        return;
    }
    SendReply(this, request, reply, afpNoErr);
}

// FPSyncDir: the folder's entries reach the disk (fsync of the folder);
// on the session's Time Machine backup volume the quota learns the
// backup folder FPSyncFork found.
void afp_session::do_afp_commitTMVDir(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    if (!command.Fields(command.ReadVolumeAndFolder())) {
        return;
    }
    const WORD volumeID = command.VolumeID();
    const DWORD directoryID = command.DirectoryID();
    if (IsDebugLevelEnabled(eDebugCategory_TMSV, eDebugLevel_Debug) ||
        IsDebugLevelEnabled(eDebugCategory_AfpSession, eDebugLevel_Debug)) {
        LogTMSVDebug(
            "\t(0x%08lx) do_afp_commitTMVDir: request to commit Time Machine directory data to disk platter (vol = "
            "%d, dir = %ld)\n",
            id, volumeID, static_cast<long>(directoryID));
    }
    afp_volume* volume = FindVolumeToChange(command);
    if (volume == nullptr) {
        return;
    }
    if (mTimeMachine.mTMBackupFolderState == 1) {
        if (volume == mTimeMachine.mTMBackupVolume) {
            mTimeMachine.UpdateQuota(volume, GetLogAndAdminUserName());
        } else if (mTimeMachine.mTMBackupVolume != nullptr) {
            QVLOG(TMSV, Debug, "(0x%08lx) do_afp_commitTMVDir: Backup on vol TMSVOL%08lX but committing data on volume "
                         "TMSVOL%08lX. Ignore.\n",
                         id, static_cast<unsigned long>(mTimeMachine.mTMBackupVolume->GetLogIdentity()),
                         static_cast<unsigned long>(volume->GetLogIdentity()));
        }
    }
    const AFPResult result = volume->SyncFolder(static_cast<LONG>(directoryID));
    send_reply_and_free_request(request, 0, result);
}

void afp_time_machine_backup::UpdateQuota(afp_volume* volume, const WString& userName) {
    if (mTMBackupFolderState != 1 || mTMUpdateQuota == 0 || volume != mTMBackupVolume) {
        return;
    }
    volume->UpdateTMSupportedVolumeMap(userName, mTMBackupFolder);
    mTMUpdateQuota = 0;
}

// FPSyncFork: the fork's data reach the disk; on a Time Machine volume
// with quotas the session remembers the backup folder holding the fork.
void afp_session::do_afp_commitTMVFork(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    const bool ok = command.ReadForkRefNum();
    const WORD refNum = command.ForkRefNum();
    QVLOG(TMSV, Spew,
          "(0x%08lx) do_afp_commitTMVFork: request to commit Time Machine fork data to disk platter (fork ref = %d)\n",
          id, static_cast<int>(refNum));
    afp_fork* fork = command.OpenFork(ok);
    if (fork == nullptr) {
        return;
    }
    auto* volume = dynamic_cast<afp_volume*>(fork->GetVolume());
    if (volume != nullptr && volume->GetTimeMachine().IsQuotaVolume()) {
        if (volume != mTimeMachine.mTMBackupVolume || mTimeMachine.mTMBackupFolderState != 1) {
            QVLOG(TMSV, Debug, "\t(0x%08lx) do_afp_commitTMVFork: Setting backup volume from TMSVOL%08lX to TMSVOL%08lX.\n",
                         id,
                         static_cast<unsigned long>(mTimeMachine.mTMBackupVolume != nullptr
                                                        ? mTimeMachine.mTMBackupVolume->GetLogIdentity()
                                                        : 0),
                         static_cast<unsigned long>(volume->GetLogIdentity()));
            mTimeMachine.mTMBackupVolume = volume;
            mTimeMachine.mTMBackupFolderState = 0;
            const std::string user = Utf16ToUtf8(GetLogAndAdminUserName());
            if (volume->GetBackupFolderFromPath(fork->GetPath(), &mTimeMachine.mTMBackupFolder)) {
                mTimeMachine.mTMBackupFolderState = 1;
                QVLOG(TMSV, Debug, "\t(0x%08lx) do_afp_commitTMVFork: User Time Machine %s is performing backup in folder %s\n",
                             id, user.c_str(), Utf16ToUtf8(mTimeMachine.mTMBackupFolder).c_str());
            } else {
                QVLOG(TMSV, Debug, "\t(0x%08lx) do_afp_commitTMVFork: Failed to get backup folder from path %s for user %s\n",
                             id, Utf16ToUtf8(fork->GetPath()).c_str(), user.c_str());
            }
        }
        mTimeMachine.mTMUpdateQuota = 1;
    }
    // The data reach the disk before the client hears they are safe.
    send_reply_and_free_request(request, 0, fork->Flush());
}

// FPSpotlightRPC: answered as not implemented until the Spotlight
// server is part of the service.
void afp_session::do_afp_spotlight(DSIRequest* request) {
    afp_command_prologue prologue(*this, request);
    bytes::Reader& in = prologue.In();
    DWORD first = 0;
    DWORD command = 0;
    DWORD last = 0;
    if (!prologue.ReadVolumeID() || !in.U32BE(&first) || !in.U32BE(&command) || !in.U32BE(&last)) {
        do_unimplemented_command(request);
        return;
    }
    if (command < kSpotlightFirstCommand || command > kSpotlightLastCommand) {
        QVLOG(SpotlightSearch, Warn,
              "afp_session::do_afp_spotlight() received unexpected Spotlight command [%ld],  will return unimplemented "
              "command to the client, (0x%08lx) sessionID, user is '%s'\n",
              static_cast<long>(command), static_cast<unsigned long>(mSessionID),
              Utf16ToUtf8(mLogin->GetLogAndAdminUserName()).c_str());
    }
    // The Spotlight server answers commands 1 to 3 once it is part of the
    // service; until then every command is not implemented (afpParmErr).
    do_unimplemented_command(request);
}
