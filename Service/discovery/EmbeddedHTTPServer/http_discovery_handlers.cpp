// The HTTP server's discovery resources (see http_discovery_handlers.h).
#include "Service/discovery/EmbeddedHTTPServer/http_discovery_handlers.h"

#include "Common/log_entry_points.h"
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"
#include "Service/discovery/EmbeddedHTTPServer/CHTTPSession.h"
#include "Service/discovery/EmbeddedHTTPServer/http_print_server.h"
#include "Service/discovery/EmbeddedHTTPServer/http_server_names.h"
#include "Service/discovery/EmbeddedHTTPServer/http_settings.h"
#include "Service/discovery/EmbeddedHTTPServer/http_tables.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/XMLWriter.h"

#include <cstdlib>

namespace {

// Used in the redirect when the master host setting gives no usable port.
constexpr const char* kDefaultMasterPort = "8081";

// Only the low 16 bits are kept, the width of a TCP port: 548 gives "548", while 65616 would give
// "80".
WString PortText(DWORD port) { return Utf8ToUtf16(std::to_string(static_cast<unsigned short>(port))); }

}  // namespace

std::string WithoutPort(const std::string& host, std::string* port) {
    const std::size_t colon = host.rfind(':');
    const std::size_t bracket = host.find(']');
    // The bracket test tells a port's colon from those inside an IPv6 address. In "[::1]:8081" the
    // last colon (5) directly follows the bracket (4), giving "[::1]" and "8081". In "[::1]" the
    // last colon is at 2, so the text stays whole. An IPv6 address must be bracketed, since
    // without brackets its last group is taken for a port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon == bracket + 1)) {
        if (port != nullptr) {
            *port = host.substr(colon + 1);
        }
        return host.substr(0, colon);
    }
    if (port != nullptr) {
        port->clear();
    }
    return host;
}

// Both pointers must be non-null here, although WithoutPort itself accepts a null port. The
// capitals matter to callers that log, resolve or redirect to the host.
void GetMasterServerHostAndPort(std::string* host, std::string* port) {
    std::string name;
    for (const char16_t c : GetHTTPMasterHostNameSetting()) {
        name.push_back(static_cast<char>(c & 0xFF));
    }
    ToUpperInPlace(name);
    *host = WithoutPort(name, port);
    // atoi gives 0 for text that does not start with a number, so "MASTER:ABC" and "MASTER:0" both
    // end with an empty port, and the redirect falls back to the default one.
    if (!port->empty() && std::atoi(port->c_str()) == 0) {
        port->clear();
    }
}

bool CheckMasterServerResolvable(std::string* host) {
    // Cleared first, so the caller gets an empty host when discovery is off. When resolving fails
    // the host stays filled in, and the caller can name it.
    host->clear();
    if (!GetHTTPFileOptionSetting() && !GetHTTPPrintOptionSetting()) {
        return true;
    }
    std::string port;
    GetMasterServerHostAndPort(host, &port);
    if (host->empty()) {
        return true;
    }
    std::string resolved;
    return ResolveServerName(*host, &resolved);
}

// Goes from the cheapest test to the dearest: the word localhost, then this server's resolved
// name, then its addresses. When this server's own name cannot be read or resolved the answer is
// false at once, without the address test.
bool IsMasterServer(const std::string& masterName) {
    std::string upper = masterName;
    ToUpperInPlace(upper);
    if (upper == "LOCALHOST") {
        QVLOG(HTTPSession, Debug, "IsMasterServer - The configured master server is localhost.\n");
        return true;
    }
    WString dnsName;
    if (!GetServerDNSName(&dnsName)) {
        return false;
    }
    const std::string serverName = Utf16ToUtf8(dnsName);
    std::string resolved;
    if (!ResolveServerName(serverName, &resolved)) {
        QVLOG(HTTPSession, Debug, "IsMasterServer - Cannot resolve this server name is %s.\n", serverName.c_str());
        return false;
    }
    QVLOG(HTTPSession, Debug, "IsMasterServer - The server name %s is resolved to %s.\n", serverName.c_str(),
          resolved.c_str());
    ToUpperInPlace(resolved);
    // Canonical names come in the resolver's case: compared in capitals.
    if (resolved == upper) {
        QVLOG(HTTPSession, Debug,
              "IsMasterServer - The configured master server name (%s) matches this server name (%s).\n",
              masterName.c_str(), resolved.c_str());
        return true;
    }
    ResolvedHostEntry entry;
    // Catches a master configured under another name for this machine: the names differ, but the
    // address belongs to this server.
    if (IsOneOfOwn(masterName, &entry, false)) {
        WString address;
        SocketAddressToText(entry.mAddress, &address);
        QVLOG(HTTPSession, Debug, "IsMasterServer - %s's IP address (%s) matches one of this server addresses.\n",
              masterName.c_str(), Utf16ToUtf8(address).c_str());
        return true;
    }
    return false;
}

