// The SLP responder's socket, thread and answers.
#include "Service/discovery/slp_responder.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Common/thread_timing.h"
#include "Service/discovery/slp_host.h"
#include "Service/discovery/slp_packet_dump.h"
#include "Service/discovery/slp_wire.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/print/print_settings.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kAFPServiceType = "afp";
constexpr const char* kDefaultPrintServiceType = "tnwpp";
constexpr const char* kDefaultScope = "DEFAULT";
// A file server on 548 is advertised without a port in its URL; see CollectURLEntries.
constexpr DWORD kDefaultAFPPort = 548;
constexpr DWORD kDefaultHTTPDiscoveryPort = 8081;
// How long a stop waits for the thread, which only has to finish the
// datagram in hand.
constexpr DWORD kStopDeadlineMs = 10000;
// This is not the IP protocol number of UDP, which is 17, so kIpProtocolUdp cannot stand in for
// it.
constexpr DWORD kUDP = 1;  // the firewall checker's protocol number

// One run of the responder, shared by the thread and the controller so
// that a thread that outlives its stop still has its socket.
struct SLPRun {
    // Runs when the last shared_ptr to the run goes, whether that is slp_init's after a failed
    // start, sRun's or the thread's. The socket therefore stays open as long as the thread can
    // still use it.
    ~SLPRun() {
        if (mSocket != INVALID_SOCKET) {
            CloseSocket(mSocket);
        }
    }
    SOCKET mSocket = INVALID_SOCKET;
    SocketWakeup mWakeup;
    // Set by slp_shutdown and read by the receive loop without a lock, hence atomic.
    std::atomic<bool> mStop{false};
    // Written before the thread starts and left alone afterwards, which is what lets the thread
    // read it without a lock.
    std::string mPrintServiceType;  // fixed at start
};

std::mutex sControlMutex;                // slp_init and slp_shutdown
std::shared_ptr<SLPRun> sRun;            // guarded by sControlMutex
// Set and cleared together with sRun; slp_shutdown relies on this when it tests sRun alone and
// then uses sThread.
std::unique_ptr<ThreadHandle> sThread;   // guarded by sControlMutex

// An IPv4 address as its four bytes in network order joined by ".".
std::string AddressText(const BYTE address[4]) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

// The most significant byte goes first: 0x0A000005 becomes 10, 0, 0, 5.
void ToNetworkOrder(DWORD hostOrder, BYTE out[4]) {
    out[0] = static_cast<BYTE>(hostOrder >> 24);
    out[1] = static_cast<BYTE>(hostOrder >> 16);
    out[2] = static_cast<BYTE>(hostOrder >> 8);
    out[3] = static_cast<BYTE>(hostOrder);
}

std::string AddressText(DWORD hostOrder) {
    BYTE bytes[4];
    ToNetworkOrder(hostOrder, bytes);
    return AddressText(bytes);
}

// The reverse of ToNetworkOrder, giving the form in which the host's own addresses are compared.
// The address must be IPv4, which ReceiveUntilStopped checks before a datagram is handled. The
// bytes are widened to DWORD before the shift because a first byte of 128 or more would otherwise
// reach the sign bit of an int.
DWORD HostOrder(const SOCKADDR_STORAGE& address) {
    const BYTE* a = AsIPv4(&address)->sin_addr;
    return (static_cast<DWORD>(a[0]) << 24) | (static_cast<DWORD>(a[1]) << 16) | (static_cast<DWORD>(a[2]) << 8) |
           a[3];
}

void DumpSLPPacket(std::size_t length, const BYTE* buffer) {
    if (!IsDebugLevelEnabled(eDebugCategory_SLP, eDebugLevel_Debug)) {
        return;
    }
    for (const std::string& line : DescribeSLPPacket(buffer, length)) {
        // The line goes in as an argument, not as the format, since it can contain characters from
        // the packet, "%" among them.
        LogSLPDebug("%s", line.c_str());
    }
}

