// Whether a folder can hold an AFP volume. The file layer keeps Mac
// metadata in extended attributes and opens items by a 64-bit file index,
// and change monitoring and locking assume the folder is local; a folder
// that misses one of these would fail later in ways the administrator
// could not trace back, so it is refused up front with a sentence that
// says what to do.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

// ERROR_SUCCESS, or a Windows error with `problem` set:
//   ERROR_PATH_NOT_FOUND  the folder does not exist;
//   ERROR_DIRECTORY       it is not a folder;
//   ERROR_NOT_SUPPORTED   it lies on a network file system, on a file
//                         system without extended attributes, or on one
//                         whose file handles do not fit 64 bits;
//   another error         the folder could not be examined.
DWORD CheckVolumeFolder(WStringView path, std::string* problem);
