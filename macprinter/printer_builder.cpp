/*
 * Carries one printer request from its URL to the lpadmin call. PrepForBuild runs the steps in
 * order, and they hand their results on through members: the URL gives host and queue name, the
 * queue list gives port, location and destination, and BuildPrinter turns these into lpadmin's
 * arguments. DownloadPPD comes in between only when the list names a PPD. A step's answer other
 * than kBuilderContinue is the exit code and is passed straight up. InterruptBuilder only sets
 * flags, which are read around the download and before the printer is built.
 */
#include "macprinter/printer_builder.h"

#include "macprinter/builder_alerts.h"
#include "macprinter/http_fetch.h"
#include "macprinter/pebblet_exit.h"
#include "macprinter/ppd_check.h"
#include "macprinter/printer_names.h"
#include "macprinter/printer_url.h"
#include "macprinter/spawn_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// A signal handler may portably write only an object of this kind or a lock-free atomic. It is not
// reset, so an interrupt holds for the rest of the process.
volatile std::sig_atomic_t sInterrupted = 0;

constexpr const char* kPebbletFilename = "Pebblet.wdgt.zip";
constexpr const char* kFailureMessage = "Failed to add the printer to your computer.";

// A port number as the list or the query writes it: decimal digits only.
std::optional<long> ReadPortText(const std::string& text) {
    // Nine digits at most keep strtol from overflowing even where long has 32 bits. The digit test
    // refuses what strtol would let through, such as " 515", "+515" or "515x". The range is left
    // to the caller, so "0" and "70000" are still answered as numbers.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::strtol(text.c_str(), nullptr, 10);
}

bool IsASCII(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Checks the name label by label: at most 253 bytes in all and 63 per label, with no hyphen at
// either end of a label. Underscores are accepted besides letters, digits and hyphens.
bool IsHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    // "<=" gives a name with a final dot one more round with an empty label; without that dot,
    // start ends past the size.
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        if (dot == std::string::npos) {
            dot = host.size();
        }
        const std::string label = host.substr(start, dot - start);
        if (label.empty()) {
            // For "a.b." the last round has start and dot both at 4, the size, and the name is
            // accepted. For "a..b" the empty label is found at 2, before the end, and the name is
            // refused.
            return dot == host.size() && start == host.size() && start > 0;  // one trailing dot
        }
        if (label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
                std::string::npos) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

// inet_pton takes no brackets, so "[::1]" has to become "::1" before it is tested. Other text
// comes back unchanged.
std::string Unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

bool IsIPv6Literal(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET6, Unbracketed(host).c_str(), &address) == 1;
}

}  // namespace

// Does nothing but set two flags, as a signal handler must. The builder's own flag is set first,
// so that DownloadFailed already sees it when the aborted fetch returns.
void InterruptBuilder() {
    sInterrupted = 1;
    CancelFetches();
}

// The IPv6 test is needed on its own because the colons of such an address fail the host name
// test.
bool IsHostNameOrAddress(const std::string& host) {
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || IsIPv6Literal(host) || IsHostName(host);
}

PrinterBuilder::PrinterBuilder(std::string urlText, BuilderSettings settings)
    : mURLText(std::move(urlText)), mSettings(std::move(settings)) {}

// Covers a builder that is destroyed before Run has cleaned up, for example by an exception; after
// a normal Run it finds both paths empty and does nothing.
PrinterBuilder::~PrinterBuilder() { RemovePrivateFolder(); }

// The folder is removed on every normal return, and only after PrepForBuild is done, because
// lpadmin has to read the downloaded description from it.
int PrinterBuilder::Run() {
    const int result = PrepForBuild();
    RemovePrivateFolder();
    return result;
}

