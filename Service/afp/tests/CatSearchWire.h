// FPCatSearch and FPCatSearchExt as a client writes them and reads their
// replies: the requests with their specifications, the UTF-8 name
// criterion, a reply's position and records, and a search resumed from
// each reply's position until it ends.
#pragma once

#include "Service/afp/tests/AFPWire.h"
#include "tests/support/DSIClient.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace afptest {

// FPCatSearchExt: the position (16 bytes), the result bitmaps, the request
// bitmap, and the two specifications with u16 lengths.
inline Bytes CatSearchExt(std::uint16_t volumeID, std::uint32_t matches, const Bytes& position, std::uint16_t fileBitmap,
                   std::uint16_t dirBitmap, std::uint32_t requestBitmap, const Bytes& spec1, const Bytes& spec2) {
    Bytes request{kCatSearchExt, 0};
    PutU16(request, volumeID);
    PutU32(request, matches);
    PutU32(request, 0);
    Append(request, position);
    PutU16(request, fileBitmap);
    PutU16(request, dirBitmap);
    PutU32(request, requestBitmap);
    PutU16(request, static_cast<std::uint32_t>(spec1.size()));
    Append(request, spec1);
    PutU16(request, static_cast<std::uint32_t>(spec2.size()));
    Append(request, spec2);
    return request;
}

// FPCatSearch: one-byte lengths, each with a filler byte.
inline Bytes CatSearchShort(std::uint16_t volumeID, std::uint32_t matches, const Bytes& position, std::uint16_t fileBitmap,
                     std::uint16_t dirBitmap, std::uint32_t requestBitmap, const Bytes& spec1, const Bytes& spec2) {
    Bytes request = CatSearchExt(volumeID, matches, position, fileBitmap, dirBitmap, requestBitmap, {}, {});
    request[0] = kCatSearch;
    request.resize(36);
    request.push_back(static_cast<std::uint8_t>(spec1.size()));
    request.push_back(0);
    Append(request, spec1);
    request.push_back(static_cast<std::uint8_t>(spec2.size()));
    request.push_back(0);
    Append(request, spec2);
    return request;
}

// The UTF-8 name criterion: its offset (2, right after it), then the hint,
// the length and the bytes.
inline Bytes UTF8NameSpec(const std::string& name) {
    Bytes spec;
    PutU16(spec, 2);
    PutU32(spec, 0x08000103);
    PutU16(spec, static_cast<std::uint32_t>(name.size()));
    spec.insert(spec.end(), name.begin(), name.end());
    return spec;
}

struct SearchReply {
    std::int32_t mResult = 0;
    Bytes mPosition;
    std::vector<Bytes> mRecords;  // each without its length field
};

inline SearchReply ReadSearchReply(const Packet& packet, bool extended) {
    SearchReply reply;
    reply.mResult = packet.mErrorCode;
    const Bytes& p = packet.mPayload;
    if (p.size() < 24) {
        return reply;
    }
    reply.mPosition.assign(p.begin(), p.begin() + 16);
    const std::uint32_t count = U32(p, 20);
    std::size_t at = 24;
    for (std::uint32_t i = 0; i < count && at < p.size(); ++i) {
        const std::size_t size = extended ? U16(p, at) + 4u : p.at(at) + 2u;
        const std::size_t head = extended ? 2 : 1;
        reply.mRecords.emplace_back(p.begin() + static_cast<long>(at + head), p.begin() + static_cast<long>(at + size));
        at += size;
    }
    EXPECT_EQ(at, p.size());
    return reply;
}

// A whole search: a search may end a reply early at its time slice (a
// loaded machine), so the test resumes from each reply's position until the
// end, gathering every record. `request` makes the request for a position.
template <typename MakeRequest>
SearchReply SearchToTheEnd(dsi::Client& client, MakeRequest request, bool extended) {
    SearchReply whole;
    Bytes position(16, 0);
    for (int calls = 0; calls < 1000; ++calls) {
        const std::optional<Packet> answer = client.Command(request(position));
        if (!answer) {
            ADD_FAILURE() << "no reply to a catalog search";
            break;
        }
        SearchReply reply = ReadSearchReply(*answer, extended);
        whole.mRecords.insert(whole.mRecords.end(), reply.mRecords.begin(), reply.mRecords.end());
        whole.mResult = reply.mResult;
        whole.mPosition = reply.mPosition;
        if (reply.mResult != kNoErr) {
            break;
        }
        position = reply.mPosition;
    }
    return whole;
}

}  // namespace afptest
