/*
 * Runs the qvntprinter program as a child process and judges it from outside: by its exit status,
 * by what it prints, and by the printers and PPDs the fixture's cupsd then holds. A test first
 * puts a queue list and, where it matters, a PPD on the fixture's server, then passes a qvnt: URL
 * to Run and looks at the result. What is served has to be in place before Run, because the
 * program fetches it during the run. Printers added earlier in a test stay, so a name used twice
 * gets a number the second time. The bad-URL test uses no fixture and starts the program directly.
 */
#include "macprinter/tests/QvntprinterFixture.h"

#include <sys/file.h>
#include <fcntl.h>

namespace {

const std::string kColorLaserPPD = "/usr/share/ppd/hp-ppd/HP/HP_ColorLaserJet_5-5M.ppd";
const std::string kDeskJetPPD = "/usr/share/ppd/hp-ppd/HP/HP_DeskJet_350C.ppd";

// Port 5515 is neither the usual LPD port 515 nor the 9515 that the URL query test passes, so a
// device URI with 5515 in it proves that the port came from this list.
const std::string kSpooling =
    "      <location>Floor 2</location>\r\n      <ppd>HP Color LaserJet 5</ppd>\r\n"
    "      <serverppdonly>0</serverppdonly>\r\n      <spooljobs>1</spooljobs>\r\n      <LPRPort>5515</LPRPort>\r\n";

// The line of `text` that starts with `keyword`.
std::string LineOf(const std::string& text, const std::string& keyword) {
    // The newline is part of the search, so a keyword in the middle of a line does not match, and
    // neither does one on the very first line of the text. A missing keyword gives an empty
    // string, so callers check for that before comparing two results.
    const std::size_t at = text.find("\n" + keyword);
    if (at == std::string::npos) {
        return {};
    }
    // The count covers what lies between the two newlines: for "\n*A: x\n" the first is at 0, the
    // next at 6, and 6 - 0 - 1 = 5 characters come back. On a last line without a newline, find
    // gives npos, the count becomes huge and substr stops at the end of the text.
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

}  // namespace

// Bad URLs end before the print system or the server is asked: the CUPS
// server named here does not exist.
TEST(QvntprinterURL, BadURLsEndWithTheirCodes) {
    struct Case {
        std::vector<std::string> mArguments;
        int mStatus;
    };
    // Each code names the first part of the URL that fails: 1 for text that cannot be read as a
    // URL (%E9 alone is not valid UTF-8), 2 for a missing queue, 3 for a missing host, 4 for a
    // port outside 1 to 65535. Running without arguments is not an error and ends with 0.
    const Case cases[] = {
        {{}, 0},
        {{"not a url"}, 1},
        {{"qvnt://host/%E9"}, 1},
        {{"qvnt://host/"}, 2},
        {{"qvnt://host"}, 2},
        {{"qvnt:///Queue"}, 3},
        {{"qvnt://host:70000/Queue"}, 4},
        {{"qvnt://host:0/Queue"}, 4},
    };
    // Serves as the runtime folder below, which is where LockPath looks first, so these runs do
    // not share a request lock with the user's own session.
    TempRoot root;
    for (const Case& c : cases) {
        std::vector<std::string> command = {QVNTPRINTER_PATH};
        command.insert(command.end(), c.mArguments.begin(), c.mArguments.end());
        std::string output;
        const int status = RunProgram(command, &output,
                                      ProgramOptions()
                                          .Environment("CUPS_SERVER=127.0.0.1:1")
                                          .Environment("XDG_RUNTIME_DIR=" + root.Path())
                                          .Errors(eErrorOutput_IntoOutput));
        EXPECT_EQ(status, c.mStatus) << (c.mArguments.empty() ? "(none)" : c.mArguments[0]) << "\n" << output;
    }
    // The loop compares only the status, and 0 alone would not show that the run without arguments
    // explains itself, so its text is checked here.
    std::string output;
    RunProgram({QVNTPRINTER_PATH}, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
    EXPECT_NE(output.find("Usage: "), std::string::npos) << output;
    EXPECT_NE(output.find("This program requires an argument when invoked via the command line."), std::string::npos);
}

TEST_F(QvntprinterTest, QueueListAnswersEndWithTheirCodes) {
    struct Case {
        const char* mWhat;
        std::string mList;
        int mStatus;
    };
    // The two versions are equal on purpose: the list is refused for naming the version twice, not
    // for a conflict between the values.
    const std::string twoVersions =
        "<minimumClientVersion>2.0.0</minimumClientVersion><minimumClientVersion>2.0.0</minimumClientVersion>";
    // If the parser resolved the entity, the text of /etc/passwd would become the queue's
    // location. The search for "root:" in the loop below would catch it if it reached the output.
    const std::string entity =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE queue_list [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
        "<queue_list><minimumClientVersion>2.0.0</minimumClientVersion><queue><name>Laser</name>"
        "<location>&secret;</location></queue></queue_list>\n";
    // Codes 5 to 12 concern what the list says, and 14 stands for a list or a required PPD that
    // could not be obtained or used. 10.0.0 is there because a comparison as text would sort it
    // before 2.1.0, while as numbers it is the newer one. The damaged HTML gives 7 rather than 14:
    // the parser recovers a document from it, and that document has no minimum version. The
    // oversized list is otherwise well formed, so its 5 MiB of padding is what gets it refused.
    const Case cases[] = {
        {"LPRPort 0", QueueList("Laser", "<LPRPort>0</LPRPort>"), 5},
        {"LPRPort word", QueueList("Laser", "<LPRPort>lpd</LPRPort>"), 5},
        {"two versions", QueueList("Laser", "", twoVersions), 6},
        {"word version", QueueList("Laser", "", "<minimumClientVersion>two</minimumClientVersion>"), 6},
        {"no version", QueueList("Laser", "", ""), 7},
        {"2.1.0", QueueList("Laser", "", "<minimumClientVersion>2.1.0</minimumClientVersion>"), 8},
        {"10.0.0", QueueList("Laser", "", "<minimumClientVersion>10.0.0</minimumClientVersion>"), 8},
        {"other queue", QueueList("Other", ""), 9},
        {"direct, no destination", QueueList("Laser", "<spooljobs>0</spooljobs>"), 12},
        {"direct, bad destination",
         QueueList("Laser", "<spooljobs>0</spooljobs><destinationIP>a b;c</destinationIP>"), 12},
        {"required PPD missing", QueueList("Laser", "<ppd>Model</ppd><serverppdonly>1</serverppdonly>"), 14},
        {"damaged, recovered", "<html><body>nothing", 7},
        {"empty", "", 14},
        {"external entity", entity, 14},
        {"oversized", QueueList("Laser", std::string(5 * 1024 * 1024, ' ')), 14},
    };
    // Needed by the "required PPD missing" case, which passes every check of the list and fails
    // only when the PPD is fetched.
    ServeNoPPD();
    for (const Case& c : cases) {
        ServeList(c.mList);
        const BuilderRun run = Run({ServerURL("Laser")});
        EXPECT_EQ(run.mStatus, c.mStatus) << c.mWhat << "\n" << run.mOutput;
        EXPECT_EQ(run.mOutput.find("root:"), std::string::npos) << c.mWhat;
    }
    // One look after the loop is enough, because every case asks for the queue Laser and an added
    // printer would still be there.
    EXPECT_EQ(DeviceOf("Laser").find("Laser"), std::string::npos) << "no printer was added";

    // No list at all, and no server.
    unlink((mRoot / "www/PrintQueueList.xml").c_str());
    // The two runs differ in where they fail: here the server answers but has no list, and on the
    // next line nothing is expected to listen on port 1. Both end with the same code.
    EXPECT_EQ(Run({ServerURL("Laser")}).mStatus, 14);
    EXPECT_EQ(Run({"qvnt://127.0.0.1:1/Laser"}).mStatus, 14);
}

// The queue's name takes three forms here: Office_Laser as the CUPS printer name, Office%20Laser
// inside the device URI, and the unchanged "Office Laser" as the description that people see.
TEST_F(QvntprinterTest, AddsThePrinterWithTheServersDescription) {
    ServeList(QueueList("Office Laser", kSpooling));
    ServePPD(ReadFileText(kColorLaserPPD));
    const BuilderRun run = Run({ServerURL("Office%20Laser")});
    ASSERT_EQ(run.mStatus, 0) << run.mOutput << mCupsd.ErrorLog();
    EXPECT_NE(DeviceOf("Office_Laser").find("lpd://127.0.0.1:5515/Office%20Laser"), std::string::npos)
        << DeviceOf("Office_Laser");
    const std::string product = LineOf(ReadFileText(kColorLaserPPD), "*Product:");
    // LineOf gives an empty string for a missing keyword, so without this check two PPDs that both
    // lack the line would compare as equal.
    ASSERT_FALSE(product.empty());
    EXPECT_EQ(LineOf(mCupsd.PrinterPPD("Office_Laser"), "*Product:"), product);

    std::string output;
    RunProgram({"lpstat", "-h", mCupsd.Server(), "-l", "-p", "Office_Laser"}, &output);
    EXPECT_NE(output.find("Location: Floor 2"), std::string::npos) << output;
    EXPECT_NE(output.find("Description: Office Laser"), std::string::npos) << output;
}

// The second argument of Run is the program's standard input. Declining is a valid outcome and
// ends with 0, so only the device list tells a declined run from a completed one.
TEST_F(QvntprinterTest, AlertsAskBeforeAdding) {
    ServeList(QueueList("Laser", kSpooling));
    ServePPD(ReadFileText(kColorLaserPPD));
    BuilderRun run = Run({"--alerts", ServerURL("Laser")}, "n\n");
    EXPECT_EQ(run.mStatus, 0) << run.mOutput;
    EXPECT_NE(run.mOutput.find("Are you sure you want to add the printer named \"Laser\"?"), std::string::npos);
    EXPECT_EQ(DeviceOf("Laser").find("lpd://"), std::string::npos) << "a no adds nothing";

    // The y answers the question, and the empty line after it is there for the alert that reports
    // the outcome. The failing run below gets only the empty line, since it ends before there is
    // anything to confirm.
    run = Run({"--alerts", ServerURL("Laser")}, "y\n\n");
    EXPECT_EQ(run.mStatus, 0) << run.mOutput;
    EXPECT_NE(run.mOutput.find("The printer has been successfully added to your computer."), std::string::npos);
    EXPECT_NE(DeviceOf("Laser").find("lpd://"), std::string::npos);

    // A failure shows its alert and still ends non-zero.
    run = Run({"--alerts", "qvnt://127.0.0.1:1/Laser"}, "\n");
    EXPECT_EQ(run.mStatus, 14) << run.mOutput;
    EXPECT_NE(run.mOutput.find("Failed to add the printer to your computer."), std::string::npos);
}

TEST_F(QvntprinterTest, NamesAreUniqueAndAcceptedByLpadmin) {
    // Both names are taken before the first case, the second in another letter case. "Office
    // Laser" becomes Office_Laser, which exists; Office_Laser-1 equals office_laser-1 when case is
    // ignored, as CUPS does; so Office_Laser-2 is the first free name.
    ASSERT_EQ(Lpadmin({"-p", "Office_Laser", "-v", "lpd://127.0.0.1/x", "-E"}), 0);
    ASSERT_EQ(Lpadmin({"-p", "office_laser-1", "-v", "lpd://127.0.0.1/x", "-E"}), 0);
    struct Case {
        std::string mQueue;    // as the list names it
        std::string mURLPath;  // as the URL spells it
        std::string mPrinter;
    };
    // A space, a slash and a # each become an underscore, and a ? is dropped, so a/b#c?d gives
    // a_b_cd. Characters outside ASCII are written as _u and their code point in hex, which keeps
    // names in other scripts distinct instead of reducing them to underscores.
    const Case cases[] = {
        {"Office Laser", "Office%20Laser", "Office_Laser-2"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "%E6%97%A5%E6%9C%AC", "_u65e5_u672c"},
        {"a/b#c?d", "a%2Fb%23c%3Fd", "a_b_cd"},
    };
    ServeNoPPD();
    for (const Case& c : cases) {
        ServeList(QueueList(c.mQueue, "<LPRPort>515</LPRPort>"));
        const BuilderRun run = Run({ServerURL(c.mURLPath)});
        EXPECT_EQ(run.mStatus, 0) << c.mURLPath << "\n" << run.mOutput;
        EXPECT_NE(DeviceOf(c.mPrinter).find("lpd://127.0.0.1:515/"), std::string::npos) << c.mPrinter;
    }
    // Without a printer description the generic one is installed.
    EXPECT_NE(mCupsd.PrinterPPD("Office_Laser-2").find("Generic PostScript Printer"), std::string::npos);
}

TEST_F(QvntprinterTest, HostilePrinterDescriptionsAreNotInstalled) {
    struct Case {
        const char* mWhat;
        std::string mPPD;
    };
    // This same PPD is installed without complaint in AddsThePrinterWithTheServersDescription, so
    // in the cases built on it the appended text alone causes the refusal.
    const std::string generic = ReadFileText(kColorLaserPPD);
    const Case cases[] = {
        {"cupsFilter", ReadFileText(kDeskJetPPD)},
        {"Foomatic", generic + "*FoomaticRIPCommandLine: \"touch /tmp/owned\"\n"},
        {"port monitor, other case", generic + "*cupsportmonitor: \"tbcp\"\n"},
        {"no PPD", "<html>not found</html>"},
        {"oversized", generic + std::string(5 * 1024 * 1024, '%')},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh name for each case, Q1 to Q5 here and R1 to R5 below, keeps a printer left by an
        // earlier case from answering for the current one.
        const std::string queue = "Q" + std::to_string(++n);
        ServePPD(c.mPPD);
        ServeList(QueueList(queue, "<ppd>Model</ppd>"));
        BuilderRun run = Run({ServerURL(queue)});
        // With serverppdonly unset a refused PPD is not fatal: the program reports the failed
        // download, installs the generic description and ends with 0.
        EXPECT_EQ(run.mStatus, 0) << c.mWhat << "\n" << run.mOutput;
        EXPECT_NE(run.mOutput.find("Download failed!"), std::string::npos) << c.mWhat;
        EXPECT_NE(mCupsd.PrinterPPD(queue).find("Generic PostScript Printer"), std::string::npos) << c.mWhat;

        // A server that requires its description gets no printer at all.
        const std::string required = "R" + std::to_string(n);
        ServeList(QueueList(required, "<ppd>Model</ppd><serverppdonly>1</serverppdonly>"));
        run = Run({ServerURL(required)});
        EXPECT_EQ(run.mStatus, 14) << c.mWhat << "\n" << run.mOutput;
        EXPECT_NE(run.mOutput.find("Server PPD was required, but failed to download."), std::string::npos);
        EXPECT_EQ(DeviceOf(required).find("lpd://"), std::string::npos) << c.mWhat;
    }
}

TEST_F(QvntprinterTest, ASecondRequestIsRefusedWhileOneRuns) {
    // The path has to be the one LockPath builds from the runtime folder that the fixture gives
    // the program. With any other name the two would lock different files and the first run would
    // succeed.
    const int fd = open((mRoot / "run/qvntprinter.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ServeList(QueueList("Laser", ""));
    BuilderRun run = Run({ServerURL("Laser")});
    EXPECT_EQ(run.mStatus, 14);
    EXPECT_NE(run.mOutput.find("due to a previous request still being processed."), std::string::npos) << run.mOutput;
    // Closing the only descriptor of this open file drops the flock. The file itself stays, and
    // the next run shows that a leftover file without a lock does not block.
    close(fd);
    run = Run({ServerURL("Laser")});
    EXPECT_EQ(run.mStatus, 0) << run.mOutput;
}

// A cupsd without the lpd backend refuses the device: lpadmin's status is
// the program's.
class QvntprinterRefusingCupsTest : public QvntprinterTest {
protected:
    std::vector<std::string> Backends() const override { return {}; }
};

// The same list ends with 0 in ASecondRequestIsRefusedWhileOneRuns, so the missing backend is the
// only thing that makes this run fail.
TEST_F(QvntprinterRefusingCupsTest, EndsWithLpadminsStatus) {
    ServeList(QueueList("Laser", ""));
    const BuilderRun run = Run({ServerURL("Laser")});
    EXPECT_EQ(run.mStatus, 1) << run.mOutput;
    EXPECT_NE(run.mOutput.find("The lpadmin command failed with status 1."), std::string::npos) << run.mOutput;
}

TEST_F(QvntprinterTest, InstallsTheURLHandler) {
    const BuilderRun run = Run({"--install-handler"});
    ASSERT_EQ(run.mStatus, 0) << run.mOutput;
    const std::string desktop = mRoot / "home/.local/share/applications/qvntprinter.desktop";
    std::string output;
    // The validator is optional on the test machine. Where it exists its output must be empty too,
    // so a mere warning fails the test.
    if (HaveProgram("desktop-file-validate")) {
        EXPECT_EQ(RunProgram({"desktop-file-validate", desktop}, &output,
                             ProgramOptions().Errors(eErrorOutput_IntoOutput)),
                  0)
            << output;
        EXPECT_EQ(output, "");
    }
    // Looks for the path exactly as built, which matches only while QVNTPRINTER_PATH holds no
    // character that ExecArgument would quote or escape.
    EXPECT_NE(ReadFileText(desktop).find(std::string("Exec=") + QVNTPRINTER_PATH + " --alerts %u"), std::string::npos);
    EXPECT_NE(ReadFileText(desktop).find("Terminal=true"), std::string::npos);
    // xdg-mime has to look in the same home, data and config folders that the installing run wrote
    // to. Without these settings it would answer for the user running the tests.
    RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/qvnt"}, &output,
               ProgramOptions()
                   .Environment("HOME=" + (mRoot / "home"))
                   .Environment("XDG_DATA_HOME=" + (mRoot / "home/.local/share"))
                   .Environment("XDG_CONFIG_HOME=" + (mRoot / "home/.config")));
    EXPECT_EQ(output, "qvntprinter.desktop\n");
}

// The URL's LPRPort= and location= stand where the list says nothing; the
// list's values win.
TEST_F(QvntprinterTest, URLQueryValuesYieldToTheList) {
    ServeNoPPD();
    ServeList(QueueList("Laser", ""));
    BuilderRun run = Run({ServerURL("Laser?LPRPort=9515&location=Room%209")});
    ASSERT_EQ(run.mStatus, 0) << run.mOutput;
    EXPECT_NE(DeviceOf("Laser").find("lpd://127.0.0.1:9515/Laser"), std::string::npos) << DeviceOf("Laser");
    std::string output;
    RunProgram({"lpstat", "-h", mCupsd.Server(), "-l", "-p", "Laser"}, &output);
    EXPECT_NE(output.find("Location: Room 9"), std::string::npos) << output;

    // The same URL now meets a list with its own port and location, so 5515 and Floor 2 must
    // replace 9515 and Room 9. Laser was added above, hence Laser-1. This list is still served for
    // the last run, which shows that a malformed port in the URL ends the request even though the
    // list names a good one.
    ServeList(QueueList("Laser", kSpooling));
    run = Run({ServerURL("Laser?LPRPort=9515&location=Room%209")});
    ASSERT_EQ(run.mStatus, 0) << run.mOutput;
    EXPECT_NE(DeviceOf("Laser-1").find("lpd://127.0.0.1:5515/Laser"), std::string::npos) << DeviceOf("Laser-1");
    RunProgram({"lpstat", "-h", mCupsd.Server(), "-l", "-p", "Laser-1"}, &output);
    EXPECT_NE(output.find("Location: Floor 2"), std::string::npos) << output;

    // A port that is not ASCII ends the request.
    EXPECT_EQ(Run({ServerURL("Laser?LPRPort=%C3%A9")}).mStatus, 5);
}

// A Direct Print queue prints to its destination, not to the server, with
// the destination queue escaped like the server's own.
TEST_F(QvntprinterTest, DirectPrintQueuesPrintToTheirDestination) {
    ServeNoPPD();
    ServeList(QueueList("Direct", "<spooljobs>0</spooljobs><destinationIP>192.0.2.9</destinationIP>"
                                  "<destinationqueue>raw q</destinationqueue><LPRPort>9100</LPRPort>"));
    BuilderRun run = Run({ServerURL("Direct")});
    ASSERT_EQ(run.mStatus, 0) << run.mOutput;
    EXPECT_NE(DeviceOf("Direct").find("lpd://192.0.2.9:9100/raw%20q"), std::string::npos) << DeviceOf("Direct");

    // An IPv6 address needs brackets in the URI, otherwise its last colon could not be told from
    // the one before the port. This queue names no destination queue, so the check stops at the
    // port.
    ServeList(QueueList("Six", "<spooljobs>0</spooljobs><destinationIP>fd00::9</destinationIP><LPRPort>515</LPRPort>"));
    run = Run({ServerURL("Six")});
    ASSERT_EQ(run.mStatus, 0) << run.mOutput;
    EXPECT_NE(DeviceOf("Six").find("lpd://[fd00::9]:515"), std::string::npos) << DeviceOf("Six");
}
