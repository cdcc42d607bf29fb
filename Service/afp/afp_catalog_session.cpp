// The AFP session's catalog view (see afp_catalog_session.h).
#include "Service/afp/afp_catalog_session.h"

#include "Service/afp/afp_session.h"
#include "Service/catalog/catalog_volume.h"

AFPCatalogSession::AFPCatalogSession(afp_session& session)
    : mSession(session), mToken(session.GetLogin().GetImpersonationToken()) {}

bool AFPCatalogSession::IsAFP3() const { return mSession.GetLogin().IsAFP3(); }

CatalogUser AFPCatalogSession::GetCatalogUser() const {
    CatalogUser user;
    // The rights cache keys on a non-zero number: the account's UID + 1.
    user.mAFPUserID = mSession.GetLogin().GetUserID() + 1;
    user.mToken = mToken.get();
    return user;
}

TokenRef AFPCatalogSession::GetAccessToken() const { return mToken; }

DWORD AFPCatalogSession::GetSessionIdentifier() const { return mSession.GetSessionID(); }

bool AFPCatalogSession::GetUserHomeDirectoryInVolume(const catalog_volume* volume, WString* path) const {
    return volume != nullptr && mSession.GetUserHomeDirectoryInVolume(volume->GetRootPath(), path);
}

BYTE AFPCatalogSession::GetPreviousCommand() const { return mSession.GetPreviousAFPCommand(); }

void AFPCatalogSession::ReportFilenamePolicyFailure(const WString& violation) const {
    mSession.ReportFilenamePolicyFailure(violation);
}
