// The bounds-checked byte reader and writer: every kind of read at the
// edge of its window, failures that stick and leave the cursor, windows
// inside windows, and the writer's patches.
#include "Common/byte_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// One reader walks the eight bytes in mixed widths: 2 + 2 + 4 bytes reach the end exactly, and the
// cursor then goes back to 0 for each 64-bit read.
TEST(ByteReader, ReadsEachWidthInBothOrders) {
    const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    bytes::Reader reader(data.data(), data.size());
    WORD u16 = 0;
    DWORD u32 = 0;
    UINT64 u64 = 0;
    ASSERT_TRUE(reader.U16BE(&u16));
    EXPECT_EQ(u16, 0x0102);
    ASSERT_TRUE(reader.U16LE(&u16));
    EXPECT_EQ(u16, 0x0403);
    ASSERT_TRUE(reader.U32BE(&u32));
    EXPECT_EQ(u32, 0x05060708u);
    EXPECT_TRUE(reader.AtEnd());
    // Standing at the end is no failure, so the reader can still be moved back and used again.
    ASSERT_TRUE(reader.Seek(0));
    ASSERT_TRUE(reader.U64BE(&u64));
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    ASSERT_TRUE(reader.Seek(0));
    ASSERT_TRUE(reader.U64LE(&u64));
    EXPECT_EQ(u64, 0x0807060504030201ULL);
    LONG i32 = 0;
    // Read big-endian this is 0xFFFFFFFE, which is -2 as a signed value; the opposite order would
    // give 0xFEFFFFFF, a different negative number.
    const Bytes minusTwo = {0xFF, 0xFF, 0xFF, 0xFE};
    bytes::Reader negative(minusTwo.data(), minusTwo.size());
    ASSERT_TRUE(negative.I32BE(&i32));
    EXPECT_EQ(i32, -2);
}

// A read that does not fit fails, moves nothing, changes nothing, and
// every read after it fails too, however small.
TEST(ByteReader, AReadPastTheEndFailsAndTheFailureSticks) {
    const Bytes data = {0xAA, 0xBB, 0xCC};
    struct Case {
        const char* what;
        // Returns true when the read wrongly succeeded or, in the two integer cases, overwrote the
        // 7 put in its output beforehand.
        bool (*read)(bytes::Reader&);
    } cases[] = {
        {"u32", [](bytes::Reader& r) { DWORD v = 7; return r.U32BE(&v) || v != 7; }},
        {"u64", [](bytes::Reader& r) { UINT64 v = 7; return r.U64LE(&v) || v != 7; }},
        {"skip", [](bytes::Reader& r) { return r.Skip(4); }},
        {"huge skip", [](bytes::Reader& r) { return r.Skip(~std::size_t{0}); }},
        {"seek", [](bytes::Reader& r) { return r.Seek(4); }},
        {"copy", [](bytes::Reader& r) { BYTE out[4]; return r.Copy(out, sizeof out); }},
        {"Pascal string", [](bytes::Reader& r) { const BYTE* p; std::size_t n; return r.PascalString(&p, &n); }},
        {"u16 string", [](bytes::Reader& r) { const BYTE* p; std::size_t n; return r.U16BEString(&p, &n); }},
        {"C string", [](bytes::Reader& r) { std::string_view t; return r.CString(&t); }},
        {"UTF-16 string", [](bytes::Reader& r) { WString t; return r.UTF16LEString(&t); }},
        {"UTF-16 units", [](bytes::Reader& r) { WString t; return r.UTF16LE(~std::size_t{0} / 2 + 1, &t); }},
    };
    // Each case gets a new reader because a failure sticks. After Skip(1) only BB CC remain: the
    // Pascal string takes 0xBB (187) as its count, the u16 string 0xBBCC, and the terminated
    // strings find no zero. The huge skip would wrap 1 + SIZE_MAX to 0, and the UTF-16 unit count
    // doubled to bytes also wraps to 0, so a check done on the plain sum or product would let them
    // through.
    for (const Case& c : cases) {
        bytes::Reader reader(data.data(), data.size());
        ASSERT_TRUE(reader.Skip(1));
        EXPECT_FALSE(c.read(reader)) << c.what;
        EXPECT_FALSE(reader.Ok()) << c.what;
        EXPECT_EQ(reader.Offset(), 1u) << c.what;
        // Two bytes are still left at offset 1, so only the remembered failure can make this read
        // fail.
        BYTE one = 0;
        EXPECT_FALSE(reader.U8(&one)) << c.what;
    }
}

