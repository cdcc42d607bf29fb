// The catalog-search request reader on any bytes, in both forms and both
// bitmap rules: nothing may be read outside the input, and a request it
// accepts asks for files or folders and carries names it could decode.
#include "Service/afp/afp_catsearch_request.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool extended : {false, true}) {
        for (bool unixPermissions : {false, true}) {
            CatSearchRequestFields fields;
            if (ParseCatSearchRequest(data, size, extended, unixPermissions, &fields) == afpNoErr) {
                const CatSearchCriteria& criteria = fields.mCriteria;
                if ((criteria.mFileBitmap == 0 && criteria.mDirBitmap == 0) ||
                    (criteria.mUTF8Name && criteria.mFileBitmap == 0)) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
