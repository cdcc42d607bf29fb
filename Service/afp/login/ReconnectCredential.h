// Reconnect credentials: the opaque record a client keeps so that it can log
// in again after a broken connection without asking its user for a
// password (the "Recon1" method), the clear payload that tells the client
// the values it needs to use it, the HMAC-MD5 that signs a Recon1 login,
// the seed hash, and the Recon1 challenge block.
//
// The credential (read only by this server) is a little-endian record:
// seed (8), maximum number of times to hash (4), expiration (4, seconds
// since 1970 on the client's clock), skew (4, server minus client), the
// record's length before padding (4), the user and the domain as
// NUL-terminated UTF-16LE, then optionally a type word and the embedded
// data (the session's kept password, itself encrypted under the password
// key, or a Kerberos ticket). It is padded with zeros to whole cipher
// blocks and encrypted with the reconnect cipher under a server key.
//
// The client payload is big-endian: session ID, zero, seed, hash budget,
// expiration, the encrypted credential's length and bytes, four zero bytes
// of padding; encrypted under the session key.
//
// A received credential is parsed within the bytes received only: every
// position and length is checked against them, and a record whose fields
// do not fit is kept with no domain or no embedded data (the login's checks
// then refuse it). Nothing of a credential's bytes is ever logged: the
// embedded password is protected only by a key made from the user's names.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t RoundUpToMultipleOf8(std::size_t length) { return (length + 7) & ~static_cast<std::size_t>(7); }

// HMAC (RFC 2104) with MD5, through OpenSSL.
void ComputeHMACMD5(const BYTE* data, std::size_t dataLength, const BYTE* key, std::size_t keyLength, BYTE out[16]);

// MD5 of the seed's 8 big-endian bytes, then of each digest again, n - 1
// more times; n below 1 counts as 1.
void HashReconnectSeed(UINT64 seed, LONG n, BYTE out[16]);

class ReconnectCredential {
public:
    static constexpr DWORD kNoEmbeddedData = 0;
    static constexpr DWORD kPasswordEmbedded = 1;
    static constexpr DWORD kTicketEmbedded = 2;
    static constexpr std::size_t sMaximumCredentialSize = 65536;
    static constexpr std::size_t sMinimumCredentialSize = 26;
    // Seed, hash budget, expiration, skew and the recorded length.
    static constexpr std::size_t kHeaderSize = 24;

    // Issues a credential under `serverKey`. The data are embedded only when
    // not empty and the settings allow the type (see the .cpp).
    ReconnectCredential(DWORD expiration, LONG skew, const WString& user, const WString& domain,
                        const BYTE serverKey[16], const BYTE* embedded, std::size_t embeddedLength, DWORD type);
    // A credential as received, decrypted under `serverKey`.
    ReconnectCredential(const BYTE* encrypted, std::size_t length, const BYTE serverKey[16]);

    UINT64 GetSeed() const { return mSeed; }
    LONG GetMaxTimesToHash() const { return mMaxTimesToHash; }
    DWORD GetExpiration() const { return mExpiration; }
    LONG GetSkew() const { return mSkew; }
    // The length recorded in the record (offset 20).
    DWORD GetCredentialLength() const { return mCredentialLength; }
    const WString& GetUserName() const { return mUserName; }
    const WString& GetDomainName() const { return mDomainName; }
    DWORD GetType() const { return mType; }
    const std::vector<BYTE>& GetAuthData() const { return mAuthData; }
    bool IsPasswordEmbedded() const { return mType == kPasswordEmbedded && !mAuthData.empty(); }
    bool IsTicketEmbedded() const { return mType == kTicketEmbedded && !mAuthData.empty(); }
    const std::vector<BYTE>& GetEncryptedData() const { return mEncryptedCredential; }
    std::size_t GetEncryptedSize() const { return mEncryptedCredential.size(); }
    // The clear record, padded (tests read its layout).
    const std::vector<BYTE>& GetClearData() const { return mCredential; }

    // MD5 of the encrypted credential followed by the seed's 8 big-endian
    // bytes: the session key a Recon1 refresh moves to.
    void ComputeSessionKey(BYTE out[16]) const;

    ~ReconnectCredential();
    ReconnectCredential(const ReconnectCredential&) = delete;
    ReconnectCredential& operator=(const ReconnectCredential&) = delete;

private:
    void Parse();

    std::vector<BYTE> mCredential;
    std::vector<BYTE> mEncryptedCredential;
    UINT64 mSeed = 0;
    LONG mMaxTimesToHash = 0;
    DWORD mExpiration = 0;
    LONG mSkew = 0;
    DWORD mCredentialLength = 0;
    WString mUserName;
    WString mDomainName;
    DWORD mType = kNoEmbeddedData;
    std::vector<BYTE> mAuthData;
};

// The payload FPGetSessionToken hands the client with a credential.
class ClientReconnectPayload {
public:
    static constexpr std::size_t kHeaderSize = 28;
    ClientReconnectPayload(const ReconnectCredential& credential, DWORD sessionID, const BYTE sessionKey[16]);
    ~ClientReconnectPayload();
    ClientReconnectPayload(const ClientReconnectPayload&) = delete;
    ClientReconnectPayload& operator=(const ClientReconnectPayload&) = delete;

    // Appends the encrypted payload; its length.
    std::size_t CopyTo(std::vector<BYTE>* out) const;
    std::size_t GetPayloadLength() const { return mPayload.size(); }
    const std::vector<BYTE>& GetClearPayload() const { return mPayload; }

private:
    std::vector<BYTE> mPayload;
    std::vector<BYTE> mEncryptedPayload;
};

// The 32 bytes of a Recon1 first step's reply: the server nonce and the
// MD5 of the client nonce, encrypted together under `key`.
void Recon1Challenge(const BYTE serverNonce[16], const BYTE clientNonce[16], const BYTE key[16], BYTE out[32]);