// Takes host order. It serves both as the test on a request's sender and as the callback for the
// previous-responder list, and it fetches the address list anew on each call.
bool IsOwnIPv4Address(DWORD address) {
    const std::vector<DWORD> own = Installed<SLPHostFacts>::Get().GetHostIPAddresses();
    return std::find(own.begin(), own.end(), address) != own.end();
}

std::string GetScopeForServiceType(const SLPRun& run, std::string_view serviceType) {
    std::string scope;
    if (serviceType == kAFPServiceType) {
        if (GetSLPScope(&scope)) {
            return scope;
        }
    } else if (serviceType == run.mPrintServiceType) {
        if (GetSLPScope_Print(&scope)) {
            return scope;
        }
    }
    // Reached when no scope is configured for the type, but also for a type this responder does
    // not know. Such a request is not refused here; CollectURLEntries turns it down later.
    return kDefaultScope;
}

// One entry per URL: the host override's, else one per service address.
void BuildURLEntries(const std::string& scheme, std::vector<SLPURLEntry>* entries, WORD port) {
    std::string host;
    // Any scheme other than "afp" counts as the print type here. The override replaces the whole
    // address list and goes into the URL as it stands, so it yields a single entry however many
    // addresses the service has.
    const bool overridden = scheme == kAFPServiceType ? GetSLPHost(&host) : GetSLPHost_Print(&host);
    std::vector<std::string> hosts;
    if (overridden) {
        hosts.push_back(host);
    } else {
        for (const DWORD address : Installed<SLPHostFacts>::Get().GetServiceIPAddresses()) {
            hosts.push_back(AddressText(address));
        }
    }
    const std::string serverName = Installed<SLPHostFacts>::Get().GetServerName();
    for (const std::string& each : hosts) {
        const std::string url = MakeSLPServiceURL(scheme, each, port, serverName);
        SLPURLEntry entry;
        if (!FillSLPURLEntry(url, kSLPURLLifetime, &entry)) {
            QVLOG(SLP, Warn, "\tSLP URL of %lu bytes is longer than an URL entry holds (%lu), left out: %.80s...\n",
                  static_cast<unsigned long>(url.size()), static_cast<unsigned long>(kSLPMaxURLLength),
                  url.c_str());
            // Only this URL is dropped. If none is left, the entries stay empty and AnswerDatagram
            // sends no reply.
            continue;
        }
        entries->push_back(entry);
    }
}

void LogSLPTurnedOff() { QVLOG(SLP, Info, "\tdropping slp inquiry because user configuration has SLP turned off\n"); }

// True when the type is answered now and its entries were built.
bool CollectURLEntries(const SLPRun& run, std::string_view serviceType, std::vector<SLPURLEntry>* entries) {
    if (serviceType == kAFPServiceType) {
        if (!GetSupportSLP()) {
            LogSLPTurnedOff();
            return false;
        }
        if (Installed<AFPServerServices>::Get().GetFileServerState(nullptr) != kFileServerState_Running) {
            return false;
        }
        const DWORD port = GetAFPTCPPort();
        BuildURLEntries(kAFPServiceType, entries, port == kDefaultAFPPort ? 0 : static_cast<WORD>(port));
        return true;
    }
    if (serviceType == run.mPrintServiceType) {
        if (!GetPrintServerSupportSLP()) {
            LogSLPTurnedOff();
            return false;
        }
        if (Installed<PrintServices>::Get().GetPrintServerState(nullptr) != kPrintServerState_Running) {
            return false;
        }
        // Stays at the default when there is no service object to ask.
        DWORD port = kDefaultHTTPDiscoveryPort;
        if (gServiceQVNService != nullptr) {
            gServiceQVNService->GetHTTPDiscoveryServerPort(&port);
        }
        // The port has to fit 16 bits because the cast below keeps no more: 70000 would be
        // advertised as 4464.
        ASSERT_LOG(port <= 0xFFFF);
        const WORD urlPort = port == kDefaultHTTPDiscoveryPort || port == 0 ? 0 : static_cast<WORD>(port);
        BuildURLEntries(run.mPrintServiceType, entries, urlPort);
        return true;
    }
    return false;
}

