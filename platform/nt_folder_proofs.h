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

#include "platform/nt_file.h"
#include "platform/nt_status.h"
#include "platform/win_types.h"

#include <cstdint>
#include <string_view>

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

// Opens `name` (one component, no stream) in the folder with file index
// `folderIndex` of the volume of `root` as NtCreateFile opens it relative
// to a handle on that folder opened by its index, but with no handle on
// the folder: the folder the layer keeps open by its index stands in for
// it while what that open would prove is kept and current. Its proof that
// it lies inside places it; the calling identity's kept verdict that it
// may traverse the folder and search every folder above it (as
// QueryKeptFolderReach) stands for the open's access checks; the kernel
// checks the caller's search of the folder itself at the lookup of the
// name, as beneath the handle. STATUS_NOT_FOUND when that does not answer
// (the folder not kept, its proof or the identity's verdict not current,
// proofs not trusted, the folder gone or pending deletion, a name that is
// not one plain component): the caller opens the folder by its index,
// which proves it anew. Otherwise NtCreateFile's answer to FILE_OPEN with
// `access`, `share` and `options`.
NTSTATUS OpenInKeptFolder(HANDLE root, std::uint64_t folderIndex, std::u16string_view name, ACCESS_MASK access,
                          ULONG share, ULONG options, HANDLE* handle);
