// Symbolic links through handles of the NT file layer (nt_file.h).
//
// NtReplaceWithSymbolicLink puts a link whose text is `target` in place of
// the open file, under the same name and in one step; the caller must be
// allowed to delete the file and to create in its folder. The text is stored
// as given (no NUL, shorter than a path may be) and never followed.
// NtReadSymbolicLink gives a link's text (STATUS_NOT_A_REPARSE_POINT for
// anything else).
#pragma once

#include "platform/nt_status.h"
#include "platform/win_types.h"

#include <string>

NTSTATUS NtReplaceWithSymbolicLink(HANDLE file, const std::string& target);
NTSTATUS NtReadSymbolicLink(HANDLE link, std::string* target);
