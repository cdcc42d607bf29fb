// The file name policy at work in the volume's create, rename and copy:
// reject mode refuses with afpParmErr (afpMiscErr when so configured) and
// leaves the disk as it was; warn mode does the work; either way the
// session is told, in the words of its mode.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "Service/catalog/catalog_session.h"
#include "Service/foundation/services/afp_names.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Runs create, rename, copy and folder creation against a volume whose policy forbids '#',
// checking the result code, the disk and the reported text. The session is a recorder: violations
// are appended to its list, and the test reads them back by index in call order. The fixture sets
// the policy on the service before it creates the volume. The test installs its session for the
// thread, and TearDown takes it off again. One test covers both modes, switching from refusing to
// warning near its end.
class ReportingSession : public catalog_session {
public:
    bool IsAFP3() const override { return true; }
    CatalogUser GetCatalogUser() const override { return CatalogUser{1, nullptr}; }
    TokenRef GetAccessToken() const override { return nullptr; }
    DWORD GetSessionIdentifier() const override { return 9; }
    bool GetUserHomeDirectoryInVolume(const catalog_volume*, WString*) const override { return false; }
    void ReportFilenamePolicyFailure(const WString& violation) const override { mReports.push_back(violation); }
    // Mutable because the reporting override is const.
    mutable std::vector<WString> mReports;
};

class VolumeNamePolicyTest : public VolumeServiceFixture {
protected:
    void SetUp() override {
        VolumeServiceFixture::SetUp();
        mService->SetFilenamePolicyGloballyEnabled(true);
        mService->SetFilenamePolicyAppliesToAllVolumes(true);
        mService->SetFilenamePolicyIllegalCharacters(u"#");
        mPath = Folder("policed");
        mVolume = Create(u"Policed", mPath);
        ASSERT_NE(mVolume, nullptr);
        // Written straight to disk under an allowed name, so rename and copy have a source and
        // only their new names break the policy.
        std::ofstream(mPath + "/ok.txt") << "ok";
    }
    void TearDown() override {
        // The session is a local of the test body and is already destroyed here, so the thread
        // must drop its pointer before the base teardown runs.
        SetCatalogSessionForThread(nullptr);
        VolumeServiceFixture::TearDown();
    }

    std::string mPath;
    afp_volume* mVolume = nullptr;
};

TEST_F(VolumeNamePolicyTest, RejectModeRefusesAndWarnModeGoesOn) {
    ReportingSession session;
    // Rename takes no session argument, so its report has to arrive through the thread's session.
    SetCatalogSessionForThread(&session);
    AFPResult result = -1;

    mVolume->CreateFile(&session, kAFPID_Root, u"a#b", false, &result);
    EXPECT_EQ(result, afpParmErr);
    EXPECT_FALSE(fs::exists(mPath + "/a#b"));
    mVolume->Rename(kAFPID_Root, u"ok.txt", u"o#k.txt", kAFPNameType_UTF8Name, &result);
    EXPECT_EQ(result, afpParmErr);
    // The report names the refused new name, c#opy.txt, not the source.
    mVolume->Copy(&session, kAFPID_Root, u"ok.txt", mVolume, kAFPID_Root, WString(), u"c#opy.txt", &result);
    EXPECT_EQ(result, afpParmErr);
    EXPECT_TRUE(fs::exists(mPath + "/ok.txt"));
    // Fatal on a mismatch, since the lines below index the list.
    ASSERT_EQ(session.mReports.size(), 3u);
    EXPECT_EQ(session.mReports[0], u"File 'a#b' could not be created because '#' is not allowed.");
    EXPECT_EQ(session.mReports[1], u"File 'ok.txt' could not be renamed to 'o#k.txt' because '#' is not allowed.");
    EXPECT_EQ(session.mReports[2], u"File 'c#opy.txt' could not be copied because '#' is not allowed.");

    gServerSettings.mReturnMiscErrForFilenamePolicy.store(true);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    mVolume->CreateDir(&session, out, kAFPID_Root, u"f#older", &result);
    EXPECT_EQ(result, afpMiscErr);
    EXPECT_FALSE(fs::exists(mPath + "/f#older"));

    // Empties the list so that index 0 is the warning.
    session.mReports.clear();
    mService->SetFilenamePolicyRejectPolicyFailures(false);
    mVolume->CreateFile(&session, kAFPID_Root, u"a#b", false, &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_TRUE(fs::exists(mPath + "/a#b"));
    ASSERT_EQ(session.mReports.size(), 1u);
    EXPECT_EQ(session.mReports[0],
              u"The administrator has set this volume to warn users when they violate the filename policy.  File "
              u"'a#b' should not be created because '#' is not allowed.  Please repair the affected file or folder.");
}

}  // namespace
