// The access-control commands: FPAccess (may a user do this to an item?),
// FPGetACL and FPSetACL (the item's access-control list in the client's
// form), through the volume and the security mapping.
//
// FPAccess for the logged-in user checks with the session's own token;
// for anyone else the account behind the UUID is looked up and its token
// made (never the service's identity: a UUID with no account behind it is
// refused). The check runs as the service, which may read every item's
// security, and the thread acts as the session's user again afterwards.
//
// FPGetACL and FPSetACL carry the UUID of the owner and group only in the
// requests; the server neither reports nor applies them (ownership stays
// with the file system's accounts). A volume without ACLs reports an
// empty list and accepts any change without making it.
//
// Every request is read within its length; errors carry no data.
#include "Service/afp/afp_session.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_node_command_helpers.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/IdentityMap.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_acl_format.h"
#include "Service/security/sid_helpers.h"
#include "Service/volumes/afp_volume.h"
#include "platform/accounts.h"
#include "platform/logon.h"
#include "platform/token.h"

#include <cstring>

namespace {

// FPGetACL / FPSetACL bitmap bits.
constexpr WORD kFileSec_UUID = 0x0001;
constexpr WORD kFileSec_GroupUUID = 0x0002;
constexpr WORD kFileSec_ACL = 0x0004;
constexpr WORD kFileSec_Inherit = 0x0010;
constexpr WORD kGetACLKnownBits = 0x001F;

// The catalog's view of another user than the session's: the checks see
// that user's token. Everything else of the session stays out of it.
class OtherUserCatalogView final : public catalog_session {
public:
    OtherUserCatalogView(const catalog_session& session, TokenRef token)
        : mSession(session), mToken(std::move(token)) {}
    bool IsAFP3() const override { return mSession.IsAFP3(); }
    CatalogUser GetCatalogUser() const override { return CatalogUser(); }
    TokenRef GetAccessToken() const override { return mToken; }
    DWORD GetSessionIdentifier() const override { return mSession.GetSessionIdentifier(); }
    bool GetUserHomeDirectoryInVolume(const catalog_volume*, WString*) const override { return false; }

private:
    const catalog_session& mSession;
    TokenRef mToken;
};

// The token of the account a SID names; null when it names none (a group,
// an unknown SID).
TokenRef TokenForAccountSid(const Sid& sid) {
    WString name;
    WString domain;
    SID_NAME_USE use{};
    if (LookupAccountSidW(sid, &name, &domain, &use) != 0 || name.empty()) {
        return nullptr;
    }
    TokenRef token;
    if (GetTokenForAccount(Utf16ToUtf8(name), &token) != 0) {
        return nullptr;
    }
    return token;
}

std::string UUIDText(const AFPUUID& uuid) { return FormatUUIDString(uuid.data()); }

// An ACL as the client and the catalog exchange it: entry count, flags,
// then 24-byte entries (UUID, flags, rights). The catalog keeps UUIDs in
// host order, the wire in network order; each whole entry's UUID is
// turned in place (a trailing partial entry is left for the parser to
// refuse).
constexpr std::size_t kACLHeaderSize = 8;
constexpr std::size_t kACLEntrySize = 24;
void TurnACLUUIDs(BYTE* acl, std::size_t length, bool toHost) {
    for (std::size_t at = kACLHeaderSize; at + kACLEntrySize <= length; at += kACLEntrySize) {
        if (toHost) {
            UUIDNetworkToHost(acl + at, acl + at);
        } else {
            UUIDHostToNetwork(acl + at, acl + at);
        }
    }
}

}  // namespace

