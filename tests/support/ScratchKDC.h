// A Kerberos realm of one test: a KDC database made with kdb5_util in the
// test's folder, principals added with kadmin.local, and krb5kdc listening
// on a free loopback port until the object goes. The test process is
// pointed at the realm's krb5.conf (KRB5_CONFIG) for its own Kerberos calls
// while the object lives. A client side in the process: tokens made with
// gss_init_sec_context under a principal's password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ScratchKDC {
public:
    // Whether krb5kdc and its tools are installed.
    static bool Available();

    ScratchKDC(const std::string& folder, const std::string& realm);
    ~ScratchKDC();
    ScratchKDC(const ScratchKDC&) = delete;
    ScratchKDC& operator=(const ScratchKDC&) = delete;

    bool Started() const { return mStarted; }
    const std::string& Error() const { return mError; }
    const std::string& Realm() const { return mRealm; }

    bool AddPrincipal(const std::string& principal, const std::string& password);
    // A service principal with a random key, written to `keytab`.
    bool AddService(const std::string& principal, const std::string& keytab);

    // A client's first token for the service "service@host" under the
    // principal's password; empty (with Error() set) on failure. The
    // context is kept for CompleteClient and Unwrap.
    std::vector<std::uint8_t> StartClient(const std::string& principal, const std::string& password,
                                          const std::string& hostService);
    // The server's reply token completes mutual authentication.
    bool CompleteClient(const std::vector<std::uint8_t>& reply);
    // Opens data the server sealed under the context.
    bool Unwrap(const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>* data);

private:
    bool Admin(const std::string& query);
    void EndClient();

    std::string mFolder;
    std::string mRealm;
    std::string mConfig;
    std::string mError;
    std::string mPreviousConfig;
    bool mHadPreviousConfig = false;
    int mPid = -1;
    bool mStarted = false;
    void* mClientContext = nullptr;
    void* mServiceName = nullptr;  // the target, named again when the context continues
};
