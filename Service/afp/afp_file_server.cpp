// The AFP file server as a whole: its initialisation, the accept thread
// with its start and stop protocol, the listening sockets and the
// free-port probe, the state shown to the administrator, and the service
// stop that ends every session.
//
// The accept thread owns the listening sockets. It makes them, hands them
// to the file thread pool (BindListener: each shard accepts connections and
// the accepting shard makes the session, which stays on that shard), and
// then waits for the start event; closing the sockets stops the accepting.
// The accepting flag and the start event are the only link between the
// thread and its controllers: a controller sets the flag, sets the event
// and waits until the thread has reset it.
#include "Service/afp/afp_file_server.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/login/reconnect_server_keys.h"

#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/afp/afp_connection_limits.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_login_pool.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/runtime/runtime_settings.h"
#include "Service/runtime/sockutil.h"
#include "platform/clock.h"
#include "platform/thread.h"

#include <cstring>

namespace {

constexpr std::size_t kMaxListeningSockets = 64;
constexpr DWORD kAcceptPollMs = 1000;
constexpr DWORD kControllerPollMs = 100;
constexpr DWORD kReconnectExpiryPeriodMs = 60000;
constexpr int kListenBacklogMax = 4096;
constexpr int kProbeSocketAttempts = 3;
// Bonjour updates of the file service.
constexpr DWORD kBonjourUpdate_StartFileServer = 9;
constexpr DWORD kBonjourUpdate_StopFileServer = 10;
constexpr DWORD kBonjourUpdate_ShutdownFileServer = 13;
// A session that ignores the stop's shutdown is closed hard; this long is
// waited for those.
constexpr DWORD kForcedCloseWaitMs = 10000;
// The longest wait of a start for the accept thread to listen or fail.
constexpr DWORD kFirstPassWaitMs = 30000;

const char16_t kTextNotRunning[] = u"File Server services are not running.";
const char16_t kTextRunning[] = u"File Server services running normally.";
const char16_t kTextCredentials[] =
    u"Invalid directory services credentials disabled UNIX permissions and ACL support. Enter valid credentials and "
    u"restart the service.";
const char16_t kTextFirewall[] = u"File Server services are being blocked by Windows Firewall.";
const char16_t kTextSocketError[] =
    u"An error occurred while setting up the network socket for File Server services; see the 'Log' window for "
    u"details.  Correct the problem and restart File Server services.";
const char16_t kTextShutdown[] = u"Shutting down normally... File Server services are not running.";

// The server icon: a tower with three drive slots, 32 x 32, one bit per
// pixel, top row first, the most significant bit leftmost; and its mask.
struct ServerIcon {
    BYTE mBytes[256] = {};
    ServerIcon() {
        for (int row = 0; row < 32; ++row) {
            DWORD icon = 0;
            DWORD mask = 0;
            if (row >= 2 && row <= 29) {
                mask = 0x0FFFFFF0;  // columns 4..27
                if (row == 2 || row == 29) {
                    icon = mask;
                } else {
                    icon = 0x08000010;  // the two sides
                    if (row == 6 || row == 11 || row == 16) {
                        icon |= 0x01FFFF80;  // a drive slot
                    }
                    if (row == 25) {
                        icon |= 0x00018000;  // the power light
                    }
                }
            }
            for (int b = 0; b < 4; ++b) {
                mBytes[row * 4 + b] = static_cast<BYTE>(icon >> (24 - 8 * b));
                mBytes[128 + row * 4 + b] = static_cast<BYTE>(mask >> (24 - 8 * b));
            }
        }
    }
};

// Starts the file server again after a start the firewall blocked: 5 s
// apart for the first 11 tries, 30 s up to the 19th, then every 120 s.
class FileServerFirewallRetryTimer {
public:
    void ScheduleRetry() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mFailures;
        if (mFailures == 12) {
            mReported = true;
            AddMessageToEventLogW(EVENTLOG_WARNING_TYPE, u"%ls", kTextFirewall);
        }
        if (mTimer == nullptr && gTimingWheel != nullptr) {
            mTimer = gTimingWheel->CreateTimer(&FileServerFirewallRetryTimer::Fire, this);
        }
        if (mTimer != nullptr) {
            mTimer->PrimeFromNow(mFailures < 12 ? 5000 : mFailures < 20 ? 30000 : 120000);
        }
    }
    void ResetRetries() {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailures = 0;
        if (mReported) {
            mReported = false;
            QVLOG(AfpSession, Info, "File Server services are no longer blocked by the firewall.\n");
        }
    }
    void Delete() {
        CTimer* timer = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            timer = mTimer;
            mTimer = nullptr;
        }
        if (timer != nullptr) {
            timer->Delete();
        }
    }

