// Running a step as the service (see catalog_impersonation.h).
#include "Service/catalog/catalog_impersonation.h"

#include "Common/log_entry_points.h"
#include "platform/last_error.h"
#include "platform/parked_identity.h"
#include "platform/win_errors.h"

StRunAsService::StRunAsService(const catalog_session* /*session*/) : mToken(GetThreadToken()) {
    if (mToken == nullptr) {
        SettleImpersonation();  // the service, once a parked impersonation is put away
        return;
    }
    if (!RevertToSelf()) {
        mError = GetLastError();
        if (mError == 0) {
            mError = ERROR_ACCESS_DENIED;
        }
        QVLOG(StCNode, Error, "****  failed to revert to self (%lu)  ****\n", static_cast<unsigned long>(mError));
        return;
    }
    mReverted = true;
}

StRunAsService::~StRunAsService() { Restore(); }

bool StRunAsService::Restore() {
    if (!mReverted) {
        return mError == 0;
    }
    mReverted = false;
    if (!ImpersonateToken(mToken)) {
        DWORD error = GetLastError();
        mError = error != 0 ? error : ERROR_ACCESS_DENIED;
        QVLOG(StCNode, Error, "****  failed to impersonate user again (%lu)  ****\n",
              static_cast<unsigned long>(mError));
        // A half-made switch leaves unknown credentials: back to the
        // service, and the caller fails the command.
        RevertToSelf();
        return false;
    }
    return true;
}
