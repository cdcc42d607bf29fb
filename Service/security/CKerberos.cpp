// CKerberos over MIT Kerberos' GSSAPI.
#include "Service/security/CKerberos.h"

#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "platform/last_error.h"
#include "platform/logon.h"
#include "platform/win_errors.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Runs the accepting side of a Kerberos login and turns the client into a local account token. The
// calls build on each other: AcquireCredentials obtains the service credential, SetTicketIn stores
// the client's token, GenerateServerContext accepts it and leaves the reply for GetTicketOut, and
// then GetSecurityToken and Encrypt use the established context. Credential, context and client
// name live in the object's Handles, while the keytab path and the two once-only flags are shared
// by the whole process. Failures are logged and returned as false.
std::mutex sKeytabMutex;
std::string sKeytab;  // guarded by sKeytabMutex
// Affects only a log line; no set-up depends on it.
std::atomic<bool> sFirstTimeDone{false};
// Set by the first clock skew report and not cleared again, so the event log gets one such warning
// per process.
std::atomic<bool> sClockSkewReported{false};

// Owns a buffer that GSSAPI allocates, so each early return in the methods below still frees it.
// Releasing one that was never filled does nothing.
struct StGSSBuffer {
    gss_buffer_desc mBuffer{0, nullptr};
    ~StGSSBuffer() {
        OM_uint32 minor = 0;
        gss_release_buffer(&minor, &mBuffer);
    }
};

// A code the GSSAPI minor status carries when it is a Kerberos protocol
// error, else -1.
long KerberosCodeOfMinor(OM_uint32 minor) {
    // The inner cast brings back the sign: the Kerberos error table starts at a negative number,
    // which the unsigned minor status cannot show. A minor of the table base plus 37 gives 37, and
    // a result outside 0 to 127 belongs to some other error source.
    const long code = static_cast<long>(static_cast<krb5_error_code>(minor)) - ERROR_TABLE_BASE_krb5;
    return code >= 0 && code < 128 ? code : -1;
}

void ReportClockSkewOnce(long code) {
    // The code is tested first, so an unrelated error does not use up the single report. The
    // exchange lets just one of several threads through.
    if (!CKerberos::IsClockSkewCode(code) || sClockSkewReported.exchange(true)) {
        return;
    }
    AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                          "Error %ld occurred during Kerberos login - this may indicate that the clock skew between "
                          "the Quorvant server and domain controller is too great.\n",
                          code);
    QVLOG(Kerberos, Error,
          "Error %ld occurred during Kerberos login - this may indicate that the clock skew between the Quorvant "
          "server and domain controller is too great.\n",
          code);
}

}  // namespace

// The GSS_C_NO_ values mean that nothing is held. The destructor and the methods that need a
// context or a client name test for them.
struct CKerberos::Handles {
    gss_cred_id_t mCredentials = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t mContext = GSS_C_NO_CONTEXT;
    gss_name_t mClient = GSS_C_NO_NAME;
};

CKerberos::CKerberos() : mHandles(new Handles()) {}

// Releases just the handles that were obtained, so an object whose login failed part-way can be
// destroyed as well. The ticket bytes are overwritten with zeros before the vectors give up their
// memory.
CKerberos::~CKerberos() {
    OM_uint32 minor = 0;
    if (mHandles->mClient != GSS_C_NO_NAME) {
        gss_release_name(&minor, &mHandles->mClient);
    }
    if (mHandles->mContext != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &mHandles->mContext, GSS_C_NO_BUFFER);
    }
    if (mHandles->mCredentials != GSS_C_NO_CREDENTIAL) {
        gss_release_cred(&minor, &mHandles->mCredentials);
    }
    delete mHandles;
    std::fill(mTicketIn.begin(), mTicketIn.end(), 0);
    std::fill(mTicketOut.begin(), mTicketOut.end(), 0);
}

// Only stores the path. It takes effect at the next AcquireCredentials, so it has to be set before
// that call.
void CKerberos::SetServiceKeytab(const std::string& path) {
    std::lock_guard<std::mutex> lock(sKeytabMutex);
    sKeytab = path;
}

bool CKerberos::AcquireCredentials() {
    if (!sFirstTimeDone.exchange(true)) {
        QVLOG(Kerberos, Debug, "Kerberos: First time initialization\n");
    }
    QVLOG(Kerberos, Debug, "Kerberos: Attempting to acquire credentials handle\n");
    OM_uint32 minor = 0;
    OM_uint32 major = GSS_S_COMPLETE;
    {
        // The lock is held across the registration too, so the path cannot change while the
        // library reads it. With an empty path nothing is registered and the library keeps the
        // acceptor identity it already has.
        std::lock_guard<std::mutex> lock(sKeytabMutex);
        if (!sKeytab.empty()) {
            // The acceptor identity is process-wide in the library.
            major = krb5_gss_register_acceptor_identity(sKeytab.c_str());
        }
    }
    // A failed registration skips the acquisition and ends in the same error branch below.
    if (major == GSS_S_COMPLETE) {
        gss_OID_desc mech = *gss_mech_krb5;
        // A set with one mechanism limits the credential to Kerberos. No name is given, so the
        // credential is not tied to one particular service principal.
        gss_OID_set_desc mechs{1, &mech};
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                 &mHandles->mCredentials, nullptr, nullptr);
    }
    if (GSS_ERROR(major)) {
        QVLOG(Kerberos, Warn, "Kerberos: AcquireCredentialsHandle failed: 0x%08x\n", static_cast<unsigned>(major));
        return false;
    }
    QVLOG(Kerberos, Debug, "Kerberos: AcquireCredentialsHandle succeeded\n");
    return true;
}

