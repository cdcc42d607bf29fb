// The real service, installed and started in a temporary root: its HTTP
// discovery port answers curl with the index page and the server list,
// and the port is closed once the service has stopped.
#include "Service/host/tests/ServiceProcessFixture.h"

#include <filesystem>
#include <fstream>

namespace {

const std::string kDiscoveryKey = kServiceKey + "\\Parameters4\\Refreshable\\HTTPDiscovery";

// Fixture for tests that talk to the installed service over HTTP: the base class provides the
// service process and its temporary root, and this one adds the check for curl and the call to it.
class ServiceHTTPTest : public ServiceProcessFixture {
protected:
    // GTEST_SKIP leaves SetUp at once and keeps the test body from running, so a machine without
    // curl reports a skip instead of a failure.
    void SetUp() override {
        ServiceProcessFixture::SetUp();
        if (!HaveProgram("curl")) {
            GTEST_SKIP() << "curl is needed (scripts/setup installs it)";
        }
    }

    // With -i the status line and headers stand before the body in one string, so callers can
    // match both. Error text is mixed into the same output, so a refused connection yields a
    // message that does not begin with "HTTP/1.1".
    std::string Curl(const std::string& url) {
        std::string output;
        RunProgram({"curl", "-sS", "-i", "--max-time", "60", url}, &output,
                   ProgramOptions().Errors(eErrorOutput_IntoOutput));
        return output;
    }
};

TEST_F(ServiceHTTPTest, TheStartedServiceAnswersOnItsDiscoveryPort) {
    InstallWithStepLog();
    const int port = FreeTCPPort();
    PutDword(kDiscoveryKey, "HTTPDiscoveryServerPort", static_cast<DWORD>(port));
    PutDword(kDiscoveryKey, "HTTPDiscoveryServerResolvesIPAddresses", 0);
    // A copy of the default document root: the service makes its frame
    // page there, never in the build's own folder.
    const std::string root = *mRoot / "www";
    std::filesystem::copy(QVNT_DEFAULT_DOCUMENT_ROOT, root, std::filesystem::copy_options::recursive);
    PutText(kDiscoveryKey, "HTTPDiscoveryDocumentRoot", REG_SZ, root);
    Start();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string index;
    // The page is polled because the running state alone is not taken as proof that the port
    // answers yet. rfind at position 0 is a starts-with test, and `index` keeps the last reply for
    // the checks below.
    ASSERT_TRUE(WaitUntil([&] { return (index = Curl(base + "/")).rfind("HTTP/1.1 200 OK\r\n", 0) == 0; },
                          WaitSources{}))
        << index;
    std::ifstream file(root + "/index.html", std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last piece joins the blank line to the whole page, so Connection must be the final
    // header and the body must follow it unchanged. A page of 1200 bytes needs "Content-Length:
    // 1200".
    const std::vector<std::size_t> order =
        FindInOrder(index, {"\r\nServer: Quorvant/", "\r\nContent-Type: text/html\r\n",
                            "Content-Length: " + std::to_string(page.size()) + "\r\n",
                            "Connection: close\r\n\r\n" + page});
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_NE(order[i], std::string::npos) << "header " << i << " of " << page.size() << " bytes:\n" << index;
    }
    EXPECT_TRUE(std::filesystem::exists(root + "/frame_contents.html"));

    const std::string list = Curl(base + "/ServerList.xml");
    EXPECT_NE(list.find("      <AFPPort>"), std::string::npos) << list;
    EXPECT_NE(list.find("      <hostname>127.0.0.1</hostname>\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("      <port>" + std::to_string(port) + "</port>\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("      <protocol>afp</protocol>\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("LPRPort"), std::string::npos) << "the print server runs: " << list;
    if (HaveProgram("xmllint")) {
        // Four is the length of the blank-line mark "\r\n\r\n", so only the XML is left for
        // xmllint.
        const std::string body = list.substr(list.find("\r\n\r\n") + 4);
        const std::string path = *mRoot / "ServerList.xml";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before xmllint opens it.
        std::ofstream(path, std::ios::binary) << body;
        std::string output;
        EXPECT_EQ(RunProgram({"xmllint", "--noout", path}, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)),
                  0)
            << output;
    }

    ASSERT_EQ(kill(mProgram.mPid, SIGTERM), 0);
    // The exit is awaited before the port is tried again, otherwise the next request could still
    // reach the service while it is stopping.
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_NE(Curl(base + "/").rfind("HTTP/1.1", 0), 0u) << "nothing answers once the service stopped";
    EXPECT_TRUE(WaitForLog("Stopped Embedded HTTP Server"));
}

}  // namespace
