// Logins over a real DSI connection: guests, cleartext and DHCAST128
// passwords checked by PAM for accounts the test makes, Kerberos tickets
// from a KDC of the test's own, and the login methods the status packet
// offers. After each login the session's commands run as its user: an
// observer of the command path reads the worker thread's file user, group
// and supplementary groups while a command runs and after the worker is
// done with it, when the thread acts for no one (it may keep the user's
// credentials parked for the next command; no other task, and no session
// without a user, ever runs with them). Each
// case has a counter section of its own: failed logons are counted, and a
// logged-in session counts its traffic under its user's instance until it
// ends. Home folders come from the accounts the test makes.
#include "Common/ServiceQVNService.h"
#include "Service/afp/afp_command_observer.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/CKerberos.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "platform/logon.h"
#include "platform/parked_identity.h"
#include "platform/shared_memory.h"
#include "platform/token.h"
#include "tests/support/DHXTestClient.h"
#include "tests/support/Privileges.h"
#include "tests/support/ScratchKDC.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace {

using namespace afptest;

constexpr std::uint8_t kGetSrvrParms = 16;  // gated; answered once past the gate

// Who the calling thread is, as the kernel sees its file accesses.
struct Identity {
    unsigned mFsuid = 0;
    unsigned mFsgid = 0;
    std::vector<unsigned> mGroups;
    bool mHasToken = false;
    bool mParked = false;

    static Identity OfThisThread() {
        Identity identity;
        // -1 is never a valid id: the calls change nothing and answer the
        // current one.
        identity.mFsuid = static_cast<unsigned>(syscall(SYS_setfsuid, -1));
        identity.mFsgid = static_cast<unsigned>(syscall(SYS_setfsgid, -1));
        gid_t groups[256];
        const int count = getgroups(256, groups);
        for (int i = 0; i < count; ++i) {
            identity.mGroups.push_back(static_cast<unsigned>(groups[i]));
        }
        std::sort(identity.mGroups.begin(), identity.mGroups.end());
        identity.mHasToken = static_cast<bool>(GetThreadToken());
        identity.mParked = IsImpersonationParked();
        return identity;
    }
};

// The identities the worker had at each point of each command.
class IdentityObserver : public AFPCommandObserver {
public:
    struct Seen {
        std::uint8_t mCommand;
        bool mDone;
        Identity mIdentity;
    };
    void CommandRunning(DWORD, BYTE command) override { Record(command, false); }
    void CommandDone(DWORD, BYTE command) override { Record(command, true); }

    // The last record for the command at that point, waiting for it (the
    // reply leaves before the worker is done).
    std::optional<Identity> Last(std::uint8_t command, bool done) {
        std::optional<Identity> found;
        WaitForMemoryState([&] {
            std::lock_guard<std::mutex> lock(mLock);
            for (const Seen& seen : mSeen) {
                if (seen.mCommand == command && seen.mDone == done) {
                    found = seen.mIdentity;
                }
            }
            return found.has_value();
        });
        return found;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mLock);
        mSeen.clear();
    }

private:
    void Record(BYTE command, bool done) {
        Identity identity = Identity::OfThisThread();
        std::lock_guard<std::mutex> lock(mLock);
        mSeen.push_back({command, done, std::move(identity)});
    }
    std::mutex mLock;
    std::vector<Seen> mSeen;
};

class LoginDispatchTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        // The login settings read on every use live under the service's key.
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantDSILoginTest", false));
        WriteTestPAMService(mPAM.Path(), "qvnt-dsi-login-test");
        SetLogonPAMService("qvnt-dsi-login-test", mPAM.Path());
        mInstalledObserver = std::make_unique<StInstalled<AFPCommandObserver>>(mObserver);
        mService0 = Identity::OfThisThread();
        // Counters of the test's own, in a section of its root.
        ResetPerformanceManagerForTesting();
        mSectionName = SharedMemoryObjectName("Quorvantv6.0.0.1");
        mOptexName = SharedMemoryObjectName("KPV_Optex_MMF_Quorvant");
        mSection = std::make_unique<PerformanceSharedData>(kPerformanceProductName, kQuorvantPerformanceDefinitions);
        ASSERT_TRUE(GetPerformanceManager().IsEnabled());
        StartServer();
    }
    void TearDown() override {
        // The sessions release their instances before the counters go.
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ResetPerformanceManagerForTesting();
        if (mSection) {
            mSection->SetClearOnClose(true);
            mSection.reset();
        }
        DeleteSharedMemoryObject(mSectionName);
        DeleteSharedMemoryObject(mOptexName);
        AFPServerFixture::TearDown();
        mInstalledObserver.reset();
        SetLogonPAMService("quorvant", "");
        mService.reset();
        ResetServerSettingsToDefaults();
    }

    // The next command runs as the user (uid, group, and the user's groups
    // only), and the worker is the service again after it.
    void ExpectCommandsRunAs(dsi::Client& client, unsigned uid, unsigned gid, const std::string& what) {
        mObserver.Clear();
        std::optional<Packet> reply = client.Command(dsi::AFPCommand(kGetSrvrParms));
        ASSERT_TRUE(reply.has_value()) << what;
        EXPECT_EQ(reply->mErrorCode, kNoErr) << what << ": past the gate";
        const std::optional<Identity> running = mObserver.Last(kGetSrvrParms, false);
        ASSERT_TRUE(running.has_value()) << what;
        EXPECT_EQ(running->mFsuid, uid) << what;
        EXPECT_EQ(running->mFsgid, gid) << what;
        EXPECT_TRUE(running->mHasToken) << what;
        EXPECT_TRUE(std::binary_search(running->mGroups.begin(), running->mGroups.end(), gid)) << what;
        EXPECT_FALSE(std::binary_search(running->mGroups.begin(), running->mGroups.end(), 0u)) << what;
        ExpectServiceAfter(kGetSrvrParms, what);
    }
    // After a command the thread acts for no one: the service's credentials,
    // or the user's parked for the next command of the same user.
    void ExpectServiceAfter(std::uint8_t command, const std::string& what) {
        const std::optional<Identity> after = mObserver.Last(command, true);
        ASSERT_TRUE(after.has_value()) << what;
        EXPECT_FALSE(after->mHasToken) << what;
        if (!after->mParked) {
            EXPECT_EQ(after->mFsuid, mService0.mFsuid) << what << ": after command " << int(command);
            EXPECT_EQ(after->mFsgid, mService0.mFsgid) << what;
            EXPECT_EQ(after->mGroups, mService0.mGroups) << what;
        }
    }
    // The session's token, read from the session list.
    unsigned SessionTokenUid() {
        unsigned uid = 0xFFFFFFFF;
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [&uid](afp_session* session) {
            if (const TokenRef token = session->GetLogin().GetImpersonationToken()) {
                uid = token->mUid;
            }
        });
        LeaveCriticalSection(&list.mLock);
        return uid;
    }
    // Runs `read` on the only session, under the session-list lock.
    template <typename Read>
    void WithSession(Read read) {
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        std::size_t sessions = 0;
        ForEachSession(list, [&](afp_session* session) {
            ++sessions;
            read(*session);
        });
        LeaveCriticalSection(&list.mLock);
        EXPECT_EQ(sessions, 1u);
    }
    // The name of the session's per-user instance as the section shows it
    // to readers, with its slot ("" and -1 without one).
    std::pair<std::string, LONG> SessionInstance() {
        std::pair<std::string, LONG> found{"", -1};
        WithSession([&](afp_session& session) {
            if (const PerformanceInstance* instance = session.GetPerformanceInstance()) {
                found = {Utf16ToUtf8(mSection->GetInstanceName(ePerfObject_Users, instance->GetInstanceNumber())),
                         instance->GetInstanceNumber()};
            }
        });
        return found;
    }
    std::vector<std::string> OfferedMethods(dsi::Client& client) {
        std::optional<Packet> reply = client.Command(dsi::AFPCommand(kGetSrvrInfo, {0}));
        dsi::ServerStatus status;
        std::string why;
        if (!reply.has_value() || reply->mErrorCode != kNoErr || !dsi::ParseServerStatus(reply->mPayload, &status, &why)) {
            ADD_FAILURE() << "FPGetSrvrInfo: " << why;
            return {};
        }
        return status.mUAMs;
    }

    TempRoot mPAM;
    std::unique_ptr<ServiceQVNService> mService;
    IdentityObserver mObserver;
    std::unique_ptr<StInstalled<AFPCommandObserver>> mInstalledObserver;
    Identity mService0;
    std::string mSectionName;
    std::string mOptexName;
    std::unique_ptr<PerformanceSharedData> mSection;
};

