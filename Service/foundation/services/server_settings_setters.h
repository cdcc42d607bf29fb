// Changing the AFP server's settings at run time, and the settings that are
// read from the registry on every use.
//
// The administration server changes settings through the setters: each
// writes the registry value (under the service's Refreshable key unless
// said otherwise) and updates the variable of server_settings.h together,
// then does what the change needs at run time (moving the AFP listener,
// starting or stopping the AppleTalk responder, telling Bonjour, rebuilding
// the administration pipe's security).
//
// Results: true when the new value is in force and stored, also when it
// already was (nothing is then written). False when the value is refused
// (a WARN line says why) or the registry write failed (a WARN line names
// the value and the error): the value in force and the registry then stay
// as they were and no side effect happens, so that the administrator is
// told rather than left with a change that a restart would lose.
//
// The direct readers answer their default when the key or value is
// missing. Log lines go to category AfpUtil.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

// The directory-services start-up found its credentials invalid: UNIX
// permissions (and with them UUIDs and ACLs) are switched off, and the
// file server's status tells the administrator, while they were on.
void DisableUNIXPermissionsForInvalidCredentials();

// ---- setters with no further effect ----
bool SetHideInaccessibleVolumes(bool hide);
bool SetSupportSLP(bool support);
bool SetSupportCatSearch(bool support);
bool SetIgnoreMacSetPermissions(bool ignore);
bool SetSendPasswordExpirationWarnings(bool send);
bool SetSupportACLs(bool support);
bool SetServerResetsPermissionsOnMove(bool reset);

// ---- setters with an effect ----
// Ports outside 1-65535 are refused. `write` false changes only the port in
// force. While file services run, the listener stops accepting and starts
// again (rereading every setting), so that it moves to the new port; the
// sessions stay connected.
bool SetAFPTCPPort(DWORD port, bool write);
// While file services run: starts or stops the AppleTalk status responder.
bool SetSupportAppleTalk(bool support);
// Announces or withdraws the file service in Bonjour.
bool SetSupportRendezvous(bool support);
// Rebuilds the administration pipe's security (remote access follows).
bool SetSupportRemoteAdmin(bool support);
// 1-20 MB; every online volume applies the new node-table limit.
bool SetMaxNodeTableSize(DWORD megabytes);
// 1-365 days, kept in seconds; the days are written.
bool SetPasswordExpirationWarningThreshold(DWORD days);

// ---- settings written through the service object ----
// Refreshable, read on each use.
bool SetUseProfileHomeDirectory(bool use);
bool SetUseUserNameAsHomeDirectory(bool use);
// Refreshable; the value in force changes at once. The size is in bytes
// (written in MB; 8-200 MB).
bool SetMaxSearchIndexSize(DWORD bytes);
bool SetUseLazyIndexing(bool lazy);
bool SetUseAutoReindexing(bool automatic);
// NonRefreshable: the running server keeps its value until it restarts.
bool SetSupportUNIXPermissions(bool support);
bool SetUseSearchIndexing(bool use);
bool SetIPv6Enabled(bool enabled);
// PrintRefreshable; the print queues reschedule their offline-job timers.
bool SetServerAutoDeleteOfflineJobsTime(DWORD seconds);
bool SetServerAutoRetryJobsFrequency(DWORD seconds);

// ---- registry helpers for the Refreshable key ----
// Create the key when missing and write a REG_DWORD / a REG_SZ (an empty
// text deletes the value). False after a WARN line.
bool SetServerParameterDWORD(const char* name, DWORD value);
bool SetServerParameterString(const char* name, const std::string& text);

// ---- settings read on every use ----
bool GetAllowClearTextLogin();   // default on
bool SetAllowClearTextLogin(bool allow);
bool GetAllowEncryptedLogin();   // default on
bool SetAllowEncryptedLogin(bool allow);
// Default on; never on Windows NT 4. Turning it on registers the Kerberos
// service principal.
bool GetAllowKerberosLogin();
bool SetAllowKerberosLogin(bool allow);
bool IsKerberosLoginAllowed();
// Bits of ServerOptions: 1 guests may connect (on when missing), 4 clients
// may save passwords (off when missing).
bool GetAllowGuest();
bool SetAllowGuest(bool allow);
bool GetAllowSavePassword();
bool SetAllowSavePassword(bool allow);
DWORD GetMaxSessions();          // default 0xFFFFFFFF
bool SetMaxSessions(DWORD sessions);
DWORD GetLogonType();            // default 3 (network logon)
DWORD GetLogonProvider();        // default 0
bool GetEnableSE_CHANGE_NOTIFY_NAME();  // default on
// The login message (at most 2048 bytes of UTF-16 are read; a stored text
// without its NUL loses its last character). Empty when none.
WString GetLoginMsgW();
bool SetLoginMsgW(const WString& message);
// Up to 256 bytes; false when missing or empty.
bool GetSLPScope(std::string* scope);
bool SetSLPScope(const std::string& scope);
bool GetSLPHost(std::string* host);
bool SetSLPHost(const std::string& host);
bool GetPrintServiceTag(std::string* tag);
bool GetSupportWin2K();          // default on
