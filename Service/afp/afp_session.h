// One AFP client session: one TCP connection from accept until the object
// is deleted. Its DSI connection (dsi_connection.h) hands it complete
// requests; commands of one session run one after another, in the order
// they came, under m_handling_command_lock (afp_request_runner.h), while
// sessions run side by side. What keeps it alive: afp_session_life.h.
//
// Lock order: the session-list lock before any lock of a session; a
// session's m_handling_command_lock before its fork table's lock; the
// session-map lock alone (under it only posted shutdowns, the map itself
// and, without waiting, a try at another session's command lock). A
// reconnect hand-over runs in the old session's destructor under the
// session-list lock, which the waiting new session takes to give up.
#pragma once

#include "Common/StImpersonator.h"
#include "Service/afp/afp_file_server.h"
#include "Service/afp/afp_filename_policy_reports.h"
#include "Service/afp/afp_fork_table.h"
#include "Service/afp/afp_fork_writes.h"
#include "Service/afp/afp_kept_listing.h"
#include "Service/afp/afp_open_files_admin.h"
#include "Service/afp/afp_open_volumes.h"
#include "Service/afp/afp_read_replies.h"
#include "Service/afp/afp_request_runner.h"
#include "Service/afp/afp_session_activity.h"
#include "Service/afp/afp_session_life.h"
#include "Service/afp/afp_session_login_queue.h"
#include "Service/afp/afp_session_reconnect.h"
#include "Service/afp/afp_session_recorder.h"
#include "Service/afp/afp_session_timer_set.h"
#include "Service/afp/afp_session_user_counters.h"
#include "Service/afp/afp_time_machine_backup.h"
#include "Service/afp/dsi_connection.h"
#include "Service/afp/dsi_request.h"
#include "Service/afp/dsi_protocol.h"
#include "Service/afp/login/afp_session_login.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CThreadPool;
namespace nps {
class AsyncFileWriter;
}
class afp_fork;
class afp_volume;
class PerformanceInstance;

class afp_session : public ImpersonationSession {
public:
    // ---- life (afp_session.cpp) ----
    afp_session(SOCKET s, const SOCKADDR_STORAGE& clientAddress);
    ~afp_session() override;
    afp_session(const afp_session&) = delete;
    afp_session& operator=(const afp_session&) = delete;

    static void bind_socket_to_iocompletion_pool(afp_session* session);

    void AddToSessionList();
    void RemoveFromSessionList();
    void AddToSessionMap();
    void RemoveFromSessionMap();

    static afp_session* get_afp_session_for_thread();
    static void set_afp_session_for_thread(afp_session* session, const char* file, LONG line);
    static void clear_afp_session_for_thread(const char* file, LONG line);
    static afp_session* GetCurrentSessionSafely(Logger& logger, const char* file, LONG line);

    // Status and activity (afp_session_activity.h).
    void SetStatus(DWORD status) { mActivity.SetStatus(status); }
    DWORD GetStatus() const { return mActivity.GetStatus(); }
    bool GetStatusCounters(DWORD* current, DWORD* peak) const { return mActivity.GetStatusCounters(current, peak); }
    const afp_session_activity& Activity() const { return mActivity; }

    void AdoptPerformanceInstance(std::unique_ptr<PerformanceInstance> instance);
    void IncrementForkCount();
    void DecrementForkCount();
    void IncrementLockCount();
    void DecrementLockCount();
    void IncrementNumberOfBytesReceived(DWORD bytes);
    void IncrementNumberOfBytesTransmitted(DWORD bytes);
    void IncrementFileIORefCount() { mLife.AddReference(eSessionRef_FileIO); }

    void DecrementSocketReadRefCount() { mConnection.DecrementSocketReadRefCount(); }
    void DecrementSocketWriteRefCount() { mConnection.DecrementSocketWriteRefCount(); }
    void DecrementFileIORefCount();
    void DecrementSendMessageRefCount();
    void DecrementShutdownRefCount();
    void DecrementForceCloseRefCount();
    bool AreAllRefCountsZero() const;

    bool IsSameClientAddress(const SOCKADDR_STORAGE& address) const;
    void LogDetailedSessionData();

