// Security descriptors on real files: what the server sets is kept in the
// trusted attribute and projected so that stat and getfacl grant no less;
// the server refuses what the descriptor refuses even where the kernel
// would allow it; files made by Linux tools show a descriptor made from
// their permissions; new items inherit; two impersonating threads act at
// once with their own identities.
#include "Service/catalog/tests/VolumeFixture.h"
#include "Service/security/tests/sid_helpers.h"
#include "platform/access_check.h"
#include "platform/accounts.h"
#include "platform/logon.h"
#include "platform/nt_security.h"
#include "platform/token.h"
#include "Service/security/unix_permissions.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestUsers.h"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr DWORD kAlice = 4301;
constexpr DWORD kBob = 4302;
constexpr DWORD kStaff = 4310;

const Sid kEveryone = MakeSid(1, {0});

std::shared_ptr<AccessToken> UserToken(DWORD uid, DWORD gid) {
    auto token = std::make_shared<AccessToken>();
    token->mUid = uid;
    token->mGid = gid;
    token->mGroups = {gid};
    return token;
}

std::string RunTool(const std::vector<std::string>& arguments) {
    std::string output;
    EXPECT_EQ(RunProgram(arguments, &output), 0) << arguments[0] << ": " << output;
    return output;
}

class DescriptorOnDisk : public VolumeFixture {
protected:
    void SetUp() override {
        QVNT_SKIP_UNLESS_ROOT("for the trusted attribute and to switch identities");
        VolumeFixture::SetUp();
        chmod(mVolumePath.c_str(), 0755);
    }
    void TearDown() override {
        RevertToSelf();
        VolumeFixture::TearDown();
    }

    void SetDescriptor(HANDLE handle, const SecurityDescriptor& sd,
                       SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                   DACL_SECURITY_INFORMATION) {
        const std::vector<BYTE> bytes = EncodeSecurityDescriptor(sd);
        ASSERT_TRUE(SetKernelObjectSecurity(handle, what, bytes.data(), bytes.size())) << GetLastError();
    }

    SecurityDescriptor GetDescriptor(HANDLE handle) {
        std::vector<BYTE> bytes;
        SecurityDescriptor sd;
        EXPECT_TRUE(GetKernelObjectSecurity(
            handle, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &bytes))
            << GetLastError();
        EXPECT_EQ(DecodeSecurityDescriptor(bytes, &sd), 0u);
        return sd;
    }
};


TEST_F(DescriptorOnDisk, ASetDescriptorIsStoredAndTheKernelGrantsNoLess) {
    StHandle file = Create(u"report.txt", CREATE_NEW, false, GENERIC_ALL);
    ASSERT_TRUE(file.Valid()) << GetLastError();
    const SecurityDescriptor sd =
        Descriptor(UserSid(kAlice), GroupSid(kStaff),
                   {Allow(UserSid(kAlice), FILE_ALL_ACCESS), Allow(UserSid(kBob), FILE_GENERIC_READ),
                    Allow(GroupSid(kStaff), FILE_GENERIC_READ | FILE_GENERIC_WRITE),
                    Allow(kEveryone, FILE_READ_ATTRIBUTES | SYNCHRONIZE)});
    SetDescriptor(file.Get(), sd);
    EXPECT_TRUE(HasStoredSecurityDescriptor(file.Get()));

    // The attribute holds exactly the descriptor's bytes.
    const std::string path = DiskPath("report.txt");
    std::string hex = RunTool({"getfattr", "--absolute-names", "-e", "hex", "-n",
                           kSecurityDescriptorXattr, path});
    std::string expected;
    for (BYTE b : EncodeSecurityDescriptor(sd)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        expected += two;
    }
    EXPECT_NE(hex.find(expected), std::string::npos) << hex;

    EXPECT_EQ(RunTool({"stat", "-c", "%u:%g", path}), std::to_string(kAlice) + ":" + std::to_string(kStaff) + "\n");
    const std::string acl = RunTool({"getfacl", "-n", "-p", path});
    EXPECT_NE(acl.find("user::rw"), std::string::npos) << acl;
    EXPECT_NE(acl.find("user:" + std::to_string(kBob) + ":r--"), std::string::npos) << acl;
    EXPECT_NE(acl.find("group::rw-"), std::string::npos) << acl;
    EXPECT_NE(acl.find("other::---"), std::string::npos) << acl;

    // What comes back is what was set.
    EXPECT_EQ(GetDescriptor(file.Get()).mDacl, sd.mDacl);
    EXPECT_EQ(GetDescriptor(file.Get()).mOwner, sd.mOwner);
}

