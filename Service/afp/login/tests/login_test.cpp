// The login commands over the request bytes a Mac sends, with accounts made
// by the test and checked by PAM, a DHCAST128 client of the tests' own and
// a KDC of the test's own. After each login the calling thread runs as the
// user: its file credentials are the user's, and a file it creates is the
// user's.
#include "Service/afp/login/afp_session_login.h"

#include "Common/ServiceQVNService.h"
#include "Service/afp/login/tests/PAMLoginFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "platform/logon.h"
#include "tests/support/DHXTestClient.h"
#include "tests/support/DSIClient.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScratchKDC.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using Bytes = std::vector<BYTE>;

using dsi::CleartextPassword;

// Drives login sessions with request bytes and checks the result code, the reply data and the
// identity the thread ends up with. Password and DHCAST128 tests make a real account, build a
// request through the dsi helpers and pass it to do_afp_login, then to do_afp_logincont where the
// method takes two steps. A successful login leaves the thread acting as the user, so it must
// revert before the test goes on as itself. Tests that add accounts or act as others are skipped
// without root.
Bytes Login(const std::string& version, const std::string& uam, const std::string& user, const Bytes& data) {
    return dsi::LoginRequest(version, uam, user, data);
}
Bytes LoginExt(const std::string& version, const std::string& uam, const std::string& user, const Bytes& data) {
    return dsi::LoginExtRequest(version, uam, user, data);
}
// Appends a length byte and then the text, so a name may have at most 255 bytes.
void Pascal(Bytes& out, const std::string& text) {
    out.push_back(static_cast<BYTE>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Returns the uid the file system recorded for a file made by this thread, which shows the
// credentials really in force. O_EXCL makes an existing file a failure, and failures give
// 0xFFFFFFFF, so an old file's owner is not mistaken for the answer.
DWORD OwnerOfNewFile(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    if (fd < 0) {
        return 0xFFFFFFFF;
    }
    close(fd);
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_uid : 0xFFFFFFFF;
}

TEST(LoginMethodNamesTest, MatchWithoutRegardToCase) {
    // "DHX" and "Recon12" check that the whole name must match: neither a part of a known name nor
    // a known name with more behind it is accepted.
    const std::pair<std::string, BYTE> cases[] = {
        {"dhcast128", eUAM_DHCAST128}, {"No User Authent", eUAM_NoUserAuthent}, {"RECON1", eUAM_Recon1},
        {"DHX", eUAM_Unknown},         {"Recon12", eUAM_Unknown},               {"", eUAM_Unknown},
    };
    for (const auto& [name, code] : cases) {
        EXPECT_EQ(GetLoginUAMCode(reinterpret_cast<const BYTE*>(name.data()), name.size()), code) << name;
    }
}

class LoginTest : public PAMLoginFixture {
protected:
    LoginTest() : PAMLoginFixture("QuorvantLoginTest", "qvnt-login-test") {}

    // The session runs as the user: its token, the thread's credentials and
    // the owner of a file the thread creates.
    void ExpectActingAs(const afp_session_login& session, const TestUser& user) {
        // A failed ASSERT returns from this helper only, before its RevertToSelf; the fixture's
        // TearDown then reverts the thread.
        ASSERT_TRUE(session.GetImpersonationToken());
        EXPECT_EQ(session.GetImpersonationToken()->mUid, user.Uid());
        ASSERT_TRUE(GetThreadToken());
        EXPECT_EQ(GetThreadToken()->mUid, user.Uid());
        EXPECT_EQ(GetThreadToken()->mGid, user.Gid());
        // The counter gives each call a new name, which OwnerOfNewFile needs. The fixture opened
        // the folder to every account, so the user can create a file there.
        EXPECT_EQ(OwnerOfNewFile(mRoot / ("made-by-" + user.Name() + std::to_string(++mFiles))), user.Uid());
        EXPECT_FALSE(session.IsGuest());
        // The session keeps its token; only the thread goes back, so that what follows in the test
        // runs as the service again.
        RevertToSelf();
    }

    int mFiles = 0;
};

TEST_F(LoginTest, CleartextPasswordsAreCheckedByPAM) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    // mChange is a command run on the account before the login, with the user name appended as its
    // last argument; empty means the account is used as made.
    struct Case {
        const char* mWhat;
        const char* mVersion;
        std::string mSent;
        std::vector<std::string> mChange;
        AFPResult mResult;
        bool mLoggedIn;
        bool mExpired;
    };
    // An expired password and a locked account end differently. After "chage -d 0" the login
    // succeeds and the session is marked expired, while "usermod -L" gives the same afpUserNotAuth
    // as a wrong password.
    const Case cases[] = {
        {"right password", "AFP3.1", "pw123", {}, afpNoErr, true, false},
        {"lower-case version", "afp2.2", "pw123", {}, afpNoErr, true, false},
        {"wrong password", "AFP3.2", "pw124", {}, afpUserNotAuth, false, false},
        {"expired password", "AFP3.1", "pw123", {"chage", "-d", "0"}, afpNoErr, true, true},
        {"locked account", "AFP3.1", "pw123", {"usermod", "-L"}, afpUserNotAuth, false, false},
    };
    for (const Case& c : cases) {
        // Each case makes its own account, so an expiry or a lock from one row cannot affect the
        // next.
        TestUser user("qvclr", "pw123");
        ASSERT_TRUE(user.Made()) << user.Error();
        if (!c.mChange.empty()) {
            std::vector<std::string> command = c.mChange;
            command.push_back(user.Name());
            std::string output;
            ASSERT_EQ(RunProgram(command, &output), 0) << output;
        }
        afp_session_login session(7);
        const Bytes request = Login(c.mVersion, "Cleartxt Passwrd", user.Name(), CleartextPassword(c.mSent));
        const AFPLoginReply reply = session.do_afp_login(request.data(), request.size(), false);
        EXPECT_EQ(reply.mResult, c.mResult) << c.mWhat;
        EXPECT_TRUE(reply.mData.empty()) << c.mWhat;
        EXPECT_EQ(session.IsLoggedIn(), c.mLoggedIn) << c.mWhat;
        EXPECT_EQ(session.HasExpiredPassword(), c.mExpired) << c.mWhat;
        // The method is recorded for refused logins too.
        EXPECT_EQ(session.GetLoginUAM(), eUAM_CleartxtPasswrd);
        if (c.mLoggedIn && !c.mExpired) {
            ExpectActingAs(session, user);
            EXPECT_EQ(session.GetAuthUserName(), Utf8ToUtf16(user.Name()));
        } else {
            // No token: an expired password completes the login without
            // one, and the thread stays the service's own.
            EXPECT_FALSE(session.GetImpersonationToken()) << c.mWhat;
            EXPECT_FALSE(GetThreadToken()) << c.mWhat;
        }
    }
}

TEST_F(LoginTest, AnEightCharacterPasswordHasNoTerminatingNul) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    // The password is exactly eight characters, the full width of the cleartext method's field, so
    // no zero byte marks its end and the reader must stop at the field's length.
    TestUser user("qvclr", "eightch8");
    ASSERT_TRUE(user.Made()) << user.Error();
    afp_session_login session(8);
    // Ext form: a UTF-8 name, the password right after the pad.
    const Bytes request = LoginExt("AFP3.1", "cleartxt passwrd", user.Name(), CleartextPassword("eightch8"));
    EXPECT_EQ(session.do_afp_login(request.data(), request.size(), true).mResult, afpNoErr);
    ExpectActingAs(session, user);
}

