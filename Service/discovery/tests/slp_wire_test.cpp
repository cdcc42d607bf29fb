// The SLP wire units on byte fixtures: header and request reading with
// every length that can lie, the scope and previous-responder tests, URL
// entries at their size limit, replies that overflow one datagram, and the
// debug decoder's lines.
#include "Service/discovery/slp_packet_dump.h"
#include "Service/discovery/slp_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds SLP version 2 datagrams byte by byte and checks what the wire units make of them. The
// helpers nest: numbers go out high byte first, texts carry a 16-bit length, a request body is
// five such texts, and `Message` puts a header around any body. Because that header's length can
// be overridden, a test can make a single field lie while the rest stays well formed. Tests read
// the header first and pass the filled struct on, since both the request reader and the reply
// builder work from it.
void Put16(std::vector<BYTE>* out, unsigned value) {
    out->push_back(static_cast<BYTE>(value >> 8));
    out->push_back(static_cast<BYTE>(value));
}

// Writes the byte count and then the bare characters with no terminator, so an empty text still
// takes two zero bytes.
void PutText(std::vector<BYTE>* out, const std::string& text) {
    Put16(out, static_cast<unsigned>(text.size()));
    out->insert(out->end(), text.begin(), text.end());
}

// A message with the given function and body; its length field is the
// real length unless `statedLength` says otherwise.
std::vector<BYTE> Message(BYTE function, const std::vector<BYTE>& body, const std::string& language = "en",
                          long statedLength = -1) {
    // Ten fixed bytes: version, function, three length bytes, two flag bytes and three bytes of
    // extension offset. With the XID and the language length behind them the header is 14 bytes
    // plus the language text. The length bytes stay 0 until the whole message is known.
    std::vector<BYTE> out = {2, function, 0, 0, 0, 0x20, 0x00, 0, 0, 0};
    Put16(&out, 0x4242);
    PutText(&out, language);
    out.insert(out.end(), body.begin(), body.end());
    // Taken only after the language and the body are in. A stated 4000 (0x0FA0) goes out as 0,
    // 0x0F, 0xA0, whatever the vector really holds.
    const std::size_t length = statedLength < 0 ? out.size() : static_cast<std::size_t>(statedLength);
    out[2] = static_cast<BYTE>(length >> 16);
    out[3] = static_cast<BYTE>(length >> 8);
    out[4] = static_cast<BYTE>(length);
    return out;
}

// The order is fixed by the protocol, as the fields are told apart by position alone. Unused ones
// must still be written as empty texts, so the smallest body is 10 bytes.
std::vector<BYTE> RequestBody(const std::string& previous, const std::string& type, const std::string& scopes) {
    std::vector<BYTE> body;
    PutText(&body, previous);
    PutText(&body, type);
    PutText(&body, scopes);
    PutText(&body, "");  // predicate
    PutText(&body, "");  // SPI
    return body;
}

