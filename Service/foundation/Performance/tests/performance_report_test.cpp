// The performance statistics report: its exact text with nothing gathered,
// averages and throughputs, and the gather flag.
#include "Service/foundation/Performance/performance_report.h"

#include <gtest/gtest.h>

namespace {

// Exercises the statistics that the Add functions gather for the whole process and that the Get
// functions and the XML report read back. The fixture holds nothing itself: it resets the shared
// figures before and after each test, so none sees another's amounts. Turning the gather flag off
// makes the Add functions drop what they are given.
class PerformanceReport : public ::testing::Test {
protected:
    void SetUp() override { ResetPerformanceStatisticsForTesting(); }
    void TearDown() override { ResetPerformanceStatisticsForTesting(); }
};

// With a count and a time of 0 the average and the throughput are reported as 0 and not divided.
TEST_F(PerformanceReport, NothingGatheredReportsZeros) {
    WString report;
    GetPerformanceInfoXML(&report);
    EXPECT_EQ(Utf16ToUtf8(report),
              "<xml>\n"
              "\t<quorvantperformanceinfo>\n"
              "\t\t<nodetablewaittime>\n"
              "\t\t\t<total>0</total><avg>0</avg><count>0</count>\n"
              "\t\t</nodetablewaittime>\n"
              "\t\t<nodetableresolvetime>\n"
              "\t\t\t<total>0</total><avg>0</avg><count>0</count>\n"
              "\t\t</nodetableresolvetime>\n"
              "\t\t<readthruput>\n"
              "\t\t\t<bytes>0</bytes><time>0</time><thruput>0</thruput>\n"
              "\t\t</readthruput>\n"
              "\t\t<writethruput>\n"
              "\t\t\t<bytes>0</bytes><time>0</time><thruput>0</thruput>\n"
              "\t\t</writethruput>\n"
              "\t</quorvantperformanceinfo>\n"
              "</xml>\n");
}

TEST_F(PerformanceReport, AveragesAndThroughputs) {
    AddNodeTableWaitTime(10);
    AddNodeTableWaitTime(25);
    AddNodeTableResolveTime(7);
    // Times are in units of 100 ns, so 10000000 of them are one second.
    AddReadThroughput(1000000, 10000000);  // a megabyte in one second
    // Terabytes over a long run must not wrap the computation.
    AddWriteThroughput(4000000000000ULL, 40000000000ULL);  // 4 TB in 4000 s

    UINT64 total = 0, average = 0, count = 0;
    GetNodeTableWaitTime(&total, &average, &count);
    EXPECT_EQ(total, 35u);
    // The division is whole-numbered: 35 / 2 gives 17.
    EXPECT_EQ(average, 17u);
    EXPECT_EQ(count, 2u);
    GetNodeTableResolveTime(&total, &average, &count);
    EXPECT_EQ(average, 7u);

    WString report;
    GetPerformanceInfoXML(&report);
    const std::string text = Utf16ToUtf8(report);
    EXPECT_NE(text.find("<total>35</total><avg>17</avg><count>2</count>"), std::string::npos);
    EXPECT_NE(text.find("<bytes>1000000</bytes><time>10000000</time><thruput>1000000</thruput>"), std::string::npos);
    // Multiplying 4 * 10^12 bytes by 10^7 units per second first would give 4 * 10^19, more than
    // 64 bits hold. The right answer is 10^9 bytes per second.
    EXPECT_NE(text.find("<thruput>1000000000</thruput>"), std::string::npos);
}

TEST_F(PerformanceReport, NothingIsGatheredWhileTheFlagIsOff) {
    SetGatherPerformanceData(false);
    EXPECT_FALSE(GetGatherPerformanceData());
    AddNodeTableWaitTime(10);
    AddReadThroughput(5, 5);
    // Starting at 1 shows that the zeros are written by the call.
    UINT64 bytes = 1, time = 1;
    GetReadThroughput(&bytes, &time);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(time, 0u);
    UINT64 total = 1, average = 1, count = 1;
    GetNodeTableWaitTime(&total, &average, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(average, 0u);
}

}  // namespace
