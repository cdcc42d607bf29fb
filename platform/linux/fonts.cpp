// Font coverage through fontconfig.
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <mutex>

namespace {

// fontconfig's default configuration is process-wide and not safe to load
// from two threads at once.
std::mutex sFontconfigMutex;

}  // namespace

// Lets fontconfig choose the best match and copies that font's characters below 0x10000 into
// `coverage`. The match may be a substitute of another family, so `matchedFont` lets the caller
// see which font was really measured.
bool GetFontCoverage(const std::string& fontName, FontCoverage* coverage, std::string* matchedFont,
                     std::string* problem) {
    coverage->reset();
    // Held to the end of the function, so FcFini cannot take the configuration away from another
    // thread's call.
    std::lock_guard<std::mutex> lock(sFontconfigMutex);
    if (FcInit() == FcFalse) {
        *problem = "the font configuration could not be loaded";
        return false;
    }
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(fontName.c_str()));
    if (pattern == nullptr) {
        *problem = "the font name could not be parsed";
        return false;
    }
    // Both substitutions must run before FcFontMatch, which expects a pattern completed by the
    // configuration's rules and the defaults.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr || result != FcResultMatch) {
        if (match != nullptr) {
            FcPatternDestroy(match);
        }
        *problem = "no installed font matches the name";
        return false;
    }
    // The string belongs to `match`, so it is copied and not freed here.
    FcChar8* family = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
        *matchedFont = reinterpret_cast<const char*>(family);
    }
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &charset) != FcResultMatch || charset == nullptr) {
        FcPatternDestroy(match);
        *problem = "the matched font has no character coverage";
        return false;
    }
    // Each page is a bitmap of 32-bit words that starts at character `base`. With base 0x400, word
    // 1 and bit 3, the character is 0x400 + 32 + 3 = 0x423.
    FcChar32 map[FC_CHARSET_MAP_SIZE];
    FcChar32 next = 0;
    for (FcChar32 base = FcCharSetFirstPage(charset, map, &next); base != FC_CHARSET_DONE && base < 0x10000;
         base = FcCharSetNextPage(charset, map, &next)) {
        for (unsigned word = 0; word < FC_CHARSET_MAP_SIZE; ++word) {
            for (unsigned bit = 0; bit < 32; ++bit) {
                if ((map[word] & (1U << bit)) != 0) {
                    const FcChar32 character = base + word * 32 + bit;
                    if (character < 0x10000) {
                        coverage->set(character);
                    }
                }
            }
        }
    }
    // The character set also belongs to `match`, so the pattern can go only after the loop.
    FcPatternDestroy(match);
    // This is the only use of fontconfig: its configuration and caches go.
    FcFini();
    return true;
}
