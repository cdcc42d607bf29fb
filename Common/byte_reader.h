// The one bounds-checked reader and writer of bytes that every wire and
// disk format of the server goes through: requests from the network (AFP
// name fields, the administration pipe, and the protocols to come) and
// files and streams from disk (AppleDouble companions, shortcuts, the ID
// map, legacy registry values).
//
// A Reader is a window on bytes that it does not own, with a cursor. Every
// read either succeeds and moves the cursor past what it read, or fails
// because the window ends first: then nothing is read, the cursor stays
// and the reader is marked failed (Ok() is false, and every later read
// fails too), so a decoder may run a sequence of reads and test once.
// Reading past the end is an error value, never undefined behaviour.
//
// A Writer appends to a vector and can patch what it wrote (a length
// filled in once the rest is known); a patch outside what was written
// fails. The Load and Store functions are the byte orders for code that
// holds fixed-size arrays of its own.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bytes {

// ---- Byte order of fixed-width integers -------------------------------------

inline WORD LoadU16BE(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
inline WORD LoadU16LE(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD LoadU32BE(const BYTE* p) {
    return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) | (static_cast<DWORD>(p[2]) << 8) | p[3];
}
inline DWORD LoadU32LE(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}
inline UINT64 LoadU64BE(const BYTE* p) { return (static_cast<UINT64>(LoadU32BE(p)) << 32) | LoadU32BE(p + 4); }
inline UINT64 LoadU64LE(const BYTE* p) { return static_cast<UINT64>(LoadU32LE(p)) | (static_cast<UINT64>(LoadU32LE(p + 4)) << 32); }

inline void StoreU16BE(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v >> 8);
    p[1] = static_cast<BYTE>(v);
}
inline void StoreU16LE(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void StoreU32BE(BYTE* p, DWORD v) {
    StoreU16BE(p, static_cast<WORD>(v >> 16));
    StoreU16BE(p + 2, static_cast<WORD>(v));
}
inline void StoreU32LE(BYTE* p, DWORD v) {
    StoreU16LE(p, static_cast<WORD>(v));
    StoreU16LE(p + 2, static_cast<WORD>(v >> 16));
}
inline void StoreU64BE(BYTE* p, UINT64 v) {
    StoreU32BE(p, static_cast<DWORD>(v >> 32));
    StoreU32BE(p + 4, static_cast<DWORD>(v));
}
inline void StoreU64LE(BYTE* p, UINT64 v) {
    StoreU32LE(p, static_cast<DWORD>(v));
    StoreU32LE(p + 4, static_cast<DWORD>(v >> 32));
}

// ---- Reader ----------------------------------------------------------------------

class Reader {
public:
    Reader() = default;
    Reader(const void* data, std::size_t size) : mData(static_cast<const BYTE*>(data)), mSize(data ? size : 0) {}
    // The bytes from `begin` up to `end` (none when end is before begin).
    static Reader Between(const BYTE* begin, const BYTE* end) {
        return Reader(begin, begin != nullptr && end > begin ? static_cast<std::size_t>(end - begin) : 0);
    }

    bool Ok() const { return !mFailed; }
    std::size_t Size() const { return mSize; }
    std::size_t Offset() const { return mOffset; }
    std::size_t Remaining() const { return mSize - mOffset; }
    bool AtEnd() const { return mOffset == mSize; }
    bool Has(std::size_t count) const { return !mFailed && count <= mSize - mOffset; }
    // Where the cursor is (for handing the rest on).
    const BYTE* Cursor() const { return mData + mOffset; }

    bool U8(BYTE* value);
    bool U16BE(WORD* value);
    bool U16LE(WORD* value);
    bool U32BE(DWORD* value);
    bool U32LE(DWORD* value);
    bool U64BE(UINT64* value);
    bool U64LE(UINT64* value);
    bool I32BE(LONG* value);
    bool I32LE(LONG* value);

    // `count` bytes, seen in place (valid while the window's bytes are).
    bool Bytes(std::size_t count, const BYTE** data);
    bool Copy(void* out, std::size_t count);
    bool Skip(std::size_t count);
    // Moves the cursor to `offset` of the window (its end included).
    bool Seek(std::size_t offset);

    // A length byte and that many bytes (a Pascal string).
    bool PascalString(const BYTE** data, std::size_t* length);
    // A big-endian 16-bit length and that many bytes.
    bool U16BEString(const BYTE** data, std::size_t* length);
    // Bytes up to a NUL byte, which must lie inside; the NUL is consumed
    // and not part of the text.
    bool CString(std::string_view* text);
    // UTF-16LE units up to a 0 unit, which must lie inside.
    bool UTF16LEString(WString* text);
    // `units` UTF-16LE units.
    bool UTF16LE(std::size_t units, WString* text);

    // A reader over `count` bytes at `offset` of this window (this reader
    // does not move). A failed reader when they do not lie inside.
    Reader Window(std::size_t offset, std::size_t count) const;
    // The window from `offset` to the end.
    Reader From(std::size_t offset) const;

private:
    bool Take(std::size_t count, const BYTE** at);

    const BYTE* mData = nullptr;
    std::size_t mSize = 0;
    std::size_t mOffset = 0;
    bool mFailed = false;
};

// ---- Writer ----------------------------------------------------------------------

class Writer {
public:
    explicit Writer(std::vector<BYTE>* out) : mOut(out) {}

    std::size_t Size() const { return mOut->size(); }

    void U8(BYTE value) { mOut->push_back(value); }
    void U16BE(WORD value);
    void U16LE(WORD value);
    void U32BE(DWORD value);
    void U32LE(DWORD value);
    void U64BE(UINT64 value);
    void U64LE(UINT64 value);
    void Bytes(const void* data, std::size_t count);
    void Zeros(std::size_t count) { mOut->insert(mOut->end(), count, 0); }
    // A length byte and the bytes; false (nothing written) above 255.
    bool PascalString(const void* data, std::size_t length);
    // A big-endian 16-bit length and the bytes; false above 65535.
    bool U16BEString(const void* data, std::size_t length);

    // Rewrites bytes already written; false when they do not lie inside.
    bool PatchU16BE(std::size_t offset, WORD value);
    bool PatchU32BE(std::size_t offset, DWORD value);

private:
    std::vector<BYTE>* mOut;
};

}  // namespace bytes
