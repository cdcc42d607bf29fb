// The AFP commands that address one file or folder by volume, directory ID
// and path: parameters, create, delete, rename, move, comments, file IDs,
// exchange and copy.
//
// Each handler reads its request with the readers of afp_file_requests.h
// (nothing past the request's length), makes its command's checks in the
// command's order (the first failing one answers, with no data), hands
// the work to the volume, and answers the volume's result unchanged. The
// reply is built aside and copied over the request's payload only when it
// fits; a request is never touched after its answer.
//
// FPCopyFile runs the copy on a thread of its own, which answers late
// with the request's DSI request ID; the session counts such copies (its
// shut-down waits for them) and holds a reference that keeps it alive
// until the thread has answered.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/debug_log.h"
#include "Common/debug_settings.h"
#include "Common/log_entry_points.h"
#include "Common/nt_thread_queries.h"
#include "Common/thread_settings.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_file_requests.h"
#include "Service/afp/afp_thread_timing.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/volumes/afp_volume.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "platform/token.h"

#include <cstring>
#include <vector>

// Everything the copy needs, taken out of the request because do_afp_copyfile frees the request as
// soon as the thread has started. The names are the record's own strings; the session and both
// volumes are plain pointers. run_copy_file deletes the record, and do_afp_copyfile deletes it
// only when no thread could be started.
struct afp_session::CopyFileRequest {
    afp_session* mSession = nullptr;
    // Saved because the client matches the late reply to its request by this ID, and the request
    // is gone by then.
    WORD mRequestID = 0;
    afp_volume* mSourceVolume = nullptr;
    LONG mSourceDirectoryID = 0;
    WString mSourceName;
    afp_volume* mDestinationVolume = nullptr;
    LONG mDestinationDirectoryID = 0;
    WString mDestinationName;
    WString mNewName;
};

namespace {

// The order in which a command checks its request.
enum eCheck {
    eCheck_Volume,    // the session has the volume open (afp_command_prologue::OpenVolume)
    eCheck_Names,     // every name field reads
    eCheck_ReadOnly,  // the volume may be changed
};

// One command's checks. The order decides which error a doubly wrong request gets: with a bad name
// on a read-only volume, FPExchangeFiles answers afpParmErr (names before read-only), while
// FPSetFileParms answers afpVolLocked.
struct CommandChecks {
    BYTE mCommand;
    eCheck mOrder[3];
    // Entries of mOrder past mCount are zero, which is eCheck_Volume and not an end mark, so a
    // loop over them has to stop at mCount.
    int mCount;
};

// Every command that goes through RunFileCommand has a row here, and every row contains
// eCheck_Volume, always ahead of eCheck_ReadOnly. Both matter: a command without a row would run
// no checks and reach the volume call with a null volume. FPCopyFile has no row because it checks
// two volumes in its own handler.
constexpr CommandChecks kCommandChecks[] = {
    {kAFPGetFileDirParms, {eCheck_Volume, eCheck_Names}, 2},
    {kAFPGetFileParms, {eCheck_Names, eCheck_Volume}, 2},
    {kAFPGetDirParms, {eCheck_Names, eCheck_Volume}, 2},
    {kAFPSetFileDirParms, {eCheck_Volume, eCheck_ReadOnly, eCheck_Names}, 3},
    {kAFPSetFileParms, {eCheck_Volume, eCheck_ReadOnly, eCheck_Names}, 3},
    {kAFPSetDirParms, {eCheck_Volume, eCheck_ReadOnly, eCheck_Names}, 3},
    {kAFPCreateFile, {eCheck_Names, eCheck_Volume, eCheck_ReadOnly}, 3},
    {kAFPCreateDir, {eCheck_Names, eCheck_Volume, eCheck_ReadOnly}, 3},
    {kAFPDelete, {eCheck_Names, eCheck_Volume, eCheck_ReadOnly}, 3},
    // Renames change the volume too: refused on a read-only one.
    {kAFPRename, {eCheck_Names, eCheck_Volume, eCheck_ReadOnly}, 3},
    {kAFPMoveAndRename, {eCheck_Names, eCheck_Volume, eCheck_ReadOnly}, 3},
    {kAFPGetComment, {eCheck_Volume, eCheck_Names}, 2},
    {kAFPAddComment, {eCheck_Volume, eCheck_ReadOnly, eCheck_Names}, 3},
    {kAFPRemoveComment, {eCheck_Volume, eCheck_ReadOnly, eCheck_Names}, 3},
    {kAFPCreateID, {eCheck_Volume, eCheck_Names}, 2},
    {kAFPDeleteID, {eCheck_Volume}, 1},
    {kAFPResolveID, {eCheck_Volume}, 1},
    // And so do exchanges.
    {kAFPExchangeFiles, {eCheck_Volume, eCheck_Names, eCheck_ReadOnly}, 3},
};

// (The volume check runs before this one; a request without a volume never
// reaches it.)
bool IsVolumeReadOnly(const afp_volume* volume) {
    // Either source is enough: the volume's own state or the read-only bit among its properties. A
    // null volume counts as writable here, so this test protects nothing unless the volume check
    // came first.
    return volume != nullptr && (volume->IsReadOnly() || (volume->GetProperties() & kVolumeProperty_ReadOnly) != 0);
}

// A path for a log line: its NUL separators shown as ':'.
std::string Printable(const WString& name) {
    WString shown = name;
    // Without this the "%s" of a log line would stop at the first separator: "a", NUL, "b" would
    // be logged as "a" instead of "a:b". Only the copy is changed; the volume still gets the path
    // with its NULs.
    for (char16_t& c : shown) {
        if (c == u'\0') {
            c = u':';
        }
    }
    return Utf16ToUtf8(shown);
}

}  // namespace

