// The sessions' side of the command recorder: the process-wide output file
// switched on and off, each session's recorder attached to it and
// detached, and the packets handed to the recorder.
//
// The output file and every session's writer on it are guarded by the
// session-list lock: a session attaches and detaches under it (at its start
// and when it leaves the list), and the file is opened and closed under it
// after every session on the list has been attached or detached, so no
// writer outlives its file. Packets are recorded without the list lock:
// the recorder's own lock orders them against its start and stop.
#include "Service/afp/afp_session_recorder.h"

#include "Service/afp/afp_file_server.h"
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/recorder/DSIDumper.h"
#include "Service/afp/recorder/nps_async_file.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <new>

namespace {

nps::AsyncFile* sNPSFile = nullptr;  // guarded by the session-list lock

// Where a configured path puts the file: a relative one in the log folder
// (a service has no working folder of its own to speak of).
std::string ResolveNPSOutputPath(const std::string& configured) {
    const std::string path = configured.empty() ? std::string(kDefaultNPSOutputPath) : configured;
    if (path.front() == '/') {
        return path;
    }
    const std::string folder = QvntLogDir();
    CreateFolderTree(folder, 0755);
    return JoinPath(folder, path);
}

}  // namespace

afp_session_recorder::afp_session_recorder() = default;

afp_session_recorder::~afp_session_recorder() = default;

bool afp_session_recorder::IsRecording() const { return mDSIDumper && mDSIDumper->IsStarted(); }

bool afp_session_recorder::InitializeNPS(const std::string& path) {
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    if (sNPSFile != nullptr) {
        return true;
    }
    auto* file = new (std::nothrow) nps::AsyncFile();
    if (file == nullptr) {
        QVLOG(AfpSession, Error, "afp_session::InitializeNPS: failed to allocate NPS output file object\n");
        return false;
    }
    if (!file->Open(ResolveNPSOutputPath(path))) {
        QVLOG(AfpSession, Error, "afp_session::InitializeNPS: failed to open NPS output file object (%ld)\n",
              static_cast<long>(GetLastError()));
        delete file;
        return false;
    }
    sNPSFile = file;
    QVLOG(AfpSession, Info, "afp_session::InitializeNPS: recording AFP commands to '%s'\n", file->GetPath().c_str());
    ForEachSession(list, [file](afp_session* session) {
        if (session->Recorder().mDSIDumper && session->Recorder().mNPSFileWriter == nullptr) {
            session->Recorder().AttachNPSFileWriter(file->GetWriter());
        }
    });
    return true;
}

void afp_session_recorder::ShutdownNPS() {
    // The same as switching recording off: a session still on the list
    // gives its writer back before the file goes.
    StopNPSForAllSessions();
}

void afp_session_recorder::StartNPSForAllSessions() {
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    if (sNPSFile != nullptr) {
        return;
    }
    QVLOG(AfpSession, Debug, "init NPS...\n");
    InitializeNPS(GetNPSOutputPath());
}

void afp_session_recorder::StopNPSForAllSessions() {
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    if (sNPSFile == nullptr) {
        return;
    }
    ForEachSession(list, [](afp_session* session) { session->Recorder().DetachNPSFileWriter(); });
    QVLOG(AfpSession, Debug, "afp_session::ShutdownNPS: Closing NPS output file\n");
    sNPSFile->Close();
    delete sNPSFile;
    sNPSFile = nullptr;
}

std::string afp_session_recorder::GetNPSOutputFilePath() {
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    return sNPSFile != nullptr ? sNPSFile->GetPath() : std::string();
}

void afp_session_recorder::RefreshNPSAsync() {
    CThreadPool* pool = AFPThreadPool();
    if (pool == nullptr) {
        sRefreshNPSWorkItem(0, 0, nullptr);
        return;
    }
    if (!pool->QueueWorkItem(&afp_session_recorder::sRefreshNPSWorkItem, nullptr)) {
        QVLOG(AfpSession, Error, "afp_session::RefreshNPSAsync - failed queue work item - error %ld\n",
              static_cast<long>(GetLastError()));
    }
}

void afp_session_recorder::sRefreshNPSWorkItem(DWORD, DWORD, OVERLAPPED*) {
    if (afp_file_server::GetFileServerState(nullptr) == kFileServer_NotRunning) {
        return;
    }
    if (GetNPSEnabled()) {
        StartNPSForAllSessions();
    } else {
        StopNPSForAllSessions();
    }
}

void afp_session_recorder::AttachNPSFileWriter(nps::AsyncFileWriter* writer) {
    ASSERT_LOG(mNPSFileWriter == 0);
    mNPSFileWriter = writer;
    mDSIDumper->Start(writer);
}

void afp_session_recorder::DetachNPSFileWriter() {
    if (mDSIDumper) {
        mDSIDumper->Stop();
    }
    if (mNPSFileWriter != nullptr) {
        if (sNPSFile != nullptr) {
            sNPSFile->ReleaseWriter(mNPSFileWriter);
        }
        mNPSFileWriter = nullptr;
    }
}

void afp_session_recorder::CreateDSIDumper(DWORD sessionID, const SOCKADDR_STORAGE& peer,
                                           const SOCKADDR_STORAGE& local) {
    DWORD peerAddress = 0;
    DWORD localAddress = 0;
    WORD peerPort = 0;
    WORD localPort = 0;
    DSIDumper::AddressAndPort(peer, &peerAddress, &peerPort);
    DSIDumper::AddressAndPort(local, &localAddress, &localPort);
    auto dumper = std::make_unique<DSIDumper>(sessionID, peerAddress, peerPort, localAddress, localPort);
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    mDSIDumper = std::move(dumper);
    if (sNPSFile != nullptr) {
        AttachNPSFileWriter(sNPSFile->GetWriter());
    }
}

void afp_session_recorder::RecordPacket(DSIRequest* request, bool isRequest, const BYTE* payload, DWORD payloadLength) {
    if (!mDSIDumper || !mDSIDumper->IsStarted()) {
        return;
    }
    AFPTimeOfDay now{};
    GetTimeOfDay(&now);
    DSIMessage message;
    message.mHeader = request->mData;
    message.mPayload = payload;
    message.mPayloadLength = payloadLength;
    DWORD byteCount = 0;
    mDSIDumper->RecordCommand(message, isRequest, now.mSeconds, now.mMicroseconds, &byteCount);
}
