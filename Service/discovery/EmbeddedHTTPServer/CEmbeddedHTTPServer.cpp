// The embedded HTTP server: start, accept loop, stop, settings refresh and
// the periodic master-server check (see CEmbeddedHTTPServer.h).
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"

#include "Common/event_log.h"
#include "Common/TimingWheel.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/discovery/EmbeddedHTTPServer/CHTTPSession.h"
#include "Service/discovery/EmbeddedHTTPServer/http_discovery_handlers.h"
#include "Service/discovery/EmbeddedHTTPServer/http_print_server.h"
#include "Service/discovery/EmbeddedHTTPServer/http_server_names.h"
#include "Service/discovery/EmbeddedHTTPServer/http_settings.h"
#include "Service/discovery/EmbeddedHTTPServer/http_tables.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/runtime/sockutil.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <chrono>
#include <cstring>
#include <exception>

namespace {

constexpr DWORD kMaxPortSetting = 0x7FFFFFFE;
constexpr DWORD kProtocolTCP = 0;

// Copies raw bytes, as ToRecords does the other way. Each copy is sized by its destination, so the
// two types must keep the same size and layout.
std::vector<SOCKADDR_STORAGE> ToStorage(const std::vector<SocketAddressRecord>& records) {
    std::vector<SOCKADDR_STORAGE> storage(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memcpy(static_cast<void*>(&storage[i]), &records[i], sizeof storage[i]);
    }
    return storage;
}

std::vector<SocketAddressRecord> ToRecords(const std::vector<SOCKADDR_STORAGE>& storage) {
    std::vector<SocketAddressRecord> records(storage.size());
    for (std::size_t i = 0; i < storage.size(); ++i) {
        std::memcpy(static_cast<void*>(&records[i]), &storage[i], sizeof records[i]);
    }
    return records;
}

// The peer's address alone, as numbers ("Unknown" for another family).
std::string PeerHostText(const SOCKADDR_STORAGE& peer) {
    // The port is cleared in a copy, because the caller still hands the full peer address to the
    // session.
    SOCKADDR_STORAGE host = peer;
    SetSocketAddressPort(&host, 0);
    return SocketAddressToStringA(host);
}

void RefreshWorkItem(DWORD, DWORD, OVERLAPPED*) {
    // The work item is queued without a context, so the server is looked up when the item runs; it
    // is null if the server could not be created.
    if (CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer()) {
        server->RefreshSettings();
    }
}

// The name of a file of the document root, for log lines.
std::string RootFileText(const WString& root, const char16_t* name) {
    return Utf16ToUtf8(root) + "/" + Utf16ToUtf8(name);
}

}  // namespace

CEmbeddedHTTPServer::CEmbeddedHTTPServer() { mEmbeddedServerDocumentRoot = GetHTTPDocumentRootSetting(); }

CEmbeddedHTTPServer::~CEmbeddedHTTPServer() {
    Stop();
    std::lock_guard<std::mutex> lock(mLock);
    mDocumentRootHandle.reset();
}

bool CEmbeddedHTTPServer::IsStarted() const { return mStarted.load(); }

