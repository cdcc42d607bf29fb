// One AFP client session: one TCP connection from accept until the object
// is deleted, with its DSI receive chain and sends, its command queue, its
// timers, its login state and the process-wide lists every session is on.
//
// Its DSI connection (dsi_connection.h: the socket, the receive chain,
// the command queue, sends and tickles) hands it complete requests, asks
// it where each runs and gives it the command lock's worker: commands of
// one session run one after another (under m_handling_command_lock) and
// in the order they came, while sessions run side by side. Timer
// callbacks and shutdown work items run on blocking workers.
//
// Lifetime. Six interlocked reference counts (the connection's receive
// chain and queued commands, and its sends; fork I/O, server messages, forced closes, shutdown work
// items) keep the object alive; it is deleted by the thread that finds
// them all at zero after cleanup phase 1 has closed the socket. Whoever
// drops a reference does so last and touches the session no more. Work
// that posts new references (shutdowns, messages) is refused once the
// deletion is decided (mLifeLock), and sends are refused once the socket is
// closed (mReentrantWSASendProtection), so no work can reach a deleted
// session.
//
// Lock order: the session-list lock before any lock of a session; a
// session's m_handling_command_lock before mOpenForkListLock; the
// session-map lock alone (under it only posted shutdowns, the map itself
// and, without waiting, a try at another session's command lock). A
// reconnect hand-over runs in the old session's destructor under the
// session-list lock, which the waiting new session takes to give up.
#pragma once

#include "Common/StImpersonator.h"
#include "Service/afp/afp_file_server.h"
#include "Service/afp/afp_filename_policy_reports.h"
#include "Service/afp/afp_open_files_admin.h"
#include "Service/afp/afp_session_login_queue.h"
#include "Service/afp/afp_session_reconnect.h"
#include "Service/afp/afp_session_recorder.h"
#include "Service/afp/afp_session_status.h"
#include "Service/afp/afp_session_timer_set.h"
#include "Service/afp/afp_session_user_counters.h"
#include "Service/afp/afp_time_machine_backup.h"
#include "Service/afp/dsi_connection.h"
#include "Service/afp/dsi_request.h"
#include "Service/afp/dsi_protocol.h"
#include "Service/afp/login/afp_session_login.h"
#include "platform/net_interfaces.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CTimer;
class CThreadPool;
namespace nps {
class AsyncFileWriter;
}
class afp_fork;
struct fork_read_plan;
class afp_volume;
class PerformanceInstance;

// An entry of the open-volume list: the volume and its change count as
// last reported to the client.
struct OpenVolumeEntry {
    afp_volume* mVolume;
    DWORD mChangeCount;
};

class afp_session : public ImpersonationSession {
public:
    // ---- life (afp_session.cpp) ----
    // A session for an accepted connection; on the session list at once.
    afp_session(SOCKET s, const SOCKADDR_STORAGE& clientAddress);
    ~afp_session() override;
    afp_session(const afp_session&) = delete;
    afp_session& operator=(const afp_session&) = delete;

    static void bind_socket_to_iocompletion_pool(afp_session* session);

    void AddToSessionList();
    void RemoveFromSessionList();
    void AddToSessionMap();
    void RemoveFromSessionMap();

    // The thread's current session (null when none).
    static afp_session* get_afp_session_for_thread();
    static void set_afp_session_for_thread(afp_session* session, const char* file, LONG line);
    static void clear_afp_session_for_thread(const char* file, LONG line);
    static afp_session* GetCurrentSessionSafely(Logger& logger, const char* file, LONG line);

    void SetStatus(DWORD status);
    DWORD GetStatus() const { return mStatus.load(); }
    bool GetStatusCounters(DWORD* current, DWORD* maximum) const;