TEST_F(LoginDispatchTest, CleartextLoginsAnswerAsTheAccountAllowsAndTheSessionActsAsTheUser) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvdsi", "pw123");
    ASSERT_TRUE(user.Made()) << user.Error();
    TestUser expired("qvexp", "pw456");
    ASSERT_TRUE(expired.Made()) << expired.Error();
    ASSERT_TRUE(expired.Run({"chage", "-d", "0"}));

    // Before any login only the login commands and the server information
    // pass; a continuation without a first step is no login.
    std::unique_ptr<dsi::Client> client = OpenSession();
    const std::pair<Bytes, std::int32_t> before[] = {
        {dsi::AFPCommand(kGetSrvrParms), kUserNotAuth},
        {dsi::AFPCommand(24, {0, 0, 0, 0}), kUserNotAuth},  // FPOpenVol
        {dsi::LoginCont({0, 0}), kUserNotAuth},
        {dsi::LoginRequest("AFP9.9", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("pw123")), -5003},
        {dsi::LoginRequest("AFP3.1", "Magic UAM", "", {}), kBadUAM},
        {dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("pw124")), kUserNotAuth},
        {dsi::AFPCommand(kGetSrvrParms), kUserNotAuth},
    };
    for (const auto& [request, expected] : before) {
        std::optional<Packet> reply = client->Command(request);
        ASSERT_TRUE(reply.has_value()) << int(request[0]);
        EXPECT_EQ(reply->mErrorCode, expected) << int(request[0]);
        EXPECT_TRUE(reply->mPayload.empty()) << int(request[0]);
    }

    // The right password, on the same session. Even with LogPasswords on
    // the log says only that a password was given.
    gServerSettings.mLogPasswords = true;
    mObserver.Clear();
    std::optional<Packet> reply =
        client->Command(dsi::LoginRequest("AFP3.2", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("pw123")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kNoErr);
    EXPECT_TRUE(LogHas("password is (password given, 5 characters)"));
    EXPECT_FALSE(LogHas("pw123"));
    ExpectServiceAfter(kLogin, "the login itself");
    EXPECT_EQ(SessionTokenUid(), user.Uid());
    ExpectCommandsRunAs(*client, user.Uid(), user.Gid(), "cleartext");

    // Logging in again with a wrong password leaves the session logged in
    // as nobody: its commands are refused, not run as the service.
    reply = client->Command(dsi::LoginExtRequest("AFP3.1", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("nope")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kUserNotAuth);
    reply = client->Command(dsi::AFPCommand(kGetSrvrParms));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kUserNotAuth);

    // An expired password completes the login without a token: from then
    // on every command but the logout and the password change is answered
    // "password needs change", even the server information.
    std::unique_ptr<dsi::Client> other = OpenSession();
    reply = other->Command(dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", expired.Name(), dsi::CleartextPassword("pw456")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kNoErr);
    for (const Bytes& request : {dsi::AFPCommand(kGetSrvrParms), dsi::AFPCommand(kGetSrvrInfo, {0})}) {
        reply = other->Command(request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, kPwdNeedsChange) << int(request[0]);
    }
}

// Sessions of two users and one without a user, their commands interleaved
// over the same workers: each command runs as its own session's identity,
// whatever the thread served before (a parked user is never kept for
// another).
TEST_F(LoginDispatchTest, InterleavedSessionsNeverRunAsAnotherSessionsUser) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser first("qvila", "pw-a1");
    TestUser second("qvilb", "pw-b2");
    ASSERT_TRUE(first.Made()) << first.Error();
    ASSERT_TRUE(second.Made()) << second.Error();
    std::unique_ptr<dsi::Client> none = OpenSession();
    MarkAllSessionsLoggedIn();  // no user: acts as the service
    std::unique_ptr<dsi::Client> a = OpenSession();
    ASSERT_EQ(dsi::LogInWithPassword(*a, "AFP3.2", first.Name(), "pw-a1"), kNoErr);
    std::unique_ptr<dsi::Client> b = OpenSession();
    ASSERT_EQ(dsi::LogInWithPassword(*b, "AFP3.2", second.Name(), "pw-b2"), kNoErr);
    for (int round = 0; round < 20; ++round) {
        const std::string what = "round " + std::to_string(round);
        ExpectCommandsRunAs(*a, first.Uid(), first.Gid(), what + " (first user)");
        ExpectCommandsRunAs(*b, second.Uid(), second.Gid(), what + " (second user)");
        mObserver.Clear();
        std::optional<Packet> reply = none->Command(dsi::AFPCommand(kGetSrvrParms));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, kNoErr);
        const std::optional<Identity> running = mObserver.Last(kGetSrvrParms, false);
        ASSERT_TRUE(running.has_value());
        EXPECT_EQ(running->mFsuid, mService0.mFsuid) << what << " (no user)";
        EXPECT_EQ(running->mFsgid, mService0.mFsgid) << what;
        EXPECT_EQ(running->mGroups, mService0.mGroups) << what;
        EXPECT_FALSE(running->mParked) << what;
    }
}

