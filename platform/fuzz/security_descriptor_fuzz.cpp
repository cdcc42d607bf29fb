// Fuzz target: arbitrary bytes as a stored security descriptor. Whatever
// decodes must re-encode to something that decodes to the same value, and
// the access check must run over it.
#include "platform/access_check.h"
#include "platform/security_descriptor.h"
#include "platform/win_errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SecurityDescriptor sd;
    if (DecodeSecurityDescriptor(data, size, &sd) != ERROR_SUCCESS) {
        return 0;
    }
    const std::vector<BYTE> encoded = EncodeSecurityDescriptor(sd);
    SecurityDescriptor again;
    if (DecodeSecurityDescriptor(encoded, &again) != ERROR_SUCCESS || !(again == sd)) {
        std::abort();
    }
    AccessSubject subject;
    subject.mSids = {MakeSid(1, {0}), MakeSid(5, {21, 1, 2, 3, 1001})};
    ACCESS_MASK granted = 0;
    SeAccessCheck(sd, subject, MAXIMUM_ALLOWED, kFileGenericMapping, &granted);
    return 0;
}
