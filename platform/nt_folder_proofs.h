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
// ReleaseFolderAccessVerdicts); the root's own count as any folder's.
// Only a change monitor that watches the whole volume, the root itself
// included, may trust them, from the moment its watch is open until it
// stops; a change it reports late is trusted away for that long.
//
// Errors: STATUS_INVALID_HANDLE for a handle not open, STATUS_NOT_FOUND
// when `root` is no registered volume root (or, for QueryKeptFolderReach,
// when nothing current was proven).
#pragma once

#include "platform/nt_status.h"
#include "platform/win_types.h"

#include <cstdint>

// Whether proofs about the folders of the volume of `root` are kept.
// Either way, those made before are forgotten.
NTSTATUS TrustFolderProofs(HANDLE root, bool trusted);
// Forgets who was found able to reach which folders: for a change monitor
// that saw attributes, owners or permissions change. (ReleaseRemovedFolders
// forgets proofs of both kinds.)
NTSTATUS ReleaseFolderAccessVerdicts(HANDLE root);
// Whether the calling thread's identity could reach the folder with file
// index `index` of the volume of `root` by its path (the folder lets it
// traverse, and so does every folder above it), answered from what an
// earlier open of that folder by its index as the same identity proved,
// with nothing opened: STATUS_SUCCESS. STATUS_NOT_FOUND when nothing
// current is known (never proven, proven as another identity, a change
// since, the root's own permissions among them, proofs not trusted, or
// the thread acts as the service):
// the caller then opens the folder by its index for FILE_TRAVERSE, which
// proves it anew and keeps the answer for the next question.
NTSTATUS QueryKeptFolderReach(HANDLE root, std::uint64_t index);
