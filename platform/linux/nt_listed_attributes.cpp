// Whether this thread sees the trusted attributes. A listing keeps a
// file's attribute list with its DOS record (nt_dos.cpp) only when it was
// read with the capability those attributes need: a list read without it
// lacks them, as a read without it finds none.
#include "platform/linux/nt_internal.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ntlayer {

bool CallerSeesTrustedAttributes() {
    // The service keeps this capability effective on every thread from its
    // start, or never has it: one look per thread settles it.
    thread_local const bool sees = [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        return syscall(SYS_capget, &header, data) == 0 &&
               (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
    }();
    return sees;
}

}  // namespace ntlayer