    void AdoptPerformanceInstance(std::unique_ptr<PerformanceInstance> instance);
    void IncrementForkCount();
    void DecrementForkCount();
    void IncrementLockCount();
    void DecrementLockCount();
    void IncrementNumberOfBytesReceived(DWORD bytes);
    void IncrementNumberOfBytesTransmitted(DWORD bytes);
    void IncrementFileIORefCount() { ++mFileIORefCount; }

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
    // Where a complete request runs. A read's fields are parsed here, once,
    // into the record for its handler.
    dsi_request_place where_request_runs(DSIRequest* request);
    // Answers a request the connection may run on its shard (nothing of the
    // session queued before it) when the command lock is free and, for a
    // read, the whole range is in memory (planned here, for its handler);
    // false, with nothing done, otherwise.
    bool answer_on_shard(DSIRequest* request);
    // Whether a large DSIWrite's data may stay in the socket for its
    // command to take (dsi_connection_direct.cpp): not while the session's
    // packets are recorded (the recorder wants the bytes).
    bool may_take_writes_from_socket() const;
    // Runs a request on the calling worker, acting as the session's user.
    void process_command(DSIRequest* request);
    // Before DSIOpenSession only DSIGetStatus, DSIOpenSession and
    // DSICloseSession are taken: anything else is freed, the connection
    // closed, and true answered.
    bool refused_before_open_session(DSIRequest* request);
    bool handle_client_request(DSIRequest* request);
    void HandleOpenSession(DSIRequest* request);
    void HandleCloseSession(DSIRequest* request);
    void HandleClientTickle(DSIRequest* request);
    void HandleAttention(DSIRequest* request);
    void HandleGetStatus(DSIRequest* request);
    void SendTickle() { mConnection.SendTickle(); }
    // The DSIWrite path (AFPWrite, AFPWriteExt, AFPAddIcon): bookkeeping
    // and the login gate; the fork commands answer the write itself.
    void do_write_request(DSIRequest* request);

    // ---- sends (afp_session_send.cpp) ----
    bool send_reply_and_free_request(DSIRequest* request, DWORD payloadLength, AFPResult result);
    bool send_io_completion_reply(DSIRequest* request, DWORD payloadLength, BYTE* ioBuffer, DWORD ioBufferSize);
    // Sends a server-initiated request with the next request ID (given
    // back in `requestID` when not null).
    bool send_request(DSIRequest* request, DWORD payloadLength, WORD* requestID = nullptr) {
        return mConnection.send_request(request, payloadLength, requestID);
    }
    // A record for a server-initiated request (never null).
    DSIRequest* AllocateDSIRequest() { return mConnection.AllocateDSIRequest(); }
    // Sends an attention with `code`; false when the send failed (the
    // request is freed; the caller decides about the session).
    bool SendAttention(WORD code, WORD* requestID = nullptr);

    // ---- AFP dispatch (afp_dispatch.cpp) ----
    void do_afp_request(DSIRequest* request);
    // FPLogin, FPLoginExt, FPLoginCont and FPGetAuthMethods, answered by
    // the session's login.
    void do_login_command(DSIRequest* request, BYTE command);
    // Sends a login command's reply (the worker's part after the login;
    // afp_session_login_queue.h parks it when it must wait).
    void finish_login_command(DSIRequest* request, BYTE command, const AFPLoginReply& reply);
    // FPChangePassword, answered by the session's login as the service
    // (afp_session_password.cpp).
    void do_change_password_command(DSIRequest* request);
    AFPResult check_login_state(BYTE command) const;
    // The same decision without its log line.
    AFPResult check_login_state_quietly(BYTE command) const;
    void do_unimplemented_command(DSIRequest* request);
    // Whether an AFP command code has a handler in the command table (the
    // handler runs on a blocking worker); the others are answered by the
    // dispatcher itself, without waiting on anything.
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
    bool HasVolumeOpen(const afp_volume* volume);
    void CloseAllOpenVolumes();
    bool IsAFP3() const { return mLogin->IsAFP3(); }
    // ---- enumeration and catalog search (afp_enumerate_commands.cpp,
    // afp_catsearch_commands.cpp) ----
    void do_afp_enumerate(DSIRequest* request, int form);
    void do_afp_catsearch(DSIRequest* request, bool extended);
    struct CatSearchRequest;
    static void afp_catsearch_thread(CatSearchRequest* record);
    void run_catsearch(CatSearchRequest* record);
    AFPResult catsearch_on_volume(CatSearchRequest& record, DSIRequest* reply, DWORD* length);