TEST_F(LoginDispatchTest, DHCAST128TakesTwoStepsAndAWrongNonceIsRefused) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvdsx", "secret-dhx");
    ASSERT_TRUE(user.Made()) << user.Error();
    for (unsigned add : {0u, 1u}) {
        mObserver.Clear();
        std::unique_ptr<dsi::Client> client = OpenSession();
        DHXTestClient dhx;
        std::optional<Packet> step =
            client->Command(dsi::LoginRequest("AFP3.1", "DHCAST128", user.Name(), Bytes(dhx.Ma(), dhx.Ma() + 16)));
        ASSERT_TRUE(step.has_value());
        ASSERT_EQ(step->mErrorCode, kAuthContinue);
        ASSERT_EQ(step->mPayload.size(), 50u);  // ID, Mb, encrypted nonce and signature
        dhx.Agree(step->mPayload.data() + 2);
        std::uint8_t nonce[16];
        ASSERT_TRUE(dhx.ReadNonce(step->mPayload.data() + 18, nonce));
        // Waiting for the continuation is not being logged in.
        std::optional<Packet> gated = client->Command(dsi::AFPCommand(kGetSrvrParms));
        ASSERT_TRUE(gated.has_value());
        EXPECT_EQ(gated->mErrorCode, kUserNotAuth);

        std::optional<Packet> done = client->Command(dsi::LoginCont(dhx.LoginBlock(nonce, add, "secret-dhx")));
        ASSERT_TRUE(done.has_value());
        if (add != 1) {
            EXPECT_EQ(done->mErrorCode, kParmErr) << "nonce + " << add;
            gated = client->Command(dsi::AFPCommand(kGetSrvrParms));
            ASSERT_TRUE(gated.has_value());
            EXPECT_EQ(gated->mErrorCode, kUserNotAuth);
            continue;
        }
        EXPECT_EQ(done->mErrorCode, kNoErr);
        EXPECT_TRUE(done->mPayload.empty());
        ExpectServiceAfter(kLoginCont, "DHCAST128 continuation");
        ExpectCommandsRunAs(*client, user.Uid(), user.Gid(), "DHCAST128");
    }
}

TEST_F(LoginDispatchTest, GuestsActAsTheGuestAccount) {
    QVNT_SKIP_UNLESS_ROOT("to act as the guest account");
    std::string folder = QVNT_GUEST_LIBRARY_PATH;
    folder.resize(folder.rfind('/'));
    SetGuestAccountName("nobody");
    BuildAFPGuestToken(folder);
    const TokenRef guest = GetAFPGuestToken();
    ASSERT_TRUE(guest);
    SetAllowGuest(true);
    // A logon message waits for every new session.
    ASSERT_TRUE(SetLoginMsgW(u"Welcome, guests"));
    std::unique_ptr<dsi::Client> client = OpenSession();
    std::optional<Packet> reply = client->Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kNoErr);
    ExpectCommandsRunAs(*client, guest->mUid, guest->mGid, "guest");
    EXPECT_EQ(SessionInstance().first, "Guest");
    // Once logged in with AFP 3 the client hears of the message.
    bool announced = false;
    for (const Packet& request : client->ServerRequests()) {
        announced = announced || (request.mCommand == dsi::kAttention && request.mPayload.size() == 2 &&
                                  request.mPayload[0] == 0x20 && request.mPayload[1] == 0);
    }
    while (!announced) {
        std::optional<Packet> next = client->ReadPacket();
        ASSERT_TRUE(next.has_value()) << "no server-message attention after the login";
        announced = next->mCommand == dsi::kAttention && next->mPayload.size() == 2 && next->mPayload[0] == 0x20 &&
                    next->mPayload[1] == 0;
    }
    SetLoginMsgW(u"");

    // Guests switched off: neither offered nor taken.
    SetAllowGuest(false);
    std::unique_ptr<dsi::Client> refused = OpenSession();
    reply = refused->Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kParmErr);
    const std::vector<std::string> offered = OfferedMethods(*refused);
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "No User Authent"), offered.end());
    ForgetAFPGuestToken();
}

