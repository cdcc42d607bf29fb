// Windows error mapping, UUID byte order, byte hash.
#include "Service/foundation/services/afp_util.h"

#include "Common/log_entry_points.h"
#include "platform/win_errors.h"

#include <cstring>

namespace {


// Reverses the 4-byte field and both 2-byte fields: 00 11 22 33 44 55 66 77 becomes 33 22 11 00 55
// 44 77 66. Applying it twice restores the input, so both directions share it.
void SwapUUIDFields(std::uint8_t* destination, const std::uint8_t* source) {
    // Collects all eight swapped bytes before any is written, which is what lets source and
    // destination be the same buffer.
    std::uint8_t head[8];
    head[0] = source[3];
    head[1] = source[2];
    head[2] = source[1];
    head[3] = source[0];
    head[4] = source[5];
    head[5] = source[4];
    head[6] = source[7];
    head[7] = source[6];
    std::memcpy(destination, head, sizeof head);
    // In place, the last eight bytes are already right, and memcpy must not be given overlapping
    // ranges. Buffers that overlap only partly are therefore not supported.
    if (destination != source) {
        std::memcpy(destination + 8, source + 8, 8);
    }
}

}  // namespace

// Meant for use after a failure: ERROR_SUCCESS has no case, so 0 also comes out as afpMiscErr with
// a log line. Every path writes the result.
void MapWin32ErrorToAFPError(DWORD win32Error, AFPResult* afpError) {
    switch (win32Error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DELETE_PENDING: *afpError = afpObjectNotFound; return;
    case ERROR_ACCESS_DENIED: *afpError = afpAccessDenied; return;
    case ERROR_SHARING_VIOLATION: *afpError = afpDenyConflict; return;
    case ERROR_LOCK_VIOLATION: *afpError = afpLockErr; return;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: *afpError = afpObjectExists; return;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED: *afpError = afpDiskFull; return;  // a user over quota is out of room too
    case ERROR_DIR_NOT_EMPTY: *afpError = afpDirNotEmpty; return;
    case ERROR_INVALID_EA_NAME:
    // A name the file system cannot hold as it is (too long on disk): a bad
    // name, never quietly another one.
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE: *afpError = afpParmErr; return;
    // Gives the same code as the default but has its own case so that no warning is logged.
    case ERROR_NOT_ENOUGH_MEMORY: *afpError = afpMiscErr; return;
    default:
        QVLOG(AfpUtil, Warn, "\tconverted error %u (0x%08X) to 'afpMiscErr'\n", win32Error, win32Error);
        *afpError = afpMiscErr;
        return;
    }
}

AFPResult Win32ErrorToAFPError(DWORD win32Error) {
    AFPResult result = afpMiscErr;
    MapWin32ErrorToAFPError(win32Error, &result);
    return result;
}

std::size_t UUIDNetworkToHost(std::uint8_t* destination, const std::uint8_t* source) {
    SwapUUIDFields(destination, source);
    return 16;
}

std::size_t UUIDHostToNetwork(std::uint8_t* destination, const std::uint8_t* source) {
    SwapUUIDFields(destination, source);
    return 16;
}

std::uint32_t HashBytes(const void* bytes, std::size_t length) {
    const auto* data = static_cast<const std::int8_t*>(bytes);
    std::uint32_t hash = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // The byte is sign-extended before it is added, so 0xFF counts as -1: the bytes 01 FF hash
        // to 1 * 131 - 1 = 130, where unsigned bytes would give 386. Changing the signedness
        // changes the hash of any data with bytes above 0x7F.
        hash = hash * 131U + static_cast<std::uint32_t>(static_cast<std::int32_t>(data[i]));
    }
    // Empty input gives 0, and so does any run of zero bytes.
    return hash;
}

bool IsSignalled(const Event& event) { return event.IsSet(); }
