// Which folders can hold a volume: each refusal names its cause, and the
// refusals that depend on the file system are shown through file systems
// that the test makes the folder appear to be on.
#include "platform/linux/sys_calls.h"
#include "platform/volume_folder.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <filesystem>
#include <optional>

namespace {

// The real calls, except what the case makes the file system say.
class PretendFileSystem final : public SysCalls {
public:
    std::optional<long> mType;        // statfs f_type
    bool mNoXattrs = false;           // user extended attributes refused
    std::optional<unsigned> mHandle;  // bytes of a file handle

    // The real call runs first, so a failure keeps its own result and errno, and the other fields
    // stay those of the folder's real file system. Only the type of a successful answer is
    // replaced.
    int FStatFs(int fd, struct statfs* out) override {
        const int result = SysCalls::FStatFs(fd, out);
        if (result == 0 && mType) {
            out->f_type = *mType;
        }
        return result;
    }
    // Refuses before the real call is made, whatever name is asked for, with the errno Linux gives
    // where a file system keeps no such attributes.
    ssize_t GetXattr(int dirfd, const char* path, const char* name, void* value, std::size_t size) override {
        if (mNoXattrs) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return SysCalls::GetXattr(dirfd, path, name, value, size);
    }
    // Changes only the length reported by a successful call; the handle's bytes remain what the
    // kernel wrote. With mHandle at 12, a longer real handle is reported as 12 bytes.
    int NameToHandleAt(int dirfd, const char* path, struct file_handle* handle, int* mountId, int flags) override {
        const int result = SysCalls::NameToHandleAt(dirfd, path, handle, mountId, flags);
        if (result == 0 && mHandle) {
            handle->handle_bytes = *mHandle;
        }
        return result;
    }
};

}  // namespace

TEST(VolumeFolder, RefusesWhatCannotHoldAVolumeAndSaysWhy) {
    TempRoot root;
    const std::string folder = root / "share";
    std::filesystem::create_directories(folder);
    const std::string file = root / "plain";
    WriteFileText(file, "x");
    // Both links are expected to get the same answer as their targets, which shows that the check
    // follows links.
    std::filesystem::create_directory_symlink(folder, root / "link");
    std::filesystem::create_symlink(file, root / "filelink");

    struct Case {
        const char* what;
        std::string path;
        std::optional<long> type;
        bool noXattrs;
        std::optional<unsigned> handle;
        DWORD expected;
        const char* message;
    } const cases[] = {
        {"a local folder", folder, std::nullopt, false, std::nullopt, ERROR_SUCCESS, ""},
        {"missing", root / "missing", std::nullopt, false, std::nullopt, ERROR_PATH_NOT_FOUND, "does not exist"},
        {"a file", file, std::nullopt, false, std::nullopt, ERROR_DIRECTORY, "is not a folder"},
        {"a link to a folder", root / "link", std::nullopt, false, std::nullopt, ERROR_SUCCESS, ""},
        {"a link to a file", root / "filelink", std::nullopt, false, std::nullopt, ERROR_DIRECTORY, "is not a folder"},
        {"NFS", folder, 0x6969, false, std::nullopt, ERROR_NOT_SUPPORTED, "network file system"},
        {"SMB", folder, 0xFE534D42L, false, std::nullopt, ERROR_NOT_SUPPORTED, "network file system"},
        {"no extended attributes", folder, std::nullopt, true, std::nullopt, ERROR_NOT_SUPPORTED,
         "does not keep extended attributes"},
        {"12-byte file handles", folder, std::nullopt, false, 12u, ERROR_NOT_SUPPORTED, "64-bit file index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PretendFileSystem fs;
        fs.mType = c.type;
        fs.mNoXattrs = c.noXattrs;
        fs.mHandle = c.handle;
        // Declared after fs, so it is destroyed first at the end of each round, while the object
        // it refers to still exists.
        StInstalled<SysCalls> installed(fs);
        std::string problem;
        EXPECT_EQ(CheckVolumeFolder(Utf8ToUtf16(c.path), &problem), c.expected);
        EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
        // A refusal must name the path as the caller gave it: for the link to a file that is the
        // link's path, not its target's.
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_NE(problem.find(c.path), std::string::npos) << problem;
        }
    }
}
