// FPCatSearch and FPCatSearchExt: the request is read and checked on the
// command's worker (a refused search costs no thread); a search that
// passes runs on a thread of its own, acting as the session's user, and
// sends its reply from there under m_handling_command_lock, matched to the
// request by its DSI request ID. Meanwhile the session's other commands go
// on. m_outstanding_cat_searches counts the searches running; the
// session's teardown waits for it to reach zero before closing the socket,
// so a search never outlives its session.
#include "Service/afp/afp_session.h"

#include "Service/afp/afp_command_prologue.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/nt_thread_queries.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/afp/afp_catsearch_request.h"
#include "Service/afp/afp_thread_timing.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "platform/token.h"

#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace {

const char16_t kCatSearchDisabledMessage[] =
    u"The search you are performing requires a feature which has been disabled - only searches containing "
    u"\"name\" as the first criterion are supported.";

}  // namespace

// One search handed to its thread; the thread owns it and the request.
struct afp_session::CatSearchRequest {
    afp_session* mSession = nullptr;
    DSIRequest* mRequest = nullptr;  // the reply is written over it
    WORD mRequestID = 0;
    afp_volume* mVolume = nullptr;
    CatSearchCriteria mCriteria;
};

// FPCatSearch and FPCatSearchExt: a search that passes its checks runs
// on a thread of its own, which sends the reply; the session's other
// commands go on meanwhile.
void afp_session::do_afp_catsearch(DSIRequest* request, bool extended) {
    CatSearchRequestFields fields;
    afp_command_prologue command(*this, request);
    if (!command.Fields(command.ReadVolumeID())) {
        return;
    }
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        return;
    }
    AFPResult result = ParseCatSearchRequest(request->Payload(), request->mHeader.mTotalDataLength, extended,
                                             GetSupportUNIXPermissions(), &fields);
    if (result != afpNoErr) {
        send_reply_and_free_request(request, 0, result);
        return;
    }

    ++mLife.m_outstanding_cat_searches;
    std::unique_ptr<CatSearchRequest> record(new (std::nothrow) CatSearchRequest());
    if (record == nullptr) {
        QVLOG(AfpSession, Warn, "\tnot enough memory for catalog search\n");
        --mLife.m_outstanding_cat_searches;
        send_reply_and_free_request(request, 0, afpMiscErr);
        return;
    }
    record->mSession = this;
    record->mRequest = request;
    record->mRequestID = request->mHeader.mRequestID;
    record->mVolume = volume;
    record->mCriteria = std::move(fields.mCriteria);

    // The thread starts as the service and impersonates the user itself.
    const TokenRef token = GetThreadToken();
    if (token && !RevertToSelf()) {
        QVLOG(AfpSession, Warn, "\tRevertToSelf failed (%ld)\n", static_cast<long>(GetLastError()));
    }
    bool started = false;
    try {
        CatSearchRequest* handed = record.get();
        std::thread([handed] { afp_catsearch_thread(handed); }).detach();
        record.release();
        started = true;
    } catch (const std::exception&) {
        started = false;
    }
    if (token && !ImpersonateToken(token)) {
        QVLOG(AfpSession, Warn, "ImpersonateLoggedOnUser failed (%ld)\n", static_cast<long>(GetLastError()));
    }
    if (started) {
        return;  // the thread replies
    }
    // No thread: the search runs here.
    --mLife.m_outstanding_cat_searches;
    DWORD length = 0;
    result = catsearch_on_volume(*record, request, &length);
    send_reply_and_free_request(request, length, result);
}

void afp_session::afp_catsearch_thread(CatSearchRequest* record) {
    std::unique_ptr<CatSearchRequest> owned(record);
    const StAFPThreadTiming timing("afp_session::afp_catsearch_thread()");
    try {
        owned->mSession->run_catsearch(owned.get());
    } catch (...) {
        QVLOG(AfpSession, Error,
              "**** *  afp_session::afp_catsearch_thread() catsearch thread threw an exception... Server may crash  ****\n");
        throw;
    }
    timing.Finish();
}

void afp_session::run_catsearch(CatSearchRequest* record) {
    set_afp_session_for_thread(this, __FILE__, __LINE__);
    const TokenRef token = mLogin->GetImpersonationToken();
    bool impersonating = false;
    if (token) {
        impersonating = ImpersonateToken(token);
        if (!impersonating) {
            QVLOG(AfpSession, Warn, "ImpersonateLoggedOnUser (%ld)\n", static_cast<long>(GetLastError()));
        }
    }
    DSIRequest* reply = record->mRequest;
    record->mRequest = nullptr;
    DWORD length = 0;
    // A search must not run as the service for a user it could not act as.
    const AFPResult result =
        token && !impersonating ? afpMiscErr : catsearch_on_volume(*record, reply, &length);
    if (impersonating && !RevertToSelf()) {
        QVLOG(AfpSession, Error, "(0x%08lx) the catalog search could not revert to the service (%ld)\n",
              static_cast<unsigned long>(mSessionID), static_cast<long>(GetLastError()));
        std::abort();
    }
    {
        ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
        send_reply_and_free_request(reply, length, result);
    }
    clear_afp_session_for_thread(__FILE__, __LINE__);
    --mLife.m_outstanding_cat_searches;
}

// Searches and writes the reply over `reply`'s payload; its length
// through `length`.
AFPResult afp_session::catsearch_on_volume(CatSearchRequest& record, DSIRequest* reply, DWORD* length) {
    *length = 0;
    afp_catalog_session catalogSession(*this);
    std::vector<BYTE> bytes;
    bytes::Writer out(&bytes);
    AFPResult result = record.mVolume->CatSearch(&catalogSession, record.mCriteria, out);
    if (result == afpCallNotSupported) {
        result = afpEofError;
        post_send_msg(WString(kCatSearchDisabledMessage));
    }
    if (bytes.size() > kDSIMaxRequestPayload) {
        return afpMiscErr;
    }
    if (!bytes.empty()) {
        std::memcpy(reply->Payload(), bytes.data(), bytes.size());
    }
    *length = static_cast<DWORD>(bytes.size());
    return result;
}