TEST(SLPWire, ReadsARequestAndRefusesEveryLengthThatLies) {
    // 16 bytes of header and language plus a 28-byte body make 44 bytes. The language differs from
    // the helper's default, so a reader that assumed "en" would fail.
    const std::vector<BYTE> good = Message(1, RequestBody("10.0.0.1", "afp", "DEFAULT"), "de");
    SLPHeader header;
    ASSERT_EQ(ReadSLPHeader(good.data(), good.size(), &header), eSLPHeaderRead_Ok);
    EXPECT_EQ(header.mFunction, 1);
    EXPECT_EQ(header.mLength, good.size());
    EXPECT_EQ(header.mFlags, kSLPFlag_RequestMulticast);
    EXPECT_EQ(header.mXID, 0x4242);
    EXPECT_EQ(header.mLanguage, "de");
    SLPServiceRequest request;
    ASSERT_EQ(ReadSLPServiceRequest(good.data(), header, &request), eSLPRequestRead_Ok);
    EXPECT_EQ(request.mPreviousResponders, "10.0.0.1");
    EXPECT_EQ(request.mServiceType, "afp");
    EXPECT_EQ(request.mScopes, "DEFAULT");

    // One malformed datagram and the results expected from both readers. `request` is compared
    // only when `header` is Ok; in the other rows its value is a filler.
    struct Case {
        const char* what;
        std::vector<BYTE> datagram;
        SLPHeaderRead header;
        SLPRequestRead request;
    };
    // One byte short of the 14 that precede the language text; the cut falls inside the language
    // length.
    std::vector<BYTE> shortHeader(good.begin(), good.begin() + 13);
    std::vector<BYTE> trailing = Message(1, RequestBody("", "afp", "DEFAULT"));
    // Must be taken before the 40 extra bytes are added. The stated length inside the message was
    // set by `Message` and does not grow with them.
    const std::size_t realLength = trailing.size();
    trailing.insert(trailing.end(), 40, 'x');
    // The scope's length reaches into bytes past the stated message end.
    std::vector<BYTE> scopeBeyondLength = Message(1, RequestBody("", "afp", "DEFAULT"));
    // Counting back from the end: 4 bytes for the two empty texts, 7 for "DEFAULT", 1 for the low
    // byte of its length. In this 36-byte message that is index 24. A scope of 20 bytes would run
    // from 25 to 45, past the stated end but inside the 76-byte buffer, so only a check against
    // the stated length catches it.
    scopeBeyondLength[scopeBeyondLength.size() - 4 - 7 - 1] = 20;
    scopeBeyondLength.insert(scopeBeyondLength.end(), 40, 'x');
    // Each row breaks one thing. "english" starts at offset 14 and ends at 21, past the stated 18.
    // The version 1 row has another header layout, and its bytes 2 to 4 read as a version 2 length
    // would give 7712 for 16 bytes of data, so the version has to be judged before the length. The
    // cut rows promise more text than follows: 9 bytes with 2 present, 3 with 1, 7 with 1.
    const std::vector<Case> cases = {
        {"shorter than the header", shortHeader, eSLPHeaderRead_BadLength, eSLPRequestRead_Ok},
        {"length below the header", Message(1, RequestBody("", "afp", "DEFAULT"), "en", 13), eSLPHeaderRead_BadLength,
         eSLPRequestRead_Ok},
        {"length past the data", Message(1, RequestBody("", "afp", "DEFAULT"), "en", 4000), eSLPHeaderRead_BadLength,
         eSLPRequestRead_Ok},
        {"language past the length", Message(1, {}, "english", 18), eSLPHeaderRead_BadLanguage, eSLPRequestRead_Ok},
        {"version 1", {1, 1, 0, 30, 0x20, 0, 'e', 'n', 0, 3, 0, 1, 0, 0, 0, 0}, eSLPHeaderRead_OtherVersion,
         eSLPRequestRead_Ok},
        {"previous responders cut", Message(1, {0, 9, '1', '0'}), eSLPHeaderRead_Ok,
         eSLPRequestRead_BadPreviousResponders},
        {"service type cut", Message(1, {0, 0, 0, 3, 'a'}), eSLPHeaderRead_Ok, eSLPRequestRead_BadService},
        {"scope cut", Message(1, {0, 0, 0, 3, 'a', 'f', 'p', 0, 7, 'D'}), eSLPHeaderRead_Ok, eSLPRequestRead_BadScope},
        {"scope past the stated length", scopeBeyondLength, eSLPHeaderRead_Ok, eSLPRequestRead_BadScope},
    };
    for (const Case& c : cases) {
        SLPHeader h;
        // An assertion rather than an expectation: a wrong result ends the test, so the request
        // reader is not run on a header in an unexpected state.
        ASSERT_EQ(ReadSLPHeader(c.datagram.data(), c.datagram.size(), &h), c.header) << c.what;
        if (c.header == eSLPHeaderRead_Ok) {
            SLPServiceRequest r;
            EXPECT_EQ(ReadSLPServiceRequest(c.datagram.data(), h, &r), c.request) << c.what;
        }
    }
    // Bytes after the stated length are not part of the message.
    ASSERT_EQ(ReadSLPHeader(trailing.data(), trailing.size(), &header), eSLPHeaderRead_Ok);
    // 36, although the datagram now has 76 bytes.
    EXPECT_EQ(header.mEnd, realLength);
}

TEST(SLPWire, ScopesMatchWholeItemsAndResponderListsNameOwnAddresses) {
    struct ScopeCase {
        const char* list;
        bool matches;
    };
    // An item has to equal the scope as a whole and in the same case, so neither a longer word
    // containing it nor "default" counts. Blanks and tabs around an item are ignored, and an empty
    // list matches nothing.
    for (const ScopeCase& c : std::vector<ScopeCase>{{"DEFAULT", true},
                                                     {"NOTDEFAULT", false},
                                                     {"DEFAULTS", false},
                                                     {"default", false},
                                                     {"Sales,DEFAULT", true},
                                                     {"Sales, DEFAULT ", true},
                                                     {"Sales,\tDEFAULT", true},
                                                     {"Sales", false},
                                                     {"", false}}) {
        // The quotes make blanks and the empty list visible in a failure message.
        EXPECT_EQ(ScopeMatches(c.list, "DEFAULT"), c.matches) << '"' << c.list << '"';
    }

    const auto own = [](DWORD address) { return address == 0x0A390001 || address == 0x0A390002; };
    struct ListCase {
        const char* list;
        bool listed;
    };
    for (const ListCase& c : std::vector<ListCase>{{"10.57.0.1", true},
                                                   {"10.57.0.9,10.57.0.2", true},
                                                   {"10.57.0.9, 10.57.0.2", true},
                                                   {"10.57.0.9,  10.57.0.2  ", true},
                                                   {",,10.57.0.1", true},
                                                   {"10.57.0.9", false},
                                                   {"10.57.0.10", false},
                                                   {"host.example.com", false},
                                                   {"", false}}) {
        EXPECT_EQ(IsInPreviousResponderList(c.list, own), c.listed) << '"' << c.list << '"';
    }
}

