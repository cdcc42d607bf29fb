// The security half of FPExchangeFiles: the two items trade their
// security descriptors (owner, group, DACL), so that each name keeps the
// rights it had while the contents move (see afp_volume.h).
//
// Either both items get the other's descriptor or, as far as the file
// system lets us, neither changes: a failed step puts back what was set.
#include "Service/volumes/afp_volume.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/security/QVSecurityDescriptor.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

constexpr ACCESS_MASK kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER;

// An item opened by its full path for its security, closed with the scope.
class StSecurityHandle {
public:
    explicit StSecurityHandle(const WString& path)
        : mHandle(NTOpenFileRelative(nullptr, path, kSecurityAccess | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                     false, false, __FILE__, __LINE__)),
          mError(mHandle == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
    ~StSecurityHandle() {
        if (mHandle != INVALID_HANDLE_VALUE) {
            NTCloseHandle(&mHandle, __FILE__, __LINE__);
        }
    }
    StSecurityHandle(const StSecurityHandle&) = delete;
    StSecurityHandle& operator=(const StSecurityHandle&) = delete;
    HANDLE Get() const { return mHandle; }
    DWORD Error() const { return mError != 0 ? mError : ERROR_ACCESS_DENIED; }

private:
    HANDLE mHandle;
    DWORD mError;
};

}  // namespace

DWORD afp_volume::ExchangeSecurity(const WString& sourcePath, const WString& destinationPath) {
    const unsigned long logVol = mLogIdentity;
    StSecurityHandle sourceHandle(sourcePath);
    if (sourceHandle.Get() == INVALID_HANDLE_VALUE) {
        return sourceHandle.Error();
    }
    StSecurityHandle destinationHandle(destinationPath);
    if (destinationHandle.Get() == INVALID_HANDLE_VALUE) {
        return destinationHandle.Error();
    }
    QVSecurityDescriptor source;
    QVSecurityDescriptor destination;
    DWORD error = source.GetSDAndDACLFromHandle(sourceHandle.Get(), kSecurityAccess);
    if (error == 0) {
        error = destination.GetSDAndDACLFromHandle(destinationHandle.Get(), kSecurityAccess);
    }
    if (error == 0) {
        error = source.BackupSD();
    }
    if (error == 0) {
        error = destination.BackupSD();
    }
    if (error != 0) {
        return error;
    }
    // Copies: SetNewSD replaces the object's own descriptor.
    const SecurityDescriptor sourceSD = *source.Descriptor();
    const SecurityDescriptor destinationSD = *destination.Descriptor();

    auto restore = [&](QVSecurityDescriptor& item, const char* which) {
        const DWORD restoreError = item.RestoreSD();
        if (restoreError != 0) {
            QVLOG(AfpVolume, Warn,
                  "(VOL%08lX) afp_volume::ExchangeSecurity(), unable to restore SD for %s file. error = %ld ...\n",
                  logVol, which, static_cast<long>(restoreError));
        }
    };
    error = source.SetNewSD(destinationSD, false);
    if (error != 0) {
        restore(source, "source");
        return error;
    }
    error = destination.SetNewSD(sourceSD, false);
    if (error != 0) {
        restore(destination, "destination");
        restore(source, "source");
        return error;
    }
    return 0;
}
