// Reconnect credentials on the login's side: the Recon1 login method (the
// first step checks the presented credential and answers a challenge, the
// continuation logs the user on again) and the credentials FPGetSessionToken
// issues (types 5 to 7) with the Kerberos session key (type 8).
//
// Every length comes from the bytes received and is checked against them
// before anything is read; a short or forged record is refused with the AFP
// error and a log line naming the session and the client's address. A
// credential's user and domain must equal the names given at login. A
// logon without a fresh password (a token taken over from another session,
// a ticket) first asks PAM's account management whether the account may
// still log on. Nothing of a password, a seed or a key is ever logged.
#include "Service/afp/login/afp_session_login.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/cipher/ReconnectEncryption.h"
#include "Service/afp/login/reconnect_server_keys.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "platform/last_error.h"
#include "platform/logon.h"
#include "platform/token.h"
#include "platform/win_errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

constexpr std::size_t kRecon1FixedSize = 56;  // signature to client nonce
constexpr std::size_t kSessionKeySize = 16;
constexpr std::size_t kMaxKerberosSessionKeyReply = 512;

// The values follow the order in which ValidateReconnectCredential makes its checks.
// Recon1LoginBegin tells only eCheck_Expired apart; every other failure makes it try the previous
// server key.
enum eReconnectCheck {
    eCheck_Passed = 0,
    eCheck_EmbeddedLength = 1,
    eCheck_TimesToHash = 2,
    eCheck_Expired = 3,
    eCheck_UserName = 4,
    eCheck_Signature = 5,
    eCheck_SeedHash = 6,
};

// One-shot MD5; out must have room for its 16 bytes.
void Digest(const void* data, std::size_t length, BYTE out[16]) {
    unsigned int size = 16;
    if (EVP_Digest(data, length, out, &size, EVP_md5(), nullptr) != 1) {
        std::memset(out, 0, 16);
    }
}

// Joins byte pairs, low byte first, up to the first NUL character: 61 00 62 00 00 00 gives "ab".
// The NUL test drops zero padding left by the block cipher, and a single odd byte at the end is
// ignored.
WString Utf16LEText(const std::vector<BYTE>& bytes) {
    WString text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0) {
            break;
        }
        text.push_back(c);
    }
    return text;
}

}  // namespace

// The nonce must be in place before Recon1LoginBegin builds its challenge from it, and must stay
// the same until Recon1LoginCont has compared the client's answer with it.
void afp_session_login::SetRecon1ServerNonce(const BYTE nonce[16]) {
    std::memcpy(mRecon1ServerNonce, nonce, sizeof(mRecon1ServerNonce));
}

// Moves the token out: the session holds none afterwards, and a second call returns an empty
// reference.
TokenRef afp_session_login::SurrenderToken() {
    TokenRef token = m_impersonation_token;
    m_impersonation_token.reset();
    return token;
}

