// Whether a folder an administrator names can be the root of a volume:
// checked when a volume is defined, before it is stored, so that the
// administrator hears at once what bring-up would otherwise find later.
//
// A volume root must be an existing folder on a local file system (not a
// network or pseudo file system) that keeps extended attributes (streams
// and Mac metadata live there) and gives every item a 64-bit file handle
// (the file index AFP IDs are mapped to).
//
// Errors (Windows codes), each with a `reason` for the administrator that
// names the path and what to do:
//   ERROR_PATH_NOT_FOUND   nothing at that path (or not an absolute path)
//   ERROR_DIRECTORY        it is not a folder
//   ERROR_NOT_SUPPORTED    a network or pseudo file system, no extended
//                          attributes, or no 64-bit file handles
//   other errors of opening the folder
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

DWORD CheckVolumeFolder(const WString& configuredPath, std::string* reason);
