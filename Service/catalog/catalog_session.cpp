// The calling thread's catalog session (see catalog_session.h).
#include "Service/catalog/catalog_session.h"

namespace {
thread_local const catalog_session* tCatalogSession = nullptr;
}

const catalog_session* GetCatalogSessionForThread() { return tCatalogSession; }

void SetCatalogSessionForThread(const catalog_session* session) { tCatalogSession = session; }
