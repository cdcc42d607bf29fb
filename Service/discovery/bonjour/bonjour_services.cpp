// The update-state dispatch, the responder callback and what every
// service and registrar shares.
#include "Service/discovery/bonjour/bonjour_services.h"

#include "Service/volumes/afp_volume.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/discovery/bonjour/bonjour_facts.h"
#include "Service/discovery/bonjour/bonjour_registrars.h"

#include <cinttypes>

namespace {

struct UpdateTargets {
    bool mFile = false;
    bool mPrint = false;
    bool mHTTP = false;
};

UpdateTargets GetBonjourUpdateTargets(DWORD state) {
    UpdateTargets targets;
    if (state <= eBonjourUpdate_ShutdownPrintServer) {
        targets.mPrint = targets.mHTTP = true;
    } else if (state <= eBonjourUpdate_ShutdownFileServer) {
        targets.mFile = targets.mHTTP = true;
    } else if (state <= eBonjourUpdate_BonjourHTTPDisable) {
        targets.mHTTP = true;
    } else if (state <= eBonjourUpdate_RemoveTMVolume) {
        targets.mFile = true;
    } else if (state == eBonjourUpdate_RenameServer) {
        targets.mFile = targets.mPrint = targets.mHTTP = true;
    }
    return targets;
}

struct RunningFlags {
    bool mFileRunning = false;
    bool mFileSupports = false;
    bool mPrintRunning = false;
    bool mPrintSupports = false;
};

RunningFlags ReadFlags() {
    RunningFlags flags;
    flags.mFileSupports = bonjour_facts::FileServerSupportsBonjour();
    flags.mFileRunning = bonjour_facts::FileServerRunning();
    flags.mPrintSupports = bonjour_facts::PrintServerSupportsBonjour();
    flags.mPrintRunning = bonjour_facts::PrintServerRunning();
    return flags;
}

void LogFlags(const char* entry, const UpdateTargets& targets, const RunningFlags& flags, DWORD state) {
    const char* name = BonjourServices::GetBonjourUpdateStateString(state);
    if (targets.mFile || targets.mHTTP) {
        QVLOG(Bonjour, Debug,
              "\tBonjourServices::%s(), fileServerRunning = %d, fileServerSupportsBonjour = %d, bonjourUpdateState = "
              "'%s'\n",
              entry, flags.mFileRunning ? 1 : 0, flags.mFileSupports ? 1 : 0, name);
    }
    if (targets.mPrint || targets.mHTTP) {
        QVLOG(Bonjour, Debug,
              "\tBonjourServices::%s(), printServerRunning = %d, printServerSupportsBonjour = %d, bonjourUpdateState = "
              "'%s'\n",
              entry, flags.mPrintRunning ? 1 : 0, flags.mPrintSupports ? 1 : 0, name);
    }
}

bool ShouldRegisterHTTP(const RunningFlags& flags) {
    return CBonjourHTTPPrinterServer::ShouldRegisterHTTPService(flags.mPrintRunning, flags.mPrintSupports,
                                                                flags.mFileRunning, flags.mFileSupports);
}

bool IsDeregisterState(DWORD state) {
    switch (state) {
    case eBonjourUpdate_StopPrintServer:
    case eBonjourUpdate_ShutdownPrintServer:
    case eBonjourUpdate_StopFileServer:
    case eBonjourUpdate_ShutdownFileServer:
    case eBonjourUpdate_StopHTTPServer:
    case eBonjourUpdate_BonjourHTTPDisable:
    case eBonjourUpdate_RemoveTMVolume: return true;
    default: return false;
    }
}

}  // namespace

// ---- BonjourService ----

void BonjourService::SetRegistrationName() { mRegistrationName = mServiceName; }

void BonjourService::EventTypeInvalid(MdnsRef, MdnsStatus) {
    QVLOG(Bonjour, Error, "BonjourService::EventTypeInvalid() DNSRegistrationCreate() called with invalid serviceType... fix the code\n");
}

void BonjourService::EventTypeRelease(MdnsRef ref, MdnsStatus status) {
    QVLOG(Bonjour, Debug,
          "\tBonjourService::EventTypeRelease() serviceName = '%s', registrationName = '%s', inRef 0x%08lX, released, "
          "DNSStatus = %d\n",
          mServiceName.c_str(), mRegistrationName.c_str(),
          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(ref)), static_cast<int>(status));
}

