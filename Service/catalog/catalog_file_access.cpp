// The process-wide choice of the catalog readers' file access (the NT file
// layer's unless another is installed).
#include "Service/catalog/catalog_file_access.h"

CatalogFileSystem& CatalogFileSystem::Default() { return NTCatalogFileSystemInstance(); }
