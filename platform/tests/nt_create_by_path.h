// Opening an item by its name through NtCreateFile, as the file layer's
// tests do: relative to `root`, or a full path with a null root; every
// other program may share the item.
#pragma once

#include "platform/nt_file.h"

#include <string>

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline NTSTATUS CreateByPath(HANDLE root, const std::u16string& path, ACCESS_MASK access, ULONG disposition,
                             ULONG options, HANDLE* handle) {
    UNICODE_STRING name;
    name.Buffer = const_cast<char16_t*>(path.data());
    name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * 2);
    OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = root;
    attributes.ObjectName = &name;
    IO_STATUS_BLOCK io;
    return NtCreateFile(handle, access, &attributes, &io, nullptr, 0, kShareAll, disposition, options, nullptr, 0);
}
