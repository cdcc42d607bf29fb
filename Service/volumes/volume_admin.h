// The volume commands of the administration pipe: the volume list, adding a
// volume, removing, suspending and restarting one by name, deleting a
// suspended volume's ID/index stream or desktop database, the DFS namespace
// list of a volume, and suspending the volume of a folder another file
// server shares. The administration server reads each request and calls
// these; they write the reply on the same pipe (Common/admin_pipe_values.h).
//
// Replies other than the list: a u32 result (0 done, -1 not found or
// refused, -2 in use, -4 shutting down) and, when it is not 0, a wide
// string with the message (the k*Message texts below).
//
// List records, one per volume in slot order: u32 0; name; root path
// ("\\?\" and the configured path); 16 password bytes; u16 properties; u32
// maximum uses; u8 status; u8 Time Machine; u8 Time Machine quota flag; u32
// quota in gigabytes; with the extended form also u8 search index state,
// u8 home folder volume, u8 search indexing, the search index path, u8
// reset permissions on move, u8 file name policy, u8 Spotlight, u8
// Spotlight back end, the DFS path, u8 ACLs; and the last error text when
// the volume is off line. Then u32 0xFFFFFFFF. The password bytes never
// carry the password: eight '*' units (UTF-16, low byte first) when the
// volume has one, zeros when it has none.
//
// Locks: every walk of the volume list takes its lock; nothing is written
// to the pipe while it is held. Starting a shut-down is decided under the
// lock (two commands cannot start two on one volume); the shut-down itself
// runs on the volume's own thread and the command does not wait for it.
#pragma once

#include "Common/admin_pipe_values.h"
#include "platform/text.h"
#include "platform/win_types.h"

// Results of the volume commands.
constexpr LONG kVolumeAdmin_Done = 0;
constexpr LONG kVolumeAdmin_Failed = -1;
constexpr LONG kVolumeAdmin_InUse = -2;
constexpr LONG kVolumeAdmin_ShuttingDown = -4;

extern const char16_t* const kVolumeNotFoundMessage;
extern const char16_t* const kVolumeIndexNeedsSuspendMessage;
extern const char16_t* const kDesktopDatabaseNeedsSuspendMessage;
extern const char16_t* const kVolumeShuttingDownMessage;
// The in-use messages of remove, suspend and restart (by action).
const char16_t* VolumeInUseMessage(LONG action);

// Commands 20 and 101. False when a write failed (the reply then stops).
bool WriteVolumeListToAdmin(AdminPipe& pipe, bool extended);

// Commands 21 and 102 (and, without a pipe, the DFS namespace check that
// makes a DFS volume). With a pipe the definition is checked first
// (ValidateNewVolumeFromAdmin). The name must stay below 32 UTF-8 bytes.
// The volume is made from the definition, stored, and brought on line; the
// password is plain text and is stored enciphered. A volume whose folder
// the service may not fully control is added with a -1 warning reply.
// False only when a reply could not be written.
bool AddVolumeFromAdmin(AdminPipe* pipe, const WString& name, const WString& path, const WString& password,
                        WORD properties, DWORD maxUses, bool stored, bool homeDirVolume, bool useSearchIndexing,
                        const WString& searchIndexPath, bool resetPermissionsOnMove, bool enforceFilenamePolicy,
                        bool timeMachineVolume, bool useTimeMachineVolumeQuota, LONG timeMachineVolumeQuota,
                        bool useSpotlightSearch, const WString& dfsPath, bool enableACLs);

// The check of a new definition: 1 acceptable; 0 refused, with the -1
// reply and its message written; -1 a write failed. A volume with a path
// must name an existing local folder on a file system that keeps extended
// attributes and gives 64-bit file handles; a volume without one must be a
// DFS volume (a DFS path).
int ValidateNewVolumeFromAdmin(AdminPipe& pipe, const WString& name, const WString& path, const WString& dfsPath);

// Commands 23, 24 and 25: `action` is an eVolumeShutdownAction (0 remove,
// 1 suspend, 2 restart). A volume with open sessions is refused (-2) unless
// `disconnect` is set; then its shut-down disconnects them. A removed
// volume's ID is free as soon as the reply is written. True when the
// reply was written.
bool ShutdownVolumeByNameFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect, LONG action);
bool RemoveVolumeFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect);
bool SuspendVolumeFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect);
bool RestartVolumeFromAdmin(AdminPipe& pipe, const WString& name, bool disconnect);

// Commands 26 and 27: the volume named exactly `name` whose root path is
// `rootPath` must be suspended and without sessions. Command 26 deletes
// its ID/index stream; 27 has nothing to delete (the server keeps no
// desktop database). True when the reply was written.
bool DeleteVolumeIndexFromAdmin(AdminPipe& pipe, const WString& name, const WString& rootPath);
bool DeleteDesktopDatabaseFromAdmin(AdminPipe& pipe, const WString& name, const WString& rootPath);

// Commands 114 and 115: adds (1) or removes (2) a namespace in the DFS path
// list of the volume named `name`, stores the definition and gives the
// volume the new list. Removing a namespace deletes its link folder under
// the volume's root. When the list would become empty nothing is stored
// and `listEmptied` is set (the caller decides about the volume). False
// when there is no such volume or nothing changed.
bool UpdateDFSNamespacesOfVolumeByName(const WString& name, const WString& namespacePath, int operation,
                                       bool* listEmptied);
// The list arithmetic alone: the namespace is present when it occurs in
// the ';'-separated list followed by ';' or the end. False when nothing
// changes (adding one present, removing one absent, another operation).
bool ChangeDFSNamespaceList(WString& list, const WString& namespacePath, int operation);

// Suspends the first volume whose root path (with or without "\\?\") is
// `rootPath` and marks it disabled for the conflict: it then reports
// status 3 and is left out of the paths of volumes in use.
void SuspendVolumeByPath(const WString& rootPath);