// Reads the request and, when every condition holds, answers it.
void AnswerDatagram(const SLPRun& run, const SOCKADDR_STORAGE& sender, const BYTE* datagram, std::size_t received) {
    // The checks run from the datagram itself to the settings and server states, and each one that
    // fails ends the work without a reply. The texts in the header and the request are views into
    // the datagram, so its buffer must stay unchanged until the reply is built.
    SLPHeader header;
    switch (ReadSLPHeader(datagram, received, &header)) {
    case eSLPHeaderRead_Ok: break;
    // SLPv1 uses the same port, so another version is ordinary traffic and gets no warning.
    case eSLPHeaderRead_OtherVersion: return;
    case eSLPHeaderRead_BadLength: QVLOG(SLP, Warn, "\treceived invalid SLP packet (bad length)\n"); return;
    case eSLPHeaderRead_BadLanguage: QVLOG(SLP, Warn, "\treceived invalid SLP packet (bad language length)\n"); return;
    }
    if (header.mFunction != eSLPFunction_ServiceRequest) {
        return;
    }
    // Our own requests, and another service's on this host, are not ours
    // to answer.
    if (IsOwnIPv4Address(HostOrder(sender))) {
        return;
    }
    SLPServiceRequest request;
    switch (ReadSLPServiceRequest(datagram, header, &request)) {
    case eSLPRequestRead_Ok: break;
    case eSLPRequestRead_BadPreviousResponders:
        QVLOG(SLP, Warn, "\treceived invalid SLP packet (bad previous responder list)\n");
        return;
    case eSLPRequestRead_BadService: QVLOG(SLP, Warn, "\treceived invalid SLP packet (bad service list)\n"); return;
    case eSLPRequestRead_BadScope: QVLOG(SLP, Warn, "\treceived invalid SLP packet (bad scope list)\n"); return;
    }
    // The scope to match depends on the requested type: with "LAB" configured for afp, a request
    // listing "DEFAULT,LAB" passes and one listing "DEFAULT" does not. The second test keeps quiet
    // towards a client that repeats its multicast request and names this host among those that
    // already answered.
    if (!ScopeMatches(request.mScopes, GetScopeForServiceType(run, request.mServiceType)) ||
        IsInPreviousResponderList(request.mPreviousResponders, IsOwnIPv4Address)) {
        return;
    }
    std::vector<SLPURLEntry> entries;
    if (!CollectURLEntries(run, request.mServiceType, &entries) || entries.empty()) {
        return;
    }
    std::size_t included = 0;
    const std::vector<BYTE> reply = BuildSLPServiceReply(header, entries, &included);
    // The entries are not empty here, so this means that the first did not fit. The reply takes 18
    // bytes plus the language tag before its entries, and an entry at most 1024 of the 1500, so it
    // needs a tag of more than 458 bytes.
    if (included == 0) {
        QVLOG(SLP, Warn, "\tno URL entry fits an SLP reply to this request; no reply sent\n");
        return;
    }
    const std::string to = AddressText(AsIPv4(&sender)->sin_addr);
    QVLOG(SLP, Debug, "sending UDP packet to (%s, length = %u\n", to.c_str(), static_cast<unsigned>(reply.size()));
    DumpSLPPacket(reply.size(), reply.data());
    // The reply goes straight to the requester, not to the group, and leaves from the socket bound
    // to port 427. A failed send is logged and not retried.
    if (SendToSocket(run.mSocket, reply.data(), static_cast<int>(reply.size()), sender) == SOCKET_ERROR) {
        QVLOG(SLP, Debug, "error sending (%ld)\n", static_cast<long>(WSAGetLastError()));
    }
}

