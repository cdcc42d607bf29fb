// What the file layer may do of its own accord on a registered volume root.
#pragma once

#include "platform/nt_status.h"
#include "platform/win_types.h"

// A volume its clients may only read: the layer then writes nothing to its
// items of its own accord (such as the parent hint it keeps in a file's DOS
// information to open it by index later), so that reading leaves every item
// as it was. `root` must be a handle of a registered volume root;
// STATUS_NOT_FOUND otherwise.
NTSTATUS SetVolumeRootReadOnly(HANDLE root, bool readOnly);
