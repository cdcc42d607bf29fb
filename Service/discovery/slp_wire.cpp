// SLPv2 Service Requests read and Service Replies written, on the bytes of
// one datagram.
#include "Service/discovery/slp_wire.h"

#include "platform/net_interfaces.h"

#include <cstring>

namespace {

// Copies nothing: the view is valid only as long as the datagram's buffer is.
std::string_view AsText(const BYTE* data, std::size_t length) {
    return std::string_view(reinterpret_cast<const char*>(data), length);
}

constexpr std::string_view kBlanks = " \t";

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    // A text that is empty or all blanks has to leave here, since substr throws when it starts at
    // npos.
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Calls `each` with every comma-separated item of `list`, trimmed, until
// it answers true; whether one did.
bool AnyItem(std::string_view list, const std::function<bool(std::string_view)>& each) {
    for (;;) {
        const std::size_t comma = list.find(',');
        // Without a comma, substr takes the rest of the list as the last item. Empty items are
        // passed on too: "A,,B" gives "A", "" and "B", and an empty list gives one empty item.
        if (each(Trimmed(list.substr(0, comma)))) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

bool FillSLPURLEntry(std::string_view url, WORD lifetime, SLPURLEntry* entry) {
    // Keeps the copy and the closing byte inside the 1024-byte entry: a URL of 1018 bytes fills it
    // exactly. It also ensures that the length fits its 16-bit field.
    if (url.size() > kSLPMaxURLLength) {
        return false;
    }
    BYTE* out = entry->mEntry;
    out[0] = 0;  // reserved
    bytes::StoreU16BE(out + 1, lifetime);
    bytes::StoreU16BE(out + 3, static_cast<WORD>(url.size()));
    std::memcpy(out + 5, url.data(), url.size());
    out[5 + url.size()] = 0;  // no URL authentication blocks
    entry->mWireLength = static_cast<DWORD>(url.size() + 6);
    return true;
}

std::string MakeSLPServiceURL(std::string_view scheme, std::string_view host, WORD port, std::string_view serverName) {
    std::string url;
    url.append(scheme).append("://").append(host);
    if (port != 0) {
        url.append(":").append(std::to_string(port));
    }
    url.append("/?NAME=");
    for (const char c : serverName) {
        if (c == ' ') {
            url.append("%20");
        } else {
            url.push_back(c);
        }
    }
    return url;
}

SLPHeaderRead ReadSLPHeader(const BYTE* datagram, std::size_t received, SLPHeader* header) {
    bytes::Reader in(datagram, received);
    BYTE version = 0;
    // Tested before the size, so a short message of another version is reported as such and not as
    // a bad length. An empty datagram has no version byte and falls through to the size check.
    if (in.U8(&version) && version != kSLPVersion) {
        return eSLPHeaderRead_OtherVersion;
    }
    if (received < kSLPHeaderSize) {
        return eSLPHeaderRead_BadLength;
    }
    SLPHeader h;
    h.mVersion = version;
    const BYTE* length = nullptr;
    const BYTE* extension = nullptr;
    // These results need no check: with the version byte the fields take 12 bytes, and at least 14
    // were received.
    in.U8(&h.mFunction);
    in.Bytes(3, &length);
    in.U16BE(&h.mFlags);
    in.Bytes(3, &extension);
    in.U16BE(&h.mXID);
    // Lengths and offsets are 24 bits wide, high byte first: 00 05 DC is 1500.
    h.mLength = (static_cast<DWORD>(length[0]) << 16) | bytes::LoadU16BE(length + 1);
    h.mNextExtension = (static_cast<DWORD>(extension[0]) << 16) | bytes::LoadU16BE(extension + 1);
    // Bytes received beyond the stated length are tolerated but never read, as mEnd stops before
    // them.
    if (h.mLength < kSLPHeaderSize || h.mLength > received) {
        return eSLPHeaderRead_BadLength;
    }
    h.mEnd = h.mLength;
    // The language tag, read within the message's own length.
    bytes::Reader message(datagram, h.mEnd);
    const BYTE* tag = nullptr;
    std::size_t tagLength = 0;
    // The last 2 of the 14 fixed bytes are the tag's length, so reading starts at offset 12. With
    // the tag "en" the body then starts at 16.
    if (!message.Seek(kSLPHeaderSize - 2) || !message.U16BEString(&tag, &tagLength)) {
        return eSLPHeaderRead_BadLanguage;
    }
    h.mLanguage = AsText(tag, tagLength);
    h.mBodyOffset = message.Offset();
    *header = h;
    return eSLPHeaderRead_Ok;
}

bool ReadSLPString(bytes::Reader& in, std::string_view* text) {
    const BYTE* data = nullptr;
    std::size_t length = 0;
    if (!in.U16BEString(&data, &length)) {
        return false;
    }
    *text = AsText(data, length);
    return true;
}

SLPRequestRead ReadSLPServiceRequest(const BYTE* datagram, const SLPHeader& header, SLPServiceRequest* request) {
    // The three strings have variable lengths, so each is found only by reading the one before it;
    // the order of the reads is the order on the wire.
    bytes::Reader in = bytes::Reader(datagram, header.mEnd).From(header.mBodyOffset);
    SLPServiceRequest r;
    if (!ReadSLPString(in, &r.mPreviousResponders)) {
        return eSLPRequestRead_BadPreviousResponders;
    }
    if (!ReadSLPString(in, &r.mServiceType)) {
        return eSLPRequestRead_BadService;
    }
    if (!ReadSLPString(in, &r.mScopes)) {
        return eSLPRequestRead_BadScope;
    }
    *request = r;
    return eSLPRequestRead_Ok;
}

bool ScopeMatches(std::string_view scopeList, std::string_view scope) {
    return AnyItem(scopeList, [&](std::string_view item) { return item == scope; });
}

bool IsInPreviousResponderList(std::string_view list, const std::function<bool(DWORD)>& isOwn) {
    return AnyItem(list, [&](std::string_view item) {
        // The list is empty when nobody has answered yet, and AnyItem then still hands over one
        // empty item.
        if (item.empty()) {
            return false;
        }
        const DWORD address = ParseDottedIPv4(std::string(item));
        // 0xFFFFFFFF is taken as "not an address", so such an item is passed over and the search
        // goes on.
        return address != 0xFFFFFFFF && isOwn(address);
    });
}

std::vector<BYTE> BuildSLPServiceReply(const SLPHeader& request, const std::vector<SLPURLEntry>& entries,
                                       std::size_t* included) {
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U8(kSLPVersion);
    out.U8(eSLPFunction_ServiceReply);
    out.Zeros(3);  // length, patched below
    out.U16BE(0);  // flags, patched below
    out.Zeros(3);  // next extension offset
    out.U16BE(request.mXID);
    // The requester's language tag is echoed, so its length shifts everything after it; that is
    // why the count's position is remembered and not fixed.
    out.U16BEString(request.mLanguage.data(), request.mLanguage.size());
    out.U16BE(0);  // error code
    const std::size_t countAt = out.Size();
    out.U16BE(0);  // URL entry count, patched below
    std::size_t count = 0;
    for (const SLPURLEntry& entry : entries) {
        if (out.Size() + entry.mWireLength > kSLPMaxDatagram) {
            // Stops at the first entry that does not fit, even if a later one is shorter. With the
            // tag "en" the entries start at byte 20: two of 700 bytes end at 1420, and a third is
            // left out.
            break;
        }
        out.Bytes(entry.mEntry, entry.mWireLength);
        ++count;
    }
    const DWORD length = static_cast<DWORD>(reply.size());
    // The 24-bit length is written in two parts, the high byte here and the low 16 bits next: 1420
    // becomes 00 05 8C.
    reply[2] = static_cast<BYTE>(length >> 16);
    out.PatchU16BE(3, static_cast<WORD>(length));
    out.PatchU16BE(5, count < entries.size() ? kSLPFlag_Overflow : 0);
    out.PatchU16BE(countAt, static_cast<WORD>(count));
    *included = count;
    return reply;
}
