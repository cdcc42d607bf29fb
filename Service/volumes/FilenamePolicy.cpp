// The file name policy's rules and their loading from the settings.
#include "Service/volumes/FilenamePolicy.h"

#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/names/mac_names.h"
#include "platform/fonts.h"

#include <atomic>
#include <string>

namespace {

// Created on first use and never deleted, so it stays usable while other statics are destroyed at
// exit. FontRule::IsValid reads it without a lock; that works because Reload finishes
// InitializeGlyphSet before it makes a FontRule.
FontCoverage& GlyphSet() {
    static auto* set = new FontCoverage();
    return *set;
}
std::once_flag sGlyphSetOnce;
// Set once the attempt to load the font is over, even if it failed, so true does not mean that the
// set holds characters.
std::atomic<bool> sGlyphSetInitialized{false};

// U+1F600, for example, is stored as the units D83D DE00: the high surrogate comes first, then the
// low one.
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// Leaves everything outside A to Z as it is, so an accented capital does not match its small
// letter.
char16_t FoldASCII(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

// The character as a client would see it: private-use stand-ins for
// characters the disk does not allow are shown as those characters.
WString Displayed(WString text) {
    // `text` is a copy, so decoding changes the message only; the rules themselves compare the
    // undecoded name.
    DecodeNTFSIllegalCharsInString(text, 0);
    return text;
}

}  // namespace

// ---- CharacterRule ----

CharacterRule::CharacterRule(char16_t character) : mCharacter(character) {
    if (character == kPrivateTrailingSpace) {
        mMessage = u"'trailing space' is not allowed";
    } else if (character == kPrivateTrailingPeriod) {
        mMessage = u"'trailing period' is not allowed";
    } else {
        mMessage = u"'" + Displayed(WString(1, character)) + u"' is not allowed";
    }
}

bool CharacterRule::IsValid(const WString& name, bool /*isFile*/, WString& message) const {
    if (name.find(mCharacter) == WString::npos) {
        return true;
    }
    message = mMessage;
    return false;
}

// ---- ExtensionRule ----

ExtensionRule::ExtensionRule(const WString& extension)
    : Rule(u"'" + extension + u"' is not an allowable extension"), mExtension(extension) {}

bool ExtensionRule::IsValid(const WString& name, bool isFile, WString& message) const {
    const std::size_t n = mExtension.size();
    // Folders pass. The extra 1 leaves room for the dot and keeps name[start - 1] in range: for
    // "tmp", the shortest name examined further is ".tmp", with start = 1.
    if (!isFile || name.size() < n + 1) {
        return true;
    }
    const std::size_t start = name.size() - n;
    for (std::size_t i = 0; i < n; ++i) {
        if (FoldASCII(name[start + i]) != FoldASCII(mExtension[i])) {
            return true;
        }
    }
    // "a.TMP" has start = 2 and a dot at index 1, so it fails; "atmp" matches the letters too but
    // has no dot before them and passes.
    if (name[start - 1] != u'.') {
        return true;
    }
    message = mMessage;
    return false;
}

// ---- MaxLengthRule ----

MaxLengthRule::MaxLengthRule(DWORD maxLength)
    : Rule(u"the filename exceeds the maximum length of " + Utf8ToUtf16(std::to_string(maxLength))),
      mMaxLength(maxLength) {
    // A limit that is too low is only logged here; the rule still exists and counts in
    // GetRuleCount, but IsValid then lets every name through.
    if (maxLength == 0) {
        QVLOG(AfpVolume, Warn, "ASSERT_LOG(%s) failed...\n", "maxLength > 0");
    } else if (maxLength < kMinimumLength) {
        QVLOG(AfpVolume, Warn,
              "MaxLengthRule configured with length of %ld - this is smaller than the minimum allowable value of "
              "%ld.\n",
              static_cast<long>(maxLength), static_cast<long>(kMinimumLength));
    }
}

bool MaxLengthRule::IsValid(const WString& name, bool /*isFile*/, WString& message) const {
    if (mMaxLength < kMinimumLength) {
        return true;
    }
    // Counts characters, not units: `i` moves past both halves of a pair while `count` grows by
    // one. "a", U+1F600, "b" is four units and counts as three.
    DWORD count = 0;
    for (std::size_t i = 0; i < name.size(); ++i, ++count) {
        if (!IsHighSurrogate(name[i])) {
            continue;
        }
        if (i + 1 == name.size()) {
            QVLOG(AfpVolume, Warn,
                  "MaxLengthRule::IsValid - found first half of a surrogate pair (%X), but this is the last "
                  "character in the name.\n",
                  static_cast<unsigned>(name[i]));
        } else {
            // A wrong second half is only logged. The unit after a high surrogate is skipped
            // whatever it is, so the two still count as one character.
            if (!IsLowSurrogate(name[i + 1])) {
                QVLOG(AfpVolume, Warn, "ASSERT_LOG(%s) failed...\n", "(nextChar >= 0xDC00) && (nextChar <= 0xDFFF)");
            }
            ++i;
        }
    }
    if (count <= mMaxLength) {
        return true;
    }
    message = mMessage;
    return false;
}

// ---- FontRule ----

void FontRule::InitializeGlyphSet() {
    // Callers arriving during the load wait until it ends, so the set is complete for each of
    // them. If the load throws, the flag stays unset and the next call tries again.
    std::call_once(sGlyphSetOnce, [] {
        WString fontName = u"Tahoma";
        if (gServiceQVNService != nullptr) {
            gServiceQVNService->GetFilenamePolicyDisplayFont(&fontName);
        }
        std::string matched;
        std::string problem;
        // After a failure the coverage stays empty, and FontRule then refuses everything outside
        // 0x20 to 0xFF: U+00E9 passes, U+0142 does not.
        if (!GetFontCoverage(Utf16ToUtf8(fontName), &GlyphSet(), &matched, &problem)) {
            QVLOG(AfpVolume, Error, "FontRule::InitializeGlyphSet - the font '%s' cannot be used (%s).\n",
                  Utf16ToUtf8(fontName).c_str(), problem.c_str());
        } else {
            QVLOG(AfpVolume, Info, "FontRule::InitializeGlyphSet - font '%s' (matched as '%s'), %lu characters\n",
                  Utf16ToUtf8(fontName).c_str(), matched.c_str(), static_cast<unsigned long>(GlyphSet().count()));
        }
        sGlyphSetInitialized.store(true);
    });
}

bool FontRule::IsGlyphSetInitialized() { return sGlyphSetInitialized.load(); }

bool FontRule::IsValid(const WString& name, bool /*isFile*/, WString& message) const {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        // This range passes without a lookup, so ordinary Western names do not depend on the font.
        // Control characters below 0x20 do go to the lookup.
        if (unit >= 0x20 && unit <= 0xFF) {
            continue;
        }
        WString shown;
        // Refused without a lookup, because the coverage is tested one 16-bit unit at a time. Both
        // halves go into the message so that it shows the whole character.
        if (IsHighSurrogate(unit)) {
            shown.push_back(unit);
            if (i + 1 < name.size()) {
                shown.push_back(name[i + 1]);
            } else {
                QVLOG(AfpVolume, Warn,
                      "FontRule::IsValid - found first half of a surrogate pair (%X), but this is the last character "
                      "in the name.\n",
                      static_cast<unsigned>(unit));
            }
        } else if (!GlyphSet().test(unit)) {
            shown.push_back(unit);
        } else {
            continue;
        }
        message = u"'" + Displayed(shown) + u"' is not displayable in Windows Explorer";
        return false;
    }
    return true;
}

