// Hashing and comparison of the CMap's UTF-16 text keys.
#include "Common/CMap.h"

#include "Common/unicode_compare.h"
#include "platform/text.h"

#include <memory>

namespace {

constexpr std::size_t kStackKeyUnits = 1024;

// The node table's full-path keys start with two backslashes; a key that
// starts with one backslash but not two is a sign of a damaged entry.
void CheckFullPathKey(const char16_t* element, const char* which) {
    if (element[0] != u'\\' || element[1] == u'\\') {
        return;
    }
    ASSERT_LOG(element[1] == u'\\');
    if (element[1] != u'?') {
        ASSERT_LOG(element[1] == u'?');
    }
    if (gDebugLogSettings.mNodeTableIntegrityLogging.load() != 0) {
        QVLOG(NodeTable, Warn, "CompareElements() %s '%s' unexpected...\n", which, Utf16ToUtf8(element).c_str());
    }
}

}  // namespace

UINT CMapKeyTraits<const char16_t*>::Hash(const char16_t* key) {
    const std::size_t length = WStrLen(key);
    char16_t stackCopy[kStackKeyUnits];
    std::unique_ptr<char16_t[]> heapCopy;
    char16_t* copy = stackCopy;
    if (length > kStackKeyUnits) {
        heapCopy = std::make_unique<char16_t[]>(length);
        copy = heapCopy.get();
    }
    std::copy(key, key + length, copy);
    LowercaseUTF16(copy, length);
    UINT hash = 0;
    for (std::size_t i = 0; i < length; ++i) {
        hash = hash * 5 + copy[i];
    }
    return hash;
}

bool CMapKeyTraits<const char16_t*>::Equal(const char16_t* stored, const char16_t* probe) {
    if (gDebugLogSettings.mNodeTableIntegrity.load() != 0) {
        CheckFullPathKey(stored, "pElement1");
        CheckFullPathKey(probe, "pElement2");
    }
    return CompareNormalizedUnicode(stored, probe, false) == 0;
}
