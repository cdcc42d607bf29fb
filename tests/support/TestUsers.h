// Local accounts made for one test with useradd and chpasswd, removed with
// userdel when the test ends, and a PAM configuration folder of the test's
// own that checks them with pam_unix (so no test depends on, or changes,
// the machine's /etc/pam.d). Both need root; callers skip without it.
#pragma once

#include <initializer_list>
#include <string>

class TestUser {
public:
    // A fresh account "<prefix><pid><n>" with this password and a private
    // group; Made() is false (and Error() says why) when useradd failed.
    TestUser(const std::string& prefix, const std::string& password);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool Made() const { return mMade; }
    const std::string& Error() const { return mError; }
    const std::string& Name() const { return mName; }
    unsigned Uid() const { return mUid; }
    unsigned Gid() const { return mGid; }

    // Runs a tool on the account (the name is appended): {"chage", "-d", "0"}.
    bool Run(std::initializer_list<std::string> command);

private:
    std::string mName;
    std::string mError;
    unsigned mUid = 0;
    unsigned mGid = 0;
    bool mMade = false;
};

// Writes "<folder>/<service>" with pam_unix for auth and account.
void WriteTestPAMService(const std::string& folder, const std::string& service);
