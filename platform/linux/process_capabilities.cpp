// The service's capabilities over capget/capset and prctl (see
// process_capabilities.h).
#include "platform/process_capabilities.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// A capability the service holds on to: its number for the kernel calls and its lower-case name
// for KeptCapabilityNames.
struct Kept {
    int mCapability;
    const char* mName;
    bool mEffective;  // effective on every thread; else raised around calls
};

// RestrictProcessCapabilities works from this table and, through KeptCapabilityNames, so does the
// CapabilityBoundingSet line of the systemd unit, so an entry added here widens both. The two
// entries marked false stay permitted but dormant until a StRaisedCapability raises them.
const Kept kKept[] = {
    {CAP_SETUID, "cap_setuid", true},
    {CAP_SETGID, "cap_setgid", true},
    {CAP_DAC_READ_SEARCH, "cap_dac_read_search", true},
    {CAP_DAC_OVERRIDE, "cap_dac_override", true},
    {CAP_CHOWN, "cap_chown", true},
    {CAP_FOWNER, "cap_fowner", true},
    {CAP_SYS_ADMIN, "cap_sys_admin", true},
    {CAP_NET_BIND_SERVICE, "cap_net_bind_service", false},
    {CAP_SYS_NICE, "cap_sys_nice", false},
};

// Pid 0 in the header means the calling thread. mData starts at zero, so a Set without a Get
// before it clears every bit not put in since, the inheritable set included.
struct Sets {
    __user_cap_header_struct mHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct mData[_LINUX_CAPABILITY_U32S_3] = {};

    bool Get() { return syscall(SYS_capget, &mHeader, mData) == 0; }
    bool Set() { return syscall(SYS_capset, &mHeader, mData) == 0; }
    // Capabilities are spread over 32-bit words: number 21 is bit 21 of word 0, number 38 is bit 6
    // of word 1.
    static std::uint32_t Bit(int capability) { return 1u << (capability % 32); }
    static int Word(int capability) { return capability / 32; }
    void SetEffective(int capability, bool on) {
        if (on) {
            mData[Word(capability)].effective |= Bit(capability);
        } else {
            mData[Word(capability)].effective &= ~Bit(capability);
        }
    }
};

bool IsKept(int capability) {
    for (const Kept& kept : kKept) {
        if (kept.mCapability == capability) {
            return true;
        }
    }
    return false;
}

// The probe fails on the first number the kernel does not know. With 40 in the headers and 41 in
// the kernel, 41 succeeds, 42 fails, and 41 is returned.
int LastCapability() {
    int last = CAP_LAST_CAP;
    // A newer kernel may know more than these headers: ask it.
    while (prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0) {
        ++last;
    }
    return last;
}

// Reads errno, so it has to follow the failed call directly.
bool Fail() {
    SetLastError(errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ERROR_INVALID_FUNCTION);
    return false;
}

}  // namespace

// These settings belong to the calling thread and are inherited by the threads it makes
// afterwards, so call this before there are others. Without root it changes nothing and reports
// success.
bool RestrictProcessCapabilities() {
    if (geteuid() != 0) {
        return true;
    }
    // The bounding set first, while CAP_SETPCAP is still effective.
    const int last = LastCapability();
    for (int capability = 0; capability <= last; ++capability) {
        if (!IsKept(capability) && prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 &&
            prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            return Fail();
        }
    }
    // EINVAL comes from a kernel that has no ambient set, where there is nothing to clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return Fail();
    }
    Sets sets;
    for (__user_cap_data_struct& word : sets.mData) {
        word = {};
    }
    for (const Kept& kept : kKept) {
        sets.mData[Sets::Word(kept.mCapability)].permitted |= Sets::Bit(kept.mCapability);
        sets.SetEffective(kept.mCapability, kept.mEffective);
    }
    if (!sets.Set()) {
        return Fail();
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return Fail();
    }
    return true;
}

// Unlike RestrictProcessCapabilities, this spares nothing from the table. Once the permitted set
// is empty the thread cannot raise a capability again, and a StRaisedCapability on it does
// nothing.
bool DropThreadCapabilities() {
    if (geteuid() != 0) {
        return true;
    }
    const int last = LastCapability();
    for (int capability = 0; capability <= last; ++capability) {
        if (prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            return Fail();
        }
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return Fail();
    }
    Sets none;
    if (!none.Set()) {
        return Fail();
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return Fail();
    }
    return true;
}

std::vector<std::string> KeptCapabilityNames() {
    std::vector<std::string> names;
    for (const Kept& kept : kKept) {
        names.emplace_back(kept.mName);
    }
    return names;
}

StRaisedCapability::StRaisedCapability(eRaisedCapability which)
    : mCapability(which == eRaisedCapability_NetBindService ? CAP_NET_BIND_SERVICE : CAP_SYS_NICE) {
    const int saved = errno;
    Sets sets;
    // Raises only what is permitted and not yet effective. An inner object nested in an outer one
    // therefore leaves mRaised alone, and the capability stays up until the outer one ends.
    if (sets.Get() && (sets.mData[Sets::Word(mCapability)].permitted & Sets::Bit(mCapability)) != 0 &&
        (sets.mData[Sets::Word(mCapability)].effective & Sets::Bit(mCapability)) == 0) {
        sets.SetEffective(mCapability, true);
        mRaised = sets.Set();
    }
    errno = saved;
}

StRaisedCapability::~StRaisedCapability() {
    if (!mRaised) {
        return;
    }
    // Runs on the thread that raised it, since the sets are per thread. errno is kept so that the
    // caller can still read the result of the call made in between.
    const int saved = errno;
    Sets sets;
    if (sets.Get()) {
        sets.SetEffective(mCapability, false);
        sets.Set();
    }
    errno = saved;
}
