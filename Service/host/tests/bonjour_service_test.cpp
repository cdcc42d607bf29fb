// The service executable advertising itself with Bonjour: it runs in a
// network namespace with its own avahi-daemon (on a D-Bus system bus of its
// own); a peer namespace at the other end of a veth pair runs a second
// avahi-daemon that the test asks with avahi-browse, avahi-resolve and
// avahi-publish, as a Mac on the same network would see the server. tshark
// reads the mDNS traffic on the server's side of the link.
#include "Service/host/tests/BonjourPeerFixture.h"

namespace {

class BonjourServiceTest : public BonjourPeerFixture {};

}  // namespace

TEST_F(BonjourServiceTest, APeerFindsEveryServiceAndTheServiceKeepsThemThroughCollisionsAndRestarts) {
    WithPeer([&](ScratchAvahi& peer, ScratchAvahi& responder) {
        std::string why;
        Configure();

        // ---- collisions: the peer holds the file service's name, the
        // printer's name and the shared host name before the server
        // starts ----
        ASSERT_TRUE(peer.Publish({"-s", "Files", "_afpovertcp._tcp", "548"}, &why)) << why;
        ASSERT_TRUE(peer.Publish({"-s", "Sales", "_printer._tcp", "515"}, &why)) << why;
        ASSERT_TRUE(peer.Publish({"-a", "-R", "QuorvantServerList.local", kPeerAddress}, &why)) << why;
        StartService(responder);
        std::vector<std::string> seen = BrowseUntil(peer, [](const std::vector<std::string>& lines) {
            return HasLine(lines, {";Files(1);_afpovertcp._tcp;"}) && HasLine(lines, {";Sales(1);_printer._tcp;"});
        });
        EXPECT_TRUE(
            HasLine(seen, {";Files(1);_afpovertcp._tcp;", ";" + kServerAddress + ";" + std::to_string(mAFPPort) + ";"}))
            << Joined(seen);
        EXPECT_TRUE(HasLine(seen, {";Sales(1);_printer._tcp;"})) << Joined(seen);
        // The host name is the peer's: the server says so and keeps
        // only its own HTTP service.
        ASSERT_TRUE(WaitForLog("failed to register 'QuorvantServerList' as its host name")) << ServiceLogText();
        const std::vector<std::string> events = EventTexts();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& text) {
            return text.find("failed to register 'QuorvantServerList' as its host name") != std::string::npos;
        }));
        seen = BrowseUntil(peer, [](const std::vector<std::string>& lines) {
            return HasLine(lines, {"=;", ";Files;_http._tcp;"}) && !HasLine(lines, {";QuorvantServerList;_http._tcp;"});
        });
        EXPECT_TRUE(HasLine(seen, {"=;", ";Files;_http._tcp;"})) << Joined(seen);
        EXPECT_FALSE(HasLine(seen, {";QuorvantServerList;_http._tcp;"})) << Joined(seen);
        // The printer's collision name is kept in its queue's definition.
        std::string definition;
        ASSERT_TRUE(WaitUntil(
            [&] {
                return StoreText(kParameters + "\\PrintQueues", "Sales", &definition) &&
                       definition.find("BonjourName=Sales(1)") != std::string::npos;
            },
            WaitSources{{}, {mProgram.mPid}}))
            << definition;
        StopService();

        // ---- the peer lets go; the server comes back under its
        // stored printer name, with the shared host name ----
        peer.Unpublish();
        const std::string pcap = *mRoot / "mdns.pcapng";
        RunningProgram capture = StartProgram({"tshark", "-i", "veth0", "-f", "udp port 5353", "-w", pcap},
                                              ProgramOptions().Errors(eErrorOutput_IntoOutput));
        ASSERT_GT(capture.mPid, 0);
        std::string line;
        bool capturing = false;
        while (!capturing && ReadProgramLine(capture, &line)) {
            capturing = line.find("Capturing on") != std::string::npos;
        }
        ASSERT_TRUE(capturing) << line;
        StartService(responder);
        seen = BrowseUntil(peer, [](const std::vector<std::string>& lines) {
            return HasLine(lines, {";Files;_afpovertcp._tcp;"}) && HasLine(lines, {";Sales(1);_printer._tcp;"}) &&
                   HasLine(lines, {";QuorvantServerList;_http._tcp;"}) && HasLine(lines, {"_adisk._tcp"}) &&
                   HasLine(lines, {";Files;_qvntprinting._tcp;"});
        });
        const std::string port = [](int value) { return std::to_string(value); }(mAFPPort);
        EXPECT_TRUE(HasLine(seen, {";Files;_afpovertcp._tcp;local;", ";" + kServerAddress + ";" + port + ";"}))
            << Joined(seen);
        // The print server's one string: name, byte 1, HTTP port.
        EXPECT_TRUE(HasLine(seen, {";Files;_qvntprinting._tcp;", ";" + std::to_string(mHTTPPort) + ";",
                                   "\"Files\x01" + std::to_string(mHTTPPort) + "\""}))
            << Joined(seen);
        EXPECT_TRUE(
            HasLine(seen, {";Sales(1);_printer._tcp;", ";" + std::to_string(mLPRPort) + ";",
                           "\"txtvers=1\" \"qtotal=1\" \"rp=Sales\" \"note=Quorvant Printer at " + kServerAddress +
                               ":" + std::to_string(mLPRPort) + "/Sales\" \"ty=Quorvant LPR printer\""}))
            << Joined(seen);
        EXPECT_FALSE(HasLine(seen, {";Legal;"})) << Joined(seen);  // Direct Print
        EXPECT_TRUE(HasLine(seen, {";Files;_http._tcp;", ";" + std::to_string(mHTTPPort) + ";"})) << Joined(seen);
        EXPECT_TRUE(HasLine(seen, {";QuorvantServerList;_http._tcp;", ";QuorvantServerList.local;",
                                   ";" + std::to_string(mHTTPPort) + ";"}))
            << Joined(seen);
        EXPECT_TRUE(HasLine(
            seen, {";Files's Backups;_adisk._tcp;", ";" + port + ";",
                   "\"dk0=adVN=Backups,adVF=0xa1,adVU=18165161362576968557:15392691732970542100\"", "\"sys=waMA="}))
            << Joined(seen);
        const std::vector<std::string> subtype = peer.Browse("_printer._sub._http._tcp");
        EXPECT_TRUE(HasLine(subtype, {";Files;_http._tcp;"})) << Joined(subtype);
        EXPECT_TRUE(HasLine(subtype, {";QuorvantServerList;_http._tcp;"})) << Joined(subtype);
        EXPECT_EQ(peer.ResolveHostName("QuorvantServerList.local"), kServerAddress);
        EXPECT_TRUE(WaitForLog("will be used to register queue 'Sales'")) << ServiceLogText();

        // The no-such-service placeholders went over the wire as SRV
        // records with port 0 under the printer's name.
        StopProgram(capture, SIGINT);
        std::string ignored;
        FinishProgram(capture, &ignored);
        for (const char* type : {"_ipp._tcp", "_pdl-datastream._tcp"}) {
            std::string frames;
            RunProgram({"tshark", "-r", pcap, "-Y",
                        std::string("dns.srv.port == 0 && frame contains \"Sales(1)\" && frame contains \"") +
                            std::string(type).substr(0, std::string(type).find('.')) + "\"",
                        "-T", "fields", "-e", "frame.number"},
                       &frames, ProgramOptions().Errors(eErrorOutput_Discard));
            std::string srv;
            RunProgram({"tshark", "-r", pcap, "-T", "fields", "-e", "dns.resp.name", "-e", "dns.srv.port"}, &srv,
                       ProgramOptions().Errors(eErrorOutput_IntoOutput));
            EXPECT_FALSE(frames.empty()) << type << "; the SRV records seen:\n" << srv;
        }

        // ---- the responder restarts: every registration comes back ----
        responder.StopDaemon();
        ASSERT_TRUE(responder.StartDaemon(&why)) << why;
        seen = BrowseUntil(peer, [](const std::vector<std::string>& lines) {
            return HasLine(lines, {";Files;_afpovertcp._tcp;"}) && HasLine(lines, {";Sales(1);_printer._tcp;"}) &&
                   HasLine(lines, {";QuorvantServerList;_http._tcp;"}) && HasLine(lines, {"_adisk._tcp"}) &&
                   HasLine(lines, {";Files;_qvntprinting._tcp;"}) && HasLine(lines, {";Files;_http._tcp;"});
        });
        EXPECT_TRUE(HasLine(seen, {";Files's Backups;_adisk._tcp;"})) << Joined(seen);
        EXPECT_TRUE(HasLine(seen, {";Files;_http._tcp;"})) << Joined(seen);
        StopService();
        EXPECT_EQ(ServiceLogText().find("ASSERT_LOG"), std::string::npos);
    });
}
