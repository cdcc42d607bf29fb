// Threads: ids, priority and CPU times of the calling thread, and starting a
// thread with a given stack size.
//
// `StartThread` reports failure through its result and the last-error value;
// a started thread owns its function object and runs detached unless the
// caller keeps and joins the returned handle.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <functional>
#include <memory>

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// The calling thread's scheduling priority: 0 for a normal thread, higher
// for a more favoured one (the negated nice value; real-time threads report
// 16 + their real-time priority).
LONG GetCurrentThreadPriority();

// Sets the calling thread's priority on the scale GetCurrentThreadPriority
// reports (a normal thread is 0, kThreadPriorityLowest the least favoured).
// Values outside -19..20 are clamped. False with the last error set when
// the system refuses (raising a lowered priority needs privilege).
constexpr LONG kThreadPriorityNormal = 0;
constexpr LONG kThreadPriorityLowest = -19;
bool SetCurrentThreadPriority(LONG priority);

// The calling thread's accumulated user and kernel CPU times in 100 ns units.
bool GetCurrentThreadTimes(UINT64* userTime100ns, UINT64* kernelTime100ns);

// The number of processors the process may run on.
DWORD GetProcessorCount();

class ThreadHandle {
public:
    virtual ~ThreadHandle() = default;
    // Waits for the thread to end; WAIT_OBJECT_0 or WAIT_TIMEOUT.
    virtual DWORD Join(DWORD timeoutMs = INFINITE) = 0;
    virtual DWORD ThreadId() const = 0;
    virtual bool HasEnded() const = 0;
};

// Starts `body` on a new thread. `stackSize` 0 takes the system default.
// Returns null (and sets the last error) when the thread cannot be created.
std::unique_ptr<ThreadHandle> StartThread(std::function<void()> body, std::size_t stackSize = 0);

// Windows' process priority classes, applied to every thread of the
// process (threads made later inherit it) as nice values: idle 19, below
// normal 10, normal 0, above normal -5, high -10, real-time -20. False with
// the last error set when the system refuses (raising needs privilege) or
// the class is unknown (ERROR_INVALID_PARAMETER).
constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;
bool SetProcessPriorityClass(DWORD priorityClass);
