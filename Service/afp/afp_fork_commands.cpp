// The session's table of open forks and the AFP commands on an open fork:
// FPOpenFork, FPRead(Ext), FPWrite(Ext) (from the DSIWrite path),
// FPByteRangeLock(Ext), FPCloseFork, FPGetForkParms, FPSetForkParms,
// FPFlushFork and FPSyncFork. The I/O itself is the fork layer's
// (afp_fork); these handlers read the requests within their length, keep
// the reference numbers and build the replies.
//
// Reference numbers: slot i of mOpenForks holds the fork numbered i + 256;
// an empty slot is reused lowest first and the table never shrinks while
// the session lives. Numbers below 256 or past the table find nothing
// (afpParmErr). Table operations run under mOpenForkListLock; the commands
// run under m_handling_command_lock, which is taken first.
//
// Flushing: FPFlushFork and FPSyncFork make the fork's data durable (the
// fork layer's flush reaches the disk), which backup clients rely on.
//
// Reads: the fork plans a read (its length, the quantum, the end of the
// fork) before any byte moves; a long plain read of a data fork is then
// sent straight from the file, any other is read into the buffer its reply
// goes out from (afp_read_replies.cpp).
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_connection_limits.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/catalog/afp_fork.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/volumes/afp_volume.h"
#include "platform/nt_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr WORD kFirstForkRefNum = 256;
constexpr WORD kLastForkRefNum = 0x7FFF;
constexpr BYTE kOpenFork_ResourceFlag = 0x80;
constexpr BYTE kWrite_FromEndFlag = 0x80;
constexpr BYTE kLock_UnlockFlag = 0x01;
constexpr BYTE kLock_FromEndFlag = 0x80;

// FPSetForkParms may name the fork lengths only.
constexpr WORD kSetForkParmsForbiddenBits = 0xB1FF;
constexpr WORD kForkBit_DataLength = 0x0200;
constexpr WORD kForkBit_ResourceLength = 0x0400;
constexpr WORD kForkBit_ExtDataLength = 0x0800;
constexpr WORD kForkBit_ExtResourceLength = 0x4000;

// The length bits a fork of the given kind cannot tell: a resource fork
// has no data-fork length, nor a data fork a resource-fork length.
WORD OtherForkLengthBits(bool resourceFork) {
    return resourceFork ? (kForkBit_DataLength | kForkBit_ExtDataLength)
                        : (kForkBit_ResourceLength | kForkBit_ExtResourceLength);
}

// Reads of at least this many bytes of a data fork, with no newline mask,
// are sent straight from the file. Measured with the transfer benchmark
// (one session, pipelined reads from the page cache): the two ways are
// even at 16 KiB, sending from the file is ahead by a tenth at 32 KiB and
// by nearly half at 64 KiB.
constexpr DWORD kTransmitReadLeast = 32 * 1024;

// The most forks one session holds open. Each takes descriptors of the
// process (the item, its data, its folder), which every session shares: a
// Mac keeps a few dozen open at most, so a session past this is refused
// (afpTooManyFilesOpen) before it can starve the others.
constexpr std::size_t kMaxOpenForksPerSession = 1024;


}  // namespace

// ---------------------------------------------------------------------------
// The table

WORD afp_session::add_open_fork(afp_fork* fork) {
    ST_CRITICAL_SECTION(lock, &mOpenForkListLock);
    for (std::size_t slot = 0; slot < mOpenForks.size(); ++slot) {
        if (mOpenForks[slot] == nullptr) {
            mOpenForks[slot] = fork;
            return static_cast<WORD>(slot + kFirstForkRefNum);
        }
    }
    if (mOpenForks.size() + kFirstForkRefNum > kLastForkRefNum) {
        return 0;  // no reference number left
    }
    mOpenForks.push_back(fork);
    return static_cast<WORD>(mOpenForks.size() - 1 + kFirstForkRefNum);
}

