// A refreshable setting the server asks for on every request is kept
// between requests, and the next request after an administrator changes
// it follows the change: here home folders named after the user, changed
// with qvntreg (another process writing the registry) while a session
// goes on asking for an item in the volume's root.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestUsers.h"

#include <fstream>

namespace {

using namespace afptest;

namespace fs = std::filesystem;

const std::string kRegTool = QVNT_REG_TOOL;

class SettingsFollowTest : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        WriteTestPAMService(mPAM.Path(), "qvnt-settings-test");
        SetLogonPAMService("qvnt-settings-test", mPAM.Path());
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override {
        VolumeSessionFixture::TearDown();
        SetLogonPAMService("quorvant", "");
    }

    // The setting as an administrator sets it: qvntreg importing a .reg text.
    void SetNamedHomes(bool on) {
        const std::string file = mPAM.Path() + "/homes.reg";
        std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n"
                            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QuorvantVolumeSessionTest"
                               "\\Parameters4\\Refreshable]\n"
                            << "\"UseUserNameAsHomeDirectory\"=dword:0000000" << (on ? 1 : 0) << "\n";
        std::string output;
        ASSERT_EQ(RunProgram({kRegTool, "import", file}, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)), 0)
            << output;
    }

    std::int32_t GetFileDirParms(dsi::Client& client, const std::string& name) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, kRootID);
        PutU16(request, 0x0100);  // node ID
        PutU16(request, 0x0100);
        Append(request, LongNamePath(name));
        return Ask(client, request).mErrorCode;
    }

    TempRoot mPAM;
    const std::string mPassword = "st-pw123";  // cleartext passwords travel in 8 bytes
};

TEST_F(SettingsFollowTest, TheNextRequestFollowsAHomeFolderSettingChangedByAnotherProcess) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and log it on");
    TestUser user("qvstf", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    fs::create_directories(mVolumePath + "/" + user.Name());
    fs::create_directories(mVolumePath + "/Other");
    fs::permissions(mVolumePath, fs::perms::all);
    BringVolumeOnline();
    auto client = Connect();
    ASSERT_TRUE(client->OpenSession().has_value());
    ASSERT_EQ(dsi::LogInWithPassword(*client, "AFP3.1", user.Name(), mPassword), kNoErr);
    const Packet open = Ask(*client, Bytes{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'});
    ASSERT_EQ(open.mErrorCode, kNoErr);
    mVolumeID = U16(open.mPayload, 2);

    // Each state asked for twice, so that the second answer comes from what
    // the server kept.
    for (const bool on : {false, true, false, true}) {
        SetNamedHomes(on);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(GetFileDirParms(*client, "Other"), on ? kObjectNotFound : kNoErr) << "named homes " << on;
            EXPECT_EQ(GetFileDirParms(*client, user.Name()), kNoErr) << "named homes " << on;
        }
    }
    SetNamedHomes(false);
}

}  // namespace