// Asks about mAuthUserName and mAuthDomainName, so a caller checking the names in a credential
// must put them into these members first, as Recon1LoginCont does.
bool afp_session_login::AccountMayStillLogOn() const {
    if (m_is_guest) {
        return true;  // the guest account is the server's own
    }
    // The account database is the service's to read: a worker acting for
    // the user asks as the service, then acts for the user again.
    const TokenRef acting = GetThreadToken();
    if (acting) {
        RevertToSelf();
    }
    const DWORD error = CheckAccountMayLogOn(mAuthUserName, IsMultiString(mAuthDomainName) ? WString() : mAuthDomainName);
    if (acting && !ImpersonateToken(acting)) {
        QVLOG(AfpSession, Error, "(0x%08lx) could not act for the user again (%ld)\n",
              static_cast<unsigned long>(mSessionID), static_cast<long>(GetLastError()));
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSession, Warn, "(0x%08lx) the account of user %s may no longer log on (%ld). IP %s\n",
              static_cast<unsigned long>(mSessionID), Utf16ToUtf8(mAuthUserName).c_str(), static_cast<long>(error),
              mClientAddressText.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The Recon1 first step

AFPResult afp_session_login::Recon1LoginBegin(bytes::Reader& reader, std::vector<BYTE>* reply) {
    const unsigned long id = mSessionID;
    const char* ip = mClientAddressText.c_str();
    // Cleared before anything is read, so a request that fails also ends an earlier first step
    // that was still waiting for its continuation.
    mRecon1Pending = false;
    // The signed part runs from the seed hash to the end of the request.
    const std::size_t start = reader.Offset();
    const BYTE* signature = nullptr;
    const BYTE* seedHash = nullptr;
    DWORD n = 0;
    const BYTE* clientNonce = nullptr;
    // The fixed part is signature 16, seed hash 16, hash count 4, four skipped bytes and client
    // nonce 16, which makes 56 bytes. What remains is the credential.
    if (!reader.Bytes(16, &signature) || !reader.Bytes(16, &seedHash) || !reader.U32BE(&n) || !reader.Skip(4) ||
        !reader.Bytes(16, &clientNonce)) {
        QVLOG(AfpSession, Warn, "(0x%08lx) LoginExt (Recon1): the request is too short. IP %s\n", id, ip);
        return afpParmErr;
    }
    const std::size_t credentialLength = reader.Remaining();
    const BYTE* credential = nullptr;
    reader.Bytes(credentialLength, &credential);
    // The credential is encrypted in blocks of 8 bytes, so any other length can't be a whole one.
    if (credentialLength % 8 != 0) {
        QVLOG(AfpSession, Warn, "(0x%08lx) LoginExt (Recon1): Invalid credential length. IP %s\n", id, ip);
        return afpParmErr;
    }
    if (credentialLength < ReconnectCredential::sMinimumCredentialSize) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) LoginExt (Recon1): Credential length (%ld) is smaller than the smallest possible credential. "
              "IP %s\n",
              id, static_cast<long>(credentialLength), ip);
        return afpParmErr;
    }
    if (credentialLength > ReconnectCredential::sMaximumCredentialSize) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) LoginExt (Recon1): Credential length (%ld) is larger than the maximum credential size. IP %s\n",
              id, static_cast<long>(credentialLength), ip);
        return afpParmErr;
    }
    const BYTE* signedData = signature + 16;
    // Leaves out what precedes the signature and the signature itself. That is 16 + 4 + 4 + 16 =
    // 40 bytes plus the credential, so the four skipped bytes are signed too.
    const std::size_t signedLength = reader.Size() - start - 16;
    (void)kRecon1FixedSize;

    BYTE key[16];
    GetCurrentReconnectServerKey(key);
    int check = ValidateReconnectCredential(credential, credentialLength, signature, seedHash, static_cast<LONG>(n),
                                            signedData, signedLength, key);
    // An expired credential is refused at once; the previous key is not tried for it.
    if (check == eCheck_Expired) {
        QVLOG(AfpSession, Info,
              "(0x%08lx) LoginExt (Recon1): Successfully decrypted credential with current server key but this "
              "credential has expired. IP %s\n",
              id, ip);
    } else if (check != eCheck_Passed) {
        QVLOG(AfpSession, Info,
              "(0x%08lx) LoginExt (Recon1): Failed to decrypt credential with current server key - trying previous "
              "server key. IP %s\n",
              id, ip);
        // A credential issued before the server key last changed opens only with the previous key.
        // If there is none, check keeps the failure from the first try.
        if (GetPreviousReconnectServerKey(key)) {
            check = ValidateReconnectCredential(credential, credentialLength, signature, seedHash,
                                                static_cast<LONG>(n), signedData, signedLength, key);
        }
        if (check != eCheck_Passed) {
            QVLOG(AfpSession, Info, "(0x%08lx) LoginExt (Recon1): Failed with previous server key. IP %s\n", id, ip);
        }
    } else {
        QVLOG(AfpSession, Debug,
              "(0x%08lx) LoginExt (Recon1): Successfully decrypted credential with current server key. IP %s\n", id,
              ip);
    }
    OPENSSL_cleanse(key, sizeof(key));
    if (check != eCheck_Passed) {
        // A refused credential is not kept: no continuation may use it.
        mReconnectCredential.reset();
        return afpParmErr;
    }

    // The client sent the hash for the count n, while the key is the hash for n - 1. With n = 5
    // the request shows the hash for 5 and the key is the one for 4, which the request doesn't
    // carry.
    HashReconnectSeed(mReconnectCredential->GetSeed(), static_cast<LONG>(n) - 1, mRecon1HashKey);
    // The member holds 32 bytes: the nonce as received in the first half and decrypted in the
    // second. The challenge and the later session key use the second half.
    std::memcpy(mRecon1ClientNonce, clientNonce, 16);
    ReconnectEncryption::Decrypt(clientNonce, mRecon1ClientNonce + 16, 16, mRecon1HashKey, sizeof(mRecon1HashKey));
    reply->assign(2 + 32, 0);
    // The ID is 1 with the high byte first (00 01), unlike the 01 00 of the DHCAST128 password
    // change. The 32 bytes of the challenge follow it.
    bytes::StoreU16BE(reply->data(), 1);
    Recon1Challenge(mRecon1ServerNonce, mRecon1ClientNonce + 16, mRecon1HashKey, reply->data() + 2);
    mRecon1Pending = true;
    return afpAuthContinue;
}