afp_fork* afp_session::find_fork_by_refnum(WORD refNum) {
    if (refNum < kFirstForkRefNum) {
        return nullptr;
    }
    ST_CRITICAL_SECTION(lock, &mOpenForkListLock);
    ASSERT_LOG((mOpenForks.size() + kFirstForkRefNum) <= kLastForkRefNum);
    const std::size_t slot = refNum - kFirstForkRefNum;
    return slot < mOpenForks.size() ? mOpenForks[slot] : nullptr;
}

void afp_session::close_open_fork(WORD refNum) {
    afp_fork* fork = nullptr;
    {
        ST_CRITICAL_SECTION(lock, &mOpenForkListLock);
        const std::size_t slot = refNum - kFirstForkRefNum;
        if (refNum < kFirstForkRefNum || slot >= mOpenForks.size()) {
            return;
        }
        fork = mOpenForks[slot];
        mOpenForks[slot] = nullptr;
    }
    if (fork != nullptr) {
        fork->Close();
        delete fork;
        DecrementForkCount();
    }
}

void afp_session::CloseAllOpenForks() {
    std::vector<afp_fork*> forks;
    {
        ST_CRITICAL_SECTION(lock, &mOpenForkListLock);
        for (afp_fork*& fork : mOpenForks) {
            if (fork != nullptr) {
                forks.push_back(fork);
                fork = nullptr;
            }
        }
    }
    for (afp_fork* fork : forks) {
        fork->Close();
        delete fork;
        DecrementForkCount();
    }
}

// ---------------------------------------------------------------------------
// FPOpenFork

void afp_session::do_afp_openfork(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& reader = command.In();
    WORD bitmap = 0;
    WORD accessMode = 0;
    BYTE pathType = 0;
    if (!command.Fields(command.ReadVolumeAndFolder() && reader.U16BE(&bitmap) && reader.U16BE(&accessMode))) {
        return;
    }
    const BYTE flag = command.Flag();
    const WORD volumeID = command.VolumeID();
    const DWORD directoryID = command.DirectoryID();
    AFPResult result = afpNoErr;
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        return;
    }
    if ((accessMode & kForkAccess_Write) != 0 && volume->IsReadOnly()) {
        send_reply_and_free_request(request, 0, afpVolLocked);
        return;
    }
    WString name;
    if (!reader.U8(&pathType) || !GetAFPName(pathType, reader, name, eAFPNameField_Path)) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    const bool resourceFork = (flag & kOpenFork_ResourceFlag) != 0;
    QVLOG(BasicFileIO, Debug,
          "\t(0x%08lx) afp_session::do_afp_openfork() request to open %s fork (vol = %d, dir = %ld, name = '%s')\n",
          static_cast<unsigned long>(mSessionID), resourceFork ? "RESOURCE" : "DATA", static_cast<int>(volumeID),
          static_cast<long>(directoryID), Utf16ToUtf8(name).c_str());

    std::size_t openForks = 0;
    {
        ST_CRITICAL_SECTION(lock, &mOpenForkListLock);
        openForks = static_cast<std::size_t>(std::count_if(mOpenForks.begin(), mOpenForks.end(),
                                                           [](const afp_fork* open) { return open != nullptr; }));
    }
    if (openForks >= kMaxOpenForksPerSession) {
        QVLOG(BasicFileIO, Warn, "\t(0x%08lx) afp_session::do_afp_openfork() %zu forks open already, from %s\n",
              static_cast<unsigned long>(mSessionID), kMaxOpenForksPerSession, mClientAddressText.c_str());
        send_reply_and_free_request(request, 0, afpTooManyFilesOpen);
        return;
    }
    if (DescriptorsLeft() < kForkDescriptorReserve) {
        QVLOG(BasicFileIO, Warn,
              "\t(0x%08lx) afp_session::do_afp_openfork() refused: the server keeps its last %lu descriptors for new "
              "connections and its own files (%zu forks of this session open, from %s)\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(kForkDescriptorReserve), openForks,
              mClientAddressText.c_str());
        send_reply_and_free_request(request, 0, afpTooManyFilesOpen);
        return;
    }
    afp_catalog_session catalogSession(*this);
    std::unique_ptr<afp_fork> fork = afp_fork::open_fork(&catalogSession, volume, static_cast<LONG>(directoryID), name,
                                                         resourceFork, accessMode, &result);
    WORD refNum = 0;
    if (fork != nullptr) {
        refNum = add_open_fork(fork.get());
        if (refNum == 0) {
            fork->Close();
            fork.reset();
            result = afpTooManyFilesOpen;
        } else {
            fork.release();  // the table owns it
            IncrementForkCount();
            result = afpNoErr;
        }
    } else if (result == afpNoErr) {
        result = afpTooManyFilesOpen;
    }
    if (result != afpNoErr && result != afpDenyConflict) {
        send_reply_and_free_request(request, 0, result);
        return;
    }
    // The reply: the bitmap, the reference number (0 after a deny
    // conflict), the file's parameters.
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U16BE(bitmap);
    out.U16BE(refNum);
    const AFPResult params =
        volume->GetFileForkOrDirParams(&catalogSession, static_cast<LONG>(directoryID), name, out, bitmap);
    if (params == afpObjectNotFound && result == afpDenyConflict) {
        reply.clear();
    } else if (params != afpNoErr && result == afpNoErr) {
        // The fork is open but its parameters cannot be told: the client
        // gets the error and the fork is closed again.
        close_open_fork(refNum);
        reply.clear();
        result = params;
    }
    if (reply.size() > kDSIMaxRequestPayload) {
        reply.clear();
        result = afpMiscErr;
    }
    if (!reply.empty()) {
        std::memcpy(request->Payload(), reply.data(), reply.size());
    }
    send_reply_and_free_request(request, static_cast<DWORD>(reply.size()), result);
}

