// Windows errors to AFP result codes (with the log line for unmapped ones),
// UUID byte order, the byte hash and the signalled test.
#include "Common/debug_log.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The last rows share -5014: out of memory and invalid parameter both end there, and 0xFFFFFFFF
// shows that an arbitrary code does too.
TEST(AFPErrors, EveryMappedErrorAndTheFallback) {
    struct Case {
        DWORD error;
        AFPResult result;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, -5018}, {ERROR_PATH_NOT_FOUND, -5018}, {ERROR_DELETE_PENDING, -5018},
        {ERROR_ACCESS_DENIED, -5000},  {ERROR_SHARING_VIOLATION, -5006}, {ERROR_LOCK_VIOLATION, -5013},
        {ERROR_FILE_EXISTS, -5017},    {ERROR_ALREADY_EXISTS, -5017}, {ERROR_DISK_FULL, -5008},
        {ERROR_HANDLE_DISK_FULL, -5008}, {ERROR_DISK_QUOTA_EXCEEDED, -5008},
        {ERROR_DIR_NOT_EMPTY, -5007},  {ERROR_INVALID_EA_NAME, -5019}, {ERROR_INVALID_NAME, -5019},
        {ERROR_FILENAME_EXCED_RANGE, -5019}, {ERROR_NOT_ENOUGH_MEMORY, -5014},
        {ERROR_INVALID_PARAMETER, -5014}, {0xFFFFFFFF, -5014},
    };
    for (const Case& c : cases) {
        // No row expects 1, so a mapping that forgets to store its result fails.
        AFPResult result = 1;
        MapWin32ErrorToAFPError(c.error, &result);
        EXPECT_EQ(result, c.result) << c.error;
    }
}

// Two tables are chained here: errno to Windows error, then Windows error to AFP code. A change in
// either can break a row, and different errnos may meet in one code, as ENOENT and ENOTDIR do.
TEST(AFPErrors, LinuxFailuresReachTheSameCodes) {
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(ENOENT)), afpObjectNotFound);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(ENOTDIR)), afpObjectNotFound);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(EACCES)), afpAccessDenied);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(EPERM)), afpAccessDenied);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(EEXIST)), afpObjectExists);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(ENOSPC)), afpDiskFull);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(EDQUOT)), afpDiskFull);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(ENOTEMPTY)), afpDirNotEmpty);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(ETXTBSY)), afpDenyConflict);
    EXPECT_EQ(Win32ErrorToAFPError(WinErrorFromErrno(EIO)), afpMiscErr);
}

// Both errors give the same AFP code, so the result can't tell them apart; only the log shows that
// 8 has a mapping of its own while 87 took the fallback.
TEST(AFPErrors, OnlyUnmappedErrorsAreLogged) {
    TempRoot root;
    auto log = std::make_unique<DebugLog>();
    AFPResult result = 0;
    MapWin32ErrorToAFPError(ERROR_NOT_ENOUGH_MEMORY, &result);
    MapWin32ErrorToAFPError(ERROR_INVALID_PARAMETER, &result);
    // The text is copied while the log object still exists, and the checks then work on the copy.
    // The log is also gone before the temporary root is.
    const std::string text = ReadFileText(GetDebugLogPath());
    log.reset();
    EXPECT_NE(text.find("WARN  AUtil "), std::string::npos);
    EXPECT_NE(text.find("    converted error 87 (0x00000057) to 'afpMiscErr'"), std::string::npos);
    // The blank after the 8 matters: without it the search would also match the line for error 87.
    EXPECT_EQ(text.find("converted error 8 "), std::string::npos);
}

// The first three fields, of 4, 2 and 2 bytes, are each reversed: 1 2 3 4 becomes 4 3 2 1, then 5
// 6 becomes 6 5 and 7 8 becomes 8 7. The last eight bytes keep their order.
TEST(AFPUtil, UUIDFieldsSwapAndTheTailIsKept) {
    const std::uint8_t source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t out[16] = {};
    EXPECT_EQ(UUIDNetworkToHost(out, source), 16u);
    const std::uint8_t swapped[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(std::memcmp(out, swapped, 16), 0);
    std::uint8_t inPlace[16];
    std::memcpy(inPlace, source, 16);
    // Source and destination may be the same buffer, so the swap must not read a byte it has
    // already overwritten.
    EXPECT_EQ(UUIDHostToNetwork(inPlace, inPlace), 16u);
    EXPECT_EQ(std::memcmp(inPlace, swapped, 16), 0);
    // Reversing the fields twice restores them, so either direction undoes the other.
    UUIDNetworkToHost(inPlace, inPlace);
    EXPECT_EQ(std::memcmp(inPlace, source, 16), 0);
}

TEST(AFPUtil, HashBytesAndIsSignalled) {
    EXPECT_EQ(HashBytes("", 0), 0u);
    const std::uint8_t high = 0x80;
    // The byte counts as signed: 0x80 is -128, which is 0xFFFFFF80 in 32 bits. Reading it as
    // unsigned would give 128 and change the hash of all text with high bytes.
    EXPECT_EQ(HashBytes(&high, 1), 0xFFFFFF80u);
    // The value equals 97 * 131 + 98, from the codes of 'a' and 'b', so the order of the bytes
    // matters.
    EXPECT_EQ(HashBytes("ab", 2), 12805u);

    Event event(eEventReset_Manual);
    EXPECT_FALSE(IsSignalled(event));
    event.Set();
    EXPECT_TRUE(IsSignalled(event));
    EXPECT_TRUE(IsSignalled(event));  // a manual-reset event stays set
}

}  // namespace