void BonjourService::EventTypeNameCollision(MdnsRef, MdnsStatus) {
    // The collided name's records go before the renamed ones are made.
    BonjourServices::ReleaseRegistration(&mRegistrationRef, false);
    mRegistrationName = mServiceName;
    ++mCollisionCount;
    mRegistrationName += "(" + std::to_string(mCollisionCount) + ")";
    mBonjourServices->RegisterService(this);
}

// ---- BonjourServices ----

void BonjourServices::Deregister(BonjourUpdateState) { mBonjourServiceList.clear(); }

void BonjourServices::ReleaseAndDestroyAll(BonjourUpdateState state) {
    if (mBonjourServiceList.empty()) {
        return;
    }
    mLastDeregisterState = state;
    for (const std::unique_ptr<BonjourService>& service : mBonjourServiceList) {
        ReleaseRegistration(&service->mRegistrationRef);
    }
    BonjourServices::Deregister(state);
}

void BonjourServices::LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                             const std::string&) {
    auto line = [text](const char* label, const std::string& value) {
        *text += "\t\t";
        *text += label;
        *text += " = '" + value + "'\n";
    };
    line("inFlags", std::to_string(mRegistrationFlags));
    line("inName", name);
    line("inType", type);
    line("inDomain", mDomain);
    line("inPort", std::to_string(GetPort()));
    line("inHost", mHost);
    line("inInterfaceName", mInterfaceName);
    *text += "\t\tTXTrecord =\n";
}

MdnsStatus BonjourServices::CreateRegistration(const std::string& name, const std::string& type,
                                               const std::string& txt, BonjourService* service, MdnsRef* ref) {
    if (IsDebugLevelEnabled(eDebugCategory_Bonjour, eDebugLevel_Spew)) {
        std::string dump;
        dump.reserve(512);
        LogBonjourRegistration(&dump, name, type, txt);
        QVLOG(Bonjour, Spew, "%s", dump.c_str());
    }
    const MdnsStatus status = MdnsRegisterService(mRegistrationFlags, name, type, mDomain, GetPort(), txt, mHost,
                                                  BonjourRegistrationCallBack, service, ref);
    if (status != kMdnsNoErr) {
        QVLOG(Bonjour, Warn, "\tBonjourServices::CreateRegistration() '%s' of type '%s' was refused (DNSStatus = %d)\n",
              name.c_str(), type.c_str(), static_cast<int>(status));
    }
    return status;
}

MdnsStatus BonjourServices::CreateNoSuchServiceRegistration(const std::string& name, const std::string& type,
                                                            MdnsRef* ref) {
    const MdnsStatus status = MdnsRegisterNoSuchService(name, type, mDomain, ref);
    ASSERT_LOG(status == kMdnsNoErr);
    return status;
}

void BonjourServices::ReleaseRegistration(MdnsRef* ref, bool report) {
    if (*ref == nullptr) {
        return;
    }
    const MdnsRef handle = *ref;
    *ref = nullptr;
    const MdnsStatus status = MdnsRelease(handle, report);
    ASSERT_LOG(status == kMdnsNoErr);
}

void BonjourServices::ConvertLongToString(LONG value, std::string* text) { *text = std::to_string(value); }

const char* BonjourServices::GetBonjourUpdateStateString(DWORD state) {
    static const char* const kNames[] = {
        "eBonjourUpdate_StartPrintServer",   "eBonjourUpdate_StopPrintServer",   "eBonjourUpdate_BonjourPrintEnable",
        "eBonjourUpdate_BonjourPrintDisable", "eBonjourUpdate_AddPrintQueue",     "eBonjourUpdate_ModifyPrintQueue",
        "eBonjourUpdate_RemovePrintQueue",   "eBonjourUpdate_RenamePrintQueue",  "eBonjourUpdate_ShutdownPrintServer",
        "eBonjourUpdate_StartFileServer",    "eBonjourUpdate_StopFileServer",    "eBonjourUpdate_BonjourFileEnable",
        "eBonjourUpdate_BonjourFileDisable", "eBonjourUpdate_ShutdownFileServer", "eBonjourUpdate_StartHTTPServer",
        "eBonjourUpdate_StopHTTPServer",     "eBonjourUpdate_BonjourHTTPEnable", "eBonjourUpdate_BonjourHTTPDisable",
        "eBonjourUpdate_AddTMVolume",        "eBonjourUpdate_RemoveTMVolume",    "eBonjourUpdate_RenameServer",
        "eBonjourUpdate_Destructor",
    };
    if (state < sizeof kNames / sizeof kNames[0]) {
        return kNames[state];
    }
    return "GetBonjourUpdateStateString() unknown bonjourUpdateState state, fix code...";
}

