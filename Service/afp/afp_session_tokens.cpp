// Session tokens and the reconnect hand-over: FPGetSessionToken (the plain
// token, the token ID a client registers in the session map, the Recon1
// credentials and the Kerberos session key) and FPDisconnectOldSession,
// which has the old session of the same user shut down and waits while its
// clean-up moves its open volumes, open forks and per-user counters here.
//
// Requests are read within their length: a token or ID whose length points
// past the request is refused with afpParmErr. Before a hand-over the
// account must still be allowed to log on (PAM's account management): a
// session that took its token over without a password does not carry on
// as a user the system has since disabled.
#include "Service/afp/afp_session.h"

#include "Service/afp/afp_command_prologue.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Common/unicode_compare.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/dsi_protocol.h"
#include "Service/catalog/afp_fork.h"
#include "Service/foundation/Performance/PerformanceCounter32.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr DWORD kAssetsTransferWaitMs = 120000;
constexpr WORD kTokenType_Recon1Login = 5;
constexpr WORD kTokenType_Recon1Refresh = 7;
constexpr WORD kTokenType_KerberosSessionKey = 8;
// Type 8 as a client that swapped its bytes sends it.
constexpr WORD kTokenType_SwappedKerberos = 2048;

std::string TokenBytes(const std::string& id) {
    std::string text;
    char item[8];
    for (unsigned char c : id) {
        std::snprintf(item, sizeof item, "0x%02lX ", static_cast<unsigned long>(c));
        text += item;
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// FPGetSessionToken

void afp_session::do_afp_getsessiontoken(DSIRequest* request) {
    const unsigned long id = mSessionID;
    afp_command_prologue command(*this, request);
    bytes::Reader& reader = command.In();
    WORD type = 0;
    if (!command.Fields(reader.U16BE(&type))) {
        return;
    }
    QVLOG(AfpSession, Debug, "(0x%08lx) do_afp_getsessiontoken - processing type %ld.\n", id, static_cast<long>(type));
    const bool reconnect = GetServerSupportsAFP3Reconnect();
    std::vector<BYTE> reply;
    AFPResult result = afpNoErr;
    SessionTokenRequest token;
    if (type > kTokenType_KerberosSessionKey) {
        if (type == kTokenType_SwappedKerberos) {
            QVLOG(AfpSession, Info,
                  "(0x%08lx) afp_session::GetSessionToken: invalid type %ld - probably a Tiger Intel client logging in "
                  "with Kerberos\n",
                  id, static_cast<long>(type));
        } else {
            QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::GetSessionToken: invalid type %ld\n", id,
                  static_cast<long>(type));
        }
        result = afpParmErr;
    } else if (type < kTokenType_Recon1Login) {
        if (type != 0 && !reconnect) {
            result = afpCallNotSupported;
        } else {
            if (type != 0) {
                DWORD idLength = 0;
                DWORD timestamp = 0;
                const BYTE* idBytes = nullptr;
                const bool withTimestamp = type == 3 || type == 4;
                if (!reader.U32BE(&idLength) || (withTimestamp && !reader.U32BE(&timestamp)) ||
                    !reader.Bytes(idLength, &idBytes)) {
                    QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::GetSessionToken: type %ld is cut short. IP %s\n",
                          id, static_cast<long>(type), mClientAddressText.c_str());
                    result = afpParmErr;
                } else {
                    token.mHasID = true;
                    token.mID.assign(reinterpret_cast<const char*>(idBytes), idLength);
                    token.mHasTimestamp = withTimestamp;
                    token.mTimestamp = timestamp;
                }
            }
            if (result == afpNoErr) {
                bytes::Writer out(&reply);
                out.U32BE(4);
                out.U32BE(mSessionToken);
            }
        }
    } else if (type <= kTokenType_Recon1Refresh) {
        if (!reconnect) {
            QVLOG(AfpSession, Warn,
                  "(0x%08lx) GetSessionToken called with type %d even though reconnect is disabled. IP %s\n", id,
                  static_cast<int>(type), mClientAddressText.c_str());
            result = afpCallNotSupported;
        } else {
            result = mLogin->IssueReconnectCredential(type, reader, mSessionID, &reply, &token);
        }
    } else {
        result = mLogin->IssueKerberosSessionKey(&reply);
    }
    if (result != afpNoErr) {
        reply.clear();
    }

    // The ID is registered before the reply goes: a client that has the
    // reply may at once register the same ID from another session, which
    // must then find this one in the map, not be ended by it.
    if (result == afpNoErr && reconnect && token.mHasID) {
        QVLOG(AfpSession, Debug, "(0x%08lx) do_afp_getsessiontoken - removing old sessions.\n", id);
        const INT64 timestamp = token.mHasTimestamp ? static_cast<INT64>(token.mTimestamp) : -1;
        const WString& user = mLogin->GetLogAndAdminUserName();
        WithSessionMapLocked([&](std::multimap<std::string, afp_session*>& map) {
            if (GetServerDisconnectsSessionsInGetSessionToken()) {
                auto range = map.equal_range(token.mID);
                for (auto it = range.first; it != range.second;) {
                    afp_session* other = it->second;
                    const bool differentTime = !token.mHasTimestamp || timestamp != other->mReconnect.mTimestamp;
                    const bool ghost = !differentTime && GetServerDisconnectsGhostedUsers() &&
                                       other->GetStatus() == kSessionStatus_WaitingForReconnect &&
                                       CompareNormalizedUnicode(other->GetLogAndAdminUserName().c_str(), user.c_str(),
                                                                false) == 0;
                    if (other == this || (!differentTime && !ghost)) {
                        ++it;
                        continue;
                    }
                    QVLOG(AfpSession, Debug, "(0x%08lx) do_afp_getsessiontoken - disconnecting session (0x%08lx).\n",
                          id, static_cast<unsigned long>(other->mSessionID));
                    it = map.erase(it);
                    other->post_shutdown_session(eDisconnect_GetSessionToken, true);
                }
            }
            mReconnect.mTimestamp = timestamp;
            if (token.mID != mReconnect.mSessionTokenID) {
                const std::string userText = Utf16ToUtf8(user);
                if (!mReconnect.mSessionTokenID.empty()) {
                    QVLOG(AfpSession, Info,
                          "(0x%08lx) afp_session::GetSessionToken: reassigning token ID as part of request type %d - "
                          "user '%s' from '%s' - old token:\n%s\n",
                          id, static_cast<int>(type), userText.c_str(), mClientAddressText.c_str(),
                          TokenBytes(mReconnect.mSessionTokenID).c_str());
                    QVLOG(AfpSession, Info,
                          "(0x%08lx) afp_session::GetSessionToken: reassigning token ID as part of request type %d - "
                          "user '%s' from '%s' - new token:\n%s\n",
                          id, static_cast<int>(type), userText.c_str(), mClientAddressText.c_str(),
                          TokenBytes(token.mID).c_str());
                    RemoveFromSessionMap();
                }
                mReconnect.mSessionTokenID = token.mID;
                if (!mReconnect.mSessionTokenID.empty()) {
                    AddToSessionMap();
                }
            }
        });
    }
    SendReply(this, request, reply, result);
    QVLOG(AfpSession, Debug, "(0x%08lx) do_afp_getsessiontoken - exiting.\n", id);
}

