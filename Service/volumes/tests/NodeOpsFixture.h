// A volume on line over a temporary folder, with what node operations need
// around it: a session (AFP 2 or 3, optionally a user to impersonate),
// scoped access to an item by path, file times set through the file layer,
// and the item's streams read as other servers read them (getfattr).
#pragma once

#include "CatalogVolumeFixture.h"

#include "Common/byte_reader.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/services/afp_time.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

// Gives tests a session with chosen answers and a fixture that reaches the same items by two
// routes. Node goes through the volume and its catalog, while the time and stream helpers go
// through the file layer and getfattr reads the attributes from outside the server. A test can
// therefore set something up by one route and check it by another. The byte helpers build expected
// big-endian replies and print them for comparison.
class TestSession : public catalog_session {
public:
    explicit TestSession(bool afp3, TokenRef token = nullptr) : mAFP3(afp3), mToken(std::move(token)) {}
    bool IsAFP3() const override { return mAFP3; }
    CatalogUser GetCatalogUser() const override {
        CatalogUser user;
        // The ID is the token's uid plus one, so uid 1000 becomes 1001; uid 0 gives 1, the same as
        // a session without a token.
        user.mAFPUserID = mToken != nullptr ? mToken->mUid + 1 : 1;
        // The pointer is borrowed from mToken, so the returned user must not be used after the
        // session has let go of its token.
        user.mToken = mToken.get();
        return user;
    }
    TokenRef GetAccessToken() const override { return mToken; }
    DWORD GetSessionIdentifier() const override { return 7; }
    bool GetUserHomeDirectoryInVolume(const catalog_volume* /*volume*/, WString* path) const override {
        // An empty mHome stands for a user without a home folder on the volume, and the path is
        // then left untouched.
        if (mHome.empty()) {
            return false;
        }
        *path = mHome;
        return true;
    }

    bool mAFP3;
    TokenRef mToken;
    WString mHome;
};

class NodeOpsFixture : public CatalogVolumeFixture {
protected:
    static constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    // Scoped access to the item at a '/'-separated path below the root.
    std::unique_ptr<StCNode> Node(const std::string& path, AFPResult* result = nullptr,
                                  ACCESS_MASK access = SYNCHRONIZE | FILE_READ_ATTRIBUTES) {
        StCNodeOpenOptions options;
        options.mAccess = access;
        // Gives the constructor somewhere to write when the caller wants no result; the outcome is
        // then dropped.
        AFPResult ignored = 0;
        return std::make_unique<StCNode>(mVolume.get(), kAFPID_Root, AFPPath(path),
                                         result != nullptr ? result : &ignored, options);
    }

    // Sets creation and last-write times (AFP times) through the file layer.
    void SetTimes(const std::string& path, DWORD createDate, DWORD modDate) {
        HANDLE item = OpenByPath(path, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE);
        // A failed ASSERT leaves only this helper, not the test that called it, so the test
        // carries on unless it checks for a fatal failure.
        ASSERT_NE(item, INVALID_HANDLE_VALUE);
        const UINT64 creation = FileTimeOf(createDate);
        const UINT64 lastWrite = FileTimeOf(modDate);
        ASSERT_TRUE(NTSetFileTimes(item, &creation, nullptr, &lastWrite, nullptr, __FILE__, __LINE__));
        NTCloseHandle(&item, __FILE__, __LINE__);
    }

    static UINT64 FileTimeOf(DWORD afpDate) {
        FILETIME fileTime{};
        AFPTimeToFileTime(static_cast<AFPTime>(afpDate), &fileTime);
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined.
        return (static_cast<UINT64>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
    }

    // The caller owns the returned handle and must close it.
    HANDLE OpenByPath(const std::string& path, ACCESS_MASK access) {
        WString relative = Utf8ToUtf16(path);
        // The file layer takes backslashes where AFPPath puts NUL characters, so "a/b" has to be
        // converted differently for each route.
        for (char16_t& c : relative) {
            if (c == u'/') {
                c = u'\\';
            }
        }
        return NTOpenFileRelative(mVolume->GetRootHandle(), relative, access, kShareAll, true, false, false, false,
                                  false, __FILE__, __LINE__);
    }

    void WriteStream(const std::string& path, const char16_t* stream, const std::string& bytes) {
        HANDLE item = OpenByPath(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
        ASSERT_NE(item, INVALID_HANDLE_VALUE);
        // The stream is opened relative to the item's handle, so that one stays open until the
        // write is done. CREATE_ALWAYS discards the old contents, so a shorter value leaves no
        // tail of a longer one.
        HANDLE handle = NTCreateFileRelative(item, stream, FILE_GENERIC_WRITE, kShareAll, CREATE_ALWAYS, false, false,
                                             false, false, false, false, __FILE__, __LINE__);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written));
        NTCloseHandle(&handle, __FILE__, __LINE__);
        NTCloseHandle(&item, __FILE__, __LINE__);
    }

