// SLPv2 messages decoded into debug lines.
#include "Service/discovery/slp_packet_dump.h"

#include "Common/byte_reader.h"
#include "Service/discovery/slp_wire.h"
#include "platform/text.h"

#include <string_view>

namespace {

// Turns an SLPv2 message into text lines for the debug log. DescribeSLPPacket checks length,
// version and function, writes the header line and hands the rest to a Decoder, which DecodeBody
// drives field by field in wire order. Each decoding step moves the shared reader forward and
// appends a line, or calls Fail, which appends a failure line and a hex dump of the remaining
// bytes and returns false. The && chains therefore stop at the first bad field, and the lines
// written before it are kept.
constexpr std::size_t kDumpRow = 32;

// Which field ended the decoding, by the line that says so.
enum DumpFailure {
    // The values index kLines in Fail, so the order here and there must agree. eDumpFailure_Body
    // stays last: it has no entry in that table, as its line is built with the message length.
    eDumpFailure_Language,
    eDumpFailure_PreviousResponders,
    eDumpFailure_Service,
    eDumpFailure_Scope,
    eDumpFailure_Query,
    eDumpFailure_SPI,
    eDumpFailure_Body,
};

// Bytes below 32 shown as "?", as in the hex dump's character rows.
std::string Printable(const BYTE* data, std::size_t length) {
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Control characters would break up the log line, and a zero byte would end the text early
        // where callers pass it on through c_str(): the bytes 'a', 0, 'b' come out as "a?b". Bytes
        // from 127 up pass unchanged.
        text.push_back(data[i] < 32 ? '?' : static_cast<char>(data[i]));
    }
    return text;
}

// Walks one message and writes to the caller's line list. It owns neither the bytes nor the list,
// so both must outlive it. mData and the reader start at the same byte, which lets reader offsets
// serve as indexes into mData.
class Decoder {
public:
    Decoder(const BYTE* data, std::size_t end, std::vector<std::string>* lines)
        : mData(data), mIn(data, end), mMessageLength(end), mLines(lines) {}

    bytes::Reader& In() { return mIn; }

    void Line(std::string text) { mLines->push_back(std::move(text)); }

    // A string field: its line, or the failure line and the rest's dump.
    bool Text(const char* name, DumpFailure failure) {
        const BYTE* data = nullptr;
        std::size_t length = 0;
        if (!mIn.U16BEString(&data, &length)) {
            return Fail(failure);
        }
        Line(FormatA("\t\t%s: %s\n", name, Printable(data, length).c_str()));
        return true;
    }

    bool Number16(const char* name) {
        WORD value = 0;
        if (!mIn.U16BE(&value)) {
            return Fail(eDumpFailure_Body);
        }
        Line(FormatA("\t\t%s: %u\n", name, static_cast<unsigned>(value)));
        return true;
    }

    bool Number32(const char* name) {
        DWORD value = 0;
        if (!mIn.U32BE(&value)) {
            return Fail(eDumpFailure_Body);
        }
        Line(FormatA("\t\t%s: %lu\n", name, static_cast<unsigned long>(value)));
        return true;
    }

    // A URL entry: reserved byte, lifetime, URL, its authentication blocks.
    bool URLEntry() {
        WORD lifetime = 0;
        if (!mIn.Skip(1) || !mIn.U16BE(&lifetime)) {
            return Fail(eDumpFailure_Body);
        }
        Line(FormatA("\t\tlifetime: %u\n", static_cast<unsigned>(lifetime)));
        return Text("URL", eDumpFailure_Service) && AuthBlocks("auth blocks");
    }

    // A count byte and that many authentication blocks (each: its BSD, its
    // whole length, the rest), shown as hexadecimal bytes.
    bool AuthBlocks(const char* name) {
        // Taken before the count is read, so the hex line begins with the count byte itself. One
        // block of length 6 gives 1 + 6 = 7 bytes, and a count of 0 gives just "0x00".
        const std::size_t start = mIn.Offset();
        BYTE count = 0;
        if (!mIn.U8(&count)) {
            return Fail(eDumpFailure_SPI);
        }
        for (BYTE i = 0; i < count; ++i) {
            WORD descriptor = 0;
            WORD length = 0;
            // The length covers the four bytes of descriptor and length already read, so only the
            // rest is skipped: 6 leaves 2. The test for less than 4 must come before the
            // subtraction, since 3 - 4u would wrap round to a huge count.
            if (!mIn.U16BE(&descriptor) || !mIn.U16BE(&length) || length < 4 || !mIn.Skip(length - 4u)) {
                return Fail(eDumpFailure_SPI);
            }
        }
        std::string hex;
        for (std::size_t at = start; at < mIn.Offset(); ++at) {
            hex += FormatA("0x%02X ", mData[at]);
        }
        Line(FormatA("\t\t%s: %s\n", name, hex.c_str()));
        return true;
    }

