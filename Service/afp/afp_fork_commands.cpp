// The session's table of open forks and the AFP commands on an open fork:
// FPOpenFork, FPRead(Ext), FPWrite(Ext) (from the DSIWrite path),
// FPByteRangeLock(Ext), FPCloseFork, FPGetForkParms, FPSetForkParms,
// FPFlushFork and FPSyncFork. The I/O itself is the fork layer's
// (afp_fork); these handlers read the requests within their length, keep
// the reference numbers and build the replies.
//
// Reference numbers are the fork table's (afp_fork_table.h): numbers below
// 256 or past the table find nothing (afpParmErr). The commands run under
// m_handling_command_lock, which is taken before the table's lock.
//
// Flushing: FPFlushFork and FPSyncFork make the fork's data durable (the
// fork layer's flush reaches the disk), which backup clients rely on.
//
// Reads: afp_read_replies.h.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_backup_growth.h"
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

// Top bit of the flag byte FPOpenFork carries: 0x80 selects the resource fork, and a byte without
// it the data fork.
constexpr BYTE kOpenFork_ResourceFlag = 0x80;
// The two lock flags are tested separately, so they combine: 0x81 is an unlock whose offset counts
// from the end of the fork.
constexpr BYTE kLock_UnlockFlag = 0x01;
constexpr BYTE kLock_FromEndFlag = 0x80;

// FPSetForkParms may name the fork lengths only.
constexpr WORD kSetForkParmsForbiddenBits = 0xB1FF;
// The four length bits add up to 0x4E00, exactly the bits kSetForkParmsForbiddenBits leaves clear.
// A new length bit needs a change in both places. The Ext pair stands for 8-byte lengths, the
// other two for 4-byte ones.
constexpr WORD kForkBit_DataLength = 0x0200;
constexpr WORD kForkBit_ResourceLength = 0x0400;
constexpr WORD kForkBit_ExtDataLength = 0x0800;
constexpr WORD kForkBit_ExtResourceLength = 0x4000;

// The length bits a fork of the given kind cannot tell: a resource fork
// has no data-fork length, nor a data fork a resource-fork length.
WORD OtherForkLengthBits(bool resourceFork) {
    // Gives 0x0A00 for a resource fork and 0x4400 for a data fork.
    return resourceFork ? (kForkBit_DataLength | kForkBit_ExtDataLength)
                        : (kForkBit_ResourceLength | kForkBit_ExtResourceLength);
}

}  // namespace

// ---------------------------------------------------------------------------
// The table

void afp_session::close_open_fork(WORD refNum) {
    // The fork leaves the table first, so its number finds nothing while it is closed and deleted.
    // A number without a fork changes nothing, and the count drops only for a fork that was really
    // removed, which matches the IncrementForkCount in do_afp_openfork.
    if (afp_fork* fork = mOpenForks.Remove(refNum)) {
        fork->Close();
        delete fork;
        DecrementForkCount();
    }
}

