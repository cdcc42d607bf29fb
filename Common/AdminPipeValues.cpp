// Big-endian values and byte blocks on the administration pipe.
#include "Common/AdminPipeValues.h"

#include "Common/byte_reader.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

// Loops because one ReadSome may deliver only part of what was asked. For a count of 4, a read of
// 1 byte and then one of 3 fill the buffer and end the loop. On failure the bytes already taken
// from the pipe are not put back and the buffer may be partly filled.
bool ReadAll(AdminPipe& pipe, BYTE* buffer, DWORD count) {
    DWORD done = 0;
    while (done < count) {
        DWORD read = 0;
        if (!pipe.ReadSome(buffer + done, count - done, &read)) {
            return false;
        }
        // A successful read of 0 bytes would otherwise repeat forever, and a length above the
        // remainder would make count - done wrap round.
        if (read == 0 || read > count - done) {
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        done += read;
    }
    return true;
}

}  // namespace

bool ReadUInt8FromHandle(AdminPipe& pipe, BYTE* value) { return ReadAll(pipe, value, 1); }

bool ReadBEUInt16FromHandle(AdminPipe& pipe, WORD* value) {
    BYTE raw[2];
    // Every fixed-size reader fills a local array first, so *value changes only after a complete
    // read.
    if (!ReadAll(pipe, raw, sizeof raw)) {
        return false;
    }
    *value = bytes::LoadU16BE(raw);
    return true;
}

bool ReadBEUInt32FromHandle(AdminPipe& pipe, DWORD* value) {
    BYTE raw[4];
    if (!ReadAll(pipe, raw, sizeof raw)) {
        return false;
    }
    *value = bytes::LoadU32BE(raw);
    return true;
}

bool ReadBEInt32FromHandle(AdminPipe& pipe, LONG* value) {
    DWORD raw = 0;
    if (!ReadBEUInt32FromHandle(pipe, &raw)) {
        return false;
    }
    *value = static_cast<LONG>(raw);
    return true;
}

bool ReadBytesFromHandle(AdminPipe& pipe, void* buffer, DWORD count) {
    // A count of 0 succeeds without touching the pipe or the buffer.
    return count == 0 || ReadAll(pipe, static_cast<BYTE*>(buffer), count);
}

bool WriteUInt8ToHandle(AdminPipe& pipe, BYTE value) { return pipe.WriteAll(&value, 1); }

bool WriteBEUInt16ToHandle(AdminPipe& pipe, WORD value) {
    BYTE raw[2];
    bytes::StoreU16BE(raw, value);
    return pipe.WriteAll(raw, sizeof raw);
}

bool WriteBEUInt32ToHandle(AdminPipe& pipe, DWORD value) {
    BYTE raw[4];
    bytes::StoreU32BE(raw, value);
    return pipe.WriteAll(raw, sizeof raw);
}

bool WriteBytesToHandle(AdminPipe& pipe, const void* data, DWORD count) {
    return count == 0 || pipe.WriteAll(data, count);
}
