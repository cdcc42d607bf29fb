// One set of counters of one performance object: the server as a whole,
// printing as a whole, or one user session, volume or print queue (or the
// "_Total" of those).
//
// Counter definitions (which counters an object has, which hold maxima)
// are registered once per process; an instance creates one counter per
// definition of its object. An instance of an object with instances holds
// one slot of the section from construction to destruction; when every
// slot is taken it counts privately (its counters still roll up to the
// parent's) and logs that once at WARN.
#pragma once

#include "Service/foundation/Performance/PerformanceCounter32.h"
#include "platform/text.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

// Registers (object, counter, is maximum); a pair already registered is
// left as it is. The server's table is registered on first use.
void RegisterPerformanceCounterDefinition(DWORD objectId, DWORD counterId, bool isMaximum);
// (counter id, is maximum) of `objectId`, in registration order.
std::vector<std::pair<DWORD, bool>> GetPerformanceCounterDefinitions(DWORD objectId);

class PerformanceInstance {
public:
    // An object without instances (the server, printing).
    explicit PerformanceInstance(DWORD objectId);
    // An object with instances; `parent` (may be null) is its "_Total".
    PerformanceInstance(DWORD objectId, const WString& name, PerformanceInstance* parent);
    ~PerformanceInstance();
    PerformanceInstance(const PerformanceInstance&) = delete;
    PerformanceInstance& operator=(const PerformanceInstance&) = delete;

    // The counter, or null when the object has no such counter.
    PerformanceCounter32* GetCounter(DWORD counterId);

    const WString& GetName() const { return mName; }
    // The slot: 0 without instances, -1 when none was free.
    LONG GetInstanceNumber() const { return mInstance; }
    DWORD GetObjectId() const { return mObjectId; }

private:
    void CreateCounters(PerformanceInstance* parent);

    WString mName;
    LONG mInstance = 0;
    DWORD mObjectId;
    bool mNoInstances;
    std::map<DWORD, std::unique_ptr<PerformanceCounter32>> mCounters;
};