// The session whose ID the token's first 4 bytes give (null when
// reconnects are off, the length is neither 4 nor 8, or none has it).
// Takes the session-list lock; the caller holds it to keep the answer.
afp_session* afp_session::find_afp_session_from_token(const BYTE* token, std::size_t length) {
    if (!GetServerSupportsAFP3Reconnect()) {
        return nullptr;
    }
    if (length != 4 && length != 8) {
        QVLOG(AfpSession, Debug, "(0x%08lx) find_afp_session_from_token - token length is %d.\n", 0UL,
              static_cast<int>(length));
        return nullptr;
    }
    const DWORD sessionToken = bytes::LoadU32BE(token);
    if (sessionToken == 0) {
        return nullptr;  // no session has it
    }
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    afp_session* found = nullptr;
    ForEachSession(list, [&](afp_session* session) {
        if (found == nullptr && session->mSessionToken == sessionToken) {
            found = session;
        }
    });
    return found;
}

// ---------------------------------------------------------------------------
// FPDisconnectOldSession

void afp_session::do_afp_disconnectoldsession(DSIRequest* request) {
    const unsigned long id = mSessionID;
    const char* ip = mClientAddressText.c_str();
    afp_command_prologue command(*this, request);
    if (!GetServerSupportsAFP3Reconnect()) {
        command.Fail(afpParmErr);
        return;
    }
    const std::string user = Utf16ToUtf8(mLogin->GetAuthUserName());
    QVLOG(AfpSession, Info, "(0x%08lx) afp_session::do_afp_disconnectoldsession() entering (user %s). IP %s\n", id,
          user.c_str(), ip);
    bytes::Reader& reader = command.In();
    DWORD tokenLength = 0;
    const BYTE* token = nullptr;
    AFPResult result = afpSessClosed;
    if (!reader.Skip(2) || !reader.U32BE(&tokenLength) || (tokenLength != 4 && tokenLength != 8) ||
        !reader.Bytes(tokenLength, &token)) {
        QVLOG(AfpSession, Info, "(0x%08lx) afp_session::do_afp_disconnectoldsession() invalid token size %d. IP %s\n",
              id, static_cast<int>(tokenLength), ip);
        result = afpParmErr;
    } else {
        bool handOver = false;
        {
            SessionList& list = GetSessionList();
            ST_CRITICAL_SECTION(lock, &list.mLock);
            afp_session* old = find_afp_session_from_token(token, tokenLength);
            if (old != nullptr && old != this) {
                const afp_session_login& mine = *mLogin;
                const afp_session_login& theirs = *old->mLogin;
                const bool sameUser =
                    mine.IsLoggedIn() && !mine.GetAuthUserName().empty() &&
                    CompareNormalizedUnicode(theirs.GetAuthUserName().c_str(), mine.GetAuthUserName().c_str(), false) ==
                        0 &&
                    theirs.GetAuthDomainName() == mine.GetAuthDomainName();
                if (!sameUser) {
                    QVLOG(AfpSession, Warn,
                          "afp_session::do_afp_disconnectoldsession() user %s tried to disconnect a session for user "
                          "%s. IP %s\n",
                          user.c_str(), Utf16ToUtf8(theirs.GetAuthUserName()).c_str(), ip);
                } else if (!mLogin->AccountMayStillLogOn()) {
                    QVLOG(AfpSession, Warn,
                          "afp_session::do_afp_disconnectoldsession() the account of user %s may no longer log on - "
                          "no hand-over. IP %s\n",
                          user.c_str(), ip);
                } else {
                    ASSERT_LOG(!mReconnect.mAssetsTransferredEvent);
                    mReconnect.mAssetsTransferredEvent = std::make_unique<Event>(eEventReset_Auto, false);
                    QVLOG(AfpSession, Info,
                          "(0x%08lx) afp_session::do_afp_disconnectoldsession() found old session (0x%08lx) (%s) - "
                          "posting shutdown. IP %s\n",
                          id, static_cast<unsigned long>(old->mSessionID),
                          Utf16ToUtf8(old->GetLogAndAdminUserName()).c_str(), ip);
                    old->SetSessionToTransferAssetsTo(this);
                    old->post_shutdown_session(eDisconnect_DisconnectOldSession, true);
                    handOver = true;
                }
            }
        }
        if (handOver) {
            const DWORD wait = mReconnect.mAssetsTransferredEvent->Wait(kAssetsTransferWaitMs);
            SessionList& list = GetSessionList();
            ST_CRITICAL_SECTION(lock, &list.mLock);
            // A hand-over that finished just as the wait ended counts.
            if (wait == WAIT_OBJECT_0 || mReconnect.mAssetsTransferredEvent->IsSet()) {
                result = afpNoErr;
            } else {
                QVLOG(AfpSession, Warn,
                      "afp_session::do_afp_disconnectoldsession() error waiting for mAssetsTransferredEvent: %d\n",
                      static_cast<int>(wait));
                afp_session* old = find_afp_session_from_token(token, tokenLength);
                if (old != nullptr) {
                    ASSERT_LOG(old != this);
                    if (old != this && old->mReconnect.mSessionToTransferAssetsTo == this) {
                        old->SetSessionToTransferAssetsTo(nullptr);
                    }
                }
                result = afpSessClosed;
            }
            mReconnect.mAssetsTransferredEvent.reset();
        }
    }
    send_reply_and_free_request(request, 0, result);
    QVLOG(AfpSession, Info, "(0x%08lx) afp_session::do_afp_disconnectoldsession() exiting... IP %s, errorCode = %s\n",
          id, ip, GetAFPErrorName(result));
}