TEST_F(LoginDispatchTest, KerberosTicketsLogInAsTheMappedUserAndUnknownPrincipalsAreRefused) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    if (!ScratchKDC::Available()) {
        GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
    }
    TempRoot kdcRoot;
    ScratchKDC kdc(kdcRoot.Path(), "QVDSI.TEST");
    ASSERT_TRUE(kdc.Started()) << kdc.Error();
    ASSERT_TRUE(kdc.AddService("afpserver/localhost", kdcRoot / "afp.keytab")) << kdc.Error();
    CKerberos::SetServiceKeytab(kdcRoot / "afp.keytab");
    TestUser user("qvdsk", "unix-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    ASSERT_TRUE(kdc.AddPrincipal(user.Name(), "krb-pw")) << kdc.Error();
    ASSERT_TRUE(kdc.AddPrincipal("qvnobodyhere", "krb-pw")) << kdc.Error();

    for (const std::string& principal : {std::string("qvnobodyhere"), user.Name()}) {
        mObserver.Clear();
        std::unique_ptr<dsi::Client> client = OpenSession();
        std::optional<Packet> step = client->Command(dsi::KerberosLoginRequest("AFP3.1", principal, "QVDSI.TEST"));
        ASSERT_TRUE(step.has_value());
        ASSERT_EQ(step->mErrorCode, kAuthContinue);
        ASSERT_EQ(step->mPayload.size(), 2u);
        const Bytes ticket = kdc.StartClient(principal, "krb-pw", "afpserver@localhost");
        ASSERT_FALSE(ticket.empty()) << kdc.Error();
        const auto sessionID = static_cast<std::uint16_t>(step->mPayload[0] << 8 | step->mPayload[1]);
        std::optional<Packet> done = client->Command(dsi::KerberosLoginCont(sessionID, principal, ticket));
        ASSERT_TRUE(done.has_value());
        if (principal != user.Name()) {
            // A principal without a local account is no user of this server.
            EXPECT_EQ(done->mErrorCode, kUserNotAuth);
            EXPECT_TRUE(done->mPayload.empty());
            std::optional<Packet> gated = client->Command(dsi::AFPCommand(kGetSrvrParms));
            ASSERT_TRUE(gated.has_value());
            EXPECT_EQ(gated->mErrorCode, kUserNotAuth);
            ExpectServiceAfter(kLoginCont, "refused Kerberos continuation");
            continue;
        }
        ASSERT_EQ(done->mErrorCode, kNoErr);
        ASSERT_GT(done->mPayload.size(), 2u);
        EXPECT_EQ((static_cast<std::size_t>(done->mPayload[0]) << 8 | done->mPayload[1]) + 2, done->mPayload.size());
        // The reply completes the client's mutual authentication.
        EXPECT_TRUE(kdc.CompleteClient(Bytes(done->mPayload.begin() + 2, done->mPayload.end()))) << kdc.Error();
        ExpectServiceAfter(kLoginCont, "Kerberos continuation");
        ExpectCommandsRunAs(*client, user.Uid(), user.Gid(), "Kerberos");
    }
    CKerberos::SetServiceKeytab("");
}