int PrinterBuilder::PrepForBuild() {
    PrinterURL url;
    int result = ParsePrinterURL(mURLText, &url);
    if (result != kBuilderContinue) {
        return TNWPebbletExitOnError(result);
    }
    mHost = url.mHost;
    // Without a port in the URL the default of mHTTPPort stays.
    if (url.mPort) {
        mHTTPPort = *url.mPort;
    }
    // An empty path or a lone "/" names no queue.
    if (url.mPath.size() <= 1) {
        return TNWPebbletExitOnError(ePebbletExit_EmptyPath);
    }
    // The leading "/" is dropped before decoding, so "/Lab%201" gives "Lab 1". This decoded name
    // is later the key into the queue list and is escaped again for each URL built from it.
    if (!DecodePercentEscapes(url.mPath.substr(1), &mDescription)) {
        return TNWPebbletExitOnError(ePebbletExit_BadURL);
    }
    // Needs mDescription, and comes before the network steps so that a failure to find a name
    // costs no download.
    if ((result = MakePrinterName()) != kBuilderContinue) {
        return result;
    }
    if (url.mQuery && (result = ReadURLQuery(*url.mQuery)) != kBuilderContinue) {
        return result;
    }
    // A request with a query goes on as one without: the list's values win.
    const std::string listURL = "http://" + mHost + ":" + std::to_string(mHTTPPort) + "/PrintQueueList.xml";
    // The chain stops at the first step that does not answer kBuilderContinue, and result then
    // holds that step's code. The version test has to stand before the entry is read, so that a
    // list meant for a newer client is not interpreted.
    if ((result = GetPrintQueueListFrom(listURL)) != kBuilderContinue ||
        (result = CheckMinimumRequiredVersion()) != kBuilderContinue ||
        (result = ExtractPrinterInfoFromXML()) != kBuilderContinue) {
        return result;
    }
    // The PPD name only decides whether there is a download; DownloadPPD asks for the description
    // by queue name.
    return mPPDName ? DownloadPPD() : BuildPrinter();
}

int PrinterBuilder::MakePrinterName() {
    std::vector<std::string> existing;
    std::string why;
    if (!ListLocalPrinterNames(&existing, &why)) {
        BuilderLog("Cannot read the local printers: %s", why.c_str());
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    if (!MakeUniquePrinterName(BasePrinterName(mDescription), existing, &mQueue)) {
        BuilderLog("No free printer name for \"%s\".", mDescription.c_str());
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    return kBuilderContinue;
}

// Cuts the query at each "&": in "LPRPort=9100&location=Lab" the first part ends at 12 and the
// next starts at 13. Unknown parts are skipped, and of repeated ones the last usable value stays.
int PrinterBuilder::ReadURLQuery(const std::string& query) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) {
            amp = query.size();
        }
        const std::string part = query.substr(start, amp - start);
        std::string value;
        if (part.rfind("LPRPort=", 0) == 0) {
            // An LPRPort value that cannot be decoded ends the request, while a location that
            // cannot be decoded is passed over.
            if (!DecodePercentEscapes(part.substr(8), &value) || !IsASCII(value)) {
                return TNWPebbletExitOnError(ePebbletExit_BadLPRPort);
            }
            // Read as a decimal number: leading digits; other values leave the port.
            const long number = std::strtol(value.c_str(), nullptr, 10);
            if (number >= 1 && number <= 65535) {
                mPort = number;
            }
        } else if (part.rfind("location=", 0) == 0 && DecodePercentEscapes(part.substr(9), &value)) {
            mLocation = value;
        }
        start = amp + 1;
    }
    return kBuilderContinue;
}

int PrinterBuilder::GetPrintQueueListFrom(const std::string& listURL) {
    std::string text;
    std::string why;
    if (!FetchHTTP(listURL, kMaxQueueListBytes, &text, &why)) {
        return HandleError("The queue list could not be loaded from " + listURL + ".", why);
    }
    mXmlDoc = ParseQueueList(text, &why);
    if (!mXmlDoc) {
        return HandleError("The queue list from " + listURL + " could not be read.", why);
    }
    return kBuilderContinue;
}

