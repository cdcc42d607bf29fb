// The SLP request reader, the reply built from what it read and the debug
// decoder, on any bytes: nothing is read outside the input, every text the
// reader gives lies inside the message, and every reply is one well-formed
// datagram whose length field is its size.
#include "Service/discovery/slp_packet_dump.h"
#include "Service/discovery/slp_wire.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void CheckInside(std::string_view text, const std::uint8_t* data, std::size_t end) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    if (!text.empty() && (begin < data || begin + text.size() > data + end)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)DescribeSLPPacket(data, size);
    SLPHeader header;
    if (ReadSLPHeader(data, size, &header) != eSLPHeaderRead_Ok) {
        return 0;
    }
    if (header.mEnd > size || header.mBodyOffset > header.mEnd) {
        std::abort();
    }
    CheckInside(header.mLanguage, data, header.mEnd);
    SLPServiceRequest request;
    if (ReadSLPServiceRequest(data, header, &request) != eSLPRequestRead_Ok) {
        return 0;
    }
    for (std::string_view text : {request.mPreviousResponders, request.mServiceType, request.mScopes}) {
        CheckInside(text, data, header.mEnd);
    }
    (void)ScopeMatches(request.mScopes, request.mServiceType);
    (void)IsInPreviousResponderList(request.mPreviousResponders, [](DWORD address) { return address == 0x0A000001; });

    // A reply naming the request's own texts, as many times as may fit.
    const std::string url =
        MakeSLPServiceURL(request.mServiceType, request.mScopes, header.mXID, request.mPreviousResponders);
    SLPURLEntry entry;
    if (FillSLPURLEntry(url, kSLPURLLifetime, &entry) != (url.size() <= kSLPMaxURLLength)) {
        std::abort();
    }
    std::vector<SLPURLEntry> entries;
    if (url.size() <= kSLPMaxURLLength) {
        entries.assign(3, entry);
    }
    std::size_t included = 0;
    const std::vector<BYTE> reply = BuildSLPServiceReply(header, entries, &included);
    const std::size_t stated = (static_cast<std::size_t>(reply[2]) << 16) | (reply[3] << 8) | reply[4];
    if (stated != reply.size() || (reply.size() > kSLPMaxDatagram && included > 0) || included > entries.size()) {
        std::abort();
    }
    (void)DescribeSLPPacket(reply.data(), reply.size());
    return 0;
}
