// Per-thread impersonation: one thread's identity never leaks into another.
#include "platform/files.h"
#include "platform/linux/nt_objects.h"
#include "platform/parked_identity.h"
#include "platform/token.h"
#include "platform/win_errors.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {

DWORD OwnerOf(const std::string& path) {
    struct stat st {};
    // A failed stat gives 0xFFFFFFFF, which is no valid owner, so a file that was never created
    // fails the comparison instead of passing for root's 0.
    return stat(path.c_str(), &st) == 0 ? st.st_uid : 0xFFFFFFFF;
}

TEST(Token, ImpersonationActsOnTheCallingThreadOnly) {
    QVNT_SKIP_UNLESS_ROOT("to switch identities");
    TempRoot root;
    // Opened to everyone so that user 1000 can create a file in a folder that belongs to root.
    chmod(root.Path().c_str(), 0777);
    auto user = std::make_shared<AccessToken>();
    user->mUid = 1000;
    user->mGid = 1000;
    user->mGroups = {1000};

    // Orders the two threads: 1 means the worker is impersonating, 2 that this thread has written
    // its file. So by-service is certain to be created during the impersonation, and by-user after
    // it.
    std::atomic<int> step{0};
    std::thread impersonating([&] {
        ASSERT_TRUE(ImpersonateToken(user));
        EXPECT_EQ(GetThreadToken(), user);
        step = 1;
        while (step != 2) {
            std::this_thread::yield();
        }
        // The temporary stream creates the file and closes it within the statement. The owner is
        // set at creation, from the identity the thread has at that moment.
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
    QVNT_SKIP_UNLESS_ROOT("to switch identities");
    // Taken before any impersonation, as the measure for what the worker finds after its revert.
    const TokenRef process = GetProcessToken();
    std::vector<DWORD> afterRevert;
    TokenRef seenOnThread;
    // Run on a thread of its own, so that the test's main thread keeps its credentials whatever
    // happens here.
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
        // getgroups returns -1 on failure, which is turned into an empty list rather than a range
        // that ends before it starts.
        afterRevert.assign(groups, groups + (count > 0 ? count : 0));
    });
    worker.join();
    EXPECT_EQ(seenOnThread->mGroups, process->mGroups);
    // Checks the kernel's list, where the line above checks the token: a 1000 or 1001 left over
    // from the user would show here. The vectors are compared in order.
    EXPECT_EQ(afterRevert, process->mGroups);
}