// ---------------------------------------------------------------------------
// FPRead and FPReadExt

bool afp_session::send_data_reply(DSIRequest* request, const std::vector<BYTE>& data, AFPResult result) {
    const DWORD length = static_cast<DWORD>(data.size());
    if (length <= kDSIMaxRequestPayload) {
        if (length != 0) {
            std::memcpy(request->Payload(), data.data(), length);
        }
        return send_reply_and_free_request(request, length, result);
    }
    // Larger replies go out from an I/O buffer beside the record.
    BYTE* buffer = GetDSIIOBuffer(length);
    std::memcpy(buffer + kDSIIOBufferHeaderSize, data.data(), length);
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        request->mIOBuffer = nullptr;
    }
    AttachDSIIOBuffer(request, buffer, length);
    request->mData[0] = kDSIFlag_Reply;
    bytes::StoreU32BE(request->mData + 4, static_cast<DWORD>(result));
    bytes::StoreU32BE(request->mData + 8, length);
    bytes::StoreU32BE(request->mData + 12, length);
    if (!internal_send(request, length)) {
        FreeDSIRequest(request);
        post_shutdown_session(eDisconnect_ClientShutdown, false);
        return false;
    }
    return true;
}

bool afp_session::ParseReadRequest(DSIRequest* request, bool extended, DSIReadFields* read) {
    bytes::Reader reader = RequestReader(request);
    read->mRefNum = 0;
    read->mOffset = 0;
    read->mCount = 0;
    read->mNewlineMask = 0;
    read->mNewlineChar = 0;
    bool ok = reader.Seek(2) && reader.U16BE(&read->mRefNum);
    if (ok && extended) {
        UINT64 rawOffset = 0;
        ok = reader.U64BE(&rawOffset) && reader.U64BE(&read->mCount);
        read->mOffset = static_cast<INT64>(rawOffset);
        // The count's upper half must be 0.
        return ok && (read->mCount >> 32) == 0;
    }
    LONG offset32 = 0;
    LONG count32 = 0;
    ok = ok && reader.I32BE(&offset32) && reader.I32BE(&count32) && reader.U8(&read->mNewlineMask) &&
         reader.U8(&read->mNewlineChar);
    read->mOffset = offset32;
    read->mCount = static_cast<UINT64>(count32 < 0 ? 0 : count32);
    return ok && count32 >= 0;
}

