// Opening the catalog node of a volume node operation, for the user and,
// when the user may not open it, as the service.
//
// The service's open only gets the node and its handle: what the user may
// change is still checked by the StCNode method that uses it. A failed
// switch of identity (to the service or back to the user) fails the open:
// the thread is then left as the service, never as an unknown identity.
#pragma once

#include "Service/catalog/StCNode.h"

#include <memory>

class afp_volume;
class catalog_session;

// Which failures of the user's open are retried as the service.
enum eServiceFallback : int {
    eServiceFallback_None = 0,
    eServiceFallback_OnAccessDenied = 1,  // afpAccessDenied only
    eServiceFallback_OnAnyError = 2,
};

// The node, held whatever the result (null only without a volume);
// `result` is the last open's AFP result.
std::unique_ptr<StCNode> OpenVolumeNode(afp_volume* volume, const catalog_session* session, LONG id,
                                        const WString& name, ACCESS_MASK access, eServiceFallback fallback,
                                        AFPResult* result);

// FPSetDirParms' openings, each only after the previous one was refused:
// as the user for attributes, as the user with SYNCHRONIZE only, then the
// same two as the service.
std::unique_ptr<StCNode> OpenVolumeNodeForSetDirParams(afp_volume* volume, const catalog_session* session, LONG id,
                                                       const WString& name, AFPResult* result);