const char* BonjourServices::GetRegistrationEventTypeString(DWORD type) {
    switch (type) {
    case kMdnsEvent_Invalid: return "kDNSRegistrationEventTypeInvalid";
    case kMdnsEvent_Release: return "kDNSRegistrationEventTypeRelease";
    case kMdnsEvent_Registered: return "kDNSRegistrationEventTypeRegistered";
    case kMdnsEvent_NameCollision: return "kDNSRegistrationEventTypeNameCollision";
    default: return "GetRegistrationEventTypeString() unknown RegistrationEventType, fix code...";
    }
}

void BonjourServices::BonjourRegistrationCallBack(void* inContext, MdnsRef inRef, MdnsStatus inStatusCode,
                                                  MdnsEvent inEvent) {
    StMdnsLock lock;
    QVLOG(Bonjour, Debug,
          "\tBonjourServices::BonjourRegistrationCallBack() inEvent = '%s', inContext = 0x%08lX, inRef = 0x%08lX, "
          "inStatusCode = %d\n",
          GetRegistrationEventTypeString(inEvent),
          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(inContext)),
          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(inRef)), static_cast<int>(inStatusCode));
    if (inContext == nullptr) {
        QVLOG(Bonjour, Error, "BonjourServices::BonjourRegistrationCallBack() inContext is NULL... fix the code...\n");
        return;
    }
    auto* service = static_cast<BonjourService*>(inContext);
    switch (inEvent) {
    case kMdnsEvent_Invalid: service->EventTypeInvalid(inRef, inStatusCode); break;
    case kMdnsEvent_Release: service->EventTypeRelease(inRef, inStatusCode); break;
    case kMdnsEvent_Registered: service->EventTypeRegistered(inRef, inStatusCode); break;
    case kMdnsEvent_NameCollision:
        // A result for a registration the service has already let go of
        // (released, or renamed after an earlier collision) changes nothing.
        if (service->mRegistrationRef == inRef) {
            service->EventTypeNameCollision(inRef, inStatusCode);
        }
        break;
    }
}

// ---- the entry points ----

void BonjourServices::Bonjour_Update(DWORD state, vessik_queue* queue, const char* oldQueueName,
                                     afp_volume* volume) {
    const WString volumeName = volume != nullptr ? volume->GetVolumeName() : WString();
    const WString* named = volume != nullptr ? &volumeName : nullptr;
    if (IsDeregisterState(state)) {
        Bonjour_Deregister(static_cast<BonjourUpdateState>(state), named);
    } else {
        Bonjour_Register(static_cast<BonjourUpdateState>(state), queue, oldQueueName, named);
    }
}

void BonjourServices::Bonjour_UpdateVolume(DWORD state, const WString& volumeName) {
    if (IsDeregisterState(state)) {
        Bonjour_Deregister(static_cast<BonjourUpdateState>(state), &volumeName);
    } else {
        Bonjour_Register(static_cast<BonjourUpdateState>(state), nullptr, nullptr, &volumeName);
    }
}

void BonjourServices::Bonjour_Register(BonjourUpdateState state, vessik_queue* queue, const char* oldQueueName,
                                       const WString* volumeName) {
    if (state > eBonjourUpdate_RenameServer || state == eBonjourUpdate_RemoveTMVolume) {
        ASSERT_LOG(state <= eBonjourUpdate_RenameServer && state != eBonjourUpdate_RemoveTMVolume);
        return;
    }
    StMdnsLock lock;
    switch (state) {
    case eBonjourUpdate_AddPrintQueue:
    case eBonjourUpdate_ModifyPrintQueue:
    case eBonjourUpdate_RemovePrintQueue:
    case eBonjourUpdate_RenamePrintQueue:
    case eBonjourUpdate_StartHTTPServer:
    case eBonjourUpdate_StopHTTPServer:
    case eBonjourUpdate_BonjourHTTPDisable:
    case eBonjourUpdate_AddTMVolume: break;
    default: Bonjour_Deregister(state, nullptr); break;
    }
    const UpdateTargets targets = GetBonjourUpdateTargets(state);
    const RunningFlags flags = ReadFlags();
    LogFlags("Bonjour_Register", targets, flags, state);

    if (targets.mFile && flags.mFileRunning && flags.mFileSupports) {
        if (state == eBonjourUpdate_StartFileServer || state == eBonjourUpdate_BonjourFileEnable ||
            state == eBonjourUpdate_RenameServer) {
            FileRegistrar().Register(state);
            TimeMachineRegistrar().Register(state);
        } else if (state == eBonjourUpdate_AddTMVolume && volumeName != nullptr) {
            TimeMachineRegistrar().RegisterVolume(state, *volumeName);
        }
    }
    if (targets.mPrint && flags.mPrintRunning && flags.mPrintSupports) {
        if (state == eBonjourUpdate_StartPrintServer || state == eBonjourUpdate_BonjourPrintEnable ||
            state == eBonjourUpdate_RenameServer) {
            PrintServerRegistrar().Register(state);
            PrintersRegistrar().Register(state);
        } else if (state >= eBonjourUpdate_AddPrintQueue && state <= eBonjourUpdate_RenamePrintQueue) {
            PrintersRegistrar().UpdateQueue(state, queue, oldQueueName);
        }
    }
    switch (state) {
    case eBonjourUpdate_StartPrintServer:
    case eBonjourUpdate_BonjourPrintEnable:
    case eBonjourUpdate_StartFileServer:
    case eBonjourUpdate_BonjourFileEnable:
    case eBonjourUpdate_StartHTTPServer:
    case eBonjourUpdate_BonjourHTTPEnable:
    case eBonjourUpdate_RenameServer:
        if (ShouldRegisterHTTP(flags)) {
            HTTPRegistrar().Register(state);
        }
        break;
    default: break;
    }
}