bool afp_session::plan_read_on_shard(DSIRequest* request) {
    DSIReadFields& read = request->mRead;
    afp_fork* fork = read.mValid && read.mNewlineMask == 0 ? find_fork_by_refnum(read.mRefNum) : nullptr;
    fork_read_plan plan;
    if (fork == nullptr || !may_transmit_fork(fork) || fork->PeekRead(read.mOffset, read.mCount, &plan) != afpNoErr ||
        plan.mCount < kTransmitReadLeast || !IsFileRangeInMemory(fork->GetHandle(), plan.mStart, plan.mCount)) {
        return false;
    }
    // The handler runs next, under the same command lock: the plan holds.
    read.mPlanned = true;
    read.mPlanStart = plan.mStart;
    read.mPlanCount = plan.mCount;
    read.mPlanReachesEnd = plan.mReachesEnd;
    return true;
}

void afp_session::do_afp_read(DSIRequest* request, bool extended) {
    // Parsed already when the connection asked where the read runs.
    DSIReadFields& read = request->mRead;
    if (!read.mParsed) {
        read.mParsed = true;
        read.mValid = ParseReadRequest(request, extended, &read);
    }
    const bool ok = read.mValid;
    QVLOG(BasicFileIO, Debug, extended ? "\t(0x%08lx) afp_session::do_afp_readext() fork ref is %hd\n"
                                       : "\t(0x%08lx) afp_session::do_afp_read() fork ref is %hd\n",
          static_cast<unsigned long>(mSessionID), static_cast<short>(read.mRefNum));
    afp_command_prologue command(*this, request);
    afp_fork* fork = command.OpenFork(ok, read.mRefNum);
    if (fork == nullptr) {
        return;
    }
    const BYTE newlineMask = read.mNewlineMask;
    const BYTE newlineChar = read.mNewlineChar;
    fork_read_plan plan;
    AFPResult result = afpNoErr;
    if (read.mPlanned) {
        // Planned on the shard, where a growth the volume kept was left as
        // it was: it becomes real now, as planning the read makes it.
        plan.mStart = read.mPlanStart;
        plan.mCount = read.mPlanCount;
        plan.mReachesEnd = read.mPlanReachesEnd;
        fork->GetForkLength(true);
    } else {
        result = fork->PlanRead(read.mOffset, read.mCount, &plan);
    }
    if (result != afpNoErr || plan.mCount == 0) {
        send_reply_and_free_request(request, 0, result);
        return;
    }
    // A long plain read of a data fork goes from the file to the socket.
    if (newlineMask == 0 && plan.mCount >= kTransmitReadLeast) {
        AFPResult refused = afpNoErr;
        if (transmit_fork_reply(request, fork, plan, &refused)) {
            return;
        }
        if (refused != afpNoErr) {
            send_reply_and_free_request(request, 0, refused);
            return;
        }
    }
    // Otherwise the fork reads into the buffer the reply goes out from.
    BYTE* buffer = request->Payload();
    if (plan.mCount > kDSIMaxRequestPayload) {
        if (request->mIOBuffer != nullptr) {
            FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
            request->mIOBuffer = nullptr;
        }
        // A whole quantum, so that the buffer comes from the pool.
        const DWORD size = std::max(plan.mCount, GetForkServerQuantum());
        AttachDSIIOBuffer(request, GetDSIIOBuffer(size), size);
        buffer = request->IOData();
    }
    DWORD replyCount = 0;
    result = fork->ReadInto(plan, newlineMask, newlineChar, buffer, &replyCount);
    send_read_reply(request, replyCount, result);
}

