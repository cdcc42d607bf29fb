// The volume's handles and IDs: the root by ID 1 and 2, opens by ID and by
// parent and name, the second access mode, IDs for new file indexes under
// contention, the root index repair, creation of files and folders with
// their AFP results, long names, and the end of the ID counter.
#include "CatalogVolumeFixture.h"

#include "Service/catalog/NTNativeAPI.h"
#include "Service/volumes/volume_names.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <barrier>
#include <climits>
#include <thread>

namespace {

using VolumeHandlesTest = CatalogVolumeFixture;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Takes the index from the open handle, so a comparison with GetRootIndex() shows which item was
// opened, whatever name or path led to it.
UINT64 IndexOf(HANDLE handle) { return NTGetFileID(handle, __FILE__, __LINE__); }

// For kAFPID_ParentOfRoot the name is not matched against the volume's own: "Something else" and
// the empty name open the root as well as "Projects" does. The lone U+F022 is the one name here
// that is refused. A successful open must also give the root's path, not one built from the name
// passed in.
TEST_F(VolumeHandlesTest, TheRootByIDOneAndTwo) {
    struct Case {
        LONG id;
        WString name;
        bool opens;
    };
    const Case cases[] = {
        {kAFPID_ParentOfRoot, WString(1, char16_t(0xF022)), false},  // "/" as a Mac name converts
        {kAFPID_ParentOfRoot, u"Projects", true},
        {kAFPID_ParentOfRoot, u"Something else", true},
        {kAFPID_ParentOfRoot, WString(), true},
        {kAFPID_Root, WString(), true},
    };
    for (const Case& test : cases) {
        WString path;
        HANDLE handle = mVolume->GetReadOnlyFileHandle(test.id, test.name, FILE_GENERIC_READ, &path, true, 0,
                                                       __FILE__, __LINE__);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, test.opens) << Utf16ToUtf8(test.name);
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(IndexOf(handle), mVolume->GetRootIndex());
            EXPECT_EQ(path, mVolume->GetRootPath());
            NTCloseHandle(&handle, __FILE__, __LINE__);
        }
    }
}

// The file layer itself matches canonically equivalent spellings (and NFC
// takes the ohm sign to omega), so these names are found whether or not
// the alternate spellings are tried; what matters is that they are found
// and that the item found is the one on disk.
TEST_F(VolumeHandlesTest, DecomposedAndOhmSignSpellingsOnDiskAreFound) {
    // The file on disk is spelled "e" plus the combining acute U+0301 (bytes CC 81) and is asked
    // for below as the single character U+00E9. The second file has the ohm sign U+2126 and is
    // asked for as omega, U+03A9.
    MakeFile("Cafe\xCC\x81");
    MakeFile("\xE2\x84\xA6 meter");
    for (const WString& name : {WString(u"Caf\u00e9"), WString(u"\u03a9 meter")}) {
        for (bool alternates : {true, false}) {
            WString path;
            HANDLE handle = mVolume->GetReadOnlyFileHandle(kAFPID_Root, name, FILE_GENERIC_READ, &path, alternates, 0,
                                                           __FILE__, __LINE__);
            EXPECT_NE(handle, INVALID_HANDLE_VALUE) << Utf16ToUtf8(name);
            EXPECT_NE(path.find(u'/'), WString::npos);
            NTCloseHandle(&handle, __FILE__, __LINE__);
        }
    }
}

// NtCreateFile counting its calls and refusing the access mask chosen.
decltype(&::NtCreateFile) gRealNtCreateFile = nullptr;
// Counts the calls made through the replaced entry point, refused ones included, since the count
// goes up before the access is looked at.
int gCreateCalls = 0;
// Compared for equality with the whole mask, not bit by bit: a request that holds these bits among
// others goes through. The value 0 refuses nothing unless a call asks for access 0.
ACCESS_MASK gRefusedAccess = 0;
NTSTATUS CountingNtCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io,
                              LONGLONG* allocation, ULONG fileAttributes, ULONG share, ULONG disposition,
                              ULONG options, void* ea, ULONG eaLength) {
    ++gCreateCalls;
    if (access == gRefusedAccess) {
        return STATUS_ACCESS_DENIED;
    }
    return gRealNtCreateFile(handle, access, attributes, io, allocation, fileAttributes, share, disposition, options,
                             ea, eaLength);
}