// Full control of a folder is the service's own: read, write and traverse,
// and ownership (or root) to change its permissions.
TEST(Token, FullControlOfAFolderIsTheServicesOwnAccess) {
    QVNT_SKIP_UNLESS_ROOT("to switch identities");
    constexpr uid_t kNobody = 65534;
    TempRoot root;
    // The folders below are reached through this one, so the plain account needs to traverse it;
    // otherwise every question about them would fail for the wrong reason.
    chmod(root.Path().c_str(), 0755);
    const std::string own = root / "own";      // the account's, 0700
    const std::string shared = root / "shared";  // root's, 0777
    const std::string closed = root / "closed";  // root's, 0700
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask (0777 becomes 0755 under 022), so it is set
    // again explicitly.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((closed + "/inner").c_str(), 0700), 0);

    bool full = false;
    EXPECT_EQ(GetServiceFullControlOfPath(closed, &full), ERROR_SUCCESS);
    EXPECT_TRUE(full);  // root
    // `full` is still true from the call before, so the next line shows that a failure resets the
    // answer.
    EXPECT_EQ(GetServiceFullControlOfPath(root / "missing", &full), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(full);

    // A thread serving a client would be answered for the client: refused.
    std::thread impersonating([&] {
        auto user = std::make_shared<AccessToken>();
        user->mUid = kNobody;
        user->mGid = kNobody;
        ASSERT_TRUE(ImpersonateToken(user));
        // Starts as true to show that the refusal clears it. The folder asked about is the
        // impersonated user's own, so an answer given for the client would have been yes.
        bool answer = true;
        EXPECT_EQ(GetServiceFullControlOfPath(own, &answer), ERROR_BAD_IMPERSONATION_LEVEL);
        EXPECT_FALSE(answer);
        ASSERT_TRUE(RevertToSelf());
    });
    impersonating.join();

    // A service running under a plain account: a child process as nobody.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go first and the user last: once the process has given up root it may no longer
        // change its groups. Setting the real, effective and saved ids together leaves no way back
        // to root.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            // 100 lies outside the fault bits, whose sum is at most 15, so the parent can tell a
            // failed switch from a wrong answer.
            _exit(100);
        }
        // Each wrong answer sets its own bit, so one exit code reports them all: 5 means that both
        // own and closed failed.
        int faults = 0;
        bool f = false;
        if (GetServiceFullControlOfPath(own, &f) != ERROR_SUCCESS || !f) {
            faults |= 1;
        }
        if (GetServiceFullControlOfPath(shared, &f) != ERROR_SUCCESS || f) {
            faults |= 2;  // may write, but not change its permissions
        }
        // Looking up the folder itself needs only traverse rights on its parent, so the call
        // succeeds and the answer is no. For the inner folder the path leads through closed, which
        // this account may not traverse, so there the call itself fails.
        if (GetServiceFullControlOfPath(closed, &f) != ERROR_SUCCESS || f) {
            faults |= 4;
        }
        if (GetServiceFullControlOfPath(closed + "/inner", &f) != ERROR_ACCESS_DENIED || f) {
            faults |= 8;
        }
        // The child leaves by _exit so that it does not go on to run the rest of the test program
        // as a second copy.
        _exit(faults);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults (1 own, 2 shared, 4 closed, 8 inner; 100 setuid)";
}

// The thread's file identity as the kernel has it.
struct KernelIdentity {
    unsigned mFsuid;
    unsigned mFsgid;
    std::vector<gid_t> mGroups;

    static KernelIdentity Now() {
        // Linux has no call that only reads the file ids. Setting them to -1, which is not a valid
        // id, changes nothing and returns the present value.
        KernelIdentity identity{static_cast<unsigned>(syscall(SYS_setfsuid, -1)),
                                static_cast<unsigned>(syscall(SYS_setfsgid, -1)), {}};
        gid_t groups[64];
        const int count = getgroups(64, groups);
        identity.mGroups.assign(groups, groups + (count > 0 ? count : 0));
        return identity;
    }
};