    // ---- fork commands (afp_fork_commands.cpp) ----
    // The fork's reference number (the table owns it from now on), or 0
    // when no number up to 0x7FFF is left.
    WORD add_open_fork(afp_fork* fork);
    // The open fork, or null (numbers below 256, past the table, empty).
    afp_fork* find_fork_by_refnum(WORD refNum);
    // Closes the fork and empties its slot (nothing for an empty one).
    void close_open_fork(WORD refNum);
    // Closes every fork of the session (its end).
    void CloseAllOpenForks();
    void do_afp_openfork(DSIRequest* request);
    // The fields of an FPRead (newline mask and character) or FPReadExt;
    // false for a request too short or a count out of range.
    static bool ParseReadRequest(DSIRequest* request, bool extended, DSIReadFields* read);
    // Whether a parsed read can be answered on the session's shard, where
    // nothing may wait for the disk: a plain read of a data fork, long
    // enough to go straight from the file, whose whole range is in memory
    // now. Its plan goes into the record for do_afp_read.
    bool plan_read_on_shard(DSIRequest* request);
    void do_afp_read(DSIRequest* request, bool extended);
    // FPWrite and FPWriteExt from the DSIWrite path: the AFP command is the
    // request's payload, the data its I/O buffer.
    void do_afp_write(DSIRequest* request, bool extended);
    // A large write's data taken from the socket straight into a data
    // fork, and its reply.
    bool write_fork_from_socket(DSIRequest* request, afp_fork* fork, INT64 offset, UINT64 count, bool fromEnd,
                                bool extended);
    // Brings a DSIWrite's data still in the socket into an I/O buffer, for
    // a command that needs it in memory; false (the request freed, the
    // session ending) when it did not come.
    bool take_write_data_into_buffer(DSIRequest* request);
    void do_afp_byterangelock(DSIRequest* request, bool extended);
    void do_afp_closefork(DSIRequest* request);
    void do_afp_getforkparms(DSIRequest* request);
    void do_afp_setforkparms(DSIRequest* request);
    // FPFlushFork: the fork's data reach the disk.
    void do_afp_forkflush(DSIRequest* request);
    // Sends `data` as the reply (from an I/O buffer when it does not fit
    // the record).
    bool send_data_reply(DSIRequest* request, const std::vector<BYTE>& data, AFPResult result);
    // Sends the reply of a read whose `length` bytes of data already lie
    // where the reply goes out from: the record's payload, or the I/O
    // buffer attached to it.
    bool send_read_reply(DSIRequest* request, DWORD length, AFPResult result);
    // Sends a planned read of a data fork straight from the file after the
    // reply's header (TransmitFile), the header promising every planned
    // byte. False, with nothing sent and the request still the caller's,
    // when the file refuses the range (*refused: the answer, a lock
    // conflict's afpLockErr) or cannot be sent this way (*refused afpNoErr:
    // read it through a buffer instead).
    bool transmit_fork_reply(DSIRequest* request, afp_fork* fork, const fork_read_plan& plan, AFPResult* refused);
    // Whether the fork's reads may go straight from the file: a data fork,
    // while the session's packets are not recorded.
    bool may_transmit_fork(afp_fork* fork) const;

