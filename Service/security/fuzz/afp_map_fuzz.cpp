// FPMapID and FPMapName requests and SIDs as they come from clients and
// the directory: the first byte chooses the command, the UUID mode and the
// subfunction, the rest is the request's argument.
#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_map_commands.h"
#include "platform/sid.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Everything the server would keep under its root goes to a scratch one.
const bool sRootMade = [] {
    char folder[] = "/tmp/qvnt-afp-map-fuzz-XXXXXX";
    if (mkdtemp(folder) != nullptr) {
        setenv("QVNT_ROOT", folder, 1);
        static const std::string sFolder = folder;
        std::atexit([] { std::filesystem::remove_all(sFolder); });
    }
    CreateIdentityMap();
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    const BYTE* argument = data + 1;
    const std::size_t length = size - 1;
    const int subfunction = selector & 0x07;
    const bool uuids = (selector & 0x08) != 0;
    gServerSettings.mSupportAFP32 = uuids;
    gServerSettings.mSupportUNIXPermissions = uuids;
    std::vector<BYTE> reply;
    AFPResult result = 0;
    if ((selector & 0x10) != 0) {
        AFP_MapIDToName(subfunction, argument, length, &reply, &result);
    } else {
        AFPMapNameToID(subfunction, argument, length, &reply, &result);
    }
    Sid sid;
    if (IsValidSid(argument, length)) {
        sid.assign(argument, argument + GetLengthSid(argument));
        ConvertSidToStringSidA(sid);
        GetUIDForSID(sid);
    }
    ConvertStringSidToSidA(std::string(reinterpret_cast<const char*>(argument), length), &sid);
    return 0;
}
