// Proofs about a volume's folders that the NT file layer keeps between
// opens by file index.
//
// An open by file index proves that the item lies inside its volume (and,
// for a caller that impersonates, that the caller could reach the item by
// its path: search permission on every folder above it). Repeating those
// proofs for every item of a folder costs more than the opens themselves,
// so while a volume's folders are watched, what was proven of a folder is
// kept: until a folder is renamed, moved or removed (through the layer at
// once, or reported by ReleaseRemovedFolders) or a folder's owner or
// permissions change (through the layer at once, or reported by
// ReleaseFolderAccessVerdicts). Only a change monitor that watches the
// whole volume may trust them, from the moment its watch is open until it
// stops; a change it reports late is trusted away for that long.
//
// Errors: STATUS_INVALID_HANDLE for a handle not open, STATUS_NOT_FOUND
// when `root` is no registered volume root.
#pragma once

#include "platform/nt_status.h"
#include "platform/win_types.h"

// Whether proofs about the folders of the volume of `root` are kept.
// Either way, those made before are forgotten.
NTSTATUS TrustFolderProofs(HANDLE root, bool trusted);
// Forgets who was found able to reach which folders: for a change monitor
// that saw attributes, owners or permissions change. (ReleaseRemovedFolders
// forgets proofs of both kinds.)
NTSTATUS ReleaseFolderAccessVerdicts(HANDLE root);
