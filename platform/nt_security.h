// The security of items of the NT file layer: reading and writing an
// item's security descriptor through a handle, as Windows' kernel object
// security calls do.
//
// Storage: an item's descriptor is kept in self-relative form in the
// trusted extended attribute kSecurityDescriptorXattr, which only the
// service can read or write. An item without one shows a descriptor
// synthesised from its owner, group, mode and POSIX ACL. Writing a
// descriptor stores it and projects it onto the item's owner, group, mode
// and POSIX ACL (see platform/security_posix.h), so the kernel never
// refuses what the descriptor allows and local users see sensible
// permissions. A new item inside a folder that has a stored descriptor
// gets one too, inherited from the folder's.
//
// Access: reading needs READ_CONTROL on the handle; writing the DACL needs
// WRITE_DAC, the owner or group WRITE_OWNER; an impersonating caller may
// only make itself or one of its groups the owner (the service may name
// anyone). Every open, create, delete and rename of the layer is decided by
// the access check against the calling thread's token (the service itself,
// not impersonating, may do anything).
//
// Errors (NTSTATUS): STATUS_INVALID_HANDLE, STATUS_ACCESS_DENIED,
// STATUS_INVALID_OWNER, STATUS_INVALID_SECURITY_DESCR for bytes that do not
// decode (or a stored descriptor that does not), STATUS_BUFFER_TOO_SMALL
// never: the output grows to fit.
#pragma once

#include "platform/nt_file.h"
#include "platform/security_descriptor.h"

#include <vector>

extern const char* const kSecurityDescriptorXattr;

NTSTATUS NtQuerySecurityObject(HANDLE handle, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor);
NTSTATUS NtSetSecurityObject(HANDLE handle, SECURITY_INFORMATION information, const BYTE* descriptor,
                             std::size_t length);

// The Win32 forms: FALSE with the last error set on failure.
BOOL GetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor);
BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION information, const BYTE* descriptor,
                             std::size_t length);

// Whether the item behind the handle keeps a descriptor of its own.
bool HasStoredSecurityDescriptor(HANDLE handle);

// An item moved into `folder` (permissions reset on moves) takes what a new
// item there takes, when the folder keeps no stored descriptor (one that
// does passes on its entries by the descriptor's inheritance, and nothing
// is changed here): the item's own stored descriptor goes, and it takes
// the folder's default POSIX ACL as its own (a folder's as its default
// too), else the folder's permission bits; a file without execute, never
// setuid or sticky; less the volume's new-item mask. The owner and group
// stay.
NTSTATUS NtFollowFolderPermissions(HANDLE item, HANDLE folder);