    bool Fail(DumpFailure failure) {
        static constexpr const char* kLines[] = {
            "\tinvalid SLP language, remaining packet data follows:\n",
            "\tinvalid SLP previous responder list, remaining packet data follows:\n",
            "\tinvalid SLP service, remaining packet data follows:\n",
            "\tinvalid SLP scope, remaining packet data follows:\n",
            "\tinvalid SLP query, remaining packet data follows:\n",
            "\tinvalid SLP SPI, remaining packet data follows:\n",
        };
        // The length shown is the end the decoder was given, which can be smaller than the
        // datagram.
        if (failure == eDumpFailure_Body) {
            Line(FormatA("\tinvalid SLP service reply length (%lu), remaining packet data follows:\n",
                         static_cast<unsigned long>(mMessageLength)));
        } else {
            Line(kLines[failure]);
        }
        // The dump runs from where the reader stopped to the end of the message; bytes after that
        // end are not shown.
        for (std::string& row : SLPHexDump(mIn.Cursor(), mIn.Remaining())) {
            Line(std::move(row));
        }
        // The constant false lets a caller report and leave in one statement.
        return false;
    }

private:
    const BYTE* mData;
    bytes::Reader mIn;
    std::size_t mMessageLength;
    std::vector<std::string>* mLines;
};

void DecodeServiceReply(Decoder& d) {
    WORD count = 0;
    if (!d.Number16("status")) {
        return;
    }
    // Read here and not through Number16, because the loop needs the value.
    if (!d.In().U16BE(&count)) {
        d.Fail(eDumpFailure_Body);
        return;
    }
    d.Line(FormatA("\t\tURL count: %u\n", static_cast<unsigned>(count)));
    for (WORD i = 0; i < count; ++i) {
        d.Line(FormatA("\tURL entry %hu:\n", static_cast<unsigned short>(i)));
        // A count larger than the data costs no more than one failed entry: with 65535 stated and
        // nothing left, entry 0 writes its title and the failure, and the loop ends.
        if (!d.URLEntry()) {
            return;
        }
    }
}

// The body of each message kind after the language tag; false once a
// field failed (its lines are written).
bool DecodeBody(BYTE function, Decoder& d) {
    switch (function) {
    case eSLPFunction_ServiceRequest:
        return d.Text("previous responders", eDumpFailure_PreviousResponders) &&
               d.Text("service type", eDumpFailure_Service) && d.Text("scope", eDumpFailure_Scope) &&
               d.Text("query", eDumpFailure_Query) && d.Text("spi", eDumpFailure_SPI);
    case eSLPFunction_ServiceReply:
        DecodeServiceReply(d);
        return true;
    case eSLPFunction_ServiceRegister:
        // The attributes have no failure line of their own and share the query's, as in the other
        // messages that carry them.
        return d.URLEntry() && d.Text("service", eDumpFailure_Service) && d.Text("scope", eDumpFailure_Scope) &&
               d.Text("attributes", eDumpFailure_Query) && d.AuthBlocks("attribute auth blocks");
    case eSLPFunction_ServiceDeregister:
        return d.Text("scope", eDumpFailure_Scope) && d.URLEntry() && d.Text("query", eDumpFailure_Query);
    case eSLPFunction_ServiceAck:
        return d.Number16("code");
    case eSLPFunction_AttributeRequest:
        return d.Text("previous responder", eDumpFailure_PreviousResponders) &&
               d.Text("URL type", eDumpFailure_Service) && d.Text("scope", eDumpFailure_Scope) &&
               d.Text("attrs", eDumpFailure_Query) && d.Text("SPI", eDumpFailure_SPI);
    case eSLPFunction_AttributeReply:
        return d.Number16("code") && d.Text("attrs", eDumpFailure_Query) && d.AuthBlocks("auth blocks");
    case eSLPFunction_DAAdvert:
        return d.Number16("code") && d.Number32("bootstamp") && d.Text("URL", eDumpFailure_Service) &&
               d.Text("scope", eDumpFailure_Scope) && d.Text("attrs", eDumpFailure_Query) &&
               d.Text("SPI", eDumpFailure_SPI) && d.AuthBlocks("auth blocks");
    case eSLPFunction_ServiceTypeRequest: {
        if (!d.Text("previous responder", eDumpFailure_PreviousResponders)) {
            return false;
        }
        // A naming-authority length of 0xFFFF means "all" and has no text.
        WORD length = 0;
        // Text cannot be used for this field: it would take 0xFFFF as a length of 65535 bytes.
        if (!d.In().U16BE(&length)) {
            return d.Fail(eDumpFailure_Service);
        }
        if (length == 0xFFFF) {
            d.Line("\t\tNA: (all)\n");
        } else {
            const BYTE* text = nullptr;
            if (!d.In().Bytes(length, &text)) {
                return d.Fail(eDumpFailure_Service);
            }
            d.Line(FormatA("\t\tNA: %s\n", Printable(text, length).c_str()));
        }
        return d.Text("scope", eDumpFailure_Scope);
    }
    case eSLPFunction_ServiceTypeReply:
        return d.Number16("error code") && d.Text("service types", eDumpFailure_Service);
    case eSLPFunction_SAAdvert:
        return d.Text("URL", eDumpFailure_Service) && d.Text("scope", eDumpFailure_Scope) &&
               d.Text("attrs", eDumpFailure_Query) && d.AuthBlocks("auth blocks");
    default:
        return false;
    }
}

