// Reconnect credentials and payloads: building, encrypting and parsing
// them, and the digests the Recon1 method signs and checks with. MD5 and
// HMAC-MD5 are OpenSSL's; the cipher is the reconnect cipher.
#include "Service/afp/login/ReconnectCredential.h"

#include "Common/byte_reader.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/cipher/ReconnectEncryption.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/dhx_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace {

// Builds reconnect credentials, encrypts them under a server key, and later decrypts and parses
// them. One ReconnectCredential constructor packs and encrypts the fields; the other decrypts
// received bytes and lets Parse restore them. ClientReconnectPayload wraps an encrypted credential
// with its seed, hash budget and expiration and encrypts the whole again under a session key. The
// credential's integers are little-endian, while the payload's integers and the seed as hashed are
// big-endian, so the byte orders must not be mixed.
void MD5(const void* data, std::size_t length, BYTE out[16]) {
    unsigned int size = 16;
    if (EVP_Digest(data, length, out, &size, EVP_md5(), nullptr) != 1 || size != 16) {
        std::memset(out, 0, 16);
    }
}

// Writes the low byte first and always adds a two-byte terminator, which Parse needs to find the
// end. "Al" becomes 41 00 6C 00 00 00, and an empty string still takes two bytes.
void AppendUtf16LE(std::vector<BYTE>* out, const WString& text) {
    for (char16_t c : text) {
        out->push_back(static_cast<BYTE>(c));
        out->push_back(static_cast<BYTE>(c >> 8));
    }
    out->push_back(0);
    out->push_back(0);
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void Wipe(std::vector<BYTE>& bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

}  // namespace

void ComputeHMACMD5(const BYTE* data, std::size_t dataLength, const BYTE* key, std::size_t keyLength, BYTE out[16]) {
    unsigned int size = 16;
    // Gives HMAC a valid pointer when key or data is null. It covers an empty input only, so a
    // null pointer must come with length 0.
    static const BYTE kNothing = 0;
    if (HMAC(EVP_md5(), key != nullptr ? key : &kNothing, static_cast<int>(keyLength),
             data != nullptr ? data : &kNothing, dataLength, out, &size) == nullptr ||
        size != 16) {
        std::memset(out, 0, 16);
    }
}

// The first round hashes the seed's 8 big-endian bytes, and each further round hashes the previous
// 16-byte digest. With n = 3 the result is MD5(MD5(MD5(seed))); n of 1 or less still gives one
// round.
void HashReconnectSeed(UINT64 seed, LONG n, BYTE out[16]) {
    BYTE raw[8];
    bytes::StoreU64BE(raw, seed);
    MD5(raw, sizeof(raw), out);
    for (LONG i = 1; i < n; ++i) {
        BYTE next[16];
        MD5(out, 16, next);
        std::memcpy(out, next, 16);
    }
}

// ---------------------------------------------------------------------------
// ReconnectCredential

ReconnectCredential::ReconnectCredential(DWORD expiration, LONG skew, const WString& user, const WString& domain,
                                         const BYTE serverKey[16], const BYTE* embedded, std::size_t embeddedLength,
                                         DWORD type)
    : mExpiration(expiration), mSkew(skew), mUserName(user), mDomainName(domain) {
    // A fresh seed makes two credentials for the same user differ. It is also an input to
    // ComputeSessionKey.
    BYTE seed[8];
    FillRandomBuffer(seed, sizeof(seed));
    mSeed = bytes::LoadU64LE(seed);
    // The hash budget: 10 to 19, from the same generator.
    BYTE budget[2] = {};
    FillRandomBuffer(budget, sizeof(budget));
    // A random byte of 37 gives 10 + 7 = 17.
    mMaxTimesToHash = 10 + budget[0] % 10;

    // Data is embedded only when there is some and the server setting for its type allows it.
    // Otherwise the type falls back to kNoEmbeddedData and the record gets neither a type field
    // nor data.
    const bool embed = embeddedLength != 0 && embedded != nullptr &&
                       ((type == kPasswordEmbedded && GetServerEmbedsPasswordInReconnectCredential()) ||
                        (type == kTicketEmbedded && GetServerEmbedsTicketInReconnectCredential()));
    mType = embed ? type : kNoEmbeddedData;
    if (embed) {
        mAuthData.assign(embedded, embedded + embeddedLength);
    }
    // The length before padding. The fixed fields written below take 24 bytes, so a 5-character
    // user and a 4-character domain give 24 + 12 + 10 = 46; 16 embedded bytes with their type
    // raise that to 66.
    const std::size_t length =
        kHeaderSize + (user.size() + 1) * 2 + (domain.size() + 1) * 2 + (embed ? 4 + embeddedLength : 0);
    ASSERT_LOG(length < ReconnectCredential::sMaximumCredentialSize);
    mCredentialLength = static_cast<DWORD>(length);

    // Parse reads these fields at fixed offsets 0, 8, 12, 16 and 20, so their order and widths
    // must stay in step with it. The writer and AppendUtf16LE both append to mCredential.
    bytes::Writer out(&mCredential);
    out.U64LE(mSeed);
    out.U32LE(static_cast<DWORD>(mMaxTimesToHash));
    out.U32LE(mExpiration);
    out.U32LE(static_cast<DWORD>(mSkew));
    out.U32LE(mCredentialLength);
    AppendUtf16LE(&mCredential, user);
    AppendUtf16LE(&mCredential, domain);
    if (embed) {
        out.U32LE(mType);
        out.Bytes(embedded, embeddedLength);
    }
    // Zero padding up to a multiple of 8, so 46 becomes 48 and 66 becomes 72. mCredentialLength
    // keeps the unpadded length, which tells Parse where embedded data ends.
    mCredential.resize(RoundUpToMultipleOf8(mCredential.size()), 0);
    ASSERT_LOG(mCredential.size() < ReconnectCredential::sMaximumCredentialSize);
    mEncryptedCredential.resize(mCredential.size());
    ReconnectEncryption::Encrypt(mCredential.data(), mEncryptedCredential.data(), mCredential.size(), serverKey,
                                 ReconnectEncryption::kKeyLength);
}

ReconnectCredential::ReconnectCredential(const BYTE* encrypted, std::size_t length, const BYTE serverKey[16]) {
    ASSERT_LOG(length < ReconnectCredential::sMaximumCredentialSize);
    // With no input, Parse does not run and no field is filled.
    if (encrypted == nullptr || length == 0) {
        return;
    }
    // The encrypted bytes are kept because ComputeSessionKey hashes them, not the decrypted
    // record.
    mEncryptedCredential.assign(encrypted, encrypted + length);
    mCredential.resize(length);
    // The cipher works on whole blocks: a tail that is not one stays
    // undecrypted (zeros), and the login refuses such a length anyway.
    const std::size_t whole = length - length % ReconnectEncryption::kBlockSize;
    ReconnectEncryption::Decrypt(encrypted, mCredential.data(), whole, serverKey, ReconnectEncryption::kKeyLength);
    if (whole != length) {
        std::memset(mCredential.data() + whole, 0, length - whole);
    }
    Parse();
}

// Fills fields in record order and stops at the first part that is missing or malformed; what was
// read before that point stays set.
void ReconnectCredential::Parse() {
    const std::size_t length = mCredential.size();
    if (length < kHeaderSize) {
        return;  // no fields at all: every check of the login fails
    }
    const BYTE* p = mCredential.data();
    mSeed = bytes::LoadU64LE(p);
    mMaxTimesToHash = static_cast<LONG>(bytes::LoadU32LE(p + 8));
    mExpiration = bytes::LoadU32LE(p + 12);
    mSkew = static_cast<LONG>(bytes::LoadU32LE(p + 16));
    mCredentialLength = bytes::LoadU32LE(p + 20);
    ASSERT_LOG((length - kHeaderSize) % sizeof(char16_t) == 0);

    // A NUL-terminated UTF-16LE string at `at` within the record; false
    // (nothing read) when it has no terminator inside.
    auto readString = [&](std::size_t at, WString* text, std::size_t* next) {
        // Looks for the terminator two bytes at a time, and i + 1 < length keeps both bytes inside
        // the record. The text is touched only once a terminator is found.
        for (std::size_t i = at; i + 1 < length; i += 2) {
            const char16_t c = static_cast<char16_t>(bytes::LoadU16LE(p + i));
            if (c == 0) {
                text->clear();
                for (std::size_t j = at; j < i; j += 2) {
                    text->push_back(static_cast<char16_t>(bytes::LoadU16LE(p + j)));
                }
                *next = i + 2;
                return true;
            }
        }
        return false;
    };
    std::size_t next = 0;
    if (!readString(kHeaderSize, &mUserName, &next)) {
        // The whole rest as the name: it then matches no user.
        for (std::size_t i = kHeaderSize; i + 1 < length; i += 2) {
            mUserName.push_back(static_cast<char16_t>(bytes::LoadU16LE(p + i)));
        }
        return;
    }
    // The second string starts where the first one's terminator ended. If it is unterminated, the
    // user name is kept and the domain left empty.
    if (!readString(next, &mDomainName, &next)) {
        mDomainName.clear();
        return;
    }
    // Strings ending at 46 in a 48-byte record leave no room for a type, so parsing ends here.
    // Strings ending at 42 are also padded to 48 and do pass: the type is then read from the
    // padding, and the length check below rejects it because 42 is not beyond the data start of
    // 46.
    if (next + 4 > length) {
        return;  // nothing embedded
    }
    mType = bytes::LoadU32LE(p + next);
    ASSERT_LOG((mType == kNoEmbeddedData) || (mType == kPasswordEmbedded) || (mType == kTicketEmbedded));
    const std::size_t dataStart = next + 4;
    // The data end at the recorded length, which must lie within the bytes
    // received and after the data's start: the server embeds a password or
    // a ticket only when it has one, so a record that names one and holds
    // no byte of it is not ours.
    if (mCredentialLength <= dataStart || mCredentialLength > length ||
        mCredentialLength - dataStart > sMaximumCredentialSize) {
        // The difference is taken in signed 64 bits so that a recorded length before the data
        // start is logged as a negative number.
        QVLOG(AfpSession, Warn,
              "ReconnectCredential::ReconnectCredential - invalid authentication data length: %ld.  credential size = "
              "%ld, data offset = %ld, credLen = %ld\n",
              static_cast<long>(static_cast<INT64>(mCredentialLength) - static_cast<INT64>(dataStart)),
              static_cast<long>(length), static_cast<long>(dataStart), static_cast<long>(mCredentialLength));
        mType = kNoEmbeddedData;
        return;
    }
    // An unknown type is dropped together with its bytes, so mAuthData is filled only for a
    // password or a ticket.
    if (mType != kPasswordEmbedded && mType != kTicketEmbedded) {
        mType = kNoEmbeddedData;
        return;
    }
    // Ends at the recorded length, not at the end of the record, to leave the padding out. In the
    // 66-byte example the data runs from 50 to 66, 16 bytes, though the record holds 72.
    mAuthData.assign(p + dataStart, p + mCredentialLength);
}

// The key is MD5 over the encrypted credential, padding included, followed by the seed as 8
// big-endian bytes. An object built from the fields and one decrypted from its bytes with the same
// server key therefore reach the same key.
void ReconnectCredential::ComputeSessionKey(BYTE out[16]) const {
    std::vector<BYTE> data(mEncryptedCredential);
    ASSERT_LOG(data.size() + 8 < ReconnectCredential::sMaximumCredentialSize);
    BYTE seed[8];
    bytes::StoreU64BE(seed, mSeed);
    data.insert(data.end(), seed, seed + 8);
    MD5(data.data(), data.size(), out);
}

// The body runs before the members release their memory, so the plain bytes are overwritten while
// still owned.
ReconnectCredential::~ReconnectCredential() {
    Wipe(mCredential);
    Wipe(mAuthData);
    if (!mUserName.empty()) {
        OPENSSL_cleanse(mUserName.data(), mUserName.size() * sizeof(char16_t));
    }
}

// ---------------------------------------------------------------------------
// ClientReconnectPayload

ClientReconnectPayload::ClientReconnectPayload(const ReconnectCredential& credential, DWORD sessionID,
                                               const BYTE sessionKey[16]) {
    // The fixed part is 28 bytes, so a 48-byte credential makes 76, padded to 80. The size field
    // holds the credential's own 48 bytes, which lets a reader tell it from the padding.
    const std::size_t size = credential.GetEncryptedSize();
    ASSERT_LOG(kHeaderSize + size < ReconnectCredential::sMaximumCredentialSize);
    bytes::Writer out(&mPayload);
    out.U32BE(sessionID);
    out.U32BE(0);
    // Seed, hash budget and expiration are repeated outside the credential because the copies
    // inside it can be read only with the server key.
    out.U64BE(credential.GetSeed());
    out.U32BE(static_cast<DWORD>(credential.GetMaxTimesToHash()));
    out.U32BE(credential.GetExpiration());
    out.U32BE(static_cast<DWORD>(size));
    out.Bytes(credential.GetEncryptedData().data(), size);
    mPayload.resize(RoundUpToMultipleOf8(mPayload.size()), 0);
    ASSERT_LOG(mPayload.size() < ReconnectCredential::sMaximumCredentialSize);
    mEncryptedPayload.resize(mPayload.size());
    ReconnectEncryption::Encrypt(mPayload.data(), mEncryptedPayload.data(), mPayload.size(), sessionKey,
                                 ReconnectEncryption::kKeyLength);
}

ClientReconnectPayload::~ClientReconnectPayload() { Wipe(mPayload); }

// Appends to what out already holds and returns the number of bytes added, not the new total.
std::size_t ClientReconnectPayload::CopyTo(std::vector<BYTE>* out) const {
    out->insert(out->end(), mEncryptedPayload.begin(), mEncryptedPayload.end());
    return mEncryptedPayload.size();
}

// The plain block is the server nonce as given, followed by the MD5 of the client nonce; all 32
// bytes are encrypted under key. Changing the order of the halves changes the result.
void Recon1Challenge(const BYTE serverNonce[16], const BYTE clientNonce[16], const BYTE key[16], BYTE out[32]) {
    BYTE block[32];
    std::memcpy(block, serverNonce, 16);
    MD5(clientNonce, 16, block + 16);
    ReconnectEncryption::Encrypt(block, out, sizeof(block), key, ReconnectEncryption::kKeyLength);
    // The block holds the plain form of the challenge, so it is cleared before the stack space is
    // reused.
    OPENSSL_cleanse(block, sizeof(block));
}
