// Reconnects over real connections with accounts the test makes: a client
// takes a session token, loses its connection, logs in again and has the
// old session handed over (the same fork reference numbers read and write
// the same files); a token of another user's session is refused; the
// Recon1 method logs in with a fresh credential and refuses an altered or
// expired one, and a credential without a password takes over the waiting
// session's logon unless the account may no longer log on. After a
// Kerberos login the session key comes sealed under the client's context,
// and a credential's embedded ticket is refused as a replay. The client's
// side of the cryptography is written here from the record layouts with
// OpenSSL, sharing nothing with the server's code.
#include "Service/afp/tests/VolumeSessionFixture.h"

#include "Service/foundation/cipher/ReconnectEncryption.h"
#include "Service/afp/login/reconnect_server_keys.h"
#include "Service/foundation/Performance/PerformanceCounter32.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/security/CKerberos.h"
#include "platform/logon.h"
#include "platform/shared_memory.h"
#include "tests/support/DHXTestClient.h"
#include "tests/support/Privileges.h"
#include "tests/support/ScratchKDC.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <sys/stat.h>

namespace {

using namespace afptest;

// CAST5-CBC with the server's fixed vector, whole blocks.
Bytes Cast5(bool encrypt, const BYTE key[16], const Bytes& in) {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)fallback;
    BYTE iv[8];
    ReconnectEncryption::BuildInitialisationVector(iv);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "CAST5-CBC", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 8);
    int written = 0;
    int last = 0;
    EXPECT_EQ(EVP_CipherInit_ex2(context, cipher, key, iv, encrypt ? 1 : 0, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_CipherUpdate(context, out.data(), &written, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(context, out.data() + written, &last), 1);
    out.resize(static_cast<std::size_t>(written + last));
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    return out;
}

Bytes MD5(const Bytes& data) {
    Bytes out(16);
    unsigned int size = 16;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_md5(), nullptr);
    return out;
}

Bytes SeedHash(const Bytes& seed, int n) {
    Bytes hash = MD5(seed);
    for (int i = 1; i < n; ++i) {
        hash = MD5(hash);
    }
    return hash;
}

// Whether `value` names the session: the token FPGetSessionToken gave, or
// the ID a reconnect credential carries.
inline bool Names(const afp_session& session, std::uint32_t value) {
    return session.GetSessionToken() == value || session.GetSessionID() == value;
}

// What the client keeps from FPGetSessionToken's Recon1 reply.
struct Recon1Credential {
    Bytes mSeed;  // 8 big-endian bytes
    std::uint32_t mMaxTimesToHash = 0;
    std::uint32_t mExpiration = 0;
    Bytes mCredential;
    std::uint32_t mSessionID = 0;  // of the session that issued it
};

// The client's Recon1 first step: signature, seed hash, n, the nonce and
// the credential.
Bytes Recon1Data(const Recon1Credential& credential, int n, const Bytes& clientNonce, Bytes* hashKey) {
    *hashKey = SeedHash(credential.mSeed, n - 1);
    Bytes rest = SeedHash(credential.mSeed, n);
    PutU32(rest, static_cast<std::uint32_t>(n));
    PutU32(rest, 0);
    Append(rest, Cast5(true, hashKey->data(), clientNonce));
    Append(rest, credential.mCredential);
    Bytes signature(16);
    unsigned int size = 16;
    HMAC(EVP_md5(), credential.mSeed.data(), 8, rest.data(), rest.size(), signature.data(), &size);
    Append(signature, rest);
    return signature;
}

