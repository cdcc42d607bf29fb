// Emptying a trash folder (the network trash, an abandoned trash can, the
// temporary-items folders) without ever leaving it.
#pragma once

#include "platform/win_types.h"

// Deletes everything inside `folder` (an open handle): subfolders emptied
// first, at most 256 folders deep; read-only items made writable; each
// entry deleted relative to its folder. An entry that is a link is deleted
// as a link, never followed, so a link planted in the trash cannot make
// the server delete what it points to. The names are listed before any is
// deleted (a listing does not run while its folder changes); failures are
// logged and the rest goes on.
void EmptyTrashFolder(HANDLE folder);
