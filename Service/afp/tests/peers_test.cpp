// The server as independent AFP software sees it: tshark decodes a
// captured conversation (status, open session, commands, tickles, close)
// field by field without a malformed packet, and nmap's AFP server-info
// script reads the server's name, versions and login methods.
#include "Service/afp/tests/AFPServerFixture.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using dsi::Packet;

class PeersTest : public AFPServerFixture {};

// Matches may overlap, because the search resumes one character after the last hit: "aa" in "aaa"
// counts 2. The pieces searched for below cannot overlap themselves, so for them this is the plain
// number of occurrences.
std::size_t Count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(PeersTest, TsharkDecodesEveryDSIAndAFPFieldOfAConversation) {
    if (!HaveProgram("tshark")) {
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    }
    QVNT_SKIP_UNLESS_ROOT("to capture on the loopback interface");
    // One second between tickles keeps the wait for the server's own tickle, further down, short.
    gServerSettings.mTickleTime = k100nsPerSecond;
    StartServer();
    const std::string capture = *mRoot / "conversation.pcapng";
    // The capture runs in the background while the test talks to the server. tshark announces
    // "Capturing on" on its error output, so that stream has to be merged in for the loop below to
    // see it.
    RunningProgram tshark =
        StartProgram({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(mPort), "-w", capture},
                     ProgramOptions().Errors(eErrorOutput_IntoOutput));
    ASSERT_GT(tshark.mPid, 0);
    std::string line;
    bool capturing = false;
    // Ends at the announcement or when no further line can be read; the second case means the
    // capture never began and leads to the skip.
    while (!capturing && ReadProgramLine(tshark, &line)) {
        capturing = line.find("Capturing on") != std::string::npos;
    }
    if (!capturing) {
        std::string rest;
        FinishProgram(tshark, &rest);
        GTEST_SKIP() << "tshark cannot capture here: " << line << rest;
    }

    // "Capturing on" comes a moment before the first packet is taken: ask
    // for the status until a request of ours shows in the capture.
    const std::string port = std::to_string(mPort);
    // The -d rule makes tshark decode the test's port as DSI whatever its number, and -V prints
    // the full field tree that the searches below match.
    const std::vector<std::string> decode = {"tshark", "-r", capture, "-d", "tcp.port==" + port + ",dsi", "-V"};
    std::string text;
    // Each try makes a new connection and decodes the capture again, so the file can hold several
    // GetStatus exchanges. That is why the later check on this command sets only a lower bound.
    const bool primed = WaitForFile(capture, [&] {
        std::unique_ptr<dsi::Client> status = Connect();
        EXPECT_TRUE(status->GetStatus().has_value());
        EXPECT_TRUE(status->WaitForClose(kTestDeadline));
        text.clear();
        // The file is still being written and may end in the middle of a packet; tshark's
        // complaint about that is dropped and its exit status ignored.
        RunProgram(decode, &text, ProgramOptions().Errors(eErrorOutput_Discard));
        // The two adjoining lines tie the request flag to the command, so a GetStatus reply alone
        // does not match.
        return text.find("Flags: Request (0x00)\n    Command: GetStatus (3)") != std::string::npos;
    });
    ASSERT_TRUE(primed) << text;

    std::unique_ptr<dsi::Client> client = Connect();
    ASSERT_TRUE(client->OpenSession(1024).has_value());
    ASSERT_TRUE(client->Command(dsi::AFPCommand(15, {0})).has_value());   // FPGetSrvrInfo
    // Only the arrival of a reply matters here. The session never logs in, and the refusal is
    // checked in the decoded text as -5023.
    ASSERT_TRUE(client->Command(dsi::AFPCommand(16)).has_value());        // FPGetSrvrParms (gated)
    ASSERT_TRUE(client->SendTickle());
    std::optional<Packet> tickle;
    // Other packets are skipped until the server's tickle arrives, so the capture holds one from
    // each side; a failed read ends the test.
    while (!tickle) {
        std::optional<Packet> p = client->ReadPacket();
        ASSERT_TRUE(p.has_value());
        if (p->mCommand == dsi::kTickle) {
            tickle = p;
        }
    }
    ASSERT_TRUE(client->CloseSession().has_value());
    EXPECT_TRUE(client->WaitForClose(kTestDeadline));

    // Every packet is in the file before tshark stops: wait until the
    // close reply can be read back from it.
    const bool complete = WaitForFile(capture, [&] {
        text.clear();
        RunProgram(decode, &text, ProgramOptions().Errors(eErrorOutput_Discard));
        // Request and reply each print the command, hence two.
        return Count(text, "Command: CloseSession (1)") >= 2;
    });
    // SIGINT ends the capture as Ctrl-C would. The result of the wait is asserted only after
    // tshark has finished, so a failure there does not leave it running.
    StopProgram(tshark, SIGINT);
    std::string rest;
    FinishProgram(tshark, &rest);
    ASSERT_TRUE(complete) << text;
    text.clear();
    RunProgram(decode, &text, ProgramOptions().Errors(eErrorOutput_IntoOutput));

    EXPECT_EQ(Count(text, "Malformed"), 0u) << text;
    // The open parenthesis matches every expert group of error severity; warnings and notes are
    // allowed.
    EXPECT_EQ(Count(text, "Expert Info (Error"), 0u) << text;
    // DSI: every command of the conversation, request and reply (the
    // server's tickle and ours, neither with a reply).
    for (const char* command : {"Command: GetStatus (3)", "Command: OpenSession (4)", "Command: Command (2)",
                                "Command: Tickle (5)", "Command: CloseSession (1)"}) {
        EXPECT_GE(Count(text, command), 2u) << command;
    }
    // The open-session options both ways.
    EXPECT_NE(text.find("Option: Attention quantum (1)"), std::string::npos);
    // The quantum the client passed to OpenSession, read back from the capture.
    EXPECT_NE(text.find("Quantum: 1024"), std::string::npos);
    EXPECT_NE(text.find("Option: Server quantum (0)"), std::string::npos);
    EXPECT_NE(text.find("Quantum: 65536"), std::string::npos);
    // The AFP commands and their results.
    EXPECT_EQ(Count(text, "Command: FPGetSrvrInfo (15)"), 2u);
    // Exactly two, the request and its reply, as the test sends this command once.
    EXPECT_EQ(Count(text, "Command: FPGetSrvrParms (16)"), 2u);
    EXPECT_NE(text.find("Error code: user not authenticated (-5023)"), std::string::npos);
    // The status block, field by field.
    for (const char* field :
         {"Machine offset: ", "Version offset: ", "UAMS offset: ", "Icon offset: ", "Flag: 0x03ff",
          "Server name: Test Server", "Signature offset: ", "Network address offset: ", "Directory services offset: ",
          "UTF-8 server name offset: ", "Server type: Test Machine (Quorvant 6.0)", "Version list: 3",
          "AFP version: AFP3.2", "AFP version: AFP3.1", "AFP version: AFP2.2", "UAMS list: 5", "UAM: DHCAST128",
          "UAM: Client Krb v2", "UAM: Recon1", "Icon bitmap: ", "Server signature: 51564e540102030405060708090a0b0c", "Address list: 2",
          "Type: IP+port address (2)", "Type: IP6+port address (7)", "Directory services list: 0",
          "UTF-8 server name: Test Server"}) {
        EXPECT_NE(text.find(field), std::string::npos) << field;
    }
    // The status block must advertise the port the server really listens on, once for each address
    // family.
    EXPECT_NE(text.find("IP: 127.0.0.1:" + port), std::string::npos);
    EXPECT_NE(text.find("IPv6: ::1:" + port), std::string::npos);
}