bool CEmbeddedHTTPServer::Start() {
    // Held for the whole start, so Start and Stop never overlap. The mutex is not recursive:
    // RefreshSettings must call the two one after the other without holding it.
    std::lock_guard<std::mutex> guard(mStartStopLock);
    // A second Start changes nothing and reads no settings; a new port takes effect only through
    // Stop and then Start.
    if (mServerThread != nullptr) {
        return true;
    }
    // Must come before the thread starts. An earlier Stop leaves the event set, which would end
    // the accept loop at once and make RegisterSession refuse every session.
    mStopEvent.Reset();
    const DWORD port = GetHTTPServerPortSetting();
    // A setting of 0 is passed over and mServerPort keeps the value it had.
    if (port >= 1 && port <= kMaxPortSetting) {
        ASSERT_LOG(port <= 0xFFFF);
        mServerPort = port;
    }
    if (Installed<HostCheckServices>::Get().IsPortBlocked(mServerPort.load(), kProtocolTCP)) {
        QVLOG(HTTPServer, Warn, "CEmbeddedHTTPServer::Start - HTTP is being blocked by Windows Firewall\n");
        // A blocked port does not prevent the start. The event log entry is held back while the
        // machine has been up for only a short time; the log line above is written regardless.
        if (GetTickCount64() > kFirewallEventUptimeMs) {
            AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                                  "Windows Firewall is currently blocking access to Quorvant's HTTP port (%ld).  "
                                  "Please add the Quorvant service as an exception.",
                                  static_cast<long>(mServerPort.load()));
        }
    }
    // The root has to be open before CreateFrameContentsHTMLFile, which copies one file to another
    // inside it.
    OpenDocumentRoot();
    AddExtraContentTypes();
    CreateFrameContentsHTMLFile();
    {
        std::lock_guard<std::mutex> lock(mSessionLock);
        mMaxSessions = GetHTTPMaxConnectionsSetting();
    }
    try {
        // A thread that cannot be created shows as a null handle: Start returns false, and a later
        // Start may try again.
        mServerThread = StartThread([this] { HTTPServerMain(this); }, GetThreadStackSize());
    } catch (const std::exception&) {
        mServerThread.reset();
    }
    // Says that the thread exists, not that the port is being listened on; Run finds that out
    // later on its own thread.
    mStarted = mServerThread != nullptr;
    if (mServerThread != nullptr) {
        QVLOG(HTTPServer, Debug, "Embedded HTTP Server initialized.");
    } else {
        QVLOG(HTTPServer, Error, "Embedded HTTP Server failed to initialize.");
    }
    return mServerThread != nullptr;
}

void CEmbeddedHTTPServer::OpenDocumentRoot() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mEmbeddedServerDocumentRoot.empty()) {
        return;
    }
    // Dropped before the new open, so a failed open leaves no root rather than the previous one.
    // Holders of a shared pointer from GetDocumentRoot keep theirs.
    mDocumentRootHandle.reset();
    DWORD error = ERROR_SUCCESS;
    mDocumentRootHandle = HTTPDocumentRoot::Open(mEmbeddedServerDocumentRoot, &error);
    if (mDocumentRootHandle == nullptr) {
        QVLOG(HTTPServer, Warn, "CEmbeddedHTTPServer::Start - Failed to open document root directory (%s). Error: %ld.\n",
              Utf16ToUtf8(mEmbeddedServerDocumentRoot).c_str(), static_cast<long>(error));
    }
}

void CEmbeddedHTTPServer::AddExtraContentTypes() {
    for (const WString& entry : GetHTTPExtraContentTypesSetting()) {
        const std::size_t comma = entry.find(u',');
        // An entry is a name, a comma and a type: "abc,text/plain" gives "abc" and "text/plain".
        // Without a comma, or with nothing after it, the entry is skipped; later commas stay in
        // the type.
        if (comma == WString::npos || comma + 1 == entry.size()) {
            continue;
        }
        std::string type;
        for (const char16_t c : entry.substr(comma + 1)) {
            // Keeps only the low byte of each character, which is lossless for the ASCII text that
            // content types consist of.
            type.push_back(static_cast<char>(c & 0xFF));
        }
        AddContentType(entry.substr(0, comma), type);
    }
}

