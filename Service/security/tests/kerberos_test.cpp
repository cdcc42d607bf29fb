// The Kerberos server context against a KDC of the test's own: a client
// token made with gss_init_sec_context is accepted with the service's
// keytab and its principal acts as the local account of the same name.
#include "Service/security/CKerberos.h"

#include "tests/support/Privileges.h"
#include "tests/support/ScratchKDC.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs the server half of a GSS handshake against a scratch realm that SetUp starts afresh for
// each fixture test. ScratchKDC plays the client: StartClient makes the first token, CKerberos
// consumes it, and CompleteClient and Unwrap then judge the reply and the sealed data. The calls
// on CKerberos go in a fixed order: credentials, ticket in, server context, and only then the
// reply, the account token and encryption. The keytab path and the thread's impersonation outlive
// a CKerberos object, so TearDown resets both.
class KerberosTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp with mKDC still null. The test body is then not run, but
        // TearDown is, so it must cope with a null mKDC.
        if (!ScratchKDC::Available()) {
            GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
        }
        mKDC = std::make_unique<ScratchKDC>(mRoot.Path(), "QVTEST.LAN");
        ASSERT_TRUE(mKDC->Started()) << mKDC->Error();
        ASSERT_TRUE(mKDC->AddService("afpserver/localhost", mRoot / "afp.keytab")) << mKDC->Error();
        CKerberos::SetServiceKeytab(mRoot / "afp.keytab");
    }
    void TearDown() override {
        // An ASSERT that fails returns from the body at once, perhaps while the thread still acts
        // as the test account. Reverting here keeps that identity out of the next test.
        RevertToSelf();
        CKerberos::SetServiceKeytab("");
        mKDC.reset();
    }

    // The host-based form service@host names the same service as the principal afpserver/localhost
    // from SetUp. An empty result means the client could not make a token.
    std::vector<BYTE> ClientToken(const std::string& principal, const std::string& password) {
        return mKDC->StartClient(principal, password, "afpserver@localhost");
    }

    TempRoot mRoot;
    // Declared after mRoot, so it is destroyed first, while the folder that holds its files still
    // exists.
    std::unique_ptr<ScratchKDC> mKDC;
};

TEST_F(KerberosTest, APrincipalLogsInAsTheLocalAccountOfItsName) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and impersonate them");
    // The local password differs from the principal's, so the login can rest only on the ticket.
    TestUser user("qvkrb", "local only");
    ASSERT_TRUE(user.Made()) << user.Error();
    ASSERT_TRUE(mKDC->AddPrincipal(user.Name(), "ticket-pw")) << mKDC->Error();
    const std::vector<BYTE> token = ClientToken(user.Name(), "ticket-pw");
    ASSERT_FALSE(token.empty()) << mKDC->Error();

    CKerberos kerberos;
    ASSERT_TRUE(kerberos.AcquireCredentials());
    ASSERT_TRUE(kerberos.SetTicketIn(token.data(), token.size()));
    ASSERT_TRUE(kerberos.GenerateServerContext());
    EXPECT_EQ(kerberos.GetClientPrincipal(), user.Name() + "@QVTEST.LAN");

    // The reply: a 16-bit length and the token, which completes the
    // client's mutual authentication.
    std::vector<BYTE> reply(CKerberos::kMaxTokenSize + 2);
    std::size_t replyLength = 0;
    ASSERT_TRUE(kerberos.GetTicketOut(reply.data(), reply.size(), &replyLength));
    ASSERT_GT(replyLength, 2u);
    // The length is big-endian and leaves out its own two bytes: 0x01 0x2C would mean a 300-byte
    // token and a replyLength of 302.
    EXPECT_EQ((static_cast<std::size_t>(reply[0]) << 8 | reply[1]) + 2, replyLength);
    EXPECT_TRUE(mKDC->CompleteClient(std::vector<BYTE>(reply.begin() + 2, reply.begin() + replyLength)));

    TokenRef account;
    ASSERT_TRUE(kerberos.GetSecurityToken(&account));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->mUid, user.Uid());
    EXPECT_EQ(account->mGid, user.Gid());
    // The thread acts as the account until the caller reverts.
    ASSERT_TRUE(GetThreadToken());
    EXPECT_EQ(GetThreadToken()->mUid, user.Uid());
    RevertToSelf();

    // Data sealed for the client opens under the client's context.
    const BYTE sessionKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<BYTE> sealed(1024);
    std::size_t sealedLength = 0;
    ASSERT_TRUE(kerberos.Encrypt(sessionKey, sizeof(sessionKey), sealed.data(), sealed.size(), &sealedLength));
    // Without the trim, the unused zeros of the 1024-byte buffer would reach Unwrap as part of the
    // token.
    sealed.resize(sealedLength);
    std::vector<BYTE> opened;
    ASSERT_TRUE(mKDC->Unwrap(sealed, &opened));
    EXPECT_EQ(opened, std::vector<BYTE>(sessionKey, sessionKey + 16));
}

