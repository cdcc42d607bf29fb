// Plain files by their UTF-8 path, for the tests of the catalog's readers:
// share modes are not enforced and a file marked for deletion is removed
// when closed.
#pragma once

#include "Service/catalog/catalog_file_access.h"

#include <memory>

std::unique_ptr<CatalogFileSystem> MakePlainCatalogFileSystem();