class ReconnectTest : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        WriteTestPAMService(mPAM.Path(), "qvnt-reconnect-test");
        SetLogonPAMService("qvnt-reconnect-test", mPAM.Path());
        ResetReconnectServerKeysForTesting();
        chmod(mRoot->Path().c_str(), 0777);
        chmod(mVolumePath.c_str(), 0777);
        // Counters of the test's own: each user session counts its forks.
        ResetPerformanceManagerForTesting();
        mSectionName = SharedMemoryObjectName("Quorvantv6.0.0.1");
        mOptexName = SharedMemoryObjectName("KPV_Optex_MMF_Quorvant");
        mSection = std::make_unique<PerformanceSharedData>(kPerformanceProductName, kQuorvantPerformanceDefinitions);
        ASSERT_TRUE(GetPerformanceManager().IsEnabled());
    }
    void TearDown() override {
        // Sessions and volumes release their instances before the counters go.
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        ShutdownAllVolumes();
        ResetPerformanceManagerForTesting();
        if (mSection) {
            mSection->SetClearOnClose(true);
            mSection.reset();
        }
        DeleteSharedMemoryObject(mSectionName);
        DeleteSharedMemoryObject(mOptexName);
        VolumeSessionFixture::TearDown();
        SetLogonPAMService("quorvant", "");
        ResetReconnectServerKeysForTesting();
        CKerberos::SetServiceKeytab("");
        mKDC.reset();
    }

    // A counter of the session's per-user instance (-1 without one).
    static LONG UserCounter(std::uint32_t sessionID, DWORD counter) {
        LONG value = -1;
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [&](afp_session* session) {
            if (Names(*session, sessionID) && session->GetPerformanceInstance() != nullptr) {
                if (PerformanceCounter32* found = session->GetPerformanceInstance()->GetCounter(counter)) {
                    value = static_cast<LONG>(found->GetValue());
                }
            }
        });
        LeaveCriticalSection(&list.mLock);
        return value;
    }

    void MakeSharedFile(const std::string& name, const std::string& text) {
        MakeFile(name, 0);
        std::ofstream(mVolumePath + "/" + name, std::ios::binary) << text;
        chmod((mVolumePath + "/" + name).c_str(), 0666);
    }

    std::unique_ptr<dsi::Client> LoginCleartext(const TestUser& user, const std::string& password) {
        auto client = OpenSession();
        EXPECT_EQ(dsi::LogInWithPassword(*client, "AFP3.1", user.Name(), password), kNoErr) << user.Name();
        return client;
    }
    // A DHCAST128 login (the server keeps the password for credentials);
    // the session key through `sessionKey`.
    std::unique_ptr<dsi::Client> LoginDHX(const TestUser& user, const std::string& password, Bytes* sessionKey) {
        auto client = OpenSession();
        DHXTestClient dhx;
        EXPECT_EQ(LogInWithDHCAST128(*client, dhx, "AFP3.1", user.Name(), password), kNoErr) << user.Name();
        *sessionKey = MD5(Bytes(dhx.Key(), dhx.Key() + 16));
        return client;
    }
    std::uint16_t OpenData(dsi::Client& client) {
        const Packet reply = Ask(client, Bytes{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'});
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        return reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
    }
    std::uint16_t OpenFork(dsi::Client& client, std::uint16_t volume, const std::string& name) {
        Bytes request{kOpenFork, 0};
        PutU16(request, volume);
        PutU32(request, 2);
        PutU16(request, 0);
        PutU16(request, 0x0003);  // read and write
        Append(request, LongNamePath(name));
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr) << name;
        return reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
    }
    static std::string Read(dsi::Client& client, std::uint16_t fork, std::size_t count) {
        Bytes request{kReadExt, 0};
        PutU16(request, fork);
        PutU32(request, 0);
        PutU32(request, 0);
        PutU32(request, 0);
        PutU32(request, static_cast<std::uint32_t>(count));
        const Packet reply = Ask(client, request);
        EXPECT_TRUE(reply.mErrorCode == kNoErr || reply.mErrorCode == -5009) << reply.mErrorCode;
        return std::string(reply.mPayload.begin(), reply.mPayload.end());
    }
    static std::int32_t Write(dsi::Client& client, std::uint16_t fork, const std::string& text) {
        Bytes request{kWriteExt, 0};
        PutU16(request, fork);
        PutU32(request, 0);
        PutU32(request, 0);
        PutU32(request, 0);
        PutU32(request, static_cast<std::uint32_t>(text.size()));
        std::optional<Packet> reply = client.Write(request, Bytes(text.begin(), text.end()));
        return reply.has_value() ? reply->mErrorCode : 1;
    }
    // FPGetSessionToken type 3 (login with timestamp and ID); the session ID.
    static std::uint32_t TakeToken(dsi::Client& client, const std::string& id, std::uint32_t timestamp) {
        Bytes request{kGetSessionToken, 0, 0, 3};
        PutU32(request, static_cast<std::uint32_t>(id.size()));
        PutU32(request, timestamp);
        request.insert(request.end(), id.begin(), id.end());
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        EXPECT_EQ(reply.mPayload.size(), 8u);
        if (reply.mPayload.size() != 8) {
            return 0;
        }
        EXPECT_EQ(U32(reply.mPayload, 0), 4u);
        return U32(reply.mPayload, 4);
    }
    static Packet DisconnectOld(dsi::Client& client, const Bytes& token) {
        Bytes request{kDisconnectOldSession, 0, 0, 0};
        PutU32(request, static_cast<std::uint32_t>(token.size()));
        Append(request, token);
        return Ask(client, request);
    }
    // FPGetSessionToken type 5 under the session key: the credential the
    // payload carries, checked field by field.
    Recon1Credential TakeRecon1Credential(dsi::Client& client, const Bytes& sessionKey, const std::string& id) {
        Recon1Credential out;
        Bytes block;
        PutU32(block, static_cast<std::uint32_t>(GetLocalUNIXTime()));
        block.insert(block.end(), id.begin(), id.end());
        const std::size_t d = block.size();
        block.resize((d + 7) / 8 * 8, 0);
        Bytes request{kGetSessionToken, 0, 0, 5};
        PutU32(request, static_cast<std::uint32_t>(d));
        PutU32(request, 77);
        Append(request, Cast5(true, sessionKey.data(), block));
        const Packet reply = Ask(client, request);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        if (reply.mPayload.size() < 4 + 32) {
            ADD_FAILURE() << "short Recon1 reply";
            return out;
        }
        const std::uint32_t length = U32(reply.mPayload, 0);
        EXPECT_EQ(length + 4, reply.mPayload.size());
        const Bytes payload = Cast5(false, sessionKey.data(), Bytes(reply.mPayload.begin() + 4, reply.mPayload.end()));
        out.mSeed.assign(payload.begin() + 8, payload.begin() + 16);
        out.mMaxTimesToHash = U32(payload, 16);
        out.mExpiration = U32(payload, 20);
        const std::uint32_t size = U32(payload, 24);
        EXPECT_EQ(size % 8, 0u);
        // Opened under a wrong key the sizes are noise.
        if (RoundUp8(28 + std::size_t{size}) != payload.size()) {
            ADD_FAILURE() << "the payload does not open under the session key";
            return out;
        }
        out.mSessionID = U32(payload, 0);
        out.mCredential.assign(payload.begin() + 28, payload.begin() + 28 + size);
        return out;
    }
    static std::size_t RoundUp8(std::size_t n) { return (n + 7) / 8 * 8; }

    // The Recon1 login through both steps; the last result.
    std::int32_t Recon1Login(dsi::Client& client, const TestUser& user, const Recon1Credential& credential,
                             bool alterLoginCont = false) {
        Bytes clientNonce(16);
        RAND_bytes(clientNonce.data(), 16);
        Bytes hashKey;
        const Bytes data = Recon1Data(credential, static_cast<int>(credential.mMaxTimesToHash) - 1, clientNonce, &hashKey);
        const Packet step = Ask(client, dsi::LoginExtRequest("AFP3.1", "Recon1", user.Name(), data));
        if (step.mErrorCode != kAuthContinue) {
            return step.mErrorCode;
        }
        EXPECT_EQ(step.mPayload.size(), 34u);
        EXPECT_EQ(U16(step.mPayload, 0), 1);
        const Bytes challenge = Cast5(false, hashKey.data(), Bytes(step.mPayload.begin() + 2, step.mPayload.end()));
        EXPECT_EQ(Bytes(challenge.begin() + 16, challenge.end()), MD5(clientNonce));
        Bytes answer = MD5(Bytes(challenge.begin(), challenge.begin() + 16));
        if (alterLoginCont) {
            answer[5] ^= 1;
        }
        Bytes cont{kLoginCont, 0, 0, 1};
        Append(cont, Cast5(true, hashKey.data(), answer));
        return Ask(client, cont).mErrorCode;
    }

    // A realm whose service keytab the server reads, with `user` as a
    // principal (password "krb-pw"); null with the failure recorded.
    ScratchKDC* StartRealm(const TestUser& user) {
        mKDC = std::make_unique<ScratchKDC>(mKDCRoot.Path(), "QVRECON.TEST");
        if (!mKDC->Started() || !mKDC->AddService("afpserver/localhost", mKDCRoot / "afp.keytab") ||
            !mKDC->AddPrincipal(user.Name(), "krb-pw")) {
            ADD_FAILURE() << mKDC->Error();
            return nullptr;
        }
        CKerberos::SetServiceKeytab(mKDCRoot / "afp.keytab");
        return mKDC.get();
    }
    // A Kerberos login of `user` (a principal of the realm with the
    // password "krb-pw"); the client's side of the context stays in `kdc`
    // for opening what the server seals.
    std::unique_ptr<dsi::Client> LoginKerberos(ScratchKDC& kdc, const TestUser& user) {
        auto client = OpenSession();
        const Packet step = Ask(*client, dsi::KerberosLoginRequest("AFP3.1", user.Name(), kdc.Realm()));
        EXPECT_EQ(step.mErrorCode, kAuthContinue);
        if (step.mPayload.size() != 2) {
            ADD_FAILURE() << "Kerberos first step";
            return client;
        }
        const Bytes ticket = kdc.StartClient(user.Name(), "krb-pw", "afpserver@localhost");
        EXPECT_FALSE(ticket.empty()) << kdc.Error();
        const Packet done = Ask(*client, dsi::KerberosLoginCont(U16(step.mPayload, 0), user.Name(), ticket));
        EXPECT_EQ(done.mErrorCode, kNoErr);
        if (done.mPayload.size() > 2) {
            EXPECT_TRUE(kdc.CompleteClient(Bytes(done.mPayload.begin() + 2, done.mPayload.end()))) << kdc.Error();
        }
        mLastTicket = ticket;
        return client;
    }
    // FPGetSessionToken type 8: the 16 bytes the server sealed, opened with
    // the client's context (empty when anything fails).
    static Bytes KerberosSessionKeySeed(dsi::Client& client, ScratchKDC& kdc) {
        const Packet reply = Ask(client, Bytes{kGetSessionToken, 0, 0, 8});
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        if (reply.mPayload.size() < 4) {
            ADD_FAILURE() << "short type 8 reply";
            return {};
        }
        const std::uint32_t length = U32(reply.mPayload, 0);
        EXPECT_EQ(length + 4, reply.mPayload.size());
        EXPECT_LE(length, 512u);
        Bytes seed;
        EXPECT_TRUE(kdc.Unwrap(Bytes(reply.mPayload.begin() + 4, reply.mPayload.end()), &seed))
            << "not sealed with confidentiality under the client's context";
        EXPECT_EQ(seed.size(), 16u);
        return seed;
    }

    static DWORD StatusOf(std::uint32_t sessionID) {
        DWORD status = 0xFFFFFFFF;
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [&](afp_session* session) {
            if (Names(*session, sessionID)) {
                status = session->GetStatus();
            }
        });
        LeaveCriticalSection(&list.mLock);
        return status;
    }
    static bool SessionExists(std::uint32_t sessionID) { return StatusOf(sessionID) != 0xFFFFFFFF; }

    TempRoot mPAM;
    TempRoot mKDCRoot;
    std::unique_ptr<ScratchKDC> mKDC;
    Bytes mLastTicket;  // the client's token of the last Kerberos login
    std::string mSectionName;
    std::string mOptexName;
    std::unique_ptr<PerformanceSharedData> mSection;
};