bool CKerberos::SetTicketIn(const BYTE* ticket, std::size_t length) {
    // Zeroes the old ticket first, since a shorter new one would leave the tail of the old in the
    // vector's spare capacity. A ticket longer than kMaxTokenSize is cut to that size and the
    // result is still true.
    std::fill(mTicketIn.begin(), mTicketIn.end(), 0);
    mTicketIn.assign(ticket, ticket + std::min(length, kMaxTokenSize));
    return true;
}

long CKerberos::KerberosErrorCodeInToken(const std::vector<BYTE>& token) {
    constexpr std::size_t kErrorCodeOffset = 59;
    // The token must reach past the offset: 60 bytes are enough to read index 59, while 59 bytes
    // or fewer give -1. The byte is read without parsing the token, so the result is 0 to 255
    // whatever the token holds.
    return token.size() > kErrorCodeOffset ? static_cast<long>(token[kErrorCodeOffset]) : -1;
}

// Shared by both sources of a code, the minor status of a failed accept and the byte taken from a
// reply token.
bool CKerberos::IsClockSkewCode(long code) {
    return code == 11 || code == 24 || code == 32 || code == 33 || code == 37;
}

bool CKerberos::GenerateServerContext() {
    std::fill(mTicketOut.begin(), mTicketOut.end(), 0);
    mTicketOut.clear();
    QVLOG(Kerberos, Debug, "Kerberos: Token buffer received (%lu bytes)\n", static_cast<unsigned long>(mTicketIn.size()));
    OM_uint32 minor = 0;
    gss_buffer_desc input{mTicketIn.size(), mTicketIn.data()};
    StGSSBuffer output;
    // Drops the context and client name of an earlier call. Each call therefore begins a new
    // exchange, as the library would take an existing context for one to be continued. The
    // credential is kept and reused.
    if (mHandles->mContext != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &mHandles->mContext, GSS_C_NO_BUFFER);
    }
    if (mHandles->mClient != GSS_C_NO_NAME) {
        gss_release_name(&minor, &mHandles->mClient);
    }
    const OM_uint32 major =
        gss_accept_sec_context(&minor, &mHandles->mContext, mHandles->mCredentials, &input,
                               GSS_C_NO_CHANNEL_BINDINGS, &mHandles->mClient, nullptr, &output.mBuffer, nullptr,
                               nullptr, nullptr);
    // The reply is copied before the result is examined, because GSSAPI can produce a token on
    // failure as well. GetTicketOut can then hand that token to the client even though this method
    // returned false.
    if (output.mBuffer.length != 0) {
        const BYTE* bytes = static_cast<const BYTE*>(output.mBuffer.value);
        mTicketOut.assign(bytes, bytes + std::min<std::size_t>(output.mBuffer.length, kMaxTokenSize));
    }
    if (GSS_ERROR(major)) {
        QVLOG(Kerberos, Warn, "Kerberos: AcceptSecurityContext failed: 0x%08x\n", static_cast<unsigned>(major));
        const long code = KerberosCodeOfMinor(minor);
        if (code >= 0) {
            QVLOG(Kerberos, Debug, "Kerberos: error code 0x%lx\n", code);
            ReportClockSkewOnce(code);
        }
        return false;
    }
    // GSS_ERROR does not cover this state, so it needs its own test. It is returned as false: the
    // context is not complete, and the next call would discard it and start over. The reply token
    // is searched for an error code because the minor status is not consulted here.
    if ((major & GSS_S_CONTINUE_NEEDED) != 0) {
        QVLOG(Kerberos, Debug, "Kerberos: Need to call AcceptSecurityContext again: SEC_I_CONTINUE_NEEDED\n");
        const long code = KerberosErrorCodeInToken(mTicketOut);
        if (code >= 0) {
            QVLOG(Kerberos, Debug, "Kerberos: error code 0x%lx\n", code);
            ReportClockSkewOnce(code);
        }
        return false;
    }
    StGSSBuffer principal;
    if (gss_display_name(&minor, mHandles->mClient, &principal.mBuffer, nullptr) == GSS_S_COMPLETE) {
        // The length is passed explicitly, as a GSSAPI buffer is described by its length and not
        // by a terminator.
        mClientPrincipal.assign(static_cast<const char*>(principal.mBuffer.value), principal.mBuffer.length);
    }
    QVLOG(Kerberos, Debug, "Kerberos: Token buffer generated (%lu bytes)\n",
          static_cast<unsigned long>(mTicketOut.size()));
    return true;
}