    static DWORD GetNumSessionsWaitingForReconnect();
    static std::size_t GetSessionListLength();
    static std::size_t GetLiveSessionCount();

    // ImpersonationSession
    TokenRef GetAccessToken() const override { return mLogin->GetImpersonationToken(); }
    void ImpersonationFailed(DWORD error) override;

    // ---- shutdown (afp_session_shutdown.cpp) ----
    DWORD post_shutdown_session(DWORD reason, bool force);
    bool perform_graceful_shutdown(DWORD reason, bool force);
    void MarkAsWaitingForReconnect();
    void SetSessionToTransferAssetsTo(afp_session* session);
    void SignalSessionThatAssetsHaveBeenTransferred();
    static void ReconnectExpirationTimerCallback(void*);

    // ---- what the connection hands the session (afp_session_dsi.cpp) ----
    dsi_connection& Connection() { return mConnection; }
    void initiate_read_phase1() { mConnection.initiate_read_phase1(); }
    static void socket_completion_routine(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
        dsi_connection::socket_completion_routine(error, bytes, overlapped);
    }
    // Where and how its requests run (afp_request_runner.h).
    afp_request_runner& Requests() { return mRequests; }
    bool handle_client_request(DSIRequest* request);
    void HandleOpenSession(DSIRequest* request);
    void HandleCloseSession(DSIRequest* request);
    void HandleClientTickle(DSIRequest* request);
    void HandleAttention(DSIRequest* request);
    void HandleGetStatus(DSIRequest* request);
    void SendTickle() { mConnection.SendTickle(); }
    // DSIWrite (FPWrite, FPWriteExt, FPAddIcon): bookkeeping and the login
    // gate; afp_fork_writes answers the write itself.
    void do_write_request(DSIRequest* request);

    // ---- sends (afp_session_send.cpp) ----
    bool send_reply_and_free_request(DSIRequest* request, DWORD payloadLength, AFPResult result);
    bool send_io_completion_reply(DSIRequest* request, DWORD payloadLength, BYTE* ioBuffer, DWORD ioBufferSize);
    bool send_request(DSIRequest* request, DWORD payloadLength, WORD* requestID = nullptr) {
        return mConnection.send_request(request, payloadLength, requestID);
    }
    DSIRequest* AllocateDSIRequest() { return mConnection.AllocateDSIRequest(); }
    // False when the send failed; the caller decides about the session.
    bool SendAttention(WORD code, WORD* requestID = nullptr);

    // ---- AFP dispatch (afp_dispatch.cpp) ----
    void do_afp_request(DSIRequest* request);
    // FPChangePassword, checked as the service (afp_session_password.cpp).
    void do_change_password_command(DSIRequest* request);
    AFPResult check_login_state(BYTE command) const;
    AFPResult check_login_state_quietly(BYTE command) const;
    void do_unimplemented_command(DSIRequest* request);
    // Commands without a handler are answered by the dispatcher at once,
    // never on a blocking worker.
    static bool CommandHasHandler(BYTE command);

    // ---- server and user commands (afp_server_commands.cpp) ----
    void do_afp_getsrvrparms(DSIRequest* request);
    void do_afp_logout(DSIRequest* request);
    void do_afp_zzzz(DSIRequest* request);
    void do_afp_getuserinfo(DSIRequest* request);
    void do_afp_mapid(DSIRequest* request);
    void do_afp_mapname(DSIRequest* request);
    void do_afp_getsrvrmsg(DSIRequest* request);
    static DWORD GetNumConnectedSessions();

    // ---- volume commands (afp_volume_commands.cpp) ----
    void do_afp_openvol(DSIRequest* request);
    void do_afp_closevol(DSIRequest* request);
    void do_afp_getvolparms(DSIRequest* request);
    void do_afp_setvolparms(DSIRequest* request);
    void do_afp_flush(DSIRequest* request);
    afp_volume* find_volume_by_id(WORD volumeID, AFPResult* error);
    void build_volume_parms(std::vector<BYTE>* reply, WORD bitmap, afp_volume* volume);
    bool HasVolumeOpen(const afp_volume* volume) { return mOpenVolumes.Has(volume); }
    void CloseAllOpenVolumes();

