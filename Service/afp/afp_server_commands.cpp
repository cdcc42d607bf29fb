// The server and user commands of a session: FPGetSrvrParms, FPLogout,
// FPZzzz, FPGetUserInfo, FPMapID, FPMapName and FPGetSrvrMsg.
//
// Each handler reads its request through a bounded reader over the
// request's own length (a short request is answered afpParmErr) and
// writes its reply over the request's payload, from offset 0.
#include "Service/afp/afp_session.h"

#include "Service/afp/afp_command_prologue.h"

#include "Common/TimingWheel.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_map_commands.h"
#include "Service/volumes/volume_server_parms.h"

#include <algorithm>
#include <cstring>

namespace {

// do_afp_getuserinfo refuses a request without this bit with afpParmErr, so a client can ask only
// about the session's own user.
constexpr BYTE kThisUserFlag = 0x01;
constexpr WORD kUserInfoUserID = 0x0001;
constexpr WORD kUserInfoGroupID = 0x0002;
constexpr WORD kUserInfoUUID = 0x0004;
constexpr WORD kServerMessageUTF8 = 0x0002;
constexpr WORD kMessageType_Login = 0;
constexpr WORD kMessageType_Server = 1;
constexpr std::size_t kMacRomanMessageLimit = 199;

}  // namespace

// Sessions with a client connected: every session but those waiting
// for a reconnect.
DWORD afp_session::GetNumConnectedSessions() {
    // The two counters are read one after the other, not as one snapshot, so waiting can briefly
    // exceed total. The unsigned subtraction would then wrap: 2 in total and 3 waiting would give
    // 4294967295, where the guard gives 0.
    const DWORD total = GetGlobalPerformanceCounter32(ePerfCounter_UsersTotal);
    const DWORD waiting = GetGlobalPerformanceCounter32(ePerfCounter_UsersWaitingForReconnect);
    return total > waiting ? total - waiting : 0;
}

void afp_session::do_afp_getsrvrparms(DSIRequest* request) {
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U32BE(static_cast<DWORD>(GetCurrentAFPTime(mLogin->IsAFP3())));
    const afp_catalog_session view(*this);
    WriteVolumeListForServerParms(out, &view, mLogin->IsGuest());
    SendReply(this, request, reply, afpNoErr);
}

void afp_session::do_afp_logout(DSIRequest* request) {
    // The connection stays: later commands meet the login gate.
    QVLOG(AfpSession, Info, "(0x%08lx) User %s logged out. IP %s\n", static_cast<unsigned long>(mSessionID),
          Utf16ToUtf8(mLogin->GetLogAndAdminUserName()).c_str(), mClientAddressText.c_str());
    // Set before the reply goes out: a client may send its next command as soon as it has the
    // answer, and that command must already find the session logged out.
    mLogin->SetLoggedOut(true);
    send_reply_and_free_request(request, 0, afpNoErr);
}

void afp_session::do_afp_zzzz(DSIRequest* request) {
    // The dispatcher has marked the session asleep; its next command wakes
    // it. The flags say nothing the server acts on.
    QVLOG(AfpSession, Debug, "(0x%08lx) client is going to sleep\n", static_cast<unsigned long>(mSessionID));
    send_reply_and_free_request(request, 0, afpNoErr);
}

void afp_session::do_afp_getuserinfo(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    // The user ID is read only to reach the bitmap behind it; the answer comes from mLogin,
    // whatever ID was sent.
    DWORD userID = 0;
    WORD bitmap = 0;
    if (!command.Fields(in.U32BE(&userID) && in.U16BE(&bitmap))) {
        return;
    }
    const BYTE flags = command.Flag();
    if ((flags & kThisUserFlag) == 0 || bitmap == 0) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    // The three known bits add up to 7, and any higher bit alone is worth at least 8, so one
    // comparison finds unknown bits: 0x0005 passes, 0x0008 and 0x0009 are refused.
    if (bitmap > (kUserInfoUserID | kUserInfoGroupID | kUserInfoUUID)) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    AFPUUID uuid = mLogin->GetUserUUID();
    if ((bitmap & kUserInfoUUID) != 0) {
        bool haveUUID = false;
        if (GetSupportUUIDsAndACLs()) {
            // The UUID the login already holds is preferred; only when it is unset is one looked
            // up from a valid SID. The lookup fills the local copy, so the login's own value stays
            // as it was.
            haveUUID = IsUUIDSet(uuid) ||
                       (IsValidSid(mLogin->GetUserSID()) && GetUUIDFromSID(mLogin->GetUserSID(), &uuid) && IsUUIDSet(uuid));
        }
        if (!haveUUID) {
            // A missing UUID is no error: its bit is dropped, and the reply starts with the bitmap
            // so the client knows which fields follow. Asked for 0x0007 without a UUID, the reply
            // is 0x0003 and two IDs, 10 bytes.
            bitmap &= static_cast<WORD>(~kUserInfoUUID);
        }
    }
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U16BE(bitmap);
    if ((bitmap & kUserInfoUserID) != 0) {
        out.U32BE(mLogin->GetUserID());
    }
    if ((bitmap & kUserInfoGroupID) != 0) {
        out.U32BE(mLogin->GetGroupID());
    }
    if ((bitmap & kUserInfoUUID) != 0) {
        BYTE network[16];
        UUIDHostToNetwork(network, uuid.data());
        out.Bytes(network, sizeof network);
    }
    SendReply(this, request, reply, afpNoErr);
}