// Handles one datagram; a failure in it costs only that datagram.
void slp_process_packet(const SLPRun& run, const SOCKADDR_STORAGE& sender, const BYTE* datagram, int received) {
    try {
        // Tested here as well as in DumpSLPPacket so that the sender's address is not turned into
        // text for nothing.
        if (IsDebugLevelEnabled(eDebugCategory_SLP, eDebugLevel_Debug)) {
            LogSLPDebug("received UDP packet from (%s), length = %u\n", AddressText(AsIPv4(&sender)->sin_addr).c_str(),
                        static_cast<unsigned>(received));
            DumpSLPPacket(static_cast<std::size_t>(received), datagram);
        }
        AnswerDatagram(run, sender, datagram, static_cast<std::size_t>(received));
    } catch (...) {
        QVLOG(SLP, Warn,
              "slp_process_packet() caught an exception.  This may be due to a malformed SLP packet.  This packet "
              "will be ignored.\n");
    }
}

void ReceiveUntilStopped(const SLPRun& run) {
    // One buffer serves all datagrams. That works because each is answered completely before the
    // next receive overwrites the bytes its views point to.
    BYTE buffer[kSLPMaxDatagram];
    while (!run.mStop.load()) {
        // The wait has no timeout, so on an idle network only the wakeup brings the loop back to
        // its stop test.
        const int ready = WaitSocketReadableOrWoken(run.mSocket, run.mWakeup, INFINITE);
        if (ready == SOCKET_ERROR) {
            QVLOG(SLP, Error, "slp_main() cannot wait for SLP requests (%ld); SLP stops\n",
                  static_cast<long>(WSAGetLastError()));
            // Going round again after a failed wait could spin without ever blocking, so the
            // thread ends instead.
            return;
        }
        if (ready != kSocketWait_Readable) {
            continue;
        }
        SOCKADDR_STORAGE sender;
        const int received = ReceiveFromSocket(run.mSocket, buffer, sizeof buffer, &sender);
        // A failed or empty receive is skipped and the loop goes on. The count is tested first
        // because the sender is left uninitialised until a receive fills it in. The family test is
        // what permits AsIPv4 further down.
        if (received > 0 && sender.ss_family == kAddressFamilyIPv4) {
            slp_process_packet(run, sender, buffer, received);
        }
    }
}

void slp_main(const std::shared_ptr<SLPRun>& run) {
    // Created before the loop so that it spans the thread's whole run.
    const ThreadRunTiming timing(eDebugCategory_SLP, &DebugLog::AsmMicroseconds);
    try {
        ReceiveUntilStopped(*run);
    } catch (...) {
        // Failures in handling a datagram are caught in slp_process_packet; what arrives here
        // comes from the loop around it. The loop is not entered again, so the thread ends.
        QVLOG(SLP, Error, "slp_main() thread caught an exception... Server may crash...\n");
        ReleaseAllMonitoredCriticalSections();
        CopyDebugLog(u"EXCEPTION");
    }
    ThreadTimingLine line;
    if (timing.LineDue(&line)) {
        QVLOG(SLP, Info, "slp_main() thread shutdown... totalTime = %.3f, (UT=%.3f, KT=%.3f)(threshold = %.3f)\n",
              line.mTotalMs, line.mUserMs, line.mKernelMs, ThreadRunTiming::kThresholdMs);
    }
}

void WarnWhenFirewallBlocks() {
    if (!Installed<HostCheckServices>::Get().IsPortBlocked(kSLPPort, kUDP)) {
        return;
    }
    QVLOG(SLP, Warn, "slp_init - SLP is being blocked by Windows Firewall\n");
    // GetTickCount counts milliseconds since Windows started, so the event log entry is left out
    // during the first five minutes after a boot. The line in the debug log is written either way.
    if (GetTickCount() > 300000) {
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                              "Windows Firewall is currently blocking access to Quorvant's SLP port (%ld).  Please add "
                              "the Quorvant service as an exception.",
                              static_cast<long>(kSLPPort));
    }
}