const char* TitleOf(BYTE function) {
    static constexpr const char* kTitles[] = {
        "\tSLP Service Request:\n",   "\tSLP Service Reply:\n",      "\tSLP Service Register:\n",
        "\tSLP Service Deregister:\n", "\tSLP Service Ack:\n",        "\tSLP Attribute Request:\n",
        "\tSLP Attribute Reply:\n",   "\tSLP DAAdvert:\n",           "\tSLP Service Type Request:\n",
        "\tSLP Service Type Reply:\n", "\tSLP SAAdvert:\n",
    };
    // Function numbers start at 1 and the titles follow their order, so 1 gives the request and 11
    // the SAAdvert. There is no range check here; DescribeSLPPacket has to reject other values
    // first.
    return kTitles[function - 1];
}

void AppendDump(std::vector<std::string>* lines, const BYTE* data, std::size_t length) {
    for (std::string& row : SLPHexDump(data, length)) {
        lines->push_back(std::move(row));
    }
}

}  // namespace

// Gives two rows for every 32 bytes, the hex values and then the characters. 40 bytes make four
// rows, for 32 and 8 bytes; empty input makes none.
std::vector<std::string> SLPHexDump(const BYTE* data, std::size_t length) {
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < length; at += kDumpRow) {
        const std::size_t count = length - at < kDumpRow ? length - at : kDumpRow;
        std::string hex;
        for (std::size_t i = 0; i < count; ++i) {
            hex += FormatA("0x%02X ", data[at + i]);
        }
        rows.push_back(hex + "\n");
        rows.push_back(Printable(data + at, count) + "\n");
    }
    return rows;
}

std::vector<std::string> DescribeSLPPacket(const BYTE* data, std::size_t length) {
    std::vector<std::string> lines;
    constexpr std::size_t kShortest = 16;  // a header and an empty language tag's length
    // This test has to come first, because the code below reads bytes 0 to 11 directly, without
    // the reader's bounds.
    if (length < kShortest) {
        lines.push_back(FormatA("\tSLP packet length less than expected (got %lu), remaining packet data follows:\n",
                                static_cast<unsigned long>(length)));
        AppendDump(&lines, data, length);
        return lines;
    }
    if (data[0] != kSLPVersion) {
        lines.push_back(FormatA("\tSLP packet doesn't match version (got %d), remaining packet data follows:\n",
                                static_cast<int>(data[0])));
        AppendDump(&lines, data, length);
        return lines;
    }
    const BYTE function = data[1];
    if (function < eSLPFunction_ServiceRequest || function > eSLPFunction_SAAdvert) {
        lines.push_back(FormatA("\tunrecognized SLP function (got %d), remaining packet data follows:\n",
                                static_cast<int>(function)));
        AppendDump(&lines, data, length);
        return lines;
    }
    // The length field is 24 bits, high byte first: 00 01 2C gives 0 << 16 | 0x012C = 300.
    const DWORD stated = (static_cast<DWORD>(data[2]) << 16) | bytes::LoadU16BE(data + 3);
    lines.push_back(TitleOf(function));
    lines.push_back(FormatA("\t\tlength: %lu, flags: 0x%04X, XID: %u\n", static_cast<unsigned long>(stated),
                            static_cast<unsigned>(bytes::LoadU16BE(data + 5)),
                            static_cast<unsigned>(bytes::LoadU16BE(data + 10))));
    // Read no further than the message says it is, nor past what came.
    const std::size_t end = stated < length ? (stated < kSLPHeaderSize - 2 ? kSLPHeaderSize - 2 : stated) : length;
    // With 100 bytes received, a stated length of 40 ends the decoding at 40 and one of 200 at
    // 100. A stated length too small even for the header is raised to the offset sought below, so
    // the language field then fails with nothing left to dump.
    Decoder d(data, end, &lines);
    // The last two bytes of the header are the language tag's length, which Text reads together
    // with the tag.
    d.In().Seek(kSLPHeaderSize - 2);
    if (!d.Text("language", eDumpFailure_Language)) {
        return lines;
    }
    // The result is not needed, since a failed field has already written its lines.
    DecodeBody(function, d);
    return lines;
}
