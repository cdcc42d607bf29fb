// The job data stream of spool files: its bytes, its limits, and its
// round trip through a real spool file's stream.
#include "Service/print/tests/PrintFixture.h"

#include "Service/print/job_data.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_job.h"

namespace {

// Checks the byte form of JobData on plain strings with Serialize and Parse, then carries a record
// through a real spool file with Save and Load and compares the two by their serialized bytes.
class JobDataTest : public PrintFixture {};

}  // namespace

TEST_F(JobDataTest, TheStreamHoldsTheRecordAndRefusesWhatDoesNotFit) {
    JobData appleTalk;
    appleTalk.mDataFileName = kAppleTalkSpoolFileTitle;
    appleTalk.mPPDPath = "C:\\PPD\\a.ppd";
    appleTalk.mAppleTalk = 1;
    const std::string bytes = appleTalk.Serialize();
    // The empty control file takes 1 byte, the data file name 20 and its NUL, the client address
    // 128, the PPD path 12 and its NUL, and the flag 1: 164 in all.
    ASSERT_EQ(bytes.size(), 164u);
    EXPECT_EQ(bytes[0], '\0');
    EXPECT_EQ(bytes.substr(1, 21), std::string("AppleTalk Spool File") + '\0');
    EXPECT_EQ(bytes.back(), '\1');

    // The shortest record is two empty strings, 128 address bytes, an empty PPD path and the flag:
    // 132 bytes. One byte less is refused, while extra bytes at the end are accepted.
    const std::string minimal = std::string(2, '\0') + std::string(128, '\x5') + std::string(2, '\0');
    const struct {
        std::string mBytes;
        bool mValid;
    } cases[] = {
        {minimal, true},
        {minimal + "trailing", true},
        {minimal.substr(0, 131), false},
        {std::string(140, 'x'), false},  // no NUL in the first string
        {std::string(2, '\0') + std::string(128, 'a'), false},
    };
    for (const auto& c : cases) {
        JobData data;
        // Tells a refused Parse, which must leave the record alone, from an accepted one, which
        // puts the empty string here.
        data.mControlFile = "unchanged";
        EXPECT_EQ(data.Parse(c.mBytes), c.mValid) << c.mBytes.size();
        EXPECT_EQ(data.mControlFile, c.mValid ? "" : "unchanged");
    }
}

TEST_F(JobDataTest, ASpoolFileKeepsItsJobDataOnce) {
    std::unique_ptr<SpoolFile> file = CreateLPRSpoolFile(kFileAccessWrite, nullptr);
    ASSERT_TRUE(file != nullptr);
    JobData saved;
    saved.mControlFile = "Hhost\nPanna\n";
    saved.mDataFileName = "dfA001host";
    ASSERT_TRUE(ParseSocketAddress("192.0.2.9", 1021, &saved.mClientAddress));
    saved.mPPDPath = "/usr/share/ppd/x.ppd";
    ASSERT_TRUE(saved.Save(*file));
    EXPECT_FALSE(saved.Save(*file));  // written once, never rewritten
    JobData loaded;
    ASSERT_TRUE(loaded.Load(*file));
    EXPECT_EQ(loaded.Serialize(), saved.Serialize());
    std::unique_ptr<SpoolFile> bare = CreateLPRSpoolFile(kFileAccessWrite, nullptr);
    EXPECT_FALSE(loaded.Load(*bare));
    EXPECT_EQ(LinesWith("Failed to open print job data stream, the job will not be processed").size(), 1u);
}
