// What stands for the security layer's object security while none is
// installed.
#include "Common/object_security.h"

void ObjectSecurity::FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
    if (attributes != nullptr) {
        delete attributes->lpSecurityDescriptor;
        delete attributes;
    }
}

ObjectSecurity& ObjectSecurity::Default() {
    static auto* sDefault = new ObjectSecurity();  // lives until the process ends
    return *sDefault;
}
