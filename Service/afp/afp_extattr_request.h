// The name field of the extended-attribute requests: after the path, at
// the next even offset counted from the command byte, a 16-bit length and
// that many UTF-8 bytes.
//
// A request is outside input: the field is read within the request, a
// name that is not UTF-8 or decodes to a NUL is refused, and a length of 0
// may stand for the rest of the request (some clients send 0 on removal).
#pragma once

#include "Common/byte_reader.h"
#include "platform/text.h"

#include <cstddef>

enum eEANameRead {
    eEANameRead_Ok,
    eEANameRead_Missing,       // the length field or the bytes run past the request
    eEANameRead_NotConverted,  // not UTF-8, or holds a NUL
};

struct AFPEAName {
    WString mName;                 // UTF-16
    std::size_t mLength = 0;       // its UTF-8 bytes as read
    bool mLengthWasZero = false;   // a length of 0 was taken as the rest
};

// Reads the field at `in`'s cursor (the reader's offset 0 is the command
// byte). With `zeroMeansRest` a length of 0 stands for every byte after the
// length field. On eEANameRead_Missing the name is left empty.
eEANameRead ReadAFPEAName(bytes::Reader& in, bool zeroMeansRest, AFPEAName* out);