// Parses the credential with one server key and returns the first check that fails. Every call
// replaces mReconnectCredential, even when it then fails, so the caller has to drop the object
// after a refusal.
int afp_session_login::ValidateReconnectCredential(const BYTE* credential, std::size_t length,
                                                   const BYTE signature[16], const BYTE seedHash[16], LONG n,
                                                   const BYTE* signedData, std::size_t signedLength,
                                                   const BYTE serverKey[16]) {
    const unsigned long id = mSessionID;
    const char* ip = mClientAddressText.c_str();
    mReconnectCredential = std::make_unique<ReconnectCredential>(credential, length, serverKey);
    const ReconnectCredential& parsed = *mReconnectCredential;
    // The length inside the credential may be smaller than the bytes received, which can include
    // padding, but never larger, and it must cover at least the header. With the wrong server key
    // this field is most likely nonsense, so it is tested first.
    if (length < parsed.GetCredentialLength() || parsed.GetCredentialLength() < ReconnectCredential::kHeaderSize) {
        QVLOG(AfpSession, Info, "(0x%08lx) LoginExt (Recon1): Invalid embedded credential length. IP %s\n", id, ip);
        return eCheck_EmbeddedLength;
    }
    // The maximum itself is refused: with a maximum of 10, a count of 9 passes and 10 does not.
    if (n >= parsed.GetMaxTimesToHash()) {
        QVLOG(AfpSession, Info, "(0x%08lx) LoginExt (Recon1): Invalid number of times to hash. IP %s\n", id, ip);
        return eCheck_TimesToHash;
    }
    const INT64 now = GetLocalUNIXTime();
    // The expiration is in the client's time, and the skew is server time minus client time when
    // the credential was issued. With a skew of 100 and a server time of 5100 the client's time is
    // 5000, so an expiration of 5000 still passes and 4999 has expired.
    if (static_cast<INT64>(parsed.GetExpiration()) < now - parsed.GetSkew()) {
        QVLOG(AfpSession, Info,
              "(0x%08lx) LoginExt (Recon1): credential has expired - now %ld, skew %ld, expiration %ld. IP %s\n", id,
              static_cast<long>(now), static_cast<long>(parsed.GetSkew()), static_cast<long>(parsed.GetExpiration()),
              ip);
        return eCheck_Expired;
    }
    // The whole names, exactly: a credential of "bobby" is not one of "bob".
    if (parsed.GetUserName() != mAuthUserName || parsed.GetDomainName() != mAuthDomainName) {
        WString given;
        JoinMultiString(mAuthDomainName, given);
        QVLOG(AfpSession, Info,
              "(0x%08lx) LoginExt (Recon1): User %s and domain %s supplied at login do not match values in "
              "credential: %s - IP is %s\n",
              id, Utf16ToUtf8(mAuthUserName).c_str(), Utf16ToUtf8(given).c_str(),
              Utf16ToUtf8(parsed.GetDomainName() + u"\\" + parsed.GetUserName()).c_str(), ip);
        return eCheck_UserName;
    }
    BYTE seed[8];
    // The HMAC key is the seed as 8 bytes, high byte first. The seed is inside the encrypted
    // credential, so a matching signature shows that the sender knows it.
    bytes::StoreU64BE(seed, parsed.GetSeed());
    BYTE mac[16];
    ComputeHMACMD5(signedData, signedLength, seed, sizeof(seed), mac);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, which memcmp doesn't promise.
    const bool signatureMatches = CRYPTO_memcmp(mac, signature, 16) == 0;
    OPENSSL_cleanse(seed, sizeof(seed));
    if (!signatureMatches) {
        QVLOG(AfpSession, Info, "(0x%08lx) LoginExt (Recon1): Invalid signature. IP %s\n", id, ip);
        return eCheck_Signature;
    }
    BYTE hash[16];
    // Ties the count to the seed: the hash made here for n must equal the one the client sent.
    // Recon1LoginBegin then derives its key from the same seed and count.
    HashReconnectSeed(parsed.GetSeed(), n, hash);
    const bool hashMatches = CRYPTO_memcmp(hash, seedHash, 16) == 0;
    OPENSSL_cleanse(hash, sizeof(hash));
    if (!hashMatches) {
        QVLOG(AfpSession, Info, "(0x%08lx) LoginExt (Recon1): Invalid seed hash. IP %s.  timesToHash = %ld, maxTimesToHash = %ld\n",
              id, ip, static_cast<long>(n), static_cast<long>(parsed.GetMaxTimesToHash()));
        return eCheck_SeedHash;
    }
    return eCheck_Passed;
}

