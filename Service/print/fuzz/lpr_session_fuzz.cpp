// Fuzz target: arbitrary bytes from an LPR client through one LPR session
// (command lines, counts, control and data files, validation codes), over
// a local socket pair. The first byte picks the reply settings; the queues
// are "lp" (plain), "coded" (a validator that accepts any code) and
// "broken" (misconfigured validation), and take every job they are given.
#include "Service/print/print_components.h"
#include "Service/print/print_settings.h"
#include "Service/print/queue_validation.h"
#include "Service/print/vessik_job.h"
#include "Service/print/vessik_session.h"
#include "Service/runtime/runtime_settings.h"

#include <cstdint>
#include <string>
#include <thread>

namespace {

class FuzzQueues final : public PrintQueueList {
public:
    FuzzQueues() {
        mCoded.build_validators(u"coded", u"Dept\t1\tnobrowse\tnovalidate\t\n");
        mBroken.build_validators(u"broken", u"\t\t\t\n");
    }
    bool FindQueueByUTF8Name(const std::string& name, PrintQueueLookup* found) override {
        const QueueValidators* validators = Validators(name);
        if (validators == nullptr) {
            return false;
        }
        found->mName = Utf8ToUtf16(name);
        found->mRequiresCodes = validators->RequiresCodes();
        return true;
    }
    bool CheckCodesInPostScript(const std::string& name, const SpoolReader& data) override {
        const QueueValidators* validators = Validators(name);
        return validators != nullptr && validators->check_codes_in_postscript(Utf8ToUtf16(name), data);
    }
    bool AddJob(const std::string& name, std::unique_ptr<vessik_job>& job) override {
        job.reset();
        return Validators(name) != nullptr;
    }

private:
    const QueueValidators* Validators(const std::string& name) const {
        if (name == "lp") {
            return &mPlain;
        }
        if (name == "coded") {
            return &mCoded;
        }
        return name == "broken" ? &mBroken : nullptr;
    }
    QueueValidators mPlain, mCoded, mBroken;
};

void SetUpOnce() {
    static const bool sDone = [] {
        gSocketReadTimeoutMs = 2000;
        gPrintSettings.mServerPrintJobTimeout = 2000;
        return true;
    }();
    (void)sDone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    SetUpOnce();
    static FuzzQueues sQueues;
    StInstalled<PrintQueueList> installed(sQueues);
    gPrintSettings.mPebbletSupportsPrintAccounting = (data[0] & 1) != 0;

    SOCKET pair[2];
    if (CreateSocketPair(pair) != 0) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::thread client([&] {
        std::size_t sent = 0;
        SendAllSocket(pair[0], input.data(), input.size(), &sent);
        ShutdownSocket(pair[0], SD_SEND);
    });
    std::thread replies([&] {
        char buffer[4096];
        while (RecvSocket(pair[0], buffer, sizeof buffer, 0) > 0) {
        }
    });
    SOCKADDR_STORAGE peer{};
    ParseSocketAddress("192.0.2.1", 721, &peer);
    {
        vessik_session session(pair[1], &peer);
        session.run_lpr_thread();
    }  // closes the server's end
    client.join();
    replies.join();
    CloseSocket(pair[0]);
    return 0;
}