    // ---- enumeration and catalog search (afp_enumerate_commands.cpp, afp_catsearch_commands.cpp) ----
    void do_afp_enumerate(DSIRequest* request, int form);
    // The help of the session's last cold listing (afp_kept_listing.h).
    afp_kept_listing& KeptListing() { return mKeptListing; }
    afp_open_volumes& OpenVolumes() { return mOpenVolumes; }
    void do_afp_catsearch(DSIRequest* request, bool extended);
    struct CatSearchRequest;
    static void afp_catsearch_thread(CatSearchRequest* record);
    void run_catsearch(CatSearchRequest* record);
    AFPResult catsearch_on_volume(CatSearchRequest& record, DSIRequest* reply, DWORD* length);

    // ---- fork commands (afp_fork_commands.cpp, afp_fork_table.h) ----
    WORD add_open_fork(afp_fork* fork) { return mOpenForks.Add(fork); }
    afp_fork* find_fork_by_refnum(WORD refNum) { return mOpenForks.Find(refNum); }
    std::size_t CountOpenForks() { return mOpenForks.Count(); }
    void close_open_fork(WORD refNum);
    void CloseAllOpenForks();
    void do_afp_openfork(DSIRequest* request);
    void do_afp_read(DSIRequest* request, bool extended) { mReads.answer_read(request, extended); }
    // Reads and writes (afp_read_replies.h, afp_fork_writes.h).
    afp_read_replies& Reads() { return mReads; }
    afp_fork_writes& Writes() { return mWrites; }
    void do_afp_byterangelock(DSIRequest* request, bool extended);
    void do_afp_closefork(DSIRequest* request);
    void do_afp_getforkparms(DSIRequest* request);
    void do_afp_setforkparms(DSIRequest* request);
    void do_afp_forkflush(DSIRequest* request);

    // ---- forced closes and open files (afp_session_admin.cpp) ----
    void post_force_close_file(const WString& path, WORD slot, bool resourceOnly);
    void post_force_close_all_files();
    struct ForceCloseWorkItem;
    static void sForce_close_async(DWORD, DWORD, OVERLAPPED* item);
    void force_close_file(const WString& path, WORD slot, bool resourceOnly);
    void force_close_all_files();
    std::size_t ListOpenForks(std::vector<OpenForkRecord>* forks);
    static bool WriteOpenFilesListToAdmin(AdminPipe& p) { return afp_open_files_admin::WriteOpenFilesListToAdmin(p); }
    static bool AdminCloseOpenFile(AdminPipe& p) { return afp_open_files_admin::AdminCloseOpenFile(p); }
    static bool AdminCloseAllOpenFiles(AdminPipe& p) { return afp_open_files_admin::AdminCloseAllOpenFiles(p); }

    // ---- session tokens and reconnect (afp_session_tokens.cpp) ----
    void do_afp_getsessiontoken(DSIRequest* request);
    void do_afp_disconnectoldsession(DSIRequest* request);
    static afp_session* find_afp_session_from_token(const BYTE* token, std::size_t length);
    void TransferAssets(afp_session* newSession);
    bool TakeOverRecon1Token(const std::vector<BYTE>& credential, Recon1TakenOver* out);

    // ---- status packet (afp_status_packet.cpp) ----
    static std::size_t fill_in_status_packet(BYTE* buffer, std::size_t capacity, SOCKET socket,
                                             const afp_session* session);

    // ---- timers and server messages (afp_session_timers.cpp) ----
    void TickleTimerFire();
    bool CheckIdleTimeout();
    void AttentionTimerFire();
    static void sAttentionTimerCallback(void* session);
    void PrimeLogonPingTimer(DWORD seconds);
    static void sLogonPingTimerCallback(void* session);
    void SendServerMessageAttention();
    void post_send_msg(const WString& message);
    static void sSend_message_async(DWORD, DWORD, OVERLAPPED* item);
    static void sPasswordExpirationWarningTimerCallback(void* session);
    void PrimeLoginDeadline();
    static void sLoginDeadlineCallback(void* session);
    WString GetPasswordExpirationMessage() const { return mLogin->GetPasswordExpirationMessage(); }
    void ArmPasswordExpirationWarningTimer(DWORD seconds);
    static void AccessRightsExpirationTimerCallback(void*);
    WString GetServerMessage();
    static DWORD GetCurrentAccessRightsExpirationInterval();
    void PrimeAttentionTimer();

