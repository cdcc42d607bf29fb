// What the walk and the index scan of a catalog search share (see
// catsearch_records.h).
#include "Service/volumes/catsearch_records.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/catsearch_criteria.h"

namespace {

// The length of an AFP 2 mangled long name ("name#ID" cut to fit).
constexpr std::size_t kMangledNameLength = 31;

bool NameMatches(const WString& lowered, const WString& wanted, const WString& alternate, bool partial,
                 bool mangledAllowed) {
    auto matchOne = [&](const WString& criterion) {
        if (criterion.empty()) {
            return false;
        }
        if (partial) {
            return lowered.find(criterion) != WString::npos;
        }
        if (lowered == criterion) {
            return true;
        }
        // A whole AFP 2 long name of 31 characters may be a mangled one:
        // the part before its last '#' names the start of the real name.
        if (mangledAllowed && criterion.size() == kMangledNameLength) {
            const std::size_t hash = criterion.rfind(u'#');
            if (hash != WString::npos) {
                return lowered.compare(0, hash, criterion, 0, hash) == 0;
            }
        }
        return false;
    };
    return matchOne(wanted) || matchOne(alternate);
}

}  // namespace

bool CatSearchNameMatches(const CatSearchCriteria& criteria, const WString& lowered) {
    if (criteria.mUTF8Name &&
        !NameMatches(lowered, criteria.mUTF8NameText, criteria.mUTF8NameAlternate, criteria.mPartialName, false)) {
        return false;
    }
    if (criteria.mLongName &&
        !NameMatches(lowered, criteria.mLongNameText, criteria.mLongNameAlternate, criteria.mPartialName, true)) {
        return false;
    }
    return true;
}

bool AppendCatSearchRecord(std::vector<BYTE>& reply, StCNode& node, const catalog_session* session,
                           const CatSearchCriteria& criteria) {
    const bool extended = criteria.mExtendedReply;
    const std::size_t start = reply.size();
    reply.resize(start + (extended ? 2 : 1));
    bytes::Writer out(&reply);
    if (node.GetCatSearchMatchParams(session, out, criteria) != afpNoErr) {
        reply.resize(start);
        return false;
    }
    if ((reply.size() - start) % 2 != 0) {
        reply.push_back(0);
    }
    const std::size_t size = reply.size() - start;
    if ((extended && size >= 65536) || (!extended && size >= 256)) {
        ASSERT_LOG(extended ? size < 65536 : size < 256);
        reply.resize(start);
        return false;
    }
    if (extended) {
        bytes::StoreU16BE(&reply[start], static_cast<WORD>(size - 4));
    } else {
        reply[start] = static_cast<BYTE>(size - 2);
    }
    return true;
}