TEST_F(DescriptorOnDisk, TheServerRefusesWhatTheDescriptorDeniesWhereTheKernelWouldNot) {
    {
        StHandle file = Create(u"notes.txt", CREATE_NEW, false, GENERIC_ALL);
        WriteAll(file.Get(), "notes");
        // Everyone may read, except bob; the projection gives bob read too
        // (deny ACEs are the server's to enforce).
        SetDescriptor(file.Get(), Descriptor(UserSid(kAlice), GroupSid(kStaff),
                                             {Deny(UserSid(kBob), FILE_READ_DATA),
                                              Allow(kEveryone, FILE_GENERIC_READ)}));
    }
    EXPECT_NE(RunTool({"getfacl", "-n", "-p", DiskPath("notes.txt")}).find("other::r--"), std::string::npos);

    ASSERT_TRUE(ImpersonateToken(UserToken(kBob, kBob)));
    EXPECT_FALSE(Open(u"notes.txt", GENERIC_READ).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Open(u"notes.txt", FILE_READ_ATTRIBUTES).Valid());
    EXPECT_FALSE(Open(u"notes.txt", DELETE).Valid());
    ASSERT_TRUE(RevertToSelf());

    ASSERT_TRUE(ImpersonateToken(UserToken(kAlice + 100, kAlice + 100)));
    StHandle other = Open(u"notes.txt", GENERIC_READ);
    ASSERT_TRUE(other.Valid()) << GetLastError();
    EXPECT_EQ(ReadAll(other.Get()), "notes");
    EXPECT_FALSE(Open(u"notes.txt", GENERIC_WRITE).Valid());
    // Only the owner may take ownership back from the descriptor's owner.
    const SecurityDescriptor mine = Descriptor(UserSid(kAlice + 100), GroupSid(kStaff), {});
    const std::vector<BYTE> bytes = EncodeSecurityDescriptor(mine);
    EXPECT_FALSE(SetKernelObjectSecurity(other.Get(), OWNER_SECURITY_INFORMATION, bytes.data(), bytes.size()));
}

// A chmod from outside the service says what the owner wants now: the
// stored descriptor, made for the old bits, must neither grant what the
// bits took away nor come back when the next entry is added.
TEST_F(DescriptorOnDisk, AChmodFromOutsideOutranksTheStoredDescriptor) {
    {
        StHandle file = Create(u"plan.txt", CREATE_NEW, false, GENERIC_ALL);
        WriteAll(file.Get(), "plan");
        SetDescriptor(file.Get(), Descriptor(UserSid(kAlice), GroupSid(kStaff),
                                             {Allow(UserSid(kAlice), FILE_ALL_ACCESS),
                                              Allow(kEveryone, FILE_GENERIC_READ | FILE_GENERIC_WRITE)}));
    }
    const std::string path = DiskPath("plan.txt");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    StHandle file = Open(u"plan.txt", READ_CONTROL | WRITE_DAC);
    ASSERT_TRUE(file.Valid()) << GetLastError();
    EXPECT_FALSE(HasStoredSecurityDescriptor(file.Get()));
    SecurityDescriptor sd = GetDescriptor(file.Get());
    EXPECT_EQ(EffectiveRightsForSid(sd, kEveryone, kFileGenericMapping) & (FILE_READ_DATA | FILE_WRITE_DATA), 0u);
    ASSERT_TRUE(ImpersonateToken(UserToken(kBob, kBob)));
    EXPECT_FALSE(Open(u"plan.txt", GENERIC_READ).Valid());
    ASSERT_TRUE(RevertToSelf());

    // Bob is let read; the old bits stay gone, for him and for everyone else.
    ASSERT_TRUE(sd.mDacl);
    sd.mDacl->mAces.push_back(Allow(UserSid(kBob), FILE_GENERIC_READ));
    SetDescriptor(file.Get(), sd, DACL_SECURITY_INFORMATION);
    EXPECT_TRUE(HasStoredSecurityDescriptor(file.Get()));
    EXPECT_NE(RunTool({"getfacl", "-n", "-p", path}).find("other::---"), std::string::npos);
    ASSERT_TRUE(ImpersonateToken(UserToken(kBob, kBob)));
    StHandle bob = Open(u"plan.txt", GENERIC_READ);
    ASSERT_TRUE(bob.Valid()) << GetLastError();
    EXPECT_EQ(ReadAll(bob.Get()), "plan");
    EXPECT_FALSE(Open(u"plan.txt", GENERIC_WRITE).Valid());
    ASSERT_TRUE(RevertToSelf());
    ASSERT_TRUE(ImpersonateToken(UserToken(kAlice + 100, kAlice + 100)));
    EXPECT_FALSE(Open(u"plan.txt", GENERIC_READ).Valid());
}