TEST_F(ReconnectTest, AHandedOverSessionKeepsItsForkReferenceNumbers) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvrec", "pw-rec1");
    ASSERT_TRUE(user.Made()) << user.Error();
    BringVolumeOnline();
    MakeSharedFile("a.txt", "alpha");
    MakeSharedFile("b.txt", "bravo");

    auto first = LoginCleartext(user, "pw-rec1");
    const std::uint16_t volume = OpenData(*first);
    const std::uint16_t a = OpenFork(*first, volume, "a.txt");
    const std::uint16_t b = OpenFork(*first, volume, "b.txt");
    ASSERT_EQ(a, 256);
    ASSERT_EQ(b, 257);
    ASSERT_EQ(Write(*first, a, "ALPHA"), kNoErr);
    const std::uint32_t oldID = TakeToken(*first, "client-0123456789", 1000);
    EXPECT_EQ(UserCounter(oldID, ePerfCounter_OpenForks), 2);

    // The connection breaks: the session waits for its user with its
    // volume and forks.
    first->Close();
    ASSERT_TRUE(WaitForMemoryState([&] { return StatusOf(oldID) == kSessionStatus_WaitingForReconnect; }));

    auto second = LoginCleartext(user, "pw-rec1");
    // Refused forms first: a token of a wrong size, and this very session.
    const std::uint32_t newID = TakeToken(*second, "", 0);
    EXPECT_EQ(DisconnectOld(*second, {0, 0, 0, 1, 2}).mErrorCode, kParmErr);
    Bytes self;
    PutU32(self, newID);
    EXPECT_EQ(DisconnectOld(*second, self).mErrorCode, kSessClosed);
    // The old session's 8-byte token (only the first 4 bytes count).
    Bytes token;
    PutU32(token, oldID);
    PutU32(token, 0xDEADBEEF);
    const Packet handOver = DisconnectOld(*second, token);
    EXPECT_EQ(handOver.mErrorCode, kNoErr);
    EXPECT_TRUE(handOver.mPayload.empty());
    EXPECT_TRUE(WaitForMemoryState([&] { return !SessionExists(oldID); }));
    // The per-user count of open forks came along with them.
    EXPECT_EQ(UserCounter(newID, ePerfCounter_OpenForks), 2);

    // The same numbers, the same files; the volume is open here too.
    EXPECT_EQ(Read(*second, a, 5), "ALPHA");
    EXPECT_EQ(Read(*second, b, 5), "bravo");
    EXPECT_EQ(Write(*second, b, "BRAVO"), kNoErr);
    EXPECT_EQ(ReadDisk("b.txt"), "BRAVO");
    Bytes parms{kGetVolParms, 0};
    PutU16(parms, volume);
    PutU16(parms, 0x0020);
    EXPECT_EQ(Ask(*second, parms).mErrorCode, kNoErr);
    // Nothing is left to hand over a second time.
    EXPECT_EQ(DisconnectOld(*second, token).mErrorCode, kSessClosed);
    EXPECT_TRUE(LogHas("found old session"));
}