void CEmbeddedHTTPServer::CreateFrameContentsHTMLFile() {
    constexpr const char16_t* kTemplate = u"frame_contents.html.template";
    constexpr const char16_t* kTarget = u"frame_contents.html";
    std::shared_ptr<HTTPDocumentRoot> root;
    WString rootPath;
    {
        // The pointer and path are copied under the lock so that the file work below runs without
        // it; the shared pointer keeps the root open meanwhile.
        std::lock_guard<std::mutex> lock(mLock);
        root = mDocumentRootHandle;
        rootPath = mEmbeddedServerDocumentRoot;
    }
    ASSERT_LOG(!rootPath.empty());
    const std::string templateText = RootFileText(rootPath, kTemplate);
    const std::string targetText = RootFileText(rootPath, kTarget);
    const char* prefix = "CEmbeddedHTTPServer::CreateFrameContentsHTMLFile - ";
    DWORD error = ERROR_PATH_NOT_FOUND;
    // A root that could not be opened is treated like a missing path, so it ends in the warning
    // about both files.
    const DWORD result = root != nullptr ? root->CopyNewFile(kTemplate, kTarget, &error) : ERROR_PATH_NOT_FOUND;
    switch (result) {
    case ERROR_SUCCESS:
        QVLOG(HTTPServer, Debug, "%ssuccessfully copied '%s' to '%s'.\n", prefix, templateText.c_str(),
              targetText.c_str());
        break;
    // The usual result once an earlier start has made the copy.
    case ERROR_FILE_EXISTS:
        QVLOG(HTTPServer, Debug, "%s'%s' already exists - good to go.\n", prefix, targetText.c_str());
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        // A missing template matters only when there is no finished file either.
        if (root != nullptr && root->Exists(kTarget)) {
            QVLOG(HTTPServer, Debug, "%s'%s' not found, but '%s' exists - this is okay.\n", prefix,
                  templateText.c_str(), targetText.c_str());
        } else {
            QVLOG(HTTPServer, Warn,
                  "%s'%s' and '%s' not found.  The index.html page may display a frame with a file not found "
                  "error.\n",
                  prefix, templateText.c_str(), targetText.c_str());
        }
        break;
    default:
        QVLOG(HTTPServer, Warn, "%serror %ld trying to copy '%s' file\n", prefix, static_cast<long>(error),
              templateText.c_str());
        break;
    }
}

void CEmbeddedHTTPServer::HTTPServerMain(CEmbeddedHTTPServer* server) {
    ASSERT_LOG(server != nullptr);
    if (server == nullptr) {
        return;
    }
    // An exception leaving a thread's function would end the whole process, so everything is
    // caught here.
    try {
        server->Run();
    } catch (...) {
        // The accept loop ends; the sockets are closed and the process goes on.
        QVLOG(HTTPServer, Error, "*** CAUGHT EXCEPTION in HTTPServerMain\n");
        for (SOCKET s : server->mListenSockets) {
            CloseSocket(s);
        }
        server->mListenSockets.clear();
        // The addresses are also read by other threads through GetListenAddresses and need the
        // lock; the sockets are handled here by the server thread alone.
        std::lock_guard<std::mutex> lock(server->mLock);
        server->mListenAddresses.clear();
    }
}

void CEmbeddedHTTPServer::Run() {
    // Read once, so the sockets and the messages below speak of the same port.
    const DWORD port = mServerPort.load();
    const std::vector<SocketAddressRecord> addresses = GetServiceAddressesWithLoopback();
    {
        std::lock_guard<std::mutex> lock(mLock);
        mListenAddresses.clear();
    }
    std::size_t listening = 0;
    if (!addresses.empty()) {
        std::vector<SOCKADDR_STORAGE> bound;
        listening = ListenOnAddresses(static_cast<int>(port), ToStorage(addresses), mListenSockets, &bound);
        std::lock_guard<std::mutex> lock(mLock);
        mListenAddresses = ToRecords(bound);
    } else {
        // With no address list the server listens on all addresses, and mListenAddresses stays
        // empty.
        listening = ListenOnAllAddresses(static_cast<int>(port), mListenSockets);
    }
    if (listening == 0) {
        AddMessageToEventLogA(EVENTLOG_ERROR_TYPE,
                              "Quorvant has detected another program using the configured HTTP port (%ld).  "
                              "Quorvant cannot provide HTTP discovery services unless it is reconfigured or the "
                              "other process is stopped.",
                              static_cast<long>(port));
        QVLOG(HTTPServer, Warn, "CEmbeddedHTTPServer::Run - failed to setup HTTP sockets on port %ld\n",
              static_cast<long>(port));
        // The thread stays alive without sockets until Stop, so Stop joins it in the ordinary way.
        // The port is not tried again before the next Start.
        mStopEvent.Wait(INFINITE);
    } else {
        // Announced only once at least one socket listens, so clients are not sent to a port that
        // nobody answers.
        Installed<DiscoveryServices>::Get().BonjourRegister(eBonjourUpdate_StartHTTPServer);
        // Created before the first run below, because RunPeriodicTasks primes the timer as its
        // last step. Without a timing wheel the check is made just this once.
        mPeriodicTimer = gTimingWheel != nullptr ? gTimingWheel->CreateTimer(&PeriodicTasks, this) : nullptr;
        RunPeriodicTasks(true);
        SocketSet ready;
        // The wait is given a limit so that the stop event is looked at regularly even when nobody
        // connects. The second test below leaves a connection unaccepted if the stop came during
        // the wait.
        while (!mStopEvent.IsSet()) {
            const SOCKET listener = WaitForConnection(mListenSockets, ready, kAcceptWaitMs);
            if (listener != INVALID_SOCKET && !mStopEvent.IsSet()) {
                AcceptOne(listener);
            }
        }
        Installed<DiscoveryServices>::Get().BonjourRegister(eBonjourUpdate_StopHTTPServer);
        // Exchanged for null before the delete, so a periodic run that loads the pointer
        // afterwards finds no timer to prime.
        if (CTimer* timer = mPeriodicTimer.exchange(nullptr)) {
            timer->Delete();
        }
    }
    for (SOCKET s : mListenSockets) {
        ASSERT_LOG(s != INVALID_SOCKET);
        CloseSocket(s);
    }
    mListenSockets.clear();
    std::lock_guard<std::mutex> lock(mLock);
    mListenAddresses.clear();
}