// The one body of the file and directory commands but FPCopyFile.
static void RunFileCommand(afp_session& session, DSIRequest* request, BYTE command);

// These handlers differ only in the command code they pass on, which RunFileCommand compares with
// the request's own command byte. A new command of this kind needs a handler here, a row in
// kCommandChecks, a case in RunFileCommand and a shape in afp_file_requests.cpp.
void afp_session::do_afp_getfiledirparms(DSIRequest* request) { RunFileCommand(*this, request, kAFPGetFileDirParms); }
void afp_session::do_afp_setfiledirparms(DSIRequest* request) { RunFileCommand(*this, request, kAFPSetFileDirParms); }
void afp_session::do_afp_getfileparms(DSIRequest* request) { RunFileCommand(*this, request, kAFPGetFileParms); }
void afp_session::do_afp_setfileparms(DSIRequest* request) { RunFileCommand(*this, request, kAFPSetFileParms); }
void afp_session::do_afp_getdirparms(DSIRequest* request) { RunFileCommand(*this, request, kAFPGetDirParms); }
void afp_session::do_afp_setdirparms(DSIRequest* request) { RunFileCommand(*this, request, kAFPSetDirParms); }
void afp_session::do_afp_createfile(DSIRequest* request) { RunFileCommand(*this, request, kAFPCreateFile); }
void afp_session::do_afp_createdir(DSIRequest* request) { RunFileCommand(*this, request, kAFPCreateDir); }
void afp_session::do_afp_delete(DSIRequest* request) { RunFileCommand(*this, request, kAFPDelete); }
void afp_session::do_afp_rename(DSIRequest* request) { RunFileCommand(*this, request, kAFPRename); }
void afp_session::do_afp_moveandrename(DSIRequest* request) { RunFileCommand(*this, request, kAFPMoveAndRename); }
void afp_session::do_afp_getcomment(DSIRequest* request) { RunFileCommand(*this, request, kAFPGetComment); }
void afp_session::do_afp_addcomment(DSIRequest* request) { RunFileCommand(*this, request, kAFPAddComment); }
void afp_session::do_afp_removecomment(DSIRequest* request) { RunFileCommand(*this, request, kAFPRemoveComment); }
void afp_session::do_afp_createid(DSIRequest* request) { RunFileCommand(*this, request, kAFPCreateID); }
void afp_session::do_afp_deleteid(DSIRequest* request) { RunFileCommand(*this, request, kAFPDeleteID); }
void afp_session::do_afp_resolveid(DSIRequest* request) { RunFileCommand(*this, request, kAFPResolveID); }
void afp_session::do_afp_exchangefiles(DSIRequest* request) { RunFileCommand(*this, request, kAFPExchangeFiles); }

