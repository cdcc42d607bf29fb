// File IDs on a volume: FPCreateID, FPDeleteID and FPResolveID. Every file
// has its ID from the moment the catalog sees it (the ID/index map keeps
// it), so creating one reports the existing ID and deleting one changes
// nothing (see afp_volume.h).
#include "Service/volumes/afp_volume.h"

#include "Common/byte_reader.h"
#include "Service/catalog/StCNode.h"

#include <vector>

namespace {

bool IsGone(const CatNodeEntry* entry) { return entry == nullptr || (entry->mAttributes & 0x8000) != 0; }

}  // namespace

AFPResult afp_volume::CreateID(const catalog_session* /*session*/, LONG id, const WString& name, bytes::Writer& out) {
    StCNodeOpenOptions options;
    options.mAccess = kNodeAccess_Attributes;
    AFPResult result = afpNoErr;
    StCNode node(this, id, name, &result, options);
    if (IsGone(node.GetEntry())) {
        return afpObjectNotFound;
    }
    if (result != afpNoErr) {
        return result;
    }
    if (IsReadOnly()) {
        return afpVolLocked;
    }
    if (node.GetEntry()->IsDirectory()) {
        return afpObjectTypeErr;
    }
    out.U32BE(static_cast<DWORD>(node.GetEntry()->GetID()));
    return afpIDExists;
}

AFPResult afp_volume::DeleteID(const catalog_session* /*session*/, LONG fileID) {
    StCNodeOpenOptions options;
    options.mAccess = kNodeAccess_Attributes;
    AFPResult result = afpNoErr;
    StCNode node(this, fileID, WString(), &result, options);
    if (IsGone(node.GetEntry())) {
        return afpIDNotFound;
    }
    if (result != afpNoErr) {
        return result;
    }
    if (node.GetEntry()->IsDirectory()) {
        return afpObjectTypeErr;
    }
    if (IsReadOnly()) {
        return afpVolLocked;
    }
    return afpNoErr;
}

AFPResult afp_volume::ResolveID(const catalog_session* session, LONG fileID, WORD bitmap, bytes::Writer& out) {
    StCNodeOpenOptions options;
    options.mAccess = kNodeAccess_Attributes;
    AFPResult result = afpNoErr;
    StCNode node(this, fileID, WString(), &result, options);
    if (IsGone(node.GetEntry()) || node.GetEntry()->IsDirectory()) {
        return afpIDNotFound;
    }
    // An ID inside a folder the user may not search names nothing for the
    // user: no different from an ID that was never given.
    if (node.CheckReachableByUser(session) != afpNoErr) {
        return afpIDNotFound;
    }
    // A file the user may not open still resolves: the block holds what the
    // user may see of it, as FPGetFileDirParms does.
    // Built aside: a failure leaves the reply as it was.
    std::vector<BYTE> reply;
    bytes::Writer replyWriter(&reply);
    replyWriter.U16BE(bitmap);
    result = node.GetFileParams(session, replyWriter, bitmap);
    if (result == afpNoErr) {
        out.Bytes(reply.data(), reply.size());
    }
    return result;
}