void CEmbeddedHTTPServer::AcceptOne(SOCKET listener) {
    SOCKADDR_STORAGE peer{};
    const SOCKET s = AcceptSocket(listener, &peer);
    if (s == INVALID_SOCKET) {
        QVLOG(HTTPServer, Warn, "CEmbeddedHTTPServer::Run - Accept failed, error %ld\n",
              static_cast<long>(WSAGetLastError()));
        return;
    }
    const std::string peerText = PeerHostText(peer);
    QVLOG(HTTPServer, Info, "CEmbeddedHTTPServer::Run - Accepted connection from %s\n", peerText.c_str());
    CHTTPSession* session = nullptr;
    try {
        // Until the session object exists the socket belongs to this function, hence the
        // CloseSocket in the handler. After that the failure paths delete the session and leave
        // the socket alone.
        session = new CHTTPSession(*this, s, peer);
    } catch (...) {
        CloseSocket(s);
        QVLOG(HTTPServer, Error,
              "CEmbeddedHTTPServer::Run - Caught exception creating HTTP session object.  Failed to handle "
              "connection from %s, coming in on port %u\n",
              peerText.c_str(), mServerPort.load());
        return;
    }
    // Registered before its thread starts, so the limit already counts it and StopSessions can
    // interrupt it however early a stop comes.
    if (!RegisterSession(session)) {
        QVLOG(HTTPServer, Warn,
              "CEmbeddedHTTPServer::Run - %u connections are being served, closing the connection from %s\n",
              static_cast<unsigned>(GetSessionCount()), peerText.c_str());
        delete session;
        return;
    }
    std::unique_ptr<ThreadHandle> thread;
    try {
        thread = StartThread([session] { CHTTPSession::HTTPSessionMain(session); }, GetThreadStackSize());
    } catch (...) {
        thread.reset();
    }
    // No thread has taken the session over, so it is still this function's to delete.
    if (thread == nullptr) {
        QVLOG(HTTPServer, Error, "CEmbeddedHTTPServer::Run - Failed to start the thread for the connection from %s\n",
              peerText.c_str());
        delete session;
    }
    // The handle goes at once: the session's thread ends on its own.
}

bool CEmbeddedHTTPServer::Stop() {
    std::lock_guard<std::mutex> guard(mStartStopLock);
    // Set before the join, which would otherwise wait for a loop that has no reason to end. It
    // also makes RegisterSession refuse and GetListenAddresses return nothing.
    mStopEvent.Set();
    if (mServerThread != nullptr) {
        if (mServerThread->Join(kStopWaitMs) == WAIT_OBJECT_0) {
            QVLOG(HTTPServer, Debug, "CEmbeddedHTTPServer::Stop() - Normal shutdown\n");
        } else {
            QVLOG(HTTPServer, Error, "CEmbeddedHTTPServer::Stop() - Could not get mutex in %d minutes. Forced shutdown.\n",
                  static_cast<int>(kStopWaitMs / 60000));
        }
        mServerThread.reset();
        mStarted = false;
    }
    // Comes after the join, once the accept loop has ended and hands over no more connections. It
    // runs even if the server was never started and then finds no sessions.
    StopSessions();
    std::lock_guard<std::mutex> lock(mLock);
    mDocumentRootHandle.reset();
    return true;
}

