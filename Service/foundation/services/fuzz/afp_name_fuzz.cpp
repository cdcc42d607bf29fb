// Fuzz target: AFP name fields of a request of arbitrary bytes. The first
// byte gives the name type and whether the field is a pathname; the rest
// is the request, read field after field until a read fails.
#include "Service/foundation/services/afp_names.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const BYTE type = data[0] & 3;
    const eAFPNameField field = (data[0] & 4) ? eAFPNameField_Path : eAFPNameField_SingleName;
    bytes::Reader request(data + 1, size - 1);
    for (int fields = 0; fields < 64 && !request.AtEnd(); ++fields) {
        const std::size_t before = request.Offset();
        WString name;
        if (!GetAFPName(type, request, name, field)) {
            if (request.Offset() != before) {
                std::abort();  // a failed read must not move the cursor
            }
            break;
        }
        if (field == eAFPNameField_SingleName && name.find(u'\0') != WString::npos) {
            std::abort();  // a single name never holds a NUL
        }
    }
    // The pointer form over the same bytes.
    const BYTE* cursor = data + 1;
    WString name;
    GetAFPName(type, cursor, data + size, name, field);
    if (cursor < data + 1 || cursor > data + size) {
        std::abort();
    }
    return 0;
}
