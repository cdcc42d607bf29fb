// A fresh volume for tests of the NT layer: a temporary root with a folder
// "vol" opened and registered as a volume root, closed and forgotten at
// the end. Helpers open items the way the catalog does.
#pragma once

#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/NTNativeSettings.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Closes a handle when the test leaves its scope.
class StHandle {
public:
    explicit StHandle(HANDLE handle = INVALID_HANDLE_VALUE) : mHandle(handle) {}
    ~StHandle() { Close(); }
    StHandle(const StHandle&) = delete;
    StHandle& operator=(const StHandle&) = delete;
    // The source is left at INVALID_HANDLE_VALUE, so its destructor closes nothing and a handle
    // has one owner at a time.
    StHandle(StHandle&& other) noexcept : mHandle(other.mHandle) { other.mHandle = INVALID_HANDLE_VALUE; }
    StHandle& operator=(StHandle&& other) noexcept {
        // Without this check, assigning an object to itself would close the handle it is meant to
        // keep.
        if (this != &other) {
            Close();
            mHandle = other.mHandle;
            other.mHandle = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    HANDLE Get() const { return mHandle; }
    bool Valid() const { return mHandle != INVALID_HANDLE_VALUE; }
    void Close() {
        if (Valid()) {
            NTCloseHandle(&mHandle, __FILE__, __LINE__);
        }
    }

private:
    HANDLE mHandle;
};

// A fatal failure in SetUp skips the test body but still runs TearDown, so TearDown must cope with
// a half-built fixture. StHandle locals of a test body are closed before TearDown begins.
class VolumeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mVolumePath = *mTemp / "vol";
        std::filesystem::create_directories(mVolumePath);
        SetRetryOpeningReparsePoints(true);
        mRoot = NTOpenFileRelative(nullptr, Utf8ToUtf16(mVolumePath), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                                   false, __FILE__, __LINE__);
        // Stops here when the open fails, so registration never gets an invalid handle.
        ASSERT_NE(mRoot, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        std::string reason;
        ASSERT_TRUE(NTNativeAPI::RegisterVolumeRoot(mRoot, &reason, __FILE__, __LINE__)) << reason;
    }

    void TearDown() override {
        // Still invalid when SetUp failed before or at the open; there is then nothing to
        // unregister or close.
        if (mRoot != INVALID_HANDLE_VALUE) {
            // Unregistering needs the handle value, so it comes before the close.
            UnregisterVolumeRoot(mRoot);
            NTCloseHandle(&mRoot, __FILE__, __LINE__);
        }
        // Sets the switch back on, so a test that turned it off does not affect the next one.
        SetRetryOpeningReparsePoints(true);
        mTemp.reset();
    }

    static constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    // A null parent means the path is relative to the volume root. CREATE_NEW fails if the name
    // exists, so callers that may overwrite pass another disposition. A failed create comes back
    // as an invalid StHandle, which the caller checks with Valid().
    StHandle Create(const std::u16string& path, DWORD disposition = CREATE_NEW, bool directory = false,
                    ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, HANDLE parent = nullptr,
                    bool hidden = false) {
        return StHandle(NTCreateFileRelative(parent != nullptr ? parent : mRoot, path, access, kShareAll, disposition,
                                             false, directory, false, hidden, false, false, __FILE__, __LINE__));
    }

    // Shares everything by default, so a refusal comes from another holder's share mode; a share
    // of 0 locks all others out.
    StHandle Open(const std::u16string& path, ACCESS_MASK access = GENERIC_READ | SYNCHRONIZE,
                  DWORD share = kShareAll, HANDLE parent = nullptr, bool reparse = false) {
        return StHandle(NTOpenFileRelative(parent != nullptr ? parent : mRoot, path, access, share, false, false,
                                           false, false, reparse, __FILE__, __LINE__));
    }

    // Gives the ordinary path of an item, for calls that take a full path instead of a parent
    // handle.
    std::string DiskPath(const std::string& relative) const { return mVolumePath + "/" + relative; }

    // Writes a whole file or stream through the layer.
    static void WriteAll(HANDLE handle, const std::string& bytes) {
        // The ASSERT macros return only from this helper; the calling test carries on after a
        // failure.
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written)) << GetLastError();
        ASSERT_EQ(written, bytes.size());
    }

    // Reads from explicit offsets starting at 0, so a handle that has just been written needs no
    // rewind. On an error it records a test failure and returns the bytes gathered so far, because
    // ASSERT cannot be used in a function that returns a value.
    static std::string ReadAll(HANDLE handle) {
        std::string out;
        char buffer[65536];
        LONGLONG offset = 0;
        for (;;) {
            IO_STATUS_BLOCK io;
            const NTSTATUS status =
                NtReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, &offset, nullptr);
            // The normal way out, so it is tested before the status is checked for success.
            if (status == STATUS_END_OF_FILE) {
                return out;
            }
            EXPECT_EQ(status, STATUS_SUCCESS);
            if (status != STATUS_SUCCESS) {
                return out;
            }
            out.append(buffer, io.Information);
            // Moves on by the bytes really read. With a 9000-byte file the first pass gets 9000,
            // and the second starts at 9000 and meets the end of the file.
            offset += static_cast<LONGLONG>(io.Information);
        }
    }

    std::unique_ptr<TempRoot> mTemp;
    std::string mVolumePath;
    HANDLE mRoot = INVALID_HANDLE_VALUE;
};