// Called once the checks have passed, so a refused request leaves no line here. FPDeleteID and
// FPResolveID fall to the default case and show directory 0 and an empty name, since their
// requests carry a file ID instead.
static void LogFileRequest(unsigned long id, const AFPFileRequest& r) {
    const std::string path = Printable(r.mPath);
    switch (r.mCommand) {
    case kAFPCreateDir:
        QVLOG(AfpSession, Debug, "\t(0x%08lx) request to create directory (vol = %d, dir = %ld, name = '%s')\n", id,
              r.mVolumeID, static_cast<long>(r.mDirectoryID), path.c_str());
        break;
    case kAFPCreateFile:
        QVLOG(AfpSession, Debug, "\t(0x%08lx) request to create file (vol = %d, dir = %ld, name = '%s')\n", id,
              r.mVolumeID, static_cast<long>(r.mDirectoryID), path.c_str());
        break;
    case kAFPDelete:
        QVLOG(AfpSession, Debug, "\t(0x%08lx) request to delete (vol = %d, dir = %ld, name = '%s')\n", id,
              r.mVolumeID, static_cast<long>(r.mDirectoryID), path.c_str());
        break;
    case kAFPRename:
        QVLOG(AfpSession, Debug, "\t(0x%08lx) request to rename (vol = %d, dir = %ld, name = '%s') to '%s'\n", id,
              r.mVolumeID, static_cast<long>(r.mDirectoryID), path.c_str(), Printable(r.mNewName).c_str());
        break;
    case kAFPMoveAndRename:
        // No volume is shown for the destination because the request names just one: a move stays
        // within its volume.
        QVLOG(AfpSession, Debug, "\t(0x%08lx) request to move (%d, %ld, '%s') to (%ld, '%s') with name '%s'\n", id,
              r.mVolumeID, static_cast<long>(r.mDirectoryID), path.c_str(),
              static_cast<long>(r.mDestinationDirectoryID), Printable(r.mDestinationPath).c_str(),
              Printable(r.mNewName).c_str());
        break;
    case kAFPGetFileDirParms:
    case kAFPGetFileParms:
    case kAFPGetDirParms:
        QVLOG(AfpSession, Debug, "\t(0x%08lx)  getting file parms for (vol = %d, dir = %ld, name = '%s')\n", id,
              r.mVolumeID, static_cast<long>(r.mDirectoryID), path.c_str());
        break;
    default:
        QVLOG(AfpSession, Debug, "\t(0x%08lx) request %s (vol = %d, dir = %ld, name = '%s')\n", id,
              GetAFPCommandName(r.mCommand), r.mVolumeID, static_cast<long>(r.mDirectoryID), path.c_str());
        break;
    }
}

