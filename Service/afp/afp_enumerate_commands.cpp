// FPEnumerate, FPEnumerateExt and FPEnumerateExt2: one folder's entries
// from a start index, the walk done by the volume. The request is read
// within its length; the reply is written over it once the volume has
// built it whole.
//
// Request, from the command byte: VolumeID u16 at 2, DirectoryID u32 at 4,
// FileBitmap u16 at 8, DirectoryBitmap u16 at 10, ReqCount u16 at 12; then
// StartIndex and MaxReplySize as u16 (FPEnumerate, FPEnumerateExt) or u32
// (FPEnumerateExt2), and the path (a type byte and a name).
#include "Service/afp/afp_session.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_catalog_session.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_file_requests.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/volumes/afp_volume.h"

#include <cstring>
#include <vector>

namespace {

// The most reply bytes an enumeration returns, whatever the client asks.
constexpr DWORD kMaxEnumerateReply = 0x4000;

}  // namespace

// FPEnumerate (form 0), FPEnumerateExt (1), FPEnumerateExt2 (2).
void afp_session::do_afp_enumerate(DSIRequest* request, int form) {
    afp_command_prologue command(*this, request);
    bytes::Reader& reader = command.In();
    WORD fileBitmap = 0;
    WORD dirBitmap = 0;
    WORD requestedCount = 0;
    DWORD startIndex = 0;
    DWORD maxReplySize = 0;
    BYTE pathType = 0;
    bool ok = command.ReadVolumeAndFolder() && reader.U16BE(&fileBitmap) && reader.U16BE(&dirBitmap) &&
              reader.U16BE(&requestedCount);
    if (ok && form == 2) {
        ok = reader.U32BE(&startIndex) && reader.U32BE(&maxReplySize);
    } else if (ok) {
        WORD start16 = 0;
        WORD max16 = 0;
        ok = reader.U16BE(&start16) && reader.U16BE(&max16);
        startIndex = start16;
        maxReplySize = max16;
    }
    if (!command.Fields(ok)) {
        return;
    }
    const DWORD directoryID = command.DirectoryID();

    AFPResult result = afpNoErr;
    afp_volume* volume = command.OpenVolume();
    if (volume == nullptr) {
        return;
    }
    WString name;
    if (!reader.U8(&pathType) || !GetAFPName(pathType, reader, name, eAFPNameField_Path)) {
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    // A listing asks for files, folders or both; asking for neither, or
    // for a folder parameter there is not, is a bitmap the server cannot
    // answer.
    if (!AreFileDirBitmapsAnswerable(fileBitmap, dirBitmap)) {
        send_reply_and_free_request(request, 0, afpBitmapErr);
        return;
    }
    if (maxReplySize > kMaxEnumerateReply) {
        maxReplySize = kMaxEnumerateReply;
    }

    afp_catalog_session catalogSession(*this);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    result = volume->Enumerate(&catalogSession, static_cast<LONG>(directoryID), name, fileBitmap, dirBitmap,
                               requestedCount, startIndex, maxReplySize, form, out);
    if (result != afpNoErr || reply.size() > kDSIMaxRequestPayload) {
        reply.clear();
        if (result == afpNoErr) {
            result = afpMiscErr;
        }
    }
    if (!reply.empty()) {
        std::memcpy(request->Payload(), reply.data(), reply.size());
    }
    send_reply_and_free_request(request, static_cast<DWORD>(reply.size()), result);
    // The listing the reply came from: the client is done with it now.
    catalogSession.ClientDoneEnumerating();
}