// Exactly one minimumClientVersion element is accepted; none and several each have their own exit
// code.
int PrinterBuilder::CheckMinimumRequiredVersion() {
    std::vector<std::string> versions;
    if (!SelectTexts(mXmlDoc.get(), "//queue_list/minimumClientVersion", &versions)) {
        return HandleError("The queue list could not be searched.", "XPath error");
    }
    if (versions.size() > 1) {
        return TNWPebbletExitOnError(ePebbletExit_ManyVersions);
    }
    if (versions.empty()) {
        return TNWPebbletExitOnError(ePebbletExit_NoVersion);
    }
    // No order means that the text could not be compared. It shares the exit code for several
    // versions, so the extra log line is what tells the two apart.
    const std::optional<int> order = CompareVersions(versions[0], kBuilderVersion);
    if (!order) {
        BuilderLog("The minimum client version \"%s\" is not a version number.", versions[0].c_str());
        return TNWPebbletExitOnError(ePebbletExit_ManyVersions);
    }
    // A positive order means that the list asks for more than kBuilderVersion; an equal version
    // goes on.
    if (*order > 0) {
        if (mSettings.mUseGUIAlerts) {
            PresentPebbletDownloadAlert();
        }
        return TNWPebbletExitOnError(ePebbletExit_NewerVersion);
    }
    return kBuilderContinue;
}

int PrinterBuilder::ExtractPrinterInfoFromXML() {
    QueueEntry entry;
    bool xpathError = false;
    if (!FindQueueEntry(mXmlDoc.get(), mDescription, &entry, &xpathError)) {
        if (xpathError) {
            return HandleError("The queue list could not be searched.", "XPath error");
        }
        return TNWPebbletExitOnError(ePebbletExit_NoQueue);
    }
    // Assigned only when present, so that a location from the query survives an entry without one.
    if (entry.mLocation) {
        mLocation = entry.mLocation;
    }
    mPPDName = entry.mPPDName;
    mServerPPDRequired = entry.mServerPPDOnly;
    // Stricter than the query: an unreadable or out-of-range port in the list ends the request. An
    // entry without a port keeps the query's value or the default.
    if (entry.mLPRPortText) {
        const std::optional<long> port = ReadPortText(*entry.mLPRPortText);
        if (!port || *port < 1 || *port > 65535) {
            return TNWPebbletExitOnError(ePebbletExit_BadLPRPort);
        }
        mPort = *port;
    }
    mDirectPrint = entry.mDirectPrint;
    mDestIP = entry.mDestinationIP;
    mDestQueue = entry.mDestinationQueue;
    return kBuilderContinue;
}

int PrinterBuilder::DownloadPPD() {
    const std::string ppdURL =
        "http://" + mHost + ":" + std::to_string(mHTTPPort) + "/GetPPD?" + EscapeSegment(mDescription);
    std::string ppd;
    std::string why;
    if (!FetchHTTP(ppdURL, kMaxPPDBytes, &ppd, &why)) {
        return DownloadFailed(why, ppdURL);
    }
    // An interrupt that comes once the transfer has finished does not make FetchHTTP fail, so the
    // flag is read again before anything is written.
    if (sInterrupted) {
        return TNWPebbletExitOnError(ePebbletExit_Cancelled);
    }
    if (!CheckDownloadedPPD(ppd, &why)) {
        return DownloadFailed("refused: " + why, ppdURL);
    }
    if (!WritePrivatePPD(ppd)) {
        return DownloadFailed("the printer description could not be stored", ppdURL);
    }
    // Set only after the complete file is stored; BuildPrinter uses mDLPath on the strength of
    // this flag alone.
    mSuccessfulPPDDownload = true;
    return BuildPrinter();
}

// Decides what a missing description means. When the server's own is required, the request fails;
// otherwise it goes on to BuildPrinter, which falls back to a generic PPD because
// mSuccessfulPPDDownload is still false.
int PrinterBuilder::DownloadFailed(const std::string& why, const std::string& failingURL) {
    // Tested first because a cancelled fetch arrives here as an ordinary failure and would
    // otherwise lead on to the generic PPD.
    if (sInterrupted) {
        return TNWPebbletExitOnError(ePebbletExit_Cancelled);
    }
    BuilderLog("Download failed! Error - %s %s", why.c_str(), failingURL.c_str());
    if (mServerPPDRequired) {
        BuilderLog("Server PPD was required, but failed to download.");
        return PresentQueueCreationFailureAlert();
    }
    return BuildPrinter();
}

