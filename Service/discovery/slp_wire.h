// The Service Location Protocol, version 2 (RFC 2608), as the responder
// reads Service Requests and writes Service Replies: the message header,
// the request's strings, the URL entries and the reply, the scope-list and
// previous-responder tests. No I/O: everything works on the bytes of one
// datagram through the bounded byte reader, and every read stops at the
// smaller of the header's length and the bytes received.
#pragma once

#include "Common/byte_reader.h"
#include "platform/win_types.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

constexpr BYTE kSLPVersion = 2;
constexpr WORD kSLPPort = 427;
// 239.255.255.253, the SLP multicast group.
constexpr BYTE kSLPMulticastGroup[4] = {239, 255, 255, 253};

// The message kinds (function IDs) of SLPv2.
enum SLPFunction : BYTE {
    eSLPFunction_ServiceRequest = 1,
    eSLPFunction_ServiceReply = 2,
    eSLPFunction_ServiceRegister = 3,
    eSLPFunction_ServiceDeregister = 4,
    eSLPFunction_ServiceAck = 5,
    eSLPFunction_AttributeRequest = 6,
    eSLPFunction_AttributeReply = 7,
    eSLPFunction_DAAdvert = 8,
    eSLPFunction_ServiceTypeRequest = 9,
    eSLPFunction_ServiceTypeReply = 10,
    eSLPFunction_SAAdvert = 11,
};

// Header flags (bytes 5-6).
constexpr WORD kSLPFlag_Overflow = 0x8000;
constexpr WORD kSLPFlag_Fresh = 0x4000;
constexpr WORD kSLPFlag_RequestMulticast = 0x2000;

// The fixed part of the header, before the language tag.
constexpr std::size_t kSLPHeaderSize = 14;
// The largest datagram the responder receives, and the largest reply it
// sends.
constexpr std::size_t kSLPMaxDatagram = 1500;
constexpr WORD kSLPURLLifetime = 3600;

// One prepared URL entry in its wire form: reserved byte 0, lifetime,
// URL length, the URL, and 0 URL authentication blocks.
constexpr std::size_t kSLPURLEntryCapacity = 1024;
constexpr std::size_t kSLPMaxURLLength = kSLPURLEntryCapacity - 6;  // 1018
struct SLPURLEntry {
    BYTE mEntry[kSLPURLEntryCapacity] = {};
    DWORD mWireLength = 0;  // URL length + 6
};

// False, leaving the entry untouched, when the URL does not fit.
bool FillSLPURLEntry(std::string_view url, WORD lifetime, SLPURLEntry* entry);

// scheme + "://" + host + (":" + port, when the port is not 0) + "/?NAME="
// + the server name with every blank written "%20".
std::string MakeSLPServiceURL(std::string_view scheme, std::string_view host, WORD port, std::string_view serverName);

// The header of a received message. Texts point into the datagram.
struct SLPHeader {
    BYTE mVersion = 0;
    BYTE mFunction = 0;
    DWORD mLength = 0;
    WORD mFlags = 0;
    DWORD mNextExtension = 0;
    WORD mXID = 0;
    std::string_view mLanguage;
    // Where the body starts, and where every read of the message stops:
    // the smaller of the header's length and the bytes received.
    std::size_t mBodyOffset = 0;
    std::size_t mEnd = 0;
};

enum SLPHeaderRead {
    eSLPHeaderRead_Ok,
    eSLPHeaderRead_OtherVersion,  // not SLPv2 (an SLPv1 message): not ours to read
    eSLPHeaderRead_BadLength,     // shorter than the header, or a length below it or beyond the data
    eSLPHeaderRead_BadLanguage,   // the language tag does not end within the message
};
SLPHeaderRead ReadSLPHeader(const BYTE* datagram, std::size_t received, SLPHeader* header);

// A 2-byte big-endian length and that many bytes, both inside the reader's
// window; false (the reader failed) when either is not. A length of 0
// gives an empty text.
bool ReadSLPString(bytes::Reader& in, std::string_view* text);

// What the responder reads of a Service Request: the predicate and the
// SPI that follow are not read.
struct SLPServiceRequest {
    std::string_view mPreviousResponders;
    std::string_view mServiceType;
    std::string_view mScopes;
};

enum SLPRequestRead {
    eSLPRequestRead_Ok,
    eSLPRequestRead_BadPreviousResponders,
    eSLPRequestRead_BadService,
    eSLPRequestRead_BadScope,
};
SLPRequestRead ReadSLPServiceRequest(const BYTE* datagram, const SLPHeader& header, SLPServiceRequest* request);

// Whether `scope` is one of the items of the comma-separated scope list,
// blanks around an item not counting; compared case-sensitively.
bool ScopeMatches(std::string_view scopeList, std::string_view scope);

// Whether one of the dotted IPv4 addresses of the comma-separated list
// (white space before and after each ignored) is one for which `isOwn`
// (given the address in host order) answers true.
bool IsInPreviousResponderList(std::string_view list, const std::function<bool(DWORD)>& isOwn);

// The Service Reply to the request whose header is `request`: version 2,
// function 2, the request's XID and language tag, error 0 and the entries.
// The reply never exceeds one datagram of kSLPMaxDatagram bytes: the
// entries that do not fit are left out and the overflow flag is set.
// `included` receives the number of entries in the reply.
std::vector<BYTE> BuildSLPServiceReply(const SLPHeader& request, const std::vector<SLPURLEntry>& entries,
                                       std::size_t* included);
