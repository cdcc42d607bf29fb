// Fuzz target: the byte reader driven by its input. The first bytes are a
// program of reads (each byte picks a read and, for counted reads, a
// count); the rest is the window read. Whatever the program, a read never
// leaves the window, a failure sticks and the cursor never passes the end.
#include "Common/byte_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t programLength = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t* program = data + 1;
    bytes::Reader reader(program + programLength, size - 1 - programLength);
    bool failed = false;
    for (std::size_t i = 0; i < programLength; ++i) {
        const std::uint8_t op = program[i];
        const std::size_t count = op >> 3;
        bool ok = true;
        BYTE u8;
        WORD u16;
        DWORD u32;
        UINT64 u64;
        const BYTE* view;
        std::size_t length;
        std::string_view text;
        WString wide;
        switch (op & 7) {
        case 0: ok = reader.U8(&u8); break;
        case 1: ok = (op & 8) ? reader.U16BE(&u16) : reader.U16LE(&u16); break;
        case 2: ok = (op & 8) ? reader.U32LE(&u32) : reader.U64BE(&u64); break;
        case 3: ok = (op & 8) ? reader.PascalString(&view, &length) : reader.U16BEString(&view, &length); break;
        case 4: ok = (op & 8) ? reader.CString(&text) : reader.UTF16LEString(&wide); break;
        case 5: ok = reader.Skip(count); break;
        case 6: ok = reader.UTF16LE(count, &wide); break;
        case 7: {
            bytes::Reader window = reader.Window(count, reader.Remaining());
            if (window.Ok() && window.Size() > reader.Size()) {
                std::abort();
            }
            ok = reader.Bytes(count, &view);
            break;
        }
        }
        if (failed && ok) {
            std::abort();  // a failure must stick
        }
        failed = failed || !ok;
        if (reader.Offset() > reader.Size()) {
            std::abort();
        }
    }
    return 0;
}