TEST_F(DescriptorOnDisk, ALinuxFileShowsADescriptorMadeFromItsPermissions) {
    const std::string path = DiskPath("from-linux.txt");
    WriteFileText(path, "made by cp");
    ASSERT_EQ(chown(path.c_str(), kAlice, kStaff), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    RunTool({"setfacl", "-m", "u:" + std::to_string(kBob) + ":rw", path});

    StHandle file = Open(u"from-linux.txt", READ_CONTROL);
    ASSERT_TRUE(file.Valid());
    EXPECT_FALSE(HasStoredSecurityDescriptor(file.Get()));
    const SecurityDescriptor sd = GetDescriptor(file.Get());
    EXPECT_EQ(sd.mOwner, UserSid(kAlice));
    EXPECT_EQ(sd.mGroup, GroupSid(kStaff));
    ASSERT_TRUE(sd.mDacl);
    const ACCESS_MASK owner = EffectiveRightsForSid(sd, UserSid(kAlice), kFileGenericMapping);
    const ACCESS_MASK bob = EffectiveRightsForSid(sd, UserSid(kBob), kFileGenericMapping);
    const ACCESS_MASK group = EffectiveRightsForSid(sd, GroupSid(kStaff), kFileGenericMapping);
    const ACCESS_MASK world = EffectiveRightsForSid(sd, kEveryone, kFileGenericMapping);
    EXPECT_EQ(owner & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_EXECUTE), FILE_READ_DATA | FILE_WRITE_DATA);
    EXPECT_EQ(bob & (FILE_READ_DATA | FILE_WRITE_DATA), FILE_READ_DATA | FILE_WRITE_DATA);
    EXPECT_EQ(group & (FILE_READ_DATA | FILE_WRITE_DATA), FILE_READ_DATA);
    EXPECT_EQ(world & (FILE_READ_DATA | FILE_WRITE_DATA), 0u);
    EXPECT_TRUE(world & FILE_READ_ATTRIBUTES);
}