TEST_F(ReconnectTest, ATokenOfAnotherUsersSessionIsRefused) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser alice("qvrea", "pw-alice");
    ASSERT_TRUE(alice.Made()) << alice.Error();
    TestUser mallory("qvrem", "pw-mall");
    ASSERT_TRUE(mallory.Made()) << mallory.Error();
    BringVolumeOnline();
    MakeSharedFile("mine.txt", "secret");

    auto victim = LoginCleartext(alice, "pw-alice");
    const std::uint16_t volume = OpenData(*victim);
    const std::uint16_t fork = OpenFork(*victim, volume, "mine.txt");
    const std::uint32_t victimID = TakeToken(*victim, "alice-mac", 5);

    auto attacker = LoginCleartext(mallory, "pw-mall");
    Bytes token;
    PutU32(token, victimID);
    EXPECT_EQ(DisconnectOld(*attacker, token).mErrorCode, kSessClosed);
    EXPECT_TRUE(LogHas("tried to disconnect a session for user"));
    // Alice's session goes on with its fork; the attacker has none.
    EXPECT_EQ(Read(*victim, fork, 6), "secret");
    Bytes read{kReadExt, 0};
    PutU16(read, fork);
    PutU32(read, 0);
    PutU32(read, 0);
    PutU32(read, 0);
    PutU32(read, 6);
    EXPECT_EQ(Ask(*attacker, read).mErrorCode, kParmErr);
}