// ---------------------------------------------------------------------------
// The hand-over, run by the old session's clean-up

// Run by the old session's clean-up: its open volumes, open forks (with
// their reference numbers) and per-user counters go to `newSession`.
void afp_session::TransferAssets(afp_session* newSession) {
    const unsigned long id = mSessionID;
    if (newSession == nullptr) {
        QVLOG(AfpSession, Warn, "TransferAssets called with a null session. IP %s\n", mClientAddressText.c_str());
        return;
    }
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::TransferAssets to session (0x%08lx). IP %s\n", id,
          static_cast<unsigned long>(newSession->mSessionID), mClientAddressText.c_str());

    // Time Machine: a known backup folder goes on with the new session
    // (which waits in FPDisconnectOldSession, serving nothing else, until
    // the hand-over is done).
    if (mTimeMachine.mTMBackupFolderState == 1) {
        newSession->mTimeMachine = mTimeMachine;
    }

    // Volumes: each is closed for this session and opened for the new one
    // (in that order, so that a volume with a session limit has room for
    // the session that continues this one).
    const std::vector<OpenVolumeEntry> volumes = mOpenVolumes.RemoveAll();
    for (const OpenVolumeEntry& entry : volumes) {
        entry.mVolume->Close(this);
    }
    for (const OpenVolumeEntry& entry : volumes) {
        AFPResult error_code = afpNoErr;
        entry.mVolume->OpenForSession(newSession, &error_code);
        if (error_code != afpNoErr) {
            ASSERT_LOG(error_code == afpNoErr);
            QVLOG(AfpSession, Error,
                  "(0x%08lx) afp_session::TransferAssets() failed to open volume 0x%08lX for reconnect session 0x%08lX "
                  "error_code %s\n",
                  id, static_cast<unsigned long>(entry.mVolume->GetVolumeID()),
                  static_cast<unsigned long>(newSession->mSessionID), GetAFPErrorName(error_code));
        }
        newSession->mOpenVolumes.Add(entry.mVolume, entry.mChangeCount);
    }

    // Forks: the whole table, slot for slot, so every reference number the
    // client holds names the same fork in the new session; what the new
    // session's table held comes back.
    std::vector<afp_fork*> displaced;
    mOpenForks.Exchange(&displaced);
    newSession->mOpenForks.Exchange(&displaced);
    // Forks the new session had opened itself would lose their numbers:
    // they are closed rather than left open with nothing to reach them.
    for (afp_fork* fork : displaced) {
        if (fork != nullptr) {
            QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::TransferAssets: closing a fork session (0x%08lx) had open\n",
                  id, static_cast<unsigned long>(newSession->mSessionID));
            fork->Close();
            delete fork;
            newSession->DecrementForkCount();
        }
    }

    // The per-user counters of open forks and locks follow the forks.
    if (GetPerformanceCountersEnabled()) {
        PerformanceInstance* mine = GetPerformanceInstance();
        PerformanceInstance* theirs = newSession->GetPerformanceInstance();
        if (mine != nullptr) {
            for (DWORD counter : {static_cast<DWORD>(ePerfCounter_OpenForks), static_cast<DWORD>(ePerfCounter_FileLocks)}) {
                PerformanceCounter32* from = mine->GetCounter(counter);
                PerformanceCounter32* to = theirs != nullptr ? theirs->GetCounter(counter) : nullptr;
                if (from != nullptr) {
                    if (to != nullptr) {
                        to->Set(from->GetValue());
                    }
                    from->Set(0);
                }
            }
        } else {
            QVLOG(AfpSession, Warn,
                  "(0x%08lx) afp_session::TransferAssets to session (0x%08lx), but this session isn't even logged in. "
                  "IP %s\n",
                  id, static_cast<unsigned long>(newSession->mSessionID), mClientAddressText.c_str());
        }
    }
}

