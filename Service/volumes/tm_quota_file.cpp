// The quota file's byte format (see tm_quota_file.h).
#include "Service/volumes/tm_quota_file.h"

#include "Common/log_entry_points.h"

namespace {

// Length fields count bytes, not UTF-16 units, and no terminator is included: "abc" gives 6.
std::size_t BytesOf(const WString& text) { return text.size() * sizeof(char16_t); }

// Shifting puts the low byte first whatever the host's byte order: 0x1452 is stored as 52 14.
void PutU16(std::vector<BYTE>& out, WORD value) {
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}

// Overwrites four bytes that must already be in `out`; nothing here grows the vector or checks
// `at`, so the caller reserves the space first.
void PutU32At(std::vector<BYTE>& out, std::size_t at, DWORD value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<BYTE>(value >> (8 * i));
    }
}

void PutString(std::vector<BYTE>& out, const WString& text) {
    // The narrowing to 16 bits loses nothing because EncodeQuotaFile passes only strings that Fits
    // has accepted.
    PutU16(out, static_cast<WORD>(BytesOf(text)));
    for (char16_t unit : text) {
        PutU16(out, static_cast<WORD>(unit));
    }
}

// UTF-16 sizes are even, so the longest name that passes has 129 units (258 bytes); 130 units make
// 260 and fail.
bool Fits(const WString& text) { return BytesOf(text) <= static_cast<std::size_t>(kQuotaFileMaxStringBytes); }

// A bounded little-endian reader over the file's bytes.
class QuotaReader {
public:
    // Only a reference is kept, so the vector must outlive the reader and stay unchanged while it
    // is in use.
    explicit QuotaReader(const std::vector<BYTE>& bytes) : mBytes(bytes) {}
    bool U16(WORD* value) {
        // The subtraction cannot wrap: mAt moves only after a check that enough bytes remain, so
        // it never passes the size.
        if (mBytes.size() - mAt < 2) {
            return false;
        }
        *value = static_cast<WORD>(mBytes[mAt] | (mBytes[mAt + 1] << 8));
        mAt += 2;
        return true;
    }
    bool U32(DWORD* value) {
        WORD low = 0;
        WORD high = 0;
        // Asking for all four bytes first means a failed read consumes nothing; with three left,
        // the low half would otherwise be taken before the high half failed.
        if (mBytes.size() - mAt < 4 || !U16(&low) || !U16(&high)) {
            return false;
        }
        *value = low | (static_cast<DWORD>(high) << 16);
        return true;
    }
    // `length` bytes as UTF-16LE (an odd last byte is dropped).
    bool String(WORD length, WString* text) {
        if (mBytes.size() - mAt < length) {
            return false;
        }
        text->clear();
        // With length 5 this reads the units at offsets 0 and 2 and skips the byte at 4. The
        // position still advances by 5, so the next field is read from the right place.
        for (std::size_t i = 0; i + 1 < length; i += 2) {
            text->push_back(static_cast<char16_t>(mBytes[mAt + i] | (mBytes[mAt + i + 1] << 8)));
        }
        mAt += length;
        return true;
    }

private:
    const std::vector<BYTE>& mBytes;
    std::size_t mAt = 0;
};

enum eLengthCheck { eLength_Good, eLength_Zero, eLength_TooLong };

eLengthCheck CheckLength(WORD length) {
    if (length == 0) {
        return eLength_Zero;
    }
    // 259 is still good and 260 is not. The writer's own lengths are even, so 259 itself can only
    // come from other bytes.
    return length > kQuotaFileMaxStringBytes ? eLength_TooLong : eLength_Good;
}

// Logs a bad string length of a table's field; false when the length is bad.
bool LengthIsGood(WORD length, const char* table, const char* field, DWORD id) {
    const unsigned long vol = id;
    switch (CheckLength(length)) {
    case eLength_Zero:
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - %s, invalid %s length (%d). Abort loading tables.\n", vol, table, field,
              static_cast<int>(length));
        return false;
    case eLength_TooLong:
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - %s, %s length is too long(%d, max %d). Abort loading tables.\n", vol,
              table, field, static_cast<int>(length), kQuotaFileMaxStringBytes);
        return false;
    case eLength_Good: break;
    }
    return true;
}

// Appends as it goes, so a failure can leave some folders in the list; DecodeQuotaFile clears
// them. `*result` is set only on failure.
bool ReadFolders(QuotaReader& in, std::vector<WString>* folders, DWORD id, eQuotaFileRead* result) {
    DWORD count = 0;
    if (!in.U32(&count)) {
        *result = eQuotaFileRead_Short;
        return false;
    }
    if (count == 0) {
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - FOLDER2SIZEUSED, invalid number of entries (%d). Abort loading tables.\n",
              static_cast<unsigned long>(id), 0);
        *result = eQuotaFileRead_Invalid;
        return false;
    }
    // The count is not used to reserve memory. Each entry takes at least three bytes, so a count
    // far beyond the data ends as Short once the bytes run out.
    for (DWORD i = 0; i < count; ++i) {
        WORD length = 0;
        WString folder;
        if (!in.U16(&length)) {
            *result = eQuotaFileRead_Short;
            return false;
        }
        // The length is judged before its bytes are sought, so an oversized length in a cut-off
        // file is reported as Invalid, not Short.
        if (!LengthIsGood(length, "FOLDER2SIZEUSED", "backup folder name", id)) {
            *result = eQuotaFileRead_Invalid;
            return false;
        }
        if (!in.String(length, &folder)) {
            *result = eQuotaFileRead_Short;
            return false;
        }
        folders->push_back(std::move(folder));
    }
    return true;
}

