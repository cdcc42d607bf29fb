// What every AFP command handler begins with: the request's fields read
// within its length (from the byte after the command on), the open volume
// its volume ID names, and the answer when either fails.
//
// Each step that fails answers the request (afpParmErr for fields the
// request is too short for or a volume the session has not open, or the
// result handed to Fail) and returns false (null for a volume): the
// handler returns at once and touches the request no more.
//
//     afp_command_prologue command(*this, request);
//     WORD bitmap = 0;
//     if (!command.Fields(command.ReadVolumeAndFolder() && command.In().U16BE(&bitmap))) {
//         return;
//     }
//     afp_volume* volume = command.OpenVolume();
//     if (volume == nullptr) {
//         return;
//     }
#pragma once

#include "Common/byte_reader.h"
#include "Service/foundation/services/afp_result_codes.h"
#include "platform/win_types.h"

class afp_fork;
class afp_session;
class afp_volume;
struct DSIRequest;

class afp_command_prologue {
public:
    // Reads the command byte and the byte after it (a pad, or the flag of
    // FPOpenFork, FPRead, FPWrite, FPByteRangeLock); In() reads on from
    // there.
    afp_command_prologue(afp_session& session, DSIRequest* request);
    // The same for a command that is only the first `commandLength` bytes
    // of the request (a DSIWrite's, whose data follow).
    afp_command_prologue(afp_session& session, DSIRequest* request, DWORD commandLength);
    afp_command_prologue(const afp_command_prologue&) = delete;
    afp_command_prologue& operator=(const afp_command_prologue&) = delete;

    bytes::Reader& In() { return mIn; }
    BYTE Flag() const { return mFlag; }

    // The common fields, read into VolumeID() and DirectoryID(): false
    // when the request ends first (nothing answered: hand the outcome to
    // Fields with the handler's own fields).
    bool ReadVolumeID();
    bool ReadVolumeAndFolder();
    WORD VolumeID() const { return mVolumeID; }
    DWORD DirectoryID() const { return mDirectoryID; }
    // The fork commands' reference number, read into ForkRefNum().
    bool ReadForkRefNum();
    WORD ForkRefNum() const { return mForkRefNum; }

    // `read`: the handler's fields were all there. Otherwise answers
    // afpParmErr and returns false (as it does when the request ended
    // before the byte after the command).
    bool Fields(bool read);
    // The open, on-line volume VolumeID() (or `volumeID`) names; null,
    // having answered afpParmErr, when the session has not opened it or it
    // went off line.
    afp_volume* OpenVolume();
    afp_volume* OpenVolume(WORD volumeID);
    // The session's open fork ForkRefNum() (or `refNum`) names, when
    // `read` (the handler's fields were all there); null, having answered
    // afpParmErr, otherwise or when no fork has that number.
    afp_fork* OpenFork(bool read);
    afp_fork* OpenFork(bool read, WORD refNum);
    // Answers `result` with no data; false, for `return command.Fail(...)`.
    bool Fail(AFPResult result);

private:
    afp_session& mSession;
    DSIRequest* mRequest;
    bytes::Reader mIn;
    bool mHeaderRead = false;
    BYTE mFlag = 0;
    WORD mVolumeID = 0;
    DWORD mDirectoryID = 0;
    WORD mForkRefNum = 0;
};
