// The desktop database commands: FPOpenDT, FPCloseDT, FPGetIcon,
// FPGetIconInfo, FPAddIcon, FPAddAPPL, FPRemoveAPPL and FPGetAPPL.
//
// The server keeps no desktop database. A desktop reference is simply the
// ID of a volume the session has open; with desktop-database support off
// (the default) the lookups answer afpItemNotFound and the changes are
// accepted and dropped (afpNoErr), so that a Finder copying an application
// goes on; with it on they reach the volume's store, which holds nothing:
// lookups answer afpItemNotFound and changes afpMiscErr. Nothing is ever
// changed on disk.
//
// Every request is read within its length; a request too short for its
// fixed fields answers afpParmErr. Every answer but FPOpenDT's carries no
// data.
#include "Service/afp/afp_session.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_node_command_helpers.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/volumes/afp_volume.h"

#include <string>

namespace {

// A creator or type code as four characters for the log.
std::string CodeText(DWORD code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // Takes the code from its high byte down, so the text reads in the order the bytes have on
        // the wire: 0x54455854 gives 0x54, 0x45, 0x58, 0x54, which is "TEXT".
        const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
        // The codes come from the client and may hold any byte. Control characters and everything
        // from 0x7F up become dots, so a code cannot break a log line; 0x00414243 is logged as
        // ".ABC".
        text[static_cast<std::size_t>(i)] = c >= 0x20 && c < 0x7F ? c : '.';
    }
    return text;
}

// Kept apart from AnsweredWithoutDesktopDatabase because do_afp_addappl and do_afp_getappl log the
// same line but send their own reply later.
void LogNotEnabled() { QVLOG(AfpSession, Info, "\tdesktop database support is not enabled\n"); }

// The fields FPGetIcon and FPAddIcon both name an icon by.
void LogIconFields(WORD dtRef, DWORD creator, DWORD type, BYTE iconType) {
    QVLOG(AfpSession, Debug, "\tdtref is       %hu\n", dtRef);
    QVLOG(AfpSession, Debug, "\tcreator is     %s\n", CodeText(creator).c_str());
    QVLOG(AfpSession, Debug, "\ttype is        %s\n", CodeText(type).c_str());
    QVLOG(AfpSession, Debug, "\ticon type is   %d\n", static_cast<int>(iconType));
}

// The volume the desktop reference (the request's volume ID) names; null,
// having logged `notVolume` and answered afpParmErr, when it names none.
afp_volume* DesktopVolume(afp_command_prologue& command, const char* notVolume) {
    // On null the request has already been answered, so a caller must return without touching it
    // or replying again.
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        QVLOG(AfpSession, Warn, "%s", notVolume);
    }
    return volume;
}

// With desktop-database support off, logs so and answers `result`;
// returns whether it did.
bool AnsweredWithoutDesktopDatabase(afp_session& session, DSIRequest* request, AFPResult result) {
    // The setting is read anew for each command, so a change takes effect on sessions that are
    // already open.
    if (GetSupportDesktopDatabase()) {
        return false;
    }
    LogNotEnabled();
    // This frees the request. A true result therefore obliges the caller to return at once, while
    // false leaves the request untouched and still owed an answer.
    session.send_reply_and_free_request(request, 0, result);
    return true;
}

}  // namespace

// Hands the client its own volume ID back as the desktop reference, once the volume is known to be
// open. No state is made for the reference, so opening it twice gives the same value, and the
// other commands here read it back with ReadVolumeID.
void afp_session::do_afp_opendt(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    // When Fields returns false the bad request has been answered already; the bare return, here
    // and in the other handlers, avoids a second reply.
    if (!command.Fields(command.ReadVolumeID())) {
        return;
    }
    const WORD volumeID = command.VolumeID();
    QVLOG(AfpSession, Debug, "\tvolume id is   %hu\n", volumeID);
    if (command.OpenVolume() == nullptr) {
        return;
    }
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    // The reply is two bytes, high byte first: volume ID 5 goes out as 00 05.
    out.U16BE(volumeID);
    SendReply(this, request, reply, afpNoErr);
}