private:
    static void Fire(void*) { afp_session::StartFileServer(false); }

    std::mutex mMutex;
    CTimer* mTimer = nullptr;  // guarded by mMutex
    DWORD mFailures = 0;       // guarded by mMutex
    bool mReported = false;    // guarded by mMutex
};

struct FileServer {
    FileServer() { InitializeCriticalSectionAndSpinCount(&mStatusLock, 1000); }

    std::atomic<bool> mInitialized{false};
    std::atomic<bool> mAccepting{false};
    std::atomic<bool> mShuttingDown{false};
    Event mStartEvent{eEventReset_Manual};
    // Set once the accept thread has made its first attempt to listen (or
    // waits for a start), so that the service's start-up reports the truth.
    Event mFirstPassDone{eEventReset_Manual};
    std::unique_ptr<ThreadHandle> mAcceptThread;
    CRITICAL_SECTION mStatusLock;
    signed char mStateCode = kFileServer_NotRunning;  // guarded by mStatusLock
    WString mStateText = kTextNotRunning;             // guarded by mStatusLock
    std::mutex mSocketsMutex;
    std::vector<SOCKET> mSockets;                    // the accept thread's; guarded by mSocketsMutex
    std::vector<SOCKADDR_STORAGE> mSocketAddresses;  // guarded by mSocketsMutex
    CTimer* mReconnectExpiryTimer = nullptr;
    CTimer* mAccessRightsTimer = nullptr;
    FileServerFirewallRetryTimer mFirewallRetryTimer;
    ServerIcon mIcon;
};

FileServer& Server() {
    static auto* sServer = new FileServer();
    return *sServer;
}

bool Stopping() { return Server().mShuttingDown.load() || Installed<AFPHostFacts>::Get().IsServiceStopping(); }

void AccessRightsTimerFired(void*) {
    const DWORD interval = AdvanceAccessRightsExpirationInterval();
    if (Server().mAccessRightsTimer != nullptr) {
        Server().mAccessRightsTimer->PrimeFromNow(GetAccessRightsExpirationInterval());
    }
    QVLOG(StCNode, Debug,
          "\t\t\tafp_session::AccessRightsExpirationTimerCallback() incremented CurrentAccessRightsExpirationInterval "
          "to %lu\n",
          static_cast<unsigned long>(interval));
}

// ---- accepting ----

void AcceptRoutine(SOCKET s, void*) {
    FileServer& server = Server();
    if (!server.mAccepting.load() || Stopping()) {
        CloseSocket(s);
        return;
    }
    SOCKADDR_STORAGE peer{};
    if (GetPeerName(s, &peer) != 0) {
        QVLOG(AfpSession, Warn, "accept failed on socket (%ld)\n", static_cast<long>(WSAGetLastError()));
        CloseSocket(s);
        return;
    }
    if (AdmitConnection(s, peer) != eAdmission_Admitted) {
        CloseSocket(s);
        return;
    }
    const std::string text = MakeAddressStringA(peer);
    QVLOG(AfpSession, Info, "Accepted connection from %s\n", text.c_str());
    afp_session* session = nullptr;
    try {
        session = new afp_session(s, peer);
    } catch (...) {
        QVLOG(AfpSession, Error, "caught exception creating session object\n");
        QVLOG(AfpSession, Error, "failed to handle connection from %s\n", text.c_str());
        ConnectionClosed(peer);
        CloseSocket(s);
        return;
    }
    session->Connection().CountAgainstAddress();
    afp_session::bind_socket_to_iocompletion_pool(session);
}

void CloseListeningSockets() {
    FileServer& server = Server();
    std::lock_guard<std::mutex> lock(server.mSocketsMutex);
    if (!server.mSockets.empty()) {
        QVLOG(AfpSession, Debug, "...closing main socket(s)\n");
    }
    for (SOCKET s : server.mSockets) {
        ShutdownSocket(s, SD_SEND);
        CloseSocket(s);
    }
    server.mSockets.clear();
    server.mSocketAddresses.clear();
}