// ---------------------------------------------------------------------------
// FPWrite and FPWriteExt (DSIWrite)

void afp_session::do_afp_write(DSIRequest* request, bool extended) {
    const DWORD commandLength = request->mHeader.mErrorCodeOrWriteOffset;
    afp_command_prologue command(*this, request, commandLength);
    bytes::Reader& reader = command.In();
    const BYTE flag = command.Flag();
    INT64 offset = 0;
    UINT64 count = 0;
    bool ok = command.ReadForkRefNum();
    if (ok && extended) {
        UINT64 rawOffset = 0;
        ok = reader.U64BE(&rawOffset) && reader.U64BE(&count) && (count >> 32) == 0;
        offset = static_cast<INT64>(rawOffset);
    } else if (ok) {
        LONG offset32 = 0;
        LONG count32 = 0;
        ok = reader.I32BE(&offset32) && reader.I32BE(&count32) && count32 >= 0;
        offset = offset32;
        count = static_cast<UINT64>(count32 < 0 ? 0 : count32);
    }
    afp_fork* fork = command.OpenFork(ok);
    if (fork == nullptr) {
        return;
    }
    const DWORD dataLength = request->mHeader.mTotalDataLength - commandLength;
    if (request->mWriteInSocket > 0) {
        if (!fork->IsResourceFork() && may_take_writes_from_socket()) {
            write_fork_from_socket(request, fork, offset, count, (flag & kWrite_FromEndFlag) != 0, extended);
            return;
        }
        // A stream is written through memory.
        if (!take_write_data_into_buffer(request)) {
            return;
        }
    }
    const BYTE* data = request->IOData();
    if (data == nullptr && dataLength != 0) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    // The 32-bit form answers with a signed 32-bit end: a write that would
    // pass it is refused before the file changes, never wrapped round.
    const bool fromEnd = (flag & kWrite_FromEndFlag) != 0;
    if (!extended) {
        const INT64 base = fromEnd ? static_cast<INT64>(fork->GetForkLength(false)) : 0;
        if (base + offset + static_cast<INT64>(count) > 0x7FFFFFFF) {
            send_reply_and_free_request(request, 0, afpMiscErr);
            return;
        }
    }
    UINT64 end = 0;
    const AFPResult result = fork->DoWrite(offset, count, data, dataLength, fromEnd, &end);
    if (result != afpNoErr) {
        send_reply_and_free_request(request, 0, result);
        return;
    }
    BYTE* reply = request->Payload();
    if (extended) {
        bytes::StoreU64BE(reply, end);
    } else {
        bytes::StoreU32BE(reply, static_cast<DWORD>(end));
    }
    send_reply_and_free_request(request, extended ? 8 : 4, afpNoErr);
}

bool afp_session::take_write_data_into_buffer(DSIRequest* request) {
    const DWORD length = request->mWriteHave + request->mWriteInSocket;
    BYTE* buffer = GetDSIIOBuffer(length);
    std::memcpy(buffer + kDSIIOBufferHeaderSize, request->WriteHead(), request->mWriteHave);
    const bool received = mConnection.receive_direct_write_into(buffer + kDSIIOBufferHeaderSize + request->mWriteHave);
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
    }
    AttachDSIIOBuffer(request, buffer, length);
    request->mWriteHave = length;
    request->mWriteInSocket = 0;
    if (!received) {
        FreeDSIRequest(request);
        return false;
    }
    return true;
}