// The kernel gives the owner of a mode 0046 file nothing, though group
// members may read and others read and write: the descriptor made from the
// mode must answer the same, both when real accounts open the file through
// the server and in the rights the server reports to each of them.
TEST_F(DescriptorOnDisk, AnOwnerWithLessThanOthersGetsWhatTheKernelGivesIt) {
    TestUser owner("qvsyn", "unused password 1");
    TestUser stranger("qvsyn", "unused password 2");
    ASSERT_TRUE(owner.Made()) << owner.Error();
    ASSERT_TRUE(stranger.Made()) << stranger.Error();
    const std::string path = DiskPath("upside-down.txt");
    WriteFileText(path, "inverted");
    ASSERT_EQ(chown(path.c_str(), owner.Uid(), kStaff), 0);
    ASSERT_EQ(chmod(path.c_str(), 0046), 0);
    TokenRef ownerToken;
    TokenRef strangerToken;
    ASSERT_EQ(GetTokenForAccount(owner.Name(), &ownerToken), 0u);
    ASSERT_EQ(GetTokenForAccount(stranger.Name(), &strangerToken), 0u);
    // Opened before anyone is impersonated: the folders above the volume
    // are not the subject here.
    const int volume = open(mVolumePath.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(volume, 0);
    StHandle item = Open(u"upside-down.txt", READ_CONTROL);
    ASSERT_TRUE(item.Valid());

    struct Case {
        const char* mWho;
        TokenRef mToken;
        bool mReads;
        bool mWrites;
    };
    const Case cases[] = {
        {"owner", ownerToken, false, false},
        {"group member", UserToken(kBob, kStaff), true, false},
        {"stranger", strangerToken, true, true},
    };
    for (const Case& c : cases) {
        DWORD reported = 0;
        ASSERT_TRUE(GetFolderUserAccessRightsFromSIDandTokenByHandle(item.Get(), c.mToken, &reported)) << c.mWho;
        ASSERT_TRUE(ImpersonateToken(c.mToken)) << c.mWho;
        auto kernelOpens = [&](int flags) {
            const int fd = openat(volume, "upside-down.txt", flags);
            if (fd >= 0) close(fd);
            return fd >= 0;
        };
        const bool kernelReads = kernelOpens(O_RDONLY);
        const bool kernelWrites = kernelOpens(O_WRONLY);
        const bool serverReads = Open(u"upside-down.txt", GENERIC_READ).Valid();
        const bool serverWrites = Open(u"upside-down.txt", GENERIC_WRITE).Valid();
        // Whatever the data, the owner keeps seeing and changing the security.
        const bool ownsSecurity = Open(u"upside-down.txt", READ_CONTROL | WRITE_DAC).Valid();
        ASSERT_TRUE(RevertToSelf());
        EXPECT_EQ(kernelReads, c.mReads) << c.mWho;
        EXPECT_EQ(kernelWrites, c.mWrites) << c.mWho;
        EXPECT_EQ(serverReads, c.mReads) << c.mWho;
        EXPECT_EQ(serverWrites, c.mWrites) << c.mWho;
        EXPECT_EQ((reported & 0x2000000) != 0, c.mReads) << c.mWho << std::hex << " " << reported;
        EXPECT_EQ((reported & 0x4000000) != 0, c.mWrites) << c.mWho << std::hex << " " << reported;
        EXPECT_EQ(ownsSecurity, c.mToken == ownerToken) << c.mWho;
    }
    close(volume);
}

// The owner who is also a member of the owning group has the owner's bits:
// the group's denial of what others get beyond it does not reach it.
TEST_F(DescriptorOnDisk, AnOwnerInItsOwnGroupKeepsTheOwnersBits) {
    TestUser owner("qvsyn", "unused password 3");
    ASSERT_TRUE(owner.Made()) << owner.Error();
    const std::string path = DiskPath("own-group.txt");
    WriteFileText(path, "mine");
    ASSERT_EQ(chown(path.c_str(), owner.Uid(), owner.Gid()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    TokenRef token;
    ASSERT_EQ(GetTokenForAccount(owner.Name(), &token), 0u);
    ASSERT_TRUE(ImpersonateToken(token));
    const bool reads = Open(u"own-group.txt", GENERIC_READ).Valid();
    const bool writes = Open(u"own-group.txt", GENERIC_WRITE).Valid();
    ASSERT_TRUE(RevertToSelf());
    EXPECT_TRUE(reads);
    EXPECT_TRUE(writes);
}

TEST_F(DescriptorOnDisk, NewItemsInheritTheirFoldersDescriptor) {
    {
        StHandle folder = Create(u"Team", CREATE_NEW, true, GENERIC_ALL);
        ASSERT_TRUE(folder.Valid());
        SetDescriptor(folder.Get(),
                      Descriptor(UserSid(0), GroupSid(kStaff),
                                 {Allow(UserSid(kAlice), FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                                  Allow(UserSid(kBob), GENERIC_READ, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE),
                                  Allow(MakeSid(3, {0}), FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE)}));
    }
    ASSERT_TRUE(ImpersonateToken(UserToken(kAlice, kStaff)));
    StHandle file = Create(u"Team\\plan.txt", CREATE_NEW, false, GENERIC_ALL);
    ASSERT_TRUE(file.Valid()) << GetLastError();
    ASSERT_TRUE(RevertToSelf());
    const SecurityDescriptor sd = GetDescriptor(file.Get());
    EXPECT_EQ(sd.mOwner, UserSid(kAlice));
    ASSERT_TRUE(sd.mDacl);
    // The creator's entry stands in for CREATOR OWNER; bob's generic read
    // arrives mapped; nothing is inheritable on a file.
    const std::vector<Ace> expected = {Allow(UserSid(kAlice), FILE_ALL_ACCESS, INHERITED_ACE),
                                       Allow(UserSid(kBob), FILE_GENERIC_READ, INHERITED_ACE),
                                       Allow(UserSid(kAlice), FILE_ALL_ACCESS, INHERITED_ACE)};
    EXPECT_EQ(sd.mDacl->mAces, expected);
    EXPECT_EQ(RunTool({"stat", "-c", "%u", DiskPath("Team/plan.txt")}), std::to_string(kAlice) + "\n");
    EXPECT_NE(RunTool({"getfacl", "-n", "-p", DiskPath("Team/plan.txt")}).find("user:" + std::to_string(kBob) + ":r--"),
              std::string::npos);
}

TEST_F(DescriptorOnDisk, TwoImpersonatingThreadsActAtOnceAsThemselves) {
    {
        StHandle folder = Create(u"Shared", CREATE_NEW, true, GENERIC_ALL);
        ASSERT_TRUE(folder.Valid());
        // Both may add files; each new file belongs to its creator alone.
        SetDescriptor(folder.Get(),
                      Descriptor(UserSid(0), GroupSid(kStaff),
                                 {Allow(UserSid(kAlice), FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE),
                                  Allow(UserSid(kBob), FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE),
                                  Allow(MakeSid(3, {0}), FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE)}));
    }
    std::atomic<int> failures{0};
    auto work = [&](DWORD me, DWORD other) {
        if (!ImpersonateToken(UserToken(me, kStaff))) {
            ++failures;
            return;
        }
        for (int i = 0; i < 20; ++i) {
            const std::u16string mine = u"Shared\\" + Utf8ToUtf16(std::to_string(me) + "-" + std::to_string(i));
            const std::u16string theirs = u"Shared\\" + Utf8ToUtf16(std::to_string(other) + "-" + std::to_string(i));
            {
                StHandle file = Create(mine, CREATE_NEW, false, GENERIC_READ | GENERIC_WRITE);
                if (!file.Valid()) {
                    ADD_FAILURE() << me << " could not create " << Utf16ToUtf8(mine) << ": " << GetLastError();
                    ++failures;
                    continue;
                }
                WriteAll(file.Get(), "x");
            }
            // The other's files are the other's: a refusal, or not there yet.
            StHandle peek = Open(theirs, GENERIC_READ);
            if (peek.Valid()) {
                ADD_FAILURE() << me << " opened " << Utf16ToUtf8(theirs);
                ++failures;
            }
            if (GetThreadToken()->mUid != me) {
                ++failures;
            }
        }
        RevertToSelf();
    };
    std::thread a(work, kAlice, kBob);
    std::thread b(work, kBob, kAlice);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // Each file belongs to the thread that made it.
    const std::vector<std::string> names = ListFolder(DiskPath("Shared"));
    EXPECT_EQ(names.size(), 40u);
    for (const std::string& name : names) {
        struct stat st;
        ASSERT_EQ(stat(DiskPath("Shared/" + name).c_str(), &st), 0);
        EXPECT_EQ(std::to_string(st.st_uid), name.substr(0, name.find('-'))) << name;
    }
}

}  // namespace
