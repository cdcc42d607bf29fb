// What the test file systems' files share: a file may be marked for
// deletion only when it was opened with the right to delete it, and the
// mark is carried out (by the file system's own means) when it closes.
#pragma once

#include "Service/catalog/catalog_file_access.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

class DeletableCatalogFile : public CatalogFile {
public:
    bool MarkForDelete() override {
        if (!mDeleteAllowed) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        mDeleteOnClose = true;
        return true;
    }

protected:
    explicit DeletableCatalogFile(bool deleteAllowed) : mDeleteAllowed(deleteAllowed) {}
    bool DeleteOnClose() const { return mDeleteOnClose; }

private:
    bool mDeleteAllowed;
    bool mDeleteOnClose = false;
};
