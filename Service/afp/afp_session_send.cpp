// Replies and attentions: the reply header with its result, handed to the
// connection's send (dsi_connection_send.cpp).
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"

#include <algorithm>
#include <cstring>

// Turns the request into its own reply in place: the ID stays where it was, so the client can
// match the answer, while flag, result and lengths are overwritten. Payload bytes must already be
// in Payload(). The caller gives the request up whatever comes back: a failed send frees it here
// and posts an unforced shutdown of the session.
bool afp_session::send_reply_and_free_request(DSIRequest* request, DWORD payloadLength, AFPResult result) {
    const WORD requestID = bytes::LoadU16BE(request->mData + 2);
    QVLOG(AfpSession, Debug, "(0x%08lx) reply to request ID (%u): %s\n", static_cast<unsigned long>(mSessionID),
          static_cast<unsigned>(requestID), GetAFPErrorName(result));
    request->mData[0] = kDSIFlag_Reply;
    bytes::StoreU32BE(request->mData + 4, static_cast<DWORD>(result));
    bytes::StoreU32BE(request->mData + 8, payloadLength);
    bytes::StoreU32BE(request->mData + 12, payloadLength);
    // Goes back before the send, so a reply sent from here must not point into this buffer. The
    // fields are cleared so that nothing later finds the returned memory.
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        request->mIOBuffer = nullptr;
        request->mIOBufferSize = 0;
    }
    if (!internal_send(request, payloadLength)) {
        QVLOG(AfpSession, Debug,
              "(0x%08lx) afp_session::send_reply_and_free_request(), request = (0x%08lx), request ID (%ld), "
              "internal_send_reply FAILED\n",
              static_cast<unsigned long>(mSessionID),
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request)), static_cast<long>(requestID));
        FreeDSIRequest(request);
        post_shutdown_session(eDisconnect_ClientShutdown, false);
        return false;
    }
    return true;
}

bool afp_session::send_io_completion_reply(DSIRequest* request, DWORD payloadLength, BYTE* ioBuffer,
                                           DWORD ioBufferSize) {
    request->mData[0] = kDSIFlag_Reply;
    bytes::StoreU32BE(request->mData + 4, static_cast<DWORD>(afpNoErr));
    bytes::StoreU32BE(request->mData + 8, payloadLength);
    bytes::StoreU32BE(request->mData + 12, payloadLength);
    // A different buffer replaces the attached one and travels with the request. When it is the
    // same one, freeing it would destroy the data about to be sent.
    if (request->mIOBuffer != ioBuffer) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        AttachDSIIOBuffer(request, ioBuffer, ioBufferSize);
    }
    if (!internal_send(request, payloadLength)) {
        FreeDSIRequest(request);
        post_shutdown_session(eDisconnect_ClientShutdown, false);
        return false;
    }
    return true;
}

// Sends a request of the server's own whose two payload bytes are the code. On failure the request
// is freed, but unlike the reply methods this posts no shutdown: the caller decides what follows,
// and internal_session_shutdown goes hard.
bool afp_session::SendAttention(WORD code, WORD* requestID) {
    DSIRequest* request = AllocateDSIRequest();
    DSIHeader header;
    header.mFlags = kDSIFlag_Request;
    header.mCommand = kDSIAttention;
    header.mTotalDataLength = 2;
    header.mReserved = kDSIAttentionReserved;
    WriteDSIHeader(header, request->mData);
    bytes::StoreU16BE(request->Payload(), code);
    if (!send_request(request, 2, requestID)) {
        FreeDSIRequest(request);
        return false;
    }
    return true;
}

// The reader is bounded by the length in the parsed header, so the payload must already hold that
// many bytes.
bytes::Reader RequestReader(DSIRequest* request) {
    return bytes::Reader(request->Payload(), request->mHeader.mTotalDataLength);
}

void SendReply(afp_session* session, DSIRequest* request, const std::vector<BYTE>& reply, AFPResult result) {
    session->Reads().send_data_reply(request, reply, result);
}
