// The seam through which a volume's catalog-search index answers a search
// that asks for a name. The default hands the search to the volume's index
// manager (volume_search_index.cpp); a volume without one walks its folder
// tree.
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "platform/seam.h"

class afp_volume;
class catalog_session;
struct CatSearchCriteria;
namespace bytes {
class Writer;
}

class VolumeSearchIndex {
public:
    virtual ~VolumeSearchIndex() = default;
    static VolumeSearchIndex& Default();
    // True when the index answered: the whole reply is in `out` and its
    // result in `result`. False: the volume searches by itself.
    virtual bool Search(afp_volume& volume, const catalog_session* session, const CatSearchCriteria& criteria,
                        bytes::Writer& out, AFPResult* result);
};