void afp_session::do_afp_mapid(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    if (!command.Fields(true)) {
        return;
    }
    const BYTE subfunction = command.Flag();
    std::vector<BYTE> reply;
    AFPResult result = afpNoErr;
    // What the ID looks like depends on the subfunction, so no field is read here: the mapper gets
    // the unread rest of the request with its length and must stay within it.
    AFP_MapIDToName(subfunction, in.Cursor(), in.Remaining(), &reply, &result);
    if (result != afpNoErr) {
        reply.clear();
    }
    SendReply(this, request, reply, result);
}

void afp_session::do_afp_mapname(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    if (!command.Fields(true)) {
        return;
    }
    const BYTE subfunction = command.Flag();
    // Subfunctions 1, 2, 5 and 6 carry a UTF-8 name with a 2-byte length,
    // the others a Mac Roman name with a length byte.
    const bool longLength = subfunction == 1 || subfunction == 2 || subfunction == 5 || subfunction == 6;
    WORD nameLength = 0;
    BYTE shortLength = 0;
    const BYTE* name = nullptr;
    const bool read = longLength ? in.U16BE(&nameLength) : in.U8(&shortLength);
    if (!longLength) {
        nameLength = shortLength;
    }
    // in.Bytes sets name to point into the request rather than copying it. The reply later
    // overwrites that payload, so it is built in a vector of its own and name is not used once
    // SendReply has been called.
    if (!read || !in.Bytes(nameLength, &name)) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    std::vector<BYTE> reply;
    AFPResult result = afpNoErr;
    AFPMapNameToID(subfunction, name, nameLength, &reply, &result);
    if (result != afpNoErr) {
        reply.clear();
    } else if (reply.size() == sizeof(DWORD)) {
        // Four bytes are a numeric ID, put together big-endian for the log only: 00 00 01 F5 is
        // logged as 501. Replies of another size go out unlogged.
        const DWORD id = (static_cast<DWORD>(reply[0]) << 24) | (static_cast<DWORD>(reply[1]) << 16) |
                         (static_cast<DWORD>(reply[2]) << 8) | reply[3];
        QVLOG(AfpSession, Debug, "\t(0x%08lx) maps to %ld (0x%08lX)\n", static_cast<unsigned long>(mSessionID),
              static_cast<long>(id), static_cast<unsigned long>(id));
    }
    SendReply(this, request, reply, result);
}

void afp_session::do_afp_getsrvrmsg(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    WORD messageType = 0;
    WORD messageBitmap = 0;
    if (!command.Fields(in.U16BE(&messageType) && in.U16BE(&messageBitmap))) {
        return;
    }
    if (messageType != kMessageType_Login && messageType != kMessageType_Server) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    // Both types are answered from the same text: the login message while
    // it is pending, else a message the server posted to the session.
    WString text;
    // A message posted to the session goes out alone. The login message, or no message at all, is
    // followed by the suspend announcement and the password notice.
    bool appendNotices = true;
    if (mLogin->IsPasswordWarningPending()) {
        text = GetLoginMsgW();
        // Clearing the flag makes the login message a one-time answer. A message posted meanwhile
        // is left in place, and the client's next request takes it from the other branch.
        mLogin->SetPasswordWarningPending(false);
        // The ping that announces it re-arms itself only while the
        // message is pending; stopped here, it stays quiet.
        if (mTimers.mLogonPingTimer != nullptr) {
            mTimers.mLogonPingTimer->Unprime();
        }
    } else {
        std::lock_guard<std::mutex> lock(mServerMessageLock);
        if (!m_server_message.empty()) {
            // text is still empty here, so the swap both takes the message and empties the member:
            // a posted message is handed out once. The lock keeps a posting thread from changing
            // it halfway.
            text.swap(m_server_message);
            appendNotices = false;
        }
    }
    if (appendNotices) {
        GetScheduledSuspend().AppendAnnouncement(&text);
        if (mLogin->WarnsOfPasswordExpiration()) {
            if (!text.empty()) {
                text += u"\r";
            }
            text += GetPasswordExpirationMessage();
            // Told now; told again after the reminder interval.
            ArmPasswordExpirationWarningTimer(GetPasswordExpirationReminderInterval());
        }
    }

    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U16BE(messageType);
    out.U16BE(messageBitmap);
    if ((messageBitmap & kServerMessageUTF8) != 0) {
        std::string utf8;
        if (!ConvertUTF16toUTF8(text.data(), text.size(), utf8)) {
            QVLOG(AfpSession, Warn, "afp_session::do_afp_getsrvrmsg - ConvertUTF16toUTF8 failed for string '%s'.\n",
                  utf8.c_str());
        }
        const DWORD quantum = m_attention_quantum.load();
        if (quantum <= 199) {
            QVLOG(AfpSession, Info, "(0x%08lx) m_attention_quantum is %d, which is <= 199 - strange.\n", id,
                  static_cast<int>(quantum));
        }
        // The shortest of three limits wins: 300 bytes of text go out whole under a quantum of
        // 1024 and are cut to 128 under one of 128. The 0xFFFF keeps the cast to WORD from
        // wrapping.
        const std::size_t length = std::min<std::size_t>({utf8.size(), quantum, 0xFFFF});
        out.U16BE(static_cast<WORD>(length));
        out.Bytes(utf8.data(), length);
    } else {
        std::string macRoman;
        // Each UTF-16 unit becomes one byte, so stopping at 199 keeps the text within what the
        // length byte of a Pascal string can state.
        for (const char16_t unit : text) {
            if (macRoman.size() == kMacRomanMessageLimit) {
                break;
            }
            macRoman.push_back(static_cast<char>(UnicodeToMacRomanByte(unit)));
        }
        out.PascalString(macRoman.data(), macRoman.size());
    }
    SendReply(this, request, reply, afpNoErr);
}