    // A stream's value as getfattr reads it (hex), without the NUL byte
    // that ends every stream kept in an attribute; nullopt when absent.
    std::optional<std::string> Getfattr(const std::string& path, const std::string& stream) {
        std::string output;
        const int status = RunProgram({"getfattr", "--absolute-names", "-e", "hex", "-n",
                                       "user.DosStream." + stream + ":$DATA", DiskPath(path)},
                                      &output, ProgramOptions().Errors(eErrorOutput_Discard));
        // Any failure of getfattr ends here, a missing item as well as a missing attribute.
        if (status != 0) {
            return std::nullopt;
        }
        const std::size_t at = output.find("=0x");
        // An attribute with an empty value is listed without "=0x", so it gives an empty string,
        // which a test can tell from nullopt.
        if (at == std::string::npos) {
            return std::string();
        }
        std::string hex = output.substr(at + 3);
        // The line ends must go first: a pair made of them would reach std::stoi as no number and
        // throw.
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
            hex.pop_back();
        }
        std::string bytes;
        // Two digits make one byte: "414200" becomes 'A', 'B' and NUL, and dropping the last
        // leaves "AB". An odd digit at the end is ignored.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        if (!bytes.empty()) {
            bytes.pop_back();  // the NUL that ends the value
        }
        return bytes;
    }

    // The attribute names getfattr lists for an item.
    std::string GetfattrNames(const std::string& path) {
        std::string output;
        // The exit status is not looked at, so a failed run may look the same as an item without
        // matching attributes.
        RunProgram({"getfattr", "--absolute-names", "-m", "^user\\.", DiskPath(path)}, &output,
                   ProgramOptions().Errors(eErrorOutput_Discard));
        return output;
    }

    void Refresh(const std::string& path) {
        CatNodeEntryRef holder;
        Resolve(kAFPID_Root, AFPPath(path), holder);
        ASSERT_TRUE(holder);
        // Only marks the entry as needing a full refresh, for tests that changed the item behind
        // the catalog's back; nothing is reread by this helper itself.
        holder->SetDirty(kEntryNeedsFullRefresh, __FILE__, __LINE__);
    }

    // Bytes as hex, so that a failing comparison shows where it differs.
    static std::string HexOf(const std::vector<BYTE>& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
            // Sixteen bytes go on a row, so 17 bytes give one full row and a second row with a
            // single byte.
            out += (i % 16 == 15) ? '\n' : ' ';
        }
        return out;
    }

    static std::vector<BYTE> Bytes(std::initializer_list<int> values) {
        std::vector<BYTE> out;
        for (int v : values) {
            // Only the low eight bits of each value are kept.
            out.push_back(static_cast<BYTE>(v));
        }
        return out;
    }
    static void Append(std::vector<BYTE>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }
    // Writes the high byte first, so 0x1234 becomes 12 34; bits above the low 16 are dropped,
    // which lets AppendU32 pass its halves here.
    static void AppendU16(std::vector<BYTE>& out, DWORD v) {
        out.push_back(static_cast<BYTE>(v >> 8));
        out.push_back(static_cast<BYTE>(v));
    }
    static void AppendU32(std::vector<BYTE>& out, DWORD v) {
        AppendU16(out, v >> 16);
        AppendU16(out, v & 0xFFFF);
    }
    // Splitting high half first keeps the whole value big-endian: 0x0102030405060708 is appended
    // as 01 02 up to 08.
    static void AppendU64(std::vector<BYTE>& out, UINT64 v) {
        AppendU32(out, static_cast<DWORD>(v >> 32));
        AppendU32(out, static_cast<DWORD>(v));
    }
};
