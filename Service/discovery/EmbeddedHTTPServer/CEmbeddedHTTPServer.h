// The service's embedded HTTP server: one process-wide object that listens
// on the discovery port (8081 unless configured) on the service's
// addresses, accepts connections on its own thread and serves each on a
// thread of its own (CHTTPSession), one request per connection. Beside the
// accept loop it keeps the document root open, checks every two minutes
// whether the configured master server resolves, and follows settings
// refreshes (a port change moves the server).
//
// Connections served at once are bounded (HTTPDiscoveryMaxConnections);
// one beyond the bound is closed and logged. Stop ends the accept loop,
// shuts down the connections still being served and waits for them (for a
// bounded time), then closes the document root. Exceptions stop at each
// thread's boundary: logged, the connection closed, the process goes on.
//
// Locks: mStartStopLock serialises Start and Stop; mLock guards the
// listening addresses, the document root and the master-server state;
// mSessionLock guards the session list. None is held while another is
// taken, except that Stop holds mStartStopLock throughout.
#pragma once

#include "Service/discovery/EmbeddedHTTPServer/http_document_root.h"
#include "platform/net_interfaces.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CHTTPSession;
class CTimer;

// The print-configuration web application: the server body registers it
// after a successful start and de-registers it before the stop. It holds
// nothing.
class PrintConfigWebApp {};

class CEmbeddedHTTPServer {
public:
    // The longest wait for the server thread, and for the sessions still
    // running, at Stop.
    static constexpr DWORD kStopWaitMs = 5 * 60000;
    static constexpr DWORD kSessionStopWaitMs = 30000;
    static constexpr DWORD kAcceptWaitMs = 1000;
    static constexpr UINT64 kPeriodicTaskIntervalMs = 120000;
    static constexpr UINT64 kFirewallEventUptimeMs = 300000;

    CEmbeddedHTTPServer();
    ~CEmbeddedHTTPServer();
    CEmbeddedHTTPServer(const CEmbeddedHTTPServer&) = delete;
    CEmbeddedHTTPServer& operator=(const CEmbeddedHTTPServer&) = delete;

    // Starts the server; true when a server thread exists afterwards (also
    // when one existed before, in which case nothing happens).
    bool Start();
    // Stops the server; always true.
    bool Stop();
    // Rereads the settings: in the running state a changed port moves the
    // server (and restarts the print services) and the Bonjour HTTP
    // service follows the discovery options; the document root always.
    void RefreshSettings();
    // RefreshSettings on a work item of the thread pool (at once without
    // one).
    void RefreshSettingsAsync();
    // Registers (or de-registers) the print-configuration web application;
    // keeps nothing, answers true.
    bool RegisterWebApp(PrintConfigWebApp* app);

    // The timer callback (user data: the server; null on the first run,
    // from Run).
    static void PeriodicTasks(void* userData);
    static void HTTPServerMain(CEmbeddedHTTPServer* server);

    // ---- read by the other parts of the HTTP service ----
    DWORD GetServerPort() const { return mServerPort.load(); }
    bool IsStarted() const;
    // The addresses listened on, while the server runs; else nothing.
    std::vector<SocketAddressRecord> GetListenAddresses() const;
    // The last master-server check: whether it resolved, and its name.
    bool GetMasterServerState(std::string* name) const;
    std::shared_ptr<const HTTPDocumentRoot> GetDocumentRoot() const;
    WString GetDocumentRootPath() const;

    // ---- sessions ----
    // Takes a session into the list; false when the bound is reached.
    bool RegisterSession(CHTTPSession* session);
    void UnregisterSession(CHTTPSession* session);
    std::size_t GetSessionCount() const;

private:
    void Run();
    void RunPeriodicTasks(bool firstRun);
    void OpenDocumentRoot();
    void AddExtraContentTypes();
    void CreateFrameContentsHTMLFile();
    void AcceptOne(SOCKET listener);
    void StopSessions();

    std::atomic<DWORD> mServerPort{0};
    std::vector<SOCKET> mListenSockets;  // the server thread's while it runs
    std::unique_ptr<ThreadHandle> mServerThread;  // guarded by mStartStopLock
    std::atomic<bool> mStarted{false};            // mServerThread is set
    Event mStopEvent{eEventReset_Manual, true};
    std::atomic<CTimer*> mPeriodicTimer{nullptr};

    mutable std::mutex mStartStopLock;
    mutable std::mutex mLock;
    std::vector<SocketAddressRecord> mListenAddresses;        // guarded by mLock
    bool mMasterServerResolved = false;                       // guarded by mLock
    std::string mMasterServerName;                            // guarded by mLock
    WString mEmbeddedServerDocumentRoot;                      // guarded by mLock
    std::shared_ptr<HTTPDocumentRoot> mDocumentRootHandle;    // guarded by mLock

    mutable std::mutex mSessionLock;
    std::condition_variable mSessionsEnded;
    std::set<CHTTPSession*> mSessions;  // guarded by mSessionLock
    std::size_t mMaxSessions = 0;       // guarded by mSessionLock
};

// The process's server, built on first use; null when it cannot be built
// (a later call tries again).
CEmbeddedHTTPServer* GetEmbeddedHTTPServer();
