// The discovery documents through the running server: the server list
// with either discovery option and each form of Host header, checked by
// xmllint; the master server list answered here, replaced by a static
// file, or redirected to the master; the print queue list and printer
// descriptions as the print server gives them.
#include "HTTPServerFixture.h"

#include "Common/event_log.h"
#include "Service/discovery/EmbeddedHTTPServer/http_server_names.h"
#include "tests/support/EventReads.h"

#include <sched.h>
#include <cstring>
#include <sys/mount.h>

namespace {

class DiscoveryDocumentsTest : public HTTPServerFixture {
protected:
    void SetUp() override {
        HTTPServerFixture::SetUp();
        const WString name = u"Lab & Server";
        mService->UpdateServerName(&name);
    }

    // The server list this server writes for a host name, with the
    // options as the test set them.
    std::string ServerList(const std::string& hostname, bool withPrint) const {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<servers>\r\n"
                           "   <serverListVersion>1.0</serverListVersion>\r\n"
                           "   <minimumClientVersion>2.0.0</minimumClientVersion>\r\n   <server>\r\n"
                           "      <AFPPort>548</AFPPort>\r\n";
        if (withPrint) {
            text += "      <LPRPort>9515</LPRPort>\r\n";
        }
        text += "      <display_name>Lab &amp; Server</display_name>\r\n";
        text += hostname.empty() ? "      <hostname/>\r\n" : "      <hostname>" + hostname + "</hostname>\r\n";
        text += "      <port>" + std::to_string(mPort) + "</port>\r\n      <description/>\r\n      <location/>\r\n"
                "      <protocol>afp</protocol>\r\n";
        if (withPrint) {
            text += "      <protocol>qvnt</protocol>\r\n";
        }
        return text + "   </server>\r\n</servers>\r\n";
    }

    // xmllint's verdict on a document (skipped without xmllint).
    void ExpectWellFormed(const std::string& document) {
        if (!HaveProgram("xmllint")) {
            return;
        }
        const std::string path = *mRoot / "document.xml";
        WriteFile(path, document);
        std::string output;
        EXPECT_EQ(RunProgram({"xmllint", "--noout", path}, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)),
                  0)
            << output << document;
    }

    // Names of the test's own: the thread (and the server threads it
    // starts) read a hosts file of the test's in a mount namespace of
    // their own. Empty when that could be set up, else why not.
    std::string UseHostsFile(const std::string& lines) {
        const std::string path = *mRoot / "hosts";
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        WriteFile(path, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + std::string(host) + "\n" + lines);
        if (unshare(CLONE_NEWNS) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("mount: ") + std::strerror(errno);
        }
        return std::string();
    }
};

