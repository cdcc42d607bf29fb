// The request of FPCatSearch and FPCatSearchExt read into the criteria a
// volume searches with. Every field is read within the request's length
// and within its specification's declared length; a request that breaks
// a rule is refused before any search starts.
#pragma once

#include "Service/catalog/catsearch_criteria.h"
#include "Service/foundation/services/afp_result_codes.h"
#include "platform/win_types.h"

#include <cstddef>

struct CatSearchRequestFields {
    WORD mVolumeID = 0;
    CatSearchCriteria mCriteria;
};

// Parses the request (`request` from the command byte on, `length` bytes).
// afpNoErr, or afpParmErr for a request that is malformed or asks for
// something the server does not search by (each with its WARN line).
// `unixPermissions`: whether the server supports UNIX privileges, which
// decides the result bits an extended search may ask for.
AFPResult ParseCatSearchRequest(const BYTE* request, std::size_t length, bool extended, bool unixPermissions,
                                CatSearchRequestFields* fields);