// ---------------------------------------------------------------------------
// The Recon1 continuation

AFPResult afp_session_login::Recon1LoginCont(bytes::Reader& reader) {
    const unsigned long id = mSessionID;
    const char* ip = mClientAddressText.c_str();
    if (!GetServerSupportsAFP3Reconnect()) {
        return afpUserNotAuth;
    }
    // One continuation per successful first step.
    const bool pending = mRecon1Pending;
    mRecon1Pending = false;
    const BYTE* block = nullptr;
    if (!pending || !reader.Skip(4) || !reader.Bytes(16, &block)) {
        QVLOG(AfpSession, Warn, "(0x%08lx) LoginCont (Recon1) without a first step or too short. IP %s\n", id, ip);
        return afpUserNotAuth;
    }
    BYTE decrypted[16];
    ReconnectEncryption::Decrypt(block, decrypted, sizeof(decrypted), mRecon1HashKey, sizeof(mRecon1HashKey));
    BYTE expected[16];
    // The client answers with the MD5 digest of the server nonce, not the nonce itself, encrypted
    // with the key from the first step.
    Digest(mRecon1ServerNonce, sizeof(mRecon1ServerNonce), expected);
    const bool nonceMatches = CRYPTO_memcmp(decrypted, expected, 16) == 0;
    OPENSSL_cleanse(decrypted, sizeof(decrypted));
    if (!nonceMatches) {
        QVLOG(AfpSession, Warn, "(0x%08lx) LoginCont failed for Recon1 UAM - unencrypted nonce didn't match\n", id);
        return afpUserNotAuth;
    }
    // The session key is the digest of the client's decrypted nonce followed by the server's. The
    // client has to arrive at the same key, so the order of the halves can't change.
    // IssueReconnectCredential later decrypts with this key.
    BYTE both[32];
    std::memcpy(both, mRecon1ClientNonce + 16, 16);
    std::memcpy(both + 16, mRecon1ServerNonce, 16);
    Digest(both, sizeof(both), mSessionKey);
    OPENSSL_cleanse(both, sizeof(both));
    if (!mReconnectCredential) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) LoginCont called (Recon1) but mReconnectCredential does not exist.  IP %s\n", id, ip);
        return afpUserNotAuth;
    }
    const ReconnectCredential& credential = *mReconnectCredential;
    bool loggedOn = false;
    // Set when KerberosLogin has succeeded, so that InitializeUserFromToken is not run afterwards.
    // namesFromCredential tells that the name for the log has to be built here; a session taken
    // over brings its own.
    bool identityDone = false;
    bool namesFromCredential = false;
    if (credential.IsPasswordEmbedded()) {
        mAuthDomainName = credential.GetDomainName();
        // A copy, because it is decrypted in place while the credential must keep its encrypted
        // form: that form becomes mEncryptedPassword after a successful logon.
        std::vector<BYTE> clear(credential.GetAuthData());
        BYTE key[16];
        GetPasswordKey(key);
        const bool clearPassword = clear.size() % 8 == 0 &&
                                   ReconnectEncryption::Decrypt(clear.data(), clear.data(), clear.size(), key, sizeof(key));
        OPENSSL_cleanse(key, sizeof(key));
        WString password = clearPassword ? Utf16LEText(clear) : WString();
        OPENSSL_cleanse(clear.data(), clear.size());
        TokenRef token;
        // The logon runs PAM's authentication and account management.
        const DWORD error = password.empty() ? static_cast<DWORD>(ERROR_LOGON_FAILURE)
                                             : LogonOnce(mAuthDomainName, password, &token);
        if (!password.empty()) {
            OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
        }
        if (error == ERROR_SUCCESS) {
            m_impersonation_token = token;
            mEncryptedPassword = credential.GetAuthData();
            loggedOn = true;
            namesFromCredential = true;
        } else {
            QVLOG(AfpSession, Info,
                  "(0x%08lx) LoginCont (Recon1): failed to authenticate user with password key. IP %s.  Error %ld\n",
                  id, ip, static_cast<long>(error));
        }
    } else if (credential.IsTicketEmbedded() && credential.GetAuthData().size() <= 0xFFFF) {
        mAuthDomainName = credential.GetDomainName();
        if (AccountMayStillLogOn()) {
            mKerberosTicket = credential.GetAuthData();
            if (KerberosLogin(mKerberosTicket, nullptr)) {
                loggedOn = true;
                identityDone = true;
                namesFromCredential = true;
            }
        }
    }
    if (!loggedOn) {
        // The session that holds this very credential gives up its token,
        // once the account is known still to be allowed.
        const WString savedUser = mAuthUserName;
        const WString savedDomain = mAuthDomainName;
        mAuthUserName = credential.GetUserName();
        mAuthDomainName = credential.GetDomainName();
        const bool allowed = AccountMayStillLogOn();
        Recon1TakenOver taken;
        // The account check stands first because the takeover makes the other session lose its
        // token, which must not happen for an account that is refused. The session is found by the
        // encrypted bytes of the credential.
        if (allowed && mRecon1Takeover && mRecon1Takeover(credential.GetEncryptedData(), &taken) && taken.mToken) {
            m_impersonation_token = taken.mToken;
            mAuthUserName = taken.mAuthUserName;
            mAuthDomainName = taken.mAuthDomainName;
            mLogAndAdminUserName = taken.mLogAndAdminUserName;
            loggedOn = true;
        } else {
            mAuthUserName = savedUser;
            mAuthDomainName = savedDomain;
            QVLOG(AfpSession, Info, "(0x%08lx) LoginCont (Recon1): no session to reconnect to. IP %s\n", id, ip);
            return afpUserNotAuth;
        }
    }
    if (namesFromCredential) {
        mLogAndAdminUserName =
            mAuthDomainName.empty() ? mAuthUserName : mAuthDomainName + u"\\" + mAuthUserName;
    }
    if (!identityDone && InitializeUserFromToken() != afpNoErr) {
        return afpParmErr;
    }
    // A reconnect does not lead the client to fetch the password warning.
    mPasswordWarningPending = false;
    IncrementGlobalPerformanceCounter32(ePerfCounter_Reconnects);
    QVLOG(AfpSession, Info, "(0x%08lx) Reconnected user %s using Recon1 UAM.  IP %s\n", id,
          Utf16ToUtf8(mAuthUserName).c_str(), ip);
    return afpNoErr;
}

