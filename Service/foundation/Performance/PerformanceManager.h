// The process's performance manager and the entry points through which
// every subsystem counts.
//
// The manager opens the shared counter section (registering the counter
// texts first when the stored registration is missing, old or disabled,
// and again when the section cannot be opened) and creates the five top
// instances: the server (object 100), the users' "_Total" (200), the
// volumes' "_Total" (300), printing (400) and the print queues' "_Total"
// (500). When this host runs several product services the "_Total" and
// every instance name carry " (<service name>)". Sessions, volumes and
// print queues create their own instances through it and delete them when
// they go away.
//
// Without an open section the manager stays disabled: every entry point
// does nothing (the getters answer 0), and the server body refuses to
// start. An unknown counter id is logged at WARN (category Performance);
// a getter then answers 0.
//
// Counting:
//     IncrementGlobalPerformanceCounter32(ePerfCounter_AfpCommandsRepliedTo, 1);
//     std::unique_ptr<PerformanceInstance> user = GetPerformanceManager().CreateUserInstance(u"alice");
//     user->GetCounter(ePerfCounter_OpenForks)->Add(1);
#pragma once

#include "Service/foundation/Performance/PerformanceInstance.h"
#include "Service/foundation/Performance/performance_definitions.h"

#include <memory>

class PerformanceManager {
public:
    // Opens the section of the process's section object and creates the
    // top instances (see above). Logs what it does; never throws.
    PerformanceManager();
    ~PerformanceManager();
    PerformanceManager(const PerformanceManager&) = delete;
    PerformanceManager& operator=(const PerformanceManager&) = delete;

    // Null while the manager is disabled.
    PerformanceInstance* GetGlobalInstance() { return mGlobal.get(); }
    PerformanceInstance* GetUserTotalInstance() { return mUserTotal.get(); }
    PerformanceInstance* GetVolumeTotalInstance() { return mVolumeTotal.get(); }
    PerformanceInstance* GetPrintInstance() { return mPrint.get(); }
    PerformanceInstance* GetPrintQueueTotalInstance() { return mPrintQueueTotal.get(); }

    // A new instance named `name` + the suffix under its "_Total"; null
    // while the manager is disabled.
    std::unique_ptr<PerformanceInstance> CreateUserInstance(const WString& userName);
    std::unique_ptr<PerformanceInstance> CreateVolumeInstance(const WString& volumeName);
    std::unique_ptr<PerformanceInstance> CreatePrintQueueInstance(const WString& queueName);

    bool IsEnabled() const { return mEnabled; }
    const WString& GetInstanceNameSuffix() const { return mSuffix; }

private:
    std::unique_ptr<PerformanceInstance> CreateInstance(DWORD objectId, const WString& name,
                                                        PerformanceInstance* total);

    std::unique_ptr<PerformanceInstance> mGlobal;
    std::unique_ptr<PerformanceInstance> mUserTotal;
    std::unique_ptr<PerformanceInstance> mVolumeTotal;
    std::unique_ptr<PerformanceInstance> mPrint;
    std::unique_ptr<PerformanceInstance> mPrintQueueTotal;
    WString mSuffix;
    bool mEnabled = false;
};

// The process's manager, built on first use (by the server body's
// start-up) and kept to process exit. Once enabled it also feeds the
// server statistics of the debug log's time stamp.
PerformanceManager& GetPerformanceManager();
// Destroys the process's manager; the next use builds a new one (tests).
void ResetPerformanceManagerForTesting();
// Changes whenever the process's manager is built or destroyed: callers
// that keep pointers to its counters look them up again when it moved.
DWORD GetPerformanceManagerGeneration();

// ---- entry points: the type is the counter id ----

void SetGlobalPerformanceCounter32(DWORD type, DWORD value);
DWORD GetGlobalPerformanceCounter32(DWORD type);
void IncrementGlobalPerformanceCounter32(DWORD type, DWORD amount = 1);
void DecrementGlobalPerformanceCounter32(DWORD type, DWORD amount = 1);
DWORD GetTotalUserPerformanceCounter32(DWORD type);
DWORD GetTotalVolumePerformanceCounter32(DWORD type);
void IncrementPrintPerformanceCounter32(DWORD type, DWORD amount = 1);
void DecrementPrintPerformanceCounter32(DWORD type, DWORD amount = 1);
