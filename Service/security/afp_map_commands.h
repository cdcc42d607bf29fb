// The cores of the AFP commands FPMapID and FPMapName: an AFP user or group
// ID (or UUID) to a name, and a name to an ID (or UUID).
//
// Subfunctions of FPMapID: 1 user ID to Mac Roman name, 2 group ID to Mac
// Roman name, 3 user ID to UTF-8 name, 4 group ID to UTF-8 name, 5 user
// UUID to UTF-8 name, 6 group UUID to UTF-8 name. FPMapName's are the
// reverse, with the same numbers. (The narrow "Mac Roman" names are this
// system's narrow text, UTF-8.)
//
// Both answer true and put the AFP result in `result`: afpParmErr for an
// unknown subfunction or a short argument, afpObjectNotFound for an ID or
// name with no account. The reply bytes are appended to `reply` only on
// success.
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "platform/win_types.h"

#include <cstddef>
#include <vector>

// `received`: the 4-byte ID (1-4) or 16-byte UUID (5, 6) as it came, in
// network order. Reply: for 5 and 6 the found type and the ID (4 bytes each,
// network order); for 3 to 6 a 2-byte length and the UTF-8 name; for 1 and
// 2 a Pascal string.
bool AFP_MapIDToName(int subfunction, const BYTE* received, std::size_t receivedLength, std::vector<BYTE>* reply,
                     AFPResult* result);

// `name`: the name bytes (cut to 255). Reply: the ID, 4 bytes in network
// order (1-4), or the UUID, 16 bytes in network order (5, 6).
bool AFPMapNameToID(int subfunction, const BYTE* name, std::size_t nameLength, std::vector<BYTE>* reply,
                    AFPResult* result);