// Pairs keep the file's order and a user may appear more than once. The folder names are not
// compared with the folder table.
bool ReadPairs(QuotaReader& in, std::vector<std::pair<WString, WString>>* pairs, DWORD id, eQuotaFileRead* result) {
    DWORD count = 0;
    if (!in.U32(&count)) {
        *result = eQuotaFileRead_Short;
        return false;
    }
    if (count == 0) {
        QVLOG(TMSV, Warn, "(TMSVOL%08lX) - USER2FOLDER, invalid number of entries (%d). Abort loading tables.\n",
              static_cast<unsigned long>(id), 0);
        *result = eQuotaFileRead_Invalid;
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        WORD userLength = 0;
        WORD folderLength = 0;
        WString user;
        WString folder;
        if (!in.U16(&userLength)) {
            *result = eQuotaFileRead_Short;
            return false;
        }
        if (!LengthIsGood(userLength, "USER2FOLDER", "user name", id)) {
            *result = eQuotaFileRead_Invalid;
            return false;
        }
        // The folder's length lies behind the user name, so String must run first to move the
        // position there; || guarantees that order.
        if (!in.String(userLength, &user) || !in.U16(&folderLength)) {
            *result = eQuotaFileRead_Short;
            return false;
        }
        if (!LengthIsGood(folderLength, "USER2FOLDER", "backup folder name", id)) {
            *result = eQuotaFileRead_Invalid;
            return false;
        }
        if (!in.String(folderLength, &folder)) {
            *result = eQuotaFileRead_Short;
            return false;
        }
        pairs->emplace_back(std::move(user), std::move(folder));
    }
    return true;
}

}  // namespace

std::vector<BYTE> EncodeQuotaFile(const TMFolderSizes& folders, const TMUserFolders& users, DWORD logIdentity) {
    const unsigned long vol = logIdentity;
    std::vector<BYTE> out;
    PutU16(out, kQuotaFileVersion);
    // An index rather than a pointer, because appending entries may reallocate the vector.
    std::size_t countAt = out.size();
    // The count is known only after the loop, since long names are skipped. Four bytes are held
    // for it and filled in later: three folders with one too long store 2.
    out.resize(out.size() + 4);
    DWORD written = 0;
    for (const auto& [folder, size] : folders) {
        (void)size;  // sizes are measured again after a load, never stored
        if (!Fits(folder)) {
            QVLOG(TMSV, Warn,
                  "(TMSVOL%08lX) - FOLDER2SIZEUSED, backup folder name is too long (%d, max %d)! Skip persisting this "
                  "entry.\n",
                  vol, static_cast<int>(BytesOf(folder)), kQuotaFileMaxStringBytes);
            continue;
        }
        PutString(out, folder);
        ++written;
    }
    PutU32At(out, countAt, written);
    // With a single folder "A" this is 10: two bytes of version, four of count, two of length and
    // two of name.
    countAt = out.size();
    out.resize(out.size() + 4);
    written = 0;
    for (const auto& [user, folder] : users) {
        // Both strings are checked before either is written; a user name without its folder would
        // make the reader take the next entry's bytes for the folder.
        if (!Fits(user)) {
            QVLOG(TMSV, Warn,
                  "(TMSVOL%08lX) - USER2FOLDER, user name is too long (%d, max %d)! Skip persisting this entry.\n", vol,
                  static_cast<int>(BytesOf(user)), kQuotaFileMaxStringBytes);
            continue;
        }
        if (!Fits(folder)) {
            QVLOG(TMSV, Warn,
                  "(TMSVOL%08lX) - USER2FOLDER, backup folder name is too long (%d, max %d)! Skip persisting this "
                  "entry.\n",
                  vol, static_cast<int>(BytesOf(folder)), kQuotaFileMaxStringBytes);
            continue;
        }
        PutString(out, user);
        PutString(out, folder);
        ++written;
    }
    PutU32At(out, countAt, written);
    return out;
}

eQuotaFileRead DecodeQuotaFile(const std::vector<BYTE>& bytes, std::vector<WString>* folders,
                               std::vector<std::pair<WString, WString>>* pairs, DWORD logIdentity) {
    folders->clear();
    pairs->clear();
    QuotaReader in(bytes);
    WORD version = 0;
    if (!in.U16(&version)) {
        return eQuotaFileRead_Short;
    }
    if (version != kQuotaFileVersion) {
        QVLOG(TMSV, Warn,
              "(TMSVOL%08lX)::LoadTables - Quota file version (0x%x) does not match current version (0x%x).Abort "
              "using persisted data.\n",
              static_cast<unsigned long>(logIdentity), static_cast<unsigned>(version),
              static_cast<unsigned>(kQuotaFileVersion));
        return eQuotaFileRead_OtherVersion;
    }
    eQuotaFileRead result = eQuotaFileRead_Done;
    // The tables follow each other without offsets, so the folders must be read to find the pairs.
    // || stops at the first failure, and `result` keeps its reason.
    if (!ReadFolders(in, folders, logIdentity, &result) || !ReadPairs(in, pairs, logIdentity, &result)) {
        // A failure in the pairs also discards folders that were read completely, so the caller
        // never sees one table without the other.
        folders->clear();
        pairs->clear();
        return result;
    }
    return eQuotaFileRead_Done;
}