// Swaps the native create call for the counting one and looks at how many tries an open takes.
// "present" takes two: the FILE_GENERIC_WRITE try is refused, then FILE_GENERIC_READ goes through
// to the real call. "missing" must stop after one, because another access mode cannot make an
// absent item appear.
TEST_F(VolumeHandlesTest, TheSecondAccessModeIsTriedOnlyWhenTheItemExists) {
    MakeFile("present");
    // The real function has to be saved before the entry is replaced. In the other order the
    // counting function would forward to itself and recurse without end.
    gRealNtCreateFile = NTNativeAPI::sEntryPoints.mNtCreateFile;
    NTNativeAPI::sEntryPoints.mNtCreateFile = CountingNtCreateFile;
    struct Case {
        WString name;
        ACCESS_MASK refused;
        int calls;
        bool opens;
    };
    const Case cases[] = {
        {u"missing", 0, 1, false},                  // not found: no second try
        {u"present", FILE_GENERIC_WRITE, 2, true},  // refused: the second mode opens it
    };
    for (const Case& test : cases) {
        // Both globals are set anew for each case, so a refusal or a count from the case before
        // does not carry over.
        gRefusedAccess = test.refused;
        gCreateCalls = 0;
        HANDLE handle = OpenFileRelativeWithTwoAccessModes(mVolume->GetRootHandle(), test.name, FILE_GENERIC_WRITE,
                                                           FILE_GENERIC_READ);
        EXPECT_EQ(gCreateCalls, test.calls) << Utf16ToUtf8(test.name);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, test.opens);
        if (handle != INVALID_HANDLE_VALUE) {
            NTCloseHandle(&handle, __FILE__, __LINE__);
        }
    }
    // The entry-point table is static and outlives this test, so it must be put back or later
    // opens would still go through the counting function. The checks above are EXPECTs, which do
    // not return early and skip this line.
    NTNativeAPI::sEntryPoints.mNtCreateFile = gRealNtCreateFile;
}

// Eight threads ask for the ID of the same unknown index at once, and all must get the same one. A
// look-up and an insert that were not one step would let two threads each miss the index and each
// make an ID.
TEST_F(VolumeHandlesTest, ConcurrentRequestsForANewIndexGetOneID) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        // A new index for each round, 0x7000000000 up to 0x7000000031, so that all 50 rounds go
        // through the creating path and not through a plain look-up.
        const UINT64 index = 0x7000000000ULL + static_cast<UINT64>(round);
        // Holds the threads until all eight have started, so that their requests overlap instead
        // of running one after another as the threads are created.
        std::barrier start(kThreads);
        LONG ids[kThreads] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Each thread writes its own slot and the slots are read after the joins, so the
                // array needs no lock.
                ids[t] = mVolume->GetIDFromIndex(index, true);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(ids[t], ids[0]);
        }
        // Equal answers alone would also come from eight equal failures, so the ID must lie above
        // the initial highest one and lead back to the index.
        EXPECT_GT(ids[0], kInitialHighestID);
        EXPECT_EQ(mVolume->GetIndexFromID(ids[0]), index);
    }
    // With false the volume just looks the index up: an unknown one gives kAFPID_None and no new
    // pair.
    EXPECT_EQ(mVolume->GetIDFromIndex(0x6000000000ULL, false), kAFPID_None);
}

TEST_F(VolumeHandlesTest, IDsSurviveARestartAndTheRootIsAlwaysTwo) {
    MakeFile("kept.txt");
    const LONG id = IDOf("kept.txt");
    ASSERT_GT(id, kInitialHighestID);
    // A map that lost the root's pair, or holds another ID for it, is
    // repaired when the volume comes on line.
    mVolume->GetIDIndexMap()->RemoveByID(kAFPID_Root);
    // The root's own pair is gone by now, so 77 is the one ID the map has for the root's index.
    // After the restart the look-up by index must give kAFPID_Root, not 77.
    mVolume->GetIDIndexMap()->insert(77, mVolume->GetRootIndex());
    Restart();
    EXPECT_EQ(mVolume->GetIndexFromID(kAFPID_Root), mVolume->GetRootIndex());
    EXPECT_EQ(mVolume->GetIDFromIndex(mVolume->GetRootIndex(), false), kAFPID_Root);
    EXPECT_EQ(IDOf("kept.txt"), id);
    // A counter that came back lower than an ID in use could hand that ID to another file.
    EXPECT_GE(mVolume->GetHighestID(), id);
}

TEST_F(VolumeHandlesTest, NoNegativeIDIsHandedOutWhenTheCounterRunsOut) {
    // A map whose highest ID is the largest there is.
    mVolume->GetIDIndexMap()->insert(INT_MAX, 0x5000000000ULL);
    // The restart makes the volume take its counter from the map. It then stands at INT_MAX, and
    // one more step would not fit a LONG.
    Restart();
    EXPECT_EQ(mVolume->GetHighestID(), INT_MAX);
    EXPECT_EQ(mVolume->GetIDFromIndex(0x5000000001ULL, true), kAFPID_None);
    MakeFile("late.txt");
    CatNodeEntryRef holder;
    // A file without an ID gets no node entry, so the exhausted counter shows up here as a failed
    // resolve with an empty holder, although the file is on disk.
    EXPECT_EQ(Resolve(kAFPID_Root, u"late.txt", holder), node_table::eFailedToFindCatNodeEntry);
    EXPECT_FALSE(holder);
}