// There is nothing to release, since the reference is only a volume ID. The handler just checks
// that the volume is open and leaves it open, so closing the same reference again also succeeds.
void afp_session::do_afp_dtclose(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    if (!command.Fields(command.ReadVolumeID())) {
        return;
    }
    QVLOG(AfpSession, Debug, "\tdtref is       %hu\n", command.VolumeID());
    if (command.OpenVolume() == nullptr) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) afp_session::do_afp_dtclose() dtref is not a volume!\n",
              static_cast<unsigned long>(mSessionID));
        return;
    }
    send_reply_and_free_request(request, 0, afpNoErr);
}

void afp_session::do_afp_geticon(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    DWORD creator = 0;
    DWORD type = 0;
    BYTE iconType = 0;
    WORD length = 0;
    // The reads run left to right and stop at the first that fails, all before Fields is entered.
    // Creator and type take 8 bytes, the icon type 1 and the skipped byte 1, so the length starts
    // 10 bytes after the creator.
    if (!command.Fields(command.ReadVolumeID() && in.U32BE(&creator) && in.U32BE(&type) && in.U8(&iconType) &&
                        in.Skip(1) && in.U16BE(&length))) {
        return;
    }
    const WORD dtRef = command.VolumeID();
    LogIconFields(dtRef, creator, type, iconType);
    QVLOG(AfpSession, Debug, "\tlength is      %hu\n", length);
    // The reference is checked before the support setting is looked at, so a bad reference is an
    // error even with desktop support off.
    afp_volume* volume = DesktopVolume(command, "\t\tdtref is not volume!\n");
    if (volume == nullptr) {
        return;
    }
    if (AnsweredWithoutDesktopDatabase(*this, request, afpItemNotFound)) {
        return;
    }
    // The result decides only whether a warning is logged. The single reply below says
    // afpItemNotFound either way, since no icon data is fetched that could be sent.
    if (!volume->GetIcon()) {
        QVLOG(AfpSession, Warn, "\t\tfailed to get icon!\n");
    }
    send_reply_and_free_request(request, 0, afpItemNotFound);
}

// Follows the same steps as do_afp_geticon: read the fields, log them, check the volume, then
// consult the setting. The creator and index are only logged and take no part in the lookup.
void afp_session::do_afp_geticoninfo(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    DWORD creator = 0;
    WORD index = 0;
    if (!command.Fields(command.ReadVolumeID() && in.U32BE(&creator) && in.U16BE(&index))) {
        return;
    }
    const WORD dtRef = command.VolumeID();
    QVLOG(AfpSession, Debug, "\tdtref is       %hu\n", dtRef);
    QVLOG(AfpSession, Debug, "\tcreator is     %s\n", CodeText(creator).c_str());
    QVLOG(AfpSession, Debug, "\ticon index is  %hu\n", index);
    afp_volume* volume = DesktopVolume(command, "\t\tdtref is not volume!\n");
    if (volume == nullptr) {
        return;
    }
    if (AnsweredWithoutDesktopDatabase(*this, request, afpItemNotFound)) {
        return;
    }
    if (!volume->GetIconInfo()) {
        QVLOG(AfpSession, Warn, "\t\tfailed to get icon info!\n");
    }
    send_reply_and_free_request(request, 0, afpItemNotFound);
}