TEST_F(ReconnectTest, Recon1LogsInWithAFreshCredentialAndRefusesAlteredOrExpiredOnes) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvre1", "pw-recon");
    ASSERT_TRUE(user.Made()) << user.Error();
    Bytes sessionKey;
    auto first = LoginDHX(user, "pw-recon", &sessionKey);
    const Recon1Credential credential = TakeRecon1Credential(*first, sessionKey, "recon1-client");
    ASSERT_FALSE(credential.mCredential.empty());
    EXPECT_GE(credential.mMaxTimesToHash, 10u);
    EXPECT_LE(credential.mMaxTimesToHash, 19u);
    first->Close();

    // Fresh: logged in again from the password the credential carries.
    auto second = OpenSession();
    EXPECT_EQ(Recon1Login(*second, user, credential), kNoErr);
    EXPECT_EQ(Ask(*second, dsi::AFPCommand(16)).mErrorCode, kNoErr);  // FPGetSrvrParms, past the gate
    EXPECT_TRUE(LogHas("using Recon1 UAM"));

    // Altered: one byte of the credential, a wrong answer to the challenge,
    // the credential for another user, n at the credential's maximum.
    {
        auto client = OpenSession();
        Recon1Credential altered = credential;
        altered.mCredential[20] ^= 0x40;
        EXPECT_EQ(Recon1Login(*client, user, altered), kParmErr) << "credential byte";
        // A continuation after a refused first step is no login.
        Bytes cont{kLoginCont, 0, 0, 1};
        cont.resize(20, 0);
        EXPECT_EQ(Ask(*client, cont).mErrorCode, kUserNotAuth);
        EXPECT_EQ(Ask(*client, dsi::AFPCommand(16)).mErrorCode, kUserNotAuth);
    }
    {
        auto client = OpenSession();
        EXPECT_EQ(Recon1Login(*client, user, credential, true), kUserNotAuth) << "challenge answer";
    }
    {
        auto client = OpenSession();
        Recon1Credential signedWrongly = credential;
        signedWrongly.mSeed[0] ^= 1;  // signature and seed hash from a wrong seed
        EXPECT_EQ(Recon1Login(*client, user, signedWrongly), kParmErr) << "seed";
    }
    {
        TestUser other("qvre2", "pw-other");
        ASSERT_TRUE(other.Made()) << other.Error();
        auto client = OpenSession();
        EXPECT_EQ(Recon1Login(*client, other, credential), kParmErr) << "another user";
        EXPECT_TRUE(LogHas("do not match values in credential"));
    }

    // Expired: with no time to live, a credential is stale once a second
    // has passed on the server's clock.
    gServerSettings.mReconnectUAMExpirationInterval = 0;
    auto third = LoginDHX(user, "pw-recon", &sessionKey);
    const Recon1Credential shortLived = TakeRecon1Credential(*third, sessionKey, "recon1-client-2");
    const INT64 issued = GetLocalUNIXTime();
    ASSERT_TRUE(WaitForMemoryState([&] { return GetLocalUNIXTime() > issued + 1; }));
    auto late = OpenSession();
    EXPECT_EQ(Recon1Login(*late, user, shortLived), kParmErr);
    EXPECT_TRUE(LogHas("credential has expired"));
    // Nothing of the password reaches the log.
    EXPECT_FALSE(LogHas("pw-recon"));
}

