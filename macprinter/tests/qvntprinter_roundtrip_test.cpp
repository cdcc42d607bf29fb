// The whole road: the real service lists its queue and sends its printer
// description over HTTP, qvntprinter makes it a printer of a scratch
// cupsd, and a job printed there through cupsd's PostScript filters and
// its lpd backend arrives in the queue's folder over LPR.
#include "Service/print/tests/PrintQueueServiceFixture.h"
#include "tests/support/ScratchCupsd.h"

#include "Common/tests/RegistryFixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kColorLaserPPD = "/usr/share/ppd/hp-ppd/HP/HP_ColorLaserJet_5-5M.ppd";

// Two pages with a title and an end mark, so the delivered job can be recognised by these comments
// after the filters have handled it.
const std::string kReport =
    "%!PS-Adobe-3.0\n%%Title: Quarterly Report\n%%Pages: 2\n%%EndComments\n"
    "%%Page: 1 1\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Page one) show showpage\n"
    "%%Page: 2 2\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Page two) show showpage\n%%EOF\n";

// The IPv4 address the LPR listener listens on with `port`, from the
// service's log ("Listen on 192.0.2.2:515").
std::string LPRAddress(const std::string& log, DWORD port) {
    // The colon belongs to the suffix so that port 515 does not match an address ending in 1515.
    const std::string suffix = ":" + std::to_string(port);
    for (std::size_t at = log.find("Listen on "); at != std::string::npos; at = log.find("Listen on ", at + 1)) {
        const std::size_t start = at + 10;
        const std::size_t end = log.find_first_of(" \r\n", start);
        const std::string address = log.substr(start, end - start);
        if (address.size() > suffix.size() &&
            address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            address.find('[') == std::string::npos) {
            return address.substr(0, address.size() - suffix.size());
        }
    }
    return {};
}

// The newline before the keyword ties the match to the start of a line, so the very first line of
// `text` is not found. The result leaves out both newlines and is empty when the keyword is
// missing.
std::string LineOf(const std::string& text, const std::string& keyword) {
    const std::size_t at = text.find("\n" + keyword);
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

class QvntprinterRoundTrip : public PrintQueueServiceFixture {};

}  // namespace