TEST_F(LoginTest, DHCAST128LogsInWithTheClientsPasswordAndKeepsItOnlyEncrypted) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvdhx", "secret-dhx");
    ASSERT_TRUE(user.Made()) << user.Error();

    // The client answers with the server's nonce plus this number. Only 1 is right; 0 and 2 are
    // the values on either side of it. Every round has a new session and client, so a refused
    // exchange leaves nothing to the next.
    for (unsigned add : {1u, 0u, 2u}) {
        afp_session_login session(9);
        DHXTestClient client;
        const Bytes first = LoginExt("AFP3.1", "DHCAST128", user.Name(), Bytes(client.Ma(), client.Ma() + 16));
        const AFPLoginReply step = session.do_afp_login(first.data(), first.size(), true);
        ASSERT_EQ(step.mResult, afpAuthContinue);
        ASSERT_EQ(step.mData.size(), 50u);  // ID 1, Mb, the encrypted nonce and signature
        EXPECT_EQ(step.mData[0], 0);
        EXPECT_EQ(step.mData[1], 1);
        // The 50 bytes are 2 of ID, 16 of Mb and 32 encrypted, so Mb starts at offset 2 and the
        // encrypted part at 2 + 16 = 18. Agree has to come first, because reading the nonce
        // depends on the key that Mb completes.
        client.Agree(step.mData.data() + 2);
        BYTE nonce[16];
        ASSERT_TRUE(client.ReadNonce(step.mData.data() + 18, nonce));
        EXPECT_FALSE(session.IsLoggedIn());

        // The command and a pad byte, then the ID 0, 1 that the first reply carried.
        Bytes cont{kAFPLoginContCommand, 0, 0, 1};
        const Bytes block = client.LoginBlock(nonce, add, "secret-dhx");
        cont.insert(cont.end(), block.begin(), block.end());
        const AFPLoginReply done = session.do_afp_logincont(cont.data(), cont.size());
        if (add != 1) {
            // Any nonce but the server's plus one is refused, and the state
            // is gone: the same block again fails too.
            EXPECT_EQ(done.mResult, afpParmErr) << "nonce + " << add;
            EXPECT_FALSE(session.IsLoggedIn());
            EXPECT_FALSE(GetThreadToken());
            EXPECT_EQ(session.do_afp_logincont(cont.data(), cont.size()).mResult, afpParmErr);
            continue;
        }
        ASSERT_EQ(done.mResult, afpNoErr);
        EXPECT_TRUE(done.mData.empty());
        EXPECT_TRUE(session.IsLoggedIn());
        ExpectActingAs(session, user);
        // The session key is MD5 of K; the password is kept encrypted.
        const std::vector<BYTE>& kept = session.GetEncryptedPassword();
        ASSERT_FALSE(kept.empty());
        // Whole 8-byte cipher blocks.
        EXPECT_EQ(kept.size() % 8, 0u);
        const std::string keptText(kept.begin(), kept.end());
        // Looks for "secret" as UTF-16 with the low byte first. The length 12 is given because the
        // search would otherwise stop at the first zero byte; the twelfth byte is the literal's
        // own terminator. The next check looks for the same word in single bytes.
        EXPECT_EQ(keptText.find("s\0e\0c\0r\0e\0t", 0, 12), std::string::npos);
        EXPECT_EQ(keptText.find("secret"), std::string::npos);
    }
}