TEST_F(ReconnectTest, Recon1WithoutAPasswordTakesOverTheWaitingSessionUnlessTheAccountIsDisabled) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser user("qvre3", "pw-take");
    ASSERT_TRUE(user.Made()) << user.Error();
    BringVolumeOnline();
    // No password is kept for credentials: the takeover is the way back.
    gServerSettings.mServerEmbedsPasswordInReconnectCredential = false;
    Bytes sessionKey;
    for (bool disabled : {false, true}) {
        auto first = LoginDHX(user, "pw-take", &sessionKey);
        OpenData(*first);
        const Recon1Credential credential =
            TakeRecon1Credential(*first, sessionKey, disabled ? "take-over-2" : "take-over-1");
        first->Close();
        if (disabled) {
            ASSERT_TRUE(user.Run({"chage", "-E", "1"}));  // expired in 1970
        }
        auto second = OpenSession();
        EXPECT_EQ(Recon1Login(*second, user, credential), disabled ? kUserNotAuth : kNoErr) << disabled;
        EXPECT_EQ(Ask(*second, dsi::AFPCommand(16)).mErrorCode, disabled ? kUserNotAuth : kNoErr) << disabled;
    }
    EXPECT_TRUE(LogHas("may no longer log on"));
}

TEST_F(ReconnectTest, TheKerberosSessionKeyIsSealedForTheTicketsHolderAndKeysTheSession) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    if (!ScratchKDC::Available()) {
        GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
    }
    TestUser user("qvrek", "unix-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    ScratchKDC* kdc = StartRealm(user);
    ASSERT_NE(kdc, nullptr);

    auto client = LoginKerberos(*kdc, user);
    // Only the ticket's holder opens the sealed bytes; the session key is
    // their MD5, under which the Recon1 payload then comes.
    const Bytes seed = KerberosSessionKeySeed(*client, *kdc);
    ASSERT_EQ(seed.size(), 16u);
    const Recon1Credential credential = TakeRecon1Credential(*client, MD5(seed), "krb-mac");
    EXPECT_FALSE(credential.mCredential.empty());
    // Each request seals a fresh key, and the session key follows it.
    const Bytes again = KerberosSessionKeySeed(*client, *kdc);
    ASSERT_EQ(again.size(), 16u);
    EXPECT_NE(again, seed);
    EXPECT_FALSE(TakeRecon1Credential(*client, MD5(again), "krb-mac").mCredential.empty());

    // Refused: the type with its bytes swapped, and a session that logged
    // in with a password (no Kerberos context; its session key stays).
    const Packet swapped = Ask(*client, Bytes{kGetSessionToken, 0, 8, 0});
    EXPECT_EQ(swapped.mErrorCode, kParmErr);
    EXPECT_TRUE(swapped.mPayload.empty());
    Bytes dhxKey;
    auto dhx = LoginDHX(user, "unix-pw", &dhxKey);
    const Packet refused = Ask(*dhx, Bytes{kGetSessionToken, 0, 0, 8});
    EXPECT_EQ(refused.mErrorCode, kParmErr);
    EXPECT_TRUE(refused.mPayload.empty());
    EXPECT_TRUE(LogHas("Received request for KerberosSessionKey but we're not using Kerberos!"));
    EXPECT_FALSE(TakeRecon1Credential(*dhx, dhxKey, "dhx-mac").mCredential.empty());
}

