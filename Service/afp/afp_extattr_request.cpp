// The name field of the extended-attribute requests (see
// afp_extattr_request.h).
#include "Service/afp/afp_extattr_request.h"

#include "Service/foundation/base/afp_unicode.h"

eEANameRead ReadAFPEAName(bytes::Reader& in, bool zeroMeansRest, AFPEAName* out) {
    out->mName.clear();
    out->mLength = 0;
    out->mLengthWasZero = false;
    // A name starting at odd offset 13 loses one pad byte and is read from 14; at 14 nothing is
    // skipped.
    if (in.Offset() % 2 != 0 && !in.Skip(1)) {
        return eEANameRead_Missing;
    }
    WORD length = 0;
    if (!in.U16BE(&length)) {
        return eEANameRead_Missing;
    }
    std::size_t count = length;
    // With nothing left after the length field, the count stays 0 and the result is still Ok with
    // an empty name, so callers must check for that themselves.
    if (count == 0 && zeroMeansRest) {
        count = in.Remaining();
        out->mLengthWasZero = true;
    }
    const BYTE* bytes = nullptr;
    if (!in.Bytes(count, &bytes)) {
        return eEANameRead_Missing;
    }
    // Set before conversion, so a NotConverted result still reports the byte count beside an empty
    // name.
    out->mLength = count;
    if (count != 0 && !ConvertUTF8toUTF16(bytes, count, out->mName)) {
        out->mName.clear();
        return eEANameRead_NotConverted;
    }
    // A NUL would end the stream name early.
    if (out->mName.find(u'\0') != WString::npos) {
        out->mName.clear();
        return eEANameRead_NotConverted;
    }
    return eEANameRead_Ok;
}
