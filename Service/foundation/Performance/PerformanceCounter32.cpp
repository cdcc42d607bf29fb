// Counter cells changed with atomic operations, rolled up to their parents.
#include "Service/foundation/Performance/PerformanceCounter32.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/performance.h"

#include <atomic>
#include <cstdint>

namespace {

// Counts in cells that other threads and processes may use at the same moment, so the code here
// reaches them through `atomic_ref`. The constructor settles once whether a counter works in the
// shared section or in its own object, and the other methods need not know. A change goes to the
// own cell first and then to the parent as a difference; no lock spans the two, so a reader may
// briefly see them disagree. The maximum kind works on a private value and only raises its
// published cell.
std::atomic_ref<DWORD> Atomic(DWORD* cell) { return std::atomic_ref<DWORD>(*cell); }

}  // namespace

bool IsPointerAlignedOn32Bit(const void* pointer) { return (reinterpret_cast<std::uintptr_t>(pointer) & 3) == 0; }

PerformanceCounter32::PerformanceCounter32(DWORD counterId, LONG instance, PerformanceCounter32* parent)
    : mInstance(instance), mCounterId(counterId), mParent(parent), mCounter(nullptr) {
    void* address = instance >= 0 ? GetPerformanceSharedData().GetCounterAddress(counterId, instance) : nullptr;
    mCounter = address != nullptr ? static_cast<DWORD*>(address) : &mPrivateCell;
    if (!IsPointerAlignedOn32Bit(mCounter)) {
        AssertLogFailed("IsPointerAlignedOn32Bit(&mCounter)", __FILE__, __LINE__);
        mCounter = &mPrivateCell;  // never an unaligned atomic
    }
}

DWORD PerformanceCounter32::GetValue() const { return Atomic(mCounter).load(); }

DWORD PerformanceCounter32::Set(DWORD value) {
    const DWORD previous = Atomic(mCounter).exchange(value);
    if (mParent != nullptr) {
        // The difference is taken from the value this exchange replaced: setting 7 over 10 takes 3
        // off the parent.
        if (value >= previous) {
            mParent->Add(value - previous);
        } else {
            mParent->Subtract(previous - value);
        }
    }
    return previous;
}

DWORD PerformanceCounter32::Add(DWORD amount) {
    const DWORD previous = Atomic(mCounter).fetch_add(amount);
    if (mParent != nullptr) {
        mParent->Add(amount);
    }
    return previous;
}

DWORD PerformanceCounter32::SubtractClamped(DWORD* cell, DWORD amount, DWORD* removed) {
    std::atomic_ref<DWORD> value(*cell);
    DWORD previous = value.load();
    // A failed exchange reloads `previous`, so the clamp is worked out afresh. Taking 5 from 3
    // stores 0 and reports 3 removed.
    while (!value.compare_exchange_weak(previous, previous >= amount ? previous - amount : 0)) {
    }
    *removed = previous >= amount ? amount : previous;
    if (previous < amount) {
        QVLOG(Performance, Warn, "Decrementing counter %d when the value was already 0.\n", mCounterId);
    }
    return previous;
}

DWORD PerformanceCounter32::Subtract(DWORD amount) {
    DWORD removed = 0;
    const DWORD previous = SubtractClamped(mCounter, amount, &removed);
    if (mParent != nullptr && removed != 0) {
        mParent->Subtract(removed);
    }
    return previous;
}

MaxPerformanceCounter32::MaxPerformanceCounter32(DWORD counterId, LONG instance)
    : PerformanceCounter32(counterId, instance, nullptr) {}

void MaxPerformanceCounter32::RaiseMaximum(DWORD value) {
    std::atomic_ref<DWORD> maximum(*mCounter);
    DWORD published = maximum.load();
    // Ends as soon as any thread has published `value` or more.
    while (published < value && !maximum.compare_exchange_weak(published, value)) {
    }
}

DWORD MaxPerformanceCounter32::Set(DWORD value) {
    const DWORD previous = Atomic(&mCurrentValue).exchange(value);
    RaiseMaximum(value);
    return previous;
}

DWORD MaxPerformanceCounter32::Add(DWORD amount) {
    const DWORD previous = Atomic(&mCurrentValue).fetch_add(amount);
    // `fetch_add` returns the old value, so the amount is added again here.
    RaiseMaximum(previous + amount);
    return previous;
}

DWORD MaxPerformanceCounter32::Subtract(DWORD amount) {
    DWORD removed = 0;
    // The published maximum stays.
    return SubtractClamped(&mCurrentValue, amount, &removed);
}

DWORD MaxPerformanceCounter32::GetCurrentValue() const {
    return std::atomic_ref<DWORD>(const_cast<DWORD&>(mCurrentValue)).load();
}
