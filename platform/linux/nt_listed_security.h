// The security a folder listing works out for the files it reads without
// opening them (nt_listed_file.cpp). Most files of a folder share owner,
// group and permission bits, and have no stored descriptor or POSIX ACL:
// their descriptor, its bytes and what the caller may do are the same for
// all of them, so they are worked out once for the run of such files and
// not again for each.
#pragma once

#include "platform/linux/nt_objects.h"
#include "platform/security_descriptor.h"

#include <sys/stat.h>

#include <vector>

namespace ntlayer {

// The descriptor an item's permission bits make, as a listing uses it.
struct SynthesisedSecurity {
    SecurityDescriptor mDescriptor;
    // Owner, group and DACL, as NtQuerySecurityObject gives them.
    std::vector<BYTE> mEncoded;
    // Everything the calling thread may do to such a file.
    ACCESS_MASK mMaximum = 0;
};

// The security of a file (not a folder) of owner `uid`, group `gid` and
// mode `mode` that has neither a stored descriptor nor a POSIX ACL. The
// calling thread keeps the answers for the last few such files it asked
// about, and only while its identity and the mapping of ids to SIDs stay
// as they were. The reference holds until the thread's next call.
const SynthesisedSecurity& SynthesisedFileSecurity(DWORD uid, DWORD gid, DWORD mode);

// Whether the kernel lets the calling thread read the file `st` of
// `volume` by its permission bits alone: the owner's bits for its owner,
// else the group's for a member of its group (primary or supplementary),
// else the others'. False when they do not, and when this cannot be told
// here (the thread's file identity is not known, the file lies on a file
// system that checks access its own way): the caller then asks the kernel,
// which also weighs what its capabilities allow. Only for a file without
// a POSIX ACL.
bool PermissionBitsLetCallerRead(const VolumeRoot& volume, const struct statx& st);

}  // namespace ntlayer
