// The service's wiring of the seams the lower modules leave open: after
// InstallServiceWiring each seam the server relies on is the subsystem's
// own implementation, and that implementation declares every method the
// server calls, so none answers with the seam's stand-in ("not supported",
// "nothing to do", everything granted). A method added to a seam without
// its implementation fails here, not on a Mac.
#include "Service/host/service_wiring.h"

#include "Service/afp/afp_server_services.h"
#include "Service/catalog/catalog_services.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/security/security_services.h"
#include "Service/volumes/volume_services.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

// The class that declares a member function.
template <typename T>
struct DeclaringClass;
// The type of &X::f names the class that declares f, not X. If X only inherits f from a base B,
// the expression has type R (B::*)(A...), so C is deduced as B. The primary template has no body,
// so a member whose type fits neither specialisation, such as a static, noexcept or ref-qualified
// one, stops the build instead of giving a wrong answer.
template <typename R, typename C, typename... A>
struct DeclaringClass<R (C::*)(A...)> {
    using type = C;
};
// The const is part of a member function's type, so the specialisation above does not match const
// methods and they need this one. The declaring class is deduced in the same way.
template <typename R, typename C, typename... A>
struct DeclaringClass<R (C::*)(A...) const> {
    using type = C;
};

// One row of a seam's table. The answer is already settled at compile time; the row only carries
// it to run time, so that a failure can be reported with the method's name.
struct Method {
    const char* mName;
    bool mOwn;  // declared by the implementation itself
};

// Builds a row from the implementation class and a bare method name, which is stringized for the
// message. The name must stand for a single accessible, non-static member function: for an
// overloaded name decltype could not choose one, and the row would not compile. Return type and
// parameters are deduced, so changing a signature needs no change to its row.
#define QVNT_OWN(Implementation, name) \
    Method { #name, std::is_same_v<DeclaringClass<decltype(&Implementation::name)>::type, Implementation> }

// Uses EXPECT and not ASSERT, so one run reports each inherited method in the table and does not
// end at the first. The seam's name is passed as text and serves only the message.
void ExpectAllOwn(const char* seam, const std::vector<Method>& methods) {
    for (const Method& method : methods) {
        EXPECT_TRUE(method.mOwn) << seam << "::" << method.mName << " keeps the seam's stand-in";
    }
}

// The tests share one installation and only read from it, so they do not depend on the order in
// which they run.
class ServiceWiringTest : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the first test of the suite, so the seams are already
    // wired when a test asks Installed<...>::Get() for them.
    static void SetUpTestSuite() { InstallServiceWiring(); }
};

// Two checks complement each other here and in the next test. The typeid comparison shows which
// class is installed but not which methods it overrides; the table shows where each method is
// declared but not whether that class is the one installed. Either alone could pass while a call
// still reached the seam's default.
TEST_F(ServiceWiringTest, TheCatalogsSecurityIsTheSecurityLayersInEveryMethod) {
    // Applied to a reference to a polymorphic object, typeid gives the object's dynamic type. The
    // match is exact: a class derived from QVCatalogACLServices would fail as well.
    EXPECT_EQ(typeid(Installed<CatalogSecurityServices>::Get()), typeid(QVCatalogACLServices));
    // The rows are written by hand and not derived from the seam, so a new seam method is covered
    // once it has a row here.
    ExpectAllOwn("CatalogSecurityServices",
                 {
                     QVNT_OWN(QVCatalogACLServices, GetItemSecurity),
                     QVNT_OWN(QVCatalogACLServices, GetUserAccessRights),
                     QVNT_OWN(QVCatalogACLServices, IsFolderLockedByHandle),
                     QVNT_OWN(QVCatalogACLServices, LockFolderByHandle),
                     QVNT_OWN(QVCatalogACLServices, FixupACL),
                     QVNT_OWN(QVCatalogACLServices, SetItemSecurity),
                     QVNT_OWN(QVCatalogACLServices, MayChangeOwnership),
                     QVNT_OWN(QVCatalogACLServices, GetItemACL),
                     QVNT_OWN(QVCatalogACLServices, SetItemACL),
                     QVNT_OWN(QVCatalogACLServices, ResetInheritedACL),
                 });
    // The seam's conversion of a rights word to a mode is the conversion
    // itself, not a stand-in: no implementation needs its own.
}

// Repeats the pair of checks for three seams. The expectations do not abort, so a wrong security
// class still lets the volume and file server checks run.
TEST_F(ServiceWiringTest, TheHostsSecurityVolumesAndFileServerAreTheSubsystemsOwn) {
    EXPECT_EQ(typeid(Installed<SecurityServices>::Get()), typeid(QVSecurityServices));
    ExpectAllOwn("SecurityServices",
                 {
                     QVNT_OWN(QVSecurityServices, EnableSecurityPrivileges),
                     QVNT_OWN(QVSecurityServices, CreateDomainNameCache),
                     QVNT_OWN(QVSecurityServices, DeleteDomainNameCache),
                     QVNT_OWN(QVSecurityServices, BuildAFPGuestToken),
                     QVNT_OWN(QVSecurityServices, InitializeLSA),
                     QVNT_OWN(QVSecurityServices, InitializeAFPSecurity),
                     QVNT_OWN(QVSecurityServices, CleanupAFPSecurity),
                     QVNT_OWN(QVSecurityServices, FreePrimaryDomainSID),
                     QVNT_OWN(QVSecurityServices, FreeAFPSecurity),
                     QVNT_OWN(QVSecurityServices, GetAccountDomain),
                     QVNT_OWN(QVSecurityServices, GetDomainNames),
                     QVNT_OWN(QVSecurityServices, GetSIDDisplayString),
                     QVNT_OWN(QVSecurityServices, DumpOrResetIdentityMap),
                     QVNT_OWN(QVSecurityServices, SetSecurityInfoByHandleUNIX),
                     QVNT_OWN(QVSecurityServices, SetSecurityInfoByHandleBasic),
                 });
    EXPECT_EQ(typeid(Installed<VolumeServices>::Get()), typeid(QVVolumeServices));
    ExpectAllOwn("VolumeServices", {
                                       QVNT_OWN(QVVolumeServices, InitializeVolumes),
                                       QVNT_OWN(QVVolumeServices, ShutdownVolumes),
                                       QVNT_OWN(QVVolumeServices, RefreshFilenamePoliciesAsync),
                                       QVNT_OWN(QVVolumeServices, ApplyMaxNodeTableSizeToVolumes),
                                   });
    // AFPServer itself is the installed implementation, so its rows name the server class
    // directly.
    EXPECT_EQ(typeid(Installed<AFPServerServices>::Get()), typeid(AFPServer));
    ExpectAllOwn("AFPServerServices", {
                                          QVNT_OWN(AFPServer, InitializeAFPServer),
                                          QVNT_OWN(AFPServer, ShutdownAFPServer),
                                          QVNT_OWN(AFPServer, InitializeNPS),
                                          QVNT_OWN(AFPServer, ShutdownNPS),
                                          QVNT_OWN(AFPServer, GetFileServerState),
                                          QVNT_OWN(AFPServer, SetFileServerState),
                                          QVNT_OWN(AFPServer, StartFileServer),
                                          QVNT_OWN(AFPServer, StopFileServer),
                                          QVNT_OWN(AFPServer, StartAppleTalkResponder),
                                          QVNT_OWN(AFPServer, ShutdownAppleTalkResponder),
                                          QVNT_OWN(AFPServer, UpdateAppleTalkServerName),
                                          QVNT_OWN(AFPServer, RefreshNPSAsync),
                                      });
}

}  // namespace
