// What both ways of answering a catalog search share, the walk of the
// folder tree and the scan of the volume's index: the reply's layout, the
// test of a name against the request's name criteria, and one match
// record packed into the reply.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <vector>

class StCNode;
class catalog_session;
struct CatSearchCriteria;

// The reply's fixed head: position (16 bytes), the two bitmaps, the count.
constexpr std::size_t kCatSearchReplyHead = 24;
constexpr std::size_t kCatSearchCountOffset = 20;
// A call ends once the reply holds this many bytes (the walk: more than).
constexpr std::size_t kCatSearchMaxPendingReply = 512;

// Whether a lowercased name meets the request's name criteria (each name
// criterion switched on, in either of its spellings; partial: contained).
// True when the request has no name criterion.
bool CatSearchNameMatches(const CatSearchCriteria& criteria, const WString& lowered);

// Appends one match record with its length (and pad): one byte of length
// - 2 (FPCatSearch) or a big-endian word of length - 4 (FPCatSearchExt).
// False, with nothing appended, when the item gave no record (hidden from
// the user, gone, or too long for its length field).
bool AppendCatSearchRecord(std::vector<BYTE>& reply, StCNode& node, const catalog_session* session,
                           const CatSearchCriteria& criteria);