TEST_F(VolumeHandlesTest, CreationResults) {
    HANDLE root = mVolume->GetRootHandle();
    AFPResult result = 0;
    mVolume->CreateFileOnDisk(nullptr, root, u"new.txt", false, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(std::filesystem::exists(DiskPath("new.txt")));

    result = 0;
    // Names are compared without regard to case, so this collides with new.txt.
    mVolume->CreateFileOnDisk(nullptr, root, u"NEW.TXT", false, &result);
    EXPECT_EQ(result, afpObjectExists);

    // A hard create of a file held open without sharing.
    HANDLE busy = NTOpenFileRelative(root, u"new.txt", FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, false, false, false,
                                     false, false, __FILE__, __LINE__);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    result = 0;
    mVolume->CreateFileOnDisk(nullptr, root, u"new.txt", true, &result);
    EXPECT_EQ(result, afpFileBusy);
    NTCloseHandle(&busy, __FILE__, __LINE__);

    result = 0;
    const LONG folder = mVolume->CreateDirectoryOnDisk(nullptr, root, u"Folder", &result);
    EXPECT_EQ(result, 0);
    EXPECT_GT(folder, kInitialHighestID);
    EXPECT_EQ(IDOf("Folder"), folder);
    result = 0;
    // On failure the returned ID is 0 and the reason is in the result.
    EXPECT_EQ(mVolume->CreateDirectoryOnDisk(nullptr, root, u"folder", &result), 0);
    EXPECT_EQ(result, afpObjectExists);
}

TEST_F(VolumeHandlesTest, LongNamesAreRefusedNeverCutToAnotherNameOnDisk) {
    WString parent, child;
    WString path = u"sub";
    path.push_back(u'\0');
    path += WString(300, u'x');
    DividePathIntoParentAndChildNames(path, parent, child);
    EXPECT_EQ(parent, WString(u"sub\0", 4));
    EXPECT_EQ(child, WString(300, u'x'));
    AFPResult result = 0;
    // This file has the first 255 characters of the 300-character child. If the long name below
    // were cut to fit, it would land on this file.
    mVolume->CreateFileOnDisk(nullptr, mVolume->GetRootHandle(), WString(255, u'x'), false, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(std::filesystem::exists(DiskPath(std::string(255, 'x'))));
    result = 0;
    mVolume->CreateFileOnDisk(nullptr, mVolume->GetRootHandle(), child, false, &result);
    EXPECT_EQ(result, afpParmErr);

    // 255 characters that take 765 bytes: refused as a bad name.
    const WString cjk(255, u'\u6587');
    result = 0;
    mVolume->CreateFileOnDisk(nullptr, mVolume->GetRootHandle(), cjk, false, &result);
    EXPECT_EQ(result, afpParmErr);
    result = 0;
    EXPECT_EQ(mVolume->CreateDirectoryOnDisk(nullptr, mVolume->GetRootHandle(), cjk, &result), 0);
    EXPECT_EQ(result, afpParmErr);
    // Counts what is in the folder, so a shortened name created by one of the refused calls would
    // be noticed. The .qvnt entry is counted when it is there.
    EXPECT_EQ(ListFolder(mVolumePath).size(), 1u + 0u + (std::filesystem::exists(DiskPath(".qvnt")) ? 1u : 0u))
        << "only the 255-character file";
}

// The parts of a path are separated by null characters, and the parent keeps its closing null. A
// null at the end of the path is not an empty child: "a\0b\0" divides into "a\0" and "b". The
// strings are given their lengths because a plain literal would end at the first null.
TEST_F(VolumeHandlesTest, PathDivision) {
    struct Case {
        WString path;
        WString parent;
        WString child;
    };
    const Case cases[] = {
        {u"leaf", WString(), u"leaf"},
        {WString(u"a\0b", 3), WString(u"a\0", 2), u"b"},
        {WString(u"a\0b\0", 4), WString(u"a\0", 2), u"b"},
        {WString(u"a\0b\0c", 5), WString(u"a\0b\0", 4), u"c"},
    };
    for (const Case& test : cases) {
        WString parent, child;
        DividePathIntoParentAndChildNames(test.path, parent, child);
        EXPECT_EQ(parent, test.parent);
        EXPECT_EQ(child, test.child);
    }
}

TEST_F(VolumeHandlesTest, TheMapStreamCanBeDeleted) {
    MakeFile("a");
    IDOf("a");
    // The ID given above is at first a change in the map's buffer; the flush writes it out before
    // the stream is deleted.
    mVolume->GetIDIndexMap()->FlushBufferToDisk();
    EXPECT_EQ(mVolume->DeleteIDIndexStream(), 0u);
}

}  // namespace