// ---------------------------------------------------------------------------
// FPGetSessionToken: credentials and the Kerberos session key

AFPResult afp_session_login::IssueReconnectCredential(WORD type, bytes::Reader& reader, DWORD sessionID,
                                                      std::vector<BYTE>* reply, SessionTokenRequest* token) {
    const unsigned long id = mSessionID;
    const char* ip = mClientAddressText.c_str();
    DWORD d = 0;
    DWORD timestamp = 0;
    if (!reader.U32BE(&d) || !reader.U32BE(&timestamp)) {
        QVLOG(AfpSession, Warn, "(0x%08lx) GetSessionToken type %d is too short. IP %s\n", id, static_cast<int>(type),
              ip);
        return afpParmErr;
    }
    // The block: at least the client's time, within the request and the
    // largest credential; a refresh's block is whole cipher blocks.
    const std::size_t blockLength = type == 7 ? d : RoundUpToMultipleOf8(d);
    if (d < 4 || d > ReconnectCredential::sMaximumCredentialSize || blockLength > reader.Remaining() ||
        blockLength % 8 != 0) {
        QVLOG(AfpSession, Warn, "(0x%08lx) GetSessionToken type %d: invalid block length %lu. IP %s\n", id,
              static_cast<int>(type), static_cast<unsigned long>(d), ip);
        return afpParmErr;
    }
    // A refresh takes its new session key from the credential issued or presented before, so
    // without one there is nothing to start from.
    if (type == 7 && !mReconnectCredential) {
        QVLOG(AfpSession, Info,
              "(0x%08lx) GetSessionToken (kRecon1Refresh) - mReconnectCredential does not exist.  Caller has tried to "
              "refresh a credential without having gotten a credential first. IP %s\n",
              id, ip);
        return afpParmErr;
    }
    const BYTE* encrypted = nullptr;
    reader.Bytes(blockLength, &encrypted);
    std::vector<BYTE> block(blockLength);
    ReconnectEncryption::Decrypt(encrypted, block.data(), blockLength, mSessionKey, sizeof(mSessionKey));
    const DWORD clientTime = bytes::LoadU32BE(block.data());
    if (type == 7) {
        // Only after the block is decrypted, since the client encrypted it with the old key. The
        // old credential is needed here too, and is replaced only at the end.
        mReconnectCredential->ComputeSessionKey(mSessionKey);
    } else {
        token->mHasID = true;
        // The ID follows the four bytes of the client's time, and the padding is left out: with d
        // = 13 it is 9 bytes long.
        token->mID.assign(reinterpret_cast<const char*>(block.data() + 4), d - 4);
        token->mHasTimestamp = true;
        token->mTimestamp = timestamp;
    }
    // The skew is server time minus client time, and the expiration is kept in the client's time.
    // At server time 5100 and client time 5000 the skew is 100; with an interval of 3600 the
    // expiration is 8600, and ValidateReconnectCredential refuses it once the server's time is
    // past 8700.
    const INT64 skew = GetLocalUNIXTime() - static_cast<INT64>(clientTime);
    const DWORD expiration = clientTime + GetReconnectUAMExpirationInterval();
    BYTE key[16];
    GetCurrentReconnectServerKey(key);
    std::unique_ptr<ReconnectCredential> credential;
    // A ticket goes before a password. A session with neither gets a credential with empty data,
    // and Recon1LoginCont can then reconnect it only by taking over the token of the session that
    // holds it.
    if (!mKerberosTicket.empty()) {
        credential = std::make_unique<ReconnectCredential>(expiration, static_cast<LONG>(skew), mAuthUserName,
                                                           mAuthDomainName, key, mKerberosTicket.data(),
                                                           mKerberosTicket.size(), ReconnectCredential::kTicketEmbedded);
    } else {
        credential = std::make_unique<ReconnectCredential>(expiration, static_cast<LONG>(skew), mAuthUserName,
                                                           mAuthDomainName, key, mEncryptedPassword.data(),
                                                           mEncryptedPassword.size(),
                                                           ReconnectCredential::kPasswordEmbedded);
    }
    OPENSSL_cleanse(key, sizeof(key));
    const ClientReconnectPayload payload(*credential, sessionID, mSessionKey);
    bytes::Writer out(reply);
    // The length goes out ahead of the payload as four bytes, high byte first.
    out.U32BE(static_cast<DWORD>(payload.GetPayloadLength()));
    payload.CopyTo(reply);
    // Kept for the next refresh, and moved only after the payload has been made from it. The
    // credential held before is destroyed here.
    mReconnectCredential = std::move(credential);
    return afpNoErr;
}