    // ---- the file server (afp_file_server.h) ----
    static bool InitializeAFPServer() { return afp_file_server::InitializeAFPServer(); }
    static void StartFileServer(bool refresh) { afp_file_server::StartFileServer(refresh); }
    static void StopFileServer(bool force) { afp_file_server::StopFileServer(force); }
    static bool IsFileServerStarted() { return afp_file_server::IsFileServerStarted(); }
    static void SetFileServerState(signed char c, const char16_t* t) { afp_file_server::SetFileServerState(c, t); }
    static signed char GetFileServerState(WString* text) { return afp_file_server::GetFileServerState(text); }
    static DWORD GetListeningPort() { return afp_file_server::GetListeningPort(); }
    static void shutdown() { afp_file_server::shutdown(); }

    // ---- accessors ----
    DWORD GetSessionID() const { return mSessionID; }
    DWORD GetSessionToken() const { return mSessionToken; }
    const std::string& GetClientAddressText() const { return mClientAddressText; }
    const SOCKADDR_STORAGE& GetClientAddress() const { return mClientAddress; }
    bool IsShuttingDown() const { return mLife.m_shutting_down.load(); }
    bool IsShuttingDownHard() const { return mLife.m_shutting_down_hard.load(); }
    const WString& GetLogAndAdminUserName() const { return mLogin->GetLogAndAdminUserName(); }
    const afp_session_login& GetLogin() const { return *mLogin; }
    afp_session_login& Login() { return *mLogin; }
    PerformanceInstance* GetPerformanceInstance() const { return mUserCounters.Current(); }
    bool GetUserHomeDirectoryInVolume(const WString& volumeRoot, WString* path) const {
        return mLogin->GetUserHomeDirectoryInVolume(volumeRoot, path);
    }

    void MarkLoggedIn() { mLogin->MarkLoggedIn(); }

    // ---- file and directory commands (afp_file_commands.cpp) ----
    void do_afp_getfiledirparms(DSIRequest* request);
    void do_afp_setfiledirparms(DSIRequest* request);
    void do_afp_getfileparms(DSIRequest* request);
    void do_afp_setfileparms(DSIRequest* request);
    void do_afp_getdirparms(DSIRequest* request);
    void do_afp_setdirparms(DSIRequest* request);
    void do_afp_createfile(DSIRequest* request);
    void do_afp_createdir(DSIRequest* request);
    void do_afp_delete(DSIRequest* request);
    void do_afp_rename(DSIRequest* request);
    void do_afp_moveandrename(DSIRequest* request);
    void do_afp_getcomment(DSIRequest* request);
    void do_afp_addcomment(DSIRequest* request);
    void do_afp_removecomment(DSIRequest* request);
    void do_afp_createid(DSIRequest* request);
    void do_afp_deleteid(DSIRequest* request);
    void do_afp_resolveid(DSIRequest* request);
    void do_afp_exchangefiles(DSIRequest* request);
    void do_afp_copyfile(DSIRequest* request);
    struct CopyFileRequest;
    static void afp_copyfile_thread(CopyFileRequest* record);
    void run_copy_file(CopyFileRequest* record);
    void ReportFilenamePolicyFailure(const WString& violation);

    // ---- the command recorder (afp_session_recorder.h) ----
    static bool InitializeNPS(const std::string& path) { return afp_session_recorder::InitializeNPS(path); }
    static void ShutdownNPS() { afp_session_recorder::ShutdownNPS(); }
    static void RefreshNPSAsync() { afp_session_recorder::RefreshNPSAsync(); }
    static void StartNPSForAllSessions() { afp_session_recorder::StartNPSForAllSessions(); }
    static void StopNPSForAllSessions() { afp_session_recorder::StopNPSForAllSessions(); }
    void AttachNPSFileWriter(nps::AsyncFileWriter* writer) { mRecorder.AttachNPSFileWriter(writer); }
    afp_session_recorder& Recorder() { return mRecorder; }