// ---- FilenamePolicy ----

FilenamePolicy::FilenamePolicy(bool enforce) { Reload(enforce); }

FilenamePolicy::~FilenamePolicy() { Clear(); }

// With no rules left, CheckName accepts every name until the next Reload.
void FilenamePolicy::Clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mRules.clear();
}

std::size_t FilenamePolicy::GetRuleCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRules.size();
}

void FilenamePolicy::Reload(bool enforce) {
    // The new set is built aside, without the lock, so reading the settings and loading the font
    // do not hold up CheckName.
    std::vector<std::unique_ptr<Rule>> rules;
    ServiceQVNService* service = gServiceQVNService;
    DWORD globallyEnabled = 0;
    DWORD appliesToAll = 0;
    if (service != nullptr) {
        service->GetFilenamePolicyGloballyEnabled(&globallyEnabled);
        service->GetFilenamePolicyAppliesToAllVolumes(&appliesToAll);
    }
    if (service != nullptr && globallyEnabled != 0 && (appliesToAll != 0 || enforce)) {
        DWORD maxLength = 0;
        service->GetFilenamePolicyMaxLength(&maxLength);
        // The signed test leaves out 0 and also values from 0x80000000 up, which turn negative;
        // both mean that no length rule is added.
        if (static_cast<LONG>(maxLength) > 0) {
            rules.push_back(std::make_unique<MaxLengthRule>(maxLength));
        }
        std::vector<WString> extensions;
        service->GetFilenamePolicyIllegalExtensions(&extensions);
        for (const WString& extension : extensions) {
            rules.push_back(std::make_unique<ExtensionRule>(extension));
        }
        WString characters;
        service->GetFilenamePolicyIllegalCharacters(&characters);
        for (const char16_t unit : characters) {
            rules.push_back(std::make_unique<CharacterRule>(unit));
        }
        if (characters.find(u' ') != WString::npos && characters.find(kPrivateTrailingSpace) == WString::npos) {
            rules.push_back(std::make_unique<CharacterRule>(kPrivateTrailingSpace));
        }
        if (characters.find(u'.') != WString::npos && characters.find(kPrivateTrailingPeriod) == WString::npos) {
            rules.push_back(std::make_unique<CharacterRule>(kPrivateTrailingPeriod));
        }
        DWORD restrict = 0;
        service->GetFilenamePolicyRestrictNonDisplayable(&restrict);
        if (restrict != 0) {
            // Must come before the rule is published, since FontRule::IsValid reads the set
            // without checking that it was built.
            FontRule::InitializeGlyphSet();
            rules.push_back(std::make_unique<FontRule>());
        }
    }
    // `rules` was declared before `lock`, so the old rules it receives from the swap are destroyed
    // after the lock is released.
    std::lock_guard<std::mutex> lock(mLock);
    mRules.swap(rules);
}

bool FilenamePolicy::CheckName(const WString& name, bool isFile, WString& message) const {
    // Held for the whole loop, because a Reload in between would free the rules being walked.
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& rule : mRules) {
        if (!rule->IsValid(name, isFile, message)) {
            return false;
        }
    }
    return true;
}
