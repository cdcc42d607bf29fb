// The security the service's own objects are created with (its protected
// registry key), made by the security layer, which sits above this code:
// Installed<ObjectSecurity> (platform/seam.h) is the security layer's
// implementation for the service's run; the default, for code that runs
// without it (the administration and installer libraries, tests), gives
// no attributes, so objects get the default security of where they are
// made.
#pragma once

#include "platform/security_descriptor.h"
#include "platform/seam.h"

class ObjectSecurity {
public:
    virtual ~ObjectSecurity() = default;
    // A new record for the service's registry key, or null; released with
    // FreeSecurityAttributes.
    virtual SECURITY_ATTRIBUTES* CreateQVNSecurityAttributes() { return nullptr; }
    // Releases a record (null is ignored).
    virtual void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes);

    static ObjectSecurity& Default();
};
