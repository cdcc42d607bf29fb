// A Samba Active Directory domain controller for tests: provisioned once per
// build tree (a template under the build folder, guarded by a file lock,
// with the users and groups the tests look up), copied into the test's
// temporary root and run there inside the test thread's own network
// namespace, where it answers LDAP on 127.0.0.1:389, the global catalogue
// on 3268 and DNS on 53.
//
// Start() and the body must run on the thread that entered the namespace
// (RunInFreshNetworkNamespace). Everything needs root and Debian's samba.
#pragma once

#include "tests/support/RunProgram.h"

#include <string>

constexpr const char* kTestRealm = "qvtest.lan";
constexpr const char* kTestNetBIOSDomain = "QVTEST";
constexpr const char* kTestAdminPassword = "Quorvant-Test1";
constexpr const char* kTestBindAccount = "Administrator@qvtest.lan";

class SambaDomainController {
public:
    // Why a test must skip ("" when the controller can be made).
    static std::string WhyUnavailable();

    explicit SambaDomainController(const std::string& root);
    ~SambaDomainController();

    // Copies the template (provisioning it first if needed); false with
    // `why` set when that fails.
    bool Prepare(std::string* why);
    // Starts the server and waits until it answers LDAP.
    bool Start(std::string* why);
    void Stop();

    const std::string& DomainSid() const { return mDomainSid; }
    const std::string& Folder() const { return mFolder; }

    // A Kerberos ticket of the administrator in a credential cache of the
    // controller's folder, which KRB5CCNAME and KRB5_CONFIG then name.
    bool GetAdministratorTicket(std::string* why);

    // ldapsearch over the same connection data as the tests: the values of
    // `attribute` of the objects `filter` finds under the domain, raw bytes
    // (base64 values decoded).
    std::vector<std::string> Search(const std::string& filter, const std::string& attribute, int port = 389);

private:
    std::string mFolder;
    std::string mDomainSid;
    RunningProgram mServer;
};

bool CanConnectToLoopback(int port);