void BonjourServices::Bonjour_Deregister(BonjourUpdateState state, const WString* volumeName) {
    if (state > eBonjourUpdate_RenameServer) {
        ASSERT_LOG(state <= eBonjourUpdate_RenameServer);
        return;
    }
    StMdnsLock lock;
    const UpdateTargets targets = GetBonjourUpdateTargets(state);
    const RunningFlags flags = ReadFlags();
    LogFlags("Bonjour_Deregister", targets, flags, state);

    if (targets.mFile) {
        const bool withdraw = (state == eBonjourUpdate_ShutdownFileServer && flags.mFileSupports) ||
                              (flags.mFileRunning && (((state == eBonjourUpdate_StopFileServer ||
                                                        state == eBonjourUpdate_RenameServer) &&
                                                       flags.mFileSupports) ||
                                                      state == eBonjourUpdate_BonjourFileDisable));
        if (withdraw) {
            FileRegistrar().Deregister(state);
            TimeMachineRegistrar().Deregister(state);
        } else if (state == eBonjourUpdate_RemoveTMVolume && flags.mFileRunning && flags.mFileSupports &&
                   volumeName != nullptr) {
            TimeMachineRegistrar().DeregisterVolume(state, *volumeName);
        }
    }
    if (targets.mPrint) {
        const bool withdraw = (state == eBonjourUpdate_ShutdownPrintServer && flags.mPrintSupports) ||
                              (flags.mPrintRunning && (((state == eBonjourUpdate_StopPrintServer ||
                                                         state == eBonjourUpdate_RenameServer) &&
                                                        flags.mPrintSupports) ||
                                                       state == eBonjourUpdate_BonjourPrintDisable));
        if (withdraw) {
            PrintServerRegistrar().Deregister(state);
            PrintersRegistrar().Deregister(state);
        }
    }
    if (targets.mHTTP) {
        RunningFlags without = flags;
        bool withdraw = false;
        switch (state) {
        case eBonjourUpdate_StopHTTPServer:
        case eBonjourUpdate_RenameServer: withdraw = true; break;
        case eBonjourUpdate_StopPrintServer:
        case eBonjourUpdate_ShutdownPrintServer:
            without.mPrintRunning = false;
            withdraw = !ShouldRegisterHTTP(without);
            break;
        case eBonjourUpdate_StopFileServer:
        case eBonjourUpdate_ShutdownFileServer:
            without.mFileRunning = false;
            withdraw = !ShouldRegisterHTTP(without);
            break;
        case eBonjourUpdate_BonjourPrintDisable:
        case eBonjourUpdate_BonjourFileDisable:
        case eBonjourUpdate_BonjourHTTPEnable:
        case eBonjourUpdate_BonjourHTTPDisable: withdraw = !ShouldRegisterHTTP(flags); break;
        default: break;
        }
        if (withdraw) {
            HTTPRegistrar().Deregister(state);
        }
    }
}

LONG InitializeBonjourResponder() {
    const MdnsStatus status = MdnsInitialize();
    MdnsSetInterfaceAddresses(bonjour_facts::ServiceAddresses());
    return status;
}