TEST_F(LoginTest, AWrongDHXPasswordIsRefusedAsABadPassword) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts");
    TestUser user("qvdhx", "right-one");
    ASSERT_TRUE(user.Made()) << user.Error();
    afp_session_login session(10);
    DHXTestClient client;
    const Bytes first = Login("AFP3.1", "DHCAST128", user.Name(), Bytes(client.Ma(), client.Ma() + 16));
    const AFPLoginReply step = session.do_afp_login(first.data(), first.size(), false);
    ASSERT_EQ(step.mResult, afpAuthContinue);
    client.Agree(step.mData.data() + 2);
    BYTE nonce[16];
    ASSERT_TRUE(client.ReadNonce(step.mData.data() + 18, nonce));
    Bytes cont{kAFPLoginContCommand, 0, 0, 1};
    // The nonce is answered correctly, so the exchange itself holds and only the password is
    // wrong. That is why the result is afpUserNotAuth here and not the afpParmErr of a bad nonce.
    const Bytes block = client.LoginBlock(nonce, 1, "wrong-one");
    cont.insert(cont.end(), block.begin(), block.end());
    EXPECT_EQ(session.do_afp_logincont(cont.data(), cont.size()).mResult, afpUserNotAuth);
    EXPECT_FALSE(session.IsLoggedIn());
    // A refused password is not kept, not even encrypted.
    EXPECT_TRUE(session.GetEncryptedPassword().empty());
}

