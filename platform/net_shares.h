// The disk and printer shares this host offers to Windows clients
// (NetShareEnum at information level 2). On Linux these are Samba's
// shares, read from its configuration file (by default
// /etc/samba/smb.conf; `include` lines are followed, to a bounded depth).
// Sections "global", "homes" and "printers" are no shares; a section with
// "printable" (or "print ok") set is a printer share; "max connections"
// above 0 limits its uses. Samba shares carry no share password.
//
// Errors: ERROR_FILE_NOT_FOUND when there is no configuration (no Samba);
// a line that cannot be read is skipped.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

constexpr DWORD STYPE_DISKTREE = 0;
constexpr DWORD STYPE_PRINTQ = 1;

struct ShareInfo2 {
    WString mName;
    DWORD mType = STYPE_DISKTREE;
    WString mRemark;
    LONG mMaxUses = -1;  // -1: no limit
    WString mPath;
    WString mPassword;
};

DWORD NetShareEnum(std::vector<ShareInfo2>* shares);

// Where the configuration is read from (empty: the default).
void SetSambaConfigurationPath(const std::string& path);
