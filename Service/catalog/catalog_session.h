// What the catalog asks of the AFP session a request comes from. The AFP
// server's session object implements it; the catalog sees sessions only
// through this view, so that node operations can be built and tested
// below the server.
#pragma once

#include "Service/catalog/catalog_services.h"
#include "platform/text.h"
#include "platform/token.h"

#include <memory>

class catalog_volume;
class DirectoryEnumeration;
class ListingHelp;

class catalog_session {
public:
    virtual ~catalog_session() = default;

    // The session speaks AFP 3.x: dates travel in UTC, names as UTF-8, and
    // the AFP 3 bitmap bits (64-bit fork lengths, UNIX privileges) apply.
    virtual bool IsAFP3() const = 0;
    // The logged-in user, for rights and the rights cache.
    virtual CatalogUser GetCatalogUser() const = 0;
    // The user's token, which the thread impersonates while it serves the
    // session (null for a session without a login).
    virtual TokenRef GetAccessToken() const = 0;
    // Printed at the head of log lines and part of enumeration cache keys.
    virtual DWORD GetSessionIdentifier() const = 0;
    // The user's home folder in `volume`, as a path below the volume's root
    // ('/'-free components joined by '\\'); false when there is none.
    virtual bool GetUserHomeDirectoryInVolume(const catalog_volume* volume, WString* path) const = 0;
    // The user logged in as a guest: what it makes gets the guest
    // security (open to everyone, when the server is set so).
    virtual bool IsGuest() const { return false; }
    // The AFP command code of the previous request (74 is FPSetACL).
    virtual BYTE GetPreviousCommand() const { return 0; }
    // The client's DFS site (for the link filter of folder listings).
    virtual DWORD GetClientSiteIndex() const { return 0; }
    // Takes the listing an FPEnumerate reply was built from; the session
    // tells it the client is done once the reply has gone out. False: the
    // session keeps none, and the caller tells it at once.
    virtual bool TakePendingEnumeration(std::shared_ptr<DirectoryEnumeration> /*enumeration*/) const { return false; }
    // Keeps the help of a cold listing past its reply, its helpers still
    // at the entries the client asks for next, until the session's next
    // listing takes it or the session lets go of the volume. False (the
    // caller lets it go) when the session keeps none.
    virtual bool KeepListingHelp(std::unique_ptr<ListingHelp>& help) const;
    // What the session's last listing kept, or null.
    virtual std::unique_ptr<ListingHelp> TakeListingHelp() const;
    // Tells the user (and, as often as the policy allows, the event log)
    // that a name broke the volume's file name policy. Default: nothing.
    virtual void ReportFilenamePolicyFailure(const WString& /*violation*/) const {}
};

// The session whose command the calling thread serves (null: none). The
// AFP server sets it around each command; volume operations that are not
// handed a session find it here.
const catalog_session* GetCatalogSessionForThread();
void SetCatalogSessionForThread(const catalog_session* session);
