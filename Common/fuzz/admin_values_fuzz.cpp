// Fuzz target: the value readers of the administration pipe over a request
// of arbitrary bytes, cut into the small pieces a byte-mode pipe may hand
// over. The first byte picks the order of the reads.
#include "Common/admin_pipe_values.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class FuzzPipe final : public AdminPipe {
public:
    FuzzPipe(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
    bool ReadSome(void* buffer, DWORD count, DWORD* read) override {
        const std::size_t n = std::min<std::size_t>({std::size_t{count}, std::size_t{3}, mSize - mOffset});
        std::memcpy(buffer, mData + mOffset, n);
        mOffset += n;
        *read = static_cast<DWORD>(n);
        return true;
    }
    bool WriteAll(const void*, DWORD) override { return true; }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mOffset = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t order = data[0];
    FuzzPipe pipe(data + 1, size - 1);
    for (int step = 0; step < 64; ++step) {
        BYTE u8;
        WORD u16;
        DWORD u32;
        LONG i32;
        bool ok;
        switch ((order >> (step % 4 * 2)) & 3) {
        case 0: ok = ReadUInt8FromHandle(pipe, &u8); break;
        case 1: ok = ReadBEUInt16FromHandle(pipe, &u16); break;
        case 2: ok = ReadBEUInt32FromHandle(pipe, &u32); break;
        default: {
            // A length-prefixed block, as the commands send names.
            ok = ReadBEInt32FromHandle(pipe, &i32);
            if (ok && i32 > 0 && i32 <= 4096) {
                std::vector<BYTE> block(static_cast<std::size_t>(i32));
                ok = ReadBytesFromHandle(pipe, block.data(), static_cast<DWORD>(block.size()));
            }
            break;
        }
        }
        if (!ok) {
            break;
        }
    }
    return 0;
}
