// The AFP session as the catalog and the volumes see it (catalog_session):
// its AFP version, its user and token, its home folder, its previous
// command, and the report of a name the file name policy refused.
//
// One lives for one command on the command's thread (StCommandCatalogSession
// also makes it the thread's catalog session), or for one copy on the copy
// thread; it only reads the session, which outlives it.
#pragma once

#include "Service/catalog/catalog_session.h"

class afp_session;

class AFPCatalogSession final : public catalog_session {
public:
    explicit AFPCatalogSession(afp_session& session);
    bool IsAFP3() const override;
    CatalogUser GetCatalogUser() const override;
    TokenRef GetAccessToken() const override;
    DWORD GetSessionIdentifier() const override;
    bool GetUserHomeDirectoryInVolume(const catalog_volume* volume, WString* path) const override;
    BYTE GetPreviousCommand() const override;
    void ReportFilenamePolicyFailure(const WString& violation) const override;

private:
    afp_session& mSession;
    TokenRef mToken;  // held, so that the user's token pointer stays valid
};

// Makes a session's catalog view the thread's for a scope.
class StCommandCatalogSession {
public:
    explicit StCommandCatalogSession(afp_session& session)
        : mView(session), mPrevious(GetCatalogSessionForThread()) {
        SetCatalogSessionForThread(&mView);
    }
    ~StCommandCatalogSession() { SetCatalogSessionForThread(mPrevious); }
    StCommandCatalogSession(const StCommandCatalogSession&) = delete;
    StCommandCatalogSession& operator=(const StCommandCatalogSession&) = delete;
    const catalog_session* Get() const { return &mView; }

private:
    AFPCatalogSession mView;
    const catalog_session* mPrevious;
};
