// The readers of the file and directory command requests on any bytes,
// under every command code they know: nothing may be read outside the
// request, the data after a name must lie inside it, and a new name never
// holds a NUL (it would split into a path).
#include "Service/afp/afp_file_requests.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte as given, then the same bytes under each command code.
    std::vector<BYTE> request(data, data + size);
    for (int pass = 0; pass < 2; ++pass) {
        for (int command = 0; command < 256; ++command) {
            if (pass == 1) {
                request[0] = static_cast<BYTE>(command);
            } else if (command != 0) {
                break;
            }
            if (!IsAFPFileRequestCommand(request[0])) {
                continue;
            }
            AFPFileRequest parsed;
            if (!ReadAFPFileRequestFields(request.data(), request.size(), &parsed)) {
                continue;
            }
            if (!ReadAFPFileRequestNames(request.data(), request.size(), &parsed)) {
                continue;
            }
            if (parsed.mData != nullptr &&
                (parsed.mData < request.data() || parsed.mData + parsed.mDataLength != request.data() + request.size())) {
                std::abort();
            }
            for (char16_t c : parsed.mNewName) {
                if (c == u'\0') {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