bool PrinterBuilder::WritePrivatePPD(const std::string& ppd) {
    // A folder only this user can enter, so that no other local user can
    // plant a link where the description is written.
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is unset, empty or relative is passed over for /tmp, so the folder does not
    // depend on the working directory.
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qvntprinter-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        BuilderLog("Cannot make a private folder in %s: %s", pattern.c_str(), std::strerror(errno));
        return false;
    }
    // Both paths are recorded before the file is opened, so that RemovePrivateFolder also clears
    // away a folder or a half-written file left by a failure below.
    mPrivateFolder = buffer.data();
    mDLPath = mPrivateFolder + "/" + mQueue + ".ppd";
    // O_EXCL demands a new file, and O_CLOEXEC keeps the descriptor out of started programs. The
    // queue name can be part of the path because BasePrinterName has replaced any "/".
    const int fd = open(mDLPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t written = 0;
    // write may take less than it is offered: after 3000 of 10000 bytes the next round offers the
    // remaining 7000. An interrupted call that wrote nothing is repeated.
    while (written < ppd.size()) {
        const ssize_t n = write(fd, ppd.data() + written, ppd.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(fd) == 0;
}

// The file goes first, since rmdir removes only an empty folder. Clearing the paths makes a second
// call do nothing.
void PrinterBuilder::RemovePrivateFolder() {
    if (!mDLPath.empty()) {
        unlink(mDLPath.c_str());
        mDLPath.clear();
    }
    if (!mPrivateFolder.empty()) {
        rmdir(mPrivateFolder.c_str());
        mPrivateFolder.clear();
    }
}

int PrinterBuilder::DeviceURI(std::string* uri) {
    if (!mDirectPrint) {
        *uri = "lpd://" + mHost + ":" + std::to_string(mPort) + "/" + EscapeSegment(mDescription);
        return kBuilderContinue;
    }
    if (!mDestIP || !IsHostNameOrAddress(*mDestIP)) {
        if (mDestIP && !mDestIP->empty()) {
            BuilderLog("The destination \"%s\" is no host name or address.", mDestIP->c_str());
        }
        return TNWPebbletExitOnError(ePebbletExit_BadDeviceURI);
    }
    // Brackets are taken off and put back, so "::1" and "[::1]" both give "[::1]" and the colon
    // before the port stays distinct.
    const std::string host = IsIPv6Literal(*mDestIP) ? "[" + Unbracketed(*mDestIP) + "]" : *mDestIP;
    *uri = "lpd://" + host + ":" + std::to_string(mPort);
    if (mDestQueue) {
        *uri += "/" + EscapeSegment(*mDestQueue);
    }
    return kBuilderContinue;
}

// Reached with a downloaded description, without one, or after a failed download that may be
// ignored. Everything lpadmin needs is settled first; the user is asked last.
int PrinterBuilder::BuildPrinter() {
    if (sInterrupted) {
        return TNWPebbletExitOnError(ePebbletExit_Cancelled);
    }
    // Filled in only when neither the list nor the query gave a location. A direct destination may
    // still be missing at this point; DeviceURI refuses that case below.
    if (!mLocation) {
        if (!mDirectPrint) {
            mLocation = "Quorvant Printer at " + mHost + ":" + std::to_string(mPort) + "/" + mDescription;
        } else {
            mLocation = "Printer at " + mDestIP.value_or("") + ":" + std::to_string(mPort) +
                        (mDestQueue ? "/" + *mDestQueue : std::string());
        }
    }
    if (mQueue.empty() || mHost.empty()) {
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    std::string uri;
    int result = DeviceURI(&uri);
    if (result != kBuilderContinue) {
        return result;
    }
    std::string ppdPath;
    if (mSuccessfulPPDDownload) {
        ppdPath = mDLPath;
    } else {
        // The first readable path wins, so the order in the settings is the order of preference.
        for (const std::string& generic : mSettings.mGenericPPDPaths) {
            if (access(generic.c_str(), R_OK) == 0) {
                ppdPath = generic;
                break;
            }
        }
        if (ppdPath.empty()) {
            return TNWPebbletExitOnError(ePebbletExit_NoGenericPPD);
        }
    }
    // Asked only once the URI and the PPD are known, so that the user does not confirm a request
    // that would fail on either.
    if (mSettings.mUseGUIAlerts && (result = PresentConfirmationAlert()) != kBuilderContinue) {
        return result;
    }
    std::string why;
    // "-E" has to follow "-p": there it enables the printer and lets it accept jobs, while ahead
    // of it lpadmin would take it as a request for encryption.
    const int status = SpawnAndWait({mSettings.mLpadmin, "-p", mQueue, "-D", mDescription, "-L", *mLocation,
                                     "-o printer-is-shared=false", "-v", uri, "-P", ppdPath, "-E"},
                                    &why);
    if (status == 0) {
        return mSettings.mUseGUIAlerts ? PresentQueueCreationSuccessAlert() : 0;
    }
    // A negative status is reported with the text in why and becomes an internal error; a positive
    // one is passed on unchanged as the exit code.
    if (status < 0) {
        BuilderLog("%s", why.c_str());
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    BuilderLog("The lpadmin command failed with status %d.", status);
    return status;
}

int PrinterBuilder::HandleError(const std::string& description, const std::string& reason) {
    BuilderLog("Entered handleError:");
    BuilderLog("code = %d", ePebbletExit_Internal);
    BuilderLog("domain = %s", "qvntprinter");
    BuilderLog("localizedDescription = %s", description.c_str());
    BuilderLog("localizedFailureReason = %s", reason.c_str());
    // Set before the alert, because PresentQueueCreationFailureAlert answers this member when
    // alerts are on.
    mLpadminErrorCode = ePebbletExit_Internal;
    return PresentQueueCreationFailureAlert();
}

int PrinterBuilder::PresentConfirmationAlert() {
    const std::string question = "Are you sure you want to add the printer named \"" + mDescription + "\"?";
    if (!AskTerminalQuestion("Confirmation Required", question)) {
        BuilderLog("The printer has not been added due to user cancellation.");
        // 0 differs from kBuilderContinue, which is -1, so BuildPrinter returns before lpadmin is
        // started.
        return 0;
    }
    return kBuilderContinue;
}

int PrinterBuilder::PresentPebbletDownloadAlert() {
    if (!mSettings.mUseGUIAlerts) {
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    if (AskTerminalQuestion("A newer version of the Pebblet is required to perform the action you requested.",
                            "Would you like to download the new version of the Pebblet?")) {
        const std::string widget = "http://" + mHost + ":" + std::to_string(mHTTPPort) + "/" + kPebbletFilename;
        std::string why;
        // When the opener cannot be run or fails, the address is printed so that the user can
        // still fetch the file.
        if (SpawnAndWait({"xdg-open", widget}, &why) != 0) {
            std::printf("Download it from %s\n", widget.c_str());
        }
    }
    return ePebbletExit_NewerVersion;
}

// DownloadFailed arrives here with mLpadminErrorCode still 0, HandleError with it set. Without
// alerts the failure is only logged.
int PrinterBuilder::PresentQueueCreationFailureAlert() {
    if (!mSettings.mUseGUIAlerts) {
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    ShowTerminalAlert(kFailureMessage, "");
    // A failure never ends with 0.
    return mLpadminErrorCode != 0 ? mLpadminErrorCode : static_cast<int>(ePebbletExit_Internal);
}

int PrinterBuilder::PresentQueueCreationSuccessAlert() {
    if (!mSettings.mUseGUIAlerts) {
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    ShowTerminalAlert("The printer has been successfully added to your computer.", "");
    return 0;
}
