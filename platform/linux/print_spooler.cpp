// Raw documents to CUPS destinations through libcups.
#include "platform/print_spooler.h"

#include <cups/cups.h>

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kChunkBytes = 65536;
constexpr int kConnectTimeoutMs = 30000;
// How often a wait on a spooler that takes no data asks the source
// whether to go on.
constexpr double kWaitCheckSeconds = 1.0;
// How long cancelling a stopped document's job may wait for the spooler.
constexpr double kCancelWaitSeconds = 30.0;

std::string LastCupsText() {
    const char* text = cupsLastErrorString();
    return text != nullptr ? text : "";
}

// While libcups waits on a spooler that neither reads nor answers, the
// source is asked every second whether to go on.
struct WaitWatch {
    RawDocumentSource* mSource = nullptr;
    bool mStopped = false;
};

int KeepWaiting(http_t*, void* context) {
    auto* watch = static_cast<WaitWatch*>(context);
    if (!watch->mSource->KeepGoing()) {
        watch->mStopped = true;
        return 0;
    }
    return 1;
}

// The destination, its connection and its information, released together.
// The source knows the connection while it is open.
struct Destination {
    explicit Destination(RawDocumentSource& source) : mSource(source) { mWatch.mSource = &source; }
    RawDocumentSource& mSource;
    WaitWatch mWatch;
    cups_dest_t* mDest = nullptr;
    http_t* mHttp = nullptr;
    cups_dinfo_t* mInfo = nullptr;

    void CloseConnection() {
        if (mHttp != nullptr) {
            mSource.Connected(INVALID_SOCKET);
            httpClose(mHttp);
            mHttp = nullptr;
        }
    }
    ~Destination() {
        if (mInfo != nullptr) {
            cupsFreeDestInfo(mInfo);
        }
        CloseConnection();
        if (mDest != nullptr) {
            cupsFreeDests(1, mDest);
        }
    }
};

int GiveUp(http_t*, void*) { return 0; }

// Cancels the job of a document that was stopped part way. Its connection
// is in the middle of the document, so the cancel goes on a new one, with
// a bounded wait: the spooler may be the reason the document stopped.
void CancelStoppedJob(Destination& d, int jobId) {
    d.CloseConnection();
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                                nullptr);
    if (http == nullptr) {
        return;
    }
    httpSetTimeout(http, kCancelWaitSeconds, GiveUp, nullptr);
    cupsCancelDestJob(http, d.mDest, jobId);
    httpClose(http);
}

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
    d.mSource.Connected(static_cast<SOCKET>(httpGetFd(d.mHttp)));
    httpSetTimeout(d.mHttp, kWaitCheckSeconds, KeepWaiting, &d.mWatch);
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
    Destination d(source);
    if (!OpenDestination(printer, d, outcome)) {
        if (d.mWatch.mStopped) {
            outcome.mStep = eSpoolerStep_Stopped;
        }
        return outcome;
    }
    // libcups keeps the user per thread: the job's owner is the Mac user.
    const std::string previousUser = cupsUser();
    cupsSetUser(user.empty() ? nullptr : user.c_str());
    outcome.mStep = eSpoolerStep_CreateJob;
    if (cupsCreateDestJob(d.mHttp, d.mDest, d.mInfo, &outcome.mJobId, title.c_str(), 0, nullptr) > IPP_STATUS_OK_CONFLICTING) {
        outcome.mStatusText = LastCupsText();
        cupsSetUser(previousUser.c_str());
        if (d.mWatch.mStopped) {
            outcome.mStep = eSpoolerStep_Stopped;
            if (outcome.mJobId > 0) {
                CancelStoppedJob(d, outcome.mJobId);
            }
        }
        return outcome;
    }
    cupsSetUser(previousUser.c_str());
    outcome.mStep = eSpoolerStep_StartDocument;
    if (cupsStartDestDocument(d.mHttp, d.mDest, d.mInfo, outcome.mJobId, title.c_str(), CUPS_FORMAT_RAW, 0, nullptr,
                              1) != HTTP_STATUS_CONTINUE) {
        outcome.mStatusText = LastCupsText();
        if (d.mWatch.mStopped) {
            outcome.mStep = eSpoolerStep_Stopped;
        }
        CancelStoppedJob(d, outcome.mJobId);
        return outcome;
    }
    const SpoolerStep sent = SendChunks(d, source, outcome);
    if (sent != eSpoolerStep_Done) {
        // A stopped or broken document is not finished (the spooler would
        // print what it has): its job is cancelled.
        outcome.mStep = d.mWatch.mStopped ? eSpoolerStep_Stopped : sent;
        CancelStoppedJob(d, outcome.mJobId);
        return outcome;
    }
    const ipp_status_t finished = cupsFinishDestDocument(d.mHttp, d.mDest, d.mInfo);
    if (d.mWatch.mStopped) {
        outcome.mStep = eSpoolerStep_Stopped;
        CancelStoppedJob(d, outcome.mJobId);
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
