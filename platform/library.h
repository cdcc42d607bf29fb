// Shared libraries loaded at run time: LoadLibrary, GetProcAddress and
// FreeLibrary over the dynamic loader.
//
// A library is loaded only by an absolute path (a bare name would be looked
// up along the loader's search path, which an outside party may influence).
// Errors: LoadLibraryByPath returns null with the last error set to
// ERROR_MOD_NOT_FOUND (no such file, or the loader refused it: its text is
// kept for GetLibraryLoadError) or ERROR_INVALID_PARAMETER (a relative
// path); GetProcAddress returns null with ERROR_PROC_NOT_FOUND.
#pragma once

#include "platform/win_types.h"

#include <string>

struct LibraryHandle__;
using HMODULE = LibraryHandle__*;

HMODULE LoadLibraryByPath(const std::string& absolutePath);
void* GetProcAddress(HMODULE module, const char* name);
void FreeLibrary(HMODULE module);
// The loader's text for the calling thread's last failed load ("" if none).
std::string GetLibraryLoadError();
