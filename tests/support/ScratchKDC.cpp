// The realm of one test, through MIT Kerberos' own programs.
#include "tests/support/ScratchKDC.h"

#include "tests/support/FreePort.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <unistd.h>

#include <cstdlib>

bool ScratchKDC::Available() { return HaveProgram("krb5kdc") && HaveProgram("kdb5_util") && HaveProgram("kadmin.local"); }

// A constructor returns no result, so a failure leaves mStarted false and the reason in mError;
// callers must check Started before using the realm. KRB5_CONFIG is changed for the whole process,
// and stays changed after a failure until the destructor runs.
ScratchKDC::ScratchKDC(const std::string& folder, const std::string& realm) : mFolder(folder), mRealm(realm) {
    // The number must be free for both protocols, because kdc.conf gives the same port to UDP and
    // TCP.
    const int port = FreeTCPAndUDPPort();
    const std::string portText = std::to_string(port);
    mConfig = mFolder + "/krb5.conf";
    // Turning off DNS lookups and name canonicalization keeps the test independent of the
    // machine's resolver, and keeps a host name in a service principal as written. With
    // udp_preference_limit at 1, a request longer than one byte tries TCP first.
    WriteFileText(mConfig, "[libdefaults]\n"
                           " default_realm = " + mRealm + "\n"
                           " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                           " rdns = false\n dns_canonicalize_hostname = false\n"
                           " udp_preference_limit = 1\n"
                           "[realms]\n " + mRealm + " = {\n  kdc = 127.0.0.1:" + portText + "\n }\n"
                           "[domain_realm]\n localhost = " + mRealm + "\n");
    WriteFileText(mFolder + "/kdc.conf", "[kdcdefaults]\n kdc_ports = " + portText + "\n kdc_tcp_ports = " + portText +
                                             "\n[realms]\n " + mRealm + " = {\n"
                                             "  database_name = " + mFolder + "/principal\n"
                                             "  key_stash_file = " + mFolder + "/stash\n"
                                             "  acl_file = " + mFolder + "/kadm5.acl\n"
                                             "  kdc_ports = " + portText + "\n  kdc_tcp_ports = " + portText + "\n }\n"
                                             "[logging]\n kdc = FILE:" + mFolder + "/kdc.log\n");
    WriteFileText(mFolder + "/kadm5.acl", "");
    // The value is copied before setenv, which may invalidate the pointer. The flag tells an unset
    // variable from an empty one, so the destructor can restore either.
    const char* previous = std::getenv("KRB5_CONFIG");
    mHadPreviousConfig = previous != nullptr;
    mPreviousConfig = previous != nullptr ? previous : "";
    // Objects whose lifetimes overlap must go in reverse order, since each puts back the value it
    // found.
    setenv("KRB5_CONFIG", mConfig.c_str(), 1);

    std::string output;
    // KRB5_KDC_PROFILE is given to the child programs only; the test process itself needs just the
    // client configuration.
    const ProgramOptions options = ProgramOptions()
                                       .Environment("KRB5_CONFIG=" + mConfig)
                                       .Environment("KRB5_KDC_PROFILE=" + mFolder + "/kdc.conf")
                                       .Errors(eErrorOutput_IntoOutput);
    // The -s option stashes the master key in a file, from which krb5kdc can start without asking
    // for the password.
    if (RunProgram({"kdb5_util", "-r", mRealm, "create", "-s", "-P", "scratch-master"}, &output, options) != 0) {
        mError = "kdb5_util: " + output;
        return;
    }
    // With -n krb5kdc does not go into the background, so the id kept below is the server's.
    RunningProgram kdc = StartProgram({"krb5kdc", "-n", "-r", mRealm}, options);
    if (kdc.mPid <= 0) {
        mError = "krb5kdc could not be started";
        return;
    }
    // Stored before the wait, so that a server which never reports itself ready is still stopped
    // by the destructor.
    mPid = kdc.mPid;
    const std::string log = mFolder + "/kdc.log";
    // A running process may not be serving yet; this log line is the sign that it is.
    if (!WaitForFile(log, [&] { return ReadFileText(log).find("commencing operation") != std::string::npos; })) {
        mError = "krb5kdc did not start: " + ReadFileText(log);
        return;
    }
    mStarted = true;
}

// Ends the client context first, then the server, and restores the environment last.
ScratchKDC::~ScratchKDC() {
    EndClient();
    if (mPid > 0) {
        // Only the process id was kept, so a fresh RunningProgram is filled with it for the
        // helpers.
        RunningProgram kdc;
        kdc.mPid = mPid;
        StopProgram(kdc, SIGTERM);
        std::string output;
        FinishProgram(kdc, &output);
    }
    if (mHadPreviousConfig) {
        setenv("KRB5_CONFIG", mPreviousConfig.c_str(), 1);
    } else {
        unsetenv("KRB5_CONFIG");
    }
}

// Works on the database files directly, so it does not go through the running krb5kdc.
bool ScratchKDC::Admin(const std::string& query) {
    std::string output;
    const ProgramOptions options = ProgramOptions()
                                       .Environment("KRB5_CONFIG=" + mConfig)
                                       .Environment("KRB5_KDC_PROFILE=" + mFolder + "/kdc.conf")
                                       .Errors(eErrorOutput_IntoOutput);
    // The output is searched besides the exit status, to catch a query that failed although the
    // program ended normally; "rror" matches both "Error" and "error".
    if (RunProgram({"kadmin.local", "-r", mRealm, "-q", query}, &output, options) != 0 ||
        output.find("rror") != std::string::npos) {
        mError = "kadmin.local " + query + ": " + output;
        return false;
    }
    return true;
}

