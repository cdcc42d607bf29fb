// Reconnect credentials and their cipher: the byte layouts of the clear
// credential and of the client payload, each ciphertext deciphered by
// OpenSSL's own command line; HMAC-MD5 against RFC 2202; the seed hash and
// session key steps; parsing of received and forged records within their
// bytes; and the server keys' rotation in the security key.
#include "Service/afp/login/ReconnectCredential.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/byte_reader.h"
#include "Common/tests/LogFixture.h"
#include "Service/foundation/cipher/ReconnectEncryption.h"
#include "Service/afp/login/reconnect_server_keys.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/credential_cipher.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/hex_text.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Reads two digits per byte. A last odd digit is dropped, and std::stoi throws on a pair that does
// not start with a hex digit.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Calls OpenSSL directly, so expected digests do not pass through the functions under test. The
// buffer must hold the 16 bytes that MD5 writes.
Bytes MD5Of(const Bytes& data) {
    Bytes out(16);
    unsigned int size = 16;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_md5(), nullptr);
    return out;
}

// Deciphers with the openssl command (CAST5-CBC, no padding, the fixed
// vector): an implementation that shares nothing with the server's code
// path.
Bytes OpensslDecrypt(const TempRoot& root, const Bytes& cipher, const BYTE key[16]) {
    // The vector comes from the server's own builder, so these tests check the cipher and the key
    // but do not pin the vector's bytes.
    BYTE iv[8];
    ReconnectEncryption::BuildInitialisationVector(iv);
    WriteFileText(root / "in.bin", std::string(cipher.begin(), cipher.end()));
    std::string output;
    // Without -nopad, openssl would treat the last block as PKCS#7 padding and reject or strip it,
    // and the zero fill could not be checked. OpenSSL 3 keeps CAST5 in the legacy provider, and
    // naming one provider stops the default from loading by itself, so both are named.
    const int status = RunProgram({"openssl", "enc", "-d", "-cast5-cbc", "-nopad", "-provider", "legacy", "-provider",
                                   "default", "-K", Hex(key, 16), "-iv", Hex(iv, 8), "-in", root / "in.bin", "-out",
                                   root / "out.bin"},
                                  &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
    // A fatal assertion cannot be used in a function that returns a value, so callers check the
    // size of the result before they index into it.
    EXPECT_EQ(status, 0) << output;
    const std::string clear = ReadFileText(root / "out.bin");
    return Bytes(clear.begin(), clear.end());
}

// Appends a two-byte NUL, as the records do: "bob" becomes 62 00 6F 00 62 00 00 00, 8 bytes.
Bytes Utf16LE(const std::u16string& text) {
    Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<BYTE>(c));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The server key enciphers the credential and the session key enciphers the payload around it.
// They differ, so using one in place of the other shows up as garbage.
const BYTE kServerKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const BYTE kSessionKey[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The settings are global and tests here change them, so they are reset on both sides of each
// test.
class ReconnectCredentialTest : public ::testing::Test {
protected:
    void SetUp() override { ResetServerSettingsToDefaults(); }
    void TearDown() override { ResetServerSettingsToDefaults(); }
    TempRoot mRoot;
};

TEST_F(ReconnectCredentialTest, ClearCredentialAndPayloadLayoutsDecipheredByOpenssl) {
    // Asks for an embedded password but passes no data, so the type falls back to no embedded data
    // and the length counts just the header and the two names. The negative argument checks that
    // its sign survives storage.
    const ReconnectCredential credential(1700000000, -7, u"bob", u"CORP", kServerKey, nullptr, 0,
                                         ReconnectCredential::kPasswordEmbedded);
    // 24 + (3 + 1) * 2 + (4 + 1) * 2 = 42 bytes, padded to 48.
    EXPECT_EQ(credential.GetCredentialLength(), 42u);
    ASSERT_EQ(credential.GetEncryptedSize(), 48u);
    EXPECT_EQ(credential.GetType(), ReconnectCredential::kNoEmbeddedData);
    // The count is not passed in, so the test can check its range but not a fixed value.
    EXPECT_GE(credential.GetMaxTimesToHash(), 10);
    EXPECT_LE(credential.GetMaxTimesToHash(), 19);

    const Bytes clear = OpensslDecrypt(mRoot, credential.GetEncryptedData(), kServerKey);
    ASSERT_EQ(clear.size(), 48u);
    // The header is little-endian: seed at 0, hash count at 8, expiration at 12, the signed value
    // at 16, unpadded length at 20, and names from 24.
    EXPECT_EQ(bytes::LoadU64LE(clear.data()), credential.GetSeed());
    EXPECT_EQ(bytes::LoadU32LE(clear.data() + 8), static_cast<DWORD>(credential.GetMaxTimesToHash()));
    EXPECT_EQ(bytes::LoadU32LE(clear.data() + 12), 1700000000u);
    EXPECT_EQ(static_cast<LONG>(bytes::LoadU32LE(clear.data() + 16)), -7);
    EXPECT_EQ(bytes::LoadU32LE(clear.data() + 20), 42u);
    Bytes names = Utf16LE(u"bob");
    const Bytes domain = Utf16LE(u"CORP");
    names.insert(names.end(), domain.begin(), domain.end());
    EXPECT_EQ(Bytes(clear.begin() + 24, clear.begin() + 42), names);
    // The recorded length stops at 42, and the 6 bytes up to the block boundary at 48 must be
    // zero.
    EXPECT_EQ(Bytes(clear.begin() + 42, clear.end()), Bytes(6, 0));

    // The payload: 28 + 48 = 76 bytes, padded to 80, all big-endian.
    const ClientReconnectPayload payload(credential, 0x01020304, kSessionKey);
    Bytes encrypted;
    EXPECT_EQ(payload.CopyTo(&encrypted), 80u);
    const Bytes plain = OpensslDecrypt(mRoot, encrypted, kSessionKey);
    ASSERT_EQ(plain.size(), 80u);
    // Four different byte values make a wrong byte order visible.
    EXPECT_EQ(bytes::LoadU32BE(plain.data()), 0x01020304u);
    EXPECT_EQ(bytes::LoadU32BE(plain.data() + 4), 0u);
    EXPECT_EQ(bytes::LoadU64BE(plain.data() + 8), credential.GetSeed());
    EXPECT_EQ(bytes::LoadU32BE(plain.data() + 16), static_cast<DWORD>(credential.GetMaxTimesToHash()));
    EXPECT_EQ(bytes::LoadU32BE(plain.data() + 20), 1700000000u);
    // The payload records the padded size, 48 and not 42, because it carries whole cipher blocks.
    EXPECT_EQ(bytes::LoadU32BE(plain.data() + 24), 48u);
    // The credential travels still enciphered under the server key, so whoever opens the payload
    // with the session key gets it as opaque bytes to hand back.
    EXPECT_EQ(Bytes(plain.begin() + 28, plain.begin() + 76), credential.GetEncryptedData());
    EXPECT_EQ(Bytes(plain.begin() + 76, plain.end()), Bytes(4, 0));

    // The refresh key: MD5 of the encrypted credential and the seed's
    // big-endian bytes.
    Bytes keyed = credential.GetEncryptedData();
    BYTE seed[8];
    bytes::StoreU64BE(seed, credential.GetSeed());
    keyed.insert(keyed.end(), seed, seed + 8);
    BYTE sessionKey[16];
    credential.ComputeSessionKey(sessionKey);
    EXPECT_EQ(Bytes(sessionKey, sessionKey + 16), MD5Of(keyed));
}

TEST_F(ReconnectCredentialTest, EmbeddedDataFollowTheSettingsAndSurviveTheRoundTrip) {
    const Bytes password = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    struct Case {
        const char* mWhat;
        bool mEmbedPasswords;
        Bytes mData;
        DWORD mType;
        DWORD mExpectedType;
    };
    // The ticket row leaves password embedding on, which shows that the password switch does not
    // let tickets through. It relies on the defaults restored in SetUp.
    const Case cases[] = {
        {"password embedded", true, password, ReconnectCredential::kPasswordEmbedded,
         ReconnectCredential::kPasswordEmbedded},
        {"embedding off", false, password, ReconnectCredential::kPasswordEmbedded,
         ReconnectCredential::kNoEmbeddedData},
        {"empty password", true, {}, ReconnectCredential::kPasswordEmbedded, ReconnectCredential::kNoEmbeddedData},
        {"tickets off by default", true, password, ReconnectCredential::kTicketEmbedded,
         ReconnectCredential::kNoEmbeddedData},
    };
    for (const Case& c : cases) {
        // Must be set before the credential is built, since the constructor decides whether the
        // data are kept.
        gServerSettings.mServerEmbedsPasswordInReconnectCredential = c.mEmbedPasswords;
        const ReconnectCredential issued(100, 0, u"alice", u"QVHOST", kServerKey, c.mData.data(), c.mData.size(),
                                         c.mType);
        EXPECT_EQ(issued.GetType(), c.mExpectedType) << c.mWhat;
        const bool embedded = c.mExpectedType != ReconnectCredential::kNoEmbeddedData;
        // "alice" takes (5 + 1) * 2 = 12 bytes and "QVHOST" (6 + 1) * 2 = 14. With a 4-byte type
        // and the 8-byte password the length is 62, without them 50; padding brings these to 64
        // and 56.
        EXPECT_EQ(issued.GetCredentialLength(), 24u + 12 + 14 + (embedded ? 4 + c.mData.size() : 0)) << c.mWhat;

        const ReconnectCredential received(issued.GetEncryptedData().data(), issued.GetEncryptedSize(), kServerKey);
        EXPECT_EQ(received.GetSeed(), issued.GetSeed()) << c.mWhat;
        EXPECT_EQ(received.GetMaxTimesToHash(), issued.GetMaxTimesToHash()) << c.mWhat;
        EXPECT_EQ(received.GetExpiration(), 100u) << c.mWhat;
        EXPECT_EQ(received.GetUserName(), u"alice") << c.mWhat;
        EXPECT_EQ(received.GetDomainName(), u"QVHOST") << c.mWhat;
        EXPECT_EQ(received.IsPasswordEmbedded(), embedded) << c.mWhat;
        // The recorded length marks the end of the data: of 64 bytes received, the two after byte
        // 62 are padding and must not show up in the password.
        EXPECT_EQ(received.GetAuthData(), embedded ? c.mData : Bytes()) << c.mWhat;
    }
}

// Received records that do not hold together are kept without what does
// not fit; nothing is read past the bytes received.
TEST_F(ReconnectCredentialTest, ForgedRecordsAreReadWithinTheirBytes) {
    // The cipher works on whole 8-byte blocks and adds no padding, so the record is filled with
    // zeros first. Those zeros can end an unterminated name, which matters for the sizes chosen
    // below.
    auto encrypt = [](Bytes clear) {
        clear.resize(RoundUpToMultipleOf8(clear.size()), 0);
        Bytes out(clear.size());
        ReconnectEncryption::Encrypt(clear.data(), out.data(), clear.size(), kServerKey, 16);
        return out;
    };
    // Sets just the hash count, at offset 8, and the recorded length, at offset 20; seed,
    // expiration and the value at 16 stay zero.
    auto header = [](DWORD recordedLength) {
        Bytes clear(24, 0);
        bytes::StoreU32LE(clear.data() + 8, 12);
        bytes::StoreU32LE(clear.data() + 20, recordedLength);
        return clear;
    };
    {
        // A user name without its NUL: no domain, no data.
        Bytes clear = header(40);
        // Each unit is 0x0178, so no unit is zero. The 16 bytes bring the record to exactly 40, a
        // multiple of 8, so no zero fill is added that would end the name by accident.
        for (int i = 0; i < 8; ++i) {
            clear.push_back('x');
            clear.push_back(0x01);
        }
        const Bytes cipher = encrypt(clear);
        const ReconnectCredential parsed(cipher.data(), cipher.size(), kServerKey);
        EXPECT_TRUE(parsed.GetDomainName().empty());
        EXPECT_EQ(parsed.GetType(), ReconnectCredential::kNoEmbeddedData);
        EXPECT_EQ(parsed.GetUserName().size(), 8u);
    }
    // The names take 8 + 4 bytes after the header, so the type starts at 36 and its data at 40.
    // The record is 44 bytes, padded to 48: 200 and 0x7FFFFFFF lie past it, 30 falls inside the
    // names, and 40 leaves no data after the type.
    for (DWORD recorded : {0x7FFFFFFFu, 200u, 30u, 40u}) {
        // A recorded length past the bytes received, before the data, or at
        // its start (a password named but empty): kept, with no embedded
        // data.
        Bytes clear = header(recorded);
        const Bytes names = Utf16LE(u"bob");
        clear.insert(clear.end(), names.begin(), names.end());
        const Bytes domain = Utf16LE(u"D");
        clear.insert(clear.end(), domain.begin(), domain.end());
        clear.insert(clear.end(), {1, 0, 0, 0, 9, 9, 9, 9});
        const Bytes cipher = encrypt(clear);
        const ReconnectCredential parsed(cipher.data(), cipher.size(), kServerKey);
        // A bad recorded length costs the embedded data but not the names, which are still found
        // by their terminators.
        EXPECT_EQ(parsed.GetUserName(), u"bob") << recorded;
        EXPECT_EQ(parsed.GetDomainName(), u"D") << recorded;
        EXPECT_FALSE(parsed.IsPasswordEmbedded()) << recorded;
        EXPECT_TRUE(parsed.GetAuthData().empty()) << recorded;
    }
    // Too short for a header, and nothing at all.
    const Bytes tiny = encrypt(Bytes(8, 0));
    const ReconnectCredential shortOne(tiny.data(), tiny.size(), kServerKey);
    EXPECT_EQ(shortOne.GetCredentialLength(), 0u);
    EXPECT_TRUE(shortOne.GetUserName().empty());
    // A null pointer with size 0 is accepted input and gives an empty credential.
    const ReconnectCredential empty(nullptr, 0, kServerKey);
    EXPECT_EQ(empty.GetEncryptedSize(), 0u);
}

TEST(ReconnectDigestTest, HMACMD5MatchesRFC2202) {
    struct Case {
        Bytes mKey;
        Bytes mData;
        const char* mDigest;
    };
    // Held as strings so that the begin and end iterators leave out the terminating NUL, which
    // would change the digest.
    const std::string jefe = "Jefe";
    const std::string question = "what do ya want for nothing?";
    const std::string hi = "Hi There";
    const std::string larger = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string two = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
    // The 80-byte keys exceed MD5's 64-byte block, so HMAC has to hash them down first. The last
    // message, at 73 bytes, also runs past one block.
    const Case cases[] = {
        {Bytes(16, 0x0b), Bytes(hi.begin(), hi.end()), "9294727a3638bb1c13f48ef8158bfc9d"},
        {Bytes(jefe.begin(), jefe.end()), Bytes(question.begin(), question.end()), "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "697eaf0aca3a3aea3a75164746ffaa79"},
        {Bytes(80, 0xaa), Bytes(larger.begin(), larger.end()), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(80, 0xaa), Bytes(two.begin(), two.end()), "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const Case& c : cases) {
        BYTE out[16];
        // The data come before the key. Both are a pointer and a size, so the compiler would not
        // notice a swap.
        ComputeHMACMD5(c.mData.data(), c.mData.size(), c.mKey.data(), c.mKey.size(), out);
        EXPECT_EQ(Hex(out, 16), c.mDigest);
    }
}

TEST(ReconnectDigestTest, SeedHashesAndTheChallenge) {
    // n = 1 (and anything below) is MD5 of the seed's big-endian bytes;
    // each further round hashes the digest.
    const UINT64 seed = 0x0102030405060708ULL;
    // The seed's bytes from the most significant down, written out by hand so that the expected
    // value does not depend on the byte order of the host.
    const Bytes seedBytes = {1, 2, 3, 4, 5, 6, 7, 8};
    BYTE out[16];
    for (LONG n : {-3, 0, 1}) {
        HashReconnectSeed(seed, n, out);
        EXPECT_EQ(Bytes(out, out + 16), MD5Of(seedBytes)) << n;
    }
    // Three rounds in all: the first hashes the 8 seed bytes, the other two hash the 16-byte
    // digest before them.
    HashReconnectSeed(seed, 3, out);
    EXPECT_EQ(Bytes(out, out + 16), MD5Of(MD5Of(MD5Of(seedBytes))));
    // A literal digest ties the chain to a known value; the checks above compare computed results
    // with each other.
    EXPECT_EQ(Hex(MD5Of(seedBytes)), "0ee0646c1c77d8131cc8f4ee65c7673b");

    // The challenge: server nonce and MD5 of the client nonce, under the key.
    TempRoot root;
    const Bytes serverNonce(16, 0x5A);
    const Bytes clientNonce(16, 0xC3);
    // 16 bytes of server nonce and 16 of digest fill four cipher blocks exactly, so the challenge
    // needs no padding.
    BYTE challenge[32];
    Recon1Challenge(serverNonce.data(), clientNonce.data(), kSessionKey, challenge);
    Bytes expected = serverNonce;
    const Bytes digest = MD5Of(clientNonce);
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(OpensslDecrypt(root, Bytes(challenge, challenge + 32), kSessionKey), expected);
}

// Runs the server keys against values stored under a test service name and a clock the test moves
// by hand, so that a key's lifetime can pass at once.
class ReconnectServerKeysTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        ResetServerSettingsToDefaults();
        mService = std::make_unique<ServiceQVNService>();
        // Stored() reads under this same name, so the two must stay equal.
        ASSERT_TRUE(mService->SetServiceName("QuorvantServerKeysTest", false));
        mClock.SetSystemTime100ns(ManualClock::kStartSystemTime);
        // The clock goes in before any key is touched, so creation times and age checks use the
        // same manual time.
        mInstalledClock = std::make_unique<StInstalled<Clock>>(mClock);
        ResetReconnectServerKeysForTesting();
    }
    // Undoes SetUp in reverse: the keys are dropped while the clock and the service are still in
    // place, and the base fixture goes last.
    void TearDown() override {
        ResetReconnectServerKeysForTesting();
        mInstalledClock.reset();
        mService.reset();
        ResetServerSettingsToDefaults();
        LogFixture::TearDown();
    }
    // Returns the raw stored bytes, still enciphered. The buffer is larger than a 16-byte key, so
    // a value that is too long shows in the size.
    Bytes Stored(const char* name) {
        BYTE buffer[64];
        const DWORD size = GetQVNSecurityRegistryREG_BINARY("QuorvantServerKeysTest", name, buffer, sizeof buffer);
        return Bytes(buffer, buffer + size);
    }
    // Declared before mInstalledClock, and so destroyed after it: the clock outlives the object
    // that refers to it.
    ManualClock mClock;
    std::unique_ptr<StInstalled<Clock>> mInstalledClock;
    std::unique_ptr<ServiceQVNService> mService;
};

TEST_F(ReconnectServerKeysTest, AMissingCreationTimeRotatesAtFirstUseAndTheLifetimeRotatesAgain) {
    InitializeReconnectServerKeys();
    // A new current key is stored (enciphered under the credential key);
    // there is no previous key yet.
    const Bytes stored = Stored(kReconnectServerDataValue);
    // Fatal, because 16 bytes are read from this value further down.
    ASSERT_EQ(stored.size(), 16u);
    BYTE previous[16];
    EXPECT_FALSE(GetPreviousReconnectServerKey(previous));

    // No creation time: the first use rotates.
    BYTE first[16];
    GetCurrentReconnectServerKey(first);
    // Rotation moves the stored ciphertext unchanged into the previous value, so the two can be
    // compared without deciphering.
    EXPECT_EQ(Stored(kPreviousReconnectServerDataValue), stored);
    ASSERT_TRUE(GetPreviousReconnectServerKey(previous));
    Bytes clearOld(16);
    // The getters return keys in the clear while the store holds them enciphered, so the old value
    // is deciphered before it is compared.
    DecryptBufferWithStaticKey(stored.data(), clearOld.data(), 16);
    EXPECT_EQ(Bytes(previous, previous + 16), clearOld);
    EXPECT_NE(Stored(kReconnectServerDataValue), stored);
    UINT64 stamp = 0;
    // The rotation also records a creation time. Without it the next use would rotate again, and
    // the checks below for an unchanged key would fail.
    EXPECT_TRUE(GetQVNSecurityRegistryREG_QWORD("QuorvantServerKeysTest", kReconnectServerDataCreationTimeValue, &stamp));

    // Within its lifetime the key stays, also across a reload.
    BYTE again[16];
    GetCurrentReconnectServerKey(again);
    EXPECT_EQ(Bytes(again, again + 16), Bytes(first, first + 16));
    // Drops the keys held in memory, so the same key can come back only from the stored values and
    // their creation time.
    ResetReconnectServerKeysForTesting();
    InitializeReconnectServerKeys();
    GetCurrentReconnectServerKey(again);
    EXPECT_EQ(Bytes(again, again + 16), Bytes(first, first + 16));

    // Past it, the current key becomes the previous one.
    mClock.SetSystemTime100ns(mClock.SystemTime100ns() + GetReconnectServerKeyLifetime() + 1);
    BYTE rotated[16];
    GetCurrentReconnectServerKey(rotated);
    EXPECT_NE(Bytes(rotated, rotated + 16), Bytes(first, first + 16));
    ASSERT_TRUE(GetPreviousReconnectServerKey(previous));
    // The previous key is now the one from the first rotation, and the key it replaced is no
    // longer returned. A credential issued under the key just retired can still be matched to it,
    // but not one from two rotations back.
    EXPECT_EQ(Bytes(previous, previous + 16), Bytes(first, first + 16));
}

}  // namespace
