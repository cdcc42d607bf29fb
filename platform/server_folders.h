// Folders the server keeps for itself at the root of a volume (the stream
// depot, the network trash), made safe against entries a local user who may
// write the root planted under their names while the server was away. Such
// an entry is never deleted, written through or trusted: it is renamed aside
// untouched, to "<name>.set-aside-<n>" (the first n not taken), so that the
// server can make its own and the volume comes on line; the caller tells the
// administrator where it went.
#pragma once

#include "platform/nt_status.h"
#include "platform/win_types.h"

#include <string>

// The stream depot of the open volume root `root` (before RegisterVolumeRoot,
// which trusts only the service's own): one that is not a folder of the
// service's account that nobody else may write is renamed aside, and
// `notice` receives what was wrong, where it went and what to do if it was
// the server's after all; it stays empty when there was nothing to move.
// STATUS_ACCESS_DENIED, with `reason`, when it could be neither examined nor
// moved.
NTSTATUS SetAsideUntrustedDepot(HANDLE root, std::string* notice, std::string* reason);

// An entry `name` of the open folder `parent` (matched ignoring case) that
// is not a folder of the service's account (a file, a link, a folder someone
// else made) is renamed aside; `setAside` receives its new name, and stays
// empty when there was nothing to move.
NTSTATUS SetAsideUnlessServiceFolder(HANDLE parent, const std::u16string& name, std::u16string* setAside);
