// Request and reply bytes of the print queue commands in the
// administration pipe's encoding (big-endian integers, strings as a u16
// count of UTF-16 units and the units), and a reader of the job list's
// records.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstdio>
#include <string>
#include <vector>

class Wire {
public:
    Wire& U8(unsigned v) {
        mBytes.push_back(static_cast<char>(v));
        return *this;
    }
    Wire& U16(unsigned v) { return U8((v >> 8) & 0xFF).U8(v & 0xFF); }
    Wire& U32(DWORD v) { return U16(v >> 16).U16(v & 0xFFFF); }
    Wire& S(const std::string& text) { return W(Utf8ToUtf16(text)); }
    Wire& W(const WString& w) {
        U16(static_cast<unsigned>(w.size()));
        for (char16_t c : w) {
            U16(c);
        }
        return *this;
    }
    operator std::string() const { return mBytes; }

private:
    std::string mBytes;
};

inline std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (const char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        hex += digits;
    }
    return hex;
}

inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One record of the job list: the identifier, then title, user, computer,
// address, received, size, page count and status.
struct JobRecord {
    DWORD mId = 0;
    std::vector<std::string> mTexts;
};

// The records of a job list reply; false when the reply is not records
// closed by the end marker.
inline bool ReadJobList(const std::string& reply, std::vector<JobRecord>* records) {
    records->clear();
    std::size_t at = 0;
    auto u16 = [&](unsigned* v) {
        if (at + 2 > reply.size()) {
            return false;
        }
        *v = (static_cast<unsigned char>(reply[at]) << 8) | static_cast<unsigned char>(reply[at + 1]);
        at += 2;
        return true;
    };
    auto u32 = [&](DWORD* v) {
        unsigned high = 0;
        unsigned low = 0;
        if (!u16(&high) || !u16(&low)) {
            return false;
        }
        *v = (static_cast<DWORD>(high) << 16) | low;
        return true;
    };
    for (;;) {
        DWORD marker = 0;
        if (!u32(&marker)) {
            return false;
        }
        if (marker == 0x0FFFFFFF) {
            return at == reply.size();
        }
        JobRecord record;
        if (marker != 0 || !u32(&record.mId)) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            unsigned count = 0;
            if (!u16(&count)) {
                return false;
            }
            WString text;
            for (unsigned n = 0; n < count; ++n) {
                unsigned unit = 0;
                if (!u16(&unit)) {
                    return false;
                }
                text.push_back(static_cast<char16_t>(unit));
            }
            record.mTexts.push_back(Utf16ToUtf8(text));
        }
        records->push_back(std::move(record));
    }
}
