// The AFP file server behind the host's AFPServerServices interface.
#include "Service/afp/afp_server_services.h"

#include "Common/log_entry_points.h"
#include "Service/afp/afp_session.h"

bool AFPServer::InitializeAFPServer() { return afp_session::InitializeAFPServer(); }

void AFPServer::ShutdownAFPServer() { afp_session::shutdown(); }

void AFPServer::InitializeNPS(const std::string& path) { afp_session::InitializeNPS(path); }

void AFPServer::ShutdownNPS() { afp_session::ShutdownNPS(); }

DWORD AFPServer::GetFileServerState(WString* text) {
    return static_cast<DWORD>(static_cast<LONG>(afp_session::GetFileServerState(text)));
}

void AFPServer::SetFileServerState(DWORD state, const WString& text) {
    afp_session::SetFileServerState(static_cast<signed char>(static_cast<LONG>(state)), text.c_str());
}

void AFPServer::StartFileServer(bool refresh) { afp_session::StartFileServer(refresh); }

void AFPServer::StopFileServer(bool forcedDisconnect) { afp_session::StopFileServer(forcedDisconnect); }

// The AppleTalk status responder is a part of the file server still to
// come: until then these say so and do nothing.
void AFPServer::StartAppleTalkResponder() {
    QVLOG(AfpSession, Debug, "the AppleTalk status responder is not part of this server yet\n");
}

void AFPServer::ShutdownAppleTalkResponder() {}

void AFPServer::UpdateAppleTalkServerName() {}

void AFPServer::RefreshNPSAsync() { afp_session::RefreshNPSAsync(); }

ImpersonationSession* AFPCurrentSession::Lookup(Logger& logger, const char* file, LONG line) {
    return afp_session::GetCurrentSessionSafely(logger, file, line);
}

void ClearAFPSessionForThread(const char* file, LONG line) { afp_session::clear_afp_session_for_thread(file, line); }
