// The recorder's readers of client bytes on any input: the first byte picks
// the DSI command (a command or a write) and the reply's result, the rest is
// the request's payload and, again, the reply's. A session's recorder takes
// the request and the reply as the session would hand them over and writes
// the record into a buffer; the class data is read back from that record.
// Nothing may read outside the input, and a record never outgrows its
// limits.
#include "Service/afp/recorder/DSIDumper.h"
#include "Service/afp/recorder/afp_command_record.h"
#include "Service/afp/recorder/nps_async_file.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<BYTE> Packet(BYTE flags, BYTE command, DWORD errorOrOffset, const BYTE* payload, std::size_t size,
                         DWORD total) {
    std::vector<BYTE> bytes(16 + size);
    bytes[0] = flags;
    bytes[1] = command;
    bytes::StoreU16BE(bytes.data() + 2, 1);
    bytes::StoreU32BE(bytes.data() + 4, errorOrOffset);
    bytes::StoreU32BE(bytes.data() + 8, total);
    if (size > 0) {
        std::memcpy(bytes.data() + 16, payload, size);
    }
    return bytes;
}

DSIMessage View(const std::vector<BYTE>& packet) {
    DSIMessage message;
    message.mHeader = packet.data();
    message.mPayload = packet.data() + 16;
    message.mPayloadLength = static_cast<DWORD>(packet.size() - 16);
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const BYTE selector = data[0];
    const BYTE* payload = data + 1;
    const std::size_t length = size - 1;
    const BYTE dsiCommand = (selector & 1) != 0 ? 6 : 2;
    const DWORD result = (selector & 2) != 0 ? static_cast<DWORD>(-5019) : 0;

    nps::AsyncFile file;  // never opened: the buffer stays in memory
    nps::AsyncFileWriter* writer = file.GetWriter();
    {
        DSIDumper dumper(0x10000 + selector, 0, 0, 0, 0);
        dumper.Start(writer);
        DWORD count = 0;
        const std::vector<BYTE> request = Packet(0, dsiCommand, static_cast<DWORD>(length), payload, length,
                                                 static_cast<DWORD>(length) + (selector & 0xF0) * 0x1000u);
        dumper.RecordCommand(View(request), true, 1700000000, 0, &count);
        const std::vector<BYTE> reply = Packet(1, dsiCommand, result, payload, length, static_cast<DWORD>(length));
        dumper.RecordCommand(View(reply), false, 1700000000, 5, &count);
        dumper.Stop();
    }

    // The class data read back from a record made directly.
    if (length >= 1) {
        CAFPCommand* record = CreateAFPCommandRecord(payload[0]);
        const std::vector<BYTE> request = Packet(0, 2, 0, payload, length, static_cast<DWORD>(length));
        const std::vector<BYTE> reply = Packet(1, 2, result, payload, length, static_cast<DWORD>(length));
        record->mCommand = payload[0];
        record->ParseRequest(View(request));
        record->ParseReply(View(reply));
        nps::AsyncFile scratch;
        nps::AsyncFileWriter* extra = scratch.GetWriter();
        extra->BeginRecord();
        record->WriteExtra(*extra);
        extra->EndRecord();
        if (extra->GetBufferedBytes() > 2 + 4 + 2 + kNPSMaxForkNameLength + 2) {
            __builtin_trap();
        }
        CAFPCommand* back = CreateAFPCommandRecord(payload[0]);
        back->mCommand = payload[0];
        back->mResult = record->mResult;
        bytes::Reader stream(payload, length);
        back->ReadExtra(stream);
        delete back;
        delete record;
        scratch.ReleaseWriter(extra);
    }
    file.ReleaseWriter(writer);
    return 0;
}
