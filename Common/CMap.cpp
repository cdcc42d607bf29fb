// Hashing and comparison of the CMap's UTF-16 text keys.
#include "Common/CMap.h"

#include "Common/unicode_compare.h"
#include "platform/text.h"

#include <memory>

namespace {

constexpr std::size_t kStackKeyUnits = 1024;

// The check of a key: FNV-1a over its lowercase units, independent of the
// specified hash.
constexpr UINT kCheckBasis = 2166136261u;
constexpr UINT kCheckPrime = 16777619u;

// h = h * 5 + u over the key's lowercase form, as LowercaseUTF16 gives it,
// and the check over the same units.
UINT HashOfLowercase(const char16_t* key, UINT& check) {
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
    UINT second = kCheckBasis;
    for (std::size_t i = 0; i < length; ++i) {
        hash = hash * 5 + copy[i];
        second = (second ^ copy[i]) * kCheckPrime;
    }
    check = second != 0 ? second : 1;
    return hash;
}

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
    UINT check = 0;
    return Hash(key, check);
}

UINT CMapKeyTraits<const char16_t*>::Hash(const char16_t* key, UINT& check) {
    // Plain ASCII (most keys): lowercasing is A-Z alone, and the hash and
    // the check come from one pass with no copy.
    UINT hash = 0;
    UINT second = kCheckBasis;
    const char16_t* unit = key;
    for (; *unit != 0 && *unit < 0x80; ++unit) {
        const char16_t lower = *unit >= u'A' && *unit <= u'Z' ? static_cast<char16_t>(*unit + (u'a' - u'A')) : *unit;
        hash = hash * 5 + lower;
        second = (second ^ lower) * kCheckPrime;
    }
    if (*unit == 0) {
        check = second != 0 ? second : 1;
        return hash;
    }
    return HashOfLowercase(key, check);
}

bool CMapKeyTraits<const char16_t*>::Equal(const char16_t* stored, const char16_t* probe) {
    if (gDebugLogSettings.mNodeTableIntegrity.load() != 0) {
        CheckFullPathKey(stored, "pElement1");
        CheckFullPathKey(probe, "pElement2");
    }
    return CompareNormalizedUnicode(stored, probe, false) == 0;
}
