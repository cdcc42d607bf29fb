// Counter definitions and performance instances.
#include "Service/foundation/Performance/PerformanceInstance.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/performance.h"

#include <algorithm>
#include <mutex>

namespace {

// Keeps one table per process of the counters each object has, and builds instances from it. The
// table is filled from the server's definition array on first use and can grow by registration. An
// instance reads its object's rows once, in its constructor, so later registrations do not reach
// it. It claims a slot before it creates the counters that point into it, and gives the slot back
// only when they are gone.
struct Definitions {
    std::mutex mMutex;
    std::multimap<DWORD, std::pair<DWORD, bool>> mByObject;  // guarded by mMutex
};

bool IsMaximumCounter(DWORD counterId) {
    static const DWORD kMaximumCounters[] = {113, 114, 115, 116, 117, 118, 123, 124, 126};
    return std::find(std::begin(kMaximumCounters), std::end(kMaximumCounters), counterId) !=
           std::end(kMaximumCounters);
}

void AddDefinition(Definitions& definitions, DWORD objectId, DWORD counterId, bool isMaximum) {
    // Callers hold the mutex, except while the table is being built and no other thread can see
    // it. The first registration wins, even if a later one differs in `isMaximum`.
    const auto range = definitions.mByObject.equal_range(objectId);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == counterId) {
            return;
        }
    }
    definitions.mByObject.emplace(objectId, std::make_pair(counterId, isMaximum));
}

Definitions& GetDefinitions() {
    // Built once, even with several threads arriving together, and never deleted, so it stays
    // usable during exit.
    static Definitions* sDefinitions = [] {
        auto* definitions = new Definitions;
        DWORD object = 0;
        for (const PerformanceDefinitionEntry* entry = kQuorvantPerformanceDefinitions;
             entry->mKind != ePerfEntryKind_End; ++entry) {
            if (entry->mKind == ePerfEntryKind_Object) {
                // Counter entries belong to the last object entry before them, so the array's
                // order matters.
                object = entry->mId;
            } else {
                AddDefinition(*definitions, object, entry->mId, IsMaximumCounter(entry->mId));
            }
        }
        return definitions;
    }();
    return *sDefinitions;
}

}  // namespace

void RegisterPerformanceCounterDefinition(DWORD objectId, DWORD counterId, bool isMaximum) {
    Definitions& definitions = GetDefinitions();
    std::lock_guard<std::mutex> lock(definitions.mMutex);
    AddDefinition(definitions, objectId, counterId, isMaximum);
}

std::vector<std::pair<DWORD, bool>> GetPerformanceCounterDefinitions(DWORD objectId) {
    Definitions& definitions = GetDefinitions();
    std::lock_guard<std::mutex> lock(definitions.mMutex);
    // Copied under the lock, so callers can iterate without holding it.
    std::vector<std::pair<DWORD, bool>> result;
    const auto range = definitions.mByObject.equal_range(objectId);
    for (auto it = range.first; it != range.second; ++it) {
        result.push_back(it->second);
    }
    return result;
}

PerformanceInstance::PerformanceInstance(DWORD objectId) : mInstance(0), mObjectId(objectId), mNoInstances(true) {
    CreateCounters(nullptr);
}

PerformanceInstance::PerformanceInstance(DWORD objectId, const WString& name, PerformanceInstance* parent)
    : mName(name), mObjectId(objectId), mNoInstances(false) {
    mInstance = GetPerformanceSharedData().AddInstance(objectId, mName.c_str(), PERF_NO_UNIQUE_ID, 0, 0);
    if (mInstance < 0) {
        QVLOG(Performance, Warn,
              "No free slot of performance object %u for the instance '%s': its counters are not published.\n",
              objectId, Utf16ToUtf8(mName).c_str());
    }
    CreateCounters(parent);
}

void PerformanceInstance::CreateCounters(PerformanceInstance* parent) {
    for (const auto& [counterId, isMaximum] : GetPerformanceCounterDefinitions(mObjectId)) {
        if (isMaximum) {
            // Gets no parent, since peaks reached at different times do not add up to a peak of
            // the total.
            mCounters[counterId] = std::make_unique<MaxPerformanceCounter32>(counterId, mInstance);
        } else {
            // A plain pointer into the parent, which must therefore outlive this instance.
            PerformanceCounter32* parentCounter = parent != nullptr ? parent->GetCounter(counterId) : nullptr;
            mCounters[counterId] = std::make_unique<PerformanceCounter32>(counterId, mInstance, parentCounter);
        }
    }
}

PerformanceInstance::~PerformanceInstance() {
    // Counters go first because they point into the slot released below.
    mCounters.clear();
    if (!mNoInstances && mInstance != -1) {
        GetPerformanceSharedData().RemoveInstance(mObjectId, mInstance);
    }
}

PerformanceCounter32* PerformanceInstance::GetCounter(DWORD counterId) {
    const auto found = mCounters.find(counterId);
    return found != mCounters.end() ? found->second.get() : nullptr;
}
