// The name field of the extended-attribute requests on any bytes, from
// every starting offset and in both length rules: nothing may be read
// outside the input, a name read ends inside it, and no name accepted
// holds a NUL or is longer in UTF-16 units than its bytes.
#include "Service/afp/afp_extattr_request.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t starts = size < 8 ? size : 8;
    for (std::size_t start = 0; start <= starts; ++start) {
        for (bool zeroMeansRest : {false, true}) {
            bytes::Reader in(data, size);
            if (!in.Seek(start)) {
                continue;
            }
            AFPEAName name;
            const eEANameRead read = ReadAFPEAName(in, zeroMeansRest, &name);
            if (in.Offset() > size) {
                std::abort();
            }
            if (read == eEANameRead_Ok &&
                (name.mName.find(u'\0') != WString::npos || name.mName.size() > name.mLength ||
                 in.Offset() < name.mLength)) {
                std::abort();
            }
            if (read != eEANameRead_Ok && !name.mName.empty()) {
                std::abort();
            }
        }
    }
    return 0;
}