TEST_F(LoginTest, VersionsMethodsAndSwitchedOffMethodsAreRefused) {
    // mExt tells do_afp_login which of the two request layouts to read, so it must agree with the
    // command byte and the helper that built mRequest.
    struct Case {
        const char* mWhat;
        Bytes mRequest;
        bool mExt;
        AFPResult mResult;
    };
    // Both are switched off before the table runs, since the "guests off" and "reconnect off" rows
    // depend on it.
    SetAllowGuest(false);
    gServerSettings.mServerSupportsAFP3Reconnect = false;
    // The refusals differ in code: guests switched off give afpParmErr, reconnection switched off
    // gives afpBadUAM. The truncated row announces a version of 6 bytes and brings 2. The Kerberos
    // row ends with name type 1, a length of 1 and "x".
    const Case cases[] = {
        {"unknown version", Login("AFP9.9", "Cleartxt Passwrd", "x", CleartextPassword("y")), false, afpBadVersNum},
        {"unknown method", Login("AFP3.1", "Magic UAM", "", {}), false, afpBadUAM},
        {"never accepted", Login("AFP3.1", "2-Way Randnum exchange", "", {}), false, afpBadUAM},
        {"reconnect off", LoginExt("AFP3.1", "Recon1", "x", {}), true, afpBadUAM},
        {"guests off", Login("AFP3.1", "No User Authent", "", {}), false, afpParmErr},
        {"truncated", Bytes{kAFPLoginCommand, 6, 'A', 'F'}, false, afpParmErr},
        {"no password", Login("AFP3.1", "Cleartxt Passwrd", "x", {1, 2}), false, afpParmErr},
        {"bad Kerberos name type", Bytes{kAFPLoginExtCommand, 0, 0, 0, 6, 'A', 'F', 'P', '3', '.', '1', 13, 'C', 'l',
                                        'i', 'e', 'n', 't', ' ', 'K', 'r', 'b', ' ', 'v', '2', 1, 1, 'x'},
         true, afpBadUAM},
    };
    for (const Case& c : cases) {
        afp_session_login session(11);
        const AFPLoginReply reply = session.do_afp_login(c.mRequest.data(), c.mRequest.size(), c.mExt);
        EXPECT_EQ(reply.mResult, c.mResult) << c.mWhat;
        EXPECT_FALSE(session.IsLoggedIn()) << c.mWhat;
        // A continuation without a first step is no login either.
        const Bytes cont{kAFPLoginContCommand, 0, 0, 1};
        EXPECT_EQ(session.do_afp_logincont(cont.data(), cont.size()).mResult, afpUserNotAuth) << c.mWhat;
    }

    // Back on, so that Recon1 is the one method left once the others are switched off below.
    gServerSettings.mServerSupportsAFP3Reconnect = true;

    // Switched off means refused, and not offered.
    SetAllowClearTextLogin(false);
    SetAllowEncryptedLogin(false);
    SetAllowKerberosLogin(false);
    afp_session_login session(12);
    Bytes request = Login("AFP3.1", "Cleartxt Passwrd", "root", CleartextPassword("x"));
    // Cleartext switched off is answered with afpParmErr, unlike the other two methods, which give
    // afpBadUAM.
    EXPECT_EQ(session.do_afp_login(request.data(), request.size(), false).mResult, afpParmErr);
    DHXTestClient client;
    request = Login("AFP3.1", "DHCAST128", "root", Bytes(client.Ma(), client.Ma() + 16));
    EXPECT_EQ(session.do_afp_login(request.data(), request.size(), false).mResult, afpBadUAM);
    request = LoginExt("AFP3.1", "Client Krb v2", "root", {});
    EXPECT_EQ(session.do_afp_login(request.data(), request.size(), true).mResult, afpBadUAM);
    Bytes offered;
    afp_session_login::OutputUAMs(&offered);
    // Guests are off here too: only reconnection is left to offer.
    Bytes reconnectOnly{1};
    // The list starts with the number of names, here 1, and each name follows with its own length
    // byte.
    Pascal(reconnectOnly, "Recon1");
    EXPECT_EQ(offered, reconnectOnly);
    const Bytes methods{kAFPGetAuthMethodsCommand, 0, 0, 5};
    // With these methods off, FPGetAuthMethods is answered as not implemented, although OutputUAMs
    // still lists Recon1.
    EXPECT_TRUE(session.do_afp_getauthmethods(methods.data(), methods.size()).mNotImplemented);

    // All on: the fixed order, Recon1 last.
    SetAllowGuest(true);
    SetAllowClearTextLogin(true);
    SetAllowEncryptedLogin(true);
    SetAllowKerberosLogin(true);
    const AFPLoginReply listed = session.do_afp_getauthmethods(methods.data(), methods.size());
    // The first two bytes equal the last two of the request, and the third is the number of names
    // that follow, five here.
    Bytes expected{0, 5, 5};
    for (const char* name : {"Cleartxt Passwrd", "No User Authent", "DHCAST128", "Client Krb v2", "Recon1"}) {
        Pascal(expected, name);
    }
    EXPECT_EQ(listed.mResult, afpNoErr);
    EXPECT_EQ(listed.mData, expected);
}

