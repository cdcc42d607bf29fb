// Raw documents to CUPS destinations through libcups.
#include "platform/print_spooler.h"

#include <cups/cups.h>

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kChunkBytes = 65536;
constexpr int kConnectTimeoutMs = 30000;

std::string LastCupsText() {
    const char* text = cupsLastErrorString();
    return text != nullptr ? text : "";
}

// The destination, its connection and its information, released together.
struct Destination {
    cups_dest_t* mDest = nullptr;
    http_t* mHttp = nullptr;
    cups_dinfo_t* mInfo = nullptr;
    ~Destination() {
        if (mInfo != nullptr) {
            cupsFreeDestInfo(mInfo);
        }
        if (mHttp != nullptr) {
            httpClose(mHttp);
        }
        if (mDest != nullptr) {
            cupsFreeDests(1, mDest);
        }
    }
};

bool OpenDestination(const std::string& printer, Destination& d, SpoolerOutcome& outcome) {
    d.mDest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
    if (d.mDest == nullptr) {
        outcome.mStatusText = LastCupsText();
        if (outcome.mStatusText.empty()) {
            outcome.mStatusText = "The printer '" + printer + "' does not exist.";
        }
        return false;
    }
    // The server the destination came from (a destination's own URIs may
    // name its device or a host name that is not this server's address).
    d.mHttp = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                           nullptr);
    if (d.mHttp == nullptr) {
        outcome.mStatusText = LastCupsText();
        return false;
    }
    d.mInfo = cupsCopyDestInfo(d.mHttp, d.mDest);
    if (d.mInfo == nullptr) {
        outcome.mStatusText = LastCupsText();
        return false;
    }
    return true;
}

// Sends the chunks; the step that ended it.
SpoolerStep SendChunks(Destination& d, RawDocumentSource& source, SpoolerOutcome& outcome) {
    std::vector<char> buffer(kChunkBytes);
    for (;;) {
        if (!source.KeepGoing()) {
            return eSpoolerStep_Stopped;
        }
        DWORD length = 0;
        if (!source.Read(buffer.data(), kChunkBytes, &length)) {
            return eSpoolerStep_ReadSource;
        }
        if (length == 0) {
            return eSpoolerStep_Done;
        }
        if (cupsWriteRequestData(d.mHttp, buffer.data(), length) != HTTP_STATUS_CONTINUE) {
            outcome.mStatusText = LastCupsText();
            return eSpoolerStep_WriteDocument;
        }
    }
}

}  // namespace

SpoolerOutcome PrintRawDocument(const std::string& printer, const std::string& title, const std::string& user,
                                RawDocumentSource& source) {
    SpoolerOutcome outcome;
    Destination d;
    if (!OpenDestination(printer, d, outcome)) {
        return outcome;
    }
    // libcups keeps the user per thread: the job's owner is the Mac user.
    const std::string previousUser = cupsUser();
    cupsSetUser(user.empty() ? nullptr : user.c_str());
    outcome.mStep = eSpoolerStep_CreateJob;
    if (cupsCreateDestJob(d.mHttp, d.mDest, d.mInfo, &outcome.mJobId, title.c_str(), 0, nullptr) > IPP_STATUS_OK_CONFLICTING) {
        outcome.mStatusText = LastCupsText();
        cupsSetUser(previousUser.c_str());
        return outcome;
    }
    cupsSetUser(previousUser.c_str());
    outcome.mStep = eSpoolerStep_StartDocument;
    if (cupsStartDestDocument(d.mHttp, d.mDest, d.mInfo, outcome.mJobId, title.c_str(), CUPS_FORMAT_RAW, 0, nullptr,
                              1) != HTTP_STATUS_CONTINUE) {
        outcome.mStatusText = LastCupsText();
        cupsCancelDestJob(d.mHttp, d.mDest, outcome.mJobId);
        return outcome;
    }
    const SpoolerStep sent = SendChunks(d, source, outcome);
    const ipp_status_t finished = cupsFinishDestDocument(d.mHttp, d.mDest, d.mInfo);
    if (sent != eSpoolerStep_Done) {
        outcome.mStep = sent;
        cupsCancelDestJob(d.mHttp, d.mDest, outcome.mJobId);
        return outcome;
    }
    if (finished > IPP_STATUS_OK_CONFLICTING) {
        outcome.mStep = eSpoolerStep_FinishDocument;
        outcome.mStatusText = LastCupsText();
        cupsCancelDestJob(d.mHttp, d.mDest, outcome.mJobId);
        return outcome;
    }
    outcome.mStep = eSpoolerStep_Done;
    return outcome;
}

bool EnumerateSharedPrinters(std::vector<SharedPrinter>* printers, std::string* why) {
    printers->clear();
    cups_dest_t* dests = nullptr;
    // The destinations of the server itself: a client's own lpoptions
    // defaults and instances are not printer shares.
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    const ipp_status_t status = cupsLastError();
    if (count == 0 && status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
        *why = LastCupsText();
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        if (dest.instance != nullptr) {
            continue;
        }
        const char* shared = cupsGetOption("printer-is-shared", dest.num_options, dest.options);
        if (shared == nullptr || std::strcmp(shared, "true") != 0) {
            continue;
        }
        const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
        printers->push_back({dest.name, dest.name, info != nullptr ? info : ""});
    }
    cupsFreeDests(count, dests);
    return true;
}
