// An administration pipe in memory for tests: the client's request bytes
// are read back in small pieces (as a byte-mode pipe may hand them over),
// the server's reply is collected, and writes can be made to fail.
#pragma once

#include "Common/admin_pipe_values.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

class MemoryAdminPipe final : public AdminPipe {
public:
    explicit MemoryAdminPipe(std::string request = std::string()) : mRequest(std::move(request)) {}

    bool ReadSome(void* buffer, DWORD count, DWORD* read) override {
        const std::size_t n = std::min<std::size_t>({count, kPieceBytes, mRequest.size() - mReadOffset});
        std::memcpy(buffer, mRequest.data() + mReadOffset, n);
        mReadOffset += n;
        *read = static_cast<DWORD>(n);
        return true;
    }

    bool WriteAll(const void* data, DWORD count) override {
        if (mWritesLeft == 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        if (mWritesLeft > 0) {
            --mWritesLeft;
        }
        mReply.append(static_cast<const char*>(data), count);
        return true;
    }

    bool AllRequestRead() const { return mReadOffset == mRequest.size(); }

    std::string mReply;
    int mWritesLeft = -1;  // writes that succeed before the rest fail; -1: all

private:
    static constexpr std::size_t kPieceBytes = 3;
    std::string mRequest;
    std::size_t mReadOffset = 0;
};

// Builds the bytes of a request (or an expected reply) in the pipe's encoding.
class PipeBytes {
public:
    PipeBytes& U8(unsigned value) {
        mBytes.push_back(static_cast<char>(value));
        return *this;
    }
    PipeBytes& U16(unsigned value) { return U8(value >> 8).U8(value); }
    PipeBytes& U32(DWORD value) { return U16(value >> 16).U16(value & 0xFFFF); }
    // A four-character code as it travels: the u32 whose memory-order bytes
    // are the characters.
    PipeBytes& Code(const std::string& four) {
        DWORD value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value |= static_cast<DWORD>(static_cast<unsigned char>(four[i])) << (8 * i);
        }
        return U32(value);
    }
    PipeBytes& Raw(const std::string& bytes) {
        mBytes += bytes;
        return *this;
    }
    PipeBytes& Counted8(const std::string& bytes) { return U8(static_cast<unsigned>(bytes.size())).Raw(bytes); }
    PipeBytes& Counted16(const std::string& bytes) { return U16(static_cast<unsigned>(bytes.size())).Raw(bytes); }

    const std::string& Str() const { return mBytes; }
    operator std::string() const { return mBytes; }

private:
    std::string mBytes;
};