TEST(SLPWire, URLEntriesHoldUpTo1018BytesOfURL) {
    // Port 0 leaves the port out of the URL. Every blank of the name becomes %20, and two in a row
    // stay two.
    EXPECT_EQ(MakeSLPServiceURL("afp", "10.0.0.1", 0, "Mac Server"), "afp://10.0.0.1/?NAME=Mac%20Server");
    EXPECT_EQ(MakeSLPServiceURL("tnwpp", "files.example.com", 8082, "A  B"),
              "tnwpp://files.example.com:8082/?NAME=A%20%20B");

    SLPURLEntry entry;
    ASSERT_TRUE(FillSLPURLEntry("afp://x/", 3600, &entry));
    // Six bytes surround the 8-byte URL: a reserved byte, two of lifetime (3600 is 0x0E10), two of
    // URL length, and the count of authentication blocks at the end.
    EXPECT_EQ(entry.mWireLength, 14u);
    const std::vector<BYTE> wire(entry.mEntry, entry.mEntry + entry.mWireLength);
    EXPECT_EQ(wire, (std::vector<BYTE>{0, 0x0E, 0x10, 0, 8, 'a', 'f', 'p', ':', '/', '/', 'x', '/', 0}));
    // 1018 bytes of URL plus those six are exactly 1024. One more byte is refused, and the entry
    // keeps what the previous call stored.
    EXPECT_TRUE(FillSLPURLEntry(std::string(1018, 'u'), 3600, &entry));
    EXPECT_EQ(entry.mWireLength, 1024u);
    EXPECT_FALSE(FillSLPURLEntry(std::string(1019, 'u'), 3600, &entry));
    EXPECT_EQ(entry.mWireLength, 1024u);  // untouched
}

TEST(SLPWire, AReplyFitsOneDatagramAndSaysWhenEntriesWereLeftOut) {
    // "fr" shows that the reply takes its language from the request.
    const std::vector<BYTE> request = Message(1, RequestBody("", "afp", "DEFAULT"), "fr");
    SLPHeader header;
    ASSERT_EQ(ReadSLPHeader(request.data(), request.size(), &header), eSLPHeaderRead_Ok);

    std::vector<SLPURLEntry> entries(2);
    ASSERT_TRUE(FillSLPURLEntry("afp://10.0.0.1/?NAME=S", 3600, &entries[0]));
    ASSERT_TRUE(FillSLPURLEntry("afp://10.0.0.2/?NAME=S", 3600, &entries[1]));
    std::size_t included = 0;
    std::vector<BYTE> reply = BuildSLPServiceReply(header, entries, &included);
    EXPECT_EQ(included, 2u);
    // Header: version 2, function 2, length, no flags, no extension, the
    // request's XID and language tag; then error 0 and two entries.
    const std::vector<BYTE> head = {2, 2, 0, 0, static_cast<BYTE>(reply.size()), 0, 0, 0, 0, 0, 0x42, 0x42, 0, 2,
                                    'f', 'r', 0, 0, 0, 2};
    // 14 header bytes, 2 of language, 2 of error code and 2 of entry count come before the first
    // entry.
    EXPECT_EQ(std::vector<BYTE>(reply.begin(), reply.begin() + 20), head);
    // Both URLs are 22 bytes long, so the first entry's 28 bytes stand for either: 20 + 56 = 76.
    // That also fits the single length byte written in `head`.
    EXPECT_EQ(reply.size(), 20u + 2 * entries[0].mWireLength);

    // Long URLs: as many as fit in 1500 bytes, and the overflow flag.
    std::vector<SLPURLEntry> large(5);
    // Each entry takes 406 bytes. Three bring the reply to 1238 bytes; a fourth would make 1644,
    // above the limit of 1500.
    for (SLPURLEntry& e : large) {
        ASSERT_TRUE(FillSLPURLEntry(std::string(400, 'u'), 3600, &e));
    }
    reply = BuildSLPServiceReply(header, large, &included);
    EXPECT_EQ(included, 3u);
    EXPECT_EQ(reply.size(), 20u + 3 * 406);
    EXPECT_LE(reply.size(), kSLPMaxDatagram);
    EXPECT_EQ(reply[5], 0x80);  // overflow
    EXPECT_EQ(reply[19], 3);    // entry count
    // The length has to describe the shortened reply: 1238 is 0x04D6, in bytes 0, 4, 0xD6.
    const std::size_t stated = (static_cast<std::size_t>(reply[2]) << 16) | (reply[3] << 8) | reply[4];
    EXPECT_EQ(stated, reply.size());
}