// From the DSIWrite path: the command is the payload, the bitmap the
// request's I/O buffer.
void afp_session::do_afp_addicon(DSIRequest* request) {
    // The command's fields are the payload up to the DSIWrite's data offset.
    const DWORD commandLength = request->mHeader.mErrorCodeOrWriteOffset;
    // The third argument bounds the reader to the command part of the payload, so a short command
    // fails in Fields instead of taking bitmap bytes for fields.
    afp_command_prologue command(*this, request, commandLength);
    bytes::Reader& in = command.In();
    DWORD creator = 0;
    DWORD type = 0;
    BYTE iconType = 0;
    DWORD iconTag = 0;
    WORD bitmapSize = 0;
    if (!command.Fields(command.ReadVolumeID() && in.U32BE(&creator) && in.U32BE(&type) && in.U8(&iconType) &&
                        in.Skip(1) && in.U32BE(&iconTag) && in.U16BE(&bitmapSize))) {
        return;
    }
    const WORD dtRef = command.VolumeID();
    // What follows the command part is the bitmap: a total of 276 with an offset of 20 makes 256
    // bytes. This count and the client's own bitmap size go only to the log.
    const DWORD dataLength = request->mHeader.mTotalDataLength - commandLength;
    LogIconFields(dtRef, creator, type, iconType);
    QVLOG(AfpSession, Debug, "\ticon tag is    %lu\n", static_cast<unsigned long>(iconTag));
    QVLOG(AfpSession, Debug, "\tbitmap size is %hu (%lu bytes sent)\n", bitmapSize,
          static_cast<unsigned long>(dataLength));
    afp_volume* volume = DesktopVolume(command, "\t\tdtref is not volume!\n");
    if (volume == nullptr) {
        return;
    }
    // Tested before the support setting, so that a client adding to a read-only volume gets
    // afpVolLocked and not the afpNoErr that a dropped change answers.
    if (IsVolumeReadOnlyForClients(volume)) {
        QVLOG(AfpSession, Warn, "\t\tvolume is read-only!\n");
        send_reply_and_free_request(request, 0, afpVolLocked);
        return;
    }
    if (AnsweredWithoutDesktopDatabase(*this, request, afpNoErr)) {
        return;
    }
    // As in do_afp_geticon, the result affects only the log; the reply is afpMiscErr whichever way
    // the call goes.
    if (!volume->AddIcon()) {
        QVLOG(AfpSession, Warn, "\tfailed to add icon to database!\n");
    }
    send_reply_and_free_request(request, 0, afpMiscErr);
}

// Resolves the named file before it looks at the support setting, unlike do_afp_removeappl. A
// missing file or a directory is therefore reported to the client even when desktop support is
// off.
void afp_session::do_afp_addappl(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    DWORD directoryID = 0;
    DWORD creator = 0;
    DWORD applTag = 0;
    BYTE pathType = 0;
    WString name;
    // GetAFPName has to come last: it needs the path type read just before it, and the name
    // follows the fixed fields.
    if (!command.Fields(command.ReadVolumeID() && in.U32BE(&directoryID) && in.U32BE(&creator) && in.U32BE(&applTag) &&
                        in.U8(&pathType) && GetAFPName(pathType, in, name, eAFPNameField_Path))) {
        return;
    }
    const WORD dtRef = command.VolumeID();
    QVLOG(AfpSession, Debug, "\tdtref is       %hu\n", dtRef);
    QVLOG(AfpSession, Debug, "\tdirectory is   %lu\n", static_cast<unsigned long>(directoryID));
    QVLOG(AfpSession, Debug, "\tcreator is     %s\n", CodeText(creator).c_str());
    QVLOG(AfpSession, Debug, "\tappl tag is    %lu\n", static_cast<unsigned long>(applTag));
    QVLOG(AfpSession, Debug, "\tname is        %s\n", PrintableAFPPath(name).c_str());
    afp_volume* volume = DesktopVolume(command, "\t\tdtref is not a volume!\n");
    if (volume == nullptr) {
        return;
    }
    if (IsVolumeReadOnlyForClients(volume)) {
        QVLOG(AfpSession, Warn, "\t\tvol is read-only!\n");
        send_reply_and_free_request(request, 0, afpVolLocked);
        return;
    }
    // Stays afpNoErr in two cases: desktop support is off, or AddAPPL succeeded.
    AFPResult result = afpNoErr;
    {
        // The inner block ends the life of this reference before the reply is sent and the request
        // freed.
        CatNodeEntryRef node;
        volume->GetCatNodeByParentAndName(static_cast<LONG>(directoryID), name, node, __FILE__, __LINE__);
        // The null test must come first, as the later tests dereference the node. A node with the
        // 0x8000 attribute bit set is treated as if it did not exist.
        if (!node || (node->mAttributes & 0x8000) != 0) {
            QVLOG(AfpSession, Warn, "\t\tdoes not map to a node!\n");
            result = afpObjectNotFound;
        } else if (node->IsDirectory()) {
            QVLOG(AfpSession, Warn, "\t\tnode maps to a directory!\n");
            result = afpObjectTypeErr;
        } else if (!GetSupportDesktopDatabase()) {
            LogNotEnabled();
        } else if (!volume->AddAPPL()) {
            QVLOG(AfpSession, Warn, "\t\tfailed to add to database!\n");
            result = afpMiscErr;
        }
    }
    send_reply_and_free_request(request, 0, result);
}

