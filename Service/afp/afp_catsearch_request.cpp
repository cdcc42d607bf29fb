// Reading an FPCatSearch or FPCatSearchExt request (see
// afp_catsearch_request.h).
//
// Layout, from the command byte: VolumeID u16 at 2, ReqMatches u32 at 4, a
// reserved u32, CatalogPosition (16 bytes) at 12, FileRsltBitmap and
// DirectoryRsltBitmap at 28 and 30, RequestBitmap u32 at 32 (search flags
// above, criteria below), then two specifications, each a length (one byte
// and a filler byte, or a u16 for the extended form) and that many bytes
// of parameters. Each criterion takes its first value from the first
// specification and its second value from the second.
#include "Service/afp/afp_catsearch_request.h"

#include "Common/byte_reader.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/services/afp_names.h"

#include <cstring>

namespace {

// Turns the bytes of a search request into CatSearchCriteria or refuses them with afpParmErr. One
// reader takes the fixed fields, the bitmaps are checked, and then each specification gets a
// reader bounded by its own length. The criteria bits are tested in a fixed order, and each block
// reads on from where the one before it stopped, so moving a block changes which bytes the later
// ones see. Names lie outside this sequence: the specification holds an offset, which ReadNameAt
// follows.
constexpr DWORD kSearchFlag_PartialName = 0x80000000;

// Criteria bits.
constexpr WORD kCriterion_Attributes = 0x0001;
constexpr WORD kCriterion_ParentDirID = 0x0002;
constexpr WORD kCriterion_CreateDate = 0x0004;
constexpr WORD kCriterion_ModDate = 0x0008;
constexpr WORD kCriterion_BackupDate = 0x0010;
constexpr WORD kCriterion_FinderInfo = 0x0020;
constexpr WORD kCriterion_LongName = 0x0040;
constexpr WORD kCriterion_ShortName = 0x0080;
constexpr WORD kCriterion_NodeID = 0x0100;
// The bits with "Or" in their names have one meaning when files are searched and another when only
// folders are. ParseCatSearchRequest chooses by whether the file bitmap is non-zero.
constexpr WORD kCriterion_DataForkOrOffspring = 0x0200;
constexpr WORD kCriterion_ResourceForkOrOwner = 0x0400;
constexpr WORD kCriterion_ExtDataForkOrGroup = 0x0800;
constexpr WORD kCriterion_Rights = 0x1000;
constexpr WORD kCriterion_UTF8Name = 0x2000;
constexpr WORD kCriterion_ExtResourceForkOrUnixPrivs = 0x4000;

// Result bitmaps of a pre-AFP 3.1 search: the parent ID and the long name.
constexpr WORD kLegacyResultBits = 0x0042;
// Criteria allowed when files and folders are searched together.
constexpr WORD kCombinedCriteria = 0x007E;
// Like kCombinedCriteria this has the parent ID, the three dates and the Finder info (0x003E), but
// the UTF-8 name (0x2000) takes the place of the long name (0x0040). Attributes (0x0001) are in
// neither mask.
constexpr WORD kCombinedCriteriaExt = 0x203E;

// The byte after RequestBitmap: 32 + 4.
constexpr std::size_t kSpecificationsOffset = 36;

#define CATSEARCH_WARN(...) QVLOG(AfpSession, Warn, __VA_ARGS__)

// The result bitmaps of an extended search: a forbidden bit refuses it; a
// bitmap that is not exactly what the server expects is only logged.
bool CheckExtendedBitmap(WORD bitmap, WORD forbidden, const char* which) {
    // The expected value is each bit that is not forbidden: forbidden 0x16C0 gives 0xE93F. A
    // bitmap of 0x2002 is then logged as incomplete but accepted, while 0x0040 is refused below.
    // Zero passes without a log line, as it means this kind of item is not searched.
    const WORD expected = static_cast<WORD>(~forbidden);
    if (bitmap != 0 && bitmap != expected) {
        CATSEARCH_WARN("afp_session::do_afp_catsearch() unexpected bits or missing expected bits in AFP 3.1 %s value, "
                       "expected %hx,  actually received %hx\n",
                       which, static_cast<unsigned short>(expected), static_cast<unsigned short>(bitmap));
    }
    if ((bitmap & forbidden) != 0) {
        CATSEARCH_WARN("afp_session::do_afp_catsearch() unexpected bits in AFP 3.1 %s value, expected %hx,  actually "
                       "received %hx\n",
                       which, static_cast<unsigned short>(expected), static_cast<unsigned short>(bitmap));
        return false;
    }
    return true;
}

// A name at `offset` from the start of the first specification's
// parameters (it may lie anywhere in the request after them).
bool ReadNameAt(const bytes::Reader& request, std::size_t parametersStart, WORD offset, bool utf8, WString* name) {
    // The offset counts from the parameters, not from the request: with parameters at 38, an
    // offset of 10 reads from byte 48. The new reader leaves the caller's readers where they are,
    // so the next criterion still starts right after the offset field.
    bytes::Reader at = request.From(parametersStart + offset);
    if (!at.Ok()) {
        return false;
    }
    if (!utf8) {
        return GetAFPMacRomanName(at, *name);
    }
    // The text-encoding hint, then the length and the bytes.
    DWORD hint = 0;
    // The hint is read just to get past it; its value plays no part in decoding the name.
    if (!at.U32BE(&hint)) {
        return false;
    }
    return GetAFPUTF8Name(at, *name);
}

}  // namespace