// Takes a request from its bytes to its answer: fixed fields, the checks of the command's row, the
// log line, the volume call, the reply. Each way out answers the request once, either here or
// through the prologue, and returns at once, because the request may not be touched afterwards.
static void RunFileCommand(afp_session& session, DSIRequest* request, BYTE command) {
    const unsigned long id = session.GetSessionID();
    const BYTE* payload = request->Payload();
    const std::size_t length = request->mHeader.mTotalDataLength;
    afp_command_prologue prologue(session, request);
    AFPFileRequest parsed;
    // The reader picks the layout from the request's own first byte, so a well-formed FPDelete
    // request would also parse in the FPRename handler. Comparing the command refuses it before
    // the wrong row and the wrong volume call are used.
    if (!ReadAFPFileRequestFields(payload, length, &parsed) || parsed.mCommand != command) {
        QVLOG(AfpSession, Warn, "(0x%08lx) %s request of %lu bytes is too short\n", id, GetAFPCommandName(command),
              static_cast<unsigned long>(length));
        prologue.Fields(false);
        return;
    }
    const CommandChecks* checks = nullptr;
    for (const CommandChecks& c : kCommandChecks) {
        if (c.mCommand == command) {
            checks = &c;
        }
    }
    // Stays null until eCheck_Volume has run. The volume calls below use it without a test,
    // relying on that check being in every row.
    afp_volume* volume = nullptr;
    for (int n = 0; checks != nullptr && n < checks->mCount; ++n) {
        AFPResult error = afpNoErr;
        switch (checks->mOrder[n]) {
        case eCheck_Volume:
            volume = prologue.OpenVolume(parsed.mVolumeID);
            // There is no Fail call on this path: the return relies on OpenVolume having answered
            // the request when it gives null.
            if (volume == nullptr) {
                if (command == kAFPGetFileDirParms) {
                    QVLOG(AfpSession, Info,
                          "(0x%08lx) ****   do_afp_getfiledirparms: request on non-open volume id (id = %ld, dir = "
                          "%ld, err = %ld)\n",
                          id, static_cast<long>(parsed.mVolumeID), static_cast<long>(parsed.mDirectoryID),
                          static_cast<long>(afpParmErr));
                }
                return;
            }
            break;
        case eCheck_Names:
            // Reads the payload a second time, from the end of the fixed fields, and adds the
            // names to parsed. For the set commands and FPAddComment it also leaves mData pointing
            // into the payload, so the request has to stay untouched until the volume call has
            // returned.
            if (!ReadAFPFileRequestNames(payload, length, &parsed)) {
                QVLOG(AfpSession, Warn, "(0x%08lx) %s: bad name in request (vol = %d, dir = %ld)\n", id,
                      GetAFPCommandName(command), parsed.mVolumeID, static_cast<long>(parsed.mDirectoryID));
                error = afpParmErr;
            }
            break;
        case eCheck_ReadOnly:
            // The volume is already set here, as each row with this check puts eCheck_Volume
            // before it.
            if (IsVolumeReadOnly(volume)) {
                error = afpVolLocked;
            }
            break;
        }
        // The name and read-only failures are answered here; a volume failure has already returned
        // above.
        if (error != afpNoErr) {
            prologue.Fail(error);
            return;
        }
    }
    LogFileRequest(id, parsed);
    // Done after the log line, which therefore shows the name as the client sent it. Only the path
    // of FPCreateFile is changed; FPCreateDir, FPRename and FPMoveAndRename pass their names on as
    // read.
    if (command == kAFPCreateFile && GetCreatePrecomposedMacRoman()) {
        PrecomposeMacRomanCharacters(parsed.mPath);
    }

    // Lives until the function returns, so the view taken from it stays usable for the whole
    // volume call.
    StCommandCatalogSession catalogSession(session);
    const catalog_session* view = catalogSession.Get();
    const LONG dirID = static_cast<LONG>(parsed.mDirectoryID);
    std::vector<BYTE> reply;
    // The volume appends its output to reply through this writer. A call that fails halfway can
    // leave bytes in it; they are dropped below, because reply is copied to the payload only for
    // an answer that carries data.
    bytes::Writer out(&reply);
    AFPResult result = afpNoErr;
    switch (command) {
    case kAFPGetFileDirParms: {
        // Tested after the row's checks, so a request with both a bad name and empty bitmaps
        // answers afpParmErr, not afpBitmapErr.
        if (!AreFileDirBitmapsAnswerable(parsed.mBitmap, parsed.mDirectoryBitmap)) {
            result = afpBitmapErr;
            break;
        }
        // The clock is read only when timing is on for this category; otherwise start stays 0 and
        // is not used.
        const bool timing = IsTimingEnabledFor(eDebugCategory_AfpSession);
        const double start = timing ? DebugLog::AsmMicroseconds() : 0;
        // The reply repeats both bitmaps, file bitmap first, ahead of the parameters they
        // describe. These four bytes must be written before the volume call, which appends behind
        // them.
        out.U16BE(parsed.mBitmap);
        out.U16BE(parsed.mDirectoryBitmap);
        result = volume->GetFileDirParams(view, dirID, parsed.mPath, out, parsed.mBitmap, parsed.mDirectoryBitmap);
        if (timing) {
            constexpr double kThresholdMs = 10.0;
            const double total = (DebugLog::AsmMicroseconds() - start) / 1000.0;
            // The counter is in microseconds, so 12500 gives 12.5 ms and is logged. A look-up of 8
            // ms is logged only when the setting does not limit the log to times over the
            // threshold.
            if (!IsTimingOnlyOverThreshold() || total > kThresholdMs) {
                QVLOG(FastBuffer, Debug,
                      "(0x%08lx) afp_session::do_afp_getfiledirparms() total time = %.3f, (threshold = %.3f)\n\tvol_id = "
                      "%d, dir_id = %ld, name = '%s'\n",
                      id, total, kThresholdMs, parsed.mVolumeID, static_cast<long>(parsed.mDirectoryID),
                      Printable(parsed.mPath).c_str());
            }
        }
        break;
    }
    case kAFPGetFileParms:
        // One bitmap is repeated here, not two, since this request has a single one.
        out.U16BE(parsed.mBitmap);
        result = volume->GetFileForkOrDirParams(view, dirID, parsed.mPath, out, parsed.mBitmap);
        break;
    case kAFPGetDirParms:
        out.U16BE(parsed.mBitmap);
        result = volume->GetDirParams(view, dirID, parsed.mPath, out, parsed.mBitmap);
        break;
    case kAFPSetFileDirParms:
        // The parameters go to the volume as raw bytes together with the bitmap that says which
        // ones are present. Nothing is written to out, so a success is answered without data.
        result = volume->SetFileDirParams(view, dirID, parsed.mPath, parsed.mData, parsed.mDataLength, parsed.mBitmap);
        break;
    case kAFPSetFileParms:
        result = volume->SetFileParams(view, dirID, parsed.mPath, parsed.mData, parsed.mDataLength, parsed.mBitmap);
        break;
    case kAFPSetDirParms:
        result = volume->SetDirParams(view, dirID, parsed.mPath, parsed.mData, parsed.mDataLength, parsed.mBitmap);
        break;
    case kAFPCreateFile:
        // The calls that take &result report only through it. It starts as afpNoErr, so a call
        // that leaves it alone is answered as a success.
        volume->CreateFile(view, dirID, parsed.mPath, (parsed.mFlag & 0x80) != 0, &result);
        break;
    case kAFPCreateDir: volume->CreateDir(view, out, dirID, parsed.mPath, &result); break;
    case kAFPDelete: result = volume->Delete(view, dirID, parsed.mPath); break;
    case kAFPRename: volume->Rename(dirID, parsed.mPath, parsed.mNewName, parsed.mNewNameType, &result); break;
    case kAFPMoveAndRename:
        volume->Move(view, dirID, parsed.mPath, static_cast<LONG>(parsed.mDestinationDirectoryID),
                     parsed.mDestinationPath, parsed.mNewName, parsed.mNewNameType, &result);
        break;
    case kAFPGetComment: result = volume->GetComment(view, dirID, parsed.mPath, out); break;
    case kAFPAddComment:
        result = volume->AddComment(view, dirID, parsed.mPath, parsed.mData, parsed.mDataLength);
        break;
    case kAFPRemoveComment: result = volume->RemoveComment(view, dirID, parsed.mPath); break;
    case kAFPCreateID: result = volume->CreateID(view, dirID, parsed.mPath, out); break;
    case kAFPDeleteID: result = volume->DeleteID(view, static_cast<LONG>(parsed.mFileID)); break;
    case kAFPResolveID:
        // No bitmap is written ahead of this call, unlike for the parameter commands: the reply is
        // exactly what the volume puts into out.
        result = volume->ResolveID(view, static_cast<LONG>(parsed.mFileID), parsed.mBitmap, out);
        break;
    case kAFPExchangeFiles:
        // The request has one volume ID and two directory IDs with their paths, so both files are
        // looked up on the same volume.
        volume->ExchangeFiles(dirID, static_cast<LONG>(parsed.mDestinationDirectoryID), parsed.mPath,
                              parsed.mDestinationPath, &result);
        break;
    default: result = afpParmErr; break;
    }
    // Errors carry no data; FPCreateID's afpIDExists carries the ID.
    const bool withData = result == afpNoErr || (command == kAFPCreateID && result == afpIDExists);
    // An FPGetFileParms that fails has already put its 2-byte bitmap into reply, yet it is
    // answered with 0 bytes and its error. The size test keeps the copy below within the request's
    // payload.
    if (!withData || reply.size() > kDSIMaxRequestPayload) {
        if (withData) {
            QVLOG(AfpSession, Error, "(0x%08lx) %s reply of %lu bytes does not fit\n", id, GetAFPCommandName(command),
                  static_cast<unsigned long>(reply.size()));
            // The volume has done its work by now; the client still gets an error, because a
            // cut-off reply could not be told from a whole one.
            result = afpMiscErr;
        }
        session.send_reply_and_free_request(request, 0, result);
        return;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!reply.empty()) {
        std::memcpy(request->Payload(), reply.data(), reply.size());
    }
    // The request's own buffer carries the reply, and the size says how many of its payload bytes
    // belong to it.
    session.send_reply_and_free_request(request, static_cast<DWORD>(reply.size()), result);
}

