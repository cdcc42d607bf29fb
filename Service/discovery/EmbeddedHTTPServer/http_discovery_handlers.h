// The handlers of the HTTP server's fixed paths: the server list that Mac
// clients and the Mac printer builder read to find servers, the master
// server list with its redirect to the configured master server, the print
// queue list and printer descriptions (written by the print server) and
// the widget download. Each is built on the session for one call of
// ProcessRURI, which answers true when the request was answered as asked.
//
// Master servers: the setting HTTPDiscoveryMasterHostName names the server
// (optionally with ":port") that answers the master list; every other
// server redirects there, and the master, or a server whose master cannot
// be resolved, answers the list itself.
#pragma once

#include "platform/text.h"

#include <string>

class CHTTPSession;

class CServerListHandler {
public:
    explicit CServerListHandler(CHTTPSession& session) : mSession(session) {}
    bool ProcessRURI();

private:
    WString HostName();
    CHTTPSession& mSession;
};

class CMasterServerListHandler {
public:
    explicit CMasterServerListHandler(CHTTPSession& session) : mSession(session) {}
    bool ProcessRURI();

private:
    bool AnswerHere();
    CHTTPSession& mSession;
};

class CPrintQueueListHandler {
public:
    explicit CPrintQueueListHandler(CHTTPSession& session) : mSession(session) {}
    bool ProcessRURI();

private:
    CHTTPSession& mSession;
};

class CGetPPDHandler {
public:
    explicit CGetPPDHandler(CHTTPSession& session) : mSession(session) {}
    bool ProcessRURI();

private:
    CHTTPSession& mSession;
};

class CWidgetDownloadHandler {
public:
    explicit CWidgetDownloadHandler(CHTTPSession& session) : mSession(session) {}
    bool ProcessRURI();

private:
    CHTTPSession& mSession;
};

// The master host setting in capitals as a host and a port (empty when
// none is given, or when it reads as the number 0).
void GetMasterServerHostAndPort(std::string* host, std::string* port);
// Whether the resolved master name is this server.
bool IsMasterServer(const std::string& masterName);
// For the administration settings command: true when discovery is off, no
// master is configured or the master resolves; `host` gets the host.
bool CheckMasterServerResolvable(std::string* host);
// The text after the first occurrence of `key` up to the next ':' (UTF-8,
// appended as UTF-16); nothing when the key is missing.
void GetQueryParameter(const std::string& query, const std::string& key, WString* value);
// A host text without its port: the text before the last ':' when the
// text holds no ']' or the ':' follows the first ']' directly.
std::string WithoutPort(const std::string& host, std::string* port = nullptr);