bool CKerberos::GetTicketOut(BYTE* out, std::size_t capacity, std::size_t* outLength) {
    QVLOG(Kerberos, Debug, "Kerberos: GetTicketOut: entered\n");
    // The reply needs two bytes more than the token, for the length prefix.
    if (mTicketOut.empty() || out == nullptr || outLength == nullptr || capacity < mTicketOut.size() + 2) {
        QVLOG(Kerberos, Warn, "Kerberos: GetTicketOut: invalid parameter or no ticket created\n");
        return false;
    }
    // The length goes first, high byte first. A token of 300 bytes (0x012C) is stored as 0x01,
    // 0x2C and then the token, and the reported length is 302.
    out[0] = static_cast<BYTE>(mTicketOut.size() >> 8);
    out[1] = static_cast<BYTE>(mTicketOut.size());
    std::memcpy(out + 2, mTicketOut.data(), mTicketOut.size());
    *outLength = mTicketOut.size() + 2;
    QVLOG(Kerberos, Debug, "Kerberos: GetTicketOut: exited\n");
    return true;
}

bool CKerberos::GetSecurityToken(TokenRef* token) {
    QVLOG(Kerberos, Debug, "Kerberos: GetSecurityToken: entered\n");
    // Cleared before any check, so the caller holds no token from an earlier login when this
    // returns false.
    token->reset();
    if (mHandles->mContext == GSS_C_NO_CONTEXT || mHandles->mClient == GSS_C_NO_NAME) {
        QVLOG(Kerberos, Warn, "Kerberos: GetSecurityToken called when security context invalid\n");
        return false;
    }
    OM_uint32 minor = 0;
    StGSSBuffer local;
    // The library's own mapping rules turn the Kerberos principal into a local account name. A
    // principal that maps to no account ends here, before any account lookup.
    const OM_uint32 major = gss_localname(&minor, mHandles->mClient, gss_mech_krb5, &local.mBuffer);
    if (GSS_ERROR(major)) {
        QVLOG(Kerberos, Warn, "Kerberos: QuerySecurityContextToken failed: 0x%08x (principal '%s' maps to no account)\n",
              static_cast<unsigned>(major), mClientPrincipal.c_str());
        return false;
    }
    mLocalName.assign(static_cast<const char*>(local.mBuffer.value), local.mBuffer.length);
    TokenRef made;
    const DWORD error = GetTokenForAccount(mLocalName, &made);
    if (error != ERROR_SUCCESS) {
        QVLOG(Kerberos, Warn, "Kerberos: QuerySecurityContextToken failed: 0x%08x (no account '%s')\n",
              static_cast<unsigned>(error), mLocalName.c_str());
        return false;
    }
    // Impersonation is tried while the token is still held locally, and the caller receives it
    // only after that succeeded. On refusal the token goes away with the local reference.
    if (!ImpersonateToken(made)) {
        QVLOG(Kerberos, Warn, "Kerberos: QuerySecurityContextToken failed: 0x%08x (impersonation refused)\n",
              static_cast<unsigned>(GetLastError()));
        return false;
    }
    QVLOG(Kerberos, Debug, "Kerberos: QuerySecurityContextToken succeeded!\n");
    *token = std::move(made);
    return true;
}

// Seals the data with the session's context, so it needs a successful GenerateServerContext first.
// The output and its length are written only on success.
bool CKerberos::Encrypt(const BYTE* data, std::size_t length, BYTE* out, std::size_t capacity,
                        std::size_t* outLength) {
    QVLOG(Kerberos, Spew, "CKerberos::Encrypt - entering.\n");
    if (mHandles->mContext == GSS_C_NO_CONTEXT || outLength == nullptr) {
        QVLOG(Kerberos, Warn, "Kerberos: EncryptMessage failed: 0x%08x\n", static_cast<unsigned>(GSS_S_NO_CONTEXT));
        return false;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc input{length, const_cast<BYTE*>(data)};
    StGSSBuffer sealed;
    int confidential = 0;
    const OM_uint32 major =
        gss_wrap(&minor, mHandles->mContext, 1, GSS_C_QOP_DEFAULT, &input, &confidential, &sealed.mBuffer);
    // The capacity can be checked only after wrapping, when the sealed size is known. Sealing adds
    // to the data, so a buffer of just the plain length is too small. When only the capacity was
    // short, the logged status is that of a successful wrap.
    if (GSS_ERROR(major) || sealed.mBuffer.length > capacity || out == nullptr) {
        QVLOG(Kerberos, Warn, "Kerberos: EncryptMessage failed: 0x%08x\n", static_cast<unsigned>(major));
        return false;
    }
    std::memcpy(out, sealed.mBuffer.value, sealed.mBuffer.length);
    *outLength = sealed.mBuffer.length;
    QVLOG(Kerberos, Debug, "Kerberos: EncryptMessage succeeded, length = %ld\n", static_cast<long>(*outLength));
    return true;
}