// Checks the fields and names, then the source volume, the destination volume and whether the
// destination may be changed, and only then hands the copy to a thread. If the record or the
// thread cannot be had, the same copy runs in this call.
void afp_session::do_afp_copyfile(DSIRequest* request) {
    const unsigned long id = mSessionID;
    const BYTE* payload = request->Payload();
    const std::size_t length = request->mHeader.mTotalDataLength;
    afp_command_prologue prologue(*this, request);
    AFPFileRequest parsed;
    if (!prologue.Fields(ReadAFPFileRequestFields(payload, length, &parsed) &&
                         ReadAFPFileRequestNames(payload, length, &parsed))) {
        return;
    }
    afp_volume* source = prologue.OpenVolume(parsed.mVolumeID);
    if (source == nullptr) {
        return;
    }
    afp_volume* destination = prologue.OpenVolume(parsed.mDestinationVolumeID);
    if (destination == nullptr) {
        return;
    }
    // Only the destination is tested: copying from a read-only volume changes nothing on it.
    if (IsVolumeReadOnly(destination)) {
        prologue.Fail(afpVolLocked);
        return;
    }
    QVLOG(AfpSession, Debug, "\t(0x%08lx) request to copy (%d, %ld, '%s') to (%d, %ld, '%s':'%s')\n", id,
          parsed.mVolumeID, static_cast<long>(parsed.mDirectoryID), Printable(parsed.mPath).c_str(),
          parsed.mDestinationVolumeID, static_cast<long>(parsed.mDestinationDirectoryID),
          Printable(parsed.mDestinationPath).c_str(), Printable(parsed.mNewName).c_str());

    auto* record = new (std::nothrow) CopyFileRequest;
    if (record != nullptr) {
        // The count and the reference are taken before the thread starts, because a short copy can
        // finish and give both back before StartThread has returned.
        ++mLife.m_outstanding_copy_files;
        IncrementFileIORefCount();  // the session outlives the thread's reply
        record->mSession = this;
        record->mRequestID = request->mHeader.mRequestID;
        record->mSourceVolume = source;
        record->mSourceDirectoryID = static_cast<LONG>(parsed.mDirectoryID);
        record->mSourceName = parsed.mPath;
        record->mDestinationVolume = destination;
        record->mDestinationDirectoryID = static_cast<LONG>(parsed.mDestinationDirectoryID);
        record->mDestinationName = parsed.mDestinationPath;
        record->mNewName = parsed.mNewName;
        // The thread impersonates the user itself; it is started as the
        // service so that it inherits nothing of this thread. It runs with
        // the configured thread stack size, detached.
        if (StartThread([record] { afp_copyfile_thread(record); }, GetThreadStackSize()) != nullptr) {
            // The thread owns the record now and may already have deleted it, so nothing here may
            // use it. The request is freed without an answer because run_copy_file sends the reply
            // in a request of its own.
            FreeDSIRequest(request);
            return;
        }
        QVLOG(AfpSession, Warn, "(0x%08lx) could not start a copy thread (%ld); copying here\n", id,
              static_cast<long>(GetLastError()));
        // Undoes the two steps taken for the thread. Left in place, the count would make the
        // shut-down wait for a copy that does not exist, and the reference would never be given
        // back.
        --mLife.m_outstanding_copy_files;
        DecrementFileIORefCount();
        delete record;
    }
    // No thread: the copy runs here, and answers at once.
    StCommandCatalogSession catalogSession(*this);
    // Works from parsed, since the record is deleted or was never made. The handler does not
    // return until the copy has ended.
    AFPResult result = afpNoErr;
    source->Copy(catalogSession.Get(), static_cast<LONG>(parsed.mDirectoryID), parsed.mPath, destination,
                 static_cast<LONG>(parsed.mDestinationDirectoryID), parsed.mDestinationPath, parsed.mNewName, &result);
    send_reply_and_free_request(request, 0, result);
}

