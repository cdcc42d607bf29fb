// Opening a node operation's catalog node with the service's fallback
// (see node_open.h).
#include "Service/volumes/node_open.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/catalog_impersonation.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/volumes/afp_volume.h"

namespace {

// Opens a catalog node under the calling thread's current identity first and, where the outcome
// allows, again under the service's. Each attempt builds an StCNode with the access asked for and
// overwrites the caller's result, and that result decides the next step. Before a retry, a node
// that came with an entry is checked for being reachable by the user, so the fallback does not
// open what the user's path would not lead to. The switch to the service spans a single open and
// is undone before the node is handed back.
std::unique_ptr<StCNode> OpenAs(afp_volume* volume, LONG id, const WString& name, ACCESS_MASK access,
                                AFPResult* result) {
    StCNodeOpenOptions options;
    options.mAccess = access;
    return std::make_unique<StCNode>(volume, id, name, result, options);
}

// Turns a success code from the mapping into afpMiscErr, because callers return a null node along
// with this value and must not report success with it.
AFPResult SwitchFailure(DWORD error) {
    AFPResult result = afpMiscErr;
    MapWin32ErrorToAFPError(error, &result);
    return result == afpNoErr ? afpMiscErr : result;
}

// One open as the service; null with `result` set when the identity could
// not be switched either way.
std::unique_ptr<StCNode> OpenAsService(afp_volume* volume, const catalog_session* session, LONG id,
                                       const WString& name, ACCESS_MASK access, AFPResult* result) {
    const unsigned long logVol = volume->GetLogIdentity();
    StRunAsService asService(session);
    if (asService.Failed()) {
        QVLOG(AfpVolume, Warn, "****  (VOL%08lX) failed to revert to self for reading attributes (%ld)  ****\n", logVol,
              static_cast<long>(asService.Error()));
        *result = SwitchFailure(asService.Error());
        return nullptr;
    }
    std::unique_ptr<StCNode> node = OpenAs(volume, id, name, access, result);
    // Restore is called explicitly so that its failure can be seen here. The node just opened is
    // then destroyed and its result overwritten, even if the open itself succeeded.
    if (!asService.Restore()) {
        QVLOG(AfpVolume, Warn, "****  (VOL%08lX) failed to impersonate user after reading attributes (%ld)  ****\n",
              logVol, static_cast<long>(asService.Error()));
        *result = SwitchFailure(asService.Error());
        return nullptr;
    }
    return node;
}

// Whether the user's open may stand or be retried as the service: not for
// a node the user could not reach by its path (`result` then says so).
bool Reachable(StCNode* node, const catalog_session* session, AFPResult* result) {
    // Without an entry there is nothing to check, and an error other than access denied is left as
    // it is, so eServiceFallback_OnAnyError can still retry it.
    if (node == nullptr || node->GetEntry() == nullptr || (*result != afpNoErr && *result != afpAccessDenied)) {
        return true;
    }
    const AFPResult reach = node->CheckReachableByUser(session);
    if (reach == afpNoErr) {
        return true;
    }
    *result = reach;
    return false;
}

}  // namespace

std::unique_ptr<StCNode> OpenVolumeNode(afp_volume* volume, const catalog_session* session, LONG id,
                                        const WString& name, ACCESS_MASK access, eServiceFallback fallback,
                                        AFPResult* result) {
    std::unique_ptr<StCNode> node = OpenAs(volume, id, name, access, result);
    // An unreachable node ends the attempt even after a successful open; the caller gets the node
    // together with the reachability error.
    if (!Reachable(node.get(), session, result)) {
        return node;
    }
    // A not-found result, for example, is returned as it is under eServiceFallback_OnAccessDenied
    // but retried under eServiceFallback_OnAnyError.
    const bool retry = (fallback == eServiceFallback_OnAccessDenied && *result == afpAccessDenied) ||
                       (fallback == eServiceFallback_OnAnyError && *result != afpNoErr);
    if (!retry) {
        return node;
    }
    // The user's node is released before the service's open, so the two do not exist at once.
    node.reset();
    return OpenAsService(volume, session, id, name, access, result);
}

std::unique_ptr<StCNode> OpenVolumeNodeForSetDirParams(afp_volume* volume, const catalog_session* session, LONG id,
                                                       const WString& name, AFPResult* result) {
    std::unique_ptr<StCNode> node = OpenAs(volume, id, name, kNodeAccess_Attributes, result);
    if (!Reachable(node.get(), session, result) || *result != afpAccessDenied) {
        return node;
    }
    node = OpenAs(volume, id, name, SYNCHRONIZE, result);
    if (*result != afpAccessDenied) {
        return node;
    }
    node = OpenAsService(volume, session, id, name, kNodeAccess_Attributes, result);
    // A null node means the identity switch failed. Its mapped error could itself be
    // afpAccessDenied, so the result alone would not stop a second switch.
    if (node == nullptr || *result != afpAccessDenied) {
        return node;
    }
    return OpenAsService(volume, session, id, name, SYNCHRONIZE, result);
}
