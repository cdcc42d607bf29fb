// The DSI readers on any bytes: a header and the limits applied to it, and
// the options of a DSIOpenSession request. Nothing may read outside the
// input, and a header must come out the same when written back.
#include "Service/afp/dsi_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DSIHeader header;
    if (ParseDSIHeader(data, size, &header)) {
        BYTE written[kDSIHeaderSize];
        WriteDSIHeader(header, written);
        if (std::memcmp(written, data, kDSIHeaderSize) != 0) {
            std::abort();
        }
        for (DWORD quantum : {kDSIMinimumServerQuantum, kDSIDefaultServerQuantum, 0xFFFFFFFFu}) {
            const DSIRequestShape shape = CheckDSIRequest(header, quantum);
            // A command may be as large as the announced quantum, never larger.
            const DWORD commandLimit = quantum > kDSIMaxRequestPayload ? quantum : kDSIMaxRequestPayload;
            if (shape.mCheck == eDSIRequestCheck_Ok &&
                (shape.mCommandLength > commandLimit ||
                 static_cast<std::uint64_t>(shape.mCommandLength) + shape.mWriteLength != header.mTotalDataLength)) {
                std::abort();
            }
        }
    }
    const std::size_t skip = size > kDSIHeaderSize ? kDSIHeaderSize : size;
    ParseDSIOpenSessionOptions(data + skip, size - skip);
    return 0;
}