// The copy thread: times itself as TimerEnabled asks around
// run_copy_file.
void afp_session::afp_copyfile_thread(CopyFileRequest* record) {
    const StAFPThreadTiming timing("afp_session::afp_copyfile_thread()");
    try {
        // The record is gone after this call and the session may be too, as its reference has been
        // given back; only the local timing may be used from here on.
        record->mSession->run_copy_file(record);  // frees the record
    } catch (...) {
        QVLOG(AfpSession, Error,
              "**** *  afp_session::afp_copyfile_thread() copy file thread caught exception... Server may crash...  "
              "****\n");
        throw;
    }
    timing.Finish();
}

// The copy thread's body: the copy as the session's user, then the late
// reply with the request's DSI request ID.
void afp_session::run_copy_file(CopyFileRequest* record) {
    const unsigned long id = mSessionID;
    // This is the answer when the impersonation fails; it becomes afpNoErr only just before the
    // copy starts.
    AFPResult result = afpMiscErr;
    const TokenRef token = mLogin->GetImpersonationToken();
    if (token && !ImpersonateToken(token)) {
        // Never copy as the service on a user's behalf.
        QVLOG(AfpSession, Warn, "(0x%08lx) ImpersonateLoggedOnUser (%ld)\n", id, static_cast<long>(GetLastError()));
    } else {
        // Opened after the impersonation and closed at the end of this block, before the thread
        // reverts, so both happen under the identity the copy runs with.
        StCommandCatalogSession catalogSession(*this);
        result = afpNoErr;
        record->mSourceVolume->Copy(catalogSession.Get(), record->mSourceDirectoryID, record->mSourceName,
                                    record->mDestinationVolume, record->mDestinationDirectoryID,
                                    record->mDestinationName, record->mNewName, &result);
    }
    // Reverts before the reply and the clean-up. The token is tested first so that a thread that
    // never impersonated has nothing to undo; a failed revert is logged and the reply still goes
    // out.
    if (GetThreadToken() && !RevertToSelf()) {
        QVLOG(AfpSession, Error, "(0x%08lx) copy thread could not revert to the service (%ld)\n", id,
              static_cast<long>(GetLastError()));
    }
    // The original request was freed when the thread started, so the reply needs a new one. When
    // none can be had no reply is sent, but the record, the count and the reference below are
    // still released.
    DSIRequest* reply = AllocateDSIRequest();
    if (reply != nullptr) {
        // The header is filled in twice, as raw bytes and as decoded fields, and the two must
        // agree. The ID is stored high byte first: 0x1234 becomes 0x12, 0x34.
        reply->mData[0] = kDSIFlag_Reply;
        reply->mData[1] = kDSICommand;
        bytes::StoreU16BE(reply->mData + 2, record->mRequestID);
        reply->mHeader.mCommand = kDSICommand;
        reply->mHeader.mRequestID = record->mRequestID;
        // Taken around the send alone and not around the copy, so a long copy does not hold the
        // lock.
        ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
        send_reply_and_free_request(reply, 0, result);
    }
    // The reference goes last: it keeps the session alive, so no member may be touched after it is
    // given back, and the count is a member.
    delete record;
    --mLife.m_outstanding_copy_files;
    DecrementFileIORefCount();
}