void afp_session::do_afp_access(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    WORD bitmap = 0;
    AFPUUID wireUUID{};
    DWORD requested = 0;
    BYTE pathType = 0;
    if (!command.Fields(command.ReadVolumeAndFolder() && in.U16BE(&bitmap) &&
                        in.Copy(wireUUID.data(), wireUUID.size()) && in.U32BE(&requested) && in.U8(&pathType))) {
        return;
    }
    const WORD volumeID = command.VolumeID();
    const DWORD directoryID = command.DirectoryID();
    AFPResult result = afpNoErr;
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        QVLOG(AfpSession, Info,
              "do_afp_access: (0x%08lx)  request on non-open volume id (id = %ld, dir = %ld, err = %ld)\n", id,
              static_cast<long>(volumeID), static_cast<long>(directoryID), static_cast<long>(afpParmErr));
        return;
    }
    AFPUUID uuid{};
    UUIDNetworkToHost(uuid.data(), wireUUID.data());
    WString name;
    if (!GetAFPName(pathType, in, name, eAFPNameField_Path) || name.empty()) {
        QVLOG(AfpSession, Warn,
              "FPAccess: (0x%08lx) failed to get afp name or name is empty ( path_type = %02X, vol_id = %ld, dir_id = "
              "%ld\n",
              id, static_cast<unsigned>(pathType), static_cast<long>(volumeID), static_cast<long>(directoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    const DWORD afpID = GetIDFromUUID(uuid);

    // Who asks: the session's user, or the account behind the UUID.
    AFPUUID sessionUUID = mLogin->GetUserUUID();
    if (!IsUUIDSet(sessionUUID) && IsValidSid(mLogin->GetUserSID())) {
        GetUUIDFromSID(mLogin->GetUserSID(), &sessionUUID);
    }
    const TokenRef sessionToken = mLogin->GetImpersonationToken();
    TokenRef token;
    if (IsUUIDSet(sessionUUID) && uuid == sessionUUID) {
        token = sessionToken;
    } else {
        QVLOG(AfpSession, Debug, "doing FPAccess for someone other than the logged in session\n");
        Sid sid;
        WORD type = kIdentityType_User;
        if (!GetSIDFromUUID(uuid, &sid, &type)) {
            QVLOG(AfpSession, Debug, "FPAccess: (0x%08lx) Unable to get SID for UUID %s\n", id, UUIDText(uuid).c_str());
            send_reply_and_free_request(request, 0, afpAccessDenied);
            return;
        }
        token = TokenForAccountSid(sid);
    }
    if (!token) {
        // No identity to check as; the service's own would allow anything.
        QVLOG(AfpSession, Debug, "FPAccess: (0x%08lx) no account to check for UUID %s (id %lu)\n", id,
              UUIDText(uuid).c_str(), static_cast<unsigned long>(afpID));
        send_reply_and_free_request(request, 0, afpAccessDenied);
        return;
    }
    const ACCESS_MASK desired = ConvertAFPRightsToWinAccessMask(requested);
    QVLOG(AfpSession, Debug,
          "\t(0x%08lx) FPAccess (vol = %d, dir = %ld, name = '%s', uuid = %s, id = %lu, rights = 0x%08lx, mask = "
          "0x%08lx)\n",
          id, volumeID, static_cast<long>(directoryID), PrintableAFPPath(name).c_str(), UUIDText(uuid).c_str(),
          static_cast<unsigned long>(afpID), static_cast<unsigned long>(requested),
          static_cast<unsigned long>(desired));

    StCommandCatalogSession catalogSession(*this);
    OtherUserCatalogView asked(*catalogSession.Get(), token);
    if (GetThreadToken() && !RevertToSelf()) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) RevertToSelf failed in do_afp_access(%ld)\n", id,
              static_cast<long>(GetLastError()));
    }
    result = volume->IsPathAccessAllowed(&asked, static_cast<LONG>(directoryID), name, desired);
    if (sessionToken && !ImpersonateToken(sessionToken)) {
        QVLOG(AfpSession, Warn, "(0x%08lx) ImpersonateLoggedOnUser failed in do_afp_access (%ld)\n", id,
              static_cast<long>(GetLastError()));
    }
    send_reply_and_free_request(request, 0, result);
}

