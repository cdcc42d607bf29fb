// The administrator's view of the sessions' open files and the forced
// closes it asks for (afp_open_files_admin.cpp).
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

class AdminPipe;

// One record per occupied slot of a session's fork table.
struct OpenForkRecord {
    WORD mSlot = 0;
    WString mPath;
    bool mResourceFork = false;
    LONG mLockCount = 0;
    WORD mAccessMode = 0;
};

class afp_open_files_admin {
public:
    // Administration commands 30 (the open files of every session), 31
    // (close one fork of the session named by user, client address and
    // start time) and 32 (close every fork of every session). False when
    // the pipe failed (a read before anything changed, or a write, which
    // ends the list early); a request that names no session is true.
    static bool WriteOpenFilesListToAdmin(AdminPipe& pipe);
    static bool AdminCloseOpenFile(AdminPipe& pipe);
    static bool AdminCloseAllOpenFiles(AdminPipe& pipe);
};