TEST_F(LoginDispatchTest, TheStatusPacketOffersTheEnabledMethodsAndADisabledOneIsRefused) {
    std::unique_ptr<dsi::Client> client = OpenSession();
    EXPECT_EQ(OfferedMethods(*client),
              (std::vector<std::string>{"Cleartxt Passwrd", "No User Authent", "DHCAST128", "Client Krb v2", "Recon1"}));
    // FPGetAuthMethods answers the same list after the flags it was given.
    std::optional<Packet> methods = client->Command(dsi::AFPCommand(62, {0, 0, 7, 0, 0}));
    ASSERT_TRUE(methods.has_value());
    EXPECT_EQ(methods->mErrorCode, kNoErr);
    ASSERT_GE(methods->mPayload.size(), 3u);
    EXPECT_EQ(methods->mPayload[1], 7);
    EXPECT_EQ(methods->mPayload[2], 5);

    ASSERT_TRUE(SetAllowEncryptedLogin(false));
    ASSERT_TRUE(SetAllowKerberosLogin(false));
    EXPECT_EQ(OfferedMethods(*client), (std::vector<std::string>{"Cleartxt Passwrd", "No User Authent", "Recon1"}));
    DHXTestClient dhx;
    std::optional<Packet> reply =
        client->Command(dsi::LoginRequest("AFP3.1", "DHCAST128", "root", Bytes(dhx.Ma(), dhx.Ma() + 16)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kBadUAM);
    reply = client->Command(dsi::KerberosLoginRequest("AFP3.1", "root", "QVDSI.TEST"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kBadUAM);
    // Without Kerberos, FPGetAuthMethods is a command the server lacks.
    methods = client->Command(dsi::AFPCommand(62, {0, 0, 7, 0, 0}));
    ASSERT_TRUE(methods.has_value());
    EXPECT_EQ(methods->mErrorCode, kCallNotSupported);
    SetAllowEncryptedLogin(true);
    SetAllowKerberosLogin(true);
}

TEST_F(LoginDispatchTest, FailedLoginsAreCountedAndASessionCountsUnderItsUserUntilItEnds) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvperf", "pw-perf");
    ASSERT_TRUE(user.Made()) << user.Error();
    std::unique_ptr<dsi::Client> client = OpenSession();
    // Each refusal, whatever its step, is one failed logon.
    const std::pair<Bytes, std::int32_t> failures[] = {
        {dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("wrong")), kUserNotAuth},
        {dsi::LoginExtRequest("AFP3.1", "Magic UAM", user.Name(), {}), kBadUAM},
        {dsi::LoginRequest("AFP1.0", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("pw-perf")), -5003},
        {dsi::LoginCont({0, 0}), kUserNotAuth},
    };
    for (const auto& [request, expected] : failures) {
        const DWORD before = GetGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
        std::optional<Packet> reply = client->Command(request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, expected);
        EXPECT_TRUE(WaitForMemoryState([&] { return GetGlobalPerformanceCounter32(ePerfCounter_FailedLogons) == before + 1; }))
            << "result " << expected << ": " << GetGlobalPerformanceCounter32(ePerfCounter_FailedLogons) << " after "
            << before;
    }
    EXPECT_EQ(SessionInstance().second, -1) << "no user, no instance";

    const DWORD failed = GetGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
    std::optional<Packet> reply =
        client->Command(dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("pw-perf")));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->mErrorCode, kNoErr);
    EXPECT_EQ(GetGlobalPerformanceCounter32(ePerfCounter_FailedLogons), failed);
    const auto [name, slot] = SessionInstance();
    EXPECT_EQ(name, user.Name());
    ASSERT_GE(slot, 0);
    // The traffic from then on counts under the user, both ways.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->Command(dsi::AFPCommand(kGetSrvrParms)).has_value());
    }
    EXPECT_TRUE(WaitForMemoryState([&] {
        bool counted = false;
        WithSession([&](afp_session& session) {
            PerformanceInstance* instance = session.GetPerformanceInstance();
            counted = instance != nullptr &&
                      instance->GetCounter(ePerfCounter_BytesReceivedPerSec)->GetValue() >= 3 * 16 &&
                      instance->GetCounter(ePerfCounter_BytesTransmittedPerSec)->GetValue() >= 3 * 16;
        });
        return counted;
    }));

    // The session's end frees the slot.
    client.reset();
    ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }));
    EXPECT_EQ(Utf16ToUtf8(mSection->GetInstanceName(ePerfObject_Users, slot)), "");
}

TEST_F(LoginDispatchTest, AScheduledSuspensionThatRefusesLoginsAnswersServerGoingDown) {
    std::unique_ptr<dsi::Client> client = OpenSession();
    GetScheduledSuspend().Schedule(false, u"Down for maintenance at noon");
    const DWORD before = GetGlobalPerformanceCounter32(ePerfCounter_FailedLogons);
    for (const Bytes& request : {dsi::LoginRequest("AFP3.1", "No User Authent", "", {}),
                                 dsi::LoginExtRequest("AFP3.2", "Cleartxt Passwrd", "someone", {})}) {
        std::optional<Packet> reply = client->Command(request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, kServerGoingDown);
        EXPECT_TRUE(reply->mPayload.empty());
    }
    EXPECT_TRUE(LogHas("server is scheduled to shutdown and is no longer accepting new sessions - returning "
                       "afpServerGoingDown"));
    EXPECT_TRUE(WaitForMemoryState([&] { return GetGlobalPerformanceCounter32(ePerfCounter_FailedLogons) == before + 2; }));

    // One that allows logins, or none, lets the login go on to its method.
    for (bool allowed : {true, false}) {
        if (allowed) {
            GetScheduledSuspend().Schedule(true, u"Down at noon; work on until then");
        } else {
            GetScheduledSuspend().Cancel();
        }
        std::optional<Packet> reply = client->Command(dsi::LoginRequest("AFP3.1", "Magic UAM", "", {}));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, kBadUAM) << (allowed ? "allowing logins" : "cancelled");
    }
}

