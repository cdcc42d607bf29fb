// The HTTP server's fixed tables (see http_tables.h).
#include "Service/discovery/EmbeddedHTTPServer/http_tables.h"

#include <map>
#include <mutex>

namespace {

// Holds the status texts and one process-wide map from file extension to content type. Look-ups,
// additions and the reset each reach the map through GetContentTypes and hold its lock while they
// touch it, so sessions can read while a start adds types.
struct ContentTypes {
    std::mutex mLock;
    std::map<WString, std::string> mTypes;  // guarded by mLock
};

void FillBuiltIn(std::map<WString, std::string>& types) {
    // Assignment replaces the whole map, so types added earlier are gone.
    types = {
        {u"html", "text/html"}, {u"xml", "text/xml"},   {u"zip", "application/x-zip-compressed"},
        {u"gif", "image/gif"},  {u"png", "image/png"}, {u"jpg", "image/jpg"},
        {u"ico", "image/ico"},
    };
}

ContentTypes& GetContentTypes() {
    // Static initialisation runs once even when threads race here, so the first fill needs no
    // lock.
    static ContentTypes* sTypes = [] {
        auto* types = new ContentTypes();  // lives until the process ends
        FillBuiltIn(types->mTypes);
        return types;
    }();
    return *sTypes;
}

}  // namespace

const char* GetHTTPStatusText(LONG code) {
    switch (code) {
    case 200: return "OK";
    case 307: return "Temporary Redirect";
    case 404: return "Resource Not Found";
    case 503: return "Empty";
    default: return nullptr;
    }
}

bool LookupContentType(const WString& extension, std::string* type) {
    ContentTypes& table = GetContentTypes();
    std::lock_guard<std::mutex> lock(table.mLock);
    const auto found = table.mTypes.find(extension);
    if (found == table.mTypes.end()) {
        return false;
    }
    *type = found->second;
    return true;
}

bool IsSupportedExtension(const WString& extension) {
    std::string ignored;
    // Takes the lock inside the look-up; calling this with mLock held would lock a non-recursive
    // mutex twice.
    return LookupContentType(extension, &ignored);
}

bool AddContentType(const WString& extension, const std::string& type) {
    ContentTypes& table = GetContentTypes();
    std::lock_guard<std::mutex> lock(table.mLock);
    // emplace leaves an existing key alone: adding "xml" again returns false and "text/xml" stays.
    return table.mTypes.emplace(extension, type).second;
}

void ResetContentTypesToBuiltIn() {
    ContentTypes& table = GetContentTypes();
    std::lock_guard<std::mutex> lock(table.mLock);
    FillBuiltIn(table.mTypes);
}
