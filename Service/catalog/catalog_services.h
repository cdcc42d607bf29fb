// What the catalog's node entries use of subsystems that come after them:
// the security layer (an item's owner, group and AFP rights, the folder
// lock entry, rights for one user) and the cached directory enumerations.
//
// Each is chosen the one way of platform/seam.h. Until the security layer
// installs its implementation, the default answers from the file layer
// alone: owner and group 0, and a rights word that grants everything,
// because every open the catalog makes is checked by the file layer (and
// the kernel) against the caller's identity anyway; no folder is locked.
// The default enumeration service marks the cached directory listings
// (directory_enumeration.h).
//
// Also here: the server-wide access-rights generation. Each entry's
// per-user rights cache is valid only while its stamp equals it; the AFP
// server's timer bumps it every AccessRightsExpirationInterval.
#pragma once

#include "platform/nt_file.h"
#include "platform/seam.h"

#include <atomic>
#include <cstddef>
#include <vector>

// The AFP access-rights word: search, read, write for owner (bits 0-2),
// group (8-10) and everyone (16-18); the asking user's (24-26); bit 31 when
// the user may change the item's security.
constexpr DWORD kAFPRights_AllOwnerGroupEveryone = 0x00070707;
constexpr DWORD kAFPRights_UserAll = 0x07000000;
constexpr DWORD kAFPRights_UserRead = 0x02000000;
constexpr DWORD kAFPRights_UserWrite = 0x04000000;
constexpr DWORD kAFPRights_IsOwner = 0x80000000;

// Who asks for rights: the AFP user ID (never 0) and the session's token
// (the security layer's own object; null for the service).
struct CatalogUser {
    DWORD mAFPUserID = 0;
    const void* mToken = nullptr;
    bool mIsGuest = false;
};

// An item's security as the catalog caches it.
struct CatalogItemSecurity {
    DWORD mOwnerID = 0;
    DWORD mGroupID = 0;
    DWORD mAccessRights = 0;         // owner/group/everyone word
    DWORD mUserRights = 0;           // the asking user's bits, with a user
    bool mUseCallerAccessRights = false;
};

// The step of an inherited-entries reset that failed.
enum eACLResetStep : int {
    eACLResetStep_None = 0,
    eACLResetStep_Read = 1,     // the item's own entries could not be read
    eACLResetStep_Inherit = 2,  // the parent's entries could not be inherited
    eACLResetStep_Write = 3,    // the entries read could not be written back
};

class CatalogSecurityServices {
public:
    virtual ~CatalogSecurityServices() = default;
    static CatalogSecurityServices& Default();

    // The item's owner, group and rights word; with a user, also that
    // user's rights. A Windows error, 0 on success.
    virtual DWORD GetItemSecurity(HANDLE item, bool isDirectory, const CatalogUser* user,
                                  CatalogItemSecurity* security);
    // The user's rights on the item, starting from `startRights`. A
    // Windows error, 0 on success.
    virtual DWORD GetUserAccessRights(HANDLE item, bool isDirectory, const CatalogUser& user, DWORD startRights,
                                      DWORD* rights);
    // Whether the two calls above read the item through its handle. The
    // default answers from nothing but the user (false): entries made
    // without opening their item may ask it with no handle.
    virtual bool ReadsItemSecurity() const { return false; }
    // The two calls above answered from the item's security descriptor
    // (self-relative: owner, group and DACL) read elsewhere, for entries
    // made without opening their item. The default answers as the calls
    // above do without a handle.
    virtual DWORD GetItemSecurityFromDescriptor(const std::vector<BYTE>& descriptor, bool isDirectory,
                                                const CatalogUser* user, CatalogItemSecurity* security);
    virtual DWORD GetUserAccessRightsFromDescriptor(const std::vector<BYTE>& descriptor, bool isDirectory,
                                                    const CatalogUser& user, DWORD startRights, DWORD* rights);
    // The folder lock entry (read-only folders of older clients).
    virtual bool IsFolderLockedByHandle(HANDLE folder);
    virtual bool LockFolderByHandle(HANDLE folder, bool lock);
    // Gives a new item the inheritable entries of its parent for the
    // creating user. Default: nothing to do (true).
    virtual bool FixupACL(HANDLE item, bool isDirectory, const CatalogUser* user);
    // Sets the item's owner, group and owner/group/everyone rights (the
    // FPSetACL flag: the previous command was FPSetACL, whose entries are
    // kept). `unixMode` receives the resulting mode without type bits. A
    // Windows error, 0 on success. Default: ERROR_NOT_SUPPORTED (the
    // security layer brings the real one).
    virtual DWORD SetItemSecurity(HANDLE item, bool isDirectory, DWORD ownerID, DWORD groupID, DWORD rights,
                                  bool afterSetACL, DWORD* unixMode);
    // Whether the user may give the item to another owner or group, by the
    // file system's rule: an administrator may; an owner may give his item
    // to a group he belongs to, never to another user. Default: false.
    virtual bool MayChangeOwnership(HANDLE item, const CatalogUser& user, bool ownerChanges, DWORD ownerID,
                                    bool groupChanges, DWORD groupID);
    // The UNIX mode (with the file type bits) of a rights word.
    virtual DWORD ConvertAFPAccessRightsToUNIXMode(DWORD rights, bool isDirectory, bool isSymbolicLink);
    // The item's access control list as AFP clients read it: entry count,
    // flags word, then 24-byte entries (UUID, flags, rights), big-endian.
    // An AFP result (0 success). Default: afpCallNotSupported (the
    // security layer brings the real one).
    virtual LONG GetItemACL(HANDLE item, bool isDirectory, std::vector<BYTE>* acl);
    // Merges an AFP list of that form into the item's access control list
    // (`replaceAll`: replaces the entries that are not inherited). An AFP
    // result, or the Windows error of the write. Default:
    // afpCallNotSupported.
    virtual LONG SetItemACL(HANDLE item, bool isDirectory, const BYTE* acl, std::size_t length, bool replaceAll);
    // Gives an item below a moved folder the inheritable entries of its
    // (new) parent while keeping its own: reads the item's own entries,
    // lets the item inherit from `parent`, then writes the entries read
    // back in place of the item's own. 0 on success; otherwise the error
    // of the step that failed (an AFP result for the read and the write, a
    // Windows error for the inheritance), which `failedStep` names.
    // Default: nothing to do (0), as without the security layer items
    // carry no entries of their own.
    virtual LONG ResetInheritedACL(HANDLE parent, HANDLE item, bool isDirectory, eACLResetStep* failedStep);
};

class CatalogEnumerationServices {
public:
    virtual ~CatalogEnumerationServices() = default;
    static CatalogEnumerationServices& Default();
    // Marks every cached listing of the folder with this file index on
    // this volume as out of date.
    virtual void SetDirectoryEnumerationsDirty(UINT64 folderIndex, USHORT volumeID);
};

// What the catalog asks of the service that runs it: whether it is
// stopping (long background walks of a volume end early then). Default:
// never stopping; the service's wiring installs its own.
class CatalogServiceState {
public:
    virtual ~CatalogServiceState() = default;
    static CatalogServiceState& Default();
    virtual bool IsServiceStopping();
};

// The access-rights generation: starts at 1.
DWORD GetCurrentAccessRightsExpirationInterval();
void BumpAccessRightsExpirationInterval();
