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
#include "platform/token.h"
#include "platform/win_types.h"

class afp_volume;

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

// ---- editing and reporting on one volume (volume_admin_edit.cpp) ----

extern const char16_t* const kInvalidPathMessage;
extern const char16_t* const kNetworkPathMessage;
extern const char16_t* const kCDROMPathMessage;
extern const char16_t* const kNotFixedDiskMessage;
extern const char16_t* const kNotNTFSMessage;
extern const char16_t* const kVolumeNameInUseMessage;
extern const char16_t* const kVolumePathInUseMessage;

// The check of a definition in the administrator's terms: the path must be
// an absolute path of a local folder ("\\" at its start: a network path)
// on a file system that keeps user extended attributes and 64-bit file
// handles; network file systems are refused unless SupportNetworkReshares
// is on, optical discs always. Then the name: with `volume` given a volume
// of that name is returned there (an edit) and 1 answered; without it the
// name and the folder must be no volume's yet. 1 valid; 0 refused, with the
// -1 reply written; -1 a write failed.
int ValidateNewVolume(AdminPipe& pipe, const WString& name, const WString& path, afp_volume** volume);

// The settings of an edit (commands 22 and 103). `mPassword` is plain
// text: an empty one clears the volume's password, a longer one keeps its
// first 8 units.
struct VolumeEdit {
    WString mName;
    WString mPath;
    WString mPassword;
    WORD mProperties = 0;
    DWORD mMaxUses = 0xFFFFFFFF;
    bool mHomeDirVolume = false;
    bool mUseSearchIndexing = false;
    WString mSearchIndexPath;
    bool mResetPermissionsOnMove = false;
    bool mEnforceFilenamePolicy = false;
    bool mTimeMachine = false;
    bool mUseTimeMachineQuota = false;
    LONG mTimeMachineQuotaGB = 100;
    bool mUseSpotlightSearch = false;
    WString mDFSPath;
    bool mEnableACLs = false;
    bool mFullEdit = false;
};
// Without the full-edit flag only the password, the properties and the
// maximum uses change (and the Time Machine settings, which every edit
// carries); with it every setting. A new path is stored and taken at the
// volume's next restart. A stored volume's definition is rewritten. Turning
// Time Machine on or off places or removes the marker and registers or
// withdraws the volume's Bonjour service. 0, or -1 with a message. False
// only when the reply could not be written.
bool AdminEditVolume(AdminPipe& pipe, const VolumeEdit& edit);

// Copies an OS 9 and/or an OS X icon file to the volume's root and sets the
// custom-icon bit of the root. The source files are read as `administrator`
// (the connected administrator's token; null reads as the service), so a
// file the administrator may not read is refused. 0, or -1 with the
// collected messages ("OS 9 icon not found. ", "OS 9 icon copy failed. ",
// "OS X icon not found. ", "Failed to set volume custom icon bit. ").
bool AdminSetVolumeIcon(AdminPipe& pipe, const WString& name, const WString& os9IconPath,
                        const WString& osXIconPath, const TokenRef& administrator);

// Command 28: asks the volume's index manager to rebuild its index. 0, or
// -1 with the not-found message, "Search indexing is disabled for the
// specified volume" without a manager, or the text of the manager's answer
// (SearchIndexStateMessage).
bool WriteSearchIndexState(AdminPipe& pipe, const WString& name);
// 1 "Failed to start reindexing thread for the specified volume", 2 "The
// specified volume is already being reindexed", 3 "Search indexing is being
// stopped for the specified volume"; empty for 0.
const char16_t* SearchIndexStateMessage(BYTE state);

// "Volume status: " with the number of volumes on line, initializing, with
// errors, suspended by the administrator and shutting down.
struct VolumeStatusCounts {
    DWORD mOnline = 0;
    DWORD mInitializing = 0;
    DWORD mHadErrors = 0;
    DWORD mSuspended = 0;
    DWORD mShuttingDown = 0;
};
WString FormatVolumeStatusText(const VolumeStatusCounts& counts);
// The text for the volumes as they are now.
void BuildVolumeStatusText(WString* text);

// Whether the volume named `name` serves the DFS namespace `namespacePath`.
constexpr int kDFSNamespace_Unknown = 1;  // a DFS volume that does not list it
constexpr int kDFSNamespace_Known = 2;
constexpr int kDFSNamespace_NoVolume = 3;
constexpr int kDFSNamespace_NotDFS = 4;
int ValidateDFSNamespaceForVolume(const WString& name, const WString& namespacePath);

