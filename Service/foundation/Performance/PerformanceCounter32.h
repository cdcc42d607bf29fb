// 32-bit performance counters living in the shared counter section.
//
// A PerformanceCounter32 owns one cell of the section (the low half of its
// counter's 8-byte slot in its instance's counter block) and changes it with
// atomic operations only, so that any thread of any process may count and
// the reader may copy at any time. A counter of a per-user, per-volume or
// per-queue instance has the same counter of its "_Total" instance as its
// parent, which every change is passed on to: the total always holds the
// sum of its live instances' changes.
//
// A MaxPerformanceCounter32 keeps its current value in the process and
// publishes the largest value that current value has reached.
//
// Counts never go below zero: a decrement larger than the value leaves 0,
// removes from the parent only what was actually there, and logs a WARN
// line (category Performance). A counter whose instance got no slot counts
// in a private cell instead.
#pragma once

#include "platform/win_types.h"

class PerformanceCounter {
public:
    virtual ~PerformanceCounter() = default;
};

class PerformanceCounter32 : public PerformanceCounter {
public:
    // `instance` is the instance's slot (0 for objects without instances,
    // -1 for none); `parent` is the same counter of the parent instance.
    PerformanceCounter32(DWORD counterId, LONG instance, PerformanceCounter32* parent);
    ~PerformanceCounter32() override = default;
    PerformanceCounter32(const PerformanceCounter32&) = delete;
    PerformanceCounter32& operator=(const PerformanceCounter32&) = delete;

    // Each returns the previous value.
    virtual DWORD Set(DWORD value);
    virtual DWORD Add(DWORD amount);
    virtual DWORD Subtract(DWORD amount);

    // The published value.
    DWORD GetValue() const;

    DWORD GetCounterId() const { return mCounterId; }
    LONG GetInstance() const { return mInstance; }
    bool IsInSection() const { return mCounter != &mPrivateCell; }

protected:
    // Lowers `*cell` by up to `amount`; returns the previous value and
    // stores in `*removed` what was taken off.
    DWORD SubtractClamped(DWORD* cell, DWORD amount, DWORD* removed);

    LONG mInstance;
    DWORD mCounterId;
    PerformanceCounter32* mParent;
    DWORD* mCounter;
    DWORD mPrivateCell = 0;
};

class MaxPerformanceCounter32 : public PerformanceCounter32 {
public:
    MaxPerformanceCounter32(DWORD counterId, LONG instance);

    DWORD Set(DWORD value) override;
    DWORD Add(DWORD amount) override;
    DWORD Subtract(DWORD amount) override;

    // The current value (GetValue is the published maximum).
    DWORD GetCurrentValue() const;

private:
    void RaiseMaximum(DWORD value);

    DWORD mCurrentValue = 0;
};

bool IsPointerAlignedOn32Bit(const void* pointer);
