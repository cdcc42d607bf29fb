// The bounds-checked byte reader and writer (see byte_reader.h).
#include "Common/byte_reader.h"

#include <cstring>

namespace bytes {

// ---- Reader -------------------------------------------------------------------------

bool Reader::Take(std::size_t count, const BYTE** at) {
    // Has is also false once the reader has failed, which makes a failure stick for every read
    // built on Take. The cursor never passes mSize, so the subtraction in Has cannot wrap.
    if (!Has(count)) {
        mFailed = true;
        return false;
    }
    *at = mData + mOffset;
    mOffset += count;
    return true;
}

bool Reader::U8(BYTE* value) {
    const BYTE* at;
    if (!Take(1, &at)) {
        return false;
    }
    *value = at[0];
    return true;
}

bool Reader::U16BE(WORD* value) {
    const BYTE* at;
    if (!Take(2, &at)) {
        return false;
    }
    *value = LoadU16BE(at);
    return true;
}

bool Reader::U16LE(WORD* value) {
    const BYTE* at;
    if (!Take(2, &at)) {
        return false;
    }
    *value = LoadU16LE(at);
    return true;
}

bool Reader::U32BE(DWORD* value) {
    const BYTE* at;
    if (!Take(4, &at)) {
        return false;
    }
    *value = LoadU32BE(at);
    return true;
}

bool Reader::U32LE(DWORD* value) {
    const BYTE* at;
    if (!Take(4, &at)) {
        return false;
    }
    *value = LoadU32LE(at);
    return true;
}

bool Reader::U64BE(UINT64* value) {
    const BYTE* at;
    if (!Take(8, &at)) {
        return false;
    }
    *value = LoadU64BE(at);
    return true;
}

bool Reader::U64LE(UINT64* value) {
    const BYTE* at;
    if (!Take(8, &at)) {
        return false;
    }
    *value = LoadU64LE(at);
    return true;
}

// The sign comes from reinterpreting the unsigned value: FF FF FF FF reads as -1.
bool Reader::I32BE(LONG* value) {
    DWORD raw;
    if (!U32BE(&raw)) {
        return false;
    }
    *value = static_cast<LONG>(raw);
    return true;
}

bool Reader::I32LE(LONG* value) {
    DWORD raw;
    if (!U32LE(&raw)) {
        return false;
    }
    *value = static_cast<LONG>(raw);
    return true;
}

bool Reader::Bytes(std::size_t count, const BYTE** data) { return Take(count, data); }

bool Reader::Copy(void* out, std::size_t count) {
    const BYTE* at;
    if (!Take(count, &at)) {
        return false;
    }
    // An empty reader may hold a null pointer, and memcpy must not be given one even for 0 bytes.
    if (count != 0) {
        std::memcpy(out, at, count);
    }
    return true;
}

bool Reader::Skip(std::size_t count) {
    const BYTE* at;
    return Take(count, &at);
}

// Can move backwards as well as forwards, but does not revive a failed reader. An offset equal to
// mSize is valid and leaves nothing to read.
bool Reader::Seek(std::size_t offset) {
    if (mFailed || offset > mSize) {
        mFailed = true;
        return false;
    }
    mOffset = offset;
    return true;
}

bool Reader::PascalString(const BYTE** data, std::size_t* length) {
    // The first test guards the read of the length byte; the second covers that byte and the text
    // together, so a cut string leaves the cursor on its length. With 03 61 62 left, 4 bytes are
    // needed and only 3 remain, so it fails.
    if (!Has(1) || !Has(1 + static_cast<std::size_t>(mData[mOffset]))) {
        mFailed = true;
        return false;
    }
    *length = mData[mOffset];
    *data = mData + mOffset + 1;
    mOffset += 1 + *length;
    return true;
}

bool Reader::U16BEString(const BYTE** data, std::size_t* length) {
    // The stored length excludes its own two bytes: 00 05 needs 7 bytes from the cursor.
    if (!Has(2) || !Has(2 + static_cast<std::size_t>(LoadU16BE(mData + mOffset)))) {
        mFailed = true;
        return false;
    }
    *length = LoadU16BE(mData + mOffset);
    *data = mData + mOffset + 2;
    mOffset += 2 + *length;
    return true;
}

bool Reader::CString(std::string_view* text) {
    // Has(1) keeps memchr away from an empty window's null pointer and from a failed reader.
    const void* nul = Has(1) ? std::memchr(mData + mOffset, 0, mSize - mOffset) : nullptr;
    if (nul == nullptr) {
        mFailed = true;
        return false;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const BYTE*>(nul) - (mData + mOffset));
    *text = std::string_view(reinterpret_cast<const char*>(mData + mOffset), length);
    // The extra 1 steps over the NUL: 61 62 00 gives length 2 and moves the cursor by 3. The
    // returned view points into the window, so it lives no longer than those bytes.
    mOffset += length + 1;
    return true;
}

bool Reader::UTF16LEString(WString* text) {
    // Steps by whole units from the cursor, so two zero bytes that straddle units do not end the
    // text: 41 00 00 42 is the units 0x0041 and 0x4200. An odd last byte is never examined.
    for (std::size_t at = mOffset; !mFailed && at + 2 <= mSize; at += 2) {
        if (LoadU16LE(mData + at) == 0) {
            // The scan has already shown that the text and its terminator lie inside, and `at` is
            // still measured from the unmoved cursor. Skip(2) then consumes the 0 unit.
            return UTF16LE((at - mOffset) / 2, text) && Skip(2);
        }
    }
    mFailed = true;
    return false;
}

bool Reader::UTF16LE(std::size_t units, WString* text) {
    // Dividing the remaining size first keeps `units * 2` from wrapping to a small number that
    // would pass Has. Has adds the check for an earlier failure.
    if (units > (mSize - mOffset) / 2 || !Has(units * 2)) {
        mFailed = true;
        return false;
    }
    text->resize(units);
    for (std::size_t i = 0; i < units; ++i) {
        (*text)[i] = static_cast<char16_t>(LoadU16LE(mData + mOffset + 2 * i));
    }
    mOffset += units * 2;
    return true;
}

// The new reader starts at its own offset 0 with its own failure flag, so a failed read in it does
// not mark this one. Both share the same underlying bytes.
Reader Reader::Window(std::size_t offset, std::size_t count) const {
    if (mFailed || offset > mSize || count > mSize - offset) {
        Reader failed;
        failed.mFailed = true;
        return failed;
    }
    return Reader(mData + offset, count);
}

// For an offset beyond the end the count is given as 0 instead of a wrapped subtraction, and
// Window then rejects the offset itself.
Reader Reader::From(std::size_t offset) const { return Window(offset, offset <= mSize ? mSize - offset : 0); }

// ---- Writer --------------------------------------------------------------------------

void Writer::U16BE(WORD value) {
    // The value is laid out in a local array first, so the fixed-width writers all append through
    // Bytes: 0x1234 goes out as 12 34 here and as 34 12 in U16LE.
    BYTE b[2];
    StoreU16BE(b, value);
    Bytes(b, 2);
}

void Writer::U16LE(WORD value) {
    BYTE b[2];
    StoreU16LE(b, value);
    Bytes(b, 2);
}

void Writer::U32BE(DWORD value) {
    BYTE b[4];
    StoreU32BE(b, value);
    Bytes(b, 4);
}

void Writer::U32LE(DWORD value) {
    BYTE b[4];
    StoreU32LE(b, value);
    Bytes(b, 4);
}

void Writer::U64BE(UINT64 value) {
    BYTE b[8];
    StoreU64BE(b, value);
    Bytes(b, 8);
}

void Writer::U64LE(UINT64 value) {
    BYTE b[8];
    StoreU64LE(b, value);
    Bytes(b, 8);
}

// `data` must not point into the output vector, because insert does not allow a source range from
// the vector it grows.
void Writer::Bytes(const void* data, std::size_t count) {
    const auto* p = static_cast<const BYTE*>(data);
    if (count != 0) {
        mOut->insert(mOut->end(), p, p + count);
    }
}

bool Writer::PascalString(const void* data, std::size_t length) {
    // Checked before the length byte goes out, since a larger length would be truncated: 256 would
    // be written as 0.
    if (length > 255) {
        return false;
    }
    U8(static_cast<BYTE>(length));
    Bytes(data, length);
    return true;
}

bool Writer::U16BEString(const void* data, std::size_t length) {
    // Refusing here, before the length is appended, leaves the output unchanged.
    if (length > 65535) {
        return false;
    }
    U16BE(static_cast<WORD>(length));
    Bytes(data, length);
    return true;
}

bool Writer::PatchU16BE(std::size_t offset, WORD value) {
    // The offset is compared first so that the subtraction cannot wrap. With 10 bytes written,
    // offset 8 is the last that fits and 9 fails.
    if (offset > mOut->size() || mOut->size() - offset < 2) {
        return false;
    }
    StoreU16BE(mOut->data() + offset, value);
    return true;
}

bool Writer::PatchU32BE(std::size_t offset, DWORD value) {
    // Same order of tests for four bytes: with 10 bytes written, offset 6 is the last that fits. A
    // patch overwrites in place and never lengthens the output.
    if (offset > mOut->size() || mOut->size() - offset < 4) {
        return false;
    }
    StoreU32BE(mOut->data() + offset, value);
    return true;
}

}  // namespace bytes
