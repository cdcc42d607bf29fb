// What bring-up checks of a volume's folder: a file system that cannot hold
// a volume leaves it off line with the reason, an optical disc comes on
// line without change monitoring or trash.
#include "Service/volumes/tests/VolumeServiceFixture.h"

#include "platform/linux/sys_calls.h"

#include <sys/statfs.h>

namespace {

int CountEvents(const std::string& piece) {
    int count = 0;
    for (const std::string& text : ReadEventTexts()) {
        count += text.find(piece) != std::string::npos ? 1 : 0;
    }
    return count;
}

// The real calls, with user extended attributes refused or every file
// system reported as an ISO 9660 disc.
class PretendFileSystem final : public SysCalls {
public:
    bool mNoXattrs = false;
    bool mOptical = false;
    ssize_t GetXattr(int dirfd, const char* path, const char* name, void* value, std::size_t size) override {
        if (mNoXattrs) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return SysCalls::GetXattr(dirfd, path, name, value, size);
    }
    int FStatFs(int fd, struct statfs* out) override {
        const int result = SysCalls::FStatFs(fd, out);
        if (result == 0 && mOptical) {
            out->f_type = 0x9660;
        }
        return result;
    }
};

using VolumeBringUpChecksTest = VolumeServiceFixture;

}  // namespace

TEST_F(VolumeBringUpChecksTest, AFolderWithoutExtendedAttributesStaysOfflineWithTheReason) {
    PretendFileSystem fs;
    fs.mNoXattrs = true;
    StInstalled<SysCalls> installed(fs);
    const std::string folder = Folder("Plain");
    afp_volume* volume = Create(u"Plain", folder);
    EXPECT_EQ(volume->GetStatus(), eVolumeStatus_Offline);
    const std::string lastError = Utf16ToUtf8(volume->GetLastErrorText());
    EXPECT_EQ(lastError.rfind("Volume folder cannot hold a volume: The file system of '" + folder +
                                  "' does not keep extended attributes",
                              0),
              0u)
        << lastError;
    EXPECT_EQ(CountEvents("Volume 'Plain' could not be initialized: The file system of '" + folder + "'"), 1);
    EXPECT_EQ(volume->GetChangeMonitor(), nullptr);
}

TEST_F(VolumeBringUpChecksTest, AnOpticalDiscComesOnLineWithoutChangeMonitoring) {
    PretendFileSystem fs;
    fs.mOptical = true;
    StInstalled<SysCalls> installed(fs);
    afp_volume* volume = Create(u"Disc", Folder("Disc"));
    ASSERT_TRUE(volume->IsOnline());
    EXPECT_TRUE(volume->IsCDROM());
    EXPECT_EQ(volume->GetChangeMonitor(), nullptr);
    EXPECT_TRUE(LogContains("Disc: Volume is CDROM"));
    ShutdownAllVolumes();  // while the pretend file system, which its threads may be calling, lives
}
