// Big-endian values and byte blocks on the administration pipe.
#include "Common/admin_pipe_values.h"

#include "Common/byte_reader.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <vector>

namespace {

// Loops until the full count has arrived, since one ReadSome may bring less than asked. On failure
// the bytes already taken are gone from the pipe, so the caller cannot retry the same value.
bool ReadAll(AdminPipe& pipe, BYTE* buffer, DWORD count) {
    DWORD done = 0;
    while (done < count) {
        DWORD read = 0;
        if (!pipe.ReadSome(buffer + done, count - done, &read)) {
            return false;
        }
        // A read of 0 would loop forever. A count above what was asked would push `done` past
        // `count` and make the next unsigned subtraction wrap.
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

// Reads the same four bytes as the unsigned form and reinterprets them, so FF FF FF FE gives -2.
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
    // WriteAll requires a count above 0, so an empty block must not reach it.
    return count == 0 || pipe.WriteAll(data, count);
}

bool WriteWStringToHandle(AdminPipe& pipe, WStringView text) {
    std::size_t count = text.size() > 0xFFFF ? 0xFFFF : text.size();
    // Only a cut text is checked: with 65536 units and a high surrogate at index 65534, the count
    // drops from 65535 to 65534.
    if (count < text.size() && count > 0 && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) {
        --count;  // a lone high surrogate would not survive the cut
    }
    // Count and units share one buffer so that they leave in a single WriteAll. The largest is 2 +
    // 65535 * 2 = 131072 bytes; an empty text still sends its two count bytes.
    std::vector<BYTE> bytes(2 + count * 2);
    bytes::StoreU16BE(bytes.data(), static_cast<WORD>(count));
    for (std::size_t i = 0; i < count; ++i) {
        bytes::StoreU16BE(bytes.data() + 2 + i * 2, static_cast<WORD>(text[i]));
    }
    return pipe.WriteAll(bytes.data(), static_cast<DWORD>(bytes.size()));
}

bool ReadWStringFromHandle(AdminPipe& pipe, WString* text) {
    WORD count = 0;
    if (!ReadBEUInt16FromHandle(pipe, &count)) {
        return false;
    }
    std::vector<BYTE> bytes(static_cast<std::size_t>(count) * 2);
    if (!ReadBytesFromHandle(pipe, bytes.data(), static_cast<DWORD>(bytes.size()))) {
        return false;
    }
    // The old text is replaced only after all units have arrived, so a failed read leaves it as it
    // was.
    text->clear();
    text->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        text->push_back(static_cast<char16_t>(bytes::LoadU16BE(bytes.data() + i * 2)));
    }
    return true;
}