void afp_session::write_fork_from_socket(DSIRequest* request, afp_fork* fork, INT64 offset, UINT64 count,
                                         bool fromEnd, bool extended) {
    const DWORD rest = request->mWriteInSocket;
    request->mWriteInSocket = 0;
    UINT64 end = 0;
    bool taken = false;
    // A write refused before its data was taken leaves the data in the
    // socket: the connection drops it after the command.
    const AFPResult result = fork->DoWriteReceived(
        offset, count, request->WriteHead(), request->mWriteHave, rest, fromEnd,
        [this](HANDLE file, UINT64 at, DWORD* written) { return mConnection.receive_direct_write(file, at, written); },
        &end, &taken);
    if (result != afpNoErr) {
        send_reply_and_free_request(request, 0, result);
        return;
    }
    BYTE* reply = request->Payload();
    if (extended) {
        bytes::StoreU64BE(reply, end);
    } else {
        bytes::StoreU32BE(reply, static_cast<DWORD>(end));
    }
    send_reply_and_free_request(request, extended ? 8 : 4, afpNoErr);
}

// ---------------------------------------------------------------------------
// FPByteRangeLock and FPByteRangeLockExt

void afp_session::do_afp_byterangelock(DSIRequest* request, bool extended) {
    afp_command_prologue command(*this, request);
    bytes::Reader& reader = command.In();
    const BYTE flags = command.Flag();
    INT64 offset = 0;
    UINT64 length = 0;
    bool ok = command.ReadForkRefNum();
    const WORD refNum = command.ForkRefNum();
    if (ok && extended) {
        UINT64 rawOffset = 0;
        UINT64 rawLength = 0;
        ok = reader.U64BE(&rawOffset) && reader.U64BE(&rawLength);
        offset = static_cast<INT64>(rawOffset);
        // -1 locks to the end of any fork; other negative lengths are none.
        ok = ok && (static_cast<INT64>(rawLength) >= 0 || rawLength == ~0ULL);
        length = rawLength;
    } else if (ok) {
        LONG offset32 = 0;
        LONG length32 = 0;
        ok = reader.I32BE(&offset32) && reader.I32BE(&length32) && (length32 >= 0 || length32 == -1);
        offset = offset32;
        length = length32 == -1 ? ~0ULL : static_cast<UINT64>(length32 < 0 ? 0 : length32);
    }
    const bool unlock = (flags & kLock_UnlockFlag) != 0;
    const bool fromEnd = (flags & kLock_FromEndFlag) != 0;
    QVLOG(BasicFileIO, Debug,
          "\t(0x%08lx) afp_session::do_afp_byterangelock() fork ref is %hd, offset = %lld, length = %llu%s%s\n",
          static_cast<unsigned long>(mSessionID), static_cast<short>(refNum), static_cast<long long>(offset),
          static_cast<unsigned long long>(length), fromEnd ? ", FROM END" : "", unlock ? ", UNLOCK" : "");
    afp_fork* fork = command.OpenFork(ok && length != 0);
    if (fork == nullptr) {
        return;
    }
    UINT64 firstByte = 0;
    const AFPResult result = fork->ByteRangeLockExt(offset, length, fromEnd, unlock, &firstByte);
    if (result != afpNoErr) {
        send_reply_and_free_request(request, 0, result);
        return;
    }
    if (extended) {
        bytes::StoreU64BE(request->Payload(), firstByte);
    } else {
        bytes::StoreU32BE(request->Payload(), static_cast<DWORD>(firstByte));
    }
    send_reply_and_free_request(request, extended ? 8 : 4, afpNoErr);
}

// ---------------------------------------------------------------------------
// FPCloseFork, FPGetForkParms, FPSetForkParms, FPFlushFork, FPSyncFork

void afp_session::do_afp_closefork(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    const bool ok = command.ReadForkRefNum();
    const WORD refNum = command.ForkRefNum();
    QVLOG(BasicFileIO, Debug, "\t(0x%08lx) afp_session::do_afp_closefork() fork ref is %hd\n",
          static_cast<unsigned long>(mSessionID), static_cast<short>(refNum));
    if (command.OpenFork(ok) == nullptr) {
        return;
    }
    close_open_fork(refNum);
    send_reply_and_free_request(request, 0, afpNoErr);
}

