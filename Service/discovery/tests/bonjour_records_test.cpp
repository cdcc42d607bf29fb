// The Bonjour TXT records and names built from the server's facts: the
// printer record's entries and bounds, a printer's stored collision name,
// the print server's string and the Time Machine disk description.
#include "Service/discovery/bonjour/bonjour_file_print.h"
#include "Service/discovery/bonjour/bonjour_tm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The length-prefixed strings of a TXT record; a record that runs past its
// end gives a final "<overrun>".
std::vector<std::string> Entries(const std::string& record) {
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < record.size()) {
        const std::size_t length = static_cast<unsigned char>(record[at]);
        if (at + 1 + length > record.size()) {
            entries.push_back("<overrun>");
            break;
        }
        entries.push_back(record.substr(at + 1, length));
        at += 1 + length;
    }
    return entries;
}

bool IsValidUTF8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (at + length > text.size()) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
                return false;
            }
        }
        at += length;
    }
    return true;
}

}  // namespace

TEST(BonjourRecordsTest, APrinterRecordHoldsItsEntriesInOrderAndLeavesOutAMissingProduct) {
    std::string record;
    ASSERT_TRUE(BuildPrinterTXTRecord("Sales", "Quorvant Printer at 10.0.0.1:515/Sales", "(LaserJet 4)", "LaserJet 4",
                                      &record));
    EXPECT_EQ(Entries(record),
              (std::vector<std::string>{"txtvers=1", "qtotal=1", "rp=Sales", "note=Quorvant Printer at 10.0.0.1:515/Sales",
                                        "product=(LaserJet 4)", "ty=LaserJet 4"}));
    ASSERT_TRUE(BuildPrinterTXTRecord("Sales", "n", "", "Quorvant LPR printer", &record));
    EXPECT_EQ(Entries(record),
              (std::vector<std::string>{"txtvers=1", "qtotal=1", "rp=Sales", "note=n", "ty=Quorvant LPR printer"}));
}

TEST(BonjourRecordsTest, LongValuesAreCutAtACharacterToFitTheRecordOrRefused) {
    // A model name of two-byte characters long enough to pass an entry.
    std::string model;
    for (int i = 0; i < 200; ++i) {
        model += "\xC3\xA9";
    }
    const std::string longName(240, 'q');
    const struct {
        std::string mQueue;
        std::string mNote;
        bool mFits;
    } cases[] = {
        {"Sales", "note", true},
        {longName, "Quorvant Printer at 10.0.0.1:515/" + longName.substr(0, 67), true},
        // Room for no more than empty product and type entries: refused.
        {longName, "Quorvant Printer at 10.0.0.1:515/" + longName.substr(0, 200), false},
        {std::string(253, 'q'), "note", false},  // "rp=" + 253 bytes passes an entry
        {"Sales", std::string(251, 'n'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mQueue.size());
        std::string record;
        ASSERT_EQ(BuildPrinterTXTRecord(c.mQueue, c.mNote, "(" + model + ")", model, &record), c.mFits);
        if (!c.mFits) {
            continue;
        }
        EXPECT_LE(record.size(), 511u);
        const std::vector<std::string> entries = Entries(record);
        ASSERT_EQ(entries.size(), 6u);
        EXPECT_EQ(entries[2], "rp=" + c.mQueue);
        EXPECT_EQ(entries[4].rfind("product=(", 0), 0u);
        EXPECT_EQ(entries[5].rfind("ty=", 0), 0u);
        for (const std::string& entry : entries) {
            EXPECT_TRUE(IsValidUTF8(entry)) << entry;
        }
    }
}

TEST(BonjourRecordsTest, AStoredCollisionNameIsKeptOnlyWhileItBelongsToTheQueue) {
    const struct {
        const char* mStored;
        const char* mQueue;
        bool mValid;
    } cases[] = {
        {"Sales(1)", "Sales", true},   {"sales(2)", "Sales", true},  {"Sales()", "Sales", true},
        {"Sales(1)", "Sales2", false}, {"Sales 1", "Sales", false},  {"Sales(1)x", "Sales", false},
        {"Sales(x)", "Sales", false},  {"Sales", "Sales", false},    {"Sal(1)", "Sales", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidStoredPrinterName(c.mStored, c.mQueue), c.mValid) << c.mStored << " for " << c.mQueue;
    }
}

TEST(BonjourRecordsTest, ThePrintServerStringCarriesTheNameAndPort) {
    std::string txt;
    ASSERT_TRUE(BuildPrintServerTXT("Files", 8081, &txt));
    EXPECT_EQ(txt, std::string("Files\x01" "8081"));
    EXPECT_FALSE(BuildPrintServerTXT(std::string(251, 'F'), 8081, &txt));
}

TEST(BonjourRecordsTest, ATimeMachineVolumeIsDescribedByItsNameAndADigestOfIt) {
    // Known answers: MD5 of the UTF-8 name, bytes 8-15 then 0-7, little-endian.
    EXPECT_EQ(MakeTMVolumeIdentifier("Backups"), "18165161362576968557:15392691732970542100");
    EXPECT_EQ(MakeTMVolumeIdentifier("Caf\xC3\xA9"), "15040647841195449166:4949385544774538566");
    std::string record;
    ASSERT_TRUE(BuildTMTXTRecord("Backups", "02:00:00:00:00:01", &record));
    EXPECT_EQ(Entries(record),
              (std::vector<std::string>{"dk0=adVN=Backups,adVF=0xa1,adVU=18165161362576968557:15392691732970542100",
                                        "sys=waMA=02:00:00:00:00:01,adVF=0x100"}));
    // A name that would pass the string's 255 bytes is refused.
    EXPECT_FALSE(BuildTMTXTRecord(std::string(200, 'v'), "", &record));
}