void CEmbeddedHTTPServer::StopSessions() {
    std::unique_lock<std::mutex> lock(mSessionLock);
    // UnregisterSession needs the same lock, so the set cannot change during the loop. For the
    // same reason Interrupt must not call back into anything that takes mSessionLock.
    for (CHTTPSession* session : mSessions) {
        session->Interrupt();
    }
    // The wait releases the lock, which lets the sessions unregister, and the last one to leave
    // wakes it. With no sessions the condition holds at once and nothing is waited for.
    if (!mSessionsEnded.wait_for(lock, std::chrono::milliseconds(kSessionStopWaitMs),
                                 [this] { return mSessions.empty(); })) {
        QVLOG(HTTPServer, Error, "CEmbeddedHTTPServer::Stop() - %u connections still served after %u ms\n",
              static_cast<unsigned>(mSessions.size()), static_cast<unsigned>(kSessionStopWaitMs));
    }
}

bool CEmbeddedHTTPServer::RegisterSession(CHTTPSession* session) {
    std::lock_guard<std::mutex> lock(mSessionLock);
    // With a limit of 2 the third session is refused, and a limit of 0 refuses all. The event is
    // tested under the lock because Stop sets it before StopSessions takes that lock: a session is
    // either refused here or in the set that gets interrupted.
    if (mSessions.size() >= mMaxSessions || mStopEvent.IsSet()) {
        return false;
    }
    mSessions.insert(session);
    return true;
}

void CEmbeddedHTTPServer::UnregisterSession(CHTTPSession* session) {
    std::lock_guard<std::mutex> lock(mSessionLock);
    // Erasing a session that was refused, and so never inserted, removes nothing and wakes nobody.
    if (mSessions.erase(session) != 0 && mSessions.empty()) {
        mSessionsEnded.notify_all();
    }
}

std::size_t CEmbeddedHTTPServer::GetSessionCount() const {
    std::lock_guard<std::mutex> lock(mSessionLock);
    return mSessions.size();
}

void CEmbeddedHTTPServer::RefreshSettings() {
    bool portChanged = false;
    // While the service is not running only the document root path is taken over; no restart or
    // Bonjour update happens.
    if (IsServiceRunningState()) {
        // Compared with the port in use, so other setting changes leave the open connections
        // alone. A restart interrupts them, since Stop ends the sessions.
        if (GetHTTPServerPortSetting() != mServerPort.load()) {
            Stop();
            Start();
            portChanged = true;
        }
        // Either option alone is enough to keep the HTTP service announced.
        if (GetHTTPFileOptionSetting() || GetHTTPPrintOptionSetting()) {
            Installed<DiscoveryServices>::Get().BonjourRegister(eBonjourUpdate_BonjourHTTPEnable);
        } else {
            Installed<DiscoveryServices>::Get().BonjourRegister(eBonjourUpdate_BonjourHTTPDisable);
        }
    }
    {
        const WString root = GetHTTPDocumentRootSetting();
        std::lock_guard<std::mutex> lock(mLock);
        mEmbeddedServerDocumentRoot = root;
    }
    if (portChanged) {
        // Done last, when the server has been restarted on the new port and mLock is free again.
        Installed<HTTPPrintServer>::Get().RestartPrintServices();
    }
}

void CEmbeddedHTTPServer::RefreshSettingsAsync() {
    CThreadPool* pool = CThreadPool::sMasterThreadPool;
    // Without a pool the refresh runs on the caller's thread, which may then wait for a whole Stop
    // and Start.
    if (pool == nullptr) {
        RefreshSettings();
        return;
    }
    // A refresh that cannot be queued is dropped; the settings are picked up by the next one.
    if (!pool->QueueWorkItem(&RefreshWorkItem, nullptr)) {
        QVLOG(HTTPServer, Error, "CEmbeddedHTTPServer::RefreshSettingsAsync - failed queue work item - error %ld\n",
              static_cast<long>(GetLastError()));
    }
}

