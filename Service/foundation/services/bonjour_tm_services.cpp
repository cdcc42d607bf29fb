// The look-up of a volume's Time Machine service by its registration name.
#include "Service/foundation/services/bonjour_tm_services.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"

std::string CBonjourTMFileServer::MakeRegistrationName(const std::string& volumeName) const {
    return mServerName + "'s " + volumeName;
}

CBonjourTMService* CBonjourTMFileServer::FindServiceForVolume(const WString& volumeName) const {
    if (mBonjourServiceList.empty()) {
        return nullptr;
    }
    // The name a service for this volume would be registered under, in the
    // form the converted registration names take.
    WString wanted = Utf8ToUtf16(mServerName);
    wanted += u"'s ";
    wanted += volumeName;
    for (const std::unique_ptr<CBonjourTMService>& service : mBonjourServiceList) {
        const std::string& name = service->GetRegistrationName();
        // A name that is not valid UTF-8 compares in the form converted up
        // to its first bad byte.
        WString converted;
        ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), converted);
        if (converted == wanted) {
            return service.get();
        }
    }
    return nullptr;
}

CBonjourTMService* CBonjourTMFileServer::AddService(std::unique_ptr<CBonjourTMService> service) {
    mBonjourServiceList.push_back(std::move(service));
    return mBonjourServiceList.back().get();
}

BonjourTMServices& BonjourTMServices::Default() {
    // Lives until the process ends, so nothing that runs at exit finds it destroyed.
    static auto* sDefault = new BonjourTMServices();
    return *sDefault;
}

void BonjourTMServices::Bonjour_Register(DWORD updateState, const WString& volumeName) {
    QVLOG(AfpUtil, Debug, "Bonjour (Time Machine service of '%s', state %lu) is not present in this process\n",
          Utf16ToUtf8(volumeName).c_str(), static_cast<unsigned long>(updateState));
}

void BonjourTMServices::Bonjour_Deregister(DWORD updateState, const WString& volumeName) {
    QVLOG(AfpUtil, Debug, "Bonjour (Time Machine service of '%s', state %lu) is not present in this process\n",
          Utf16ToUtf8(volumeName).c_str(), static_cast<unsigned long>(updateState));
}