TEST_F(PeersTest, NmapReportsTheServerNameVersionsAndLoginMethods) {
    if (!HaveProgram("nmap")) {
        GTEST_SKIP() << "nmap is not installed (scripts/setup installs it)";
    }
    // Set before the server starts, and unlike the "Test Server" expected above, so a match shows
    // that the reported name comes from this field.
    mFacts.mServerName = u"Nmap Visible Server";
    StartServer();
    std::string output;
    // The plus sign forces the script to run although the port is not the usual AFP one; -Pn skips
    // host discovery and -n name lookup.
    const int status = RunProgram({"nmap", "-n", "-Pn", "-p", std::to_string(mPort), "--script", "+afp-serverinfo",
                                   "127.0.0.1"},
                                  &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
    // nmap can exit with 0 even when the script printed nothing, so the text checks below carry
    // the test.
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Server Name: Nmap Visible Server"), std::string::npos) << output;
    EXPECT_NE(output.find("Machine Type: Test Machine (Quorvant 6.0)"), std::string::npos) << output;
    EXPECT_NE(output.find("AFP3.2"), std::string::npos) << output;
    EXPECT_NE(output.find("AFP3.1"), std::string::npos) << output;
    EXPECT_NE(output.find("AFP2.2"), std::string::npos) << output;
    for (const char* uam : {"Cleartxt Passwrd", "No User Authent", "DHCAST128", "Client Krb v2"}) {
        EXPECT_NE(output.find(uam), std::string::npos) << uam << "\n" << output;
    }
}

}  // namespace
