// The static files of the document root: every request the dispatcher
// does not route to a discovery handler. "/" and folders are answered with
// their "index.html"; a file is sent only when the content-type table
// holds its extension; everything else, and every refused path, is 404.
#pragma once

#include "platform/text.h"

class CHTTPSession;

class CRURIHandler {
public:
    explicit CRURIHandler(CHTTPSession& session) : mSession(session) {}
    // Always true: the request was answered.
    bool ProcessRURI();

private:
    CHTTPSession& mSession;
};

// Whether the name is empty or names a folder under the document root.
bool IsDirectoryRequest(CHTTPSession& session, const WString& fileName);