    // ---- forced closes and the open-file administration
    // (afp_session_admin.cpp) ----
    void post_force_close_file(const WString& path, WORD slot, bool resourceOnly);
    void post_force_close_all_files();
    struct ForceCloseWorkItem;
    static void sForce_close_async(DWORD, DWORD, OVERLAPPED* item);
    void force_close_file(const WString& path, WORD slot, bool resourceOnly);
    void force_close_all_files();
    std::size_t ListOpenForks(std::vector<OpenForkRecord>* forks);
    // The administrator's view (afp_open_files_admin.h).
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
    // Primes the tickle timer (dsi_connection::PrimeTickleTimer).
    void PrimeTickleTimer(bool force = false) { mConnection.PrimeTickleTimer(force); }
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
    // What FPGetSessionToken gives the client (random, never the ID).
    DWORD GetSessionToken() const { return mSessionToken; }
    const std::string& GetClientAddressText() const { return mClientAddressText; }
    const SOCKADDR_STORAGE& GetClientAddress() const { return mClientAddress; }
    DWORD GetAttentionQuantum() const { return m_attention_quantum.load(); }
    bool IsShuttingDown() const { return m_shutting_down.load(); }
    bool IsShuttingDownHard() const { return m_shutting_down_hard.load(); }
    bool IsLoggedIn() const { return mLogin->IsLoggedIn(); }
    bool IsLoggedOut() const { return mLogin->IsLoggedOut(); }
    UINT64 GetSessionStartTime() const { return m_session_start_time; }
    UINT64 GetSessionIdleTime() const { return m_session_idle_time.load(); }
    BYTE GetLastAFPCommand() const { return m_last_afp_command.load(); }
    BYTE GetPreviousAFPCommand() const { return m_previous_afp_command.load(); }
    const WString& GetLogAndAdminUserName() const { return mLogin->GetLogAndAdminUserName(); }
    // The session's login: the user it acts as and how it logged in.
    const afp_session_login& GetLogin() const { return *mLogin; }
    int GetOutstandingTickles() const { return mConnection.GetOutstandingTickles(); }
    DWORD GetShard() const { return mConnection.GetShard(); }
    // The per-user performance instance (null before a login).
    PerformanceInstance* GetPerformanceInstance() const { return mUserCounters.Current(); }
    // The user's home folder in the volume rooted at `volumeRoot` (see
    // afp_session_login::GetUserHomeDirectoryInVolume).
    bool GetUserHomeDirectoryInVolume(const WString& volumeRoot, WString* path) const {
        return mLogin->GetUserHomeDirectoryInVolume(volumeRoot, path);
    }
    std::size_t CountOpenForks();

    // Login state, set by the login commands (and by tests of the gate).
    void MarkLoggedIn() { mLogin->MarkLoggedIn(); }
    void SetLoggedOut(bool loggedOut) { mLogin->SetLoggedOut(loggedOut); }
    void SetHasExpiredPassword(bool expired) { mLogin->SetHasExpiredPassword(expired); }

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
    LONG GetOutstandingCopyFiles() const { return m_outstanding_copy_files.load(); }

    // ---- the command recorder (afp_session_recorder.h) ----
    static bool InitializeNPS(const std::string& path) { return afp_session_recorder::InitializeNPS(path); }
    static void ShutdownNPS() { afp_session_recorder::ShutdownNPS(); }
    static void RefreshNPSAsync() { afp_session_recorder::RefreshNPSAsync(); }
    static void StartNPSForAllSessions() { afp_session_recorder::StartNPSForAllSessions(); }
    static void StopNPSForAllSessions() { afp_session_recorder::StopNPSForAllSessions(); }
    void RecordPacket(DSIRequest* request, bool isRequest, const BYTE* payload, DWORD payloadLength) {
        mRecorder.RecordPacket(request, isRequest, payload, payloadLength);
    }
    void AttachNPSFileWriter(nps::AsyncFileWriter* writer) { mRecorder.AttachNPSFileWriter(writer); }
    afp_session_recorder& Recorder() { return mRecorder; }

    // ---- desktop database and access control (afp_desktop_commands.cpp,
    // afp_access_commands.cpp) ----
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
    void UpdateTimeMachineQuota(afp_volume* volume);
    void do_afp_spotlight(DSIRequest* request);
    static bool IsReservedEAName(const WString& name);

private:
    friend struct AFPSessionInternals;
    friend class afp_session_login_queue;

    // ---- sends (afp_session_send.cpp) ----
    bool internal_send(DSIRequest* request, DWORD payloadLength) {
        return mConnection.internal_send(request, payloadLength);
    }