void GetQueryParameter(const std::string& query, const std::string& key, WString* value) {
    const std::size_t found = query.find(key);
    if (found == std::string::npos) {
        return;
    }
    // The key carries its own separator, as in "name=". For the query "name=ab:zone=x" the value
    // starts at 5 and ends before the ':' at 7, giving "ab". The value is appended, so a caller
    // wanting just this text passes an empty string.
    const std::size_t start = found + key.size();
    const std::size_t end = query.find(':', start);
    *value += Utf8ToUtf16(query.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Prefers the name the client itself used in its Host header, since that name has already led it
// here.
WString CServerListHandler::HostName() {
    std::string host;
    if (!mSession.GetRequest().GetHeader("Host", &host)) {
        QVLOG(HTTPSession, Warn, "CServerListHandler::ProcessRURI - 'host' not found in HTTP header.\n");
    } else {
        host = WithoutPort(host);
    }
    WString name = Utf8ToUtf16(host);
    // An address or a name without a dot may mean little to a client elsewhere, so with the
    // setting on it is replaced by this server's resolved name. The replacement must hold a dot
    // itself; otherwise the client's own text is kept.
    if (GetHTTPResolvesIPAddressesSetting() && (IsIPAddressLiteral(host) || host.find('.') == std::string::npos)) {
        WString dnsName;
        std::string resolved;
        if (GetServerDNSName(&dnsName) && ResolveServerName(Utf16ToUtf8(dnsName), &resolved) &&
            resolved.find('.') != std::string::npos) {
            name = Utf8ToUtf16(resolved);
        }
    }
    return name;
}

bool CServerListHandler::ProcessRURI() {
    bool fileOption = false;
    bool printOption = false;
    // The options are read again instead of being handed over by the dispatcher, because
    // CMasterServerListHandler also uses this method for its generated list.
    CHTTPSession::GetDiscoveryOptions(&fileOption, &printOption);
    XMLWriter writer(u"1.0", u"UTF-8");
    writer.OpenElement(u"servers");
    writer.TextElement(u"serverListVersion", kServerListVersion);
    writer.TextElement(u"minimumClientVersion", kMinimumClientVersion);
    writer.OpenElement(u"server");
    if (fileOption) {
        writer.TextElement(u"AFPPort", PortText(GetAFPTCPPort()));
    }
    if (printOption) {
        writer.TextElement(u"LPRPort", PortText(Installed<HTTPPrintServer>::Get().GetLPRPort()));
    }
    writer.TextElement(u"display_name", GetHTTPServerDisplayName());
    writer.TextElement(u"hostname", HostName());
    writer.TextElement(u"port", PortText(GetHTTPServerPortSetting()));
    writer.TextElement(u"description", GetHTTPServerDescriptionSetting());
    writer.TextElement(u"location", GetHTTPServerZoneSetting());
    // With both options on, the server element holds two protocol elements, "afp" first and then
    // "qvnt".
    if (fileOption) {
        writer.TextElement(u"protocol", u"afp");
    }
    if (printOption) {
        writer.TextElement(u"protocol", u"qvnt");
    }
    writer.CloseElement(u"server");
    writer.CloseElement(u"servers");
    CHTTPResponse& response = mSession.GetResponse();
    // The type has to be set before SendBuffer, which sends the response with its headers.
    response.SetContentType(u"xml");
    response.SendBuffer(mSession.GetSocket(), writer);
    return true;
}

// Redirects only when a master is configured, its name is resolved and it proves to be another
// server. Every other case answers here, so that a server does not redirect a client back to
// itself.
bool CMasterServerListHandler::ProcessRURI() {
    std::string host;
    std::string port;
    GetMasterServerHostAndPort(&host, &port);
    if (host.empty()) {
        QVLOG(HTTPSession, Debug, "CMasterServerListHandler - Master server is undefined.\n");
        return AnswerHere();
    }
    // An address literal of this server is settled here, without asking for the server's stored
    // master state.
    if (IsIPAddressLiteral(host) && IsOneOfOwn(host, nullptr, true)) {
        QVLOG(HTTPSession, Debug,
              "CMasterServerListHandler - The configured master server is one of this server IP addresses.\n");
        return AnswerHere();
    }
    std::string masterName;
    const bool resolved = mSession.GetServer().GetMasterServerState(&masterName);
    if (resolved && !masterName.empty()) {
        QVLOG(HTTPSession, Debug, "CMasterServerListHandler - The configured master server is resolved to '%s'\n",
              masterName.c_str());
        if (!IsMasterServer(masterName)) {
            QVLOG(HTTPSession, Debug, "CMasterServerListHandler - The configured master server is not this server.\n");
            // Built from the configured host, not from the resolved name. "MASTER" without a port
            // gives "MASTER:8081/" followed by the list's file name.
            const std::string target =
                host + ":" + (port.empty() ? std::string(kDefaultMasterPort) : port) + "/" + kMasterServerListFileName;
            QVLOG(HTTPSession, Debug, "CMasterServerListHandler - Redirect to '%s'\n", target.c_str());
            mSession.GetResponse().SendRedirect(mSession.GetSocket(), target);
            return true;
        }
        QVLOG(HTTPSession, Debug, "CMasterServerListHandler - The configured master server (%s) is this server.\n",
              masterName.c_str());
        return AnswerHere();
    }
    if (!resolved) {
        QVLOG(HTTPSession, Debug,
              "MasterServerListHandler - Cannot resolve master server '%s'.  This server will act as a master "
              "server.\n",
              host.c_str());
    }
    return AnswerHere();
}

// A list file placed in the document root takes precedence over the generated list. The second
// answer goes out on the same socket, so a false from SendFile has to mean that nothing was sent
// yet.
bool CMasterServerListHandler::AnswerHere() {
    if (mSession.GetResponse().SendFile(mSession.GetSocket(), Utf8ToUtf16(kMasterServerListFileName), true)) {
        QVLOG(HTTPSession, Debug, "CMasterServerListHandler - Sent servers list static file\n");
        return true;
    }
    QVLOG(HTTPSession, Debug, "CMasterServerListHandler - Generating servers list.\n");
    return CServerListHandler(mSession).ProcessRURI();
}

bool CPrintQueueListHandler::ProcessRURI() {
    // The dispatcher has already checked the option; this second look covers a setting switched
    // off in between.
    if (GetHTTPPrintOptionSetting()) {
        Installed<HTTPPrintServer>::Get().SendPrintQueueListXML(mSession.GetSocket());
    } else {
        mSession.GetResponse().SendError(mSession.GetSocket(), 404, true);
    }
    return true;
}

bool CGetPPDHandler::ProcessRURI() {
    // The whole query is the queue's name, with no key in front. False must mean that nothing has
    // been sent, because a complete 404 response follows.
    if (Installed<HTTPPrintServer>::Get().SendPPDFileByUTF8Name(mSession.GetSocket(),
                                                                 mSession.GetRequest().GetQuery())) {
        return true;
    }
    mSession.GetResponse().SendError(mSession.GetSocket(), 404, true);
    return false;
}

bool CWidgetDownloadHandler::ProcessRURI() {
    return mSession.GetResponse().SendDispositionFile(mSession.GetSocket(), kWidgetFileName);
}
