// The view of an AFP session that the catalog and the volumes work with
// (catalog_session): the user, the AFP version, the home folder, and the
// listing an FPEnumerate reply was built from. One lives for one command
// (or one catalog search) on the stack of the thread that serves it.
#pragma once

#include "Service/catalog/catalog_session.h"

#include <memory>

class afp_session;

class afp_catalog_session final : public catalog_session {
public:
    explicit afp_catalog_session(const afp_session& session) : mSession(session) {}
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
    bool TakePendingEnumeration(std::shared_ptr<DirectoryEnumeration> enumeration) const override;

    // Tells the listing the last enumeration left pending that the client
    // is done with it (once its reply has gone out).
    void ClientDoneEnumerating();

private:
    const afp_session& mSession;
    mutable std::shared_ptr<DirectoryEnumeration> mPendingDirEnum;
};
