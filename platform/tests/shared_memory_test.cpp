// Shared-memory objects: names per root, exclusive creation with the
// service's mode, reopening, refusal of a wrong size, clearing, and waking
// a waiter on a shared word.
#include "platform/shared_memory.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// The name depends on the root in force when SharedMemoryObjectName is called: one base gives the
// same name twice within a root and a different one under the next, so two installations on a host
// do not meet in one object.
TEST(SharedMemory, NamesAreTheBaseUnderTheDefaultRootAndTaggedElsewhere) {
    std::string first, second;
    {
        TempRoot root;
        first = SharedMemoryObjectName("Quorvantv6.0.0.1");
        EXPECT_EQ(SharedMemoryObjectName("Quorvantv6.0.0.1"), first);
    }
    {
        TempRoot root;
        second = SharedMemoryObjectName("Quorvantv6.0.0.1");
    }
    EXPECT_NE(first, second);
    // rfind with position 0 tests for a prefix: the tag comes after the base and a dot. In the
    // next check substr(1) drops the leading slash, so "/x" is found at "/dev/shm/x".
    EXPECT_EQ(first.rfind("/Quorvantv6.0.0.1.", 0), 0u);
    EXPECT_EQ(SharedMemoryObjectPath(first), "/dev/shm/" + first.substr(1));

    const char* saved = std::getenv("QVNT_ROOT");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string previous = saved != nullptr ? saved : "";
    setenv("QVNT_ROOT", "/", 1);
    EXPECT_EQ(SharedMemoryObjectName("Quorvantv6.0.0.1"), "/Quorvantv6.0.0.1");
    // An unset variable is not the same as an empty one, so each case is put back as it was for
    // the tests that follow.
    if (saved != nullptr) {
        setenv("QVNT_ROOT", previous.c_str(), 1);
    } else {
        unsetenv("QVNT_ROOT");
    }
}

TEST(SharedMemory, CreatedForTheServiceAndReopenedAtItsSize) {
    TempRoot root;
    const std::string name = SharedMemoryObjectName("SharedMemoryTest");
    // Starts as true, so the check for false below shows that CreateOrOpen wrote it.
    bool existed = true;
    std::string problem;
    {
        // This section ends with the block, before the object is opened again: the object and the
        // 'q' at offset 4000 must outlive the mapping that made them.
        SharedMemorySection section;
        ASSERT_EQ(section.CreateOrOpen(name, 8192, &existed, &problem), ERROR_SUCCESS) << problem;
        EXPECT_FALSE(existed);
        static_cast<char*>(section.Address())[4000] = 'q';
        struct stat info {};
        ASSERT_EQ(stat(SharedMemoryObjectPath(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_size, 8192);
        // st_blocks counts units of 512 bytes, so 8192 bytes are 16 blocks; a sparse object would
        // show fewer.
        EXPECT_EQ(info.st_blocks * 512, 8192);  // backed when made, not on first write
    }
    SharedMemorySection again;
    ASSERT_EQ(again.CreateOrOpen(name, 8192, &existed, &problem), ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    EXPECT_EQ(static_cast<char*>(again.Address())[4000], 'q');

    SharedMemorySection otherSize;
    EXPECT_EQ(otherSize.CreateOrOpen(name, 4096, &existed, &problem), ERROR_BAD_LENGTH);
    EXPECT_NE(problem.find("has 8192 bytes where 4096 are expected"), std::string::npos) << problem;
    EXPECT_FALSE(otherSize.IsMapped());

    // Deleting takes the name away although `again` still maps the object; the second call then
    // finds no such name.
    EXPECT_EQ(DeleteSharedMemoryObject(name), ERROR_SUCCESS);
    EXPECT_EQ(DeleteSharedMemoryObject(name), ERROR_FILE_NOT_FOUND);
}

TEST(SharedMemory, ClearingZeroesEveryMappingAndKeepsTheObjectBacked) {
    TempRoot root;
    const std::string name = SharedMemoryObjectName("SharedClearTest");
    constexpr UINT64 kSize = 3 * 4096 + 100;  // a partial last page
    bool existed = false;
    std::string problem;
    SharedMemorySection one, two;
    // A section that has not been opened has nothing to clear and says so.
    EXPECT_EQ(one.Clear(), ERROR_INVALID_HANDLE);
    ASSERT_EQ(one.CreateOrOpen(name, kSize, &existed, &problem), ERROR_SUCCESS) << problem;
    ASSERT_EQ(two.CreateOrOpen(name, kSize, &existed, &problem), ERROR_SUCCESS) << problem;
    auto* bytes = static_cast<unsigned char*>(one.Address());
    // A step of 97 does not divide the page size, so the marks fall at different offsets in each
    // page. The last one lands at 127 * 97 = 12319, short of the final byte 12387, which is
    // therefore marked on its own.
    for (UINT64 i = 0; i < kSize; i += 97) {
        bytes[i] = 0xA5;
    }
    bytes[kSize - 1] = 0x5A;

    ASSERT_EQ(two.Clear(), ERROR_SUCCESS);
    const auto* seen = static_cast<const unsigned char*>(two.Address());
    for (UINT64 i = 0; i < kSize; ++i) {
        ASSERT_EQ(bytes[i], 0) << "the other mapping at " << i;
        ASSERT_EQ(seen[i], 0) << "the clearing mapping at " << i;
    }
    struct stat info {};
    ASSERT_EQ(stat(SharedMemoryObjectPath(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_size, static_cast<off_t>(kSize));
    // At least, not exactly: storage comes in whole pages, so 12388 bytes take four of them, 16384
    // bytes.
    EXPECT_GE(info.st_blocks * 512, static_cast<blkcnt_t>(kSize));  // still backed in full
    bytes[10] = 1;  // both mappings still share the pages
    EXPECT_EQ(seen[10], 1);
    DeleteSharedMemoryObject(name);
}

TEST(SharedMemory, AWakeReachesAWaiterOfTheSharedWord) {
    TempRoot root;
    const std::string name = SharedMemoryObjectName("SharedWordTest");
    bool existed = false;
    std::string problem;
    SharedMemorySection one, two;  // two mappings, as two processes have
    ASSERT_EQ(one.CreateOrOpen(name, 4096, &existed, &problem), ERROR_SUCCESS);
    ASSERT_EQ(two.CreateOrOpen(name, 4096, &existed, &problem), ERROR_SUCCESS);
    // The same word has a different address in each mapping, so a wake that went by virtual
    // address alone would miss the waiter.
    auto* waitWord = static_cast<std::uint32_t*>(one.Address());
    auto* wakeWord = static_cast<std::uint32_t*>(two.Address());
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        // The loop looks again after each return, since a wait can end without a change. Passing 0
        // as the expected value closes the gap after the load: if the store lands there, the wait
        // finds 1 and does not sleep.
        while (std::atomic_ref<std::uint32_t>(*waitWord).load() == 0) {
            WaitOnSharedWord(waitWord, 0);
        }
        woke = true;
    });
    // Stored before the wake: a waiter woken first could read 0 again and go back to sleep with no
    // further wake to come.
    std::atomic_ref<std::uint32_t>(*wakeWord).store(1);
    WakeSharedWord(wakeWord, 1);
    waiter.join();
    EXPECT_TRUE(woke);
    // A wait on a word that no longer holds the expected value returns at once.
    WaitOnSharedWord(waitWord, 0);
    DeleteSharedMemoryObject(name);
}

}  // namespace
