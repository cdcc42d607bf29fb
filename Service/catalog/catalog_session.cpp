// The calling thread's catalog session (see catalog_session.h).
#include "Service/catalog/catalog_session.h"

#include "Service/catalog/listing_helpers.h"

namespace {
// Keeps one borrowed session pointer per thread, null until it is set and not deleted here; the
// default listing-help methods keep nothing, so `help` stays with the caller.
thread_local const catalog_session* tCatalogSession = nullptr;
}

const catalog_session* GetCatalogSessionForThread() { return tCatalogSession; }

void SetCatalogSessionForThread(const catalog_session* session) { tCatalogSession = session; }

bool catalog_session::KeepListingHelp(std::unique_ptr<ListingHelp>& /*help*/) const { return false; }

std::unique_ptr<ListingHelp> catalog_session::TakeListingHelp() const { return nullptr; }