TEST_F(LoginTest, GuestsActAsTheGuestAccount) {
    QVNT_SKIP_UNLESS_ROOT("to act as the guest account");
    std::string folder = QVNT_GUEST_LIBRARY_PATH;
    // Cuts the path at its last slash, leaving the folder that holds the library: "/a/b/c.so"
    // becomes "/a/b".
    folder.resize(folder.rfind('/'));
    SetGuestAccountName("nobody");
    // The token has to exist before the login, as the end of this test shows: with guests still
    // allowed, the same request is refused once the token is forgotten.
    BuildAFPGuestToken(folder);
    const TokenRef guest = GetAFPGuestToken();
    ASSERT_TRUE(guest);
    SetAllowGuest(true);
    afp_session_login session(13);
    const Bytes request = Login("AFP3.2", "No User Authent", "", {});
    EXPECT_EQ(session.do_afp_login(request.data(), request.size(), false).mResult, afpNoErr);
    EXPECT_TRUE(session.IsLoggedIn());
    EXPECT_TRUE(session.IsGuest());
    // Logs and administrators see "Guest", not the name of the account the guest acts as.
    EXPECT_EQ(session.GetLogAndAdminUserName(), u"Guest");
    ASSERT_TRUE(GetThreadToken());
    EXPECT_EQ(GetThreadToken()->mUid, guest->mUid);
    RevertToSelf();
    ForgetAFPGuestToken();
    // Without the token, guests are refused.
    afp_session_login later(14);
    EXPECT_EQ(later.do_afp_login(request.data(), request.size(), false).mResult, afpParmErr);
}

TEST_F(LoginTest, KerberosLogsInAsTheMappedLocalUser) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    if (!ScratchKDC::Available()) {
        GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
    }
    TempRoot kdcRoot;
    ScratchKDC kdc(kdcRoot.Path(), "QVLOGIN.TEST");
    ASSERT_TRUE(kdc.Started()) << kdc.Error();
    ASSERT_TRUE(kdc.AddService("afpserver/localhost", kdcRoot / "afp.keytab")) << kdc.Error();
    // The keytab holds the key of the service principal just added; it has to be in place before a
    // session is offered a ticket for it.
    CKerberos::SetServiceKeytab(kdcRoot / "afp.keytab");
    // The account's own password differs from the principal's "krb-pw", so the login cannot pass
    // by a password check that happens to match.
    TestUser user("qvkrb", "unix-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    ASSERT_TRUE(kdc.AddPrincipal(user.Name(), "krb-pw")) << kdc.Error();
    // This principal can get a valid ticket but has no account on the machine.
    ASSERT_TRUE(kdc.AddPrincipal("qvstranger", "krb-pw")) << kdc.Error();

    // Both principals pass the first step alike, as neither has shown a ticket yet. The missing
    // account counts only in the continuation.
    for (const std::string& principal : {user.Name(), std::string("qvstranger")}) {
        afp_session_login session(15);
        // The Kerberos form: the user, then the realm, both UTF-8 names.
        const Bytes first = dsi::KerberosLoginRequest("AFP3.1", principal, "QVLOGIN.TEST");
        const AFPLoginReply step = session.do_afp_login(first.data(), first.size(), true);
        ASSERT_EQ(step.mResult, afpAuthContinue);
        // This first reply is the ID alone, with no data behind it.
        ASSERT_EQ(step.mData.size(), 2u);
        // The realm QVLOGIN.TEST is kept as the domain name QVLOGIN, the part before the dot.
        EXPECT_EQ(session.GetAuthDomainName(), u"QVLOGIN");

        const Bytes ticket = kdc.StartClient(principal, "krb-pw", "afpserver@localhost");
        ASSERT_FALSE(ticket.empty()) << kdc.Error();
        // The ID is sent high byte first, so reply bytes 0 and 1 make 0 << 8 | 1 = 1. The
        // continuation must return the same ID.
        const Bytes cont =
            dsi::KerberosLoginCont(static_cast<std::uint16_t>(step.mData[0] << 8 | step.mData[1]), principal, ticket);
        const AFPLoginReply done = session.do_afp_logincont(cont.data(), cont.size());
        if (principal == "qvstranger") {
            // A principal with no local account is refused.
            EXPECT_EQ(done.mResult, afpUserNotAuth);
            EXPECT_FALSE(session.IsLoggedIn());
            EXPECT_FALSE(GetThreadToken());
            continue;
        }
        ASSERT_EQ(done.mResult, afpNoErr);
        ASSERT_GT(done.mData.size(), 2u);
        // The reply opens with a two-byte length, high byte first, that does not count itself:
        // bytes 1 and 2 mean 258 bytes of data in a reply of 260.
        EXPECT_EQ((static_cast<std::size_t>(done.mData[0]) << 8 | done.mData[1]) + 2, done.mData.size());
        EXPECT_TRUE(session.IsLoggedIn());
        ExpectActingAs(session, user);  // and back to the test's own identity
        // The reply completes the client's mutual authentication.
        EXPECT_TRUE(kdc.CompleteClient(Bytes(done.mData.begin() + 2, done.mData.end()))) << kdc.Error();
    }
    // The keytab lies in this test's temporary folder, so later tests must not be left pointing at
    // it.
    CKerberos::SetServiceKeytab("");
}

}  // namespace