TEST_F(LoginDispatchTest, HomeFoldersAreTheAccountsOwnWhenRightInsideTheVolumeOrNamedAfterTheUser) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and log them on");
    namespace fs = std::filesystem;
    TempRoot volumes;
    const std::string root = volumes.Path() + "/vol";
    const std::string elsewhere = volumes.Path() + "/elsewhere";
    for (const std::string& folder : {root + "/qvhome", root + "/deep/qvhome", elsewhere + "/qvhome"}) {
        fs::create_directories(folder);
    }
    fs::create_directory_symlink(elsewhere + "/qvhome", root + "/linked");
    TestUser inside("qvhin", "pw-in");
    ASSERT_TRUE(inside.Made()) << inside.Error();
    TestUser outside("qvhout", "pw-out");
    ASSERT_TRUE(outside.Made()) << outside.Error();
    ASSERT_TRUE(outside.Run({"usermod", "-d", elsewhere + "/qvhome"}));
    ASSERT_TRUE(SetUseProfileHomeDirectory(true));
    SetDebugThreshold(eDebugCategory_LogonInfo, eDebugLevel_Debug);

    // The home is read at each login; whether it is in the volume depends
    // on the folder it is, not on how its path is spelt.
    struct Case {
        TestUser* mUser;
        std::string mHome;  // "" keeps the account's
        bool mInVolume;
    };
    const Case cases[] = {
        {&inside, root + "/qvhome", true},
        {&inside, root + "/../vol/qvhome", true},
        {&inside, root + "/deep/qvhome", false},
        {&inside, root + "/linked", false},
        {&inside, root + "/missing", false},
        {&outside, "", false},
    };
    const WString volumeRoot = Utf8ToUtf16(root);
    for (const Case& c : cases) {
        if (!c.mHome.empty()) {
            ASSERT_TRUE(c.mUser->Run({"usermod", "-d", c.mHome}));
        }
        std::unique_ptr<dsi::Client> client = OpenSession();
        const std::string password = c.mUser == &inside ? "pw-in" : "pw-out";
        std::optional<Packet> reply = client->Command(
            dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", c.mUser->Name(), dsi::CleartextPassword(password)));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->mErrorCode, kNoErr) << c.mHome;
        WithSession([&](afp_session& session) {
            const std::string expectedHome = c.mHome.empty() ? elsewhere + "/qvhome" : c.mHome;
            EXPECT_EQ(Utf16ToUtf8(session.GetLogin().GetUserHomeDir()), expectedHome);
            WString home;
            EXPECT_EQ(session.GetUserHomeDirectoryInVolume(volumeRoot, &home), c.mInVolume) << expectedHome;
            if (c.mInVolume) {
                EXPECT_EQ(Utf16ToUtf8(home), expectedHome);
            }
        });
        client.reset();
        ASSERT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }));
    }
    EXPECT_TRUE(LogHas("Profile based home directory for user"));

    // Named after the user: the root's child of the account's name, for
    // any account.
    ASSERT_TRUE(SetUseProfileHomeDirectory(false));
    ASSERT_TRUE(SetUseUserNameAsHomeDirectory(true));
    std::unique_ptr<dsi::Client> client = OpenSession();
    std::optional<Packet> reply =
        client->Command(dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", outside.Name(), dsi::CleartextPassword("pw-out")));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->mErrorCode, kNoErr);
    WithSession([&](afp_session& session) {
        WString home;
        EXPECT_TRUE(session.GetUserHomeDirectoryInVolume(volumeRoot + u"/", &home));
        EXPECT_EQ(Utf16ToUtf8(home), root + "/" + outside.Name());
    });
    SetUseUserNameAsHomeDirectory(false);
}

}  // namespace
