// Accounts for tests, through the system's own tools.
#include "tests/support/TestUsers.h"

#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

#include <unistd.h>

#include <atomic>
#include <vector>

namespace {
std::atomic<int> sNext{0};
}

TestUser::TestUser(const std::string& prefix, const std::string& password) {
    // The process id separates test programs running side by side, the counter the accounts within
    // one. Prefix "u" in process 1234567 gives "u34567n0", then "u34567n1".
    mName = prefix + std::to_string(getpid() % 100000) + "n" + std::to_string(sNext++);
    std::string output;
    if (RunProgram({"useradd", "--badname", "-M", "-U", mName}, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)) !=
        0) {
        mError = "useradd: " + output;
        return;
    }
    mMade = true;
    // The password goes through standard input, which keeps it out of the argument list that other
    // processes can see.
    if (RunProgram({"chpasswd"}, &output,
                   ProgramOptions().Input(mName + ":" + password + "\n").Errors(eErrorOutput_IntoOutput)) != 0) {
        mError = "chpasswd: " + output;
        // The account exists by now although Made() says false; the destructor does not look at
        // mMade, so it is removed all the same.
        mMade = false;
        return;
    }
    std::string uid;
    std::string gid;
    RunProgram({"id", "-u", mName}, &uid);
    RunProgram({"id", "-g", mName}, &gid);
    // stoul stops at the newline that id prints after the number.
    mUid = static_cast<unsigned>(std::stoul(uid));
    mGid = static_cast<unsigned>(std::stoul(gid));
}

TestUser::~TestUser() {
    std::string output;
    RunProgram({"userdel", "-f", mName}, &output, ProgramOptions().Errors(eErrorOutput_Discard));
}

bool TestUser::Run(std::initializer_list<std::string> command) {
    std::vector<std::string> arguments(command);
    arguments.push_back(mName);
    std::string output;
    return RunProgram(arguments, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)) == 0;
}

void WriteTestPAMService(const std::string& folder, const std::string& service) {
    // nodelay drops the pause pam_unix asks for after a wrong password, so tests of refused logins
    // stay quick.
    WriteFileText(folder + "/" + service,
                  "auth required pam_unix.so nodelay\n"
                  "account required pam_unix.so\n"
                  "password required pam_unix.so\n");
}
