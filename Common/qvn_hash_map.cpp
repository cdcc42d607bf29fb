// The backing choice, and the text-key hash and equality of the
// standard-library map backing.
#include "Common/qvn_hash_map.h"

#include <unicode/uchar.h>

#include <atomic>

namespace {
// Holds the process-wide backing choice and compares text keys through one shared lowercase step,
// so keys that compare equal also hash equal.
std::atomic<bool> sServerUsesSTLHashMap{false};

char16_t SimpleLower(char16_t unit) { return static_cast<char16_t>(u_tolower(unit)); }
}  // namespace

void SetHashMapUsesSTL(bool useSTL) { sServerUsesSTLHashMap = useSTL; }
bool GetServerUsesSTLHashMap() { return sServerUsesSTLHashMap.load(); }

std::size_t StlKeyHash<const char16_t*>::operator()(const char16_t* key) const {
    // Unsigned, so long keys wrap around; "Ab" gives 97, then 97 * 5 + 98 = 583.
    UINT hash = 0;
    for (const char16_t* p = key; *p != 0; ++p) {
        hash = hash * 5 + SimpleLower(*p);
    }
    return hash;
}

bool StlKeyEqual<const char16_t*>::operator()(const char16_t* a, const char16_t* b) const {
    for (;; ++a, ++b) {
        if (SimpleLower(*a) != SimpleLower(*b)) {
            return false;
        }
        // The units matched, so a zero here ends both strings.
        if (*a == 0) {
            return true;
        }
    }
}
