// The DSI command switch: what the session does with the requests its
// connection (dsi_connection.h) hands it, once afp_request_runner.h has
// decided where each runs.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_command_observer.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/parked_identity.h"
#include "platform/token.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// The DSI command switch

bool afp_session::handle_client_request(DSIRequest* request) {
    // Both counters go up once per request, before the command is looked at, so tickles and
    // attention answers count as well.
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedTo, 1);
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedToPerSec, 1);
    bool close = false;
    {
        // Held for the whole switch, so a forced close or a login on the login pool, which take
        // the same lock, cannot run in the middle of a command. It is released before
        // CheckIdleTimeout.
        ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
        switch (request->mHeader.mCommand) {
        case kDSICloseSession:
            HandleCloseSession(request);
            close = true;
            break;
        case kDSICommand: do_afp_request(request); break;
        // A status request opens no session, so the caller is told to close once it is handled.
        case kDSIGetStatus:
            HandleGetStatus(request);
            close = true;
            break;
        case kDSIOpenSession: HandleOpenSession(request); break;
        case kDSITickle: HandleClientTickle(request); break;
        // No write is carried out here: one that gets this far is logged, freed without a reply,
        // and ends the session.
        case kDSIWrite:
            QVLOG(AfpSession, Error, "uncaught DSIWrite!!!\n");
            FreeDSIRequest(request);
            close = true;
            break;
        case kDSIAttention: HandleAttention(request); break;
        default:
            QVLOG(AfpSession, Warn,
                  "****  (0x%08lx) afp_session::handle_client_request(), request = (0x%08lx) unknown AFP DSI command "
                  "(%d) (will close session)  ****\n",
                  static_cast<unsigned long>(mSessionID),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request)),
                  static_cast<int>(request->mHeader.mCommand));
            // Freed only after the log call has read the command from its header.
            FreeDSIRequest(request);
            close = true;
            break;
        }
    }
    CheckIdleTimeout();
    return close;
}

void afp_session::HandleCloseSession(DSIRequest* request) {
    // The request is gone after this call; nothing below may read it.
    send_reply_and_free_request(request, 0, afpNoErr);
    mLogin->SetLoggedOut(true);
}

void afp_session::HandleOpenSession(DSIRequest* request) {
    const unsigned long id = mSessionID;
    // Parse before replying: WriteDSIOpenSessionReply puts the answer into the same payload and
    // overwrites the client's options.
    const DSIOpenSessionOptions options =
        ParseDSIOpenSessionOptions(request->Payload(), request->mHeader.mTotalDataLength);
    if (options.mServerQuantumFromClient) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) server shouldn't receive serverquantum option, IP Address: %s\n", id,
              mClientAddressText.c_str());
    }
    if (options.mBadAttentionQuantumLength != 0) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) weird option length for attention quantum (%d), IP Address: %s\n", id,
              options.mBadAttentionQuantumLength, mClientAddressText.c_str());
    }
    // Negative means no unknown option was found, so an unknown type 0 is still logged.
    if (options.mUnknownOptionType >= 0) {
        QVLOG(AfpSession, Info, "\t(0x%08lx) unknown option in DSIOpenSession (%d), IP Address: %s\n", id,
              options.mUnknownOptionType, mClientAddressText.c_str());
    }
    // Without this option m_attention_quantum keeps the value it had.
    if (options.mHasAttentionQuantum) {
        m_attention_quantum = options.mAttentionQuantum;
    }
    const DWORD quantum = Installed<AFPHostFacts>::Get().GetServerQuantum();
    const std::size_t length = WriteDSIOpenSessionReply(quantum, request->Payload());
    // Set before the reply goes out, so the session already counts as open when the client hears
    // of it.
    mDSISessionOpened.store(true);
    send_reply_and_free_request(request, static_cast<DWORD>(length), afpNoErr);
}

void afp_session::HandleClientTickle(DSIRequest* request) {
    // The answer is a tickle of the server's own, not a reply to this request, which is freed
    // either way.
    if (GetRespondsToTickles()) {
        SendTickle();
    } else {
        QVLOG(AfpSession, Debug, "(0x%08lx) DSITickle - not responding\n", static_cast<unsigned long>(mSessionID));
    }
    FreeDSIRequest(request);
}

void afp_session::HandleAttention(DSIRequest* request) {
    // Copied out because the request is freed before the ID is compared.
    const WORD repliedTo = request->mHeader.mRequestID;
    FreeDSIRequest(request);
    // Only the answer to the shutdown attention goes further. With a shutdown begun and attention
    // ID 7 stored, an answer carrying 5 returns here, and one carrying 7 sends the close.
    if (!mLife.m_shutting_down.load() || repliedTo != mLife.m_shutdown_attention_request_id.load()) {
        return;
    }
    // The client has taken the shutdown attention: close the session.
    DSIRequest* close = AllocateDSIRequest();
    DSIHeader header;
    header.mFlags = kDSIFlag_Request;
    header.mCommand = kDSICloseSession;
    WriteDSIHeader(header, close->mData);
    // The close request carries no data. If sending fails it still belongs to this method, which
    // frees it after logging the error.
    if (!send_request(close, 0)) {
        QVLOG(AfpSession, Info, "\t(0x%08lx) error sending attention (for disconnect) (%d)\n",
              static_cast<unsigned long>(mSessionID), static_cast<int>(GetLastError()));
        FreeDSIRequest(close);
    }
}