// One listening socket; INVALID_SOCKET (logged) when it cannot be made.
SOCKET ListenOn(const SOCKADDR_STORAGE& address, DWORD port, bool givenAddress) {
    const SOCKET s = OpenSocket(address.ss_family, kSocketTypeStream, kIpProtocolTcp);
    if (s == INVALID_SOCKET) {
        QVLOG(AfpSession, Warn, "afp_session::main_thread() - Failed to create socket (%ld)\n",
              static_cast<long>(WSAGetLastError()));
        return INVALID_SOCKET;
    }
    const DWORD bindError = givenAddress ? BindServiceSocket(s, address, static_cast<int>(port))
                                         : (BindSocket(s, address) == 0 ? 0 : WSAGetLastError());
    if (bindError != 0) {
        QVLOG(AfpSession, Warn, "afp_session::main_thread() - Failed to bind socket to address (%ld)\n",
              static_cast<long>(bindError));
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    if (SetSocketExclusiveAddressUse(s, true) != 0) {
        QVLOG(AfpSession, Warn, "afp_session::main_thread() - Failed to set exclusive address use (%ld)\n",
              static_cast<long>(WSAGetLastError()));
    }
    if (address.ss_family == kAddressFamilyIPv6 && SetSocketIPv6ProtectionLevel(s, GetIPv6Strict()) != 0) {
        QVLOG(AfpSession, Warn,
              "afp_session::main_thread() - Failed to change IPV6_PROTECTION_LEVEL to %d for socket, error = %ld\n",
              static_cast<int>(GetIPv6Strict()), static_cast<long>(WSAGetLastError()));
    }
    if (ListenOnSocket(s, kListenBacklogMax) != 0) {
        QVLOG(AfpSession, Warn, "afp_session::main_thread() - Failed to listen on socket (%ld)\n",
              static_cast<long>(WSAGetLastError()));
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    SOCKADDR_STORAGE bound = address;
    SetSocketAddressPort(&bound, static_cast<WORD>(port));
    QVLOG(AfpSession, Info, "afp_session::main_thread() - Listen on %s\n", SocketAddressToStringA(bound).c_str());
    return s;
}

// IPv4, and IPv6 unless it is turned off: the families the server listens on.
bool IsServedAddressFamily(const SOCKADDR_STORAGE& address) {
    if (address.ss_family != kAddressFamilyIPv4 && address.ss_family != kAddressFamilyIPv6) {
        return false;
    }
    return address.ss_family != kAddressFamilyIPv6 || GetIPv6Enabled();
}

// Listens on `address` and keeps the socket with the address it is bound
// to; the caller holds the sockets' lock.
void ListenAndKeep(FileServer& server, const SOCKADDR_STORAGE& address, DWORD port, bool givenAddress) {
    const SOCKET s = ListenOn(address, port, givenAddress);
    if (s != INVALID_SOCKET) {
        server.mSockets.push_back(s);
        SOCKADDR_STORAGE bound{};
        GetSocketName(s, &bound);
        server.mSocketAddresses.push_back(bound);
    }
}

std::size_t ListenOnAllAddresses(DWORD port) {
    if (port == 0) {
        QVLOG(AfpSession, Warn, "afp_session::main_thread() - Illegal service port %d\n", static_cast<int>(port));
        return 0;
    }
    std::vector<SOCKADDR_STORAGE> addresses;
    std::string errorText;
    if (ResolvePassiveAddresses(std::to_string(port), &addresses, &errorText) != 0) {
        QVLOG(AfpSession, Warn, "afp_session::main_thread() - Couldn't get address(es) for this machine (%s)\n",
              errorText.c_str());
        return 0;
    }
    FileServer& server = Server();
    std::lock_guard<std::mutex> lock(server.mSocketsMutex);
    for (const SOCKADDR_STORAGE& address : addresses) {
        if (server.mSockets.size() == kMaxListeningSockets) {
            break;
        }
        if (!IsServedAddressFamily(address)) {
            continue;
        }
        ListenAndKeep(server, address, port, false);
    }
    return server.mSockets.size();
}

std::size_t ListenOnGivenAddresses(DWORD port, const std::vector<SocketAddressRecord>& records) {
    if (port == 0) {
        QVLOG(AfpSession, Warn, "afp_session::main_thread() - Illegal service port (%d)\n", static_cast<int>(port));
        return 0;
    }
    FileServer& server = Server();
    std::lock_guard<std::mutex> lock(server.mSocketsMutex);
    for (const SocketAddressRecord& record : records) {
        if (server.mSockets.size() == kMaxListeningSockets) {
            break;
        }
        SOCKADDR_STORAGE address{};
        static_assert(sizeof(SocketAddressRecord) == sizeof(SOCKADDR_STORAGE));
        std::memcpy(static_cast<void*>(&address), &record, sizeof address);
        if (!IsServedAddressFamily(address)) {
            continue;
        }
        SetSocketAddressPort(&address, static_cast<WORD>(port));
        ListenAndKeep(server, address, port, true);
    }
    return server.mSockets.size();
}

// Hands the listening sockets to the pool's shards; false when none could
// be handed over.
bool AcceptOnShards() {
    FileServer& server = Server();
    CThreadPool* pool = AFPThreadPool();
    std::lock_guard<std::mutex> lock(server.mSocketsMutex);
    std::size_t bound = 0;
    for (SOCKET s : server.mSockets) {
        if (pool != nullptr && pool->BindListener(s, &AcceptRoutine, nullptr)) {
            ++bound;
        }
    }
    return bound > 0;
}

void MainThread() {
    FileServer& server = Server();
    AFPHostFacts& host = Installed<AFPHostFacts>::Get();
    afp_file_server::SetFileServerState(kFileServer_NotRunning, kTextNotRunning);
    server.mAccepting = host.GetStartFileServerAtStartup();
    DiscoveryServices& bonjour = Installed<DiscoveryServices>::Get();
    for (;;) {
        bool errorMark = false;
        bool firewallMark = false;
        DWORD lastError = 0;
        if (Stopping()) {
            break;
        }
        while (server.mAccepting.load()) {
            if (!host.IsClustered()) {
                afp_file_server::ProbeForFreeAFPPort();
            }
            const DWORD port = GetAFPTCPPort();
            if (Installed<HostCheckServices>::Get().IsPortBlocked(port, 0)) {
                firewallMark = true;
                errorMark = true;
                break;
            }
            server.mFirewallRetryTimer.ResetRetries();
            QVLOG(AfpSession, Info, "Quorvant is starting the File Server.\n");
            afp_file_server::SetFileServerState(kFileServer_Running, GetUNIXPermissionsDisabledByInvalidCredentials()
                                                                     ? kTextCredentials
                                                                     : kTextRunning);
            QVLOG(AfpSession, Debug, "creating socket(s)\n");
            const std::vector<SocketAddressRecord> given = host.GetServiceIPAgnosticAddresses();
            const std::size_t count = given.empty() ? ListenOnAllAddresses(port) : ListenOnGivenAddresses(port, given);
            if (count == 0 || !AcceptOnShards()) {
                QVLOG(AfpSession, Warn, "Couldn't create any socket.\n");
                lastError = WSAGetLastError();
                errorMark = true;
                CloseListeningSockets();
                break;
            }
            if (GetSupportAppleTalk()) {
                Installed<AFPServerServices>::Get().StartAppleTalkResponder();
            }
            QVLOG(AfpSession, Debug, "File Server started.  waiting for connection...\n");
            bonjour.BonjourRegister(kBonjourUpdate_StartFileServer);
            server.mFirstPassDone.Set();
            // The shards accept; this thread waits for a stop.
            for (;;) {
                if (Stopping()) {
                    QVLOG(AfpSession, Debug, "File Server Main thread detected it is shutting down...\n");
                    break;
                }
                if (!server.mAccepting.load()) {
                    break;
                }
                if (server.mStartEvent.Wait(kAcceptPollMs) == WAIT_OBJECT_0 && server.mAccepting.load() &&
                    !Stopping()) {
                    // A start while running: taken, nothing to do.
                    server.mStartEvent.Reset();
                }
            }
            QVLOG(AfpSession, Debug, "...shutting down Bonjour\n");
            bonjour.BonjourRegister(kBonjourUpdate_StopFileServer);
            QVLOG(AfpSession, Debug, "...shutting down afp_session_at\n");
            Installed<AFPServerServices>::Get().ShutdownAppleTalkResponder();
            CloseListeningSockets();
            if (Stopping() || errorMark) {
                break;
            }
        }
        CloseListeningSockets();
        if (Stopping()) {
            break;
        }
        if (!errorMark) {
            afp_file_server::SetFileServerState(kFileServer_NotRunning, kTextNotRunning);
        } else if (firewallMark) {
            QVLOG(AfpSession, Warn,
                  "Quorvant could not start File Server services because they are being blocked by Windows Firewall "
                  "- we will retry.\n");
            afp_file_server::SetFileServerState(kFileServer_Error, kTextFirewall);
            server.mFirewallRetryTimer.ScheduleRetry();
        } else {
            afp_file_server::SetFileServerState(kFileServer_Error, kTextSocketError);
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Quorvant encountered an error (%ld) while setting up the network socket for File "
                                  u"Server services for sessions.",
                                  static_cast<long>(lastError));
        }
        server.mFirstPassDone.Set();
        server.mStartEvent.Wait(INFINITE);
        server.mStartEvent.Reset();
    }
    WString text;
    if (afp_file_server::GetFileServerState(&text) != kFileServer_Error) {
        afp_file_server::SetFileServerState(kFileServer_NotRunning, kTextShutdown);
    }
    bonjour.BonjourRegister(kBonjourUpdate_ShutdownFileServer);
    afp_file_server::GetFileServerState(&text);
    QVLOG(AfpSession, Debug, "...exiting main thread for File Server, status = '%s'\n", Utf16ToUtf8(text).c_str());
    server.mFirstPassDone.Set();
}

void MainThreadGuarded() {
    try {
        MainThread();
    } catch (...) {
        QVLOG(AfpSession, Error,
              "**** *  afp_session::main_thread() main thread caught an exception... Server may crash...  ****\n");
        ReleaseAllMonitoredCriticalSections();
        CopyDebugLog(u"EXCEPTION");
        Server().mFirstPassDone.Set();
    }
}

// Waits until the accept thread has taken the start event.
void WaitForAcceptThread() {
    FileServer& server = Server();
    while (server.mStartEvent.IsSet() && server.mAcceptThread && !server.mAcceptThread->HasEnded()) {
        Installed<Clock>::Get().Pause(kControllerPollMs);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation and control

bool afp_file_server::InitializeAFPServer() {
    FileServer& server = Server();
    if (server.mInitialized.exchange(true)) {
        return true;
    }
    AFPHostFacts& host = Installed<AFPHostFacts>::Get();
    InitializeDSIIOBufferPool(host.GetServerQuantum());
    dsi_connection::RegisterSessionRoutines();
    if (gTimingWheel != nullptr) {
        server.mReconnectExpiryTimer = gTimingWheel->CreateTimer(&afp_session::ReconnectExpirationTimerCallback, nullptr);
        server.mReconnectExpiryTimer->PrimeFromNow(kReconnectExpiryPeriodMs);
        server.mAccessRightsTimer = gTimingWheel->CreateTimer(&AccessRightsTimerFired, nullptr);
        server.mAccessRightsTimer->PrimeFromNow(GetAccessRightsExpirationInterval());
    }
    SetCurrentAccessRightsExpirationInterval(1);
    InitializeReconnectServerKeys();
    afp_login_pool::Start();
    server.mShuttingDown = false;
    server.mFirstPassDone.Reset();
    // A previous run's shut-down leaves its start request set: taken by the
    // new thread it would retry a failed start at once, over and over.
    server.mStartEvent.Reset();
    server.mAcceptThread = StartThread(&MainThreadGuarded, GetThreadStackSize());
    if (!server.mAcceptThread) {
        QVLOG(AfpSession, Error, "\tfailed to start the File Server's main thread (%ld)\n", static_cast<long>(GetLastError()));
        server.mInitialized = false;
        return false;
    }
    // The start-up reports whether anything listens: wait for the first
    // attempt (it makes sockets and nothing else).
    server.mFirstPassDone.Wait(kFirstPassWaitMs);
    return true;
}

void afp_file_server::StartFileServer(bool refresh) {
    FileServer& server = Server();
    if (GetFileServerState(nullptr) == kFileServer_Running || !server.mAcceptThread) {
        return;
    }
    if (refresh) {
        Installed<AFPHostFacts>::Get().RefreshRegistry();
    }
    // The caller (an administrator's start, the firewall retry) reads the
    // state and connects right after: return once the pass has listened or
    // failed, not merely once the accept thread has woken.
    server.mFirstPassDone.Reset();
    server.mAccepting = true;
    server.mStartEvent.Set();
    WaitForAcceptThread();
    server.mFirstPassDone.Wait(kFirstPassWaitMs);
}

void afp_file_server::StopFileServer(bool force) {
    FileServer& server = Server();
    server.mAccepting = false;
    server.mStartEvent.Set();
    if (force) {
        SessionList& list = GetSessionList();
        ST_CRITICAL_SECTION(lock, &list.mLock);
        QVLOG(AfpSession, Info, "Stopping the server, disconnecting all sessions, (forced disconnect)\n");
        ForEachSession(list, [](afp_session* session) {
            session->post_shutdown_session(eDisconnect_AdministrativeServerStop, true);
        });
    }
    WaitForAcceptThread();
}

bool afp_file_server::IsFileServerStarted() { return Server().mAccepting.load(); }

void afp_file_server::SetFileServerState(signed char code, const char16_t* text) {
    FileServer& server = Server();
    WString value = text != nullptr ? WString(text) : WString();
    if (value.size() > 255) {
        value.resize(255);
    }
    ST_CRITICAL_SECTION(lock, &server.mStatusLock);
    server.mStateCode = code;
    server.mStateText = std::move(value);
}

signed char afp_file_server::GetFileServerState(WString* text) {
    FileServer& server = Server();
    ST_CRITICAL_SECTION(lock, &server.mStatusLock);
    if (text != nullptr) {
        *text = server.mStateText;
    }
    return server.mStateCode;
}

DWORD afp_file_server::GetListeningPort() { return GetAFPTCPPort(); }

std::vector<SOCKADDR_STORAGE> afp_file_server::GetListeningAddresses() {
    FileServer& server = Server();
    std::lock_guard<std::mutex> lock(server.mSocketsMutex);
    return server.mSocketAddresses;
}

const BYTE* afp_file_server::GetServerIcon() { return Server().mIcon.mBytes; }

void afp_file_server::ProbeForFreeAFPPort() {
    const DWORD configured = GetAFPTCPPort();
    DWORD port = configured;
    for (;;) {
        SOCKET probe = INVALID_SOCKET;
        for (int attempt = 0; attempt < kProbeSocketAttempts && probe == INVALID_SOCKET; ++attempt) {
            probe = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        }
        if (probe == INVALID_SOCKET) {
            return;  // nothing can be learnt: leave the port as it is
        }
        SOCKADDR_STORAGE loopback{};
        ParseSocketAddress("127.0.0.1", static_cast<WORD>(port), &loopback);
        const bool inUse = ConnectSocket(probe, loopback) == 0;
        CloseSocket(probe);
        if (!inUse) {
            break;
        }
        if (port + 1 > GetAFPTCPPortSearchLimit()) {
            return;  // beyond the search limit: give up, change nothing
        }
        ++port;
    }
    if (port != configured) {
        // The port in force changes, not the stored one. This runs on the
        // accept thread before it listens, so the listener need not move.
        gServerSettings.mAFPTCPPort = port;
        AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                              u"Quorvant found that the default TCP/IP port for AFP connections (548) was in use, and "
                              u"has chosen %hu instead.",
                              static_cast<unsigned short>(port));
    }
}

void afp_session::ReconnectExpirationTimerCallback(void*) {
    QVLOG(AfpSession, Debug, "ReconnectExpirationTimerCallback: entering\n");
    if (GetServerSupportsAFP3Reconnect()) {
        const UINT64 now = NowFileTime();
        const UINT64 timeout = static_cast<UINT64>(GetReconnectTimeout()) * k100nsPerMinute;
        ForEachSessionInMap([&](afp_session* session) {
            const UINT64 start = session->mReconnect.mWaitingForReconnectStartTime;
            QVLOG(AfpSession, Debug, "ReconnectExpirationTimerCallback: session 0x%08lx started %llu, now %llu, timeout %llu\n",
                  static_cast<unsigned long>(session->mSessionID), static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(now), static_cast<unsigned long long>(timeout));
            if (start != 0 && now > start && now - start > timeout) {
                QVLOG(AfpSession, Info,
                      "ReconnectExpirationTimerCallback: posting shutdown for session 0x%08lx (user '%s' at address "
                      "%s)\n",
                      static_cast<unsigned long>(session->mSessionID),
                      Utf16ToUtf8(session->mLogin->GetLogAndAdminUserName()).c_str(), session->mClientAddressText.c_str());
                session->post_shutdown_session(eDisconnect_ReconnectExpiration, true);
            }
        });
    }
    if (Server().mReconnectExpiryTimer != nullptr) {
        Server().mReconnectExpiryTimer->PrimeFromNow(kReconnectExpiryPeriodMs);
    }
    QVLOG(AfpSession, Debug, "ReconnectExpirationTimerCallback: exiting\n");
}

void afp_file_server::shutdown() {
    FileServer& server = Server();
    AFPHostFacts& host = Installed<AFPHostFacts>::Get();
    server.mShuttingDown = true;
    server.mAccepting = false;
    server.mStartEvent.Set();

    SessionList& list = GetSessionList();
    auto postToAll = [&list](DWORD reason, bool force) {
        ST_CRITICAL_SECTION(lock, &list.mLock);
        ForEachSession(list, [&](afp_session* session) { session->post_shutdown_session(reason, force); });
        return list.mLength;
    };
    QVLOG(AfpSession, Debug, "posting shutdowns to all sessions\n");
    postToAll(eDisconnect_ServerShutdown, false);

    QVLOG(AfpSession, Debug, "waiting for non-hung clients to disconnect\n");
    const UINT64 waitLimitMs = GetClientDisconnectAtShutdownTime() / 10000;
    Clock& clock = Installed<Clock>::Get();
    const UINT64 start = clock.TickCount64();
    auto elapsedMs = [&clock](UINT64 since) { return clock.TickCount64() - since; };
    while (afp_session::GetSessionListLength() > 0) {
        host.ReportStopPending(30000);
        if (elapsedMs(start) > waitLimitMs) {
            QVLOG(AfpSession, Warn, "afp_session::shutdown() timed out waiting to shutdown clients\n");
            break;
        }
        clock.Pause(kControllerPollMs);
    }
    if (afp_session::GetSessionListLength() > 0) {
        // Sessions whose clients did not answer the shutdown are closed
        // hard, so that none outlives the timers and locks it uses.
        postToAll(eDisconnect_HardAbort, true);
        const UINT64 forcedStart = clock.TickCount64();
        while (afp_session::GetSessionListLength() > 0 && elapsedMs(forcedStart) < kForcedCloseWaitMs) {
            host.ReportStopPending(30000);
            clock.Pause(kControllerPollMs);
        }
        if (afp_session::GetSessionListLength() > 0) {
            QVLOG(AfpSession, Error,
                  "afp_session::shutdown() %lu session(s) did not end; their state is kept for them\n",
                  static_cast<unsigned long>(afp_session::GetSessionListLength()));
        }
    }
    // A session that has left the list may still be deleting its timers on
    // a pool thread: the wheel and the pool must outlive that.
    const UINT64 releaseStart = clock.TickCount64();
    while (afp_session::GetLiveSessionCount() > afp_session::GetSessionListLength() &&
           elapsedMs(releaseStart) < kForcedCloseWaitMs) {
        clock.Pause(1);
    }
    QVLOG(AfpSession, Debug, "finished waiting for non-hung clients to disconnect\n");
    // A recording ends with the sessions, whatever the setting says now (a
    // refresh may have switched it off before its work item ran): the file
    // gets its last buffer and its record count.
    afp_session::StopNPSForAllSessions();
    if (server.mReconnectExpiryTimer != nullptr) {
        server.mReconnectExpiryTimer->Delete();
        server.mReconnectExpiryTimer = nullptr;
    }
    if (server.mAccessRightsTimer != nullptr) {
        server.mAccessRightsTimer->Delete();
        server.mAccessRightsTimer = nullptr;
    }
    server.mFirewallRetryTimer.Delete();
    afp_login_pool::Stop();

    QVLOG(AfpSession, Debug, "begin waiting for main thread\n");
    host.ReportStopPending(30000);
    if (server.mAcceptThread) {
        server.mAcceptThread->Join();
        server.mAcceptThread.reset();
    }
    server.mInitialized = false;
    QVLOG(AfpSession, Debug, "afp_session::shutdown exiting\n");
}