    // ---- desktop and access control (afp_desktop_commands.cpp, afp_access_commands.cpp) ----
    void do_afp_opendt(DSIRequest* request);
    void do_afp_dtclose(DSIRequest* request);
    void do_afp_geticon(DSIRequest* request);
    void do_afp_geticoninfo(DSIRequest* request);
    void do_afp_addicon(DSIRequest* request);
    void do_afp_addappl(DSIRequest* request);
    void do_afp_removeappl(DSIRequest* request);
    void do_afp_getappl(DSIRequest* request);
    void do_afp_access(DSIRequest* request);
    void do_afp_getacl(DSIRequest* request);
    void do_afp_setacl(DSIRequest* request);

    // ---- extended attributes, sync, Spotlight (afp_extattr_commands.cpp) ----
    void do_afp_EAGet(DSIRequest* request);
    void do_afp_EASet(DSIRequest* request);
    void do_afp_EARemove(DSIRequest* request);
    void do_afp_EAList(DSIRequest* request);
    void do_afp_commitTMVDir(DSIRequest* request);
    void do_afp_commitTMVFork(DSIRequest* request);
    void do_afp_spotlight(DSIRequest* request);
    static bool IsReservedEAName(const WString& name);

private:
    friend struct AFPSessionInternals;
    friend class afp_session_login_queue;
    friend class afp_request_runner;

    // ---- sends (afp_session_send.cpp) ----
    bool internal_send(DSIRequest* request, DWORD length) { return mConnection.internal_send(request, length); }

    // ---- shutdown (afp_session_shutdown.cpp) ----
    using ShutdownWorkItem = afp_shutdown_work_item;
    static void sShutdown_session_async(DWORD, DWORD, OVERLAPPED* item);
    void internal_session_shutdown(ShutdownWorkItem* item);
    static void sDisconnectTimerCallback(void* item);
    void cleanup_session_phase1(DWORD reason, bool force);
    static void sCleanupPhase2TimerCallback(void* item);
    void cleanup_session_phase2(DWORD reason, bool force);
    // Decides the deletion when every count is zero; false otherwise.
    bool DecideDeletion();

    // ---- life ----
    void SetSocketOptions();
    void start_session();

    // ---- fields, in the order of the session's record ----
    CRITICAL_SECTION m_handling_command_lock;
    DWORD mSessionID = 0;
    // What FPGetSessionToken gives the client to name this session later:
    // random, so that no client can name another's session by guessing.
    DWORD mSessionToken = 0;
    // Set by DSIOpenSession: until then only DSIGetStatus (which clients
    // send without a session) and DSICloseSession are taken.
    std::atomic<bool> mDSISessionOpened{false};
    SOCKADDR_STORAGE mClientAddress{};
    std::string mClientAddressText;
    WString mClientAddressTextW;
    std::atomic<DWORD> m_attention_quantum{kDSIDefaultAttentionQuantum};
    afp_session_activity mActivity{mSessionID};
    afp_session_timer_set mTimers;
    afp_session_life mLife;
    afp_filename_policy_reports mPolicyReports;
    afp_fork_table mOpenForks;
    afp_open_volumes mOpenVolumes;
    afp_kept_listing mKeptListing;
    // The login fields, under m_handling_command_lock. Never null.
    std::unique_ptr<afp_session_login> mLogin;
    afp_time_machine_backup mTimeMachine;  // under m_handling_command_lock
    WString m_server_message;  // guarded by mServerMessageLock
    std::mutex mServerMessageLock;
    afp_session_reconnect mReconnect;
    WORD mClientSiteIndex = 0xFFFF;
    afp_session_user_counters mUserCounters;

    // ---- this server's own additions ----
    // The session list's links, under its lock.
    afp_session* mListPrev = nullptr;
    afp_session* mListNext = nullptr;
    afp_session_recorder mRecorder;
    afp_session_login_queue mLoginQueue{*this};
    afp_request_runner mRequests{*this};
    afp_read_replies mReads{*this};
    afp_fork_writes mWrites{*this};
    // The DSI connection: last, so that it goes first, while every other
    // field is still there for its timers' last callbacks.
    dsi_connection mConnection;
};

// The server's file thread pool and timing wheel as the sessions use them:
// CThreadPool::sMasterThreadPool and gTimingWheel.
CThreadPool* AFPThreadPool();