TEST(SLPWire, TheDebugDecoderNamesEachFieldAndDumpsWhatDoesNotFit) {
    const std::vector<BYTE> request = Message(1, RequestBody("10.0.0.5", "afp", "DEFAULT"));
    std::vector<std::string> lines = DescribeSLPPacket(request.data(), request.size());
    // Heading, one further line and six fields; the check also keeps the iterator arithmetic below
    // in range. The second line is not compared.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "\tSLP Service Request:\n");
    const std::vector<std::string> fields(lines.begin() + 2, lines.end());
    EXPECT_EQ(fields, (std::vector<std::string>{"\t\tlanguage: en\n", "\t\tprevious responders: 10.0.0.5\n",
                                                "\t\tservice type: afp\n", "\t\tscope: DEFAULT\n", "\t\tquery: \n",
                                                "\t\tspi: \n"}));

    // The scope claims 9 bytes but only 'D' and 1 follow. The dump starts at the scope's length
    // bytes, not behind them, and its text line shows a question mark for each unprintable byte.
    const std::vector<BYTE> cut = Message(1, {0, 0, 0, 3, 'a', 'f', 'p', 0, 9, 'D', 1});
    lines = DescribeSLPPacket(cut.data(), cut.size());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "\tinvalid SLP scope, remaining packet data follows:\n");
    EXPECT_EQ(lines[lines.size() - 2], "0x00 0x09 0x44 0x01 \n");
    EXPECT_EQ(lines.back(), "??D?\n");

    const std::vector<BYTE> tiny = {2, 1, 0};
    EXPECT_EQ(DescribeSLPPacket(tiny.data(), tiny.size())[0],
              "\tSLP packet length less than expected (got 3), remaining packet data follows:\n");
    std::vector<BYTE> other = request;
    // One byte at a time is spoiled in a copy of a good request. The version is put back to 2
    // before the function changes, because a wrong version is reported first.
    other[0] = 1;
    EXPECT_EQ(DescribeSLPPacket(other.data(), other.size())[0],
              "\tSLP packet doesn't match version (got 1), remaining packet data follows:\n");
    other[0] = 2;
    other[1] = 12;
    EXPECT_EQ(DescribeSLPPacket(other.data(), other.size())[0],
              "\tunrecognized SLP function (got 12), remaining packet data follows:\n");

    // A reply with its entries, and a Service Type Request for all
    // naming authorities.
    std::vector<BYTE> body = {0, 0, 0, 1, 0, 0x0E, 0x10};
    PutText(&body, "afp://10.0.0.1/?NAME=S");
    // No authentication blocks; the decoder shows this count as a raw byte.
    body.push_back(0);
    const std::vector<BYTE> reply = Message(2, body);
    lines = DescribeSLPPacket(reply.data(), reply.size());
    EXPECT_EQ(lines[0], "\tSLP Service Reply:\n");
    // Counted from the end, so the header lines between heading and fields play no part.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{"\t\tURL count: 1\n", "\tURL entry 0:\n", "\t\tlifetime: 3600\n",
                                        "\t\tURL: afp://10.0.0.1/?NAME=S\n", "\t\tauth blocks: 0x00 \n"}));
    // 0xFFFF where the naming authority's length belongs means all authorities, and no text
    // follows it. Taken as a length it would run past the message and the scope would never be
    // reached.
    const std::vector<BYTE> types = Message(9, {0, 0, 0xFF, 0xFF, 0, 7, 'D', 'E', 'F', 'A', 'U', 'L', 'T'});
    lines = DescribeSLPPacket(types.data(), types.size());
    EXPECT_EQ(lines[0], "\tSLP Service Type Request:\n");
    EXPECT_EQ(lines.back(), "\t\tscope: DEFAULT\n");
}

}  // namespace