// A client that falls back to a password after its Kerberos attempt was
// refused, on the same connection, gets credentials of the password login:
// nothing of the refused attempt's ticket.
TEST_F(ReconnectTest, APasswordLoginAfterARefusedKerberosAttemptEmbedsThePassword) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    if (!ScratchKDC::Available()) {
        GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
    }
    TestUser user("qvrek3", "unix-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    ScratchKDC* kdc = StartRealm(user);
    ASSERT_NE(kdc, nullptr);
    ASSERT_TRUE(kdc->AddPrincipal("qvrekstranger", "krb-pw")) << kdc->Error();
    gServerSettings.mServerEmbedsTicketInReconnectCredential = true;

    auto client = OpenSession();
    const Packet step = Ask(*client, dsi::KerberosLoginRequest("AFP3.1", "qvrekstranger", kdc->Realm()));
    ASSERT_EQ(step.mErrorCode, kAuthContinue);
    ASSERT_EQ(step.mPayload.size(), 2u);
    const Bytes ticket = kdc->StartClient("qvrekstranger", "krb-pw", "afpserver@localhost");
    ASSERT_FALSE(ticket.empty()) << kdc->Error();
    // A principal without a local account is refused.
    EXPECT_EQ(Ask(*client, dsi::KerberosLoginCont(U16(step.mPayload, 0), "qvrekstranger", ticket)).mErrorCode,
              kUserNotAuth);

    // The same connection logs in with the password; its credential
    // carries the password, which logs on again once the session is gone.
    DHXTestClient dhx;
    ASSERT_EQ(LogInWithDHCAST128(*client, dhx, "AFP3.1", user.Name(), "unix-pw"), kNoErr);
    const Recon1Credential credential =
        TakeRecon1Credential(*client, MD5(Bytes(dhx.Key(), dhx.Key() + 16)), "fallback-mac");
    ASSERT_FALSE(credential.mCredential.empty());
    client->Close();
    ASSERT_TRUE(WaitForMemoryState([&] { return !SessionExists(credential.mSessionID); }));

    auto again = OpenSession();
    EXPECT_EQ(Recon1Login(*again, user, credential), kNoErr);
    EXPECT_EQ(Ask(*again, dsi::AFPCommand(16)).mErrorCode, kNoErr);
}

// The ticket a credential carries is the client's first token of its
// Kerberos login; the Kerberos library's replay cache refuses it the
// second time, so a Recon1 login with it goes on as one without embedded
// data: the logon of the session waiting for its user is taken over, and
// without one the login is refused.
TEST_F(ReconnectTest, Recon1RefusesItsEmbeddedTicketAsAReplayAndTakesOverTheWaitingSession) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    if (!ScratchKDC::Available()) {
        GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local is not installed (krb5-kdc, krb5-admin-server)";
    }
    TestUser user("qvrek2", "unix-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    ScratchKDC* kdc = StartRealm(user);
    ASSERT_NE(kdc, nullptr);
    gServerSettings.mServerEmbedsTicketInReconnectCredential = true;
    BringVolumeOnline();

    // With a volume open the broken session waits for its user.
    auto first = LoginKerberos(*kdc, user);
    OpenData(*first);
    const Bytes seed = KerberosSessionKeySeed(*first, *kdc);
    const Recon1Credential credential = TakeRecon1Credential(*first, MD5(seed), "krb-recon1");
    ASSERT_FALSE(credential.mCredential.empty());
    // The ticket rides inside the credential.
    EXPECT_GT(credential.mCredential.size(), mLastTicket.size());
    first->Close();
    ASSERT_TRUE(
        WaitForMemoryState([&] { return StatusOf(credential.mSessionID) == kSessionStatus_WaitingForReconnect; }));

    // Altered: in the seed, the credential fails its checks; in the ticket,
    // the ticket fails and no waiting session holds such a credential.
    const std::pair<std::size_t, std::int32_t> alterations[] = {
        {4, kParmErr},
        {credential.mCredential.size() / 2, kUserNotAuth},
    };
    for (const auto& [at, expected] : alterations) {
        auto client = OpenSession();
        Recon1Credential altered = credential;
        altered.mCredential[at] ^= 0x10;
        EXPECT_EQ(Recon1Login(*client, user, altered), expected) << at;
        EXPECT_EQ(Ask(*client, dsi::AFPCommand(16)).mErrorCode, kUserNotAuth) << at;
    }
    EXPECT_FALSE(LogHas("took the token of session"));

    auto second = OpenSession();
    EXPECT_EQ(Recon1Login(*second, user, credential), kNoErr);
    EXPECT_EQ(Ask(*second, dsi::AFPCommand(16)).mErrorCode, kNoErr);  // FPGetSrvrParms, past the gate
    EXPECT_TRUE(LogHas("Kerberos GenerateServerContext failed"));
    EXPECT_TRUE(LogHas("took the token of session"));
    EXPECT_TRUE(LogHas("using Recon1 UAM"));
    // The replayed ticket left no context to seal a session key with.
    EXPECT_EQ(Ask(*second, Bytes{kGetSessionToken, 0, 0, 8}).mErrorCode, kParmErr);
    EXPECT_TRUE(LogHas("Kerberos encrypt failed"));

    // Once taken, the waiting session's logon is gone: the same credential
    // logs nobody on again.
    auto third = OpenSession();
    EXPECT_EQ(Recon1Login(*third, user, credential), kUserNotAuth);
    EXPECT_EQ(Ask(*third, dsi::AFPCommand(16)).mErrorCode, kUserNotAuth);
}

}  // namespace

