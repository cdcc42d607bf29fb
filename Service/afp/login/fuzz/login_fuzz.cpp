// The login commands on any bytes: FPLogin or FPLoginExt (by the command
// byte), then FPLoginCont and FPGetAuthMethods over the same bytes, on one
// session; then the Recon1 types of FPGetSessionToken. Nothing may read
// outside the input, and only a login that
// completes or continues may carry reply data. Password logons go to a PAM
// service of the target's own that denies everyone (in a temporary folder
// removed at exit), and Kerberos has no keytab.
#include "Service/afp/login/afp_session_login.h"

#include "platform/logon.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kService = "qvnt-login-fuzz";
char sFolder[] = "/tmp/qvnt-login-fuzz-XXXXXX";

std::string ServiceFile() { return std::string(sFolder) + "/" + kService; }

void RemoveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(sFolder, ignored);
}

bool DenyEveryone() {
    if (mkdtemp(sFolder) == nullptr) {
        return false;
    }
    std::atexit(RemoveFolder);
    FILE* file = std::fopen(ServiceFile().c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    std::fputs("auth required pam_deny.so\naccount required pam_deny.so\n", file);
    std::fclose(file);
    SetLogonPAMService(kService, sFolder);
    return true;
}

void Check(const AFPLoginReply& reply) {
    const bool mayCarryData = reply.mResult == afpNoErr || reply.mResult == afpAuthContinue;
    if (!mayCarryData && !reply.mData.empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool sConfigured = DenyEveryone();
    if (!sConfigured) {
        std::abort();  // no logon may reach the machine's own PAM services
    }
    afp_session_login session(1);
    const bool isExt = size > 0 && data[0] == kAFPLoginExtCommand;
    Check(session.do_afp_login(data, size, isExt));
    Check(session.do_afp_logincont(data, size));
    Check(session.do_afp_getauthmethods(data, size));
    // FPGetSessionToken's Recon1 types read the same bytes from offset 4.
    for (WORD type : {WORD{5}, WORD{7}}) {
        bytes::Reader reader(data, size);
        std::vector<BYTE> reply;
        SessionTokenRequest token;
        if (reader.Skip(4)) {
            AFPLoginReply issued;
            issued.mResult = session.IssueReconnectCredential(type, reader, 1, &reply, &token);
            issued.mData = reply;
            Check(issued);
        }
    }
    return 0;
}
