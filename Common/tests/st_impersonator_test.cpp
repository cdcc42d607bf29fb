// The impersonation scope: a session thread works as the service inside the
// scope and as its user again after it, while other threads keep their own
// identity; threads without a session or a token are left alone; a failure
// to take the user's identity back is reported to the session.
#include "Common/StImpersonator.h"
#include "platform/win_errors.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the impersonation scope by what it leaves behind: the owner of files written at each
// stage, the thread's token, the recorded log lines and the errors handed to the session. The
// fixture installs a lookup that answers with the calling thread's own tSession, so a test chooses
// the session by setting that pointer before it opens a scope. The scope then asks the fake
// session for its token, and the fake can change its answer between entry and exit to make the way
// back fail. Switching identities needs root, and files written as the service are expected to
// belong to uid 0.
class RecordingLogger : public Logger {
public:
    void log(const char*, LONG, const char* text, LONG level) override { mLines.emplace_back(level, text); }
    // Matches the start of a line, because some of the expected texts break off at "0x", where a
    // pointer value that differs from run to run follows.
    bool Has(LONG level, const std::string& start) const {
        for (const auto& [lineLevel, text] : mLines) {
            if (lineLevel == level && text.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<LONG, std::string>> mLines;
};

class TestSession : public ImpersonationSession {
public:
    TokenRef GetAccessToken() const override {
        ++mTokenReads;
        // The optional is tested for being set, not for holding a usable token. A null token
        // stored in it is therefore handed out from the second read on, which is how the "token
        // gone" case works.
        return mTokenReads > 1 && mTokenAfterRevert ? *mTokenAfterRevert : mToken;
    }
    void ImpersonationFailed(DWORD error) override { mFailures.push_back(error); }

    TokenRef mToken;
    // When set, what the session answers from the second question on.
    std::optional<TokenRef> mTokenAfterRevert;
    mutable int mTokenReads = 0;
    std::vector<DWORD> mFailures;
};

// Thread-local, so a newly started thread begins without a session even while another thread has
// one.
thread_local ImpersonationSession* tSession = nullptr;

TokenRef UserToken(DWORD uid) {
    auto token = std::make_shared<AccessToken>();
    token->mUid = uid;
    token->mGid = uid;
    token->mGroups = {uid};
    return token;
}

// A file that could not be read gives 0xFFFFFFFF rather than 0, so a write that failed cannot pass
// for one made by root.
DWORD OwnerOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_uid : 0xFFFFFFFF;
}

void Touch(const std::string& path) { std::ofstream(path).put('x'); }

// The thread's session is what the test put in tSession.
class ThreadSession final : public CurrentSessionLookup {
public:
    ImpersonationSession* Lookup(Logger&, const char*, LONG) override { return tSession; }
};

class Impersonation : public ::testing::Test {
protected:
    ThreadSession mLookup;
    // Must stay declared after mLookup: it is built from that object and is destroyed before it.
    StInstalled<CurrentSessionLookup> mLookupInstalled{mLookup};

    // Runs after a failed assertion too. The sessions are locals of the test body and are gone by
    // now, so the pointer must not survive into the next test, nor may a leftover identity.
    void TearDown() override {
        tSession = nullptr;
        RevertToSelf();
    }
    void RequireRoot() {
        QVNT_SKIP_UNLESS_ROOT("to switch identities");
    }
};

TEST_F(Impersonation, ASessionThreadWorksAsTheServiceInsideTheScopeAndAsItsUserAfter) {
    RequireRoot();
    TempRoot root;
    // The directory is created by root; uid 1000 needs write permission to create its file there.
    chmod(root.Path().c_str(), 0777);
    TestSession session;
    session.mToken = UserToken(1000);
    // Hands the turn back and forth: 1 means the session thread has left its scope and is the user
    // again, 2 that the main thread has written its file, 3 that the user's file is written. The
    // main thread thus writes while the other one is impersonating, so an identity shared by the
    // whole process would show up as a wrong owner.
    std::atomic<int> step{0};
    RecordingLogger logger;

    std::thread sessionThread([&] {
        tSession = &session;
        ASSERT_TRUE(ImpersonateToken(session.mToken));
        {
            StImpersonator asService(logger, __FILE__, __LINE__);
            EXPECT_FALSE(asService.RevertFailed());
            Touch(root / "as-service");
        }
        step = 1;
        while (step != 2) {
            std::this_thread::yield();
        }
        Touch(root / "as-user");  // while the other thread writes as root
        step = 3;
        RevertToSelf();
        Touch(root / "after-revert");
        tSession = nullptr;
    });
    while (step != 1) {
        std::this_thread::yield();
    }
    // A thread without a session: the scope does nothing and logs nothing.
    RecordingLogger quiet;
    {
        StImpersonator nothing(quiet, __FILE__, __LINE__);
        Touch(root / "other-thread");
    }
    step = 2;
    while (step != 3) {
        std::this_thread::yield();
    }
    // The logger and the session are filled by the other thread without a lock, so they are read
    // after the join.
    sessionThread.join();

    EXPECT_EQ(OwnerOf(root / "as-service"), 0u);
    EXPECT_EQ(OwnerOf(root / "as-user"), 1000u);
    EXPECT_EQ(OwnerOf(root / "other-thread"), 0u);
    EXPECT_EQ(OwnerOf(root / "after-revert"), 0u);
    EXPECT_TRUE(quiet.mLines.empty());
    EXPECT_TRUE(logger.Has(eDebugLevel_Debug, "StImpersonator::RevertToSystemUser() RevertToSelf succeeded..."));
    EXPECT_TRUE(logger.Has(eDebugLevel_Spew, "StImpersonator::ReimpersonateUser() afpSessionForThread 0x"));
    EXPECT_TRUE(session.mFailures.empty());
}

TEST_F(Impersonation, ASessionWithoutATokenLeavesTheIdentityAlone) {
    RequireRoot();
    TestSession session;  // no token
    tSession = &session;
    // A token that is not the session's, so that either a revert or a switch to the session's user
    // would be noticed.
    const TokenRef other = UserToken(1001);
    ASSERT_TRUE(ImpersonateToken(other));
    RecordingLogger logger;
    {
        StImpersonator scope(logger, __FILE__, __LINE__);
        EXPECT_EQ(GetThreadToken(), other);
    }
    EXPECT_EQ(GetThreadToken(), other);
    EXPECT_TRUE(logger.Has(eDebugLevel_Info,
                           "StImpersonator::RevertToSystemUser() getting access token afpSessionForThread 0x"));
    // Looks at the second recorded line, so the order in which the scope logs matters here.
    EXPECT_NE(logger.mLines[1].second.find("we will not revert to system user"), std::string::npos);
    EXPECT_TRUE(session.mFailures.empty());
}

TEST_F(Impersonation, FailingToTakeTheUsersIdentityBackIsReportedToTheSession) {
    RequireRoot();
    struct Case {
        const char* mName;
        TokenRef mAfterRevert;
        DWORD mError;
        const char* mLine;
    } cases[] = {
        // setfsuid refuses (uid_t)-1, so the kernel never confirms the switch.
        {"unusable token", nullptr, ERROR_PRIVILEGE_NOT_HELD,
         "StImpersonator::ReimpersonateUser() ImpersonateLoggedOnUser() failed..."},
        {"token gone", nullptr, ERROR_INVALID_HANDLE, "StImpersonator::ReimpersonateUser() get_access_token() failed..."},
    };
    cases[0].mAfterRevert = [] {
        auto token = std::make_shared<AccessToken>(*UserToken(1000));
        token->mUid = 0xFFFFFFFF;
        return token;
    }();
    for (const Case& c : cases) {
        TestSession session;
        session.mToken = UserToken(1000);
        // The first read, on entering the scope, still gives the good token; the read on leaving
        // it gives this one. The revert therefore succeeds and the return to the user fails.
        session.mTokenAfterRevert = c.mAfterRevert;
        tSession = &session;
        ASSERT_TRUE(ImpersonateToken(session.mToken));
        RecordingLogger logger;
        { StImpersonator scope(logger, __FILE__, __LINE__); }
        // Compares the whole list: one report with this error, not several.
        EXPECT_EQ(session.mFailures, std::vector<DWORD>{c.mError}) << c.mName;
        EXPECT_FALSE(GetThreadToken()) << c.mName;  // the thread runs as the service
        bool logged = false;
        for (const auto& [level, text] : logger.mLines) {
            logged = logged || text.rfind(c.mLine, 0) == 0;
        }
        EXPECT_TRUE(logged) << c.mName;
        tSession = nullptr;
    }
}

}  // namespace