TEST(ByteReader, CountedAndTerminatedStrings) {
    // Four strings lie back to back, so each read must also consume its count or terminator for
    // the next to start right. The UTF-16 text begins at offset 11, an odd one, so its units
    // cannot be read as if they were aligned.
    const Bytes data = {3, 'a', 'b', 'c', 0, 2, 'x', 'y', 'h', 'i', 0, 'A', 0, 'B', 0, 0, 0};
    bytes::Reader reader(data.data(), data.size());
    const BYTE* text = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(reader.PascalString(&text, &length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), "abc");
    ASSERT_TRUE(reader.U16BEString(&text, &length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), "xy");
    std::string_view narrow;
    ASSERT_TRUE(reader.CString(&narrow));
    EXPECT_EQ(narrow, "hi");
    WString wide;
    ASSERT_TRUE(reader.UTF16LEString(&wide));
    EXPECT_EQ(wide, u"AB");
    EXPECT_TRUE(reader.AtEnd());
}

// Windows are checked against the window they come from, never the
// memory around it.
TEST(ByteReader, WindowsStayInsideTheirParent) {
    const Bytes data = {0, 1, 2, 3, 4, 5, 6, 7};
    const bytes::Reader whole(data.data(), 6);  // the last two bytes are not ours
    bytes::Reader inner = whole.Window(2, 4);
    ASSERT_TRUE(inner.Ok());
    DWORD value = 0;
    ASSERT_TRUE(inner.U32BE(&value));
    EXPECT_EQ(value, 0x02030405u);
    // 2 + 5 passes the six bytes of the window though the array has eight; offset 7 fails even
    // with length 0; and SIZE_MAX + 2 wraps to 1, which a check on the sum would accept.
    EXPECT_FALSE(whole.Window(2, 5).Ok());
    EXPECT_FALSE(whole.Window(7, 0).Ok());
    EXPECT_FALSE(whole.Window(~std::size_t{0}, 2).Ok());
    // An offset equal to the size is a valid, empty window; one more is a failure.
    EXPECT_TRUE(whole.From(6).Ok());
    EXPECT_TRUE(whole.From(6).AtEnd());
    EXPECT_FALSE(whole.From(7).Ok());
    // The end lies before the start, so an unchecked difference would become a huge unsigned size.
    bytes::Reader empty = bytes::Reader::Between(data.data() + 4, data.data() + 2);
    EXPECT_EQ(empty.Size(), 0u);
}

TEST(ByteWriter, WritesEachFormAndPatchesOnlyWhatItWrote) {
    Bytes out;
    bytes::Writer writer(&out);
    writer.U8(1);
    writer.U16BE(0x0203);
    writer.U32LE(0x07060504);
    writer.U64BE(0x08090A0B0C0D0E0FULL);
    ASSERT_TRUE(writer.PascalString("ab", 2));
    ASSERT_TRUE(writer.U16BEString("c", 1));
    // A one-byte count reaches 255 at most; the comparison below shows that the refused string
    // left not even its count behind.
    EXPECT_FALSE(writer.PascalString(std::string(256, 'x').data(), 256));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2, 'a', 'b', 0, 1, 'c'}));
    ASSERT_TRUE(writer.PatchU16BE(1, 0xBEEF));
    EXPECT_EQ(out[1], 0xBE);
    // The output holds 21 bytes: a four-byte patch at 18 would need a 22nd, and offset 22 lies
    // past the end altogether.
    EXPECT_FALSE(writer.PatchU32BE(out.size() - 3, 1));
    EXPECT_FALSE(writer.PatchU16BE(out.size() + 1, 1));
}

}  // namespace
