// Per-thread impersonation: one thread's identity never leaks into another.
#include "platform/token.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

DWORD OwnerOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_uid : 0xFFFFFFFF;
}

TEST(Token, ImpersonationActsOnTheCallingThreadOnly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch identities";
    }
    TempRoot root;
    chmod(root.Path().c_str(), 0777);
    auto user = std::make_shared<AccessToken>();
    user->mUid = 1000;
    user->mGid = 1000;
    user->mGroups = {1000};

    std::atomic<int> step{0};
    std::thread impersonating([&] {
        ASSERT_TRUE(ImpersonateToken(user));
        EXPECT_EQ(GetThreadToken(), user);
        step = 1;
        while (step != 2) {
            std::this_thread::yield();
        }
        std::ofstream(root / "by-user").put('u');
        ASSERT_TRUE(RevertToSelf());
        EXPECT_FALSE(GetThreadToken());
        std::ofstream(root / "after-revert").put('r');
    });
    while (step != 1) {
        std::this_thread::yield();
    }
    std::ofstream(root / "by-service").put('s');  // while the other thread impersonates
    step = 2;
    impersonating.join();

    EXPECT_EQ(OwnerOf(root / "by-user"), 1000u);
    EXPECT_EQ(OwnerOf(root / "by-service"), 0u);
    EXPECT_EQ(OwnerOf(root / "after-revert"), 0u);
}

TEST(Token, RevertRestoresTheProcessGroups) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch identities";
    }
    const TokenRef process = GetProcessToken();
    std::vector<DWORD> afterRevert;
    TokenRef seenOnThread;
    std::thread worker([&] {
        auto user = std::make_shared<AccessToken>();
        user->mUid = 1000;
        user->mGid = 1000;
        user->mGroups = {1000, 1001};
        ASSERT_TRUE(ImpersonateToken(user));
        ASSERT_TRUE(RevertToSelf());
        seenOnThread = GetProcessToken();
        gid_t groups[64];
        const int count = getgroups(64, groups);
        afterRevert.assign(groups, groups + (count > 0 ? count : 0));
    });
    worker.join();
    EXPECT_EQ(seenOnThread->mGroups, process->mGroups);
    EXPECT_EQ(afterRevert, process->mGroups);
}

}  // namespace
