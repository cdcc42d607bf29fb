// The debug decoder of SLPv2 messages: the lines the responder logs at
// DEBUG for every datagram it receives and sends. All eleven SLPv2 message
// kinds are decoded field by field as RFC 2608 lays them out; a field that
// does not fit ends the decoding with a line saying which and a hex dump
// of the rest. No I/O: the lines are returned, each ending with "\n".
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <vector>

std::vector<std::string> DescribeSLPPacket(const BYTE* data, std::size_t length);

// The hex dump of the lines above, in rows of at most 32 bytes: "0x%02X "
// per byte on one line, then the bytes as characters ("?" for those below
// 32) on the next.
std::vector<std::string> SLPHexDump(const BYTE* data, std::size_t length);
