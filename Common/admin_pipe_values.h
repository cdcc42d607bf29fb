// The value encoding of the administration pipe: the readers and writers
// that every administration command, and the administration library, use
// on a connected pipe instance.
//
// Wire forms (no framing of their own): u8 one byte; u16 and u32 big-endian;
// a block of bytes as it is. A four-character Mac code travels as the u32
// whose value, stored in memory order, spells the characters.
//
// The pipe instance is given as an `AdminPipe`: whatever carries the bytes
// (the server's pipe instance, a file, a test's memory buffer). Readers
// collect the whole count, calling the pipe as often as it takes; each
// writer hands its value to the pipe in one call. Every helper returns
// false when the pipe fails or the stream ends first, with the Windows
// error in the last-error slot (ERROR_BROKEN_PIPE for an early end).
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

class AdminPipe {
public:
    virtual ~AdminPipe() = default;
    // One read of at most `count` bytes (count > 0); `*read` is the number
    // that came, 0 at the end of the stream. False, with the Windows error
    // in the last-error slot, when the read fails.
    virtual bool ReadSome(void* buffer, DWORD count, DWORD* read) = 0;
    // Writes all `count` bytes (count > 0); false, with the Windows error in
    // the last-error slot, unless all were written.
    virtual bool WriteAll(const void* data, DWORD count) = 0;
};

bool ReadUInt8FromHandle(AdminPipe& pipe, BYTE* value);
bool ReadBEUInt16FromHandle(AdminPipe& pipe, WORD* value);
bool ReadBEInt32FromHandle(AdminPipe& pipe, LONG* value);
bool ReadBEUInt32FromHandle(AdminPipe& pipe, DWORD* value);
// A count of 0 succeeds without touching the pipe.
bool ReadBytesFromHandle(AdminPipe& pipe, void* buffer, DWORD count);

bool WriteUInt8ToHandle(AdminPipe& pipe, BYTE value);
bool WriteBEUInt16ToHandle(AdminPipe& pipe, WORD value);
bool WriteBEUInt32ToHandle(AdminPipe& pipe, DWORD value);
// A count of 0 succeeds without touching the pipe.
bool WriteBytesToHandle(AdminPipe& pipe, const void* data, DWORD count);

// A wide string: a big-endian u16 count of UTF-16 units, then the units,
// each big-endian like every number of the pipe; no terminator. A text
// longer than 65535 units is written cut to that many (at a character
// boundary). Reading a count of 0 gives the empty text.
bool WriteWStringToHandle(AdminPipe& pipe, WStringView text);
bool ReadWStringFromHandle(AdminPipe& pipe, WString* text);
