// Finder comments of scoped node access: the ":Comments" stream of the
// item holds the comment as little-endian UTF-16 characters, no length and
// no terminator, at most 199 of them. Adding a comment leaves the item's
// modification date as it was.
#include "Service/catalog/StCNode.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <vector>

namespace {

// Opened relative to the item's own handle, so the leading colon picks a named stream of that item
// and not a child of a folder.
const char16_t* const kCommentsStreamName = u":Comments";
// Writers are not shared. A comment cannot be read while it is being written, and AddComment
// cannot open the stream while a reader holds it.
constexpr DWORD kShareReadDelete = FILE_SHARE_READ | FILE_SHARE_DELETE;

}  // namespace

// Replies with a count byte followed by one MacRoman byte per character. The count and text go out
// after the read has succeeded, so a failure leaves the reply untouched.
AFPResult StCNode::GetComment(bytes::Writer& out) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        return valid;
    }
    HANDLE stream = NTOpenFileRelative(mFileHandle, kCommentsStreamName, FILE_GENERIC_READ, kShareReadDelete, false,
                                       false, false, false, false, __FILE__, __LINE__);
    if (stream == INVALID_HANDLE_VALUE) {
        // A sharing violation also lands in the second case, so a comment being written at that
        // moment is reported as not found.
        return GetLastError() == ERROR_ACCESS_DENIED ? afpAccessDenied : afpItemNotFound;
    }
    // The setting bounds the read: a longer stream is cut to this many characters. It must not
    // exceed 255, because the count below goes out in one byte.
    const DWORD maxCharacters = GetMaxCommentLength();
    std::vector<BYTE> bytes(maxCharacters * 2);
    DWORD read = 0;
    const bool ok = ReadFile(stream, bytes.data(), static_cast<DWORD>(bytes.size()), &read) != FALSE;
    NTCloseHandle(&stream, __FILE__, __LINE__);
    if (!ok) {
        return afpItemNotFound;
    }
    // An odd trailing byte is dropped: 7 bytes read give 3 characters. An empty stream gives a
    // count of 0 and no text.
    const DWORD characters = read / 2;
    out.U8(static_cast<BYTE>(characters));
    for (DWORD i = 0; i < characters; ++i) {
        out.U8(UnicodeToMacRomanByte(static_cast<char16_t>(bytes::LoadU16LE(&bytes[i * 2]))));
    }
    return afpNoErr;
}

AFPResult StCNode::AddComment(const BYTE* pascalString, std::size_t length) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        return valid;
    }
    const auto vol = static_cast<unsigned long>(LogVol());
    // The length byte must lie inside what the client sent.
    bytes::Reader in(pascalString, length);
    const BYTE* text = nullptr;
    std::size_t textLength = 0;
    // Parsed before the stream is created, because CREATE_ALWAYS empties an existing comment and a
    // malformed request must not cost the client the old one.
    if (!in.PascalString(&text, &textLength)) {
        return afpParmErr;
    }
    // Truncating on open keeps the tail of a longer old comment from surviving behind a shorter
    // new one.
    HANDLE stream = NTCreateFileRelative(mFileHandle, kCommentsStreamName, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                         kShareReadDelete, CREATE_ALWAYS, false, false, false, false, false, false,
                                         __FILE__, __LINE__);
    if (stream == INVALID_HANDLE_VALUE) {
        return afpAccessDenied;
    }
    UINT64 times[4] = {};
    // Without the old times the comment is still stored. The flag then keeps the zeroed array from
    // being written back as the item's dates.
    const bool timesKnown =
        NTNativeAPI::GetFileTimes(mFileHandle, &times[0], &times[1], &times[2], &times[3], __FILE__, __LINE__);
    if (!timesKnown) {
        QVLOG(StCNode, Info, "!!!!  (VOL%08lX) failed to get file time (%ld)  !!!!\n", vol,
              static_cast<long>(GetLastError()));
    }
    // Overlong text is cut, not refused: of 250 characters the first 199 are kept, which makes 398
    // bytes in the stream.
    if (textLength > kMaxStoredCommentLength) {
        textLength = kMaxStoredCommentLength;
    }
    std::vector<BYTE> bytes(textLength * 2);
    for (std::size_t i = 0; i < textLength; ++i) {
        bytes::StoreU16LE(&bytes[i * 2], MacRomanByteToUnicode(text[i]));
    }
    AFPResult result = afpNoErr;
    DWORD written = 0;
    // An empty comment skips the write and leaves an empty stream, which GetComment reads as zero
    // characters. RemoveComment is what deletes the stream.
    if (!bytes.empty() && !WriteFile(stream, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) {
        QVLOG(StCNode, Info, "!!!!  (VOL%08lX) failed to write comments stream (%ld)  !!!!\n", vol,
              static_cast<long>(GetLastError()));
        // Falls through instead of returning, so that the stream is closed and the times are
        // restored after a failed write too.
        result = afpItemNotFound;
    }
    NTCloseHandle(&stream, __FILE__, __LINE__);
    // Done after the close, since Windows may hold back the write-time update until the handle is
    // closed. A failure here is logged and does not change the result.
    if (timesKnown &&
        !NTSetFileTimes(mFileHandle, &times[0], &times[1], &times[2], &times[3], __FILE__, __LINE__)) {
        QVLOG(StCNode, Info, "!!!!  (VOL%08lX) failed to set file time (%ld)  !!!!\n", vol,
              static_cast<long>(GetLastError()));
    }
    return result;
}

AFPResult StCNode::RemoveComment() {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        return valid;
    }
    // An item that has no comment stream answers afpItemNotFound, so removing a comment twice
    // fails the second time.
    if (!NTDeleteFileRelative(mFileHandle, kCommentsStreamName, __FILE__, __LINE__)) {
        return GetLastError() == ERROR_ACCESS_DENIED ? afpAccessDenied : afpItemNotFound;
    }
    return afpNoErr;
}