namespace {

using namespace afptest;

class SessionTokenTest : public VolumeSessionFixture {
protected:
    static Bytes Token(std::uint16_t type, const Bytes& data = {}) {
        Bytes request{64, 0};
        PutU16(request, type);
        Append(request, data);
        return request;
    }
    static Bytes WithID(const std::string& id) {
        Bytes data;
        PutU32(data, static_cast<std::uint32_t>(id.size()));
        data.insert(data.end(), id.begin(), id.end());
        return data;
    }
    static bool Exists(std::uint32_t id) {
        bool found = false;
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [&](afp_session* session) { found = found || Names(*session, id); });
        LeaveCriticalSection(&list.mLock);
        return found;
    }
};

TEST_F(SessionTokenTest, TypesAnswerAsTheyShouldAndARegisteredIDBelongsToOneSession) {
    auto first = OpenSession();
    auto second = OpenSession();
    MarkAllSessionsLoggedIn();

    // Type 0: length 4 and the session ID.
    const Packet plain = Ask(*first, Token(0));
    ASSERT_EQ(plain.mErrorCode, kNoErr);
    ASSERT_EQ(plain.mPayload.size(), 8u);
    EXPECT_EQ(U32(plain.mPayload, 0), 4u);
    const std::uint32_t firstID = U32(plain.mPayload, 4);

    Bytes shortID;
    PutU32(shortID, 40);  // more ID than the request holds
    shortID.push_back('x');
    const std::pair<Bytes, std::int32_t> refused[] = {
        {Token(9), kParmErr},
        {Token(2048), kParmErr},
        {Token(1, shortID), kParmErr},
        {Token(7, Bytes(16, 0)), kParmErr},  // a refresh without a credential
        {Token(8), kParmErr},                // no Kerberos context
        {Token(5, {0, 0, 0, 2, 0, 0, 0, 0}), kParmErr},  // a block too short for the client's time
    };
    for (const auto& [request, expected] : refused) {
        const Packet reply = Ask(*first, request);
        EXPECT_EQ(reply.mErrorCode, expected) << U16(request, 2);
        EXPECT_TRUE(reply.mPayload.empty()) << U16(request, 2);
    }

    // Registering the same ID again from the same session leaves it; from
    // another session, the first one (a request without a timestamp never
    // matches) is ended.
    EXPECT_EQ(Ask(*first, Token(1, WithID("mac-1"))).mErrorCode, kNoErr);
    EXPECT_EQ(Ask(*first, Token(1, WithID("mac-1"))).mErrorCode, kNoErr);
    EXPECT_TRUE(Exists(firstID));
    EXPECT_EQ(Ask(*second, Token(2, WithID("mac-1"))).mErrorCode, kNoErr);
    EXPECT_TRUE(WaitForMemoryState([&] { return !Exists(firstID); }));
    EXPECT_TRUE(LogHas("reason = Get Session Token"));

    // Reconnects off: the ID types are not supported, and neither is the
    // hand-over.
    gServerSettings.mServerSupportsAFP3Reconnect = false;
    EXPECT_EQ(Ask(*second, Token(1, WithID("mac-1"))).mErrorCode, -5024);
    EXPECT_EQ(Ask(*second, Token(5, Bytes(16, 0))).mErrorCode, -5024);
    Bytes disconnect{65, 0, 0, 0, 0, 0, 0, 4};
    PutU32(disconnect, firstID);
    EXPECT_EQ(Ask(*second, disconnect).mErrorCode, kParmErr);
}

}  // namespace