// `data` starts at the command byte, and `unixPermissions` matters only for the extended form.
// Pass freshly made fields: most criterion flags are set here but not cleared, so values from an
// earlier parse would stay on. After afpParmErr the fields may be half filled and must not be
// used.
AFPResult ParseCatSearchRequest(const BYTE* data, std::size_t length, bool extended, bool unixPermissions,
                                CatSearchRequestFields* fields) {
    bytes::Reader request(data, length);
    CatSearchCriteria& criteria = fields->mCriteria;
    criteria.mExtendedReply = extended;
    DWORD requestBitmap = 0;
    const BYTE* position = nullptr;
    // The reads run in wire order and the || chain stops at the first one that fails, so
    // `position` is used below only once its 16 bytes are known to be there.
    if (!request.Seek(2) || !request.U16BE(&fields->mVolumeID) || !request.U32BE(&criteria.mRequestedMatches) ||
        !request.Skip(4) || !request.Bytes(16, &position) || !request.U16BE(&criteria.mFileBitmap) ||
        !request.U16BE(&criteria.mDirBitmap) || !request.U32BE(&requestBitmap)) {
        return afpParmErr;
    }
    // A position whose first word is 0 starts afresh; otherwise it is one
    // this server handed out, with the last item touched at offset 4.
    criteria.mPositionIndex = bytes::LoadU16BE(position) == 0 ? 0 : bytes::LoadU64LE(position + 4);
    // The raw position is copied out of the request because the criteria are used after parsing,
    // possibly on another thread, and the reply is later written over the request's payload.
    std::memcpy(criteria.mPosition, position, sizeof criteria.mPosition);

    // The upper half holds the flags and the lower half the criteria: 0x80002000 gives flags
    // 0x8000, so partial names match, and bits 0x2000, the UTF-8 name.
    const DWORD searchFlags = requestBitmap >> 16;
    const WORD bits = static_cast<WORD>(requestBitmap);
    criteria.mRequestBitmap = bits;
    criteria.mPartialName = (requestBitmap & kSearchFlag_PartialName) != 0;
    // Flags other than the partial-name one are reported but do not refuse the search.
    if ((searchFlags & 0x7FFF) != 0) {
        ASSERT_LOG((searchFlags & 0x7FFF) == 0);
    }

    const WORD fileBitmap = criteria.mFileBitmap;
    const WORD dirBitmap = criteria.mDirBitmap;
    if (!extended) {
        // For example, 0x0142 leaves 0x0100 after the mask and is refused; 0x0002, 0x0040, 0x0042
        // and 0 pass.
        if ((fileBitmap & ~kLegacyResultBits) != 0) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() pre AFP3.1 file_bitmap = %hx, expected %hx\n",
                           static_cast<unsigned short>(fileBitmap), static_cast<unsigned short>(kLegacyResultBits));
            return afpParmErr;
        }
        if ((dirBitmap & ~kLegacyResultBits) != 0) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() pre AFP3.1 dir_bitmap = %hx, expected %hx\n",
                           static_cast<unsigned short>(dirBitmap), static_cast<unsigned short>(kLegacyResultBits));
            return afpParmErr;
        }
    } else {
        // With UNIX permissions supported, bit 0x8000 is allowed in both bitmaps. For folders,
        // 0x1C00 is then forbidden as well, which it is not without them.
        const WORD fileForbidden = unixPermissions ? 0x16C0 : 0x96C0;
        const WORD dirForbidden = unixPermissions ? 0x5CC0 : 0xC0C0;
        if (!CheckExtendedBitmap(fileBitmap, fileForbidden, "file_bitmap") ||
            !CheckExtendedBitmap(dirBitmap, dirForbidden, "dir_bitmap")) {
            return afpParmErr;
        }
    }
    // A non-zero bitmap is what selects files or folders for the search, so with both at zero
    // there would be nothing to look for.
    if (fileBitmap == 0 && dirBitmap == 0) {
        CATSEARCH_WARN("afp_session::do_afp_catsearch() unexpected AFP 3.1 search parameters, both file_bitmap and "
                       "dir_bitmap are NULL\n");
        return afpParmErr;
    }
    // Neither combined mask contains a bit whose meaning depends on files or folders, such as
    // 0x0200. The blocks below can therefore choose that meaning from fileSearch alone.
    if (fileBitmap != 0 && dirBitmap != 0 && (bits & ~(extended ? kCombinedCriteriaExt : kCombinedCriteria)) != 0) {
        return afpParmErr;
    }
    // Also true when files and folders are searched together; false means folders only.
    const bool fileSearch = fileBitmap != 0;

    // The two specifications, each read only within its own length.
    std::size_t length1 = 0;
    std::size_t length2 = 0;
    bytes::Reader header = request.From(kSpecificationsOffset);
    WORD wide = 0;
    BYTE narrow = 0;
    if (extended ? !header.U16BE(&wide) : (!header.U8(&narrow) || !header.Skip(1))) {
        return afpParmErr;
    }
    length1 = extended ? wide : narrow;
    // Both forms of the length field take two bytes, a u16 or a byte and its filler, so the
    // parameters start at 38 either way. With a first length of 12, the second length field is at
    // 50 and its parameters at 52.
    const std::size_t parameters1 = kSpecificationsOffset + 2;
    bytes::Reader spec1 = request.Window(parameters1, length1);
    bytes::Reader header2 = request.From(parameters1 + length1);
    // The first window is checked before the second length is trusted, because the place of that
    // length depends on the first one. `wide` and `narrow` are reused, which is why length1 was
    // saved above.
    if (!spec1.Ok() || (extended ? !header2.U16BE(&wide) : (!header2.U8(&narrow) || !header2.Skip(1)))) {
        return afpParmErr;
    }
    length2 = extended ? wide : narrow;
    bytes::Reader spec2 = request.Window(parameters1 + length1 + 2, length2);
    if (!spec2.Ok()) {
        return afpParmErr;
    }

    // Reads one range, the lower bound from the first specification and the upper from the second,
    // and moves both readers on by four bytes. It is false if either specification is too short.
    auto pair32 = [&](DWORD* low, DWORD* high) { return spec1.U32BE(low) && spec2.U32BE(high); };
    // Here the two specifications hold a target and a mask, not the two ends of a range.
    if ((bits & kCriterion_Attributes) != 0) {
        criteria.mAttributes = true;
        if (!spec1.U16BE(&criteria.mAttributesTarget) || !spec2.U16BE(&criteria.mAttributesMask)) {
            return afpParmErr;
        }
    }
    if ((bits & kCriterion_ParentDirID) != 0) {
        DWORD low = 0;
        DWORD high = 0;
        if (!pair32(&low, &high)) {
            return afpParmErr;
        }
        criteria.mParentID = true;
        // The IDs are read as unsigned and kept as signed, so 0xFFFFFFFF on the wire becomes -1.
        criteria.mParentIDLow = static_cast<LONG>(low);
        criteria.mParentIDHigh = static_cast<LONG>(high);
    }
    // The date bounds are stored as the request gives them, with only the byte order changed; the
    // same holds for the two date criteria that follow.
    if ((bits & kCriterion_CreateDate) != 0) {
        criteria.mCreateDate = true;
        if (!pair32(&criteria.mCreateDateLow, &criteria.mCreateDateHigh)) {
            return afpParmErr;
        }
    }
    if ((bits & kCriterion_ModDate) != 0) {
        criteria.mModDate = true;
        if (!pair32(&criteria.mModDateLow, &criteria.mModDateHigh)) {
            return afpParmErr;
        }
    }
    if ((bits & kCriterion_BackupDate) != 0) {
        criteria.mBackupDate = true;
        if (!pair32(&criteria.mBackupDateLow, &criteria.mBackupDateHigh)) {
            return afpParmErr;
        }
    }
    // A value and its mask, 32 bytes each, so this criterion needs 32 bytes left in both
    // specifications.
    if ((bits & kCriterion_FinderInfo) != 0) {
        criteria.mFinderInfo = true;
        if (!spec1.Copy(criteria.mFinderInfoValue, 32) || !spec2.Copy(criteria.mFinderInfoMask, 32)) {
            return afpParmErr;
        }
    }
    if ((bits & kCriterion_LongName) != 0) {
        WORD offset = 0;
        // The specification holds just a two-byte offset. The name itself may lie beyond the
        // specification's end, so it is read through `request` and not through spec1.
        if (!spec1.U16BE(&offset) || !ReadNameAt(request, parameters1, offset, false, &criteria.mLongNameText)) {
            return afpParmErr;
        }
        criteria.mLongName = true;
        criteria.mLongNameAlternate = MakeAlternateTrailingName(criteria.mLongNameText);
    }
    // Asking for visible items only (see catsearch_criteria.h).
    criteria.mSkipInvisible = CatSearchSkipsInvisibleItems(criteria);
    // An unsupported criterion refuses the whole search. Ignoring it would return items that the
    // client had meant to exclude.
    if ((bits & kCriterion_ShortName) != 0) {
        CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kCommonShortName)\n");
        return afpParmErr;
    }
    if ((bits & kCriterion_UTF8Name) != 0) {
        // This refuses a folder-only search; a combined one has a file bitmap and passes.
        if (!fileSearch) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kDirAccessRights)\n");
            return afpParmErr;
        }
        WORD offset = 0;
        // The second specification has a two-byte slot here that carries no value for the server.
        // Without the skip, a following fork length would be misread: with bits 0x2200, the lower
        // and upper bounds both start at byte 2 of their specifications.
        if (!spec1.U16BE(&offset) || !spec2.Skip(2)) {
            return afpParmErr;
        }
        if (!ReadNameAt(request, parameters1, offset, true, &criteria.mUTF8NameText)) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() failed to retrieve UTF8 name from passed parameters.\n");
            return afpParmErr;
        }
        criteria.mUTF8Name = true;
        criteria.mUTF8NameAlternate = MakeAlternateTrailingName(criteria.mUTF8NameText);
    }
    // Refused for files and folders alike; the branch only chooses the log text.
    if ((bits & kCriterion_NodeID) != 0) {
        if (fileSearch) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kFileNumber)\n");
        } else {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kDirDirID)\n");
        }
        return afpParmErr;
    }
    if ((bits & kCriterion_DataForkOrOffspring) != 0) {
        if (fileSearch) {
            // Fork lengths keep their full 32 bits: a criterion is a range
            // of lengths, not of their low halves.
            DWORD low = 0;
            DWORD high = 0;
            if (!pair32(&low, &high)) {
                return afpParmErr;
            }
            // Equal bounds leave the criterion off, so 0 and 0 put no limit on the length, while 0
            // and 4096 do.
            criteria.mDataForkLength = low != high;
            criteria.mDataForkLow = low;
            criteria.mDataForkHigh = high;
        } else {
            // For folders the same bit carries 16-bit counts, so each reader moves on by two bytes
            // and not four. Unlike the fork lengths, equal bounds keep this criterion on: 3 and 3
            // is still applied.
            WORD low = 0;
            WORD high = 0;
            if (!spec1.U16BE(&low) || !spec2.U16BE(&high)) {
                return afpParmErr;
            }
            criteria.mOffspringCount = true;
            criteria.mOffspringLow = low;
            criteria.mOffspringHigh = high;
        }
    }
    if ((bits & kCriterion_ResourceForkOrOwner) != 0) {
        if (!fileSearch) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kDirOwnerID)\n");
            return afpParmErr;
        }
        DWORD low = 0;
        DWORD high = 0;
        if (!pair32(&low, &high)) {
            return afpParmErr;
        }
        // Same rule as for the data fork: the criterion is on only when the bounds differ.
        criteria.mResourceForkLength = low != high;
        criteria.mResourceForkLow = low;
        criteria.mResourceForkHigh = high;
    }
    if ((bits & kCriterion_ExtDataForkOrGroup) != 0) {
        if (!fileSearch) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kDirGroupID)\n");
            return afpParmErr;
        }
        // With an empty first specification the bit is let through and sets no criterion. It can
        // then be combined with no criterion that reads a value, since such a read would already
        // have failed.
        if (length1 != 0) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kFileDFExtLength)\n");
            return afpParmErr;
        }
    }
    // Refused in both cases; only the log message differs.
    if ((bits & kCriterion_Rights) != 0) {
        if (!fileSearch) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kDirAccessRights)\n");
        } else {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() *IMPOSSIBLE* (request_bitmap & kFileUNKNOWN_1)\n");
        }
        return afpParmErr;
    }
    if ((bits & kCriterion_ExtResourceForkOrUnixPrivs) != 0) {
        if (!fileSearch) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kDirUnixPrivs)\n");
            return afpParmErr;
        }
        // As with the extended data fork bit, this passes only when the first specification is
        // empty, and no criterion is recorded for it.
        if (length1 != 0) {
            CATSEARCH_WARN("afp_session::do_afp_catsearch() unsupported (request_bitmap & kFileRFExtLength)\n");
            return afpParmErr;
        }
    }

    // Reached only by a request that passed the checks above, so these lines describe what the
    // search will use and not what a refused client sent.
    QVLOG(AfpSession, Debug, "\treq_count         = %lu\n", static_cast<unsigned long>(criteria.mRequestedMatches));
    QVLOG(AfpSession, Debug, "\tstart index    = %llu\n", static_cast<unsigned long long>(criteria.mPositionIndex));
    QVLOG(AfpSession, Debug, "\tfile_bitmap       = 0x%04hX\n", static_cast<unsigned short>(fileBitmap));
    QVLOG(AfpSession, Debug, "\tdir_bitmap        = 0x%04hX\n", static_cast<unsigned short>(dirBitmap));
    QVLOG(AfpSession, Debug, "\trequest_bitmap    = 0x%04hX\n", static_cast<unsigned short>(bits));
    if (criteria.mAttributes) {
        QVLOG(AfpSession, Debug, "\tsearch attributes: target = 0x%04hX, mask = 0x%04hX\n",
              static_cast<unsigned short>(criteria.mAttributesTarget), static_cast<unsigned short>(criteria.mAttributesMask));
    }
    if (criteria.mParentID) {
        QVLOG(AfpSession, Debug, "\tsearch parent dir ID: low = %ld, high = %ld\n",
              static_cast<long>(criteria.mParentIDLow), static_cast<long>(criteria.mParentIDHigh));
    }
    if (criteria.mCreateDate) {
        QVLOG(AfpSession, Debug, "\tsearch creation time: after = 0x%08lX, before = 0x%08lX\n",
              static_cast<unsigned long>(criteria.mCreateDateLow), static_cast<unsigned long>(criteria.mCreateDateHigh));
    }
    if (criteria.mModDate) {
        QVLOG(AfpSession, Debug, "\tsearch modification time: after = 0x%08lX, before = 0x%08lX\n",
              static_cast<unsigned long>(criteria.mModDateLow), static_cast<unsigned long>(criteria.mModDateHigh));
    }
    if (criteria.mBackupDate) {
        QVLOG(AfpSession, Debug, "\tsearch backup time: after = 0x%08lX, before = 0x%08lX\n",
              static_cast<unsigned long>(criteria.mBackupDateLow), static_cast<unsigned long>(criteria.mBackupDateHigh));
    }
    if (criteria.mFinderInfo) {
        QVLOG(AfpSession, Debug, "\tsearching finder info (not shown)\n");
    }
    // A null entry stands for a name that was not asked for. The list lets both kinds of name
    // share one log statement.
    for (const WString* name : {criteria.mLongName ? &criteria.mLongNameText : nullptr,
                                criteria.mUTF8Name ? &criteria.mUTF8NameText : nullptr}) {
        if (name != nullptr) {
            QVLOG(AfpSession, Debug,
                  criteria.mPartialName ? "searching name (partial match OK): %s\n"
                                        : "searching name (full match required): %s\n",
                  Utf16ToUtf8(*name).c_str());
        }
    }
    if (criteria.mOffspringCount) {
        QVLOG(AfpSession, Debug, "searching offspring count: low = %lu, high = %lu\n",
              static_cast<unsigned long>(criteria.mOffspringLow), static_cast<unsigned long>(criteria.mOffspringHigh));
    }
    // A fork-length criterion sent with equal bounds does not show up here, because its flag was
    // left off.
    if (criteria.mDataForkLength) {
        QVLOG(AfpSession, Debug, "searching data fork length: low = %lu, high = %lu\n",
              static_cast<unsigned long>(criteria.mDataForkLow), static_cast<unsigned long>(criteria.mDataForkHigh));
    }
    if (criteria.mResourceForkLength) {
        QVLOG(AfpSession, Debug, "searching res fork length: low = %lu, high = %lu\n",
              static_cast<unsigned long>(criteria.mResourceForkLow), static_cast<unsigned long>(criteria.mResourceForkHigh));
    }
    return afpNoErr;
}