void afp_session::CloseAllOpenForks() {
    // RemoveAll empties the table in one step and hands over the forks. Each then gets the same
    // close, delete and count decrement as in close_open_fork.
    for (afp_fork* fork : mOpenForks.RemoveAll()) {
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
    // Fields are read in the order they lie in the request: volume and folder, bitmap, access
    // mode, and further down the path type and name. The && chain stops at the first short read.
    // On failure the handler returns without sending a reply itself.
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
    // Only the write bit is refused on a read-only volume; an open without it goes on. This comes
    // before the name is parsed, so a request wrong in both ways gets afpVolLocked.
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

    // Both limits are checked before anything is opened, so a refusal here has no fork to undo.
    if (mOpenForks.IsFull()) {
        QVLOG(BasicFileIO, Warn, "\t(0x%08lx) afp_session::do_afp_openfork() %zu forks open already, from %s\n",
              static_cast<unsigned long>(mSessionID), afp_fork_table::kMaxOpenForks, mClientAddressText.c_str());
        send_reply_and_free_request(request, 0, afpTooManyFilesOpen);
        return;
    }
    if (DescriptorsLeft() < kForkDescriptorReserve) {
        QVLOG(BasicFileIO, Warn,
              "\t(0x%08lx) afp_session::do_afp_openfork() refused: the server keeps its last %lu descriptors for new "
              "connections and its own files (%zu forks of this session open, from %s)\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(kForkDescriptorReserve), CountOpenForks(),
              mClientAddressText.c_str());
        send_reply_and_free_request(request, 0, afpTooManyFilesOpen);
        return;
    }
    afp_catalog_session catalogSession(*this);
    // On failure the pointer is null and the reason is in result, which the branches below rely
    // on.
    std::unique_ptr<afp_fork> fork = afp_fork::open_fork(&catalogSession, volume, static_cast<LONG>(directoryID), name,
                                                         resourceFork, accessMode, &result);
    WORD refNum = 0;
    if (fork != nullptr) {
        // The table gets the bare pointer while the unique_ptr still owns the fork. Ownership
        // passes only with release(), once a nonzero number proves the fork was stored. With 0 the
        // fork is closed and destroyed here, and the session's count was never raised.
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
        // No fork and no error must not pass as success, or the client would be told afpNoErr with
        // reference number 0.
        result = afpTooManyFilesOpen;
    }
    // A deny conflict is the one error that goes on: the client still gets the file's parameters,
    // with the error code and a reference number of 0.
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
    // The parameters are looked up by folder and name, not through the fork, so this also works
    // after a deny conflict, when no fork is open.
    const AFPResult params =
        volume->GetFileForkOrDirParams(&catalogSession, static_cast<LONG>(directoryID), name, out, bitmap);
    // After a deny conflict, a file that cannot be found gives an empty reply, and the client
    // still hears afpDenyConflict.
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
        // The reply goes back in the request's own buffer. It is built apart and copied only after
        // the size check, which keeps the copy inside that buffer.
        std::memcpy(request->Payload(), reply.data(), reply.size());
    }
    send_reply_and_free_request(request, static_cast<DWORD>(reply.size()), result);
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
        // The extended form carries two 8-byte numbers, the plain one two 4-byte numbers. The
        // offset is signed: 0xFFFFFFFFFFFFFFF6 becomes -10.
        ok = reader.U64BE(&rawOffset) && reader.U64BE(&rawLength);
        offset = static_cast<INT64>(rawOffset);
        // -1 locks to the end of any fork; other negative lengths are none.
        ok = ok && (static_cast<INT64>(rawLength) >= 0 || rawLength == ~0ULL);
        length = rawLength;
    } else if (ok) {
        LONG offset32 = 0;
        LONG length32 = 0;
        // The plain form keeps the same rule in 32 bits: 0xFFFFFFFF reads as -1 and is accepted,
        // while 0x80000000 is negative and refused.
        ok = reader.I32BE(&offset32) && reader.I32BE(&length32) && (length32 >= 0 || length32 == -1);
        offset = offset32;
        // -1 is widened to all 64 bits, so both forms hand the fork layer the same value for "to
        // the end". Other negative lengths have already cleared ok; the 0 keeps them from turning
        // into huge numbers in the log line.
        length = length32 == -1 ? ~0ULL : static_cast<UINT64>(length32 < 0 ? 0 : length32);
    }
    const bool unlock = (flags & kLock_UnlockFlag) != 0;
    const bool fromEnd = (flags & kLock_FromEndFlag) != 0;
    QVLOG(BasicFileIO, Debug,
          "\t(0x%08lx) afp_session::do_afp_byterangelock() fork ref is %hd, offset = %lld, length = %llu%s%s\n",
          static_cast<unsigned long>(mSessionID), static_cast<short>(refNum), static_cast<long long>(offset),
          static_cast<unsigned long long>(length), fromEnd ? ", FROM END" : "", unlock ? ", UNLOCK" : "");
    // A length of 0 locks nothing and is passed on as the same failure as a short or malformed
    // request.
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
    // The reply is only the first byte's position, as the fork layer reports it. The width written
    // here must match the 8 or 4 given as the reply size below.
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
    // The lookup comes first because close_open_fork silently ignores an unknown number; without
    // it the client would be told that a fork which was never open had been closed.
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
    // This needs the fork's kind, so it follows the lookup. On a data fork, bitmap 0x0400 meets
    // 0x4400 and is refused, while 0x0200 passes.
    if ((bitmap & OtherForkLengthBits(fork->IsResourceFork())) != 0) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    afp_catalog_session catalogSession(*this);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    out.U16BE(bitmap);
    AFPResult result = fork->GetForkParms(&catalogSession, out, bitmap);
    // An error reply carries no data, so the bitmap already written is dropped too. The fork's own
    // error is kept; afpMiscErr is used only when the reply is too long.
    if (result != afpNoErr || reply.size() > kDSIMaxRequestPayload) {
        reply.clear();
        result = result != afpNoErr ? result : afpMiscErr;
    }
    mReads.send_data_reply(request, reply, result);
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
    // Bitmap 0x0200 passes, and 0x0201 is refused for its lowest bit. A bitmap of 0 also passes:
    // the loop below then finds nothing to do and the reply is afpNoErr.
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
    // The rows stand in the order the lengths are read from the request, so moving one would read
    // the wrong bytes. With bitmap 0x0A00 on a data fork, a 4-byte length is read and set first,
    // then an 8-byte one, which is the length that stays.
    const LengthBit order[] = {{kForkBit_ResourceLength, true, false},
                               {kForkBit_DataLength, false, false},
                               {kForkBit_ExtResourceLength, true, true},
                               {kForkBit_ExtDataLength, false, true}};
    for (const LengthBit& bit : order) {
        if ((bitmap & bit.mBit) == 0) {
            continue;
        }
        // Tested before the length is read or set. Bitmap 0x0600 on a data fork stops at the first
        // row, with the fork unchanged.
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
        // Only an 8-byte length can fail here. A 4-byte one is widened without sign, so 0xFFFFFFFF
        // is 4294967295 and passes.
        if (static_cast<INT64>(length) < 0) {
            result = afpParmErr;
            break;
        }
        // Created before the length changes, so a refusal leaves the fork as it was. Keep() is
        // called only after SetForkLength has succeeded; otherwise the object goes out of scope
        // without it, at the latest at the end of this pass.
        StBackupGrowth growth(GetLogAndAdminUserName(), fork, length);
        if (growth.Result() != afpNoErr) {
            result = growth.Result();
            break;
        }
        result = fork->SetForkLength(length);
        if (result == afpNoErr) {
            growth.Keep();
        }
    }
    send_reply_and_free_request(request, 0, result);
}

// Flush() is an argument of the reply call, so it has finished before anything is sent, and its
// result is the client's result: a failed flush is never reported as success.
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
