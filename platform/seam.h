// The one way a process-wide implementation is chosen: a subsystem of the
// server offering its work to the others, the clock, a piece of the host a
// test replaces.
//
// An interface that is chosen this way has a default implementation, which
// stands for "the real thing" or "not in this process", and gives it with a
// static `Default()` member:
//
//     class VolumeServices {
//     public:
//         virtual ~VolumeServices() = default;
//         virtual bool InitializeVolumes();
//         static VolumeServices& Default();
//     };
//
// Users ask Installed<I>::Get() for the implementation in force. Whoever
// provides another installs it with a StInstalled<I> that lives as long as
// the implementation does (the service's wiring for the whole run, a test
// for its own scope); the installer's end puts back what was in force
// before it, so installations nest.
//
// Installing and getting are thread-safe; an implementation must stay alive
// while it is installed and while calls that got it may still use it.
#pragma once

#include <atomic>

template <typename Interface>
class Installed {
public:
    // The implementation in force: the one installed last, or the default.
    static Interface& Get() {
        Interface* installed = sSlot.load(std::memory_order_acquire);
        return installed != nullptr ? *installed : Interface::Default();
    }
    // Whether something other than the default is in force.
    static bool IsInstalled() { return sSlot.load(std::memory_order_acquire) != nullptr; }

private:
    template <typename>
    friend class StInstalled;
    static Interface* Exchange(Interface* implementation) {
        return sSlot.exchange(implementation, std::memory_order_acq_rel);
    }

    static inline std::atomic<Interface*> sSlot{nullptr};
};

// Installs an implementation for as long as it lives.
template <typename Interface>
class StInstalled {
public:
    explicit StInstalled(Interface& implementation) : mPrevious(Installed<Interface>::Exchange(&implementation)) {}
    ~StInstalled() { Installed<Interface>::Exchange(mPrevious); }
    StInstalled(const StInstalled&) = delete;
    StInstalled& operator=(const StInstalled&) = delete;

private:
    Interface* mPrevious;
};
