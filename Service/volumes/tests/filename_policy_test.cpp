// The file name policy as the administrator configures it: which names
// pass, and the message of the first rule a name breaks.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Service/foundation/names/mac_names.h"
#include "Service/volumes/FilenamePolicy.h"

namespace {

class FilenamePolicyTest : public VolumeServiceFixture {
protected:
    // Every rule: length 31, exe and app refused, space, period and '#'
    // refused, and only what the font shows.
    void ConfigureAllRules() {
        mService->SetFilenamePolicyGloballyEnabled(true);
        mService->SetFilenamePolicyAppliesToAllVolumes(true);
        mService->SetFilenamePolicyMaxLength(31);
        mService->SetFilenamePolicyIllegalExtensions({u"exe", u"app"});
        mService->SetFilenamePolicyIllegalCharacters(u" .#");
        mService->SetFilenamePolicyRestrictNonDisplayable(true);
        // A font whose coverage the test knows: Greek yes, Han no.
        mService->SetFilenamePolicyDisplayFont(u"DejaVu Sans");
    }
};

// The on-disk form of a name whose Mac form ends in a space or period.
WString Stored(const std::u16string& macName) {
    WString name = macName;
    EncodeNTFSIllegalCharsInString(name, 1);
    return name;
}

TEST_F(FilenamePolicyTest, NamesAreCheckedInRuleOrder) {
    ConfigureAllRules();
    FilenamePolicy policy(false);
    ASSERT_TRUE(FontRule::IsGlyphSetInitialized());
    // length, 2 extensions, 3 characters, trailing space, trailing period, font
    EXPECT_EQ(policy.GetRuleCount(), 9u);

    const std::u16string thirtyOne(31, u'n');
    std::u16string surrogates;
    for (int i = 0; i < 31; ++i) {
        surrogates += i < 5 ? u"\U0001F600" : u"n";  // 31 characters, 36 units
    }
    struct Case {
        WString name;
        bool isFile;
        const char* message;  // null: the name passes
    };
    const Case cases[] = {
        {thirtyOne, true, nullptr},
        {thirtyOne + u"n", true, "the filename exceeds the maximum length of 31"},
        {u"report.EXE", true, "'exe' is not an allowable extension"},
        {u"report.EXE", false, "'.' is not allowed"},  // a folder may carry the extension
        {u"exe", true, nullptr},
        {u"xexe", true, nullptr},
        {u".exe", true, "'exe' is not an allowable extension"},
        {u"My.App", true, "'app' is not an allowable extension"},
        {u"two words", true, "' ' is not allowed"},
        {u"v1.2", false, "'.' is not allowed"},
        {u"no#1", true, "'#' is not allowed"},
        {Stored(u"trailing "), true, "'trailing space' is not allowed"},
        {Stored(u"trailing."), true, "'trailing period' is not allowed"},
        {u"caf\u00E9", true, nullptr},           // Latin-1 passes without a look-up
        {u"\u03B1\u03B2\u03B3", true, nullptr},  // Greek: in the font
        {u"\u4E2D\u6587", true, "'\u4E2D' is not displayable in Windows Explorer"},
        {u"tab\tname", true, "'\t' is not displayable in Windows Explorer"},
        {u"smile\U0001F600", true, "'\U0001F600' is not displayable in Windows Explorer"},
        // Several failing rules: the first in order speaks.
        {thirtyOne + u" x.exe", true, "the filename exceeds the maximum length of 31"},
        {u"a b.exe", true, "'exe' is not an allowable extension"},
    };
    for (const Case& c : cases) {
        WString message = u"untouched";
        const bool passed = policy.CheckName(c.name, c.isFile, message);
        if (c.message == nullptr) {
            EXPECT_TRUE(passed) << Utf16ToUtf8(c.name) << ": " << Utf16ToUtf8(message);
            EXPECT_EQ(message, u"untouched");
        } else {
            EXPECT_FALSE(passed) << Utf16ToUtf8(c.name);
            EXPECT_EQ(Utf16ToUtf8(message), c.message) << Utf16ToUtf8(c.name);
        }
    }

    // Surrogate pairs count once toward the length (the font rule alone
    // refuses them).
    mService->SetFilenamePolicyRestrictNonDisplayable(false);
    FilenamePolicy lengthOnly(false);
    WString message;
    EXPECT_TRUE(lengthOnly.CheckName(surrogates, true, message)) << Utf16ToUtf8(message);
    EXPECT_FALSE(lengthOnly.CheckName(surrogates + u"\U0001F600", true, message));
}

TEST_F(FilenamePolicyTest, RulesApplyOnlyWhereTheSettingsSaySo) {
    ConfigureAllRules();
    const WString bad = u"bad name.exe";
    WString message;

    mService->SetFilenamePolicyGloballyEnabled(false);
    EXPECT_TRUE(FilenamePolicy(true).CheckName(bad, true, message));

    mService->SetFilenamePolicyGloballyEnabled(true);
    mService->SetFilenamePolicyAppliesToAllVolumes(false);
    EXPECT_TRUE(FilenamePolicy(false).CheckName(bad, true, message));
    EXPECT_FALSE(FilenamePolicy(true).CheckName(bad, true, message));

    // No length limit with the default (negative as a signed number) or 0.
    for (const DWORD limit : {0xFFFFFFE1u, 0u}) {
        mService->SetFilenamePolicyMaxLength(limit);
        mService->SetFilenamePolicyIllegalCharacters(u"");
        mService->SetFilenamePolicyIllegalExtensions({});
        mService->SetFilenamePolicyRestrictNonDisplayable(false);
        FilenamePolicy policy(true);
        EXPECT_EQ(policy.GetRuleCount(), 0u);
        EXPECT_TRUE(policy.CheckName(WString(300, u'x'), true, message));
    }

    // A reload switches the rules of a live policy.
    FilenamePolicy live(false);
    EXPECT_TRUE(live.CheckName(bad, true, message));
    mService->SetFilenamePolicyIllegalCharacters(u" ");
    live.Reload(true);
    EXPECT_FALSE(live.CheckName(bad, true, message));
    EXPECT_EQ(message, u"' ' is not allowed");
}

TEST_F(FilenamePolicyTest, AVolumeCarriesItsPolicy) {
    mService->SetFilenamePolicyGloballyEnabled(true);
    mService->SetFilenamePolicyIllegalCharacters(u"#");
    const std::string path = Folder("vol");
    VolumeRegistryData enforced(u"Enforced", Utf8ToUtf16(path), u"", 0, 1, false, false, true, u"", false, true,
                                false, false, 100, false, u"", false);
    afp_volume* volume = enforced.CreateVolume();
    ASSERT_NE(volume, nullptr);
    WString message;
    EXPECT_FALSE(volume->GetFilenamePolicy().CheckName(u"a#b", true, message));
    EXPECT_TRUE(Create(u"Free", path)->GetFilenamePolicy().CheckName(u"a#b", true, message));
}

}  // namespace
