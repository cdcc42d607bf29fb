// One request of the printer builder: from a "qvnt://host:port/Queue" URL
// to a local CUPS printer that prints to that queue of the server over LPD
// with the server's printer description. Every step answers
// kBuilderContinue or the exit code the process ends with.
#pragma once

#include "macprinter/queue_list.h"

#include <optional>
#include <string>
#include <vector>

struct BuilderSettings {
    bool mUseGUIAlerts = false;       // terminal alerts and questions
    std::vector<std::string> mGenericPPDPaths;  // tried in order when no PPD was downloaded
    std::string mLpadmin = "/usr/sbin/lpadmin";
};

class PrinterBuilder {
public:
    PrinterBuilder(std::string urlText, BuilderSettings settings);
    ~PrinterBuilder();
    PrinterBuilder(const PrinterBuilder&) = delete;
    PrinterBuilder& operator=(const PrinterBuilder&) = delete;

    // The whole request; answers the exit code.
    int Run();

private:
    int PrepForBuild();
    int MakePrinterName();
    int ReadURLQuery(const std::string& query);
    int GetPrintQueueListFrom(const std::string& listURL);
    int CheckMinimumRequiredVersion();
    int ExtractPrinterInfoFromXML();
    int DownloadPPD();
    int DownloadFailed(const std::string& why, const std::string& failingURL);
    int BuildPrinter();
    int DeviceURI(std::string* uri);
    int HandleError(const std::string& description, const std::string& reason);

    int PresentConfirmationAlert();
    int PresentPebbletDownloadAlert();
    int PresentQueueCreationFailureAlert();
    int PresentQueueCreationSuccessAlert();

    bool WritePrivatePPD(const std::string& ppd);
    void RemovePrivateFolder();

    std::string mURLText;
    BuilderSettings mSettings;

    std::string mHost;
    std::string mQueue;        // the local printer name
    std::string mDescription;  // the server's queue name
    std::optional<std::string> mDestQueue;
    std::optional<std::string> mDestIP;
    std::optional<std::string> mPPDName;
    std::optional<std::string> mLocation;
    std::string mDLPath;
    std::string mPrivateFolder;
    long mHTTPPort = 8081;
    long mPort = 515;
    bool mServerPPDRequired = false;
    bool mDirectPrint = false;
    bool mSuccessfulPPDDownload = false;
    XmlDocument mXmlDoc;
    int mLpadminErrorCode = 0;
};

// True when `host` is a host name or an IPv4 or IPv6 address literal (an
// IPv6 one with or without brackets).
bool IsHostNameOrAddress(const std::string& host);

// Set from a signal handler: the request ends as cancelled.
void InterruptBuilder();