    // ---- shutdown (afp_session_shutdown.cpp) ----
    struct ShutdownWorkItem;
    static void sShutdown_session_async(DWORD, DWORD, OVERLAPPED* item);
    void internal_session_shutdown(ShutdownWorkItem* item);
    static void sDisconnectTimerCallback(void* item);
    void cleanup_session_phase1(DWORD reason, bool force);
    static void sCleanupPhase2TimerCallback(void* item);
    void cleanup_session_phase2(DWORD reason, bool force);
    // Decides the deletion when every count is zero; false otherwise.
    bool DecideDeletion();
    // A login waiting for its timer is answered (to nobody) once the
    // socket is closed.
    void close_session_socket() {
        mConnection.close_socket();
        mLoginQueue.hurry_parked_login();
    }
    SOCKET current_socket() { return mConnection.current_socket(); }

    // ---- life ----
    void SetSocketOptions();
    void start_session();
    void LogRefCountBelowZero(const char* counter, LONG value);

    // ------------------------------------------------------------------
    // Fields, in the order of the session's record.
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
    UINT64 m_session_start_time = 0;
    std::atomic<UINT64> m_session_idle_time{0};
    std::atomic<BYTE> m_last_afp_command{0};
    std::atomic<BYTE> m_previous_afp_command{0};
    afp_session_timer_set mTimers;
    // The work items the disconnect and phase 2 timers own.
    std::atomic<ShutdownWorkItem*> mDisconnectItem{nullptr};
    ShutdownWorkItem* mPhase2Item = nullptr;
    std::atomic<bool> m_shutting_down{false};
    std::atomic<bool> m_shutting_down_hard{false};
    std::atomic<bool> m_shutting_down_initiated_gracefully{false};
    std::atomic<WORD> m_shutdown_attention_request_id{0};
    std::atomic<LONG> mShutdownRefCount{0};
    UINT64 mWaitingForCopiesAndSearchesAtShutdownTime = 0;
    std::atomic<LONG> m_outstanding_copy_files{0};
    afp_filename_policy_reports mPolicyReports;
    std::atomic<DWORD> m_outstanding_cat_searches{0};
    CRITICAL_SECTION mOpenForkListLock;
    std::vector<afp_fork*> mOpenForks;  // guarded by mOpenForkListLock
    std::vector<OpenVolumeEntry> mOpenVolumes;  // guarded by mOpenVolumeListLock
    CRITICAL_SECTION mOpenVolumeListLock;
    std::atomic<LONG> mForceCloseRefCount{0};
    // The login fields of the record (token, user, names, login method,
    // expired password, pending message): touched by the login commands
    // under m_handling_command_lock. Never null.
    std::unique_ptr<afp_session_login> mLogin;
    afp_time_machine_backup mTimeMachine;  // under m_handling_command_lock
    std::atomic<LONG> mSendMessageRefCount{0};
    WString m_server_message;  // guarded by mServerMessageLock
    std::mutex mServerMessageLock;
    afp_session_reconnect mReconnect;
    std::atomic<DWORD> mStatus{kSessionStatus_Active};
    WORD mClientSiteIndex = 0xFFFF;
    afp_session_user_counters mUserCounters;
    CRITICAL_SECTION mStatusUpdateLock;
    std::atomic<LONG> mFileIORefCount{0};

    // ---- this server's own additions ----
    // The session list (guarded by the session-list lock).
    afp_session* mListPrev = nullptr;
    afp_session* mListNext = nullptr;
    // The deletion, once decided, refuses new work (see the header comment).
    std::mutex mLifeLock;
    bool mDeletionDecided = false;        // guarded by mLifeLock
    DWORD mShutdownReason = 0;
    afp_session_recorder mRecorder;
    afp_session_login_queue mLoginQueue{*this};
    // The DSI connection: last, so that it goes first, while every other
    // field is still there for its timers' last callbacks.
    dsi_connection mConnection;
};

// The server's file thread pool and timing wheel as the sessions use them:
// CThreadPool::sMasterThreadPool and gTimingWheel.
CThreadPool* AFPThreadPool();