TEST_F(DiscoveryDocumentsTest, TheServerListWithTheFileOptionAlone) {
    StartServer();
    const HTTPReply reply = Get("/ServerList.xml", "server.example.com:8081");
    EXPECT_EQ(reply.mStatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(HeaderNames(reply), (std::vector<std::string>{"Server", "Content-Type", "Content-Length", "Connection"}));
    EXPECT_EQ(HeaderValue(reply, "Content-Type"), "text/xml");
    EXPECT_EQ(reply.mBody, ServerList("server.example.com", false));
    EXPECT_EQ(HeaderValue(reply, "Content-Length"), std::to_string(reply.mBody.size()));
    ExpectWellFormed(reply.mBody);
}

TEST_F(DiscoveryDocumentsTest, TheServerListWithBothOptionsAndEachFormOfHost) {
    mPrintServer.mStarted = true;
    mPrintServer.mLPRPort = 9515;
    StartServer();
    const std::pair<std::string, std::string> hosts[] = {
        {"server.example.com", "server.example.com"},
        {"server.example.com:8081", "server.example.com"},
        {"192.0.2.7:8081", "192.0.2.7"},
        {"[::1]:8081", "[::1]"},
        {"[fe80::1]", "[fe80::1]"},
        {"<b>&", "&lt;b&gt;&amp;"},
    };
    for (const auto& [host, written] : hosts) {
        const HTTPReply reply = Get("/ServerList.xml", host);
        EXPECT_EQ(reply.mBody, ServerList(written, true)) << host;
        ExpectWellFormed(reply.mBody);
    }
    // Without a Host header the name is empty.
    const RawReply bare = RawExchange("127.0.0.1", mPort, "GET /ServerList.xml HTTP/1.0\r\n\r\n");
    EXPECT_EQ(SplitReply(bare.mBytes).mBody, ServerList("", true));
    // Over IPv6, as curl asks.
    if (HaveCurl() && CanConnect("::1", mPort)) {
        std::string output;
        RunProgram({"curl", "-sS", "-g", "--max-time", "60", "http://[::1]:" + std::to_string(mPort) + "/ServerList.xml"},
                   &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
        EXPECT_EQ(output, ServerList("[::1]", true));
    }
}

TEST_F(DiscoveryDocumentsTest, AnAddressForAHostBecomesTheServersDNSNameWhenItHasADot) {
    PutDword(kHTTPKey, "HTTPDiscoveryServerResolvesIPAddresses", 1);
    StartServer();
    WString dnsName;
    std::string resolved;
    const bool qualified = GetServerDNSName(&dnsName) && ResolveServerName(Utf16ToUtf8(dnsName), &resolved) &&
                           resolved.find('.') != std::string::npos;
    for (const std::string host : {"192.0.2.7:8081", "[::1]:8081", "myserver"}) {
        const std::string expected = qualified ? resolved : WithoutPort(host);
        EXPECT_EQ(Get("/ServerList.xml", host).mBody, ServerList(expected, false)) << host;
    }
    // A name with a dot is kept.
    EXPECT_EQ(Get("/ServerList.xml", "files.example.com").mBody, ServerList("files.example.com", false));
}

TEST_F(DiscoveryDocumentsTest, TheMasterServerListIsAnsweredHereOrByTheStaticFile) {
    PutText(kHTTPKey, "HTTPDiscoveryMasterHostName", REG_SZ, "localhost");
    StartServer();
    const HTTPReply generated = Get("/MasterServerList.xml");
    EXPECT_EQ(generated.mStatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(generated.mBody, ServerList("server.example.com", false));
    WriteFile(mDocumentRoot + "/MasterServerList.xml", "<servers><server>all of them</server></servers>\n");
    const HTTPReply file = Get("/MasterServerList.xml");
    EXPECT_EQ(file.mBody, "<servers><server>all of them</server></servers>\n");
    EXPECT_EQ(HeaderValue(file, "Content-Type"), "text/xml");
    // No master at all: the same.
    PutText(kHTTPKey, "HTTPDiscoveryMasterHostName", REG_SZ, "");
    EXPECT_EQ(Get("/MasterServerList.xml").mBody, "<servers><server>all of them</server></servers>\n");
}

TEST_F(DiscoveryDocumentsTest, AMasterElsewhereGetsTheRequestRedirected) {
    const std::string why = UseHostsFile("192.0.2.77 qvnt-master.test\n127.0.0.1 qvnt-self.test\n");
    if (!why.empty()) {
        GTEST_SKIP() << "a hosts file of the test's own needs a mount namespace: " << why;
    }
    PutText(kHTTPKey, "HTTPDiscoveryMasterHostName", REG_SZ, "qvnt-master.test");
    StartServer();
    struct Case {
        const char* setting;
        const char* location;
    };
    const Case cases[] = {
        {"qvnt-master.test", "http://QVNT-MASTER.TEST:8081/MasterServerList.xml"},
        {"qvnt-master.test:9000", "http://QVNT-MASTER.TEST:9000/MasterServerList.xml"},
        {"qvnt-master.test:0", "http://QVNT-MASTER.TEST:8081/MasterServerList.xml"},
        {"qvnt-master.test:word", "http://QVNT-MASTER.TEST:8081/MasterServerList.xml"},
    };
    for (const Case& c : cases) {
        PutText(kHTTPKey, "HTTPDiscoveryMasterHostName", REG_SZ, c.setting);
        const HTTPReply reply = Get("/MasterServerList.xml");
        EXPECT_EQ(reply.mStatusLine, "HTTP/1.1 307 Temporary Redirect") << c.setting;
        EXPECT_EQ(HeaderNames(reply), (std::vector<std::string>{"Server", "Location", "Content-Length", "Connection"}));
        EXPECT_EQ(HeaderValue(reply, "Location"), c.location) << c.setting;
        EXPECT_EQ(HeaderValue(reply, "Content-Length"), "0");
        EXPECT_EQ(reply.mBody, "");
    }
    if (HaveCurl()) {
        PutText(kHTTPKey, "HTTPDiscoveryMasterHostName", REG_SZ, "qvnt-master.test");
        EXPECT_EQ(HeaderValue(Curl("/MasterServerList.xml"), "Location"),
                  "http://QVNT-MASTER.TEST:8081/MasterServerList.xml");
    }
    // The master state is the check's: a master name that resolves to this
    // server is answered here once the check has seen it.
    EXPECT_TRUE(IsMasterServer("qvnt-self.test"));
    EXPECT_FALSE(IsMasterServer("qvnt-master.test"));
    EXPECT_TRUE(IsMasterServer("localhost"));
}

TEST_F(DiscoveryDocumentsTest, AnUnresolvableMasterLeavesThisServerAnsweringAndSaysSoOnce) {
    PutText(kHTTPKey, "HTTPDiscoveryMasterHostName", REG_SZ, "qvnt-nowhere.invalid");
    StartServer();
    EXPECT_EQ(Get("/MasterServerList.xml").mBody, ServerList("server.example.com", false));
    CEmbeddedHTTPServer::PeriodicTasks(GetEmbeddedHTTPServer());  // a later check: no second event
    int events = 0;
    for (const std::string& text : ReadEventTexts()) {
        if (text == "Cannot resolve master server 'QVNT-NOWHERE.INVALID' at this time.  This server will act as a "
                    "master server.") {
            ++events;
        }
    }
    EXPECT_EQ(events, 1);
    std::string name;
    EXPECT_FALSE(GetEmbeddedHTTPServer()->GetMasterServerState(&name));
    EXPECT_EQ(name, "");
    // What the administration's settings command asks after a change.
    std::string host;
    EXPECT_FALSE(CheckMasterServerResolvable(&host));
    EXPECT_EQ(host, "QVNT-NOWHERE.INVALID");
    PutDword(kHTTPKey, "HTTPDiscoveryFileOption", 0);
    PutDword(kHTTPKey, "HTTPDiscoveryPrintOption", 0);
    EXPECT_TRUE(CheckMasterServerResolvable(&host));
    EXPECT_EQ(host, "");
}

TEST_F(DiscoveryDocumentsTest, ThePrintQueueListAndPrinterDescriptionsComeFromThePrintServer) {
    WriteFile(mDocumentRoot + "/PrintQueueList.xml", "<static/>");
    StartServer();
    // The print server not running: the name is a file like any other.
    EXPECT_EQ(Get("/PrintQueueList.xml").mBody, "<static/>");

    mPrintServer.mStarted = true;
    const RawReply raw = RawExchange("127.0.0.1", mPort, "GET /PrintQueueList.xml HTTP/1.1\r\nHost: a\r\n\r\n");
    const HTTPReply list = SplitReply(raw.mBytes);
    EXPECT_EQ(list.mStatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(HeaderNames(list), (std::vector<std::string>{"Server", "Connection", "Content-Type", "Content-Length"}));
    EXPECT_EQ(list.mBody, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<queue_list>\r\n"
                          "   <queueListVersion>1.0</queueListVersion>\r\n"
                          "   <minimumClientVersion>2.0.0</minimumClientVersion>\r\n</queue_list>\r\n");
    EXPECT_EQ(HeaderValue(list, "Content-Length"), std::to_string(list.mBody.size()));
    ExpectWellFormed(list.mBody);
    // The print option off: the file again.
    PutDword(kHTTPKey, "HTTPDiscoveryPrintOption", 0);
    EXPECT_EQ(Get("/PrintQueueList.xml").mBody, "<static/>");

    mPrintServer.mQueueName = "Office Laser";
    mPrintServer.mPPD = "*PPD-Adobe: \"4.3\"\n";
    const HTTPReply ppd = Get("/GetPPD?Office%20Laser");
    EXPECT_EQ(ppd.mStatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(ppd.mBody, mPrintServer.mPPD);
    const HTTPReply unknown = Get("/GetPPD?Nowhere");
    EXPECT_EQ(unknown.mStatusLine, "HTTP/1.1 404 Resource Not Found");
    EXPECT_EQ(unknown.mBody, ReadWholeFile(mDocumentRoot + "/404.html"));
    std::lock_guard<std::mutex> lock(mPrintServer.mMutex);
    EXPECT_EQ(mPrintServer.mAskedFor, (std::vector<std::string>{"Office Laser", "Nowhere"}));
}

TEST_F(DiscoveryDocumentsTest, WithoutAPrintServerNoQueueAndNoDescriptionExist) {
    HTTPPrintServer none;  // what stands for a print server with no queues, not running
    StInstalled<HTTPPrintServer> noneInstalled(none);
    StartServer();
    EXPECT_EQ(Get("/GetPPD?Office%20Laser").mStatusLine, "HTTP/1.1 404 Resource Not Found");
    EXPECT_EQ(Get("/PrintQueueList.xml").mStatusLine, "HTTP/1.1 404 Resource Not Found");
    // The widget is not shipped: its download is the 404 page too.
    EXPECT_EQ(Get("/Pebblet.wdgt.zip").mStatusLine, "HTTP/1.1 404 Resource Not Found");
}

}  // namespace