// kadmin.local splits the query at blanks, so neither the password nor the principal may contain
// one.
bool ScratchKDC::AddPrincipal(const std::string& principal, const std::string& password) {
    return Admin("addprinc -pw " + password + " " + principal);
}

bool ScratchKDC::AddService(const std::string& principal, const std::string& keytab) {
    // The second query runs only if the principal was created. By default ktadd gives it a new
    // random key, so a keytab exported earlier for the same principal stops matching.
    return Admin("addprinc -randkey " + principal) && Admin("ktadd -k " + keytab + " " + principal);
}

// Both handles are cleared once released, so repeated calls do nothing; StartClient and the
// destructor each begin with one.
void ScratchKDC::EndClient() {
    OM_uint32 minor = 0;
    if (mClientContext != nullptr) {
        gss_ctx_id_t context = static_cast<gss_ctx_id_t>(mClientContext);
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        mClientContext = nullptr;
    }
    if (mServiceName != nullptr) {
        gss_name_t name = static_cast<gss_name_t>(mServiceName);
        gss_release_name(&minor, &name);
        mServiceName = nullptr;
    }
}

// Ends an earlier exchange, gets credentials from the password and makes the first token. The
// caller passes that to the server and gives the answer to CompleteClient.
std::vector<std::uint8_t> ScratchKDC::StartClient(const std::string& principal, const std::string& password,
                                                  const std::string& hostService) {
    EndClient();
    OM_uint32 minor = 0;
    gss_name_t user = GSS_C_NO_NAME;
    // GSS buffers take non-const pointers; this one borrows the caller's string and must not be
    // released.
    gss_buffer_desc userText{principal.size(), const_cast<char*>(principal.data())};
    gss_import_name(&minor, &userText, GSS_C_NT_USER_NAME, &user);
    gss_buffer_desc secret{password.size(), const_cast<char*>(password.data())};
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred_with_password(&minor, user, &secret, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                     GSS_C_INITIATE, &credentials, nullptr, nullptr);
    // Released before the result is checked, so the error return does not leak it.
    gss_release_name(&minor, &user);
    if (GSS_ERROR(major)) {
        mError = "no initial ticket for " + principal;
        return {};
    }
    gss_name_t service = GSS_C_NO_NAME;
    gss_buffer_desc serviceText{hostService.size(), const_cast<char*>(hostService.data())};
    gss_import_name(&minor, &serviceText, GSS_C_NT_HOSTBASED_SERVICE, &service);
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc token{0, nullptr};
    // The call wants a non-const descriptor, hence a local copy of the library's constant.
    gss_OID_desc mech = *gss_mech_krb5;
    // Mutual authentication needs the server's reply, so the normal result here is "continue
    // needed", which GSS_ERROR does not count as an error.
    major = gss_init_sec_context(&minor, credentials, &context, service, &mech, GSS_C_MUTUAL_FLAG, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
    // Stored before the check, so EndClient releases the name even when the call failed.
    mServiceName = service;
    gss_release_cred(&minor, &credentials);
    if (GSS_ERROR(major)) {
        mError = "gss_init_sec_context failed for " + hostService;
        return {};
    }
    mClientContext = context;
    // The token is copied out because its memory belongs to the library and goes with the release
    // below.
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(token.value),
                                    static_cast<std::uint8_t*>(token.value) + token.length);
    gss_release_buffer(&minor, &token);
    return bytes;
}

// Feeds the reply into a second call with the same target, mechanism and flags. Without a context
// from StartClient it returns false and leaves mError as it was.
bool ScratchKDC::CompleteClient(const std::vector<std::uint8_t>& reply) {
    if (mClientContext == nullptr) {
        return false;
    }
    OM_uint32 minor = 0;
    gss_ctx_id_t context = static_cast<gss_ctx_id_t>(mClientContext);
    gss_buffer_desc input{reply.size(), const_cast<std::uint8_t*>(reply.data())};
    gss_buffer_desc output{0, nullptr};
    gss_OID_desc mech = *gss_mech_krb5;
    const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context,
                                                 static_cast<gss_name_t>(mServiceName), &mech,
                                                 GSS_C_MUTUAL_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS, &input, nullptr,
                                                 &output, nullptr, nullptr);
    // The library may change or clear the handle, even on failure, so it is stored back; otherwise
    // EndClient could delete a stale one.
    mClientContext = context;
    gss_release_buffer(&minor, &output);
    // Stricter than GSS_ERROR: a context that still wants another token also counts as failed.
    if (major != GSS_S_COMPLETE) {
        mError = "completing the client failed: major " + std::to_string(major) + ", minor " + std::to_string(minor);
    }
    return major == GSS_S_COMPLETE;
}

// Needs a context that CompleteClient has established. When the library rejects the message, the
// output vector is left untouched.
bool ScratchKDC::Unwrap(const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>* data) {
    if (mClientContext == nullptr) {
        return false;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc input{sealed.size(), const_cast<std::uint8_t*>(sealed.data())};
    gss_buffer_desc output{0, nullptr};
    int confidential = 0;
    const OM_uint32 major =
        gss_unwrap(&minor, static_cast<gss_ctx_id_t>(mClientContext), &input, &output, &confidential, nullptr);
    if (GSS_ERROR(major)) {
        return false;
    }
    data->assign(static_cast<std::uint8_t*>(output.value), static_cast<std::uint8_t*>(output.value) + output.length);
    gss_release_buffer(&minor, &output);
    // Data that was integrity-protected but not encrypted gives false, although the output has
    // been filled by then.
    return confidential != 0;
}
