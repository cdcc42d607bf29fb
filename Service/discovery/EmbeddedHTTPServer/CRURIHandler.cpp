// Static files of the document root (see CRURIHandler.h).
#include "Service/discovery/EmbeddedHTTPServer/CRURIHandler.h"

#include "Common/log_entry_points.h"
#include "Service/discovery/EmbeddedHTTPServer/CHTTPSession.h"
#include "Service/discovery/EmbeddedHTTPServer/http_document_root.h"
#include "Service/discovery/EmbeddedHTTPServer/http_tables.h"
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"

// Answers a request for a static file by trying cases in a fixed order: refused path, root,
// supported extension, folder, and 404 for what is left. The names come from the session's parsed
// request, and the session's response does the sending. The folder test asks the server's current
// document root, where an empty name counts as the root folder itself and a missing root makes any
// other name no folder.
bool IsDirectoryRequest(CHTTPSession& session, const WString& fileName) {
    if (fileName.empty()) {
        return true;
    }
    WString name = fileName;
    // One trailing separator is dropped for the lookup, so "docs\" and "docs" name the same
    // folder.
    if (name.back() == u'\\') {
        name.pop_back();
    }
    // The shared pointer keeps the folder's handle open during the lookup, even if the server lets
    // go of its root meanwhile.
    const std::shared_ptr<const HTTPDocumentRoot> root = session.GetServer().GetDocumentRoot();
    return root != nullptr && root->IsFolder(name);
}

bool CRURIHandler::ProcessRURI() {
    CHTTPRequest& request = mSession.GetRequest();
    CHTTPResponse& response = mSession.GetResponse();
    const SOCKET s = mSession.GetSocket();
    // Must stay ahead of the other cases: below this point the file name is used for lookups and
    // sending.
    if (!request.IsInsideDocumentRoot()) {
        QVLOG(HTTPSession, Debug, "CRURIHandler::ProcessRURI - Refused path, sending 404.");
        response.SendError(s, 404, true);
        return true;
    }
    if (request.IsRootRequest()) {
        QVLOG(HTTPSession, Debug, "CRURIHandler::ProcessRURI - Empty request, sending index file.");
        response.SendFile(s, kIndexFileName, false);
        return true;
    }
    const WString& fileName = request.GetFileName();
    // A supported extension decides before the folder test, so such a name is sent as a file
    // without a lookup here. The result of SendFile is not passed on; the request counts as
    // answered.
    if (!request.GetExtension().empty() && IsSupportedExtension(request.GetExtension())) {
        QVLOG(HTTPSession, Debug, "CRURIHandler::ProcessRURI - Sending requesting file");
        response.SendFile(s, fileName, false);
        return true;
    }
    // Names without an extension or with an unsupported one get here, so a folder called "v1.2" is
    // still found although it seems to have an extension.
    if (IsDirectoryRequest(mSession, fileName)) {
        QVLOG(HTTPSession, Debug, "CRURIHandler::ProcessRURI - Directory request, sending index file.");
        WString index = fileName;
        // The separator is added only when missing: "docs" and "docs\" both become
        // "docs\index.html", and an empty name becomes plain "index.html".
        if (!index.empty() && index.back() != u'\\') {
            index += u'\\';
        }
        index += kIndexFileName;
        response.SendFile(s, index, false);
        return true;
    }
    QVLOG(HTTPSession, Debug, "CRURIHandler::ProcessRURI - Unsupport file extension, sending 404.");
    response.SendError(s, 404, true);
    return true;
}
