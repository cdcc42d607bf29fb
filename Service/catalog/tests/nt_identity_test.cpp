// The NT layer while a thread impersonates a user: the kernel decides what
// the user may open, create and delete, while the layer's private data (the
// stream depot, opens by file index) stays reachable for what the user may
// reach.
#include "Service/catalog/tests/VolumeFixture.h"
#include "platform/nt_folder_proofs.h"
#include "platform/token.h"

#include <cstdio>

namespace {

class ImpersonatedVolume : public VolumeFixture {
protected:
    void SetUp() override {
        if (GetProcessToken()->mUid != 0) {
            GTEST_SKIP() << "needs root to switch identities";
        }
        VolumeFixture::SetUp();
        namespace fs = std::filesystem;
        fs::permissions(mTemp->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        {
            StHandle file = Create(u"public.txt");
            WriteAll(file.Get(), "for everyone");
        }
        {
            StHandle fork = Create(u"public.txt:AFP_Resource", OPEN_ALWAYS);
            WriteAll(fork.Get(), std::string(20000, 'r'));
        }
        Create(u"private.txt");
        Create(u"Drop", CREATE_NEW, true);
        fs::permissions(DiskPath("private.txt"), fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(DiskPath("Drop"), fs::perms::all);
        mUser = std::make_shared<AccessToken>();
        mUser->mUid = 65534;
        mUser->mGid = 65534;
        mUser->mGroups = {65534};
        ASSERT_TRUE(ImpersonateToken(mUser));
    }
    void TearDown() override {
        RevertToSelf();
        VolumeFixture::TearDown();
    }

    std::shared_ptr<AccessToken> mUser;
};

TEST_F(ImpersonatedVolume, TheKernelDecidesWhatTheUserMayDo) {
    StHandle readable = Open(u"public.txt", GENERIC_READ);
    ASSERT_TRUE(readable.Valid()) << GetLastError();
    EXPECT_EQ(ReadAll(readable.Get()), "for everyone");
    EXPECT_FALSE(Open(u"public.txt", GENERIC_WRITE).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Open(u"private.txt", GENERIC_READ).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Open(u"private.txt", FILE_READ_ATTRIBUTES).Valid());

    // The resource fork lives in the service's private depot; the user reads
    // it because the user may read the file, and may not write it.
    StHandle fork = Open(u"public.txt:AFP_Resource", GENERIC_READ);
    ASSERT_TRUE(fork.Valid()) << GetLastError();
    EXPECT_EQ(ReadAll(fork.Get()), std::string(20000, 'r'));
    EXPECT_FALSE(Open(u"public.txt:AFP_Resource", GENERIC_WRITE).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Create(u"public.txt:AFP_AfpInfo", OPEN_ALWAYS).Valid());
    EXPECT_FALSE(Open(u"private.txt:AFP_AfpInfo", GENERIC_READ).Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_FALSE(Create(u"mine.txt").Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(NTDeleteFileRelative(mRoot, u"public.txt", __FILE__, __LINE__));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    {
        StHandle mine = Create(u"Drop\\mine.txt", CREATE_NEW, false, GENERIC_READ | GENERIC_WRITE | DELETE);
        ASSERT_TRUE(mine.Valid()) << GetLastError();
        StHandle info = Create(u"Drop\\mine.txt:AFP_AfpInfo", OPEN_ALWAYS);
        ASSERT_TRUE(info.Valid()) << GetLastError();
        WriteAll(info.Get(), "mine");
    }
    EXPECT_TRUE(NTDeleteFileRelative(mRoot, u"Drop\\mine.txt", __FILE__, __LINE__)) << GetLastError();
}

TEST_F(ImpersonatedVolume, OpenByIndexKeepsTheUsersRights) {
    UINT64 publicIndex, privateIndex;
    {
        StHandle pub = Open(u"public.txt", FILE_READ_ATTRIBUTES);
        StHandle priv = Open(u"private.txt", FILE_READ_ATTRIBUTES);
        publicIndex = NTGetFileID(pub.Get(), __FILE__, __LINE__);
        privateIndex = NTGetFileID(priv.Get(), __FILE__, __LINE__);
    }
    StHandle pub(NTOpenFileByID(mRoot, publicIndex, GENERIC_READ, kShareAll, false, false, false, false, __FILE__, __LINE__));
    ASSERT_TRUE(pub.Valid()) << GetLastError();
    EXPECT_EQ(ReadAll(pub.Get()), "for everyone");
    StHandle priv(NTOpenFileByID(mRoot, privateIndex, GENERIC_READ, kShareAll, false, false, false, false, __FILE__,
                                 __LINE__));
    EXPECT_FALSE(priv.Valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // a real denial stays one
    StHandle attributes(NTOpenFileByID(mRoot, privateIndex, FILE_READ_ATTRIBUTES, kShareAll, false, false, false, false,
                                       __FILE__, __LINE__));
    EXPECT_TRUE(attributes.Valid());
    // The thread is still the user afterwards.
    EXPECT_EQ(GetThreadToken(), mUser);
    EXPECT_FALSE(Open(u"private.txt", GENERIC_READ).Valid());
}

// A folder the layer keeps open by its index stands in for a handle on it
// (OpenInKeptFolder) only while what that handle's open would prove holds
// for the caller: the user's search of every folder above it, and the
// folder's place inside the volume. As a change monitor would, the test
// reports each change it makes.
TEST_F(ImpersonatedVolume, AKeptFolderStandsInForItsHandleOnlyWhileItsProofsHold) {
    RevertToSelf();
    Create(u"Outer", CREATE_NEW, true);
    Create(u"Outer\\Inner", CREATE_NEW, true);
    Create(u"Outer\\Inner\\doc.txt");
    UINT64 innerIndex = 0;
    {
        StHandle inner = Open(u"Outer\\Inner", FILE_READ_ATTRIBUTES);
        innerIndex = NTGetFileID(inner.Get(), __FILE__, __LINE__);
    }
    ASSERT_NE(innerIndex, 0u);
    ASSERT_EQ(TrustFolderProofs(mRoot, true), STATUS_SUCCESS);
    // Whether the kept folder answered, and whether the open it answered succeeded.
    const auto openInKept = [&](bool* opened) {
        bool answered = false;
        StHandle doc(NTOpenFileInKeptFolder(mRoot, innerIndex, u"doc.txt", FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                            kShareAll, &answered, __FILE__, __LINE__));
        *opened = doc.Valid();
        return answered;
    };
    const auto openFolderAsUser = [&] {
        StHandle inner(NTOpenFileByID(mRoot, innerIndex, FILE_TRAVERSE | SYNCHRONIZE, kShareAll, false, false, false,
                                      false, __FILE__, __LINE__));
        return inner.Valid();
    };
    bool opened = false;

    ASSERT_TRUE(ImpersonateToken(mUser));
    EXPECT_FALSE(openInKept(&opened)) << "nothing was proven for the user yet";
    ASSERT_TRUE(openFolderAsUser());
    EXPECT_TRUE(openInKept(&opened));
    EXPECT_TRUE(opened);

    // The user may no longer search the folder above.
    RevertToSelf();
    std::filesystem::permissions(DiskPath("Outer"), std::filesystem::perms::owner_all);
    ASSERT_EQ(ReleaseFolderAccessVerdicts(mRoot), STATUS_SUCCESS);
    ASSERT_TRUE(ImpersonateToken(mUser));
    EXPECT_FALSE(openInKept(&opened)) << "a verdict made before the change answered";
    EXPECT_FALSE(openFolderAsUser());
    EXPECT_FALSE(openInKept(&opened)) << "a refused open left a verdict";
    RevertToSelf();
    EXPECT_TRUE(openInKept(&opened)) << "the service reaches everything";
    EXPECT_TRUE(opened);

    // The folder moved out of the volume: no longer reached through its index.
    ASSERT_EQ(::rename(DiskPath("Outer/Inner").c_str(), (mTemp->Path() + "/outside").c_str()), 0);
    ASSERT_EQ(ReleaseRemovedFolders(mRoot), STATUS_SUCCESS);
    EXPECT_FALSE(openInKept(&opened)) << "a folder moved out of the volume answered";
    StHandle outside(NTOpenFileByID(mRoot, innerIndex, FILE_TRAVERSE | SYNCHRONIZE, kShareAll, false, false, false,
                                    false, __FILE__, __LINE__));
    EXPECT_FALSE(outside.Valid());
    ASSERT_TRUE(ImpersonateToken(mUser));
}

}  // namespace
