// The AFP session's catalog view (see afp_catalog_session.h).
#include "Service/afp/afp_catalog_session.h"

#include "Common/debug_out.h"
#include "Service/afp/afp_session.h"
#include "Service/catalog/catalog_volume.h"
#include "Service/catalog/directory_enumeration.h"
#include "Service/catalog/listing_helpers.h"

// Answers the catalog's questions about the user and the client by forwarding them to the
// session's login, activity and kept listing; the user's token is instead taken once, in the
// constructor. An enumeration handed over through TakePendingEnumeration stays in mPendingDirEnum
// until ClientDoneEnumerating releases it, which the destructor also calls.
afp_catalog_session::afp_catalog_session(afp_session& session)
    : mSession(session), mToken(session.GetLogin().GetImpersonationToken()) {}

afp_catalog_session::~afp_catalog_session() { ClientDoneEnumerating(); }

bool afp_catalog_session::IsAFP3() const { return mSession.GetLogin().IsAFP3(); }

CatalogUser afp_catalog_session::GetCatalogUser() const {
    CatalogUser user;
    // The rights cache keys on a non-zero number: the account's UID + 1.
    user.mAFPUserID = mSession.GetLogin().GetUserID() + 1;
    user.mToken = mToken.get();
    user.mIsGuest = IsGuest();
    return user;
}

TokenRef afp_catalog_session::GetAccessToken() const { return mToken; }

bool afp_catalog_session::IsGuest() const { return mSession.GetLogin().IsGuest(); }

DWORD afp_catalog_session::GetSessionIdentifier() const { return mSession.GetSessionID(); }

bool afp_catalog_session::GetUserHomeDirectoryInVolume(const catalog_volume* volume, WString* path) const {
    if (volume == nullptr) {
        return false;
    }
    const WString& root = volume->GetRootPath();
    WString full;
    if (!mSession.GetLogin().GetUserHomeDirectoryInVolume(root, &full)) {
        return false;
    }
    // The catalog wants the folder below the root, '\\'-separated.
    if (full.size() <= root.size() || full.compare(0, root.size(), root) != 0) {
        return false;
    }
    WString relative = full.substr(root.size());
    while (!relative.empty() && (relative.front() == u'/' || relative.front() == u'\\')) {
        relative.erase(relative.begin());
    }
    for (char16_t& c : relative) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    *path = relative;
    // A home folder that is the root plus separators ends up empty here and counts as not found,
    // though *path has been written.
    return !relative.empty();
}

BYTE afp_catalog_session::GetPreviousCommand() const { return mSession.Activity().PreviousCommand(); }

void afp_catalog_session::ReportFilenamePolicyFailure(const WString& violation) const {
    mSession.ReportFilenamePolicyFailure(violation);
}

bool afp_catalog_session::TakePendingEnumeration(std::shared_ptr<DirectoryEnumeration> enumeration) const {
    ASSERT_LOG(mPendingDirEnum == nullptr);
    // One enumeration can be pending at a time. A second is refused and the first stays in place
    // until ClientDoneEnumerating clears it.
    if (mPendingDirEnum != nullptr) {
        return false;
    }
    mPendingDirEnum = std::move(enumeration);
    return true;
}

void afp_catalog_session::ClientDoneEnumerating() {
    // The reset makes a repeated call harmless, so a command may call this after its reply and the
    // destructor may call it again.
    if (mPendingDirEnum != nullptr) {
        mPendingDirEnum->ClientDoneEnumerating();
        mPendingDirEnum.reset();
    }
}

// The listing goes into the session and not into this view, because the view ends with its
// command.
bool afp_catalog_session::KeepListingHelp(std::unique_ptr<ListingHelp>& help) const {
    return mSession.KeptListing().Keep(help, mSession.OpenVolumes());
}

std::unique_ptr<ListingHelp> afp_catalog_session::TakeListingHelp() const { return mSession.KeptListing().Take(); }
