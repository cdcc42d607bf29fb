// The service executable with an administrator at its console: the same
// process entry as quorvant, plus a thread that reads one command a line
// from standard input and carries it out through the calls the
// administration server makes (the settings setters, the server rename,
// the file server's stop and start, the print queue commands in the
// pipe's wire format), answering "driver: done ..." on standard output
// once the call has returned. Tests drive the running service with it
// while an outside peer watches what the service advertises.
//
// Commands:
//   rendezvous 0|1          the file server's Bonjour setting
//   print-rendezvous 0|1    the print server's Bonjour setting
//   rename NAME             the server's name (the rest of the line)
//   file-server stop|start  the AFP file server
//   queue CODE HEX          a print queue command and its request bytes;
//                           the answer carries the reply bytes in hex
#include "Common/ServiceQVNService.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/host/host_os.h"
#include "Service/host/service_entry.h"
#include "Service/host/service_wiring.h"
#include "Service/print/print_settings.h"
#include "Service/print/queue_admin_commands.h"
#include "platform/process_capabilities.h"
#include "platform/service_dispatcher.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

__attribute__((constructor(101))) void TakeControlSignalsFirst() { TakeServiceControlSignals(); }

// A request and its reply in memory, as the pipe would carry them.
class MemoryPipe final : public AdminPipe {
public:
    explicit MemoryPipe(std::string request) : mRequest(std::move(request)) {}
    bool ReadSome(void* buffer, DWORD count, DWORD* read) override {
        const std::size_t n = std::min<std::size_t>(count, mRequest.size() - mAt);
        std::memcpy(buffer, mRequest.data() + mAt, n);
        mAt += n;
        *read = static_cast<DWORD>(n);
        return true;
    }
    bool WriteAll(const void* data, DWORD count) override {
        mReply.append(static_cast<const char*>(data), count);
        return true;
    }
    const std::string& Reply() const { return mReply; }

private:
    std::string mRequest;
    std::size_t mAt = 0;
    std::string mReply;
};

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (const char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        hex += digits;
    }
    return hex;
}

// Carries out one command line; the text of its answer.
std::string Carry(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "rendezvous" || verb == "print-rendezvous") {
        int on = 0;
        words >> on;
        if (verb == "rendezvous") {
            SetSupportRendezvous(on != 0);
        } else {
            SetPrintServerSupportRendezvous(on != 0);
        }
        return verb;
    }
    if (verb == "rename") {
        std::string name;
        std::getline(words >> std::ws, name);
        const WString wide = Utf8ToUtf16(name);
        gServiceQVNService->UpdateServerName(&wide);
        return verb;
    }
    if (verb == "file-server") {
        std::string what;
        words >> what;
        if (what == "stop") {
            Installed<AFPServerServices>::Get().StopFileServer(false);
        } else {
            Installed<AFPServerServices>::Get().StartFileServer(true);
        }
        return verb + " " + what;
    }
    if (verb == "queue") {
        DWORD code = 0;
        std::string hex;
        words >> code >> hex;
        MemoryPipe pipe(FromHex(hex));
        const bool kept = DoPrintQueueCommand(pipe, code, GetProcessToken());
        return verb + " " + std::to_string(code) + (kept ? " kept " : " ended ") + ToHex(pipe.Reply());
    }
    return "unknown " + verb;
}

void Console() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string answer = Carry(line);
        std::printf("driver: done %s\n", answer.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    InstallServiceWiring();
    static ServiceQVNService sService;
    LoadOSVersion();
    if (argc == 1) {
        // The console thread acts as the service does: it gives up what the
        // service gives up before it exists (the service's own start does
        // the same again, which changes nothing).
        RestrictProcessCapabilities();
        std::thread(Console).detach();
    }
    return Main(sService, argc, argv);
}
