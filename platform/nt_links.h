// Symbolic links and FIFOs through handles of the NT file layer (nt_file.h).
//
// NtReplaceWithSymbolicLink puts a link whose text is `target` in place of
// the open file, under the same name and in one step; the caller must be
// allowed to delete the file and to create in its folder. The text is stored
// as given (no NUL, shorter than a path may be) and never followed.
// NtReadSymbolicLink gives a link's text (STATUS_NOT_A_REPARSE_POINT for
// anything else).
//
// NtReplaceWithSpecialFile puts the special file a client asked for in
// place of the empty file it made for it: `mode` holds the UNIX file type
// and permission bits. A FIFO is made under the same name in one step,
// with the file's owner and group and the permission bits asked. No device
// or socket is ever made for a client: the empty file then gives way to
// nothing (STATUS_ACCESS_DENIED), so that no regular file stands where a
// special one was asked for. A file with data is left as it is
// (STATUS_INVALID_PARAMETER). The caller must be allowed to delete the
// file and to create in its folder.
#pragma once

#include "platform/nt_status.h"
#include "platform/win_types.h"

#include <string>

NTSTATUS NtReplaceWithSymbolicLink(HANDLE file, const std::string& target);
NTSTATUS NtReplaceWithSpecialFile(HANDLE file, ULONG mode);
NTSTATUS NtReadSymbolicLink(HANDLE link, std::string* target);
