// What a peer browses while the administrator changes the running
// service: Bonjour on and off for the file and the print server, a server
// rename, the file server stopped and started, print queues added,
// changed, renamed and removed, and a printer's stored collision name
// taken or dropped. The service is the real executable with an
// administrator at its console (bonjour_state_driver.cpp), started once;
// each row is one administrator's act and what the peer's avahi-browse
// must and must not show once the service has followed it.
#include "Service/host/tests/BonjourPeerFixture.h"
#include "Service/print/tests/AdminPipeWire.h"

#include <sstream>

namespace {

// A browse line of a resolved service: its name and type.
std::string Service(const std::string& name, const std::string& type) { return ";" + name + ";" + type + ";local"; }
std::string Afp(const std::string& name) { return Service(name, "_afpovertcp._tcp"); }
std::string PrintServer(const std::string& name) { return Service(name, "_qvntprinting._tcp"); }
std::string Printer(const std::string& name) { return Service(name, "_printer._tcp"); }
std::string Http(const std::string& name) { return Service(name, "_http._tcp"); }
std::string Disk(const std::string& server) { return Service(server + "'s Backups", "_adisk._tcp"); }

class BonjourStateTest : public BonjourPeerFixture {
protected:
    // One line to the administrator's console; the answer after "done".
    std::string Console(const std::string& line) {
        EXPECT_TRUE(WriteProgramInput(mProgram, line + "\n")) << line;
        std::string answer;
        while (ReadProgramLine(mProgram, &answer)) {
            const std::size_t at = answer.find("driver: done ");
            if (at != std::string::npos) {
                return answer.substr(at + 13);
            }
        }
        ADD_FAILURE() << "the console ended before answering " << line;
        return {};
    }

    // A print queue command; expects the connection kept and the reply 0.
    void QueueCommand(DWORD code, const std::string& request) {
        EXPECT_EQ(Console("queue " + std::to_string(code) + " " + Hex(request)),
                  "queue " + std::to_string(code) + " kept " + Hex(Wire().U32(0)));
    }

    std::string FolderConfig() const { return "<path>" + mPrinted + "</path>"; }

    // Command 71: a spooling queue to the folder, published or not.
    void AddQueue(const std::string& name) {
        QueueCommand(71, Wire()
                             .S(name)
                             .U8(0)
                             .U8(1)
                             .S("")
                             .S("Send to Specified Directory")
                             .S(FolderConfig())
                             .U8(1)
                             .S("")
                             .S("")
                             .S(""));
    }
    // Command 72: the queue's settings, published or not, with a description.
    void ChangeQueue(const std::string& name, bool publishable, const std::string& description = "",
                     const std::string& ppd = "") {
        QueueCommand(72, Wire()
                             .S(name)
                             .U8(0)
                             .U8(publishable ? 1 : 0)
                             .S(ppd)
                             .S("Send to Specified Directory")
                             .S(FolderConfig())
                             .S("")
                             .S(description)
                             .S(""));
    }

    // The queue's definition with its "BonjourName=" entries replaced by
    // one for `stored`, as an earlier run of the service would have left it.
    void StoreBonjourName(const std::string& queue, const std::string& stored) {
        std::string definition;
        ASSERT_TRUE(StoreText(kParameters + "\\PrintQueues", queue.c_str(), &definition)) << queue;
        std::stringstream entries(definition);
        std::string entry;
        std::string kept;
        while (std::getline(entries, entry, '|')) {
            if (!entry.empty() && entry.rfind("BonjourName=", 0) != 0) {
                kept += entry + "|";
            }
        }
        PutText(kParameters + "\\PrintQueues", queue.c_str(), REG_MULTI_SZ, kept + "BonjourName=" + stored + "|");
    }
    std::string StoredNames(const std::string& queue) {
        std::string definition;
        StoreText(kParameters + "\\PrintQueues", queue.c_str(), &definition);
        std::string names;
        std::stringstream entries(definition);
        std::string entry;
        while (std::getline(entries, entry, '|')) {
            if (entry.rfind("BonjourName=", 0) == 0) {
                names += entry + ";";
            }
        }
        return names;
    }
};

}  // namespace