// The socket bound to port 427 and joined to the group on every service
// address; false after its WARN line.
bool OpenSLPSocket(SLPRun* run) {
    run->mSocket = OpenSocket(kAddressFamilyIPv4, kSocketTypeDatagram, kIpProtocolUdp);
    if (run->mSocket == INVALID_SOCKET) {
        QVLOG(SLP, Warn, "failed to create SLP socket (%ld)\n", static_cast<long>(WSAGetLastError()));
        return false;
    }
    SOCKADDR_STORAGE any;
    ParseSocketAddress("0.0.0.0", kSLPPort, &any);
    if (BindSocket(run->mSocket, any) == SOCKET_ERROR) {
        QVLOG(SLP, Warn, "failed to bind SLP socket (%ld)\n", static_cast<long>(WSAGetLastError()));
        return false;
    }
    // Groups are joined once per run, whereas BuildURLEntries reads the addresses for each
    // request. A single failed join fails the whole start; an empty address list joins nothing and
    // does not.
    for (const DWORD address : Installed<SLPHostFacts>::Get().GetServiceIPAddresses()) {
        BYTE local[4];
        ToNetworkOrder(address, local);
        const std::string text = AddressText(local);
        QVLOG(SLP, Debug, "set multicast for %s\n", text.c_str());
        if (JoinIPv4MulticastGroup(run->mSocket, kSLPMulticastGroup, local) == SOCKET_ERROR) {
            QVLOG(SLP, Warn, "failed to set multicast for %s on SLP socket (%ld)\n", text.c_str(),
                  static_cast<long>(WSAGetLastError()));
            return false;
        }
    }
    // Without a working wakeup slp_shutdown could not end the thread's unlimited wait, so the
    // start is refused.
    if (!run->mWakeup.Valid()) {
        QVLOG(SLP, Warn, "failed to create the SLP stop signal (%ld)\n", static_cast<long>(GetLastError()));
        return false;
    }
    return true;
}

}  // namespace

bool slp_init() {
    std::lock_guard<std::mutex> lock(sControlMutex);
    if (sRun) {
        return true;
    }
    // Kept in a local until the thread runs, so a failed start leaves sRun and sThread empty and
    // slp_init can be called again.
    auto run = std::make_shared<SLPRun>();
    run->mPrintServiceType = kDefaultPrintServiceType;
    std::string tag;
    if (GetPrintServiceTag(&tag)) {
        // The tag replaces both the type that requests are matched against and the scheme of the
        // print URLs.
        run->mPrintServiceType = tag;
        QVLOG(SLP, Info, "User configuration: Print Server SLP Service Tag overriden to: %s\n", tag.c_str());
    }
    WarnWhenFirewallBlocks();
    if (!OpenSLPSocket(run.get())) {
        return false;  // the run's end closes the socket
    }
    // The lambda must capture the run by value: that copy keeps the socket and the wakeup alive if
    // slp_shutdown gives up waiting.
    std::unique_ptr<ThreadHandle> thread = StartThread([run] { slp_main(run); }, GetThreadStackSize());
    if (!thread) {
        QVLOG(SLP, Debug, "failed to create slp thread (%ld)\n", static_cast<long>(GetLastError()));
        return false;
    }
    sRun = std::move(run);
    sThread = std::move(thread);
    return true;
}

void slp_shutdown() {
    std::lock_guard<std::mutex> lock(sControlMutex);
    if (!sRun) {
        return;
    }
    // The flag has to be set before the signal. A thread woken first could still read false and go
    // back into its unlimited wait.
    sRun->mStop = true;
    sRun->mWakeup.Signal();
    // The control mutex stays held during the join, so a concurrent slp_init can wait up to 10
    // seconds. The thread's functions here do not take that mutex, so the join cannot block on it.
    if (sThread->Join(kStopDeadlineMs) != WAIT_OBJECT_0) {
        QVLOG(SLP, Warn, "slp_shutdown - the SLP thread did not end within %lu ms; it is left to end on its own\n",
              static_cast<unsigned long>(kStopDeadlineMs));
    }
    sThread.reset();  // a thread still running is left detached, holding its run
    // After a missed deadline the thread's own reference keeps the socket open until the thread
    // ends.
    sRun.reset();
}