TEST_F(KerberosTest, APrincipalWithoutALocalAccountIsRefused) {
    ASSERT_TRUE(mKDC->AddPrincipal("qvnolocalaccount", "pw")) << mKDC->Error();
    const std::vector<BYTE> token = ClientToken("qvnolocalaccount", "pw");
    ASSERT_FALSE(token.empty()) << mKDC->Error();
    CKerberos kerberos;
    ASSERT_TRUE(kerberos.AcquireCredentials());
    kerberos.SetTicketIn(token.data(), token.size());
    ASSERT_TRUE(kerberos.GenerateServerContext());  // the ticket itself is good
    TokenRef account;
    // A refusal must leave neither a token in the out parameter nor an impersonation on the
    // thread.
    EXPECT_FALSE(kerberos.GetSecurityToken(&account));
    EXPECT_FALSE(account);
    EXPECT_FALSE(GetThreadToken());
}

TEST_F(KerberosTest, BadTicketsAndMissingContextsFail) {
    CKerberos kerberos;
    TokenRef account;
    EXPECT_FALSE(kerberos.GetSecurityToken(&account));  // no context yet
    std::size_t length = 0;
    std::vector<BYTE> reply(16);
    EXPECT_FALSE(kerberos.GetTicketOut(reply.data(), reply.size(), &length));
    ASSERT_TRUE(kerberos.AcquireCredentials());
    const std::vector<BYTE> garbage = {0x60, 0x10, 0x06, 0x09, 1, 2, 3, 4, 5};
    kerberos.SetTicketIn(garbage.data(), garbage.size());
    EXPECT_FALSE(kerberos.GenerateServerContext());
    EXPECT_FALSE(kerberos.GetSecurityToken(&account));

    // A token meant for another service is refused: the keytab has no key.
    ASSERT_TRUE(mKDC->AddService("afpserver/otherhost", mRoot / "other.keytab")) << mKDC->Error();
    ASSERT_TRUE(mKDC->AddPrincipal("qvsomeone", "pw")) << mKDC->Error();
    // The KDC knows this service and issues the ticket, but its key went to other.keytab, while
    // the server still reads afp.keytab.
    const std::vector<BYTE> token = mKDC->StartClient("qvsomeone", "pw", "afpserver@otherhost");
    ASSERT_FALSE(token.empty()) << mKDC->Error();
    CKerberos other;
    ASSERT_TRUE(other.AcquireCredentials());
    other.SetTicketIn(token.data(), token.size());
    EXPECT_FALSE(other.GenerateServerContext());
}

TEST(KerberosToken, TheErrorCodeIsReadOnlyInsideTheToken) {
    std::vector<BYTE> token(59, 0);
    EXPECT_EQ(CKerberos::KerberosErrorCodeInToken(token), -1);
    // With 59 bytes the answer is -1; one more byte puts 37 at index 59, and 37 comes back.
    token.push_back(37);
    EXPECT_EQ(CKerberos::KerberosErrorCodeInToken(token), 37);
    for (long code : {11L, 24L, 32L, 33L, 37L}) {
        EXPECT_TRUE(CKerberos::IsClockSkewCode(code)) << code;
    }
    EXPECT_FALSE(CKerberos::IsClockSkewCode(6));
}

}  // namespace