// Makes a random key, sends it wrapped by the Kerberos context and uses its MD5 digest as the
// session key. mSessionKey changes only after the wrapping has succeeded, so a failure leaves the
// earlier key in use.
AFPResult afp_session_login::IssueKerberosSessionKey(std::vector<BYTE>* reply) {
    if (!mKerberos) {
        QVLOG(AfpSession, Warn, "Received request for KerberosSessionKey but we're not using Kerberos!\n");
        return afpParmErr;
    }
    BYTE key[kSessionKeySize];
    FillRandomBuffer(key, sizeof(key));
    // Room for the largest wrapped key accepted. Only the length that Encrypt reports is sent,
    // after a four-byte count.
    std::vector<BYTE> wrapped(kMaxKerberosSessionKeyReply);
    std::size_t length = 0;
    if (!mKerberos->Encrypt(key, sizeof(key), wrapped.data(), wrapped.size(), &length) ||
        length > kMaxKerberosSessionKeyReply) {
        OPENSSL_cleanse(key, sizeof(key));
        QVLOG(AfpSession, Warn, "\tKerberos encrypt failed\n");
        return afpParmErr;
    }
    Digest(key, sizeof(key), mSessionKey);
    OPENSSL_cleanse(key, sizeof(key));
    bytes::Writer out(reply);
    out.U32BE(static_cast<DWORD>(length));
    out.Bytes(wrapped.data(), length);
    return afpNoErr;
}
