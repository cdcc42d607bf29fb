// The AFP session as the catalog and the volumes see it (catalog_session):
// its AFP version, its user and token, its home folder, its previous
// command, the report of a name the file name policy refused, and the
// listing an FPEnumerate reply was built from.
//
// One lives for one command (or one catalog search, or one copy) on the
// stack of the thread that serves it (StCommandCatalogSession also makes
// it the thread's catalog session); it only reads the session, which
// outlives it.
#pragma once

#include "Service/catalog/catalog_session.h"

#include <memory>

class afp_session;

class afp_catalog_session final : public catalog_session {
public:
    explicit afp_catalog_session(afp_session& session);
    afp_catalog_session(const afp_catalog_session&) = delete;
    afp_catalog_session& operator=(const afp_catalog_session&) = delete;
    // Tells a listing still held that the client is done with it.
    ~afp_catalog_session() override;

    bool IsAFP3() const override;
    CatalogUser GetCatalogUser() const override;
    TokenRef GetAccessToken() const override;
    DWORD GetSessionIdentifier() const override;
    bool GetUserHomeDirectoryInVolume(const catalog_volume* volume, WString* path) const override;
    BYTE GetPreviousCommand() const override;
    bool IsGuest() const override;
    void ReportFilenamePolicyFailure(const WString& violation) const override;
    bool TakePendingEnumeration(std::shared_ptr<DirectoryEnumeration> enumeration) const override;
    bool KeepListingHelp(std::unique_ptr<ListingHelp>& help) const override;
    std::unique_ptr<ListingHelp> TakeListingHelp() const override;

    // Tells the listing the last enumeration left pending that the client
    // is done with it (once its reply has gone out).
    void ClientDoneEnumerating();

private:
    afp_session& mSession;
    TokenRef mToken;  // held, so that the user's token pointer stays valid
    mutable std::shared_ptr<DirectoryEnumeration> mPendingDirEnum;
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
    afp_catalog_session mView;
    const catalog_session* mPrevious;
};