// With desktop support off this answers afpNoErr without resolving the path, so a name that does
// not exist also succeeds. Only with support on is the node looked up.
void afp_session::do_afp_removeappl(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    DWORD directoryID = 0;
    DWORD creator = 0;
    BYTE pathType = 0;
    WString name;
    if (!command.Fields(command.ReadVolumeID() && in.U32BE(&directoryID) && in.U32BE(&creator) && in.U8(&pathType) &&
                        GetAFPName(pathType, in, name, eAFPNameField_Path))) {
        return;
    }
    const WORD dtRef = command.VolumeID();
    QVLOG(AfpSession, Debug, "\tdtref is       %hu\n", dtRef);
    QVLOG(AfpSession, Debug, "\tdirectory is   %lu\n", static_cast<unsigned long>(directoryID));
    QVLOG(AfpSession, Debug, "\tcreator is     %s\n", CodeText(creator).c_str());
    QVLOG(AfpSession, Debug, "\tname is        %s\n", PrintableAFPPath(name).c_str());
    afp_volume* volume = DesktopVolume(command, "\t\tdtref is not volume!\n");
    if (volume == nullptr) {
        return;
    }
    if (IsVolumeReadOnlyForClients(volume)) {
        send_reply_and_free_request(request, 0, afpVolLocked);
        return;
    }
    if (AnsweredWithoutDesktopDatabase(*this, request, afpNoErr)) {
        return;
    }
    // Remains the answer whenever the node is found, whether or not RemoveAPPL succeeds; only a
    // missing node changes it, to afpObjectNotFound.
    AFPResult result = afpMiscErr;
    {
        CatNodeEntryRef node;
        volume->GetCatNodeByParentAndName(static_cast<LONG>(directoryID), name, node, __FILE__, __LINE__);
        if (!node || (node->mAttributes & 0x8000) != 0) {
            QVLOG(AfpSession, Warn, "\t\tAPPL node not found - removing any stale entries\n");
            // With no node there is nothing to remove by name, so the store is asked to clear its
            // stale entries instead.
            volume->RemoveStaleAPPLEntries();
            result = afpObjectNotFound;
        } else if (!volume->RemoveAPPL()) {
            QVLOG(AfpSession, Warn, "\t\tfailed to remove item!\n");
        }
    }
    send_reply_and_free_request(request, 0, result);
}

void afp_session::do_afp_getappl(DSIRequest* request) {
    afp_command_prologue command(*this, request);
    bytes::Reader& in = command.In();
    DWORD creator = 0;
    WORD index = 0;
    WORD bitmap = 0;
    if (!command.Fields(command.ReadVolumeID() && in.U32BE(&creator) && in.U16BE(&index) && in.U16BE(&bitmap))) {
        return;
    }
    const WORD dtRef = command.VolumeID();
    QVLOG(AfpSession, Debug, "\tdtref is       %hu\n", dtRef);
    QVLOG(AfpSession, Debug, "\tcreator is     %s\n", CodeText(creator).c_str());
    QVLOG(AfpSession, Debug, "\tappl index is  %hu\n", index);
    QVLOG(AfpSession, Debug, "\tbitmap is      0x%04x\n", static_cast<unsigned>(bitmap));
    afp_volume* volume = DesktopVolume(command, "\t\tdtref is not a volume!\n");
    if (volume == nullptr) {
        return;
    }
    // Both branches only log, and the one reply after them serves both. Calling
    // AnsweredWithoutDesktopDatabase here would need an early return to avoid answering twice.
    if (!GetSupportDesktopDatabase()) {
        LogNotEnabled();
    } else if (!volume->GetAPPL()) {
        QVLOG(AfpSession, Warn, "\t\tdidn't find APPL mapping!\n");
    }
    send_reply_and_free_request(request, 0, afpItemNotFound);
}
