// The volume's one-call node operations: comments, extended attributes,
// FPAccess and the desktop database that the server does not keep (see
// afp_volume.h).
#include "Service/volumes/afp_volume.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/StCNode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/last_error.h"
#include "platform/nt_file.h"

namespace {

// Opens the node with `access` and, when it opened, runs `call` on it.
template <typename Call>
AFPResult WithNode(afp_volume* volume, LONG id, const WString& name, ACCESS_MASK access, Call&& call) {
    StCNodeOpenOptions options;
    options.mAccess = access;
    AFPResult result = afpNoErr;
    StCNode node(volume, id, name, &result, options);
    // A failed open ends here, so `call` can rely on a node that opened and need not look at
    // `result` again.
    if (result != afpNoErr) {
        return result;
    }
    // `call` runs while `node` is still in scope, and its code goes back unchanged. The node is
    // destroyed on return, so a callable must not keep a reference to it.
    return call(node);
}

}  // namespace

AFPResult afp_volume::GetComment(const catalog_session* /*session*/, LONG id, const WString& name,
                                 bytes::Writer& out) {
    // The lambda captures by reference, which holds because WithNode runs it before returning. The
    // same goes for the other WithNode callers below.
    return WithNode(this, id, name, kNodeAccess_Attributes, [&](StCNode& node) { return node.GetComment(out); });
}

AFPResult afp_volume::AddComment(const catalog_session* /*session*/, LONG id, const WString& name,
                                 const BYTE* pascalString, std::size_t length) {
    // Attributes access is asked for here as well, although this call changes the comment:
    // reading, adding and removing a comment open the node alike. `pascalString` and `length` go
    // to the node as they came, with no check at this level.
    return WithNode(this, id, name, kNodeAccess_Attributes,
                    [&](StCNode& node) { return node.AddComment(pascalString, length); });
}

AFPResult afp_volume::RemoveComment(const catalog_session* /*session*/, LONG id, const WString& name) {
    return WithNode(this, id, name, kNodeAccess_Attributes, [&](StCNode& node) { return node.RemoveComment(); });
}

AFPResult afp_volume::EAGet(const catalog_session* /*session*/, LONG id, const WString& name,
                            const WString& attribute, bytes::Writer& out, DWORD replySize, WORD bitmap) {
    // The extended attribute calls differ in the access they open with: ReadEA for reading and
    // listing, WriteEA for removing, SetEA for setting. A denied right therefore shows up as the
    // open's error, before the node's method runs.
    return WithNode(this, id, name, kNodeAccess_ReadEA,
                    [&](StCNode& node) { return node.EAGet(attribute, out, replySize, bitmap); });
}

AFPResult afp_volume::EAList(const catalog_session* /*session*/, LONG id, const WString& name, bytes::Writer& out,
                             DWORD replySize, WORD bitmap) {
    return WithNode(this, id, name, kNodeAccess_ReadEA,
                    [&](StCNode& node) { return node.EAList(out, replySize, bitmap); });
}

AFPResult afp_volume::EARemove(const catalog_session* /*session*/, LONG id, const WString& name,
                               const WString& attribute) {
    return WithNode(this, id, name, kNodeAccess_WriteEA, [&](StCNode& node) { return node.EARemove(attribute); });
}

AFPResult afp_volume::EASet(const catalog_session* /*session*/, LONG id, const WString& name,
                            const WString& attribute, const BYTE* data, std::size_t size) {
    // Setting has an access constant of its own, apart from the WriteEA that EARemove uses, so a
    // change to one does not carry over to the other.
    return WithNode(this, id, name, kNodeAccess_SetEA,
                    [&](StCNode& node) { return node.EASet(attribute, data, size); });
}

// Answers whether `session` would get `desired` on the item. The open does not ask for `desired`:
// it asks for the right to read the security descriptor, and CheckAccess then weighs `desired` for
// the session. A request about FILE_WRITE_DATA, for example, still opens with READ_CONTROL alone.
AFPResult afp_volume::IsPathAccessAllowed(const catalog_session* session, LONG id, const WString& name,
                                          ACCESS_MASK desired) {
    StCNodeOpenOptions options;
    options.mAccess = READ_CONTROL;
    AFPResult result = afpNoErr;
    StCNode node(this, id, name, &result, options);
    // An open that fails is returned as its own error, so a caller sees a missing item and a
    // refused right through the same result.
    if (result != afpNoErr) {
        QVLOG(AfpVolume, Warn,
              "afp_volume::IsPathAccessAllowed failed to acquire the file node for \"%s\" (%ld)\n",
              Utf16ToUtf8(name).c_str(), static_cast<long>(result));
        return result;
    }
    return node.CheckAccess(session, desired);
}

AFPResult afp_volume::GetACL(const catalog_session* /*session*/, LONG id, const WString& name, bytes::Writer& out) {
    StCNodeOpenOptions options;
    options.mAccess = READ_CONTROL;
    AFPResult result = afpNoErr;
    StCNode node(this, id, name, &result, options);
    if (result != afpNoErr) {
        // Access denied is an ordinary answer to a user without the right to read the ACL, so it
        // is returned without a warning; other failures are logged.
        if (result != afpAccessDenied) {
            QVLOG(AfpVolume, Warn, "afp_volume::GetACL failed to acquire the file node for %s\n",
                  Utf16ToUtf8(name).c_str());
        }
        return result;
    }
    return node.GetACL(out);
}

AFPResult afp_volume::SetACL(const catalog_session* /*session*/, LONG id, const WString& name, const BYTE* acl,
                             std::size_t length, bool replaceAll) {
    StCNodeOpenOptions options;
    // WRITE_DAC is the Windows right that changing an object's access list needs, so a caller
    // without it is stopped at the open and the ACL stays as it was.
    options.mAccess = WRITE_DAC;
    AFPResult result = afpNoErr;
    StCNode node(this, id, name, &result, options);
    if (result != afpNoErr) {
        return result;
    }
    return node.SetACL(acl, length, replaceAll);
}

AFPResult afp_volume::SyncFolder(LONG folderID) {
    // Listing access gives a handle the file system can flush (an
    // attributes-only handle does not reach the folder's data).
    StCNodeOpenOptions options;
    options.mAccess = SYNCHRONIZE | FILE_LIST_DIRECTORY;
    AFPResult result = afpNoErr;
    StCNode node(this, folderID, WString(), &result, options);
    if (result != afpNoErr) {
        return result;
    }
    // The ID may name a file, as the open does not tell the two kinds apart. This check comes
    // before the flush, so a file's ID gives afpObjectTypeErr and nothing is flushed.
    if (node.GetEntry() == nullptr || !node.GetEntry()->IsDirectory()) {
        return afpObjectTypeErr;
    }
    if (!FlushFileBuffers(node.GetHandle())) {
        // Read before the logging, whose own calls could replace the thread's last error; the
        // saved value serves both the message and the returned code.
        const DWORD error = GetLastError();
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::SyncFolder(%ld) failed (%ld)\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<long>(folderID), static_cast<long>(error));
        return Win32ErrorToAFPError(error);
    }
    return afpNoErr;
}

// Changes nothing and reports success whether the desktop database setting is on or off; the
// setting is read for the log line alone.
bool afp_volume::RemoveStaleAPPLEntries() const {
    QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::RemoveStaleAPPLEntries() desktop database support %s\n",
          static_cast<unsigned long>(mLogIdentity), GetSupportDesktopDatabase() ? "on" : "off");
    return true;
}
