// The Samba domain controller of the directory tests.
#include "Service/security/tests/SambaDomainController.h"

#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

std::string TemplateFolder() {
    const char* binary = std::getenv("QVNT_TEST_BINARY_DIR");
    return std::string(binary != nullptr ? binary : "/tmp") + "/samba-dc-template-2";
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string DecodeBase64(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        const std::size_t index = kAlphabet.find(c);
        if (index == std::string::npos) {
            continue;
        }
        value = value << 6 | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

// Provisions the template once; the lock keeps parallel tests from doing it
// twice.
bool EnsureTemplate(std::string* sid, std::string* why) {
    const std::string folder = TemplateFolder();
    const int lock = open((folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        *why = "cannot lock the template";
        return false;
    }
    bool ok = true;
    if (!std::filesystem::exists(folder + "/ready")) {
        std::filesystem::remove_all(folder);
        std::string output;
        const int status = RunProgram(
            {"unshare", "-n", "samba-tool", "domain", "provision", "--realm=QVTEST.LAN", "--domain=QVTEST",
             "--server-role=dc", "--dns-backend=SAMBA_INTERNAL", std::string("--adminpass=") + kTestAdminPassword,
             "--targetdir=" + folder, "--host-name=dc1", "--host-ip=127.0.0.1", "--option=interfaces=lo",
             "--option=bind interfaces only=yes", "--option=dns forwarder=127.0.0.9",
             "--option=log file=" + folder + "/log.%m", "--option=pid directory=" + folder + "/run",
             "--option=winbindd socket directory=" + folder + "/winbindd",
             "--option=ncalrpc dir=" + folder + "/ncalrpc"},
            &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
        const std::size_t at = output.find("DOMAIN SID:");
        if (status != 0 || at == std::string::npos) {
            *why = "samba-tool domain provision failed: " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
            ok = false;
        } else {
            std::istringstream line(output.substr(at + 11));
            std::string provisioned;
            line >> provisioned;
            WriteFileText(folder + "/domain-sid", provisioned);
            std::string conf = ReadFileText(folder + "/etc/smb.conf");
            ReplaceAll(conf, "[global]\n", "[global]\n\tldap server require strong auth = no\n");
            WriteFileText(folder + "/etc/smb.conf", conf);
            const std::string config = "--configfile=" + folder + "/etc/smb.conf";
            const std::vector<std::vector<std::string>> accounts = {
                {"samba-tool", "user", "create", "macuser", "Pass-word1", "--given-name=Mac", "--surname=User", config},
                {"samba-tool", "user", "create", "otheruser", "Pass-word2", "--given-name=Other", "--surname=One",
                 config},
                {"samba-tool", "group", "add", "macgroup", config},
                // GSSAPI binds name the server by the address they connect to.
                {"samba-tool", "spn", "add", "ldap/127.0.0.1", "DC1$", config},
            };
            for (const auto& command : accounts) {
                std::string said;
                if (RunProgram(command, &said, ProgramOptions().Errors(eErrorOutput_IntoOutput)) != 0) {
                    *why = "samba-tool failed: " + said;
                    ok = false;
                    break;
                }
            }
            if (ok) {
                WriteFileText(folder + "/ready", "1");
            }
        }
    }
    if (ok) {
        *sid = ReadFileText(folder + "/domain-sid");
    }
    flock(lock, LOCK_UN);
    close(lock);
    return ok;
}

}  // namespace

bool CanConnectToLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string SambaDomainController::WhyUnavailable() {
    if (geteuid() != 0) {
        return "needs root to run a domain controller in a network namespace";
    }
    for (const char* program : {"samba", "samba-tool", "ldapsearch", "unshare"}) {
        if (!HaveProgram(program)) {
            return std::string(program) + " is not installed (scripts/setup installs it)";
        }
    }
    return {};
}

SambaDomainController::SambaDomainController(const std::string& root) : mFolder(root + "/dc") {}

SambaDomainController::~SambaDomainController() { Stop(); }

bool SambaDomainController::Prepare(std::string* why) {
    if (!EnsureTemplate(&mDomainSid, why)) {
        return false;
    }
    std::error_code error;
    std::filesystem::copy(TemplateFolder(), mFolder, std::filesystem::copy_options::recursive, error);
    if (error) {
        *why = "cannot copy the template: " + error.message();
        return false;
    }
    std::string conf = ReadFileText(mFolder + "/etc/smb.conf");
    ReplaceAll(conf, TemplateFolder(), mFolder);
    WriteFileText(mFolder + "/etc/smb.conf", conf);
    return true;
}

bool SambaDomainController::Start(std::string* why) {
    mServer = StartProgram({"samba", "-i", "-M", "single", "-s", mFolder + "/etc/smb.conf"},
                           ProgramOptions().Errors(eErrorOutput_Discard));
    if (mServer.mPid <= 0) {
        *why = "samba could not be started";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    while (!CanConnectToLoopback(389) || !CanConnectToLoopback(53) || !CanConnectToLoopback(88)) {
        if (HasProgramEnded(mServer) || std::chrono::steady_clock::now() > deadline) {
            *why = "samba did not start answering";
            return false;
        }
        WaitUntil([] { return CanConnectToLoopback(389) && CanConnectToLoopback(53) && CanConnectToLoopback(88); },
                  WaitSources{{mFolder + "/private", mFolder + "/state"}, {mServer.mPid}},
                  std::chrono::milliseconds(200));
    }
    return true;
}

void SambaDomainController::Stop() {
    if (mServer.mPid > 0) {
        StopProgram(mServer);
        std::string ignored;
        FinishProgram(mServer, &ignored);
        mServer = RunningProgram();
    }
}

bool SambaDomainController::GetAdministratorTicket(std::string* why) {
    if (!HaveProgram("kinit")) {
        *why = "kinit is not installed (scripts/setup installs krb5-user)";
        return false;
    }
    WriteFileText(mFolder + "/krb5.conf",
                  "[libdefaults]\n\tdefault_realm = QVTEST.LAN\n\tdns_lookup_realm = false\n"
                  "\tdns_lookup_kdc = false\n\trdns = false\n[realms]\nQVTEST.LAN = {\n\tkdc = 127.0.0.1\n}\n");
    setenv("KRB5_CONFIG", (mFolder + "/krb5.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + mFolder + "/ccache").c_str(), 1);
    std::string output;
    const int status = RunProgram({"kinit", "Administrator@QVTEST.LAN"}, &output,
                                  ProgramOptions().Input(std::string(kTestAdminPassword) + "\n").Errors(
                                      eErrorOutput_IntoOutput));
    if (status != 0) {
        *why = "kinit failed: " + output;
        return false;
    }
    return true;
}

std::vector<std::string> SambaDomainController::Search(const std::string& filter, const std::string& attribute,
                                                       int port) {
    std::string output;
    RunProgram({"ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(port),
                "-D", kTestBindAccount, "-w", kTestAdminPassword, "-b", "DC=qvtest,DC=lan", filter, attribute},
               &output, ProgramOptions().Errors(eErrorOutput_Discard));
    std::vector<std::string> values;
    std::istringstream lines(output);
    std::string line;
    const std::string plain = attribute + ": ";
    const std::string encoded = attribute + ":: ";
    while (std::getline(lines, line)) {
        if (line.rfind(encoded, 0) == 0) {
            values.push_back(DecodeBase64(line.substr(encoded.size())));
        } else if (line.rfind(plain, 0) == 0) {
            values.push_back(line.substr(plain.size()));
        }
    }
    return values;
}