// A parked impersonation keeps the kernel's credentials for the next one;
// impersonating another user (or the same ids with other groups) changes
// everything that differs, and settling returns to the service.
TEST(Token, ParkedCredentialsNeverServeAnotherIdentity) {
    QVNT_SKIP_UNLESS_ROOT("to switch identities");
    TempRoot root;
    chmod(root.Path().c_str(), 0777);
    const auto token = [](DWORD uid, DWORD gid, std::vector<DWORD> groups) {
        auto made = std::make_shared<AccessToken>();
        made->mUid = uid;
        made->mGid = gid;
        made->mGroups = std::move(groups);
        return made;
    };
    // The tokens are chosen so that leftovers show: second shares no id or group with first, while
    // firstFewerGroups has first's ids without group 1001. Credentials picked by user and group id
    // alone would bring 1001 back.
    const TokenRef first = token(1000, 1000, {1000, 1001});
    const TokenRef second = token(1002, 1003, {1003});
    const TokenRef firstFewerGroups = token(1000, 1000, {1000});
    const TokenRef process = GetProcessToken();
    std::thread worker([&] {
        ASSERT_TRUE(ImpersonateToken(first));
        // Parking drops the thread's token at once but leaves the kernel identity at user 1000.
        // Until the thread settles or impersonates again, files it creates would still be that
        // user's.
        ParkImpersonation();
        EXPECT_TRUE(IsImpersonationParked());
        EXPECT_FALSE(GetThreadToken());
        KernelIdentity now = KernelIdentity::Now();
        EXPECT_EQ(now.mFsuid, 1000u);  // kept for the next impersonation
        EXPECT_EQ(now.mGroups, (std::vector<gid_t>{1000, 1001}));

        // Impersonating straight from the parked state, with no settling between: user, group and
        // group list must all be replaced, and the thread no longer counts as parked.
        ASSERT_TRUE(ImpersonateToken(second));
        EXPECT_FALSE(IsImpersonationParked());
        now = KernelIdentity::Now();
        EXPECT_EQ(now.mFsuid, 1002u);
        EXPECT_EQ(now.mFsgid, 1003u);
        EXPECT_EQ(now.mGroups, (std::vector<gid_t>{1003}));
        std::ofstream(root / "by-second").put('2');
        ParkImpersonation();

        ASSERT_TRUE(ImpersonateToken(firstFewerGroups));
        now = KernelIdentity::Now();
        EXPECT_EQ(now.mFsuid, 1000u);
        EXPECT_EQ(now.mFsgid, 1000u);
        EXPECT_EQ(now.mGroups, (std::vector<gid_t>{1000}));
        // Settling leaves an impersonating thread as it is.
        EXPECT_TRUE(SettleImpersonation());
        EXPECT_EQ(GetThreadToken(), firstFewerGroups);
        EXPECT_EQ(KernelIdentity::Now().mFsuid, 1000u);
        ParkImpersonation();

        // From the parked state settling does the work the revert put off: user, group and group
        // list go back to those of the process, and by-service is then created under them.
        ASSERT_TRUE(SettleImpersonation());
        EXPECT_FALSE(IsImpersonationParked());
        now = KernelIdentity::Now();
        EXPECT_EQ(now.mFsuid, process->mUid);
        EXPECT_EQ(now.mFsgid, process->mGid);
        // The kernel's list is copied into a vector of DWORD because vectors of different element
        // types cannot be compared.
        EXPECT_EQ(std::vector<DWORD>(now.mGroups.begin(), now.mGroups.end()), process->mGroups);
        std::ofstream(root / "by-service").put('s');
    });
    worker.join();
    EXPECT_EQ(OwnerOf(root / "by-second"), 1002u);
    EXPECT_EQ(OwnerOf(root / "by-service"), process->mUid);
}

// The file layer asks which user the thread acts as at every look-up; it
// takes the answer from what the thread applied, which must be the
// kernel's through impersonating, parking, a stretch as the service and
// settling.
TEST(Token, TheFileLayerKnowsTheThreadsFileUserAsTheKernelDoes) {
    QVNT_SKIP_UNLESS_ROOT("to switch identities");
    auto user = std::make_shared<AccessToken>();
    user->mUid = 1000;
    user->mGid = 1000;
    user->mGroups = {1000};
    std::thread worker([&] {
        // Compares the layer's own answer with the kernel's at each stage; `when` names the stage
        // in a failure message.
        const auto agree = [](const char* when) {
            EXPECT_EQ(ntlayer::CurrentFsUid(), KernelIdentity::Now().mFsuid) << when;
        };
        agree("a new thread");
        ASSERT_TRUE(ImpersonateToken(user));
        agree("impersonating");
        {
            // Holds the service's file identity until the end of the block. Its destructor must
            // bring back the impersonated user, not merely end the stretch, which the check for
            // 1000 after the block confirms.
            ntlayer::StServiceFileIdentity service;
            // The service's user is 0 here because the test runs only as root.
            EXPECT_EQ(ntlayer::CurrentFsUid(), 0u);
            agree("as the service for a stretch");
        }
        EXPECT_EQ(ntlayer::CurrentFsUid(), 1000u);
        ParkImpersonation();
        agree("parked");
        ASSERT_TRUE(SettleImpersonation());
        agree("settled");
        // Agreement with the kernel alone would also hold if both had stayed at user 1000, so the
        // value itself is checked once settled.
        EXPECT_EQ(ntlayer::CurrentFsUid(), GetProcessToken()->mUid);
    });
    worker.join();
}

}  // namespace