TEST_F(QvntprinterRoundTrip, AServerQueueBecomesALocalPrinterThatPrintsToIt) {
    // Comes before any set-up, so a machine without cupsd skips the test with nothing started.
    if (!ScratchCupsd::Installed()) {
        GTEST_SKIP() << "cupsd is not installed (package cups-daemon)";
    }
    // This folder is the far end of the road: the queue writes its jobs here, and the test later
    // waits for a file in it.
    const std::string printed = *mRoot / "Printed";
    ASSERT_EQ(CreateFolderTree(printed, 0750), ERROR_SUCCESS);
    DefineQueues(
        QueueValue("Office Laser", {"Output=Send to Specified Directory", "Config=<path>" + printed + "</path>",
                                    "IsPublishable=1", "PPDPath=" + kColorLaserPPD, "Location=Floor 2"}));
    Import("[" + kParametersPath + "\\DebugLogging]\n\"VessikSession\"=\"DEBUG\"\n");
    const std::string accounting = *mRoot / "accounting.log";
    Import("[" + kParametersPath + "\\PrintRefreshable]\n\"PrintAccountingLogFilePath\"=\"" + Escaped(accounting) +
           "\"\n");
    DWORD http = 0;
    DWORD lpr = 0;
    // Both ports come from the stored settings. The HTTP port goes into the request URL, the LPR
    // port into the device address expected later.
    ASSERT_TRUE(
        StoreDword(kServiceKey + "\\Parameters4\\Refreshable\\HTTPDiscovery", "HTTPDiscoveryServerPort", &http));
    ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\PrintRefreshable", "IPPrintLPRPort", &lpr));
    StartService();
    // LPRAddress reads the log once and does not wait, so the listener's line has to be there
    // first.
    ASSERT_TRUE(WaitForLog("Start Embedded HTTP Server... OK")) << ServiceLogText();
    ASSERT_TRUE(WaitForLog("Listen on ")) << ServiceLogText();
    const std::string host = LPRAddress(ServiceLogText(), lpr);
    ASSERT_FALSE(host.empty()) << ServiceLogText();

    // cupsd's filters run as lp and must pass through the root to the spool.
    ASSERT_EQ(chmod(mRoot->Path().c_str(), 0711), 0);
    ScratchCupsd cupsd;
    std::string why;
    ASSERT_TRUE(cupsd.Start(*mRoot / "cups", {"lpd"}, &why)) << why;
    // Serves as both runtime and temporary folder for qvntprinter, which keeps its files inside
    // the test's root.
    CreateFolderTree(*mRoot / "tmp", 0700);
    std::string output;
    // The request carries the HTTP port and the escaped queue name; LPR is not mentioned in it, so
    // the builder has to work that out from the server's answers.
    const int status =
        RunProgram({QVNTPRINTER_PATH, "qvnt://" + host + ":" + std::to_string(http) + "/Office%20Laser"}, &output,
                   ProgramOptions()
                       .Environment("CUPS_SERVER=" + cupsd.Server())
                       .Environment("XDG_RUNTIME_DIR=" + (*mRoot / "tmp"))
                       .Environment("TMPDIR=" + (*mRoot / "tmp"))
                       .Errors(eErrorOutput_IntoOutput));
    ASSERT_EQ(status, 0) << output << ServiceLogText();
    // The local name has "_" where the queue has a blank, which CUPS does not accept in a printer
    // name. The device address keeps the queue's real name, escaped as "Office%20Laser".
    RunProgram({"lpstat", "-h", cupsd.Server(), "-v", "Office_Laser"}, &output);
    EXPECT_NE(output.find("lpd://" + host + ":" + std::to_string(lpr) + "/Office%20Laser"), std::string::npos)
        << output;
    // Comparing the product line shows that the printer got the server's description and not the
    // generic one, without asking for identical files.
    EXPECT_EQ(LineOf(cupsd.PrinterPPD("Office_Laser"), "*Product:"), LineOf(ReadFileText(kColorLaserPPD), "*Product:"));

    const std::string report = *mRoot / "report.ps";
    WriteFileText(report, kReport);
    // lp returns once the job is queued, so its success says nothing yet about delivery. The title
    // given here is looked for again in the accounting log.
    ASSERT_EQ(RunProgram({"lp", "-h", cupsd.Server(), "-d", "Office_Laser", "-t", "Quarterly Report", report}, &output),
              0)
        << output;
    ASSERT_TRUE(WaitForFiles(printed, 1)) << cupsd.ErrorLog() << ServiceLogText();
    const std::vector<std::string> files = FilesIn(printed);
    ASSERT_EQ(files.size(), 1u);
    std::string job;
    // The file can show up before its last bytes do, so it is read again until the end mark is in
    // it. `job` keeps the last reading for the checks below.
    ASSERT_TRUE(WaitUntil(
        [&] {
            job = ReadFileText(printed + "/" + files[0]);
            return job.find("%%EOF") != std::string::npos;
        },
        WaitSources{{printed}, {mProgram.mPid}}));
    // Looks for markers instead of comparing whole files, since the filters may rewrite the
    // PostScript around them.
    EXPECT_NE(job.find("%!PS-Adobe-3.0"), std::string::npos);
    EXPECT_NE(job.find("%%Page: 1 1"), std::string::npos);
    EXPECT_NE(job.find("%%Page: 2 2"), std::string::npos);
    EXPECT_NE(job.find("Quarterly Report"), std::string::npos);
    // The accounting line names the job's user (the one who ran lp) and
    // its title as cupsd passed them on.
    ASSERT_TRUE(
        WaitForFile(accounting, [&] { return ReadFileText(accounting).find("Quarterly Report") != std::string::npos; }))
        << ReadFileText(accounting) << ServiceLogText();
    const passwd* me = getpwuid(geteuid());
    // getpwuid gives null for a user id without an account entry, and pw_name is read next.
    ASSERT_NE(me, nullptr);
    EXPECT_NE(ReadFileText(accounting).find(me->pw_name), std::string::npos) << ReadFileText(accounting);
    StopService();
}
