// The guest logon library, loaded by path as the service loads it: the
// guest account's credentials, a short work buffer refused, root refused;
// and the service's side: a missing library leaves no guest token and says
// so in the event log.
#include "guest/qvntguest.h"

#include "Common/tests/LogFixture.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "platform/library.h"
#include "tests/support/EventReads.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstring>
#include <vector>

namespace {

class GuestLibraryTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        mLibrary = LoadLibraryByPath(QVNT_GUEST_LIBRARY_PATH);
        ASSERT_NE(mLibrary, nullptr) << GetLibraryLoadError();
        mCreate = reinterpret_cast<CreateGuestTokenFunction>(GetProcAddress(mLibrary, "CreateGuestToken"));
        ASSERT_NE(mCreate, nullptr);
    }
    void TearDown() override {
        FreeLibrary(mLibrary);
        LogFixture::TearDown();
    }

    uint32_t Create(const char* account, std::vector<unsigned char>& work, void** token) {
        QVNTGuestRequest request{};
        request.messageType = QVNT_GUEST_REQUEST;
        std::strncpy(request.account, account, sizeof request.account - 1);
        std::memcpy(work.data(), &request, std::min(sizeof request, work.size()));
        return mCreate(token, work.data(), static_cast<uint32_t>(work.size()));
    }

    HMODULE mLibrary = nullptr;
    CreateGuestTokenFunction mCreate = nullptr;
};

TEST_F(GuestLibraryTest, YieldsTheGuestAccountsCredentials) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::vector<unsigned char> work(16384);
    void* token = reinterpret_cast<void*>(1);
    ASSERT_EQ(Create("nobody", work, &token), QVNT_GUEST_STATUS_SUCCESS);
    ASSERT_EQ(token, work.data());
    QVNTGuestToken result;
    std::memcpy(&result, token, sizeof result);
    EXPECT_EQ(result.version, QVNT_GUEST_TOKEN_VERSION);
    EXPECT_EQ(result.uid, nobody->pw_uid);
    EXPECT_EQ(result.gid, nobody->pw_gid);
    EXPECT_STREQ(result.account, "nobody");
    ASSERT_GE(result.groupCount, 1u);
    EXPECT_EQ(result.groups[0], nobody->pw_gid);
}

TEST_F(GuestLibraryTest, RefusesAShortBufferRootAndStrangers) {
    std::vector<unsigned char> shortBuffer(QVNT_GUEST_MIN_WORK_BUFFER - 1);
    void* token = reinterpret_cast<void*>(1);
    EXPECT_EQ(Create("nobody", shortBuffer, &token), QVNT_GUEST_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(token, nullptr);
    std::vector<unsigned char> work(16384);
    token = reinterpret_cast<void*>(1);
    EXPECT_EQ(Create("root", work, &token), QVNT_GUEST_STATUS_ACCOUNT_RESTRICTION);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(Create("no-such-guest-account", work, &token), QVNT_GUEST_STATUS_NO_SUCH_USER);
    EXPECT_EQ(Create("", work, &token), QVNT_GUEST_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mCreate(nullptr, work.data(), 16384), QVNT_GUEST_STATUS_INVALID_PARAMETER);
}

TEST_F(GuestLibraryTest, TheServiceKeepsTheTokenOrSaysWhyNot) {
    std::string folder = QVNT_GUEST_LIBRARY_PATH;
    folder.resize(folder.rfind('/'));
    SetGuestAccountName("nobody");
    BuildAFPGuestToken(folder);
    const TokenRef token = GetAFPGuestToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->mUid, getpwnam("nobody")->pw_uid);

    // No library in the folder: no guest token, and the event log says so.
    BuildAFPGuestToken(mRoot->Path());
    EXPECT_FALSE(GetAFPGuestToken());
    bool said = false;
    for (const std::string& text : ReadEventTexts()) {
        said = said || text.find("Guest access will not be available because Quorvant failed to create an "
                                 "anonymous logon token (126).") != std::string::npos;
    }
    EXPECT_TRUE(said);
}

}  // namespace