// ---------------------------------------------------------------------------
// A Recon1 login's takeover

// A Recon1 login's search: the session whose credential has exactly
// these bytes gives up its token (under the session-map lock).
bool afp_session::TakeOverRecon1Token(const std::vector<BYTE>& credential, Recon1TakenOver* out) {
    bool found = false;
    WithSessionMapLocked([&](std::multimap<std::string, afp_session*>& map) {
        for (auto& entry : map) {
            afp_session* other = entry.second;
            if (other == this) {
                continue;
            }
            // The other session's login fields are its command lock's: a
            // session busy with a command (which may be waiting for the map
            // lock held here) is passed over rather than waited for.
            if (!TryEnterCriticalSection(&other->m_handling_command_lock)) {
                QVLOG(AfpSession, Info, "(0x%08lx) Recon1: session (0x%08lx) is busy - not taken over. IP %s\n",
                      static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(other->mSessionID),
                      mClientAddressText.c_str());
                continue;
            }
            const ReconnectCredential* theirs = other->mLogin->GetReconnectCredential();
            if (theirs == nullptr || theirs->GetEncryptedData() != credential || !other->mLogin->GetImpersonationToken()) {
                LeaveCriticalSection(&other->m_handling_command_lock);
                continue;
            }
            out->mToken = other->mLogin->SurrenderToken();
            out->mAuthUserName = other->mLogin->GetAuthUserName();
            out->mAuthDomainName = other->mLogin->GetAuthDomainName();
            out->mLogAndAdminUserName = other->mLogin->GetLogAndAdminUserName();
            LeaveCriticalSection(&other->m_handling_command_lock);
            QVLOG(AfpSession, Info, "(0x%08lx) Recon1: took the token of session (0x%08lx). IP %s\n",
                  static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(other->mSessionID),
                  mClientAddressText.c_str());
            found = true;
            return;
        }
    });
    return found;
}
