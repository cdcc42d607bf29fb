// A session's command recorder and the process-wide output file it writes
// to (afp_session_recorder.cpp): the file switched on and off as NPSEnabled
// says, each session's recorder attached to it and detached, and the
// packets handed to the recorder.
#pragma once

#include "Service/afp/dsi_request.h"
#include "platform/overlapped.h"
#include "platform/socket.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

class DSIDumper;
namespace nps {
class AsyncFileWriter;
}

class afp_session_recorder {
public:
    afp_session_recorder();
    ~afp_session_recorder();
    afp_session_recorder(const afp_session_recorder&) = delete;
    afp_session_recorder& operator=(const afp_session_recorder&) = delete;

    // The process-wide output file: created and opened (a relative path
    // lies in the server's log folder), and every session given a writer
    // on it; false when it could not be (logged). Nothing when one is open.
    static bool InitializeNPS(const std::string& path);
    // Stops every session's recorder and closes the file; nothing when
    // none is open.
    static void ShutdownNPS();
    // After a settings change: starts or stops recording as NPSEnabled
    // says, on a work item (nothing while the file server is not running).
    static void RefreshNPSAsync();
    static void StartNPSForAllSessions();
    static void StopNPSForAllSessions();
    // The path the open output file was created under ("" when none).
    static std::string GetNPSOutputFilePath();

    // Makes the session's recorder and, while recording, attaches it.
    void CreateDSIDumper(DWORD sessionID, const SOCKADDR_STORAGE& peer, const SOCKADDR_STORAGE& local);
    // Records a received request or a reply about to be sent, with the
    // payload bytes at hand.
    void RecordPacket(DSIRequest* request, bool isRequest, const BYTE* payload, DWORD payloadLength);
    // Gives the session's recorder a writer on the output file (the caller
    // holds the session-list lock).
    void AttachNPSFileWriter(nps::AsyncFileWriter* writer);
    // Stops the recorder and releases its writer (the caller holds the
    // session-list lock).
    void DetachNPSFileWriter();
    // Whether the session's packets are being recorded now.
    bool IsRecording() const;

private:
    static void sRefreshNPSWorkItem(DWORD, DWORD, OVERLAPPED*);

    // The recorder, made at the session's start and used by its packets
    // until the session leaves the list; its writer on the output file
    // while recording (guarded by the session-list lock).
    std::unique_ptr<DSIDumper> mDSIDumper;
    nps::AsyncFileWriter* mNPSFileWriter = nullptr;
};
