// Run-time loading through dlopen.
#include "platform/library.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <dlfcn.h>

namespace {

// Wraps dlopen, dlsym and dlclose in Windows-style calls that report failure through the thread's
// last error, with the loader's own message for the last dlopen kept per thread.
thread_local std::string tLoadError;

}  // namespace

HMODULE LoadLibraryByPath(const std::string& absolutePath) {
    // A name without a slash would make dlopen search the library path, so the file has to be
    // given from the root.
    if (absolutePath.empty() || absolutePath[0] != '/') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        // dlerror may return null, which a std::string cannot be assigned from.
        tLoadError = text != nullptr ? text : "";
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    tLoadError.clear();
    return static_cast<HMODULE>(handle);
}

void* GetProcAddress(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
    }
    return symbol;
}

void FreeLibrary(HMODULE module) {
    if (module != nullptr) {
        dlclose(module);
    }
}

std::string GetLibraryLoadError() { return tLoadError; }
