// The file name policy of a volume: rules that keep Mac users from making
// names that are awkward for other users of the disk (too long, a refused
// extension, a refused character, a trailing space or period, a character
// the configured font cannot show).
//
// The rules come from the service's Refreshable\FilenamePolicy settings:
// none while "GloballyEnabled" is off, and none for a volume without its
// enforce flag unless "AppliesToAllVolumes" is on. They are checked in the
// order length, extensions, characters, trailing space, trailing period,
// displayability; the first that fails gives the message.
//
// Names are checked in their on-disk form: a trailing space or period is
// U+F028 / U+F029 there.
//
// Threads: CheckName and Reload take the policy's lock, so a check sees the
// old rule set or the new one, never half of one. The font coverage is
// built once (InitializeGlyphSet) before any volume exists and then only
// read.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>
#include <mutex>
#include <vector>

class Rule {
public:
    explicit Rule(WString message = {}) : mMessage(std::move(message)) {}
    virtual ~Rule() = default;
    // False (with the reason in `message`) when the name breaks the rule;
    // `message` is left alone otherwise.
    virtual bool IsValid(const WString& name, bool isFile, WString& message) const = 0;

protected:
    WString mMessage;
};

// Fails names holding one UTF-16 unit.
class CharacterRule final : public Rule {
public:
    explicit CharacterRule(char16_t character);
    bool IsValid(const WString& name, bool isFile, WString& message) const override;

private:
    char16_t mCharacter;
};

// Fails file names ending in "." and the extension (ASCII letters compared
// without regard to case).
class ExtensionRule final : public Rule {
public:
    explicit ExtensionRule(const WString& extension);
    bool IsValid(const WString& name, bool isFile, WString& message) const override;

private:
    WString mExtension;
};

// Fails names of more characters than the limit (a surrogate pair is one);
// limits below 31 pass every name.
class MaxLengthRule final : public Rule {
public:
    static constexpr DWORD kMinimumLength = 31;
    explicit MaxLengthRule(DWORD maxLength);
    bool IsValid(const WString& name, bool isFile, WString& message) const override;

private:
    DWORD mMaxLength;
};

// Fails names holding a character the configured font cannot display:
// Latin-1 always passes, a character beyond the Basic Multilingual Plane
// always fails.
class FontRule final : public Rule {
public:
    FontRule() = default;
    bool IsValid(const WString& name, bool isFile, WString& message) const override;
    // Builds the shared coverage from the configured font; only the first
    // call does anything. An unusable font leaves it empty (logged).
    static void InitializeGlyphSet();
    static bool IsGlyphSetInitialized();
};

class FilenamePolicy {
public:
    explicit FilenamePolicy(bool enforce);
    ~FilenamePolicy();
    FilenamePolicy(const FilenamePolicy&) = delete;
    FilenamePolicy& operator=(const FilenamePolicy&) = delete;

    // Rebuilds the rules from the settings.
    void Reload(bool enforce);
    // True when every rule passes; `message` is set only on failure.
    bool CheckName(const WString& name, bool isFile, WString& message) const;
    void Clear();
    std::size_t GetRuleCount() const;

private:
    mutable std::mutex mLock;
    std::vector<std::unique_ptr<Rule>> mRules;  // guarded by mLock
};