void afp_session::do_afp_getacl(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    WORD bitmap = 0;
    DWORD maxReplySize = 0;
    BYTE pathType = 0;
    if (!command.Fields(command.ReadVolumeAndFolder() && in.U16BE(&bitmap) && in.U32BE(&maxReplySize) &&
                        in.U8(&pathType))) {
        return;
    }
    const WORD volumeID = command.VolumeID();
    const DWORD directoryID = command.DirectoryID();
    if ((bitmap & ~kGetACLKnownBits) != 0) {
        QVLOG(AfpSession, Warn, "ASSERT_LOG(%s) failed...\n", "(getAclReq->bitmap & 0xFFE0) == 0");
    }
    if (maxReplySize != 0) {
        QVLOG(AfpSession, Warn, "ASSERT_LOG(%s) failed...\n", "getAclReq->maxReplySize == 0");
    }
    AFPResult result = afpNoErr;
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        QVLOG(AfpSession, Info,
              "do_afp_getacl: (0x%08lx)  request on non-open volume id (id = %ld, dir = %ld, err = %ld)\n", id,
              static_cast<long>(volumeID), static_cast<long>(directoryID), static_cast<long>(afpParmErr));
        return;
    }
    if (!GetSupportUNIXPermissions()) {
        QVLOG(AfpSession, Warn,
              "do_afp_getacl: (0x%08lx) FPGetACL request received and UNIX permissions not supported. vol_id = %ld\n",
              id, static_cast<long>(volumeID));
        send_reply_and_free_request(request, 0, afpCallNotSupported);
        return;
    }
    WString name;
    if (!GetAFPName(pathType, in, name, eAFPNameField_Path) || name.empty()) {
        QVLOG(AfpSession, Warn,
              "do_afp_getacl: (0x%08lx) failed to get afp name or name is empty. path_type = %02X, vol_id = %ld, "
              "dir_id = %ld\n",
              id, static_cast<unsigned>(pathType), static_cast<long>(volumeID), static_cast<long>(directoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U16BE(kFileSec_ACL);
    if (volume->EnablesACLs() || GetSupportACLs()) {
        StCommandCatalogSession catalogSession(*this);
        result = volume->GetACL(catalogSession.Get(), static_cast<LONG>(directoryID), name, out);
        if (result != afpNoErr) {
            QVLOG(AfpSession, Warn,
                  "do_afp_getacl: (0x%08lx) failed to get ACL. Error: %d path_type = %02X, vol_id = %ld, dir_id = "
                  "%ld\n",
                  id, static_cast<int>(result), static_cast<unsigned>(pathType), static_cast<long>(volumeID),
                  static_cast<long>(directoryID));
            send_reply_and_free_request(request, 0, result);
            return;
        }
        TurnACLUUIDs(reply.data() + 2, reply.size() - 2, false);
    } else {
        // No ACLs on this volume: a list with no entries and no flags.
        out.U32BE(0);
        out.U32BE(0);
    }
    SendReply(this, request, reply, afpNoErr);
}

void afp_session::do_afp_setacl(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    WORD bitmap = 0;
    BYTE pathType = 0;
    if (!command.Fields(command.ReadVolumeAndFolder() && in.U16BE(&bitmap) && in.U8(&pathType))) {
        return;
    }
    const WORD volumeID = command.VolumeID();
    const DWORD directoryID = command.DirectoryID();
    AFPResult result = afpNoErr;
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        QVLOG(AfpSession, Info,
              "do_afp_setacl: (0x%08lx) request on non-open volume id (id = %ld, dir = %ld, err = %ld)\n", id,
              static_cast<long>(volumeID), static_cast<long>(directoryID), static_cast<long>(afpParmErr));
        return;
    }
    if (!volume->EnablesACLs() && !GetSupportACLs()) {
        QVLOG(AfpSession, Info,
              "do_afp_setacl: (0x%08lx) FPSetACL request received for volume not supporting ACLs. vol_id = %ld\n", id,
              static_cast<long>(volumeID));
        send_reply_and_free_request(request, 0, afpNoErr);
        return;
    }
    WString name;
    if (!GetAFPName(pathType, in, name, eAFPNameField_Path) || name.empty()) {
        QVLOG(AfpSession, Warn,
              "do_afp_setacl: (0x%08lx) failed to get afp name or name is empty ( path_type = %02X, vol_id = %ld, "
              "dir_id = %ld\n",
              id, static_cast<unsigned>(pathType), static_cast<long>(volumeID), static_cast<long>(directoryID));
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    if (in.Offset() % 2 != 0 && !in.Skip(1)) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    // The owner and group are not changed through AFP; a UUID that names
    // one is noted.
    for (const WORD bit : {kFileSec_UUID, kFileSec_GroupUUID}) {
        if ((bitmap & bit) == 0) {
            continue;
        }
        AFPUUID uuid{};
        if (!in.Copy(uuid.data(), uuid.size())) {
            send_reply_and_free_request(request, 0, afpParmErr);
            return;
        }
        if (uuid[0] == 0 && uuid[1] == 0 && uuid[2] == 0 && uuid[3] == 0) {
            continue;
        }
        if (bit == kFileSec_UUID) {
            QVLOG(AfpSecurityACL, Warn, "do_afp_setacl found owner UUID not zero. UUID: %s\n", UUIDText(uuid).c_str());
        } else {
            QVLOG(AfpSecurityACL, Warn, "do_afp_setacl found group UUID not zero. UUID: %s\n", UUIDText(uuid).c_str());
        }
    }
    if ((bitmap & kFileSec_ACL) == 0) {
        // Nothing but the owner or group was sent: nothing to apply.
        send_reply_and_free_request(request, 0, afpNoErr);
        return;
    }
    const std::size_t aclLength = in.Remaining();
    const BYTE* acl = nullptr;
    if (!in.Bytes(aclLength, &acl)) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    std::vector<BYTE> hostACL(acl, acl + aclLength);
    TurnACLUUIDs(hostACL.data(), hostACL.size(), true);
    StCommandCatalogSession catalogSession(*this);
    result = volume->SetACL(catalogSession.Get(), static_cast<LONG>(directoryID), name, hostACL.data(),
                            hostACL.size(), (bitmap & kFileSec_Inherit) != 0);
    send_reply_and_free_request(request, 0, result);
}