bool CEmbeddedHTTPServer::RegisterWebApp(PrintConfigWebApp*) { return true; }

void CEmbeddedHTTPServer::PeriodicTasks(void* userData) {
    CEmbeddedHTTPServer* server =
        userData != nullptr ? static_cast<CEmbeddedHTTPServer*>(userData) : GetEmbeddedHTTPServer();
    if (server != nullptr) {
        // The timer passes the server, so its runs report only changes; a call with null userData
        // uses the process's server and counts as a first run.
        server->RunPeriodicTasks(userData == nullptr);
    }
}

void CEmbeddedHTTPServer::RunPeriodicTasks(bool firstRun) {
    std::string host;
    std::string port;
    GetMasterServerHostAndPort(&host, &port);
    // No configured master counts as resolved with an empty name. Readers of GetMasterServerState
    // can thus tell it from a configured master that cannot be resolved, which gives false with an
    // empty name.
    if (host.empty()) {
        std::lock_guard<std::mutex> lock(mLock);
        mMasterServerResolved = true;
        mMasterServerName.clear();
    } else {
        std::string resolved;
        // Looking up a name can take long, so it is done without mLock; the lock is taken only
        // briefly to read the old state and to store the new one.
        const bool ok = ResolveServerName(host, &resolved);
        bool was = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            was = mMasterServerResolved;
        }
        if (ok) {
            // Only a change is reported, apart from the first run. The results ok, ok, failed,
            // failed, ok from the start log the first, third and fifth.
            if (!was || firstRun) {
                QVLOG(HTTPSession, Info, "CEmbeddedHTTPServer::PeriodicTasks - Master server host name '%s' is resolved.\n",
                      host.c_str());
                AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "Master server host name '%s' is resolved.",
                                      host.c_str());
            }
        } else if (was || firstRun) {
            QVLOG(HTTPSession, Warn,
                  "CEmbeddedHTTPServer::PeriodicTasks - Cannot resolve master server '%s'.  This server will act as a "
                  "master server.\n",
                  host.c_str());
            AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                                  "Cannot resolve master server '%s' at this time.  This server will act as a master "
                                  "server.",
                                  host.c_str());
        }
        std::lock_guard<std::mutex> lock(mLock);
        mMasterServerResolved = ok;
        mMasterServerName = ok ? resolved : std::string();
    }
    if (CTimer* timer = mPeriodicTimer.load()) {
        // Each run primes the next one, so the interval counts from the end of this run and a slow
        // lookup cannot make runs pile up.
        timer->PrimeFromNow(kPeriodicTaskIntervalMs);
    }
}

std::vector<SocketAddressRecord> CEmbeddedHTTPServer::GetListenAddresses() const {
    // The event is tested too because mStarted stays true until Stop has finished waiting for the
    // thread.
    if (!IsStarted() || mStopEvent.IsSet()) {
        return {};
    }
    std::lock_guard<std::mutex> lock(mLock);
    return mListenAddresses;
}

bool CEmbeddedHTTPServer::GetMasterServerState(std::string* name) const {
    std::lock_guard<std::mutex> lock(mLock);
    *name = mMasterServerName;
    return mMasterServerResolved;
}

std::shared_ptr<const HTTPDocumentRoot> CEmbeddedHTTPServer::GetDocumentRoot() const {
    std::lock_guard<std::mutex> lock(mLock);
    // The caller shares ownership, so a request in progress keeps its root open even if Stop or a
    // reopening drops the server's own pointer.
    return mDocumentRootHandle;
}

WString CEmbeddedHTTPServer::GetDocumentRootPath() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEmbeddedServerDocumentRoot;
}

CEmbeddedHTTPServer* GetEmbeddedHTTPServer() {
    static std::mutex sLock;
    static CEmbeddedHTTPServer* sServer = nullptr;  // lives until the process ends
    // Makes simultaneous first callers get one and the same server. If construction throws, the
    // pointer stays null and the next call tries again.
    std::lock_guard<std::mutex> lock(sLock);
    if (sServer == nullptr) {
        try {
            sServer = new CEmbeddedHTTPServer();
        } catch (...) {
            return nullptr;
        }
    }
    return sServer;
}
