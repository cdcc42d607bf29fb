// The server side of a Kerberos login: a client's GSSAPI token (the AP-REQ
// with its ticket) accepted with the service's keytab, the reply token
// (the AP-REP of mutual authentication) for the client, and the access
// token of the local account the client's principal maps to (by the
// Kerberos library's own auth_to_local rules: a principal of the default
// realm maps to the account of the same name). One object belongs to one
// AFP session at a time; a new login replaces it. A context that asks for
// a second exchange is an error: the AFP login allows a single one.
//
// Tickets and tokens are authentication material: only their lengths are
// logged. A Kerberos error code read from a token is read only inside it.
//
// Errors: every method returns false after a WARN line in the Kerberos
// category with the GSSAPI status in hexadecimal.
#pragma once

#include "platform/token.h"
#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <vector>

class CKerberos {
public:
    // The largest token carried (its length travels in 16 bits).
    static constexpr std::size_t kMaxTokenSize = 65535;

    CKerberos();
    virtual ~CKerberos();
    CKerberos(const CKerberos&) = delete;
    CKerberos& operator=(const CKerberos&) = delete;

    // The keytab acceptor credentials are read from (empty: the Kerberos
    // library's default, KRB5_KTNAME or /etc/krb5.keytab). For every
    // acquisition after the call.
    static void SetServiceKeytab(const std::string& path);

    bool AcquireCredentials();
    // Keeps a copy of the client's token (at most 65535 bytes); true.
    bool SetTicketIn(const BYTE* ticket, std::size_t length);
    bool GenerateServerContext();
    // The reply token as a 16-bit big-endian length and its bytes into
    // `out` (room for `capacity` bytes); false without a reply token.
    bool GetTicketOut(BYTE* out, std::size_t capacity, std::size_t* outLength);
    // The token of the mapped local account, which the calling thread then
    // impersonates (the caller reverts). False before a context exists, for
    // a principal that maps to no local account, or when impersonation is
    // refused; `token` is null then.
    bool GetSecurityToken(TokenRef* token);
    // Seals data for the client under the context (confidentiality on);
    // the sealed bytes into `out` (room for `capacity`).
    bool Encrypt(const BYTE* data, std::size_t length, BYTE* out, std::size_t capacity, std::size_t* outLength);

    // The client's principal as text, once a context exists (for logs).
    const std::string& GetClientPrincipal() const { return mClientPrincipal; }
    // The local account name the principal maps to.
    const std::string& GetLocalName() const { return mLocalName; }

    // The Kerberos error code a KRB-ERROR reply carries at byte 59, or -1
    // when the token is too short to hold it.
    static long KerberosErrorCodeInToken(const std::vector<BYTE>& token);
    // Whether an error code suggests clocks too far apart.
    static bool IsClockSkewCode(long code);

private:
    struct Handles;
    Handles* mHandles;
    std::vector<BYTE> mTicketIn;
    std::vector<BYTE> mTicketOut;
    std::string mClientPrincipal;
    std::string mLocalName;
};