void afp_session::do_afp_getforkparms(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& reader = command.In();
    WORD bitmap = 0;
    const bool ok = command.ReadForkRefNum() && reader.U16BE(&bitmap);
    const WORD refNum = command.ForkRefNum();
    QVLOG(BasicFileIO, Debug, "\t(0x%08lx) afp_session::do_afp_getforkparms() fork ref is %hd\n",
          static_cast<unsigned long>(mSessionID), static_cast<short>(refNum));
    afp_fork* fork = command.OpenFork(ok);
    if (fork == nullptr) {
        return;
    }
    if ((bitmap & OtherForkLengthBits(fork->IsResourceFork())) != 0) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    afp_catalog_session catalogSession(*this);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U16BE(bitmap);
    AFPResult result = fork->GetForkParms(&catalogSession, out, bitmap);
    if (result != afpNoErr || reply.size() > kDSIMaxRequestPayload) {
        reply.clear();
        result = result != afpNoErr ? result : afpMiscErr;
    }
    send_data_reply(request, reply, result);
}

void afp_session::do_afp_setforkparms(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& reader = command.In();
    WORD bitmap = 0;
    const bool ok = command.ReadForkRefNum() && reader.U16BE(&bitmap);
    const WORD refNum = command.ForkRefNum();
    QVLOG(BasicFileIO, Debug, "\t(0x%08lx) afp_session::do_afp_setforkparms() fork ref is %hd\n",
          static_cast<unsigned long>(mSessionID), static_cast<short>(refNum));
    afp_fork* fork = command.OpenFork(ok);
    if (fork == nullptr) {
        return;
    }
    if ((bitmap & kSetForkParmsForbiddenBits) != 0) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    AFPResult result = afpNoErr;
    struct LengthBit {
        WORD mBit;
        bool mResource;
        bool mWide;
    };
    const LengthBit order[] = {{kForkBit_ResourceLength, true, false},
                               {kForkBit_DataLength, false, false},
                               {kForkBit_ExtResourceLength, true, true},
                               {kForkBit_ExtDataLength, false, true}};
    for (const LengthBit& bit : order) {
        if ((bitmap & bit.mBit) == 0) {
            continue;
        }
        if (bit.mResource != fork->IsResourceFork()) {
            result = afpBitmapErr;
            break;
        }
        UINT64 length = 0;
        DWORD length32 = 0;
        if (bit.mWide ? !reader.U64BE(&length) : !reader.U32BE(&length32)) {
            result = afpParmErr;
            break;
        }
        if (!bit.mWide) {
            length = length32;
            QVLOG(BasicFileIO, Debug, "\t(0x%08lx) afp_session::do_afp_setforkparms() fork length is %lu\n",
                  static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(length32));
        } else {
            QVLOG(BasicFileIO, Debug, "\t(0x%08lx) afp_session::do_afp_setforkparms() fork length is %llu\n",
                  static_cast<unsigned long>(mSessionID), static_cast<unsigned long long>(length));
        }
        if (static_cast<INT64>(length) < 0) {
            result = afpParmErr;
            break;
        }
        result = fork->SetForkLength(length);
    }
    send_reply_and_free_request(request, 0, result);
}

void afp_session::do_afp_forkflush(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    const bool ok = command.ReadForkRefNum();
    const WORD refNum = command.ForkRefNum();
    QVLOG(BasicFileIO, Debug, "\t(0x%08lx) afp_session::do_afp_forkflush() fork ref is %hd\n",
          static_cast<unsigned long>(mSessionID), static_cast<short>(refNum));
    afp_fork* fork = command.OpenFork(ok);
    if (fork == nullptr) {
        return;
    }
    // The data reach the disk before the client hears they are safe.
    send_reply_and_free_request(request, 0, fork->Flush());
}
