// Synchronisation objects with the semantics the server relies on.
//
// CRITICAL_SECTION is recursive (a thread may enter a section it holds; it
// leaves as often as it entered) and records its owner thread and recursion
// count, which the hang monitor reports. Event is a manual- or auto-reset
// event: Set wakes every waiter (manual) or exactly one (auto).
#pragma once

#include "platform/win_types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class CRITICAL_SECTION {
public:
    CRITICAL_SECTION() = default;
    CRITICAL_SECTION(const CRITICAL_SECTION&) = delete;
    CRITICAL_SECTION& operator=(const CRITICAL_SECTION&) = delete;

    void Enter();
    bool TryEnter();
    void Leave();

    // Thread id of the owner, 0 when free. Read without a lock: a report
    // may see a value that is a moment old.
    DWORD OwningThread() const { return mOwner.load(std::memory_order_relaxed); }
    LONG RecursionCount() const { return mRecursion; }

    // Spin count is accepted for the record; Enter spins a fixed short
    // while on a held section before it sleeps.
    DWORD mSpinCount = 0;

private:
    std::mutex mMutex;
    std::atomic<DWORD> mOwner{0};
    LONG mRecursion = 0;  // guarded by mMutex (only the owner touches it)
};

// Windows-shaped free functions over CRITICAL_SECTION, for code that reads
// best in that form. Initialisation cannot fail here; it returns TRUE.
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

enum EventResetMode { eEventReset_Manual, eEventReset_Auto };

class Event {
public:
    explicit Event(EventResetMode mode = eEventReset_Manual, bool initiallySet = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    // WAIT_OBJECT_0 when the event was (or became) set within the time-out,
    // WAIT_TIMEOUT otherwise. An auto-reset event is reset by the wait
    // that it releases.
    DWORD Wait(DWORD timeoutMs = INFINITE);

private:
    const EventResetMode mMode;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    bool mSignalled;  // guarded by mMutex
};