TEST_F(BonjourStateTest, APeerFollowsEveryChangeTheAdministratorMakes) {
    WithPeer([&](ScratchAvahi& peer, ScratchAvahi& responder) {
        Configure();
        StartService(responder, ProgramOptions().InputPipe().Errors(eErrorOutput_Discard));
        const struct {
            const char* mWhat;
            std::function<void()> mAct;
            std::vector<std::string> mShown;
            std::vector<std::string> mGone;
            // The queue whose stored names are checked afterwards, and
            // what they must be.
            std::string mQueue;
            std::string mStoredNames;
        } rows[] = {
            {"the start",
             [] {},
             {Afp("Files"), PrintServer("Files"), Printer("Sales"), Http("Files"), Http("QuorvantServerList"),
              Disk("Files")},
             {Printer("Legal")},
             "",
             ""},
            {"the file server's Bonjour off: the print server keeps the HTTP service",
             [&] { EXPECT_EQ(Console("rendezvous 0"), "rendezvous"); },
             {PrintServer("Files"), Printer("Sales"), Http("Files"), Http("QuorvantServerList")},
             {Afp("Files"), Disk("Files")},
             "",
             ""},
            {"the file server's Bonjour on",
             [&] { EXPECT_EQ(Console("rendezvous 1"), "rendezvous"); },
             {Afp("Files"), Disk("Files"), PrintServer("Files"), Http("Files"), Http("QuorvantServerList")},
             {},
             "",
             ""},
            {"the print server's Bonjour off: the file server keeps the HTTP service",
             [&] { EXPECT_EQ(Console("print-rendezvous 0"), "print-rendezvous"); },
             {Afp("Files"), Disk("Files"), Http("Files"), Http("QuorvantServerList")},
             {PrintServer("Files"), Printer("Sales")},
             "",
             ""},
            {"the print server's Bonjour on",
             [&] { EXPECT_EQ(Console("print-rendezvous 1"), "print-rendezvous"); },
             {PrintServer("Files"), Printer("Sales"), Afp("Files"), Http("Files")},
             {},
             "",
             ""},
            {"the server renamed",
             [&] { EXPECT_EQ(Console("rename Depot"), "rename"); },
             {Afp("Depot"), PrintServer("Depot"), Http("Depot"), Disk("Depot"), Printer("Sales"),
              Http("QuorvantServerList")},
             {Afp("Files"), PrintServer("Files"), Http("Files"), Disk("Files")},
             "",
             ""},
            {"the file server stopped: the print server keeps the HTTP service",
             [&] { EXPECT_EQ(Console("file-server stop"), "file-server stop"); },
             {PrintServer("Depot"), Printer("Sales"), Http("Depot"), Http("QuorvantServerList")},
             {Afp("Depot"), Disk("Depot")},
             "",
             ""},
            {"the file server started",
             [&] { EXPECT_EQ(Console("file-server start"), "file-server start"); },
             {Afp("Depot"), Disk("Depot"), Http("Depot")},
             {},
             "",
             ""},
            {"a queue added", [&] { AddQueue("Lab"); }, {Printer("Lab"), "\"rp=Lab\""}, {}, "", ""},
            {"a queue changed to unpublished",
             [&] { ChangeQueue("Lab", false); },
             {Printer("Sales")},
             {Printer("Lab")},
             "",
             ""},
            // With a printer description: its product line names the printer.
            {"a queue changed to published",
             [&] {
                 WriteFileText(*mRoot / "lab.ppd",
                               ReadFileText(std::string(QVNT_SOURCE_DIR) + "/Service/print/tests/data/midline.ppd"));
                 ChangeQueue("Lab", true, "Bench", *mRoot / "lab.ppd");
             },
             {Printer("Lab"), "\"txtvers=1\" \"qtotal=1\" \"rp=Lab\" \"note=Quorvant Printer at 10.56.0.1:" +
                                  std::to_string(mLPRPort) + "/Lab\" \"product=(Test Printer)\" \"ty=Test Printer\""},
             {},
             "",
             ""},
            // A printer's stored collision name, taken when it still
            // belongs to the queue (letter case aside, digits or none in
            // the parentheses), else dropped from the queue's definition.
            {"a stored name in other letters",
             [&] {
                 StoreBonjourName("Sales", "sales(2)");
                 ChangeQueue("Sales", true, "stored");
             },
             {Printer("sales(2)"), "\"rp=Sales\""},
             {Printer("Sales")},
             "Sales",
             "BonjourName=sales(2);"},
            {"a stored name without digits",
             [&] {
                 StoreBonjourName("Sales", "Sales()");
                 ChangeQueue("Sales", true, "stored");
             },
             {Printer("Sales()")},
             {Printer("sales(2)")},
             "Sales",
             "BonjourName=Sales();"},
            {"a stored name without parentheses",
             [&] {
                 StoreBonjourName("Sales", "Sales 1");
                 ChangeQueue("Sales", true, "stored");
             },
             {Printer("Sales")},
             {Printer("Sales()"), Printer("Sales 1")},
             "Sales",
             ""},
            {"a stored name with more after it",
             [&] {
                 StoreBonjourName("Sales", "Sales(1)x");
                 ChangeQueue("Sales", true, "stored");
             },
             {Printer("Sales")},
             {Printer("Sales(1)x")},
             "Sales",
             ""},
            {"a queue renamed: its stored name no longer belongs to it",
             [&] {
                 StoreBonjourName("Sales", "Sales(1)");
                 QueueCommand(78, Wire().S("Sales").S("Sales2"));
             },
             {Printer("Sales2"), "\"rp=Sales2\" \"note=Quorvant Printer at 10.56.0.1:"},
             {Printer("Sales"), Printer("Sales(1)")},
             "Sales2",
             ""},
            {"a queue removed",
             [&] { QueueCommand(73, Wire().S("Sales2").U8(1)); },
             {Printer("Lab")},
             {Printer("Sales2")},
             "",
             ""},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.mWhat);
            row.mAct();
            // Every shown line resolved ("=") and no line of a gone one.
            const auto holds = [&](const std::vector<std::string>& lines) {
                for (const std::string& shown : row.mShown) {
                    if (!HasLine(lines, {"=;", shown})) {
                        return false;
                    }
                }
                for (const std::string& gone : row.mGone) {
                    if (HasLine(lines, {gone})) {
                        return false;
                    }
                }
                return true;
            };
            const std::vector<std::string> seen = BrowseUntil(peer, holds);
            EXPECT_TRUE(holds(seen)) << Joined(seen) << "---- the server's own view ----\n"
                                     << Joined(responder.Browse(""));
            if (!row.mQueue.empty()) {
                EXPECT_EQ(StoredNames(row.mQueue), row.mStoredNames);
            }
        }
        StopService();
        EXPECT_EQ(ServiceLogText().find("ASSERT_LOG"), std::string::npos);
    });
}
