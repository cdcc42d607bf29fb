// Big-endian values and byte blocks on the administration pipe.
#include "Common/AdminPipeValues.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

bool ReadAll(AdminPipe& pipe, BYTE* buffer, DWORD count) {
    DWORD done = 0;
    while (done < count) {
        DWORD read = 0;
        if (!pipe.ReadSome(buffer + done, count - done, &read)) {
            return false;
        }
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
    BYTE bytes[2];
    if (!ReadAll(pipe, bytes, sizeof bytes)) {
        return false;
    }
    *value = static_cast<WORD>((bytes[0] << 8) | bytes[1]);
    return true;
}

bool ReadBEUInt32FromHandle(AdminPipe& pipe, DWORD* value) {
    BYTE bytes[4];
    if (!ReadAll(pipe, bytes, sizeof bytes)) {
        return false;
    }
    *value = (static_cast<DWORD>(bytes[0]) << 24) | (static_cast<DWORD>(bytes[1]) << 16) |
             (static_cast<DWORD>(bytes[2]) << 8) | bytes[3];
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
    return count == 0 || ReadAll(pipe, static_cast<BYTE*>(buffer), count);
}

bool WriteUInt8ToHandle(AdminPipe& pipe, BYTE value) { return pipe.WriteAll(&value, 1); }

bool WriteBEUInt16ToHandle(AdminPipe& pipe, WORD value) {
    const BYTE bytes[2] = {static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
    return pipe.WriteAll(bytes, sizeof bytes);
}

bool WriteBEUInt32ToHandle(AdminPipe& pipe, DWORD value) {
    const BYTE bytes[4] = {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
                           static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
    return pipe.WriteAll(bytes, sizeof bytes);
}

bool WriteBytesToHandle(AdminPipe& pipe, const void* data, DWORD count) {
    return count == 0 || pipe.WriteAll(data, count);
}
